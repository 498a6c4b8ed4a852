#include "verify.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <utility>
#include <vector>

#include "fileio.h"
#include "record_text.h"

namespace zimol {

namespace {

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
  Finding::Kind kind;   // kGap, kOverlap, kDataUnreadable or kDataCutShort
  std::uint64_t value;  // kGap: bytes; kOverlap: the other member; kDataUnreadable: errno
};

class Verifier {
 public:
  Verifier(PZIMOL_INFO pbiInfo, const Charset* charset, const VerifySink& sink)
      : info_(pbiInfo), charset_(charset), sink_(sink) {}

  VerifySummary Run();

 private:
  void Found(Finding finding) {
    ++summary_.findings;
    if (sink_.found) sink_.found(finding);
  }
  void Archive(Finding::Kind kind) {
    Finding f;
    f.kind = kind;
    Found(std::move(f));
  }
  void Step(VerifyStep::Kind kind, std::uint64_t members, std::uint64_t bytes) {
    if (sink_.progress) sink_.progress(VerifyStep{kind, members, bytes});
  }
  Place PlaceOf(const ZIMOL_HEADER& r) const;
  // A record's name as every command takes it: as stored when it does not convert
  // (*pConverted false).
  std::string NameOf(const ZIMOL_HEADER& r, bool* pConverted = nullptr) const {
    const std::optional<std::string> name = RecordName(r, charset_);
    if (pConverted != nullptr) *pConverted = name.has_value();
    return name ? *name : std::string(StoredName(r));
  }
  std::uint64_t PathHash(const ZIMOL_HEADER& r) const { return std::hash<std::string>{}(MemberPath(NameOf(r))); }
  std::uint64_t Held() const { return (ArchiveSize(info_) - ZIMOL_TABLE_POS) / ZIMOL_RECORD_SIZE; }

  void CheckHeader(const ZIMOL_FILE_HEADER& header);
  void Survey();
  void InTree(std::uint32_t index, const ZIMOL_HEADER& r, const Place& p);
  void Layout();
  bool ReadData();
  void Report();
  void ReportMember(std::uint32_t index, const ZIMOL_HEADER& r);
  // The member stored first whose name reaches the same file as record i's, if earlier.
  std::optional<std::uint32_t> FirstOfName(std::uint32_t index, const ZIMOL_HEADER& r);

  PZIMOL_INFO info_;
  const Charset* charset_;
  const VerifySink& sink_;
  VerifySummary summary_;
  std::uint64_t dataStart_ = 0;  // where the data area starts by the header's count
  std::vector<std::pair<std::uint64_t, std::uint32_t>> names_;  // (path hash, index), sorted
  std::vector<Span> placed_;     // in table order
  std::vector<Note> notes_;
  MemberTree tree_;              // the tree extraction makes of the members
  std::vector<std::pair<std::uint32_t, Placed>> leftOut_;  // (index, why) of each member it leaves out
  std::optional<Finding> after_; // the bytes after the last member, if any
  std::uint64_t records_ = 0;    // the records the file holds

  // Report's state from one member to the next, in table order.
  std::vector<Note>::const_iterator note_;
  std::vector<std::pair<std::uint32_t, Placed>>::const_iterator leftOutAt_;
  std::optional<Place> lastPlaced_;
  std::uint32_t lastIndex_ = 0;
};

Place Verifier::PlaceOf(const ZIMOL_HEADER& r) const {
  Place p;
  const std::uint64_t size = ArchiveSize(info_);
  p.pos = DataPosition(summary_.counted, r.ulOffset);
  p.end = p.pos + r.ulSize;
  p.wraps = !DataAddressable(summary_.counted, r.ulOffset, r.ulSize);
  // The rule extraction reads by: a member of no bytes reads nothing, wherever its offset
  // points; only a position past 32 bits is wrong for it.
  p.whole = DataInArchive(info_, r.ulOffset, r.ulSize);
  p.placed = !p.wraps && r.ulSize > 0 && p.pos < size;
  return p;
}

void Verifier::CheckHeader(const ZIMOL_FILE_HEADER& header) {
  summary_.counted = header.ulFiles;
  dataStart_ = RecordPosition(summary_.counted);
  if (summary_.counted == 0) Archive(Finding::kNoMembers);
  if (!FieldTerminated(header.szArchiveName)) Archive(Finding::kArchiveNameUnterminated);
  if (!FieldTerminated(header.szProductName)) Archive(Finding::kProductNameUnterminated);
  if (!FieldTerminated(header.szArchiveDesc)) Archive(Finding::kDescriptionUnterminated);
  if (Held() < summary_.counted) {
    Finding f;
    f.kind = Finding::kTableRunsPastEnd;
    f.held = Held();
    f.counted = summary_.counted;
    Found(std::move(f));
  }
}

// First read of the table: what later steps need of each record.
void Verifier::Survey() {
  TableReader table(info_);
  ZIMOL_HEADER r;
  while (table.Next(&r)) {
    const auto index = static_cast<std::uint32_t>(table.Read() - 1);
    names_.emplace_back(PathHash(r), index);
    const Place p = PlaceOf(r);
    if (p.placed) placed_.push_back({static_cast<std::uint32_t>(p.pos), r.ulSize, index});
    summary_.dataBytes += r.ulSize;
    InTree(index, r, p);
  }
  records_ = table.Read();
  if (!table.Complete() && table.Read() < Held()) {
    Finding f;
    f.kind = Finding::kTableUnreadable;
    f.record = static_cast<std::uint32_t>(table.Read());
    f.error = table.Error();
    Found(std::move(f));
  }
  std::sort(names_.begin(), names_.end());
}

// The member in the tree extraction makes. Its name and its data are reported on their
// own: only what stands in its way, or a part too long for the system, is noted here.
void Verifier::InTree(std::uint32_t index, const ZIMOL_HEADER& r, const Place& p) {
  bool converted = true;
  const std::string name = NameOf(r, &converted);
  if (!converted) return;
  Placed placed = tree_.Add(name, 0, 0, p.whole);
  if (placed.status == Placed::kNotFolder || placed.status == Placed::kFolderThere ||
      placed.status == Placed::kTooLong) {
    leftOut_.emplace_back(index, std::move(placed));
  }
}

std::optional<std::uint32_t> Verifier::FirstOfName(std::uint32_t index, const ZIMOL_HEADER& r) {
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
void Verifier::Layout() {
  std::vector<Span> byPos = placed_;
  std::stable_sort(byPos.begin(), byPos.end(), [](const Span& a, const Span& b) { return a.pos < b.pos; });
  const std::uint64_t size = ArchiveSize(info_);
  std::uint64_t covered = dataStart_;
  std::uint32_t furthest = 0;
  bool any = false;
  for (const Span& m : byPos) {
    if (m.pos > covered) {
      notes_.push_back({m.index, Finding::kGap, m.pos - covered});
    } else if (any && m.pos < covered) {
      notes_.push_back({m.index, Finding::kOverlap, furthest});
    }
    const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{m.pos} + m.size, size);
    if (end > covered || !any) {
      covered = std::max(covered, end);
      furthest = m.index;
    }
    any = true;
  }
  if (covered < size) {
    after_.emplace();
    after_->kind = summary_.counted == 0 ? Finding::kBytesAfterHeader : Finding::kBytesAfterLastMember;
    after_->bytes = size - covered;
  }
}

bool Verifier::ReadData() {
  std::uint64_t total = 0;
  for (const Span& m : placed_) total += m.size;
  CopyBuffer buffer;
  if (!buffer) return false;
  Step(VerifyStep::kBegin, records_, total);
  const int fd = ::fileno(info_->fpZimolFile);
  for (const Span& m : placed_) {
    if (std::uint64_t{m.pos} + m.size > ArchiveSize(info_)) {
      Step(VerifyStep::kMember, 0, 0);
      continue;
    }
    std::uint64_t done = 0;
    while (done < m.size) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(m.size - done, buffer.size()));
      errno = 0;
      const std::size_t got = ReadAllAt(fd, buffer.data(), want, m.pos + done);
      if (got < want) {
        // The file shrank since it was opened, or the system failed the read.
        notes_.push_back({m.index, errno != 0 ? Finding::kDataUnreadable : Finding::kDataCutShort,
                          static_cast<std::uint64_t>(errno)});
        break;
      }
      done += got;
      Step(VerifyStep::kPartial, 0, done);
    }
    Step(VerifyStep::kMember, 0, m.size);
  }
  // The members with no data to read.
  for (std::uint64_t i = placed_.size(); i < records_; ++i) Step(VerifyStep::kMember, 0, 0);
  Step(VerifyStep::kEnd, 0, 0);
  return true;
}

// Last read of the table: every member's findings, in table order.
void Verifier::Report() {
  std::stable_sort(notes_.begin(), notes_.end(), [](const Note& a, const Note& b) { return a.index < b.index; });
  note_ = notes_.begin();
  leftOutAt_ = leftOut_.begin();
  TableReader table(info_);
  ZIMOL_HEADER r;
  while (table.Next(&r)) ReportMember(static_cast<std::uint32_t>(table.Read() - 1), r);
}

void Verifier::ReportMember(std::uint32_t index, const ZIMOL_HEADER& r) {
  bool converted = true;
  const std::string name = NameOf(r, &converted);
  const auto of = [&](Finding::Kind kind) {
    Finding f;
    f.kind = kind;
    f.member = index;
    f.name = name;
    f.stored = std::string(StoredName(r));
    return f;
  };
  if (!FieldTerminated(r.szFileName)) Found(of(Finding::kNameUnterminated));
  if (!converted) Found(of(Finding::kNameUnconverted));
  if (const NameProblem problem = CheckMemberName(name); problem != NameProblem::kNone) {
    Finding f = of(Finding::kUnsafeName);
    f.problem = problem;
    Found(std::move(f));
  }
  if (const auto first = FirstOfName(index, r)) {
    Finding f = of(Finding::kNameStoredTwice);
    f.other = *first;
    Found(std::move(f));
  }
  for (; leftOutAt_ != leftOut_.end() && leftOutAt_->first == index; ++leftOutAt_) {
    Finding f = of(Finding::kCannotExtract);
    f.placed = leftOutAt_->second;
    Found(std::move(f));
  }
  const Place p = PlaceOf(r);
  if (p.wraps) {
    Found(of(Finding::kPositionWraps));
  } else if (!p.whole) {
    Found(of(Finding::kDataPastEnd));
  }
  if (p.placed) {
    // In table order, each member's data starts after the previous member's.
    if (lastPlaced_ && p.pos < lastPlaced_->pos) {
      Finding f = of(Finding::kOutOfTableOrder);
      f.other = lastIndex_;
      Found(std::move(f));
    }
    lastPlaced_ = p;
    lastIndex_ = index;
  }
  for (; note_ != notes_.end() && note_->index == index; ++note_) {
    Finding f = of(note_->kind);
    if (note_->kind == Finding::kGap) f.bytes = note_->value;
    if (note_->kind == Finding::kDataUnreadable) f.error = static_cast<int>(note_->value);
    if (note_->kind == Finding::kOverlap) {
      f.other = static_cast<std::uint32_t>(note_->value);
      ZIMOL_HEADER other;
      if (ReadRawRecord(info_, f.other, &other)) f.otherName = NameOf(other);
    }
    Found(std::move(f));
  }
}

VerifySummary Verifier::Run() {
  ZIMOL_FILE_HEADER header;
  // Opened already, the header is there; a file that shrank since has no table to read.
  if (ArchiveSize(info_) < ZIMOL_TABLE_POS || !ReadRawHeader(info_, &header)) {
    summary_.outcome = VerifySummary::kNoHeader;
    return summary_;
  }
  CheckHeader(header);
  Survey();
  Layout();
  if (!ReadData()) {
    summary_.outcome = VerifySummary::kNoBuffer;
    return summary_;
  }
  Report();
  if (after_) Found(std::move(*after_));
  return summary_;
}

}  // namespace

VerifySummary Verify(PZIMOL_INFO pbiInfo, const Charset* charset, const VerifySink& sink) {
  return Verifier(pbiInfo, charset, sink).Run();
}

}  // namespace zimol
