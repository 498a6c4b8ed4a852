#include "archive_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "new_file.h"

namespace zimol {

namespace {
constexpr std::size_t kSkipChunk = std::size_t{64} << 10;
}  // namespace

ArchiveStream::~ArchiveStream() {
  if (kept_ >= 0) ::close(kept_);
}

// The unnamed file the kept bytes go to, in $TMPDIR; -1 when none can be had.
int ArchiveStream::Kept() {
  if (kept_ >= 0) return kept_;
  const char* tmp = std::getenv("TMPDIR");
  const std::string folder = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  const int dir = OpenAt(AT_FDCWD, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  NewFile file;
  if (file.Make(dir) == 0) {
    // Never to be put in place: a hidden name goes now, an unnamed file when closed.
    kept_ = ::dup(file.fd());
  }
  ::close(dir);
  return kept_;
}

bool ArchiveStream::Advance(std::uint64_t until) {
  char chunk[kSkipChunk];
  while (pos_ < until) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(until - pos_, sizeof chunk));
    const ssize_t n = ::read(fd_, chunk, want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error_ = n < 0 ? errno : 0;
      return false;
    }
    if (pos_ < keepUntil_) {
      const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(keepUntil_ - pos_, n));
      if (Kept() < 0 || !WriteAllAt(kept_, chunk, keep, pos_)) {
        error_ = errno != 0 ? errno : EIO;
        return false;
      }
    }
    pos_ += static_cast<std::uint64_t>(n);
  }
  return true;
}

int ArchiveStream::KeepAll() {
  if (pos_ > keepUntil_) {
    errno = ESPIPE;  // bytes went by unkept
    return -1;
  }
  keepUntil_ = ~std::uint64_t{0};
  if (Kept() < 0) return -1;
  Advance(keepUntil_);
  if (error_ != 0) {
    errno = error_;
    return -1;
  }
  return ::dup(kept_);
}

std::size_t ArchiveStream::ReadKept(void* pv, std::size_t cb, std::uint64_t pos) {
  const std::uint64_t end = std::min<std::uint64_t>(pos + cb, keepUntil_);
  if (end > pos_ && !Advance(end)) errno = error_;
  if (pos >= std::min(pos_, keepUntil_) || kept_ < 0) return 0;
  const std::size_t have = static_cast<std::size_t>(std::min<std::uint64_t>(end, pos_) - pos);
  return ReadAllAt(kept_, pv, have, pos);
}

CopyResult ArchiveStream::Copy(std::uint64_t pos, std::uint64_t cb, int fdOut, std::uint64_t outPos,
                               const CopyBuffer& buf) {
  if (cb == 0) return {};
  // Data that lies among the kept bytes is read from them.
  if (pos + cb <= keepUntil_ && pos + cb <= pos_ && kept_ >= 0) {
    return CopyFromPosition(kept_, pos, fdOut, outPos, cb, buf);
  }
  if (pos < pos_) return CopyResult{CopyResult::kBehind, 0};
  if (!Advance(pos)) return CopyResult{error_ != 0 ? CopyResult::kReadError : CopyResult::kShortRead, error_};
  if (!buf) return CopyResult{CopyResult::kWriteError, ENOMEM};
  while (cb > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(cb, buf.size()));
    errno = 0;
    const std::size_t n = ReadAll(fd_, buf.data(), want);
    pos_ += n;
    if (n < want) return CopyResult{errno != 0 ? CopyResult::kReadError : CopyResult::kShortRead, errno};
    const bool written = outPos == kAtCurrent ? WriteAll(fdOut, buf.data(), n) : WriteAllAt(fdOut, buf.data(), n, outPos);
    if (!written) return CopyResult{CopyResult::kWriteError, errno};
    if (outPos != kAtCurrent) outPos += n;
    cb -= n;
  }
  return {};
}

}  // namespace zimol
