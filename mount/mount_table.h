// Where zimol's mounts stand: the system's table of mounts, read for a mount of zimol's
// type at a path, and the absolute path a mount is known by there.
#pragma once

#include <string>
#include <string_view>

namespace zimol::mount {

// The mount's type is "fuse." and this.
inline constexpr const char* kSubtype = "zimol";

// Undoes the octal escapes of the mount table ("\040" for a blank); a backslash that
// starts no escape stays.
std::string Unescape(std::string_view text);

// True when the mount table `mountinfo` (as /proc/self/mountinfo gives it, a line for
// each mount) holds a zimol mount at the absolute path `where`.
bool IsZimolMountIn(std::string_view mountinfo, const std::string& where);
// The same of this process's mount table.
bool IsZimolMount(const std::string& where);

// An absolute path to p without following p itself (a mount whose server is gone does
// not answer); its folder is resolved. p itself when its folder cannot be.
std::string AbsolutePath(const std::string& p);

}  // namespace zimol::mount
