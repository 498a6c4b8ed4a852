// Members of an archive of another kind (a tarball, a zip, a cpio archive, ...) taken as
// ZIMOL members, by the rules `create` stores files by: each regular file under the name
// create would give its path (ops/gather.h), in the archive's order; a hard link a copy
// of the member it names; a symbolic link to a regular member of the archive a copy of
// it where links are followed, else left out; folders implied by the names; what create
// leaves out (links to nothing, FIFOs, devices, sockets) left out with a warning. Of a
// name the archive holds more than once the last is taken, as extracting it would leave.
//
// The archive is read twice: once for its members (ScanForeign), whose data is skipped
// where the format lets it; then once more for their data (FillForeign), each member's
// bytes written where the new archive has placed it. Memory holds each entry's size and
// the names, never the data. Nothing here prints: every warning and failure is told as a
// GatherEvent, in the order found.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "charset.h"
#include "gather.h"

namespace zimol::convert {

// An archive of another kind to read: a regular file, read from its start. The
// descriptor stays the caller's.
struct ForeignSource {
  int fd = -1;
  std::string shown;         // how messages name it (ShowName)
  std::uint32_t number = 1;  // the members' ops::Member::foreign
};

struct ScanRules {
  const Charset* charset = nullptr;  // the code page names are stored in; null: none
  bool dereference = false;          // symbolic links to regular members become copies
  // Whether a member of this stored path is taken (MEMBERs, --exclude); null: each one is.
  std::function<bool(std::string_view path)> taken;
  // --transform: each member's name changed, after `taken` took it by the one before, as
  // gathering changes a file's (ops::GatherRequest). Of members it gives one name, the
  // last is taken. Null: none.
  const NameTransform* transform = nullptr;
};

// The members of the archive to store, in its order, each with its stored name, its
// size, and the entry its data is read from (ops::Member::Entry). Nothing when any
// failed: a name create refuses, an archive its reader cannot read (kUnreadable, in the
// reader's words, naming the member it reached), after telling each one.
std::optional<ops::MemberList> ScanForeign(const ForeignSource& source, const ScanRules& rules,
                                           const ops::GatherReport& report);

// Member `index` of those given to FillForeign is in, its `bytes` written.
using FillReport = std::function<void(std::size_t index, std::uint64_t bytes)>;

// How filling went: every member in, or the first failure, the bytes written so far to be
// thrown away.
struct [[nodiscard]] FillOutcome {
  // The archive read failed (kUnreadable), or is not as the scan found it (kChanged).
  std::optional<ops::GatherEvent> failure;
  int writeError = 0;  // the errno of a write to outFd that failed
  bool ok() const { return !failure && writeError == 0; }
};

// Reads the archive again and writes the data of each member given (members of this
// archive as ScanForeign gave them, any of them, in their order) into outFd at the
// position given for it, telling each one as it is in.
FillOutcome FillForeign(const ForeignSource& source, std::span<const ops::Member* const> members,
                                            std::span<const std::uint64_t> positions, int outFd,
                                            const FillReport& report);

}  // namespace zimol::convert
