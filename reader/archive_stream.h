// An archive read as a stream (standard input, a pipe, a FIFO, a device): its bytes come
// once, front to back, and cannot be gone back to. The header and the file table are
// kept as they come, in a scratch file of their own (MakeScratchFile, in $TMPDIR), so
// that they can be read again and as often as need be; the members' data is taken as it
// comes, the bytes between members skipped. A member whose data lies before what has come
// already (out of order, or overlapping another) cannot be read from the stream.
//
// It is one of the two kinds of ArchiveSource (archive_source.h), through which the
// reader reads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fileio.h"

namespace zimol {

struct ReadWindow;

// The length of an archive whose end is known only once it comes: a stream's.
inline constexpr std::uint64_t kUnknownSize = ~std::uint64_t{0};

class ArchiveStream {
 public:
  // Reads from fd, which stays the caller's. A pipe is given a larger buffer, so that
  // the writer and this reader take turns less often.
  explicit ArchiveStream(int fd);
  ~ArchiveStream();
  ArchiveStream(const ArchiveStream&) = delete;
  ArchiveStream& operator=(const ArchiveStream&) = delete;

  // The words of ArchiveSource (archive_source.h), as a stream has them.
  bool Seekable() const { return false; }
  // Its end is known only once it comes.
  std::uint64_t Size() const { return kUnknownSize; }
  // Bytes up to `end` of the archive are kept as they come: the header's 368 at first,
  // then as far as the table the header counts reaches.
  void KeepUntil(std::uint64_t end);
  // Reads up to cb bytes at pos, which lies below the kept end: from what is kept,
  // taking from the stream what has not come yet. The number read; fewer when the
  // stream ends first (errno set on an error).
  std::size_t ReadHead(std::uint64_t pos, void* pv, std::size_t cb);
  // Copies cb bytes at pos to fdOut at outPos (or where it stands with kAtCurrent).
  // kBehind when pos lies before what has come already and is not kept.
  CopyResult CopyTo(std::uint64_t pos, std::uint64_t cb, int fdOut, std::uint64_t outPos, const CopyBuffer& buf);
  // CopyTo where fdOut stands: the stream reads ahead on its own, and buf holds nothing
  // of it (the window is emptied).
  CopyResult CopyThrough(std::uint64_t pos, std::uint64_t cb, int fdOut, const CopyBuffer& buf, ReadWindow* pWindow);
  // Reads cb bytes at pos into memory, as CopyTo copies them.
  CopyResult ReadAt(std::uint64_t pos, void* pv, std::size_t cb);
  // How many bytes of the archive have come so far.
  std::uint64_t Position() const { return at_; }
  // Keeps the whole rest of the stream: a descriptor (the caller's) on a file holding
  // every byte of the archive, or -1 with errno set.
  int KeepAll();
  // Takes from the stream every byte still to come below the kept end: false when they
  // cannot be kept (KeepError). A stream that ends first is no failure here.
  bool TakeKept();
  // Why bytes to be kept could not be: the errno of the failure to make the scratch file
  // or to write it, and the folder it is in or was tried; 0 while nothing failed.
  int KeepError() const { return keepError_; }
  const std::string& KeepFolder() const { return keepFolder_; }
  // Whether CopyTo or ReadAt of cb bytes at pos would find them: kept, or still to come.
  bool Readable(std::uint64_t pos, std::uint64_t cb) const;
  // Copies every byte of the archive, from its first to the stream's end, to fdOut where
  // it stands. kBehind when bytes went by unkept.
  CopyResult CopyAll(int fdOut, const CopyBuffer& buf);

 private:
  // Goes on to `until`, the bytes on the way taken and let go (those below the kept end
  // kept); false when the stream ends or fails first.
  bool Advance(std::uint64_t until);
  bool Fill();
  std::size_t Take(void* pv, std::size_t cb);
  int Kept();
  bool Keep(const char* pv, std::size_t cb, std::uint64_t pos);
  // Writes to fdOut what the buffer holds from where the stream stands, up to *pCb bytes,
  // and goes past it; false on a failed write (errno set).
  bool Pass(std::uint64_t* pCb, int fdOut, std::uint64_t* pOutPos);
  // How a read that found the stream at its end, or failing, went.
  CopyResult Ended() const;

  int fd_;
  int kept_ = -1;                  // the scratch file of the kept bytes
  int keepError_ = 0;              // why bytes could not be kept
  std::string keepFolder_;         // where the scratch file is, or was tried
  std::uint64_t keepUntil_ = 368;
  std::vector<char> buf_;          // the bytes last taken from the stream
  std::uint64_t bufFrom_ = 0;      // where in the archive buf_ starts
  std::uint64_t got_ = 0;          // bytes taken from the stream: buf_ ends there
  std::uint64_t at_ = 0;           // where the stream stands: bytes before it are handed out
  int error_ = 0;
};

}  // namespace zimol
