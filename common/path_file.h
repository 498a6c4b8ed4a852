// The file a program writes under a path it was given (an archive, a converted archive):
// a new file beside it, put in place under that path only once every byte is written, so
// that the file there is replaced whole or stays as it was. A symbolic link at the path
// is followed and the file it names replaced, the link kept, as the shell's ">" does. A
// path that names no regular file (a device, a FIFO) cannot be replaced: the content is
// built first in a scratch file and written over it at the end. Nothing here prints.
#pragma once

#include <cstdint>
#include <string>

#include "fileio.h"
#include "new_file.h"

namespace zimol {

// Why no file could be begun at a path.
struct [[nodiscard]] CreateFailure {
  int error = 0;          // errno
  bool readOnly = false;  // the file there may not be written by this user (error tells how)
};

class PathFile {
 public:
  PathFile() = default;
  ~PathFile() { Discard(); }
  PathFile(const PathFile&) = delete;
  PathFile& operator=(const PathFile&) = delete;

  // Begins the file for `path`. 0, or the errno (with *pFailure set) when it cannot be: a
  // file there that this user may not write, a folder that takes no new file (no
  // permission, no room, a read-only file system).
  int Begin(const char* path, CreateFailure* pFailure);
  // Begins the content for fd, which is no file to replace (standard output): it is built
  // in a scratch file and written to fd, where it stands, at the commit. fd stays the
  // caller's. 0, or the errno.
  int BeginOver(int fd);
  // Where the content is written, at any position: readable too.
  int fd() const { return inPlace_ ? scratch_.get() : file_.fd(); }
  // The file found at the path when it was begun, if any.
  const FileId& Earlier() const { return earlier_; }
  // Whether `other` names the path this file will take, though no file is there yet: its
  // folder by identity, so that any spelling of it matches, and the same last name.
  bool NamesPath(const char* other) const;
  // Puts the first `length` bytes written in place under the path (the file is cut to
  // them): 0, or the errno of what failed, with the file at the path as it was (but for
  // a write that shows only when the new file is closed, after it is in place).
  int Commit(std::uint64_t length);
  // Drops what was written: the file at the path stays as it was.
  void Discard() { file_.Discard(); }

 private:
  int BeginBeside();
  int BeginInPlace();
  int BeginScratch();

  std::string target_;    // the path, symbolic links on its last component followed
  bool inPlace_ = false;  // target_ is no regular file (a device, a pipe): written over at the end
  zimol::Fd folderFd_;    // the folder the new file is made in; none for the current one
  FileId folder_;
  NewFile file_;          // the new file, unless in place
  LeftoverSweep sweep_;   // the folder's leftovers, removed while the file is written
  zimol::Fd scratch_;     // in place: where it is built first, in $TMPDIR
  zimol::Fd targetFd_;    // in place: the file written over
  int overFd_ = -1;       // in place over a descriptor given, not ours
  FileId earlier_;
};

}  // namespace zimol
