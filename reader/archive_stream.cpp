#include "archive_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "archive_source.h"
#include "new_file.h"

namespace zimol {

namespace {
// What is taken from the stream at once: small members are served from it.
constexpr std::size_t kAhead = std::size_t{1} << 20;
}  // namespace

ArchiveStream::ArchiveStream(int fd) : fd_(fd) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) static_cast<void>(::fcntl(fd, F_SETPIPE_SZ, 1 << 20));
}

ArchiveStream::~ArchiveStream() {
  if (kept_ >= 0) ::close(kept_);
}

// The scratch file the kept bytes go to; -1 when none can be had (KeepError tells why).
int ArchiveStream::Kept() {
  if (kept_ >= 0 || keepError_ != 0) return kept_;
  const ScratchFile scratch = MakeScratchFile();
  kept_ = scratch.fd;
  keepError_ = scratch.error;
  keepFolder_ = scratch.folder;
  return kept_;
}

// Writes bytes to be kept: false, with the failure kept as the reason, when they cannot be.
// Once a byte could not be kept, none after it is: the file would have a hole.
bool ArchiveStream::Keep(const char* pv, std::size_t cb, std::uint64_t pos) {
  if (Kept() < 0 || keepError_ != 0) {
    errno = keepError_;
    return false;
  }
  if (WriteAllAt(kept_, pv, cb, pos)) return true;
  if (keepError_ == 0) keepError_ = errno != 0 ? errno : EIO;
  errno = keepError_;
  return false;
}

void ArchiveStream::KeepUntil(std::uint64_t end) {
  // Bytes taken already that are to be kept now: still in the buffer, which holds what
  // the last read gave.
  if (end > keepUntil_ && got_ > keepUntil_ && keepUntil_ >= bufFrom_) {
    const std::uint64_t to = std::min(end, got_);
    if (!Keep(buf_.data() + (keepUntil_ - bufFrom_), static_cast<std::size_t>(to - keepUntil_), keepUntil_)) {
      error_ = errno;
    }
  }
  keepUntil_ = end;
}

// Takes the next bytes from the stream into the buffer, once what it held is used up,
// keeping those below the kept end. False when the stream ends or fails.
bool ArchiveStream::Fill() {
  if (buf_.empty()) buf_.resize(kAhead);
  for (;;) {
    const ssize_t n = ::read(fd_, buf_.data(), buf_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error_ = n < 0 ? errno : 0;
      return false;
    }
    const std::uint64_t from = got_;
    got_ += static_cast<std::uint64_t>(n);
    bufFrom_ = from;
    if (from < keepUntil_) {
      const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(keepUntil_ - from, n));
      if (!Keep(buf_.data(), keep, from)) {
        error_ = errno;
        return false;
      }
    }
    return true;
  }
}

bool ArchiveStream::Advance(std::uint64_t until) {
  while (at_ < until) {
    if (at_ == got_ && !Fill()) return false;
    at_ = std::min(until, got_);
  }
  return true;
}

// Hands out up to cb bytes of the buffer from where the stream stands.
std::size_t ArchiveStream::Take(void* pv, std::size_t cb) {
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(cb, got_ - at_));
  std::memcpy(pv, buf_.data() + (at_ - bufFrom_), n);
  at_ += n;
  return n;
}

int ArchiveStream::KeepAll() {
  if (got_ > keepUntil_ && keepUntil_ < bufFrom_) {
    errno = ESPIPE;  // bytes went by unkept
    return -1;
  }
  if (Kept() < 0) {
    errno = keepError_;
    return -1;
  }
  KeepUntil(~std::uint64_t{0});
  while (keepError_ == 0 && Fill()) {
  }
  if (keepError_ != 0 || error_ != 0) {
    errno = keepError_ != 0 ? keepError_ : error_;
    return -1;
  }
  at_ = got_;
  return ::dup(kept_);
}

bool ArchiveStream::TakeKept() {
  while (got_ < keepUntil_ && Fill()) {
  }
  at_ = std::max(at_, std::min(keepUntil_, got_));
  return keepError_ == 0;
}

bool ArchiveStream::Readable(std::uint64_t pos, std::uint64_t cb) const {
  return cb == 0 || pos >= at_ || (kept_ >= 0 && pos + cb <= keepUntil_ && pos + cb <= got_);
}

CopyResult ArchiveStream::CopyAll(int fdOut, const CopyBuffer& buf) {
  // What is kept from the first byte on, then the rest as it comes.
  const std::uint64_t kept = std::min(keepUntil_, got_);
  if (at_ > kept || (got_ > kept && bufFrom_ > kept)) return CopyResult{CopyResult::kBehind, 0};
  if (kept > 0) {
    if (kept_ < 0) return CopyResult{CopyResult::kReadError, keepError_};
    const CopyResult r = CopyFromPosition(kept_, 0, fdOut, kAtCurrent, kept, buf);
    if (!r.ok()) return r;
  }
  at_ = kept;
  std::uint64_t rest = ~std::uint64_t{0};
  std::uint64_t outPos = kAtCurrent;
  for (;;) {
    if (!Pass(&rest, fdOut, &outPos)) return CopyResult{CopyResult::kWriteError, errno};
    if (!Fill()) return error_ != 0 ? Ended() : CopyResult{};
  }
}

std::size_t ArchiveStream::ReadHead(std::uint64_t pos, void* pv, std::size_t cb) {
  const std::uint64_t end = std::min<std::uint64_t>(pos + cb, keepUntil_);
  while (got_ < end && Fill()) {
  }
  if (got_ < end) errno = error_;
  at_ = std::max(at_, std::min(end, got_));
  if (pos >= std::min(got_, keepUntil_) || kept_ < 0) return 0;
  const std::size_t have = static_cast<std::size_t>(std::min<std::uint64_t>(end, got_) - pos);
  return ReadAllAt(kept_, pv, have, pos);
}

CopyResult ArchiveStream::ReadAt(std::uint64_t pos, void* pv, std::size_t cb) {
  if (cb == 0) return {};
  if (pos + cb <= keepUntil_ && pos + cb <= got_ && kept_ >= 0) {
    return ReadAllAt(kept_, pv, cb, pos) == cb ? CopyResult{} : CopyResult{CopyResult::kReadError, errno};
  }
  if (pos < at_) return CopyResult{CopyResult::kBehind, 0};
  if (!Advance(pos)) return Ended();
  auto* out = static_cast<char*>(pv);
  while (cb > 0) {
    if (at_ == got_ && !Fill()) return Ended();
    const std::size_t n = Take(out, cb);
    out += n;
    cb -= n;
  }
  return {};
}

CopyResult ArchiveStream::CopyTo(std::uint64_t pos, std::uint64_t cb, int fdOut, std::uint64_t outPos,
                                 const CopyBuffer& buf) {
  if (cb == 0) return {};
  // Data that lies among the kept bytes is read from them.
  if (pos + cb <= keepUntil_ && pos + cb <= got_ && kept_ >= 0) {
    return CopyFromPosition(kept_, pos, fdOut, outPos, cb, buf);
  }
  if (pos < at_) return CopyResult{CopyResult::kBehind, 0};
  if (!Advance(pos)) return Ended();
  ReserveRoom(fdOut, outPos, cb);
  // What the buffer holds first, then the rest, through the buffer. (Moving the pages
  // from the pipe to the file within the kernel, splice, measured no faster than reads
  // and writes of a megabyte: 176 against 187 ms for 256 MiB on one processor, 198
  // against 182 on eleven.)
  if (!Pass(&cb, fdOut, &outPos)) return CopyResult{CopyResult::kWriteError, errno};
  while (cb > 0) {
    if (!Fill()) return Ended();
    if (!Pass(&cb, fdOut, &outPos)) return CopyResult{CopyResult::kWriteError, errno};
  }
  static_cast<void>(buf);
  return {};
}

CopyResult ArchiveStream::CopyThrough(std::uint64_t pos, std::uint64_t cb, int fdOut, const CopyBuffer& buf,
                                      ReadWindow* pWindow) {
  pWindow->have = 0;
  return CopyTo(pos, cb, fdOut, kAtCurrent, buf);
}

bool ArchiveStream::Pass(std::uint64_t* pCb, int fdOut, std::uint64_t* pOutPos) {
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(*pCb, got_ - at_));
  if (n == 0) return true;
  const char* from = buf_.data() + (at_ - bufFrom_);
  const bool written = *pOutPos == kAtCurrent ? WriteAll(fdOut, from, n) : WriteAllAt(fdOut, from, n, *pOutPos);
  if (!written) return false;
  at_ += n;
  *pCb -= n;
  if (*pOutPos != kAtCurrent) *pOutPos += n;
  return true;
}

CopyResult ArchiveStream::Ended() const {
  return CopyResult{error_ != 0 ? CopyResult::kReadError : CopyResult::kShortRead, error_};
}

}  // namespace zimol
