// --transform: names changed on the way into an archive and out of it, as GNU tar's
// --transform and bsdtar's -s change them. An expression is
//   s/REGEX/REPLACEMENT/FLAGS
// with any character that is no letter, digit or backslash for "/" (the leading "s" may
// be left out, as bsdtar writes them). REGEX is a POSIX extended regular expression
// (regcomp(3) with REG_EXTENDED); in it, a backslash before the delimiter stands for the
// delimiter. In REPLACEMENT, "&" and "\0" are the whole match, "\1" to "\9" the groups,
// "\&", "\\" and a backslash before the delimiter the character itself; a backslash before
// any other character that is no letter is kept with it, as GNU tar keeps it. FLAGS:
//   g  every match, not only the first
//   i  letters match without regard to case
//   x  taken for GNU tar's sake: the REGEX is always extended
//   N  (a number) the Nth match; with g, the Nth and every one after it
// Several expressions in one argument are separated by ";". Every expression given is
// applied to each name in order, each to what the one before gave, as GNU tar applies
// them. A match that is empty is taken once at a place, and never right where the match
// before it ends (as sed takes them), so a global expression always comes to an end.
//
// Nothing here looks at what a name becomes: the rules for names (member_names.h) are
// the callers', each where it takes a name.
#pragma once

#include <regex.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zimol {

// Why an expression cannot be taken, in words ("an unknown flag 'q'").
struct TransformError {
  std::string expression;  // the argument as given
  std::string why;
};

class NameTransform {
 public:
  NameTransform();
  ~NameTransform();
  NameTransform(NameTransform&&) noexcept;
  NameTransform& operator=(NameTransform&&) noexcept;
  NameTransform(const NameTransform&) = delete;
  NameTransform& operator=(const NameTransform&) = delete;

  // Takes one argument: one or more expressions, separated by ";" (one after the last is
  // taken too). Nothing is taken from an argument that fails.
  std::optional<TransformError> Add(std::string_view argument);
  // Every argument in order: the first that fails, and nothing taken from it.
  std::optional<TransformError> AddAll(const std::vector<std::string>& arguments);
  bool Empty() const { return expressions_.empty(); }
  // The name, each expression applied in turn.
  std::string Apply(std::string_view name) const;

 private:
  struct Expression;
  std::vector<std::unique_ptr<Expression>> expressions_;
};

}  // namespace zimol
