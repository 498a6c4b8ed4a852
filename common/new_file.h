// New files made out of sight and put in place only once whole: the one way every
// program writes a file, the archive a writer builds and each member an extraction
// writes. A new file is unnamed (O_TMPFILE) where the system allows it, so that a run
// that is killed leaves nothing; elsewhere it has a hidden name in its folder. At the
// end it is given its name when that name is free, or renamed over what is there: a
// file there is replaced whole or not at all, never written through, and a symbolic
// link there is replaced, never followed.
//
// A hidden name tells which host and process made it, so that what a killed run leaves
// under one outlives it only until the next run puts a file in that folder.
//
// Beside it, the walk to the folder a member goes to: one component at a time from a
// folder's descriptor, never through a symbolic link.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "fileio.h"

namespace zimol {

// The ways new files may be made, for tests of the fallbacks. The default takes unnamed
// files where /proc/self/fd is there (linking them by descriptor, else through /proc),
// and hidden names elsewhere. The environment variable ZIMOL_NEW_FILES=proc or =hidden
// sets the same for a program.
enum class NewFileWays {
  kAll,
  kThroughProc,  // unnamed files, linked through /proc only
  kHiddenNames,  // hidden names, renamed into place
};
void SetNewFileWays(NewFileWays ways);

// Who made a hidden file, as its name tells: ".zimol-HOST-SPACE-PID-START-RANDOM". HOST
// is the host's name (only its letters, digits, '.' and '-', at most 64 of them), SPACE
// 16 hexadecimal digits that stand for the machine and the spaces of process ids and of
// clocks the process sees, PID its process id, START when it started (clock ticks since
// the boot, as /proc/PID/stat tells), and RANDOM 16 hexadecimal digits that keep apart
// the files of one process.
struct HiddenOwner {
  std::string host;
  std::uint64_t space = 0;
  std::int32_t pid = 0;
  std::uint64_t start = 0;
  bool operator==(const HiddenOwner&) const = default;
};
// This process; none where the system does not tell all of it (no /proc): its hidden
// names are then ".zimol-RANDOM", which tell no maker and which no run removes.
std::optional<HiddenOwner> ThisProcess();
std::string HiddenNameOf(const HiddenOwner& owner, std::uint64_t random);
// The maker of a hidden name that is exactly one HiddenNameOf gives; none for any other.
std::optional<HiddenOwner> OwnerOfHiddenName(std::string_view name);
// Removes from the folder the hidden files whose makers were processes of this host that
// are gone: only regular files, never one of a live process (a process of that id that
// started then). NewFile::Make does this the first time a process makes a file in a
// folder. False, with errno, when the folder could not be read.
bool RemoveLeftovers(int dirFd);

class SmallThread;

// The leftovers of a folder removed while the caller goes on with its work, on a thread
// of its own: for the file that takes a while to write (an archive), so that a folder of
// many names is read beside the writing, not before it. Once begun, NewFile::Make in that
// folder sweeps nothing more. It only ever removes files of processes that are gone,
// never this one's. Done at the latest when Finish is called or this is destroyed; where
// no thread can be had, Begin sweeps the folder itself.
class LeftoverSweep {
 public:
  LeftoverSweep();
  ~LeftoverSweep();
  LeftoverSweep(const LeftoverSweep&) = delete;
  LeftoverSweep& operator=(const LeftoverSweep&) = delete;

  // Starts on the folder dirFd (AT_FDCWD for the current one), unless this process has
  // swept it already: on a thread of its own, or here and now where descriptors are few.
  // The descriptor need not stay open.
  void Begin(int dirFd);
  // Waits for the sweep to end.
  void Finish();

 private:
  std::unique_ptr<SmallThread> thread_;
  int fd_ = -1;  // the folder, open for reading, while the thread reads it
  std::pair<std::uint64_t, std::uint64_t> id_{};
  bool failed_ = false;  // the thread's: the folder could not be read for want of descriptors or memory
};

enum class Replace { kNever, kAlways };

// How putting a new file in place went.
struct [[nodiscard]] Placement {
  enum Status {
    kPlaced,     // it is there under its name
    kTaken,      // the name is there and Replace::kNever was asked: nothing changed
    kProtected,  // the name is the protected file, or a link to it: nothing changed
    kFailed,     // error tells why (EISDIR: a folder is there)
  } status = kFailed;
  int error = 0;
  bool replaced = false;  // something that was there is gone
  // With replaced: a descriptor (O_PATH) on what was replaced, for the caller to close.
  // Freeing a replaced file's storage takes a while, and it happens when this is closed:
  // a caller with work to do closes it elsewhere. -1 when there is none.
  int replacedFd = -1;
};

class NewFile {
 public:
  NewFile() = default;
  ~NewFile() { Discard(); }
  NewFile(NewFile&& other) noexcept;
  NewFile& operator=(NewFile&& other) noexcept;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  // Makes a new file, for reading and writing, in the folder dirFd (AT_FDCWD for the
  // current one); mode 0666 less the umask. 0, or the errno of the failure. The first
  // file a process makes in a folder removes the leftovers there first (RemoveLeftovers),
  // unless bNewFolder: the caller made the folder itself (FolderResult::madeItself), and
  // no process that is gone can have left a file in it.
  int Make(int dirFd, bool bNewFolder = false);
  int fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

  // Puts the file under `leaf` in its folder. A regular file replaced passes its
  // permission bits (not set-id bits) on. The descriptor stays open. `likelyFree`: the
  // name is more likely free than taken (the last one was), and a link is tried before a
  // look; the outcome is the same either way, only its cost differs.
  Placement Publish(std::string_view leaf, Replace replace, FileId protect = {}, bool likelyFree = false);
  // Puts the file under `leaf` only where nothing is under that name: 0 once it is there,
  // else the errno that kept it out (EEXIST: the name is taken), the file left as it was,
  // for Publish to place. Under a free name it is what Publish does, with any policy.
  int PlaceIfFree(std::string_view leaf);
  // Closes the descriptor: 0, or the errno of a close that reports an error (a write
  // that did not reach the disk).
  int Close();
  // Drops the file: unnamed it vanishes, a hidden name is removed. Published, it stays.
  void Discard();

 private:
  bool LinkUnnamed(const char* name) const;
  bool LinkHidden(const char* name);
  bool Publishing(std::string_view leaf, const struct stat* there, Replace replace, Placement* result);
  int LookAt(const std::string& leaf, struct stat* there) const;
  int MakeHidden(int dirFd);

  int dir_ = -1;        // the folder's descriptor, not ours
  int fd_ = -1;
  std::string hidden_;  // its hidden name; empty while unnamed
};

// The folder of a member's path ("a/b" as MemberPath gives it; "" is root itself),
// walked from root one component at a time, each folder created as needed when bMake,
// none reached through a symbolic link.
struct [[nodiscard]] FolderResult {
  int fd = -1;         // the caller's to close (when not root); meaningful when ok()
  int error = 0;       // errno of the failure
  std::string failed;  // the path as far as the component that failed
  enum Why { kNone, kLink, kNotFolder, kCannotMake, kCannotOpen } why = kNone;
  bool made = false;   // a folder on the way was created
  bool madeItself = false;  // the folder itself was created by this walk: new, it holds no leftovers
  bool ok() const { return why == kNone; }  // fd may be AT_FDCWD, the root given
};
// A walk that starts part of the way: `root` is the folder of folder's first `walked`
// characters (0, or up to and with a '/'), kept open by the caller. Where bNew, the
// folders are likely not there yet (the last walk made one), and each is created before
// it is looked for; once one is made, those under it are created first in any case.
// The outcome is the same either way; only the calls differ.
struct FolderStart {
  std::size_t walked = 0;
  bool bNew = false;
};
FolderResult OpenFolder(int root, std::string_view folder, bool bMake, FolderStart start = {});
// Why a folder could not be had, in words: "'a/b' on its path is a symbolic link".
std::string DescribeFolderFailure(const FolderResult& r);

// A scratch file for a run's own use, never put in place: for reading and writing, mode
// 0600, of no name where the system allows it, else named for a moment only, in $TMPDIR
// (/tmp where that is unset or empty). The one way every program makes one.
struct [[nodiscard]] ScratchFile {
  int fd = -1;         // the caller's to close; -1 when none could be made
  int error = 0;       // then its errno
  std::string folder;  // the folder it is in, or was tried: for a message
};
ScratchFile MakeScratchFile();

}  // namespace zimol
