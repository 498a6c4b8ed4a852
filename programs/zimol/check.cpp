// zimol check: reads the whole archive, its header, every record of its file table and
// every member's bytes, and prints one line per problem found on standard output:
//   archive: <what>                  a problem of the header, the table or the whole file
//   member N "<name>": <what>        a problem of member N (1 is the first in the table)
// Archive lines about the header and the table come first, then the members' lines in
// table order, then the bytes after the last member. A member's lines come in a fixed
// order: its name, where its data lies, how it lies among the others, reading it.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "archive.h"
#include "commands.h"
#include "member_names.h"

namespace zimol::cli {

namespace {

constexpr std::uint64_t kFourGiB = std::uint64_t{1} << 32;

std::string Bytes(std::uint64_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

struct Member {
  std::string name;       // the field up to its terminator, or all 260 bytes
  std::uint64_t pos = 0;  // where its data starts, without 32-bit wrapping
  std::uint64_t end = 0;  // pos + size
  ULONG size = 0;
  bool wraps = false;     // its position does not fit in 32 bits
  bool whole = false;     // its data lies inside the file
  bool placed = false;    // it takes part in the layout: some data, starting inside the file
};

class Checker {
 public:
  Checker(PZIMOL_INFO pbiInfo, bool progress) : info_(pbiInfo), progress_(progress) {}

  // Runs every check; false when the check itself could not be done (no buffer).
  bool Run();
  std::uint64_t Problems() const { return problems_; }
  std::uint64_t DataBytes() const { return dataBytes_; }
  ULONG Counted() const { return counted_; }

 private:
  void Archive(const std::string& text) {
    std::printf("archive: %s\n", text.c_str());
    ++problems_;
  }
  void Note(std::size_t i, const std::string& text) {
    lines_[i].push_back(text);
    ++problems_;
  }
  std::string Label(std::size_t i) const {
    return "member " + std::to_string(i + 1) + " " + Quoted(members_[i].name);
  }

  void CheckHeader(const ZIMOL_FILE_HEADER& header);
  void LoadTable();
  void CheckNames();
  void CheckBounds();
  void CheckLayout();
  bool ReadData();

  PZIMOL_INFO info_;
  bool progress_;
  ULONG counted_ = 0;            // members the header counts
  std::uint64_t dataStart_ = 0;  // where the data area starts by that count
  std::vector<Member> members_;  // the records the file holds
  std::vector<std::vector<std::string>> lines_;
  std::string after_;            // the bytes after the last member, if any
  std::uint64_t problems_ = 0;
  std::uint64_t dataBytes_ = 0;
};

void Checker::CheckHeader(const ZIMOL_FILE_HEADER& header) {
  counted_ = header.ulFiles;
  if (counted_ == 0) Archive("the header counts no members");
  if (!FieldTerminated(header.szArchiveName)) Archive("the archive name has no terminator");
  if (!FieldTerminated(header.szProductName)) Archive("the product name has no terminator");
  if (!FieldTerminated(header.szArchiveDesc)) Archive("the description has no terminator");
}

void Checker::LoadTable() {
  const std::uint64_t size = info_->cbArchive;
  dataStart_ = std::uint64_t{ZIMOL_TABLE_POS} + std::uint64_t{ZIMOL_RECORD_SIZE} * counted_;
  // Only the records the file holds are read: the count is the header's word.
  const std::uint64_t held = (size - ZIMOL_TABLE_POS) / ZIMOL_RECORD_SIZE;
  const auto present = static_cast<ULONG>(std::min<std::uint64_t>(counted_, held));
  if (present < counted_) {
    Archive("the file table runs past the end of the archive: " + std::to_string(present) + " of " +
            std::to_string(counted_) + " records present");
  }
  members_.reserve(present);
  for (ULONG i = 0; i < present; ++i) {
    ZIMOL_HEADER record;
    errno = 0;
    if (!ReadRawRecord(info_, i, &record)) {
      Archive("the file table cannot be read at member " + std::to_string(i + 1) + ": " +
              (errno != 0 ? std::strerror(errno) : "the file ends early"));
      break;
    }
    Member m;
    m.name = std::string(FieldText(record.szFileName));
    m.size = record.ulSize;
    m.pos = dataStart_ + record.ulOffset;
    m.end = m.pos + record.ulSize;
    const bool wraps = m.pos >= kFourGiB || m.end > kFourGiB;
    // A member of no bytes reads nothing, wherever its offset points; only a position
    // past 32 bits is wrong for it.
    m.whole = !wraps && (m.size == 0 || m.end <= size);
    m.placed = !wraps && m.size > 0 && m.pos < size;
    m.wraps = wraps;
    members_.push_back(std::move(m));
    lines_.emplace_back();
    if (!FieldTerminated(record.szFileName)) Note(i, "the name has no terminator");
    dataBytes_ += record.ulSize;
  }
}

void Checker::CheckBounds() {
  for (std::size_t i = 0; i < members_.size(); ++i) {
    if (members_[i].wraps) {
      Note(i, "data position wraps past 4 GiB");
    } else if (!members_[i].whole) {
      Note(i, "data runs past the end of the archive");
    }
  }
}

void Checker::CheckNames() {
  // Both separators part folders, so "a/b" and "a\b" are one name.
  std::unordered_map<std::string, std::size_t> seen;
  seen.reserve(members_.size());
  for (std::size_t i = 0; i < members_.size(); ++i) {
    const NameProblem problem = CheckMemberName(members_[i].name);
    if (problem != NameProblem::kNone) Note(i, std::string("unsafe name: ") + DescribeNameProblem(problem));
    const auto [it, fresh] = seen.emplace(MemberPath(members_[i].name), i);
    if (!fresh) Note(i, "name stored twice, first as member " + std::to_string(it->second + 1));
  }
}

void Checker::CheckLayout() {
  std::vector<std::size_t> placed;
  for (std::size_t i = 0; i < members_.size(); ++i) {
    if (members_[i].placed) placed.push_back(i);
  }
  // In table order, each member's data starts after the previous member's.
  for (std::size_t k = 1; k < placed.size(); ++k) {
    const std::size_t prev = placed[k - 1];
    const std::size_t i = placed[k];
    if (members_[i].pos < members_[prev].pos) {
      Note(i, "data out of table order, before that of member " + std::to_string(prev + 1));
    }
  }
  // In file order, each member's data starts where the data so far ends: earlier is an
  // overlap with the member reaching furthest, later a gap.
  std::stable_sort(placed.begin(), placed.end(),
                   [&](std::size_t a, std::size_t b) { return members_[a].pos < members_[b].pos; });
  const std::uint64_t size = info_->cbArchive;
  std::uint64_t covered = dataStart_;
  std::size_t furthest = 0;
  bool any = false;
  for (const std::size_t i : placed) {
    const Member& m = members_[i];
    if (m.pos > covered) {
      Note(i, Bytes(m.pos - covered) + " unused before its data");
    } else if (any && m.pos < covered) {
      Note(i, "data overlaps member " + std::to_string(furthest + 1) + " " + Quoted(members_[furthest].name));
    }
    const std::uint64_t end = std::min(m.end, size);
    if (end > covered || !any) {
      covered = std::max(covered, end);
      furthest = i;
    }
    any = true;
  }
  if (covered < size) {
    after_ = Bytes(size - covered) + (counted_ == 0 ? " after the header" : " after the last member");
  }
}

bool Checker::ReadData() {
  std::uint64_t total = 0;
  for (const Member& m : members_) {
    if (m.whole) total += m.size;
  }
  CopyBuffer buffer;
  if (!buffer) {
    Complain("no memory for a read buffer");
    return false;
  }
  Progress progress(progress_, members_.size(), total);
  const int fd = ::fileno(info_->fpZimolFile);
  for (std::size_t i = 0; i < members_.size(); ++i) {
    const Member& m = members_[i];
    if (!m.whole) {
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
        Note(i, errno != 0 ? std::string("data cannot be read: ") + std::strerror(errno)
                           : std::string("data runs past the end of the archive"));
        break;
      }
      done += got;
      progress.Partial(done);
    }
    progress.Advance(m.size);
  }
  progress.Finish();
  return true;
}

bool Checker::Run() {
  ZIMOL_FILE_HEADER header;
  if (!ReadRawHeader(info_, &header)) return false;  // OpenHeader has read it already
  CheckHeader(header);
  LoadTable();
  CheckNames();
  CheckBounds();
  CheckLayout();
  if (!ReadData()) return false;
  for (std::size_t i = 0; i < members_.size(); ++i) {
    for (const std::string& line : lines_[i]) std::printf("%s: %s\n", Label(i).c_str(), line.c_str());
  }
  if (!after_.empty()) Archive(after_);
  return true;
}

}  // namespace

int RunCheck(const CheckOptions& options, const CommonOptions& common) {
  OpenStatus status = OpenStatus::kCannotOpen;
  const ArchivePtr archive = OpenHeader(options.archive, &status);
  if (!archive) return kExitUsage;
  BufferStandardOutput();

  Checker checker(archive.get(), !common.noProgress);
  if (!checker.Run()) {
    Complain("%s: the check could not be done", options.archive.c_str());
    return kExitFailed;
  }
  const std::uint64_t problems = checker.Problems();
  if (options.verbose) {
    const std::string found = problems == 0   ? std::string("no problems")
                              : problems == 1 ? std::string("1 problem")
                                              : std::to_string(problems) + " problems";
    std::printf("%s: %" PRIu32 " %s, %" PRIu64 " bytes of data, %s\n", options.archive.c_str(),
                static_cast<std::uint32_t>(checker.Counted()), checker.Counted() == 1 ? "member" : "members",
                checker.DataBytes(), found.c_str());
  }
  const int result = problems == 0 ? kExitOk : kExitFailed;
  return FlushStandardOutput() ? result : kExitFailed;
}

}  // namespace zimol::cli
