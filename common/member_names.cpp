/*
 * Judges stored member names, turns them into relative paths, and decodes UTF-8 to validate or
 * display text. CheckMemberName, MemberPath and ExtractsAsStored share one component splitter, so
 * they agree on where a name divides. MemberPath refuses nothing and keeps "..", so
 * CheckMemberName has to be asked whether a name could lead outside. IsValidUtf8 and ShowName both
 * walk their text by the length DecodeUtf8 returns.
 */
#include "member_names.h"

namespace zimol {

namespace {

bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Calls fn(component) for each component between separators, empty ones included.
template <class Fn>
void ForEachComponent(std::string_view name, Fn fn) {
  std::size_t begin = 0;
  for (;;) {
    std::size_t end = begin;
    while (end < name.size() && !IsNameSeparator(name[end])) ++end;
    fn(name.substr(begin, end - begin));
    // Tested before the separator is stepped over, so "a/" yields "a" and then an empty component,
    // and an empty name yields one empty component.
    if (end == name.size()) return;
    begin = end + 1;
  }
}

}  // namespace

NameProblem CheckMemberName(std::string_view stored) {
  if (stored.empty()) return NameProblem::kEmpty;
  if (IsNameSeparator(stored.front())) return NameProblem::kAbsolute;
  if (stored.size() >= 2 && IsLetter(stored[0]) && stored[1] == ':') return NameProblem::kDrive;
  bool parent = false;
  std::string_view last;
  ForEachComponent(stored, [&](std::string_view part) {
    parent = parent || part == "..";
    last = part;
  });
  // Comes before the checks on the last component: "../" must be reported as kParent, which
  // IsOutsideName counts, not as kEndsInSeparator, which it doesn't.
  if (parent) return NameProblem::kParent;
  if (last.empty()) return NameProblem::kEndsInSeparator;
  if (last == ".") return NameProblem::kNamesFolder;
  return NameProblem::kNone;
}

bool IsOutsideName(NameProblem problem) {
  return problem == NameProblem::kAbsolute || problem == NameProblem::kDrive || problem == NameProblem::kParent;
}

const char* DescribeNameProblem(NameProblem problem) {
  switch (problem) {
    case NameProblem::kNone: return "a sound name";
    case NameProblem::kEmpty: return "an empty name";
    case NameProblem::kAbsolute: return "an absolute name";
    case NameProblem::kDrive: return "a name with a drive";
    case NameProblem::kParent: return "a name with a '..' component";
    case NameProblem::kEndsInSeparator: return "a name that ends in a separator";
    case NameProblem::kNamesFolder: return "a name that names a folder";
  }
  return "an unusable name";
}

std::string MemberPath(std::string_view stored) {
  std::string path;
  path.reserve(stored.size());
  ForEachComponent(stored, [&](std::string_view part) {
    // "a//./b" becomes "a/b"; a name of nothing but such parts becomes an empty path.
    if (part.empty() || part == ".") return;
    if (!path.empty()) path += '/';
    path += part;
  });
  return path;
}

PathParts SplitPath(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  // The parts are views into the caller's text, which must outlive them.
  if (slash == std::string_view::npos) return {{}, path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

std::string StripComponents(std::string_view path, unsigned n) {
  for (; n > 0; --n) {
    const std::size_t slash = path.find('/');
    // The last component is never stripped: "a/b" gives "b" for n = 1 and an empty string for n =
    // 2.
    if (slash == std::string_view::npos) return {};
    path.remove_prefix(slash + 1);
  }
  return std::string(path);
}

bool ExtractsAsStored(std::string_view stored) {
  if (CheckMemberName(stored) != NameProblem::kNone) return false;
  // MemberPath(stored) == stored, without making it: no component is dropped (empty or
  // "."), and every separator is the "/" it joins them with.
  bool same = true;
  std::size_t at = 0;
  ForEachComponent(stored, [&](std::string_view part) {
    if (part.empty() || part == ".") same = false;
    at += part.size();
    // at now stands on the separator that ended this component; the last one has none.
    if (at < stored.size()) {
      if (stored[at] != '/') same = false;
      ++at;
    }
  });
  return same;
}

// pos must be below text.size(). A bad sequence has length 1, so callers always advance and try
// again at the next byte.
Utf8Step DecodeUtf8(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  constexpr Utf8Step kBad{0, 1, false};
  if (lead < 0x80) return {lead, 1, true};
  std::size_t length = 0;
  char32_t cp = 0;
  char32_t least = 0;
  // C0 and C1 could only start overlong forms, and leads above F4 would pass 0x10FFFF.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, cp = lead & 0x1Fu, least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, cp = lead & 0x0Fu, least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, cp = lead & 0x07u, least = 0x10000;
  } else {
    return kBad;
  }
  if (text.size() - pos < length) return kBad;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char c = byte(pos + i);
    if ((c & 0xC0u) != 0x80u) return kBad;
    // E2 82 AC builds up as 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (c & 0x3Fu);
  }
  // Refuses overlong forms (E0 80 80 gives 0, below 0x800) and surrogates.
  if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kBad;
  return {cp, length, true};
}

bool IsValidUtf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Step step = DecodeUtf8(text, pos);
    if (!step.valid) return false;
    pos += step.length;
  }
  return true;
}

std::string ShowName(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Step step = DecodeUtf8(text, pos);
    if (step.valid && !IsControl(step.codePoint)) {
      out.append(text.substr(pos, step.length));
    } else {
      // Each byte becomes a backslash and three octal digits: 0xFF is written as \377.
      for (std::size_t i = 0; i < step.length; ++i) {
        const auto c = static_cast<unsigned char>(text[pos + i]);
        out += '\\';
        out += static_cast<char>('0' + (c >> 6));
        out += static_cast<char>('0' + ((c >> 3) & 7));
        out += static_cast<char>('0' + (c & 7));
      }
    }
    pos += step.length;
  }
  return out;
}

}  // namespace zimol
