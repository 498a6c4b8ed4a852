// The rules on a member's stored name that every program shares. Both "/" and "\"
// separate folders in a stored name, as on the platform the archives come from.
#pragma once

#include <string>
#include <string_view>

namespace zimol {

inline bool IsNameSeparator(char c) { return c == '/' || c == '\\'; }

// What makes a stored name unfit to be extracted, the first found in this order.
enum class NameProblem {
  kNone,
  kEmpty,            // no name at all
  kAbsolute,         // a separator first
  kDrive,            // a drive letter and a colon first ("C:")
  kParent,           // a ".." component
  kEndsInSeparator,  // names a folder, not a file
};
NameProblem CheckMemberName(std::string_view stored);
// The words for a problem, as "an absolute name", for messages.
const char* DescribeNameProblem(NameProblem problem);

// The stored name with "/" between its folders, for a name CheckMemberName accepts.
std::string MemberPath(std::string_view stored);

}  // namespace zimol
