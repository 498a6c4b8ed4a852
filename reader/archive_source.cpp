/*
 * Reads a regular file at absolute positions, and decides whether an opened archive is read as
 * such a file or as a stream. Reads report a result that separates a failing read from an archive
 * that ends too early. Small members copied in a run share one buffer, whose contents the caller's
 * ReadWindow describes from call to call, so buffer and window must be kept together. A stream can
 * be turned into a file source by keeping all of it.
 */
#include "archive_source.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace zimol {

namespace {

// A file's length now; 0 when it cannot be told.
std::uint64_t LengthOf(const struct stat& st) { return st.st_size < 0 ? 0 : static_cast<std::uint64_t>(st.st_size); }

}  // namespace

std::size_t FileSource::ReadHead(std::uint64_t pos, void* pv, std::size_t cb) { return ReadAllAt(fd_, pv, cb, pos); }

CopyResult FileSource::ReadAt(std::uint64_t pos, void* pv, std::size_t cb) {
  // Cleared first, because a read that merely meets the end of the file sets no errno: what is
  // left then tells the two failures apart.
  errno = 0;
  if (ReadAllAt(fd_, pv, cb, pos) == cb) return {};
  return CopyResult{errno != 0 ? CopyResult::kReadError : CopyResult::kShortRead, errno};
}

CopyResult FileSource::CopyTo(std::uint64_t pos, std::uint64_t cb, int fdOut, std::uint64_t outPos,
                              const CopyBuffer& buf) {
  return CopyFromPosition(fd_, pos, fdOut, outPos, cb, buf);
}

CopyResult FileSource::CopyThrough(std::uint64_t pos, std::uint64_t cb, int fdOut, const CopyBuffer& buf,
                                   ReadWindow* pWindow) {
  // The first read of a run is small, as the members may not follow one another; each
  // read that follows on from the last takes twice as much, up to the whole buffer.
  constexpr std::size_t kFirstRead = std::size_t{16} << 10;
  ReadWindow& w = *pWindow;
  const std::size_t page = PageSize();
  // A read starts at a page boundary, up to a page less one byte before the member, so a member
  // must leave a page spare to fit. With a 64 KiB buffer and 4 KiB pages, one over 60 KiB is
  // copied directly, and the window is emptied as that copy may overwrite the buffer.
  if (buf.size() <= page || cb > buf.size() - page) {
    w.have = 0;
    return CopyTo(pos, cb, fdOut, kAtCurrent, buf);
  }
  if (cb == 0) return {};
  if (w.have == 0 || pos < w.from || pos + cb > w.from + w.have) {
    // Up to a page of overlap or gap still counts as following on. After a window of 0 to 16384, a
    // member of 1000 bytes at 16000 does: the next read is of 32768 bytes, from 12288.
    const bool follows = w.have > 0 && pos >= w.from + w.have - std::min<std::size_t>(w.have, page) &&
                         pos <= w.from + w.have + page;
    w.next = follows ? std::min(buf.size(), 2 * w.next) : kFirstRead;
    const std::uint64_t from = pos - pos % page;
    const std::size_t want = std::max<std::size_t>(w.next, static_cast<std::size_t>(pos - from + cb));
    errno = 0;
    w.from = from;
    w.have = ReadAllAt(fd_, buf.data(), std::min(want, buf.size()), from);
    // A read shorter than asked for is a failure only when this member's own bytes are missing.
    if (pos + cb > w.from + w.have) {
      const int err = errno;
      w.have = 0;
      return CopyResult{err != 0 ? CopyResult::kReadError : CopyResult::kShortRead, err};
    }
  }
  if (!WriteAll(fdOut, buf.data() + (pos - w.from), static_cast<std::size_t>(cb))) {
    return CopyResult{CopyResult::kWriteError, errno};
  }
  return {};
}

CopyResult FileSource::CopyAll(int fdOut, const CopyBuffer& buf) {
  return CopyFromPosition(fd_, 0, fdOut, kAtCurrent, size_, buf);
}

const std::string& FileSource::KeepFolder() const {
  static const std::string none;
  return none;
}

ArchiveSource ArchiveSource::Of(int fd, const struct stat& st) {
  if (S_ISREG(st.st_mode)) return OfFile(fd, LengthOf(st));
  return OfStream(fd);
}

// The stream is replaced only once the new FILE exists, and that FILE then owns the descriptor the
// source reads, so the caller must keep it open.
std::FILE* ArchiveSource::KeepWhole(std::FILE* fp) {
  auto* stream = std::get_if<ArchiveStream>(&kind_);
  if (stream == nullptr) return fp;
  const int fd = stream->KeepAll();
  if (fd < 0) return nullptr;
  std::FILE* kept = ::fdopen(fd, "rb");
  struct stat st {};
  if (kept == nullptr) {
    // Saved because close may change errno.
    const int err = errno;
    ::close(fd);
    errno = err;
    return nullptr;
  }
  kind_.emplace<FileSource>(fd, ::fstat(fd, &st) == 0 ? LengthOf(st) : 0);
  std::fclose(fp);
  return kept;
}

}  // namespace zimol
