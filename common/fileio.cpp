#include "fileio.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace zimol {

namespace {

// Reads up to cb bytes, stopping early only at the end of the file or an error: from *pPos
// when it is given, else from where fd stands. The number of bytes read.
std::size_t ReadWhole(int fd, char* pch, std::size_t cb, const std::uint64_t* pPos) {
  std::size_t done = 0;
  while (done < cb) {
    const ssize_t n = pPos != nullptr ? ::pread(fd, pch + done, cb - done, static_cast<off_t>(*pPos + done))
                                      : ::read(fd, pch + done, cb - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// Writes the cb bytes, at *pPos when it is given, else where fd stands: how many went
// (all of them, or fewer with errno set).
std::size_t WriteWhole(int fd, const char* pch, std::size_t cb, const std::uint64_t* pPos) {
  std::uint64_t pos = pPos != nullptr ? *pPos : 0;
  std::size_t done = 0;
  while (done < cb) {
    const ssize_t n = pPos != nullptr ? ::pwrite(fd, pch + done, cb - done, static_cast<off_t>(pos))
                                      : ::write(fd, pch + done, cb - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (n == 0) {
      errno = EIO;
      break;
    }
    pos += static_cast<std::uint64_t>(n);
    done += static_cast<std::size_t>(n);
  }
  return done;
}

}  // namespace

void Fd::reset(int fd) noexcept {
  if (fd_ >= 0 && fd_ != fd) {
    const int err = errno;
    ::close(fd_);
    errno = err;
  }
  fd_ = fd;
}

int OpenAt(int dirFd, const char* pszPath, int flags, unsigned mode) {
  for (;;) {
    const int fd = ::openat(dirFd, pszPath, flags, static_cast<mode_t>(mode));
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

FileId IdOfStatus(const struct stat& st) {
  return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

FileId IdOfDescriptor(int fd) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return {};
  return IdOfStatus(st);
}

FileId IdOfStream(std::FILE* fp) { return fp == nullptr ? FileId{} : IdOfDescriptor(::fileno(fp)); }

std::size_t ReadAll(int fd, void* pv, std::size_t cb) {
  return ReadWhole(fd, static_cast<char*>(pv), cb, nullptr);
}

std::size_t ReadAllAt(int fd, void* pv, std::size_t cb, std::uint64_t pos) {
  return ReadWhole(fd, static_cast<char*>(pv), cb, &pos);
}

bool WriteAll(int fd, const void* pv, std::size_t cb) {
  return WriteWhole(fd, static_cast<const char*>(pv), cb, nullptr) == cb;
}

std::size_t WriteMost(int fd, const void* pv, std::size_t cb) {
  return WriteWhole(fd, static_cast<const char*>(pv), cb, nullptr);
}

bool WriteAllAt(int fd, const void* pv, std::size_t cb, std::uint64_t pos) {
  return WriteWhole(fd, static_cast<const char*>(pv), cb, &pos) == cb;
}

std::size_t PageSize() {
  static const auto cb = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return cb;
}

CopyBuffer::CopyBuffer(std::size_t cb) {
  const std::size_t page = PageSize();
  cb = std::max(page, (cb + page - 1) / page * page);
  void* pv = ::mmap(nullptr, cb, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pv == MAP_FAILED) return;
  data_ = static_cast<char*>(pv);
  size_ = cb;
}

CopyBuffer::~CopyBuffer() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

CopyBuffer::CopyBuffer(CopyBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

namespace {
CopyResult Failed(CopyResult::Status status) { return CopyResult{status, errno}; }
// A copy with no buffer cannot move a byte; it fails as a write would without memory.
CopyResult NoBuffer() { return CopyResult{CopyResult::kWriteError, ENOMEM}; }
}  // namespace

void ReserveRoom(int fd, std::uint64_t pos, std::uint64_t cb) {
  if (cb < kReserveFrom) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (pos == kAtCurrent) {
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at < 0) return;
    pos = static_cast<std::uint64_t>(at);
  }
  const int err = errno;
  static_cast<void>(::fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(pos), static_cast<off_t>(cb)));
  errno = err;
}

CopyResult CopyToPosition(int fdIn, int fdOut, std::uint64_t outPos, std::uint64_t cb, const CopyBuffer& buf) {
  if (cb > 0 && !buf) return NoBuffer();
  ReserveRoom(fdOut, outPos, cb);
  while (cb > 0) {
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(cb, buf.size()));
    errno = 0;
    const std::size_t n = ReadAll(fdIn, buf.data(), chunk);
    if (n < chunk) return Failed(errno != 0 ? CopyResult::kReadError : CopyResult::kShortRead);
    if (!WriteAllAt(fdOut, buf.data(), n, outPos)) return Failed(CopyResult::kWriteError);
    outPos += n;
    cb -= n;
  }
  return {};
}

CopyResult CopyFromPosition(int fdIn, std::uint64_t inPos, int fdOut, std::uint64_t outPos, std::uint64_t cb,
                            const CopyBuffer& buf) {
  if (cb > 0 && !buf) return NoBuffer();
  ReserveRoom(fdOut, outPos, cb);
  // Reading from a page boundary lets the system copy whole pages out of its cache.
  std::size_t skip = static_cast<std::size_t>(inPos % PageSize());
  std::uint64_t readPos = inPos - skip;
  while (cb > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(cb + skip, buf.size()));
    errno = 0;
    const std::size_t n = ReadAllAt(fdIn, buf.data(), want, readPos);
    if (n < want) return Failed(errno != 0 ? CopyResult::kReadError : CopyResult::kShortRead);
    const std::size_t out = n - skip;
    const bool written = outPos == kAtCurrent ? WriteAll(fdOut, buf.data() + skip, out)
                                              : WriteAllAt(fdOut, buf.data() + skip, out, outPos);
    if (!written) return Failed(CopyResult::kWriteError);
    if (outPos != kAtCurrent) outPos += out;
    readPos += n;
    cb -= out;
    skip = 0;
  }
  return {};
}

CopyResult CopyRange(int fdIn, std::uint64_t inPos, int fdOut, std::uint64_t outPos, std::uint64_t cb,
                     const CopyBuffer& buf) {
  // Shifted by part of a page, no block can be shared, and the kernel's copy writes every
  // page in two pieces: through the buffer, read from page boundaries, is faster.
  if ((inPos - outPos) % PageSize() != 0) return CopyFromPosition(fdIn, inPos, fdOut, outPos, cb, buf);
  while (cb > 0) {
    auto in = static_cast<off64_t>(inPos);
    auto out = static_cast<off64_t>(outPos);
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(cb, std::uint64_t{1} << 30));
    const ssize_t n = ::copy_file_range(fdIn, &in, fdOut, &out, chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return CopyResult{CopyResult::kShortRead, 0};
    if (n < 0) {
      // Not between these files, or not on this system: the bytes go through the buffer.
      if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF) {
        return CopyFromPosition(fdIn, inPos, fdOut, outPos, cb, buf);
      }
      return CopyResult{errno == EIO ? CopyResult::kReadError : CopyResult::kWriteError, errno};
    }
    inPos += static_cast<std::uint64_t>(n);
    outPos += static_cast<std::uint64_t>(n);
    cb -= static_cast<std::uint64_t>(n);
  }
  return {};
}

CopyResult MoveWithin(int fd, std::uint64_t src, std::uint64_t dst, std::uint64_t cb, const CopyBuffer& buf) {
  if (src == dst || cb == 0) return {};
  if (!buf) return NoBuffer();
  // Down: front to back, so that nothing is overwritten before it is read; up: back to front.
  const bool down = dst < src;
  std::uint64_t done = 0;
  while (done < cb) {
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(cb - done, buf.size()));
    const std::uint64_t at = down ? done : cb - done - chunk;
    errno = 0;
    if (ReadAllAt(fd, buf.data(), chunk, src + at) != chunk) {
      return Failed(errno != 0 ? CopyResult::kReadError : CopyResult::kShortRead);
    }
    if (!WriteAllAt(fd, buf.data(), chunk, dst + at)) return Failed(CopyResult::kWriteError);
    done += chunk;
  }
  return {};
}

int OpenForWrite(const char* pszPath, FileId spare, bool* pbIsSpare) {
  constexpr int kFlags = O_RDWR | O_CREAT | O_CLOEXEC;
  if (pbIsSpare == nullptr || !spare.Known()) return ::open(pszPath, kFlags | O_TRUNC, 0666);
  *pbIsSpare = false;
  int fd = ::open(pszPath, kFlags | O_EXCL, 0666);
  if (fd >= 0 || errno != EEXIST) return fd;

  // There already: look at what it is before anything is cut.
  fd = ::open(pszPath, kFlags, 0666);
  if (fd < 0) return fd;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  if (IdOfStatus(st) == spare) {
    ::close(fd);
    *pbIsSpare = true;
    return -1;
  }
  // As O_TRUNC: only a regular file has a length to cut.
  if (S_ISREG(st.st_mode) && st.st_size > 0 && ::ftruncate(fd, 0) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

void BufferStandardOutput() {
  // The C library takes a size only together with a buffer; it lives as long as stdout.
  static char s_achStdout[std::size_t{64} << 10];
  if (::isatty(::fileno(stdout))) return;
  std::setvbuf(stdout, s_achStdout, _IOFBF, sizeof s_achStdout);
}

}  // namespace zimol
