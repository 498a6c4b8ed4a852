// An archive read as a stream (standard input, a pipe, a FIFO, a device): its bytes come
// once, front to back, and cannot be gone back to. The header and the file table are
// kept as they come, in an unnamed file of their own, so that they can be read again
// and as often as need be; the members' data is taken as it comes, the bytes between
// members skipped. A member whose data lies before what has come already (out of order,
// or overlapping another) cannot be read from the stream.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fileio.h"

namespace zimol {

class ArchiveStream {
 public:
  // Reads from fd, which stays the caller's.
  explicit ArchiveStream(int fd) : fd_(fd) {}
  ~ArchiveStream();
  ArchiveStream(const ArchiveStream&) = delete;
  ArchiveStream& operator=(const ArchiveStream&) = delete;

  // Bytes up to `end` of the archive are kept as they come: the header's 368 at first,
  // then as far as the table the header counts reaches.
  void KeepUntil(std::uint64_t end) { keepUntil_ = end; }
  // Reads up to cb bytes at pos, which lies below the kept end: from what is kept,
  // taking from the stream what has not come yet. The number read; fewer when the
  // stream ends first (errno set on an error).
  std::size_t ReadKept(void* pv, std::size_t cb, std::uint64_t pos);
  // Copies cb bytes at pos to fdOut at outPos (or where it stands with kAtCurrent).
  // kBehind when pos lies before what has come already and is not kept.
  CopyResult Copy(std::uint64_t pos, std::uint64_t cb, int fdOut, std::uint64_t outPos, const CopyBuffer& buf);
  // How many bytes of the archive have come so far.
  std::uint64_t Position() const { return pos_; }
  // Keeps the whole rest of the stream: a descriptor (the caller's) on a file holding
  // every byte of the archive, or -1 with errno set.
  int KeepAll();

 private:
  // Takes bytes from the stream until `until` has come, keeping those below the kept
  // end; false when the stream ends or fails first.
  bool Advance(std::uint64_t until);
  int Kept();

  int fd_;
  int kept_ = -1;                  // the unnamed file of the kept bytes
  std::uint64_t keepUntil_ = 368;
  std::uint64_t pos_ = 0;          // bytes taken from the stream
  int error_ = 0;
};

}  // namespace zimol
