/*
 * Turns sed-style substitution arguments into compiled regular expressions and rewrites names with
 * them. Parsing walks an argument with one position that UpTo, the flag loop and the step over ";"
 * all move on. Each REPLACEMENT is cut into literal and group pieces once, after its REGEX
 * compiles, so that applying it only copies pieces. Expressions join the transform's list when
 * their whole argument has parsed, and a name then passes through that list in order, each output
 * being the next input.
 */
#include "transform.h"

#include <cctype>
#include <climits>
#include <utility>

namespace zimol {

namespace {

// A piece of a replacement: text as it stands, or a group of the match (0: all of it).
struct Piece {
  std::string text;
  // Negative marks a literal piece; 0 to 9 index the match array directly.
  int group = -1;
};

// The cast matters: isalpha is undefined for a negative char, which a byte of a non-ASCII name can
// be.
bool IsLetter(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The text up to the next delimiter not after a backslash, from *pAt; *pAt then stands
// on that delimiter. Nothing when the argument ends first. Backslashes are kept, but the
// one before a delimiter, which stands for the delimiter itself.
std::optional<std::string> UpTo(std::string_view arg, std::size_t* pAt, char delimiter, bool keepEscapes) {
  std::string part;
  std::size_t i = *pAt;
  while (i < arg.size() && arg[i] != delimiter) {
    // A backslash is taken together with the character after it, so in "a\\/" the second backslash
    // does not escape the slash and the part ends there.
    if (arg[i] == '\\' && i + 1 < arg.size()) {
      if (arg[i + 1] == delimiter) {
        if (keepEscapes && delimiter == '&') part += '\\';  // "\&" stays a literal "&"
        part += delimiter;
      } else {
        part += arg[i];
        part += arg[i + 1];
      }
      i += 2;
      continue;
    }
    part += arg[i++];
  }
  if (i >= arg.size()) return std::nullopt;
  *pAt = i;
  return part;
}

}  // namespace

struct NameTransform::Expression {
  regex_t regex{};
  // Set only once regcomp succeeds, so the destructor never frees a regex that failed to compile.
  bool compiled = false;
  std::vector<Piece> replacement;
  bool global = false;
  unsigned number = 1;  // the first match replaced
  ~Expression() {
    if (compiled) ::regfree(&regex);
  }

  // The name with this expression applied.
  std::string Apply(const std::string& name) const {
    // One slot for the whole match and one for each group; Add refuses group numbers past re_nsub,
    // so indexing by a piece's group stays in range.
    std::vector<regmatch_t> match(regex.re_nsub + 1);
    std::string out;
    std::size_t pos = 0;
    std::size_t lastEnd = std::string::npos;  // where the last match taken ended
    unsigned count = 0;
    while (pos <= name.size()) {
      // The search restarts inside the name, so the offsets it gives are relative to pos, and
      // REG_NOTBOL keeps "^" from matching again at each restart.
      if (::regexec(&regex, name.c_str() + pos, match.size(), match.data(), pos > 0 ? REG_NOTBOL : 0) != 0) break;
      const std::size_t so = pos + static_cast<std::size_t>(match[0].rm_so);
      const std::size_t eo = pos + static_cast<std::size_t>(match[0].rm_eo);
      if (so == eo && so == lastEnd) {
        // An empty match where the one before ended is no match of its own.
        if (so >= name.size()) break;
        out.append(name, pos, so + 1 - pos);
        pos = so + 1;
        continue;
      }
      ++count;
      out.append(name, pos, so - pos);
      // On "aaaa", s/a/b/2 gives "abaa" and s/a/b/2g gives "abbb"; earlier matches are counted but
      // copied as they stand.
      const bool replaced = count >= number;
      if (replaced) {
        for (const Piece& p : replacement) {
          if (p.group < 0) {
            out += p.text;
          } else if (match[p.group].rm_so >= 0) {
            out.append(name, pos + static_cast<std::size_t>(match[p.group].rm_so),
                       static_cast<std::size_t>(match[p.group].rm_eo - match[p.group].rm_so));
          }
        }
      } else {
        out.append(name, so, eo - so);
      }
      lastEnd = eo;
      pos = eo;
      if (replaced && !global) break;
      // After an empty match one character is copied and stepped over; otherwise the next search
      // would start at the same place.
      if (so == eo) {
        if (eo >= name.size()) break;
        out += name[eo];
        pos = eo + 1;
      }
    }
    if (pos < name.size()) out.append(name, pos, std::string::npos);
    return out;
  }
};

// These are defined here because destroying the unique_ptr elements needs Expression to be a
// complete type.
NameTransform::NameTransform() = default;
NameTransform::~NameTransform() = default;
NameTransform::NameTransform(NameTransform&&) noexcept = default;
NameTransform& NameTransform::operator=(NameTransform&&) noexcept = default;

std::optional<TransformError> NameTransform::Add(std::string_view arg) {
  const auto fail = [arg](std::string why) { return TransformError{std::string(arg), std::move(why)}; };
  // Holds the argument's expressions until all have parsed, so a failure in a later one leaves
  // expressions_ untouched.
  std::vector<std::unique_ptr<Expression>> taken;
  std::size_t at = 0;
  do {
    // The leading "s", then the delimiter.
    if (at < arg.size() && arg[at] == 's') ++at;
    if (at >= arg.size() || arg[at] == '\\' || IsLetter(arg[at]) || IsDigit(arg[at])) {
      return fail("not an s/REGEX/REPLACEMENT/FLAGS expression");
    }
    const char delimiter = arg[at++];
    const std::string shownDelimiter(1, delimiter);
    const std::optional<std::string> pattern = UpTo(arg, &at, delimiter, false);
    if (!pattern) return fail("no '" + shownDelimiter + "' after its REGEX");
    ++at;
    const std::optional<std::string> replacement = UpTo(arg, &at, delimiter, true);
    if (!replacement) return fail("no '" + shownDelimiter + "' after its REPLACEMENT");
    ++at;

    auto e = std::make_unique<Expression>();
    int cflags = REG_EXTENDED;
    // Only one number is taken: in "2g3" the 3 falls through to the unknown flag error.
    bool numbered = false;
    for (; at < arg.size() && arg[at] != ';'; ++at) {
      const char c = arg[at];
      if (c == 'g') {
        e->global = true;
      } else if (c == 'i') {
        cflags |= REG_ICASE;
      } else if (c == 'x') {
        // Extended already.
      } else if (IsDigit(c) && !numbered) {
        unsigned long n = 0;
        while (at < arg.size() && IsDigit(arg[at])) {
          n = n * 10 + static_cast<unsigned long>(arg[at] - '0');
          if (n > UINT_MAX) return fail("a match number past " + std::to_string(UINT_MAX));
          ++at;
        }
        // Steps back to the last digit, since the loop's own ++at follows; without it the "g" of
        // "12g" would be skipped.
        --at;
        if (n == 0) return fail("the match number 0: matches count from 1");
        e->number = static_cast<unsigned>(n);
        numbered = true;
      } else {
        return fail(std::string("an unknown flag '") + c + "' (g, i, x and a number are taken)");
      }
    }
    // When the ";" is the last character, this brings at to the end and the outer loop stops, so
    // "s/a/b/;" is one expression.
    if (at < arg.size()) ++at;  // the ";"

    if (const int err = ::regcomp(&e->regex, pattern->c_str(), cflags); err != 0) {
      char words[256];
      ::regerror(err, &e->regex, words, sizeof words);
      return fail(std::string("its REGEX: ") + words);
    }
    e->compiled = true;

    // The replacement in pieces.
    const std::string& r = *replacement;
    // Gathers literal characters until a group reference or the end: "a\1b&" becomes "a", group 1,
    // "b", group 0. Flushing before each group piece keeps that order.
    std::string text;
    const auto flush = [&] {
      if (!text.empty()) e->replacement.push_back({std::move(text), -1});
      text.clear();
    };
    for (std::size_t i = 0; i < r.size(); ++i) {
      if (r[i] == '&') {
        flush();
        e->replacement.push_back({{}, 0});
      } else if (r[i] == '\\' && i + 1 < r.size()) {
        const char c = r[++i];
        if (IsDigit(c)) {
          const int group = c - '0';
          // re_nsub is filled in by regcomp, so this check has to come after compiling.
          if (static_cast<std::size_t>(group) > e->regex.re_nsub) {
            return fail(std::string("\\") + c + " in its REPLACEMENT, but its REGEX has " +
                        std::to_string(e->regex.re_nsub) + (e->regex.re_nsub == 1 ? " group" : " groups"));
          }
          flush();
          e->replacement.push_back({{}, group});
        } else if (c == '&' || c == '\\' || c == delimiter) {
          text += c;
        } else if (IsLetter(c)) {
          return fail(std::string("\\") + c + " in its REPLACEMENT: no such escape (\\0 to \\9, \\& and \\\\ are taken)");
        } else {
          text += '\\';
          text += c;
        }
      } else {
        text += r[i];
      }
    }
    flush();
    taken.push_back(std::move(e));
  } while (at < arg.size());
  if (taken.empty()) return fail("not an s/REGEX/REPLACEMENT/FLAGS expression");
  for (auto& e : taken) expressions_.push_back(std::move(e));
  return std::nullopt;
}

std::optional<TransformError> NameTransform::AddAll(const std::vector<std::string>& arguments) {
  for (const std::string& a : arguments) {
    // Arguments before the failing one stay added.
    if (std::optional<TransformError> error = Add(a)) return error;
  }
  return std::nullopt;
}

std::string NameTransform::Apply(std::string_view name) const {
  std::string now(name);
  // With s/a/b/ and then s/b/c/, "a" ends as "c"; with no expressions the name comes back
  // unchanged.
  for (const auto& e : expressions_) now = e->Apply(now);
  return now;
}

}  // namespace zimol
