// A ZIMOL archive written as an archive of another kind: the tree `extract` would write
// of it, by the one rule for names and for the tree (member_tree.h). Each folder is an
// entry before the files in it (mode 0755), each member a regular file (0644), every
// time the ZIMOL archive's own, owner and group 0. A member extract would refuse or
// leave out is left out and told; of members of one path, the last is written. The
// members are read in the order their data comes (from a stream too), through one
// buffer: memory holds the tree of names, never the data. Nothing here prints.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "charset.h"
#include "foreign.h"
#include "member_tree.h"
#include "select.h"
#include "zimol.h"

namespace zimol::convert {

struct ToForeignRequest {
  const ForeignKind* kind = nullptr;
  int fd = -1;                       // where the archive goes, from where it stands; the caller's
  const Charset* charset = nullptr;  // the code page names are stored in: written as UTF-8
  SelectOptions select;              // none: every member
  const NameTransform* transform = nullptr;  // --transform: the names written (MemberCursor)
  std::int64_t time = 0;             // every entry's, in seconds since 1970
};

// What became of one member.
struct ToForeignEvent {
  enum Kind {
    kWritten,       // its file is written, under `path`
    kLeftOut,       // the tree extraction makes leaves it out: placed
    kUnconverted,   // its name does not convert from the code page
    kNotHeld,       // the kind cannot hold it: detail (libarchive's words)
  } kind = kWritten;
  const Member* member = nullptr;
  std::string path;
  Placed placed;
  std::string detail;
};
using ToForeignReport = std::function<void(const ToForeignEvent& event)>;

// What ended the archive before its end: the archive written is to be thrown away.
struct Stopped {
  bool stopped = false;
  std::string at;     // the name of the member it was at (as the commands take it); empty: none
  CopyResult read;    // a member's data that could not be read, when not ok
  std::string words;  // else libarchive's words (a write that failed among them)
  explicit operator bool() const { return stopped; }
};

struct [[nodiscard]] ToForeignOutcome {
  Stopped fatal;
  TableEnd end;                      // how far the table went
  std::vector<std::string> missing;  // the MEMBERs that took no member
  bool memberFailed = false;         // a member was left out
};

// Writes the archive of pbiInfo's members (an open ZIMOL archive) as request.kind says,
// telling each member's fate as it comes.
ToForeignOutcome ConvertToForeign(PZIMOL_INFO pbiInfo, const ToForeignRequest& request, const ToForeignReport& report);

}  // namespace zimol::convert
