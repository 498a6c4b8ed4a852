// The words a mount is made with: the -o lists as the command is given them, and the
// arguments libfuse takes the session from.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zimol::mount {

// A user or group number: decimal, 0 to 4294967294 (the one above means none).
std::optional<std::uint32_t> IdNumber(std::string_view text);

// A value inside one -o list: its commas and backslashes escaped.
std::string OptionValue(std::string_view text);

// The -o lists as the mount takes them: uid= and gid= are its own, the owner its files
// and folders show (as squashfuse has them); every other option goes to libfuse as given.
struct MountWords {
  std::optional<uid_t> uid;
  std::optional<gid_t> gid;
  std::vector<std::string> lists;  // for libfuse, each a comma-separated list
  // A uid= or gid= whose value is no number: which, and the value as given. Nothing
  // else is then told.
  enum Bad { kNone, kBadUid, kBadGid } bad = kNone;
  std::string badValue;
};

// The words of every -o list, uid= and gid= taken out and checked, up to the first one
// that is no number. A list is cut at its commas as libfuse cuts it: a comma after a
// backslash is part of the option.
MountWords TakeMountWords(const std::vector<std::string>& given);

// The arguments libfuse makes the session from, for the archive at the absolute path
// `archive` (the name the mount table shows) and the -o lists for libfuse: ours first,
// the user's next, and what must hold last (read-only, the kernel's permission checks,
// zimol's type).
std::vector<std::string> SessionWords(const std::string& archive, const std::vector<std::string>& lists);

}  // namespace zimol::mount
