// The one way every program extracts members to files: zimolr, test and zimol extract
// each give it the members to write, a policy, and a sink that says, at each member's
// turn and in the program's own words, what happened to it.
//
// Every member goes to a new file made out of sight in its folder and put under its
// name only once whole, at its turn (see new_file.h): a run that fails or is killed
// never leaves a partial file under a member's name, an earlier file is replaced by a
// whole member or not at all, and a link in a member's place is replaced, never written
// through. The folders on a member's path are walked by descriptor, never through a
// symbolic link. The names refused are those of CheckMemberName, for every program.
//
// With workers, the next members are copied ahead into their new files while this
// thread puts the earlier ones in place; what is printed, the tree left and the outcome
// are those of one member at a time. A member that no earlier one not yet done can touch
// (none has its path, is one of its folders or lies under it) may be put under its name
// by its worker ahead of its turn, where that name is free: a killed run may leave such
// files whose turn had not come, each whole. A name taken is replaced only at its turn,
// and a folder made ahead is one that no earlier member could stand in the way of. A
// member that fails for want of descriptors or room is
// tried once more alone, without what is held ahead; read from a stream, with what its
// new file holds of the data the stream has given already, which it cannot give again.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "fileio.h"
#include "member_names.h"
#include "new_file.h"
#include "zimol_list.h"

#include "platform_names_begin.h"

namespace zimol {

// One member to extract: its record from the file table, and where it stands there.
struct Member {
  ULONG index = 0;
  ZIMOL_HEADER record{};  // host byte order
  // The name converted from the archive's code page, when the program converts names,
  // and then changed by the program's transform when it has one; `unconverted` when the
  // stored name does not convert (the member is refused).
  std::optional<std::string> converted;
  bool unconverted = false;
  // Its data where the program holds it already: written from there, never read from
  // the archive. A null pointer where the program has none to give and its size is not
  // 0: told as data the archive ends before. Unset: read from the archive.
  std::optional<const char*> held;
  // The stored name, as the entry list holds it (StoredName).
  std::string_view Stored() const { return StoredName(record); }
  // The name every rule and message takes.
  std::string_view Name() const { return converted ? std::string_view(*converted) : Stored(); }
};

// Gives the next member to extract, in order: false when there is none left.
using MemberSource = std::function<bool(Member* next)>;

struct ExtractPolicy {
  int root = -100;           // the folder extracted into (AT_FDCWD: the current one)
  bool makeFolders = false;  // create the folders on a member's path
  Replace replace = Replace::kAlways;
  unsigned stripComponents = 0;  // leading folders dropped from each path; a member left with none is skipped
  unsigned workers = 0;      // 0: every member done by this thread, one at a time (always for a stream)
};

// How one member went.
struct [[nodiscard]] MemberOutcome {
  enum Status {
    kWritten,       // its file is in place, whole
    kRefused,       // its name: see problem
    kIsArchive,     // its place is the archive being read (or a link to it)
    kNoFolder,      // the folder on its path cannot be had: see why
    kCannotCreate,  // no new file in its folder (error)
    kNotInArchive,  // its data lies past the end of the archive
    kReadFailed,    // the archive gave less than its data (error, or 0 when it ended)
    kWriteFailed,   // its new file could not be written whole (error)
    kCannotPlace,   // its new file could not be put under its name (error; EISDIR: a folder is there)
    kKept,          // a file is there and Replace::kNever was asked: left as it is
    kSkipped,       // nothing of its path is left once the leading folders are dropped
    kBehind,        // read as a stream, its data lies before data read already
    kUnconverted,   // its stored name does not convert from the archive's code page
  } status = kWritten;
  NameProblem problem = NameProblem::kNone;
  int error = 0;
  std::string path;            // where its file goes under the root (leading folders dropped); empty when refused
  std::string why;             // kNoFolder: in words, naming the folder
  FolderResult::Why folderWhy = FolderResult::kNone;  // kNoFolder: what stood in the way
  bool dataInArchive = true;   // its data lies inside the archive as it was opened
  // Its file could be made: a new file in its folder, and the folder takes its name (not
  // too long for it, no folder standing there). Told also where its data cannot be had
  // (kNotInArchive, kReadFailed, kBehind) and nothing is left for it; createError then
  // tells why not.
  bool created = false;
  int createError = 0;
  bool ok() const { return status == kWritten || status == kSkipped; }
};

// What a program says of each member, at its turn: plain callbacks, so that saying it
// needs nothing of the system (a check of a virtual call under the sanitizers opens a
// file, which a run short of descriptors cannot). Either may be left empty.
struct ExtractSink {
  // At the member's turn, before anything of it shows.
  std::function<void(const Member& member)> begin;
  // Once it is done, in the same turn.
  std::function<void(const Member& member, const MemberOutcome& outcome)> end;
};

// Extracts the members the source gives, in its order, each Begin and End called on
// this thread in that order. Returns the number of members not written. pbiInfo is the
// archive they are read from, and the file never written over; null where the source
// gives only members whose data is held, and no file is to be kept from them.
std::uint64_t ExtractMembers(PZIMOL_INFO pbiInfo, const MemberSource& source, const ExtractPolicy& policy,
                             const ExtractSink& sink);

// The workers worth having on this machine: none on one processor, else one a processor
// up to seven. They wait for the file system much of the time, and this thread's work at
// each turn fits beside them: on two processors two workers measured 10-35 % faster than
// one.
unsigned ExtractWorkers();

}  // namespace zimol

#include "platform_names_end.h"
