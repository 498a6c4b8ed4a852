// Each member of an archive against the file at the path extraction would write it to:
// the file is the same when it is a regular file holding exactly the member's bytes.
//
// Which member stands at a path is the tree's rule (member_tree.h), that of extraction:
// of the members that reach one path the last is compared, the earlier ones are not; a
// member the tree leaves out (a name refused, a file in the way of its folders, a folder
// in its place) is not compared either. The tree is that of the members selected, as
// `extract` with the same selection writes them, in the order it writes them
// (MemberOrder::kAsRead: from a stream, the order its data comes in).
//
// The folders on a member's path are walked from the root by descriptor, one component
// at a time, and no symbolic link is followed, on the way or in the member's place. A
// file is looked at before it is opened: only a regular file of the member's size is
// read, in chunks beside the member's data, until they part. Each byte of the archive
// and of the tree is read at most once; memory holds a few buffers, the tree of names
// and a batch of members, whatever the sizes.
//
// With workers, the members of a batch are compared on every thread at once, and told
// in order once the batch is done: what is handed out is that of one member at a time.
// A stream is read on this thread alone, in the order its data comes. Nothing is printed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "charset.h"
#include "member_tree.h"
#include "new_file.h"
#include "select.h"
#include "zimol.h"

namespace zimol {

// What a member's comparison found.
struct Comparison {
  enum Verdict {
    kSame,            // a regular file holding exactly its bytes
    kContentsDiffer,  // a regular file of its size, holding other bytes
    kSizeDiffers,     // a regular file of another size
    kMissing,         // nothing at its path, or a folder on the way is not there
    kNotRegular,      // a folder, a device, a pipe or a socket in its place
    kSymbolicLink,    // a symbolic link in its place
    kCannotRead,      // the file is there but cannot be read: error
    kNoFolder,        // a folder on its path cannot be had: folder tells why (a link, not a folder, error)
    kReplaced,        // not compared: a later member reaches the same path
    kLeftOut,         // not compared: the tree leaves it out, placed tells why
    kUnconverted,     // not compared: its name does not convert from the code page
    kNotInArchive,    // not compared: its data lies past the end of the archive
    kArchiveUnreadable,  // the archive gave less than its data: error, or 0 where it ended
    kBehind,          // read as a stream, its data lies before data read already
  } verdict = kSame;
  int error = 0;
  FolderResult folder;  // kNoFolder: why, failed and error (its descriptor is gone)
  Placed placed;        // kLeftOut
  // Not compared by the rule of the tree: nothing to say of it but with a word asked for.
  bool Skipped() const { return verdict == kReplaced || verdict == kLeftOut; }
  // The file at its path is not known to hold the member: the file differs, or it (or
  // the member's data) cannot be had.
  bool Differs() const { return verdict != kSame && !Skipped(); }
};

struct CompareSetup {
  int root = -100;                   // the folder the members are compared under (AT_FDCWD: the current one)
  const Charset* charset = nullptr;  // --charset: the code page names are stored in
  SelectOptions select;              // none: every member
  unsigned workers = 0;              // 0: every member compared on this thread, one at a time
};

struct CompareSink {
  // Once, before the first member is told: the members selected and their bytes.
  std::function<void(std::uint64_t members, std::uint64_t bytes)> counted;
  // Each member selected, in turn, with what was found; on the calling thread.
  std::function<void(const Member& member, const Comparison& comparison)> member;
};

// How far the comparison went: how far the file table was read, and the MEMBERs that
// took no member (see MemberCursor).
struct CompareEnd {
  TableEnd table;
  std::vector<std::string> missing;
};

// Compares the members the setup selects, in the order extraction takes them, each told
// to the sink at its turn.
CompareEnd CompareMembers(PZIMOL_INFO info, const CompareSetup& setup, const CompareSink& sink);

// Compares one regular member's data with the file `leaf` in the folder dirFd, through
// buf (its halves hold a chunk of each): kSame, kContentsDiffer, kSizeDiffers, kMissing,
// kNotRegular, kSymbolicLink, kCannotRead, kArchiveUnreadable or kBehind. The member's
// data must lie in the archive (DataInArchive).
Comparison CompareFile(PZIMOL_INFO info, const ZIMOL_HEADER& record, int dirFd, const std::string& leaf,
                       const CopyBuffer& buf);

}  // namespace zimol
