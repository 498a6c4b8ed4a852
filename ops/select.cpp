/*
 * Matches member names against MEMBERs and patterns, and walks an archive's file table handing out
 * the members chosen. Selection prepares its MEMBERs and excludes once, at construction, and
 * brings each name to the same form before comparing. MemberCursor names, chooses and then
 * transforms each member, straight from the table or, for a stream in data order, after a first
 * pass that sorts positions. Missing is complete only after the walk, since Take marks MEMBERs as
 * names pass.
 */
#include "select.h"

#include <fnmatch.h>

#include <algorithm>
#include <utility>

#include "member_names.h"
#include "platform.h"

namespace zimol {

namespace {

// The ends of a path's components: [starts[i], ends[i]).
struct Components {
  std::vector<std::size_t> starts;
  std::vector<std::size_t> ends;
};
// An empty path has no components; "a/b" gives [0,1) and [2,3), and a trailing separator gives an
// empty last one.
Components Split(const std::string& path) {
  Components c;
  std::size_t begin = 0;
  while (begin <= path.size() && !path.empty()) {
    std::size_t end = path.find('/', begin);
    if (end == std::string::npos) end = path.size();
    c.starts.push_back(begin);
    c.ends.push_back(end);
    begin = end + 1;
  }
  return c;
}

bool Glob(const std::string& pattern, const std::string& text) { return ::fnmatch(pattern.c_str(), text.c_str(), 0) == 0; }

std::string Folded(std::string_view text) {
  std::string folded(text);
  for (char& c : folded) c = UpperAscii(c);
  return folded;
}

// A pattern for names folded by Folded: its letters folded too, but for the names of
// classes in a bracket ("[[:digit:]]"), which stay as they are; a class of one case
// ("[:lower:]", "[:upper:]") takes letters of either, as "[:alpha:]".
std::string FoldedPattern(std::string_view pattern) {
  std::string folded;
  folded.reserve(pattern.size());
  bool inBracket = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    const bool more = i + 1 < pattern.size();
    // In a bracket, "[:" (or "[=", "[.") up to its ":]" is a class's name.
    const char kind = more ? pattern[i + 1] : '\0';
    // An unclosed class leaves npos here, so its "[" falls through to the last branch as an
    // ordinary character.
    const std::size_t classEnd = inBracket && c == '[' && (kind == ':' || kind == '=' || kind == '.')
                                     ? pattern.find(std::string{kind, ']'}, i + 2)
                                     : std::string_view::npos;
    if (c == '\\' && more) {
      folded += c;
      folded += UpperAscii(pattern[++i]);
    } else if (!inBracket && c == '[') {
      // A "!" or "^" first negates the bracket, and a "]" first (after it) is one of its members.
      folded += c;
      inBracket = true;
      if (more && (pattern[i + 1] == '!' || pattern[i + 1] == '^')) folded += pattern[++i];
      // Copied here so that the last branch does not take it for the bracket's end.
      if (i + 1 < pattern.size() && pattern[i + 1] == ']') folded += pattern[++i];
    } else if (classEnd != std::string_view::npos) {
      const std::string_view name = pattern.substr(i + 2, classEnd - i - 2);
      const bool oneCase = kind == ':' && (name == "lower" || name == "upper");
      folded += oneCase ? std::string_view("[:alpha:]") : pattern.substr(i, classEnd + 2 - i);
      // Left on the class's own "]", which the loop then steps over: "[[:lower:]]x" becomes
      // "[[:alpha:]]X".
      i = classEnd + 1;
    } else {
      if (c == ']') inBracket = false;
      folded += UpperAscii(c);
    }
  }
  return folded;
}

}  // namespace

Selection::Selection(const SelectOptions& options) : wildcards_(options.wildcards), ignoreCase_(options.ignoreCase) {
  for (const std::string& pattern : options.excludes) {
    excludes_.push_back(ignoreCase_ ? FoldedPattern(pattern) : pattern);
  }
  for (const std::string& m : options.members) {
    bool repeated = false;
    // Compared as typed; a MEMBER given twice and taking nothing would otherwise show up twice in
    // Missing.
    for (const Wanted& w : wanted_) repeated = repeated || w.given == m;
    if (repeated) continue;
    std::string path = wildcards_ ? (ignoreCase_ ? FoldedPattern(m) : m) : Keyed(m);
    wanted_.push_back({m, std::move(path), false});
  }
}

std::string Selection::Keyed(std::string_view path) const {
  return ignoreCase_ ? Folded(MemberPath(path)) : MemberPath(path);
}

bool Selection::Matches(const Wanted& w, const std::string& path) const {
  if (!wildcards_) {
    // The member itself, or one under the folder named.
    return path == w.path || (!w.path.empty() && IsAtOrUnder(path, w.path));
  }
  // The pattern "lib?" fails on the whole of "lib1/a.c" but matches the folder "lib1" in the loop
  // below.
  if (Glob(w.path, path)) return true;
  // A folder above the member.
  for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    if (Glob(w.path, path.substr(0, slash))) return true;
  }
  return false;
}

bool Selection::Take(std::string_view stored) {
  if (wanted_.empty() && excludes_.empty()) return true;
  const std::string path = Keyed(stored);
  // Exclusion comes first: a MEMBER whose every match is excluded stays unfound and is listed by
  // Missing.
  if (ExcludedKeyed(path)) return false;
  if (wanted_.empty()) return true;
  bool taken = false;
  for (Wanted& w : wanted_) {
    if (Matches(w, path)) {
      w.found = true;
      taken = true;
    }
  }
  return taken;
}

bool Selection::Excluded(std::string_view path) const {
  return !excludes_.empty() && ExcludedKeyed(Keyed(path));
}

// Tries every run of whole components: "a/b/c" gives a, a/b, a/b/c, b, b/c and c, so the pattern
// "b/c" hits. An empty path has no runs and is never excluded, even by "*".
bool Selection::ExcludedKeyed(const std::string& path) const {
  if (excludes_.empty()) return false;
  const Components c = Split(path);
  for (const std::string& pattern : excludes_) {
    for (std::size_t i = 0; i < c.starts.size(); ++i) {
      for (std::size_t j = i; j < c.ends.size(); ++j) {
        if (Glob(pattern, path.substr(c.starts[i], c.ends[j] - c.starts[i]))) return true;
      }
    }
  }
  return false;
}

std::vector<std::string> Selection::Missing() const {
  std::vector<std::string> missing;
  for (const Wanted& w : wanted_) {
    if (!w.found) missing.push_back(w.given);
  }
  return missing;
}

void NameMember(const Charset* charset, Member* member) {
  member->unconverted = false;
  if (charset == nullptr) {
    // The same Member may be passed again, and a transform fills this even without a charset, so
    // the last name must go.
    member->converted.reset();
    return;
  }
  // The room of the name before is kept for the next.
  if (!member->converted) member->converted.emplace();
  if (charset->ToUtf8(member->Stored(), &*member->converted)) return;
  member->converted.reset();
  member->unconverted = true;
}

void TransformMember(const NameTransform* transform, Member* member) {
  if (transform == nullptr || transform->Empty() || member->unconverted) return;
  member->converted = transform->Apply(member->Name());
}

// Members are initialised in declaration order, so setup_ is filled before selection_ and
// inDataOrder_ read it; the parameter has been moved from by then.
MemberCursor::MemberCursor(PZIMOL_INFO info, CursorSetup setup)
    : info_(info),
      setup_(std::move(setup)),
      table_(info),
      selection_(setup_.select),
      inDataOrder_(setup_.order == MemberOrder::kAsRead && IsStream(info)) {}

bool MemberCursor::Chooses(const Member& member) {
  // Asked even when choose has the last word, because Take also records which MEMBERs were found.
  const bool taken = selection_.Take(member.Name());
  return setup_.choose ? setup_.choose(member, taken) : taken;
}

bool MemberCursor::NextInTable(Member* member) {
  while (table_.Next(&member->record)) {
    member->index = table_.Read() - 1;
    NameMember(setup_.charset, member);
    if (!Chooses(*member)) continue;
    TransformMember(setup_.transform, member);
    return true;
  }
  return false;
}

void MemberCursor::ReadAhead() {
  readAhead_ = true;
  Member m;
  while (NextInTable(&m)) places_.push_back({DataPosition(info_->ulFiles, m.record.ulOffset), m.index});
  // Stable, so equal positions keep table order: positions 50, 10, 10 at indexes 0, 1, 2 come out
  // as indexes 1, 2, 0.
  std::stable_sort(places_.begin(), places_.end(),
                   [](const Place& a, const Place& b) { return a.position < b.position; });
}

bool MemberCursor::Next(Member* member) {
  if (!inDataOrder_) return NextInTable(member);
  // The first call reads the table as far as it goes, so choose has been asked of each record read
  // before any member is given.
  if (!readAhead_) ReadAhead();
  if (next_ >= places_.size()) return false;
  // From what the stream keeps of its table: a record read once is there to read again.
  member->index = places_[next_++].index;
  if (!ReadRawRecord(info_, member->index, &member->record)) return false;
  // A Place holds no name, so the name is made again; the selection is not asked a second time.
  NameMember(setup_.charset, member);
  TransformMember(setup_.transform, member);
  return true;
}

TableEnd MemberCursor::End() const { return {table_.Read(), info_->ulFiles, table_.Error()}; }

bool DataInTableOrder(PZIMOL_INFO info) {
  TableReader table(info);
  ZIMOL_HEADER r;
  std::uint64_t end = DataPosition(info->ulFiles, 0);
  while (table.Next(&r)) {
    if (r.ulSize == 0) continue;
    const std::uint64_t pos = DataPosition(info->ulFiles, r.ulOffset);
    // Data ending at position 110 lets the next member start at 110 but not at 108.
    if (pos < end) return false;
    end = pos + r.ulSize;
  }
  return true;
}

}  // namespace zimol
