// Which members a command takes, and the one way every command reads an archive's file
// table to find them.
//
// The selection is the one rule for `list`, `extract` and `delete`, and for `--exclude`
// in `create` and `append`. Names are compared by the paths they extract to (see
// member_names.h), so "/" and "\" alike separate folders.
//   - no MEMBER: every member;
//   - a MEMBER names a member, or a folder and so everything under it;
//   - with --wildcards a MEMBER is an fnmatch(3) pattern ("*" matches "/" too), which
//     takes a member when it matches its path or a folder above it;
//   - an --exclude PATTERN leaves out what it matches anywhere in the path: the whole
//     path, a folder, a last component, or any run of components ("*.o", "build", "a/b");
//     the patterns of -X FILE and of --exclude-vcs are --exclude patterns;
//   - with -i (ignore case) MEMBERs and patterns match ASCII letters in either case, as
//     the library's lookup compares names (UpperAscii); every other byte only itself.
// A MEMBER that takes nothing is an error once the rest is done, as with tar.
//
// The cursor reads the table as a stream, a block of records at a time: memory does not
// grow with the number of members (but for a stream's data order, one small place for
// each member taken). It names each member as every command takes it, asks the selection
// of that name, and gives the members in turn; at the end it tells how far the table
// went and which MEMBERs took nothing. It says nothing itself: the words are the
// commands'.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "charset.h"
#include "extract_engine.h"
#include "record_text.h"
#include "transform.h"
#include "zimol.h"

namespace zimol {

struct SelectOptions {
  std::vector<std::string> members;   // MEMBER...
  std::vector<std::string> excludes;  // --exclude PATTERN..., those of -X FILE and --exclude-vcs
  bool wildcards = false;             // --wildcards
  bool ignoreCase = false;            // -i: ASCII letters match in either case
};

// What --exclude-vcs leaves out, as tar's list has it: the folders and files of CVS, RCS,
// SCCS, Subversion, git, Arch, Bazaar, Mercurial and darcs, each an --exclude pattern (so
// a folder or file of that name anywhere in the path).
inline constexpr const char* kVersionControlNames[] = {
    "CVS",     ".cvsignore", "RCS",        "SCCS",           ".svn",        ".git",       ".gitignore",
    ".gitattributes", ".gitmodules", ".arch-ids", "{arch}", "=RELEASE-ID", "=meta-update", "=update",
    ".bzr",    ".bzrignore", ".bzrtags",   ".hg",            ".hgignore",   ".hgtags",    "_darcs",
};

class Selection {
 public:
  explicit Selection(const SelectOptions& options);
  // True when the member of this name is taken; remembers the MEMBERs it matched.
  bool Take(std::string_view stored);
  // True when a path (a member's, or a file's to pack) is excluded.
  bool Excluded(std::string_view path) const;
  // The MEMBERs that took no member, in the order given.
  std::vector<std::string> Missing() const;

 private:
  struct Wanted {
    std::string given;
    std::string path;  // as a member's path, for a name; the pattern itself with --wildcards
    bool found = false;
  };
  bool Matches(const Wanted& w, const std::string& path) const;
  // A path as MemberPath gives it, its letters folded with -i: the form every MEMBER and
  // pattern is compared in.
  std::string Keyed(std::string_view path) const;
  bool ExcludedKeyed(const std::string& keyed) const;

  std::vector<Wanted> wanted_;
  std::vector<std::string> excludes_;  // folded with -i
  bool wildcards_;
  bool ignoreCase_;
};

// Names a member from its record as every command takes it: with a code page, its stored
// name (StoredName) converted to UTF-8, and `unconverted` when that cannot be done (the
// name is then the stored one); without, the stored name.
void NameMember(const Charset* charset, Member* member);
// A member's name with the transform applied (--transform), in `converted`: the name it
// is shown, written and placed under from then on. Nothing for a name that does not
// convert (the member is refused), nor without a transform.
void TransformMember(const NameTransform* transform, Member* member);

// The order a cursor gives the members in.
enum class MemberOrder {
  kTable,  // table order, from a file or a stream
  // Table order from a file; from a stream, the order the members' data comes in (those
  // whose data starts at the same place in table order), so that each member's data is
  // still to come at its turn. For a sound archive, the same order.
  kAsRead,
};

// How far a cursor read the file table.
struct TableEnd {
  ULONG read = 0;   // the records read
  ULONG count = 0;  // the records the header counts
  int error = 0;    // the errno of a failed read; 0 when the archive just ends there
  // Every record the header counts was read: else the table is cut short.
  bool Complete() const { return read == count; }
};

struct CursorSetup {
  const Charset* charset = nullptr;  // --charset: the code page names are stored in
  // --transform: the names given (TransformMember). The selection and `choose` take each
  // member by its name before it, as tar takes MEMBERs by the names the archive holds.
  const NameTransform* transform = nullptr;
  SelectOptions select;              // none: every member is taken
  MemberOrder order = MemberOrder::kTable;
  // Asked of each member, with whether the selection takes it: true to give it. Unset,
  // the members the selection takes are given. A command that gives the members it does
  // not take (delete keeps them) or asks another rule (append) says so here.
  std::function<bool(const Member& member, bool taken)> choose;
};

class MemberCursor {
 public:
  MemberCursor(PZIMOL_INFO info, CursorSetup setup);
  MemberCursor(const MemberCursor&) = delete;
  MemberCursor& operator=(const MemberCursor&) = delete;

  // The next member given: its place in the table, its record as the file holds it (in
  // host byte order), and its name (NameMember, then TransformMember). False at the end of the table, or
  // where the file ends or fails before it.
  bool Next(Member* member);
  // Once Next gave false: how far the table went, and the MEMBERs that took no member,
  // in the order given.
  TableEnd End() const;
  std::vector<std::string> Missing() const { return selection_.Missing(); }

 private:
  struct Place {
    std::uint64_t position;
    ULONG index;
  };
  // The next member the selection and the rule give, in table order.
  bool NextInTable(Member* member);
  bool Chooses(const Member& member);
  // A stream in kAsRead: the places of the members given, read ahead and put in order.
  void ReadAhead();

  PZIMOL_INFO info_;
  CursorSetup setup_;
  TableReader table_;
  Selection selection_;
  bool inDataOrder_;
  bool readAhead_ = false;
  std::vector<Place> places_;
  std::size_t next_ = 0;
};

// True when the data of every member comes after the table and after the data of every
// member before it, as in every archive create writes (members of no bytes aside): then
// a stream gives each member's data at its turn in table order. As far as the table goes.
bool DataInTableOrder(PZIMOL_INFO info);

}  // namespace zimol
