#include "member_names.h"

namespace zimol {

namespace {
bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
}  // namespace

NameProblem CheckMemberName(std::string_view stored) {
  if (stored.empty()) return NameProblem::kEmpty;
  if (IsNameSeparator(stored.front())) return NameProblem::kAbsolute;
  if (stored.size() >= 2 && IsLetter(stored[0]) && stored[1] == ':') return NameProblem::kDrive;
  std::size_t begin = 0;
  for (;;) {
    std::size_t end = begin;
    while (end < stored.size() && !IsNameSeparator(stored[end])) ++end;
    if (stored.substr(begin, end - begin) == "..") return NameProblem::kParent;
    if (end == stored.size()) break;
    begin = end + 1;
  }
  if (IsNameSeparator(stored.back())) return NameProblem::kEndsInSeparator;
  return NameProblem::kNone;
}

const char* DescribeNameProblem(NameProblem problem) {
  switch (problem) {
    case NameProblem::kNone: return "a sound name";
    case NameProblem::kEmpty: return "an empty name";
    case NameProblem::kAbsolute: return "an absolute name";
    case NameProblem::kDrive: return "a name with a drive";
    case NameProblem::kParent: return "a name with a '..' component";
    case NameProblem::kEndsInSeparator: return "a name that ends in a separator";
  }
  return "an unusable name";
}

std::string MemberPath(std::string_view stored) {
  std::string path(stored);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return path;
}

}  // namespace zimol
