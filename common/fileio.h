// File I/O beneath the archive code: whole reads and writes that resume after short
// transfers and signals, the page-aligned buffer every member's bytes pass through, the
// copies between files at absolute positions, and telling which file a descriptor or a
// stream is on. Nothing here prints. The values it shares with the library's interface
// (FileId, CopyBuffer, CopyResult, kAtCurrent) are in zimol_io.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "zimol_io.h"

struct stat;

namespace zimol {

// The identity of the file a status describes.
FileId IdOfStatus(const struct stat& st);
FileId IdOfDescriptor(int fd);
FileId IdOfStream(std::FILE* fp);

// A descriptor owned: closed when it goes, or when another takes its place. Move-only;
// it holds none (-1) when made empty, moved from or released.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // The descriptor, no longer owned: the caller's to close.
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the one held, if any, and holds fd. errno is kept; so is the error a close
  // reports, which is lost: where it matters, release the descriptor and close it.
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// openat(2), tried again when a signal interrupts it.
int OpenAt(int dirFd, const char* pszPath, int flags, unsigned mode = 0);

// Reads up to cb bytes, until the end of the file: the number read, less than cb at the
// end or on an error (errno then set).
std::size_t ReadAll(int fd, void* pv, std::size_t cb);
std::size_t ReadAllAt(int fd, void* pv, std::size_t cb, std::uint64_t pos);
// Writes cb bytes; false on an error, with errno set.
bool WriteAll(int fd, const void* pv, std::size_t cb);
bool WriteAllAt(int fd, const void* pv, std::size_t cb, std::uint64_t pos);
// WriteAll, telling how many bytes went: cb, or fewer on an error (errno then set).
std::size_t WriteMost(int fd, const void* pv, std::size_t cb);

std::size_t PageSize();

// From this many bytes on, a write into a regular file has the file system allocate its
// room in one go first, where the writes would allocate it page by page: a 1 MiB copy
// measured 30 % faster so, 256 KiB 12 %; a smaller one only pays for the call.
inline constexpr std::uint64_t kReserveFrom = std::uint64_t{256} << 10;
// Has the room for cb bytes at pos (kAtCurrent: where fd stands) of the regular file fd
// allocated, when cb is kReserveFrom or more; the file's size stays. Only a hint: where
// the room cannot be had so (a file system that cannot, a full one), the writes take it
// as they go and tell what fails. errno is kept.
void ReserveRoom(int fd, std::uint64_t pos, std::uint64_t cb);

// The copies below reserve the room they write into.
//
// Copies cb bytes read from fdIn where it stands, to fdOut at outPos.
CopyResult CopyToPosition(int fdIn, int fdOut, std::uint64_t outPos, std::uint64_t cb, const CopyBuffer& buf);
// Copies cb bytes of fdIn from inPos on to fdOut at outPos, or where fdOut stands when
// outPos is kAtCurrent. The reads start on the page boundary below inPos.
CopyResult CopyFromPosition(int fdIn, std::uint64_t inPos, int fdOut, std::uint64_t outPos, std::uint64_t cb,
                            const CopyBuffer& buf);
// Copies cb bytes of fdIn from inPos on to fdOut at outPos, within the kernel where the
// file systems let it (copy_file_range: no byte passes through this process, and a file
// system that shares blocks shares them), else through buf. Two positions apart by part
// of a page cannot share a block, and go through buf.
CopyResult CopyRange(int fdIn, std::uint64_t inPos, int fdOut, std::uint64_t outPos, std::uint64_t cb,
                     const CopyBuffer& buf);
// Moves cb bytes within one file from src to dst; the ranges may overlap.
CopyResult MoveWithin(int fd, std::uint64_t src, std::uint64_t dst, std::uint64_t cb, const CopyBuffer& buf);

// Opens pszPath for reading and writing as mode "wb+" does: created (mode 0666 less the
// umask), or cut to length zero. A file that is already there and is `spare` is neither
// cut nor kept open: *pbIsSpare is set and the result is -1. Returns the descriptor, or
// -1 (errno set) when the file cannot be opened.
int OpenForWrite(const char* pszPath, FileId spare, bool* pbIsSpare);

// Gives standard output a large buffer when it goes to a file or a pipe, so that the
// progress lines of a large run cost a write every 64 KiB rather than every 4 KiB. A
// terminal keeps its line buffering. Call before anything is printed.
void BufferStandardOutput();

}  // namespace zimol
