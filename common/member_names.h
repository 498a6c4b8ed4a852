// The rules on a member's stored name that every program shares, and the one way every
// program shows a name. Both "/" and "\" separate folders in a stored name, as on the
// platform the archives come from; "." and empty components stand for nothing, so
// "sub/./y", "sub//y", "./sub/y" and "sub\y" all name the file sub/y.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zimol {

inline bool IsNameSeparator(char c) { return c == '/' || c == '\\'; }

// What makes a stored name unfit to be extracted, the first found in this order. Every
// program refuses exactly these, and `zimol check` reports exactly these as unsafe.
enum class [[nodiscard]] NameProblem {
  kNone,
  kEmpty,            // no name at all
  kAbsolute,         // a separator first
  kDrive,            // a drive letter and a colon first ("C:")
  kParent,           // a ".." component
  kEndsInSeparator,  // names a folder, not a file
  kNamesFolder,      // its last component is ".": the folder it stands in
};
NameProblem CheckMemberName(std::string_view stored);
// The problems that would reach outside the folder extracted into: absolute, a drive, "..".
bool IsOutsideName(NameProblem problem);
// The words for a problem, as "an absolute name", for messages.
const char* DescribeNameProblem(NameProblem problem);

// The path a name is extracted to: its components, "." and empty ones dropped, joined by
// "/". Two stored names reach one file exactly when their paths are equal.
std::string MemberPath(std::string_view stored);
// The folder part of a path made by MemberPath ("" for none) and its last component.
struct PathParts {
  std::string_view folder;
  std::string_view leaf;
};
PathParts SplitPath(std::string_view path);
// True where `path` is `folder` itself or lies under it, both in the form MemberPath gives
// (an empty folder is the root, which holds every path).
inline bool IsAtOrUnder(std::string_view path, std::string_view folder) {
  return folder.empty() ||
         (path.starts_with(folder) && (path.size() == folder.size() || path[folder.size()] == '/'));
}
// A path made by MemberPath without its first n components; empty when it has no more.
std::string StripComponents(std::string_view path, unsigned n);
// True for a name that comes back from extraction under the same name: sound, and
// already in the form MemberPath gives. What `zimol create` stores must be so.
bool ExtractsAsStored(std::string_view stored);

// Text from an archive or from a user, shown on a terminal, a pipe or a log alike: every
// byte that is not part of valid UTF-8, and every control character (C0, DEL, C1, each
// byte of it), as a backslash and three octal digits; everything else as it is, "\"
// included (it is the archives' own separator).
std::string ShowName(std::string_view text);

// UTF-8, one sequence at a time. A valid sequence is its code point; a byte that starts
// no valid sequence (a stray continuation, an overlong form, a surrogate, past U+10FFFF,
// cut short) is a bad byte of its own.
struct Utf8Step {
  char32_t codePoint;  // meaningful when valid
  std::size_t length;  // bytes taken: the sequence's length, or 1 for a bad byte
  bool valid;
};
Utf8Step DecodeUtf8(std::string_view text, std::size_t pos);
bool IsValidUtf8(std::string_view text);
// C0, DEL and C1.
inline bool IsControl(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

}  // namespace zimol
