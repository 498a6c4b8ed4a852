// zimol check: reads the whole archive, its header, every record of its file table and
// every member's bytes, and prints one line per problem found on standard output:
//   archive: <what>                  a problem of the header, the table or the whole file
//   member N "<name>": <what>        a problem of member N (1 is the first in the table)
// Archive lines about the header and the table come first, then the members' lines in
// table order, then the bytes after the last member. A member's lines come in a fixed
// order: its name, where its data lies, how it lies among the others, reading it. Names
// are shown as every command shows them (ShowName), and a name is unsafe exactly when
// extract refuses it.
//
// The table is read as a stream, three times; between the reads only what needs the
// whole table is kept: each name's path as a hash, each member's place in the file, and
// the tree the members make (member_tree.h), a few tens of bytes a member.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "archive.h"
#include "commands.h"
#include "member_names.h"
#include "member_tree.h"

namespace zimol::cli {

namespace {

std::string Bytes(std::uint64_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

// Where a record's data lies.
struct Place {
  std::uint64_t pos = 0;  // without 32-bit wrapping
  std::uint64_t end = 0;
  bool wraps = false;     // its position does not fit in 32 bits
  bool whole = false;     // its data lies inside the file
  bool placed = false;    // it takes part in the layout: some data, starting inside the file
};

// A member's place in the layout: it has data, and that starts inside the file, below 4 GiB.
struct Span {
  std::uint32_t pos;
  std::uint32_t size;
  std::uint32_t index;
};

// What the layout or the read found about one member; most members have none.
struct Note {
  std::uint32_t index;
  enum Kind { kGap, kOverlap, kUnreadable, kShrunk } kind;
  std::uint64_t value;  // kGap: bytes; kOverlap: the other member; kUnreadable: errno
};

class Checker {
 public:
  Checker(PZIMOL_INFO pbiInfo, bool progress, const Charset* charset)
      : info_(pbiInfo), progress_(progress), charset_(charset) {}

  // Runs every check and prints what it found; false when the check itself could not be
  // done (no buffer).
  bool Run();
  std::uint64_t Problems() const { return problems_; }
  std::uint64_t DataBytes() const { return dataBytes_; }
  ULONG Counted() const { return counted_; }

 private:
  void Archive(const std::string& text) {
    std::printf("archive: %s\n", text.c_str());
    ++problems_;
  }
  Place PlaceOf(const ZIMOL_HEADER& r) const;
  std::string QuotedName(std::uint32_t index);
  // A record's name as every command takes it: converted with --charset; as stored when
  // it does not convert (*pConverted false).
  std::string NameOf(const ZIMOL_HEADER& r, bool* pConverted = nullptr) const {
    const std::optional<std::string> name = cli::NameOf(r, charset_);
    if (pConverted != nullptr) *pConverted = name.has_value();
    return name ? *name : std::string(StoredName(r));
  }
  std::uint64_t PathHash(const ZIMOL_HEADER& r) const { return std::hash<std::string>{}(MemberPath(NameOf(r))); }

  void CheckHeader(const ZIMOL_FILE_HEADER& header);
  void Survey();
  void InTree(std::uint32_t index, const ZIMOL_HEADER& r, const Place& p);
  void Layout();
  bool ReadData();
  void Report();
  // The member stored first whose name reaches the same file as record i's, if earlier.
  std::optional<std::uint32_t> FirstOfName(std::uint32_t index, const ZIMOL_HEADER& r);

  PZIMOL_INFO info_;
  bool progress_;
  const Charset* charset_;
  ULONG counted_ = 0;            // members the header counts
  std::uint64_t dataStart_ = 0;  // where the data area starts by that count
  std::vector<std::pair<std::uint64_t, std::uint32_t>> names_;  // (path hash, index), sorted
  std::vector<Span> placed_;   // in table order
  std::vector<Note> notes_;
  MemberTree tree_;              // the tree extraction makes of the members
  std::vector<std::pair<std::uint32_t, zimol::Placed>> leftOut_;  // (index, why) of each member it leaves out
  std::string after_;            // the bytes after the last member, if any
  std::uint64_t problems_ = 0;
  std::uint64_t dataBytes_ = 0;
  std::uint64_t records_ = 0;    // the records the file holds
};

Place Checker::PlaceOf(const ZIMOL_HEADER& r) const {
  Place p;
  const std::uint64_t size = ArchiveSize(info_);
  p.pos = DataPosition(counted_, r.ulOffset);
  p.end = p.pos + r.ulSize;
  p.wraps = !DataAddressable(counted_, r.ulOffset, r.ulSize);
  // The rule extraction reads by: a member of no bytes reads nothing, wherever its offset
  // points; only a position past 32 bits is wrong for it.
  p.whole = DataInArchive(info_, r.ulOffset, r.ulSize);
  p.placed = !p.wraps && r.ulSize > 0 && p.pos < size;
  return p;
}

std::string Checker::QuotedName(std::uint32_t index) {
  std::string quoted = "\"";
  ZIMOL_HEADER r;
  if (ReadRawRecord(info_, index, &r)) quoted += ShowName(NameOf(r));
  quoted += '"';
  return quoted;
}

void Checker::CheckHeader(const ZIMOL_FILE_HEADER& header) {
  counted_ = header.ulFiles;
  dataStart_ = std::uint64_t{ZIMOL_TABLE_POS} + std::uint64_t{ZIMOL_RECORD_SIZE} * counted_;
  if (counted_ == 0) Archive(std::string("the header counts no members"));
  if (!FieldTerminated(header.szArchiveName)) Archive("the archive name has no terminator");
  if (!FieldTerminated(header.szProductName)) Archive("the product name has no terminator");
  if (!FieldTerminated(header.szArchiveDesc)) Archive("the description has no terminator");
  const std::uint64_t held = (ArchiveSize(info_) - ZIMOL_TABLE_POS) / ZIMOL_RECORD_SIZE;
  if (held < counted_) {
    Archive("the file table runs past the end of the archive: " + std::to_string(held) + " of " +
            std::to_string(counted_) + " records present");
  }
}

// First read of the table: what later steps need of each record.
void Checker::Survey() {
  TableReader table(info_);
  ZIMOL_HEADER r;
  while (table.Next(&r)) {
    const auto index = static_cast<std::uint32_t>(table.Read() - 1);
    names_.emplace_back(PathHash(r), index);
    const Place p = PlaceOf(r);
    if (p.placed) placed_.push_back({static_cast<std::uint32_t>(p.pos), r.ulSize, index});
    dataBytes_ += r.ulSize;
    InTree(index, r, p);
  }
  records_ = table.Read();
  const std::uint64_t held = (ArchiveSize(info_) - ZIMOL_TABLE_POS) / ZIMOL_RECORD_SIZE;
  if (!table.Complete() && table.Read() < held) {
    Archive("the file table cannot be read at member " + std::to_string(table.Read() + 1) + ": " +
            (table.Error() != 0 ? std::strerror(table.Error()) : "the file ends early"));
  }
  std::sort(names_.begin(), names_.end());
}

// The member in the tree extraction makes. Its name and its data are reported on their
// own: only what stands in its way, or a part too long for the system, is noted here.
void Checker::InTree(std::uint32_t index, const ZIMOL_HEADER& r, const Place& p) {
  bool converted = true;
  const std::string name = NameOf(r, &converted);
  if (!converted) return;
  zimol::Placed placed = tree_.Add(name, 0, 0, p.whole);
  if (placed.status == zimol::Placed::kNotFolder || placed.status == zimol::Placed::kFolderThere ||
      placed.status == zimol::Placed::kTooLong) {
    leftOut_.emplace_back(index, std::move(placed));
  }
}

std::optional<std::uint32_t> Checker::FirstOfName(std::uint32_t index, const ZIMOL_HEADER& r) {
  const std::uint64_t hash = PathHash(r);
  const std::string path = MemberPath(NameOf(r));
  // A name stored many times finds its first at once; names that only share a hash are
  // few, and looked through only so far.
  int looked = 0;
  for (auto it = std::lower_bound(names_.begin(), names_.end(), std::make_pair(hash, std::uint32_t{0}));
       it != names_.end() && it->first == hash && it->second < index && looked++ < 16; ++it) {
    ZIMOL_HEADER other;
    if (ReadRawRecord(info_, it->second, &other) && MemberPath(NameOf(other)) == path) return it->second;
  }
  return std::nullopt;
}

// In file order, each member's data starts where the data so far ends: earlier is an
// overlap with the member reaching furthest, later a gap.
void Checker::Layout() {
  std::vector<Span> byPos = placed_;
  std::stable_sort(byPos.begin(), byPos.end(), [](const Span& a, const Span& b) { return a.pos < b.pos; });
  const std::uint64_t size = ArchiveSize(info_);
  std::uint64_t covered = dataStart_;
  std::uint32_t furthest = 0;
  bool any = false;
  for (const Span& m : byPos) {
    if (m.pos > covered) {
      notes_.push_back({m.index, Note::kGap, m.pos - covered});
    } else if (any && m.pos < covered) {
      notes_.push_back({m.index, Note::kOverlap, furthest});
    }
    const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{m.pos} + m.size, size);
    if (end > covered || !any) {
      covered = std::max(covered, end);
      furthest = m.index;
    }
    any = true;
  }
  if (covered < size) {
    after_ = Bytes(size - covered) + (counted_ == 0 ? " after the header" : " after the last member");
  }
}

bool Checker::ReadData() {
  std::uint64_t total = 0;
  for (const Span& m : placed_) total += m.size;
  CopyBuffer buffer;
  if (!buffer) {
    Complain("no memory for a read buffer");
    return false;
  }
  Progress progress(progress_, records_, total);
  const int fd = ::fileno(info_->fpZimolFile);
  for (const Span& m : placed_) {
    if (std::uint64_t{m.pos} + m.size > ArchiveSize(info_)) {
      progress.Advance(0);
      continue;
    }
    std::uint64_t done = 0;
    while (done < m.size) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(m.size - done, buffer.size()));
      errno = 0;
      const std::size_t got = ReadAllAt(fd, buffer.data(), want, m.pos + done);
      if (got < want) {
        // The file shrank since it was opened, or the system failed the read.
        notes_.push_back({m.index, errno != 0 ? Note::kUnreadable : Note::kShrunk, static_cast<std::uint64_t>(errno)});
        break;
      }
      done += got;
      progress.Partial(done);
    }
    progress.Advance(m.size);
  }
  // The members with no data to read.
  for (std::uint64_t i = placed_.size(); i < records_; ++i) progress.Advance(0);
  progress.Finish();
  return true;
}

// Last read of the table: every member's lines, in table order.
void Checker::Report() {
  std::stable_sort(notes_.begin(), notes_.end(), [](const Note& a, const Note& b) { return a.index < b.index; });
  auto note = notes_.begin();
  auto leftOut = leftOut_.begin();
  TableReader table(info_);
  ZIMOL_HEADER r;
  std::optional<Place> lastPlaced;  // in table order
  std::uint32_t lastIndex = 0;
  while (table.Next(&r)) {
    const auto index = static_cast<std::uint32_t>(table.Read() - 1);
    bool converted = true;
    const std::string name = NameOf(r, &converted);
    const std::string label = "member " + std::to_string(index + 1) + " \"" + ShowName(name) + "\"";
    const auto say = [&](const std::string& what) {
      std::printf("%s: %s\n", label.c_str(), what.c_str());
      ++problems_;
    };
    if (!FieldTerminated(r.szFileName)) say("the name has no terminator");
    if (!converted) say(Unconverted(*charset_));
    const NameProblem problem = CheckMemberName(name);
    if (problem != NameProblem::kNone) say(std::string("unsafe name: ") + DescribeNameProblem(problem));
    if (const auto first = FirstOfName(index, r)) say("name stored twice, first as member " + std::to_string(*first + 1));
    for (; leftOut != leftOut_.end() && leftOut->first == index; ++leftOut) {
      say("cannot be extracted: " + DescribePlaced(leftOut->second));
    }
    const Place p = PlaceOf(r);
    if (p.wraps) {
      say("data position wraps past 4 GiB");
    } else if (!p.whole) {
      say("data runs past the end of the archive");
    }
    if (p.placed) {
      // In table order, each member's data starts after the previous member's.
      if (lastPlaced && p.pos < lastPlaced->pos) {
        say("data out of table order, before that of member " + std::to_string(lastIndex + 1));
      }
      lastPlaced = p;
      lastIndex = index;
    }
    for (; note != notes_.end() && note->index == index; ++note) {
      switch (note->kind) {
        case Note::kGap: say(Bytes(note->value) + " unused before its data"); break;
        case Note::kOverlap: {
          const auto other = static_cast<std::uint32_t>(note->value);
          say("data overlaps member " + std::to_string(other + 1) + " " + QuotedName(other));
          break;
        }
        case Note::kUnreadable:
          say(std::string("data cannot be read: ") + std::strerror(static_cast<int>(note->value)));
          break;
        case Note::kShrunk: say("data runs past the end of the archive"); break;
      }
    }
  }
}

bool Checker::Run() {
  ZIMOL_FILE_HEADER header;
  if (!ReadRawHeader(info_, &header)) return false;  // opened already: it is there
  CheckHeader(header);
  Survey();
  Layout();
  if (!ReadData()) return false;
  Report();
  if (!after_.empty()) Archive(after_);
  return true;
}

}  // namespace

int RunCheck(const CheckOptions& options, const CommonOptions& common) {
  OpenStatus status = OpenStatus::kCannotOpen;
  std::unique_ptr<Charset> charset;
  if (!OpenCharsetOrSay(options.charset, &charset)) return kExitUsage;
  const ArchivePtr archive = OpenArchiveOrSay(options.archive, &status, false);
  if (!archive) return kExitUsage;
  // Every byte is looked at, some more than once: a stream is kept whole first.
  if (!KeepWholeStream(archive.get())) {
    if (!SaidCannotKeep(archive.get(), "the archive")) {
      Complain("cannot read %s: %s", ShowName(options.archive).c_str(), std::strerror(errno));
    }
    return kExitUsage;
  }

  Checker checker(archive.get(), !common.noProgress, charset.get());
  if (!checker.Run()) {
    Complain("%s: the check could not be done", ShowName(options.archive).c_str());
    return kExitFailed;
  }
  const std::uint64_t problems = checker.Problems();
  if (options.verbose) {
    const std::string found = problems == 0   ? std::string("no problems")
                              : problems == 1 ? std::string("1 problem")
                                              : std::to_string(problems) + " problems";
    std::printf("%s: %" PRIu32 " %s, %" PRIu64 " bytes of data, %s\n", ShowName(options.archive).c_str(),
                static_cast<std::uint32_t>(checker.Counted()), checker.Counted() == 1 ? "member" : "members",
                checker.DataBytes(), found.c_str());
  }
  const int result = problems == 0 ? kExitOk : kExitFailed;
  return FlushStandardOutput() ? result : kExitFailed;
}

}  // namespace zimol::cli
