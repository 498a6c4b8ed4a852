// Gathering files into members, for the commands that pack them (create, append): the
// paths given and the entries of a list file, each folder walked, each stored name held
// to the rules extraction keeps (member_names.h), each file's size and its right to be
// read found out, a name given twice kept once, and the tree the members make checked
// (member_tree.h). Nothing here prints: each warning and each failure is told to a
// callback as a GatherEvent, in the order they are found, and the words are the
// caller's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "charset.h"
#include "fileio.h"
#include "member_list.h"
#include "member_names.h"
#include "member_tree.h"
#include "transform.h"
#include "zimol_records.h"

namespace zimol::ops {

// The longest stored name a file-table record holds, its terminator aside.
inline constexpr std::size_t kMaxStoredName = sizeof(ZIMOL_HEADER::szFileName) - 1;

// Why a stored name cannot be packed: it would not come back from extraction under the
// same name.
struct StoredRefusal {
  enum Kind {
    kNone,       // it would come back as it is
    kName,       // the name itself is refused: see problem
    kBackslash,  // a "\" extraction would take as a separator
    kOtherwise,  // extraction would give it back as `back`
  } kind = kNone;
  NameProblem problem = NameProblem::kNone;
  std::string back;  // kOtherwise: the path extraction gives
  explicit operator bool() const { return kind != kNone; }
};
StoredRefusal WhyNotStored(std::string_view stored);

// A warning or a failure met while gathering. Warnings leave something out and the run
// goes on; after any failure nothing is gathered.
struct GatherEvent {
  enum Kind {
    // Warnings.
    kLeadingSlash,      // a leading "/" is dropped from the stored names (told once a run)
    kIsArchive,         // the archive itself, found under this path, left out
    kLinkToNoFile,      // in a walk: a symbolic link to no regular file, left out
    kNotRegular,        // in a walk: not a regular file (a pipe, a socket, a device), left out
    kGivenTwice,        // a stored name given more than once, stored at its first place
    kRepeated,          // an archive of another kind holds the name more than once: its last stored
    kSymbolicLink,      // an archive's symbolic link to a regular member, left out (no -h)
    kLinkToNoMember,    // an archive's hard link to no regular member before it, left out
    // Failures.
    kCannotReadList,    // the list file cannot be read whole: error
    kEmptyPath,         // an empty path given
    kNulByte,           // a path with a NUL byte
    kRefused,           // the stored name would not come back: refusal
    kCannotLook,        // the path cannot be looked at: error
    kNotFileOrFolder,   // a path given that is neither a regular file nor a folder
    kCharsetLacks,      // a character of the name the code page lacks
    kCharsetOtherwise,  // a name the code page gives back otherwise
    kNameTooLong,       // a stored name of `bytes` bytes, more than kMaxStoredName
    kCannotRead,        // the file may not be read: error
    kCannotReadFolder,  // a folder cannot be read through: error
    kInTheWay,          // the member would not come back from the tree extraction makes: placed
    kUnreadable,        // an archive of another kind cannot be read: detail (its reader's words)
    kChanged,           // an archive of another kind changed while it was read
  } kind = kLeadingSlash;
  std::string shown;  // the path as shown (ShowName); the stored name for kGivenTwice
  int error = 0;      // errno of what failed
  StoredRefusal refusal;
  std::size_t bytes = 0;
  Placed placed;
  std::string detail;  // kUnreadable: what its reader says
  bool Fails() const { return kind >= kCannotReadList; }
};
// Called on the calling thread, once for each event.
using GatherReport = std::function<void(const GatherEvent& event)>;

struct GatherRequest {
  std::vector<std::string> paths;  // as the user gave them, in order
  std::string directory;           // where relative paths are read from (-C); empty: here
  std::string listFile;            // more paths, one an entry (-T); "-" is standard input; empty: none
  bool nullList = false;           // the list's entries end with NUL, not with a line end
  // Whether a stored name (or a folder's, and so all under it) is left out (--exclude).
  // Null: none is.
  std::function<bool(std::string_view stored)> excluded;
  const Charset* charset = nullptr;  // the code page names are stored in; null: none
  // --transform: each file's name (StoredPath's) changed before it is stored, and then
  // held to the rules as every stored name is (StoreName); --exclude takes the name
  // before. Null: none.
  const NameTransform* transform = nullptr;
  std::optional<FileId> archive;     // the file at the archive's path, never packed
  // Whether each name is kept once and the tree checked here; false where the caller
  // gathers members from elsewhere too and checks them all together.
  bool finalChecks = true;
};

// Where a path given is read from: under `directory` (-C; empty: here) unless it is
// absolute. A relative -C after another is under that one the same way, as tar changes
// folder at each.
std::string PathUnder(const std::string& directory, const std::string& given);

// The stored name of a path as given (on the command line, in a list file, in an archive
// of another kind): "/" between its folders, empty and "." components dropped, a leading
// "/" removed (*pLeadingSlash then set). Whether it may be stored is WhyNotStored's.
std::string StoredPath(std::string_view given, bool* pLeadingSlash);

// The name a member is stored under for its stored path (StoredPath), checked as every
// member's is: the refusals of WhyNotStored, and with a code page, converted into it
// and back the same; at most kMaxStoredName bytes. A failure's kind (kRefused,
// kCharsetLacks, kCharsetOtherwise, kNameTooLong) with its fields, or nothing with the
// name in *pStored. `nameSound`: WhyNotStored has found nothing against this very name
// already, and is not asked again.
std::optional<GatherEvent> StoreName(const std::string& name, const Charset* charset, std::string* pStored,
                                     bool nameSound = false);

// Every input of the request, in order: the paths given, then those of the list file,
// each folder walked in the byte order of its stored names. Then, when nothing failed,
// each stored name once (StoredOnce) and the tree they make checked (TreeSound). Nothing
// when anything failed. The folder given is not checked here: see DirectoryError.
std::optional<MemberList> GatherMembers(const GatherRequest& request, const GatherReport& report);

// Why paths cannot be taken from a folder (-C): an errno, ENOTDIR for a file that is no
// folder; 0 when they can, and for none given.
int DirectoryError(const std::string& directory);

// Reads the paths of a list file; "-" is standard input. An entry is a path as it stands,
// blanks and all, ended by a line end ("\n" or "\r\n") or, with bNull, by a NUL byte; an
// empty entry names nothing. 0, or the errno of a file that cannot be read whole.
int ReadListFile(const std::string& listFile, bool bNull, std::vector<std::string>* pPaths);
// An entry of a list file, ended: without bNull, a carriage return before the line end
// goes with it. An empty entry names nothing. Leaves the entry empty.
void TakeEntry(std::string& entry, bool bNull, std::vector<std::string>* pPaths);

// A name given twice (the same stored name, as "x x" or "dir dir/a") is stored once, at
// its first place, with one kGivenTwice for it: extraction would give back only one.
void StoredOnce(MemberList& members, const GatherReport& report);

// The tree extraction makes of the members, each placed in order under the name it is
// extracted by (ExtractedName), what became of it told to `told` (which may be empty).
// The tree views the names where the list keeps them, when no code page changes them: it
// lives no longer than the list, unchanged.
MemberTree TreeOfMembers(const MemberList& members, const Charset* charset,
                         const std::function<void(std::size_t i, const Placed& placed)>& told);

// Every member placed in the tree extraction makes, in order: false, after a kInTheWay
// for each, when one would not come back (a file where another's path needs a folder, a
// folder of the other's name, a part too long for the system).
bool TreeSound(const MemberList& members, const Charset* charset, const GatherReport& report);

// Whether an archive of `count` members and `data` bytes of data stays within the
// format's limit.
bool WithinLimit(std::uint64_t count, std::uint64_t data);

}  // namespace zimol::ops
