// --transform's expressions, parsed and applied to names: what each flag, group and
// delimiter gives, several in order, empty matches, and the words for each expression
// that cannot be taken.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transform.h"

namespace {

using zimol::NameTransform;
using zimol::TransformError;

// Each argument may hold several expressions parted by ";", and the list must not be empty, since
// a failure is labelled with its first entry.
struct ApplyCase {
  std::vector<std::string> arguments;
  std::string name;
  std::string expected;
};

TEST(NameTransform, GivesTheNamesTarGives) {
  // Each expression works on the result of the one before, so order matters: on "ab", s/a/b/ then
  // s/b/c/ gives "bb" then "cb", while the reverse gives "ac" then "bc". With 2g, replacing starts
  // at the second match and goes on. In "abc", b* matches empty before "a", then "b", then empty
  // at the end; the empty match right after "b" is not counted, hence "-a-c-".
  const std::vector<ApplyCase> cases = {
      {{"s/a/X/"}, "banana", "bXnana"},
      {{"s/a/X/g"}, "banana", "bXnXnX"},
      {{"s/A/X/gi"}, "bAnana", "bXnXnX"},
      {{"s/A/X/g"}, "banana", "banana"},
      {{"s/an/[&]/g"}, "banana", "b[an][an]a"},
      {{"s/an/[\\0]/"}, "banana", "b[an]ana"},
      {{"s/(b)(an)/\\2\\1/"}, "banana", "anbana"},
      {{"s/(x)?b/<\\1>/"}, "banana", "<>anana"},
      {{"s/a/\\&\\\\/"}, "ab", "&\\b"},
      {{"s/a/\\./"}, "ab", "\\.b"},
      {{"s,^src/,lib/,"}, "src/x.c", "lib/x.c"},
      {{"s|/|\\||g"}, "a/b/c", "a|b|c"},
      {{"s/a\\/b/X/"}, "a/b/c", "X/c"},
      {{"s/x/a\\/b/"}, "x", "a/b"},
      {{",^,pre/,"}, "x", "pre/x"},  // bsdtar's form, no leading s
      {{"s/a/b/;s/b/c/"}, "ab", "cb"},
      {{"s/a/b/", "s/b/c/"}, "ab", "cb"},
      {{"s/b/c/", "s/a/b/"}, "ab", "bc"},
      {{"s/a/b/;"}, "ab", "bb"},
      {{"s/a/X/2"}, "banana", "banXna"},
      {{"s/a/X/2g"}, "banana", "banXnX"},
      {{"s/(a)(b)/\\2\\1/x"}, "aab", "aba"},
      {{"s/^a/X/g"}, "aab", "Xab"},
      {{"s/$/.bak/"}, "a/b", "a/b.bak"},
      {{"s/b*/-/g"}, "abc", "-a-c-"},
      {{"s/a*/-/g"}, "aab", "-b-"},
      {{"s/x*/-/"}, "aab", "-aab"},
      {{"s/.*/../"}, "name", ".."},
      {{"s/.*//"}, "name", ""},
      {{"s/q/z/"}, "", ""},
  };
  for (const ApplyCase& c : cases) {
    // Expressions add up in a transform, so each case starts with a new one.
    NameTransform t;
    const std::optional<TransformError> error = t.AddAll(c.arguments);
    // The message reads the error only when the assertion fails, which is just when there is one
    // to read.
    ASSERT_FALSE(error) << c.arguments[0] << ": " << error->why;
    EXPECT_EQ(t.Apply(c.name), c.expected) << c.arguments[0] << " on " << c.name;
  }
}

TEST(NameTransform, NoneLeavesTheNameAsItIs) {
  const NameTransform t;
  EXPECT_TRUE(t.Empty());
  EXPECT_EQ(t.Apply("a/b"), "a/b");
}

struct ErrorCase {
  std::string argument;
  std::string why;
};

TEST(NameTransform, RefusesWhatItCannotTakeInWords) {
  // A letter or a backslash cannot be the delimiter, and a space after the flags is itself taken
  // as a flag. The words after "its REGEX: " are those of glibc's regerror, so this case depends
  // on the C library.
  const std::vector<ErrorCase> cases = {
      {"", "not an s/REGEX/REPLACEMENT/FLAGS expression"},
      {"s", "not an s/REGEX/REPLACEMENT/FLAGS expression"},
      {"sxaxbx", "not an s/REGEX/REPLACEMENT/FLAGS expression"},
      {"a/b/", "not an s/REGEX/REPLACEMENT/FLAGS expression"},
      {"s\\a\\b\\", "not an s/REGEX/REPLACEMENT/FLAGS expression"},
      {"s/a", "no '/' after its REGEX"},
      {"s,a,b", "no ',' after its REPLACEMENT"},
      {"s/a/b/q", "an unknown flag 'q' (g, i, x and a number are taken)"},
      {"s/a/b/ ;s/b/c/", "an unknown flag ' ' (g, i, x and a number are taken)"},
      {"s/a/b/0", "the match number 0: matches count from 1"},
      {"s/a(/b/", "its REGEX: Unmatched ( or \\("},
      {"s/(a)/\\2/", "\\2 in its REPLACEMENT, but its REGEX has 1 group"},
      {"s/a/\\1/", "\\1 in its REPLACEMENT, but its REGEX has 0 groups"},
      {"s/a/\\U/", "\\U in its REPLACEMENT: no such escape (\\0 to \\9, \\& and \\\\ are taken)"},
      {"s/a/b/;s/c", "no '/' after its REGEX"},
  };
  for (const ErrorCase& c : cases) {
    NameTransform t;
    const std::optional<TransformError> error = t.Add(c.argument);
    ASSERT_TRUE(error) << c.argument;
    // The whole argument is told, even when only a later expression in it is wrong, as in
    // "s/a/b/;s/c".
    EXPECT_EQ(error->expression, c.argument);
    EXPECT_EQ(error->why, c.why) << c.argument;
    // Nothing is taken from an argument that fails, not even its first expressions.
    EXPECT_TRUE(t.Empty()) << c.argument;
  }
}

// Arguments are taken one by one up to the first that fails: "s/q" is wrong too but is not told,
// and "s/a/b/", taken before the failure, stays in force.
TEST(NameTransform, TheFirstArgumentThatFailsIsTold) {
  NameTransform t;
  const std::optional<TransformError> error = t.AddAll({"s/a/b/", "s/(/x/", "s/q"});
  ASSERT_TRUE(error);
  EXPECT_EQ(error->expression, "s/(/x/");
  EXPECT_EQ(t.Apply("a"), "b");
}

}  // namespace
