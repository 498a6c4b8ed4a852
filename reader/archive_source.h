// Where an archive's bytes come from, for every read of the reader: one source, read the
// same way whether the archive is a file or a stream. Two kinds stand behind it:
//
// - FileSource, a regular file, read at any position (pread; the copies by
//   copy_file_range or through a buffer, see fileio.h);
// - ArchiveStream (archive_stream.h), standard input, a pipe, a FIFO or a device: its bytes
//   come once, front to back; the header and the table are kept to be read again, and
//   data that lies before what has come already cannot be had.
//
// Both do everything the source does, each in its own way (SourceKind says what that is),
// and ArchiveSource hands each call to the kind it holds: the reader's functions call the
// source and never ask which kind it is. Nothing here prints.
#pragma once

#include <sys/stat.h>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <variant>

#include "archive_stream.h"
#include "fileio.h"
#include "zimol.h"

namespace zimol {

// What each kind of source does, with the same words as ArchiveSource (see there).
template <class T>
concept SourceKind = requires(T& s, const T& c, std::uint64_t pos, std::size_t cb, void* pv, int fd,
                              const CopyBuffer& buf, ReadWindow* pWindow) {
  { c.Seekable() } -> std::same_as<bool>;
  { c.Size() } -> std::same_as<std::uint64_t>;
  { s.ReadHead(pos, pv, cb) } -> std::same_as<std::size_t>;
  { s.ReadAt(pos, pv, cb) } -> std::same_as<CopyResult>;
  { s.CopyTo(pos, pos, fd, pos, buf) } -> std::same_as<CopyResult>;
  { s.CopyThrough(pos, pos, fd, buf, pWindow) } -> std::same_as<CopyResult>;
  { s.CopyAll(fd, buf) } -> std::same_as<CopyResult>;
  { c.Readable(pos, pos) } -> std::same_as<bool>;
  { c.Position() } -> std::same_as<std::uint64_t>;
  { s.KeepUntil(pos) } -> std::same_as<void>;
  { s.TakeKept() } -> std::same_as<bool>;
  { c.KeepError() } -> std::same_as<int>;
  { c.KeepFolder() } -> std::same_as<const std::string&>;
};

// An archive in a regular file, read at any position: fd, which stays the caller's, of
// the length it had when it was opened (no member may reach beyond it). Every read is
// at an absolute position: the file's offset is never used, and threads may read at once.
class FileSource {
 public:
  FileSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}

  bool Seekable() const { return true; }
  std::uint64_t Size() const { return size_; }
  std::size_t ReadHead(std::uint64_t pos, void* pv, std::size_t cb);
  CopyResult ReadAt(std::uint64_t pos, void* pv, std::size_t cb);
  CopyResult CopyTo(std::uint64_t pos, std::uint64_t cb, int fdOut, std::uint64_t outPos, const CopyBuffer& buf);
  // A small member is taken from what buf holds when it is there; else read with what
  // follows it, up to the buffer's size, so that a run of members costs one read.
  CopyResult CopyThrough(std::uint64_t pos, std::uint64_t cb, int fdOut, const CopyBuffer& buf, ReadWindow* pWindow);
  CopyResult CopyAll(int fdOut, const CopyBuffer& buf);
  // Nothing of a file lies behind: every byte is there to be read again.
  bool Readable(std::uint64_t, std::uint64_t) const { return true; }
  std::uint64_t Position() const { return 0; }
  // A file keeps itself.
  void KeepUntil(std::uint64_t) {}
  bool TakeKept() { return true; }
  int KeepError() const { return 0; }
  const std::string& KeepFolder() const;

 private:
  int fd_;
  std::uint64_t size_;
};

static_assert(SourceKind<FileSource>);
static_assert(SourceKind<ArchiveStream>);

class ArchiveSource {
  // The kind held, and each call handed to it. First: the calls below take their types
  // from these.
  template <class F>
  decltype(auto) Visit(F&& f) {
    return std::visit(std::forward<F>(f), kind_);
  }
  template <class F>
  decltype(auto) Visit(F&& f) const {
    return std::visit(std::forward<F>(f), kind_);
  }

  std::variant<FileSource, ArchiveStream> kind_;

 public:
  // Reads fd, which stays the caller's, as its status tells: a regular file at any
  // position, of its length then; anything else (standard input, a pipe, a FIFO, a
  // device) as a stream.
  static ArchiveSource Of(int fd, const struct stat& st);
  // The one kind or the other, whatever fd is.
  static ArchiveSource OfFile(int fd, std::uint64_t size) {
    return ArchiveSource(std::in_place_type<FileSource>, fd, size);
  }
  static ArchiveSource OfStream(int fd) { return ArchiveSource(std::in_place_type<ArchiveStream>, fd); }
  ArchiveSource(const ArchiveSource&) = delete;
  ArchiveSource& operator=(const ArchiveSource&) = delete;

  // True when any byte can be read at any time: a file. A stream gives each byte once,
  // in order, and only its head (the header and the table) is kept to be read again.
  bool Seekable() const { return Visit([](const auto& s) { return s.Seekable(); }); }
  // The archive's length: a file's when it was opened; kUnknownSize for a stream.
  std::uint64_t Size() const { return Visit([](const auto& s) { return s.Size(); }); }

  // Reads up to cb bytes at pos of the archive's head, its header and file table (below
  // the end KeepUntil set, for a stream, which keeps them as they come to be read again):
  // the number read; fewer where the archive ends or fails first, with errno then set.
  std::size_t ReadHead(std::uint64_t pos, void* pv, std::size_t cb) {
    return Visit([&](auto& s) { return s.ReadHead(pos, pv, cb); });
  }
  // Reads cb bytes of data at pos into pv: all of them, or kShortRead where the archive
  // ends first, kReadError (error) where a read fails, kBehind where a stream has given
  // them already and did not keep them. 0 bytes read nothing, wherever pos is.
  CopyResult ReadAt(std::uint64_t pos, void* pv, std::size_t cb) {
    return Visit([&](auto& s) { return s.ReadAt(pos, pv, cb); });
  }
  // Copies cb bytes of data at pos to fdOut at outPos, or where fdOut stands (kAtCurrent),
  // through buf (or within the kernel, where the files let it): as ReadAt tells, or
  // kWriteError when fdOut does not take them.
  CopyResult CopyTo(std::uint64_t pos, std::uint64_t cb, int fdOut, std::uint64_t outPos, const CopyBuffer& buf) {
    return Visit([&](auto& s) { return s.CopyTo(pos, cb, fdOut, outPos, buf); });
  }
  // CopyTo where fdOut stands, for members copied one after another through buf: *pWindow
  // tells what buf holds of the archive from the member before, and is emptied when buf
  // is used for anything else.
  CopyResult CopyThrough(std::uint64_t pos, std::uint64_t cb, int fdOut, const CopyBuffer& buf, ReadWindow* pWindow) {
    return Visit([&](auto& s) { return s.CopyThrough(pos, cb, fdOut, buf, pWindow); });
  }
  // Copies the archive as it is, from its first byte to its end (a file's length when
  // it was opened, a stream's end when it comes), to fdOut where it stands. kBehind when
  // a stream let bytes go by unkept.
  CopyResult CopyAll(int fdOut, const CopyBuffer& buf) { return Visit([&](auto& s) { return s.CopyAll(fdOut, buf); }); }

  // Whether ReadAt or CopyTo of cb bytes at pos would find them: anywhere in a file; in
  // a stream, kept or still to come.
  bool Readable(std::uint64_t pos, std::uint64_t cb) const {
    return Visit([&](const auto& s) { return s.Readable(pos, cb); });
  }
  // How far a stream has given its bytes: data before this is not had again unless kept.
  // 0 for a file.
  std::uint64_t Position() const { return Visit([](const auto& s) { return s.Position(); }); }

  // A stream keeps the bytes up to `end` of the archive as they come: the header's 368 at
  // first, then as far as the table the header counts reaches. A file keeps itself.
  void KeepUntil(std::uint64_t end) {
    Visit([&](auto& s) { s.KeepUntil(end); });
  }
  // Takes from a stream every byte still to come below the kept end: false when they
  // cannot be kept (KeepError). A stream that ends first is no failure here. True for a file.
  bool TakeKept() { return Visit([](auto& s) { return s.TakeKept(); }); }
  // Why bytes to be kept could not be: the errno, with the folder of the scratch file they
  // go to, or were to go to; 0 while nothing failed, and for a file.
  int KeepError() const { return Visit([](const auto& s) { return s.KeepError(); }); }
  const std::string& KeepFolder() const {
    return Visit([](const auto& s) -> const std::string& { return s.KeepFolder(); });
  }
  // Makes the source one that holds every byte of the archive at any position. fp is the
  // stream the archive was opened as; the result, the one to read it through from now on:
  // fp itself for a file, which is whole already; for a stream, a new one on the scratch
  // file that keeps the whole rest of it, which the source then reads as a file (fp is
  // closed). Null, errno set, when it cannot be kept (KeepError tells whether keeping
  // failed); the source and fp are then as they were.
  std::FILE* KeepWhole(std::FILE* fp);

 private:
  template <class Kind, class... Args>
  explicit ArchiveSource(std::in_place_type_t<Kind> kind, Args&&... args) : kind_(kind, std::forward<Args>(args)...) {}
};

}  // namespace zimol
