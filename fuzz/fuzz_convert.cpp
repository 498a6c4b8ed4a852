// The conversion between ZIMOL archives and the archives of other kinds, on arbitrary
// bytes, both ways.
//
// The bytes as an archive of another kind: scanned as `zimol convert` and `create
// @ARCHIVE` scan it (plainly, following links, and through a selection). A scan that
// fails has told a failure, one that succeeds has told none, and its members are names
// create would store; their data is then filled in at places laid out back to back as the
// writer lays them, and what lands in each member's place is its entry's data as
// libarchive reads it, nothing written past the last.
//
// The bytes as the members of a ZIMOL archive: the archive is written as a tarball and as
// one other kind, each read back by the scan: every member told written comes back under
// its path with its data.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "foreign.h"
#include "from_foreign.h"
#include "fuzz_support.h"
#include "gather.h"
#include "libarchive.h"
#include "member_names.h"
#include "select.h"
#include "to_foreign.h"
#include "zimol.h"
#include "zimol_records.h"

namespace {

namespace cv = zimol::convert;
namespace ops = zimol::ops;

std::string g_work;

// Data filled into a file is checked up to this much; larger members are written to
// /dev/null, where only the sanitizers look.
constexpr std::uint64_t kCheckedBytes = std::uint64_t{4} << 20;

int OpenOrDie(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
  zf::Check(fd >= 0, "cannot open a scratch file");
  return fd;
}

// Each entry's data as libarchive gives it, for the entries asked for (a size each): the
// blocks at their offsets, holes as zeros. Nothing when the archive cannot be read so.
std::optional<std::map<std::uint64_t, std::string>> EntryData(int fd, const std::map<std::uint64_t, std::uint64_t>& sizes) {
  zf::Check(::lseek(fd, 0, SEEK_SET) == 0, "cannot rewind the input");
  const cv::Utf8Names utf8;
  std::string error;
  const cv::ArchiveHandle a = cv::OpenForeignReader(fd, &error);
  if (!a) return std::nullopt;
  std::map<std::uint64_t, std::string> data;
  struct archive_entry* entry = nullptr;
  std::uint64_t index = 0;
  for (auto want = sizes.begin(); want != sizes.end(); ++index) {
    const int r = cv::la::archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF || r < ARCHIVE_WARN) return std::nullopt;
    if (index != want->first) continue;
    std::string bytes(want->second, '\0');
    for (;;) {
      const void* block = nullptr;
      std::size_t length = 0;
      la_int64_t offset = 0;
      const int r = cv::la::archive_read_data_block(a.get(), &block, &length, &offset);
      if (r == ARCHIVE_EOF) break;
      if (r < ARCHIVE_WARN) return std::nullopt;
      if (offset < 0 || static_cast<std::uint64_t>(offset) > bytes.size() ||
          length > bytes.size() - static_cast<std::uint64_t>(offset)) {
        return std::nullopt;
      }
      if (length > 0) std::memcpy(bytes.data() + offset, block, length);
    }
    data.emplace(index, std::move(bytes));
    ++want;
  }
  return data;
}

// What a scan and the filling after it gave.
struct Scanned {
  std::optional<ops::MemberList> members;
  std::vector<std::string> data;  // each member's, when filled into a file and checked
  bool filled = false;
};

// Scans the archive in fd, checks what it tells, and fills the members in as the writer
// would place them.
Scanned ScanAndFill(int fd, const cv::ScanRules& rules) {
  cv::ForeignSource source;
  source.fd = fd;
  source.shown = "in";
  source.number = 1;
  bool failure = false;
  Scanned out;
  out.members = cv::ScanForeign(source, rules, [&](const ops::GatherEvent& e) { failure = failure || e.Fails(); });
  zf::Check(failure == !out.members, "a scan failed without telling a failure, or told one and went on");
  if (!out.members) return out;
  const ops::MemberList& members = *out.members;

  std::map<std::uint64_t, std::uint64_t> entries;  // the entries data comes from, and their sizes
  for (const ops::Member& m : members) {
    zf::Check(!m.Stored().empty() && m.Stored().size() <= ops::kMaxStoredName, "a stored name is empty or too long");
    zf::Check(!ops::WhyNotStored(m.Stored()), "a stored name create refuses");
    zf::Check(m.foreign == 1, "a member of another source");
    const auto [it, added] = entries.emplace(m.Entry(), m.size);
    zf::Check(added || it->second == m.size, "two members of one entry differ in size");
  }
  const std::uint64_t data = ops::DataBytes(0, members);
  if (!ops::WithinLimit(members.size(), data)) return out;  // the writer would stop here

  // Back to back after the table, as the writer lays them down.
  std::vector<const ops::Member*> given;
  std::vector<std::uint64_t> positions;
  std::uint64_t at = RecordPosition(members.size());
  for (const ops::Member& m : members) {
    given.push_back(&m);
    positions.push_back(at);
    at += m.size;
  }
  const bool checked = data <= kCheckedBytes;
  const std::string outPath = g_work + "/out";
  const int outFd = checked ? OpenOrDie(outPath, O_RDWR | O_CREAT | O_TRUNC) : OpenOrDie("/dev/null", O_WRONLY);
  std::vector<int> told(members.size(), 0);
  const cv::FillOutcome filled = cv::FillForeign(source, given, positions, outFd, [&](std::size_t i, std::uint64_t bytes) {
    zf::Check(i < told.size(), "a member told that was not given");
    zf::Check(bytes == members[i].size, "a member told in with another size");
    ++told[i];
  });
  zf::Check(filled.writeError == 0, "a write of the filling failed");
  if (filled.ok()) {
    for (const int n : told) zf::Check(n == 1, "a member not told in exactly once");
    out.filled = true;
  }
  if (filled.ok() && checked) {
    struct stat st {};
    zf::Check(::fstat(outFd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) <= at,
              "data written past the last member's place");
    const std::optional<std::map<std::uint64_t, std::string>> expected = EntryData(fd, entries);
    zf::Check(expected.has_value(), "an archive filled in whole cannot be read again");
    for (std::size_t i = 0; i < members.size(); ++i) {
      std::string bytes(members[i].size, '\0');
      zf::Check(bytes.empty() || ::pread(outFd, bytes.data(), bytes.size(), static_cast<off_t>(positions[i])) ==
                                     static_cast<ssize_t>(bytes.size()),
                "cannot read a member's place back");
      zf::Check(bytes == expected->at(members[i].Entry()), "a member's place holds other bytes than its entry's data");
      out.data.push_back(std::move(bytes));
    }
  }
  ::close(outFd);
  return out;
}

void ForeignSide(const std::uint8_t* data, std::size_t size) {
  const std::string inPath = g_work + "/in";
  zf::WriteBytes(inPath, data, size);
  const int fd = OpenOrDie(inPath, O_RDONLY);
  cv::ScanRules rules;
  (void)ScanAndFill(fd, rules);
  rules.dereference = true;
  (void)ScanAndFill(fd, rules);
  zimol::Selection selection(zimol::SelectOptions{{"*a*", "d"}, {"*.o"}, true});
  rules.taken = [&selection](std::string_view path) { return selection.Take(path); };
  (void)ScanAndFill(fd, rules);
  ::close(fd);
}

void Put16(std::string* out, std::uint16_t v) {
  out->push_back(static_cast<char>(v & 0xFF));
  out->push_back(static_cast<char>(v >> 8));
}
void Put32(std::string* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void PutField(std::string* out, const std::string& text, std::size_t width) {
  out->append(text.substr(0, width));
  out->append(width - std::min(width, text.size()), '\0');
}

struct Piece {
  std::string name;
  std::string data;
};

// Up to four members taken from the bytes: a length byte and that many bytes of name, a
// length byte and that many bytes of data, in turn. The first byte also picks the kinds.
std::vector<Piece> PiecesOf(const std::uint8_t* data, std::size_t size) {
  std::vector<Piece> pieces;
  std::size_t at = 1;
  const auto take = [&](std::size_t n) {
    const std::size_t k = std::min(n, size - at);
    std::string s(reinterpret_cast<const char*>(data) + at, k);
    at += k;
    return s;
  };
  const std::size_t count = size == 0 ? 1 : 1 + data[0] % 4;
  for (std::size_t i = 0; i < count; ++i) {
    Piece p;
    if (at < size) p.name = take(data[at++] % 64);
    if (at < size) p.data = take(data[at++]);
    // The record holds the name up to its first NUL.
    p.name = p.name.substr(0, p.name.find('\0'));
    pieces.push_back(std::move(p));
  }
  return pieces;
}

std::string ZimolArchive(const std::vector<Piece>& pieces) {
  std::string out;
  Put16(&out, ZIMOL_SIGNATURE);
  Put16(&out, 0);
  Put32(&out, static_cast<std::uint32_t>(pieces.size()));
  Put16(&out, 1);
  Put16(&out, 2);
  PutField(&out, "in.zim", 50);
  PutField(&out, "product", 50);
  PutField(&out, "description", 255);
  out.push_back('\0');
  std::uint32_t offset = 0;
  for (const Piece& p : pieces) {
    PutField(&out, p.name, 260);
    Put16(&out, 1);
    Put16(&out, 0);
    Put32(&out, offset);
    Put32(&out, static_cast<std::uint32_t>(p.data.size()));
    offset += static_cast<std::uint32_t>(p.data.size());
  }
  for (const Piece& p : pieces) out += p.data;
  return out;
}

void ZimolSide(const std::uint8_t* data, std::size_t size) {
  const std::vector<Piece> pieces = PiecesOf(data, size);
  const std::string archive = ZimolArchive(pieces);
  const std::string zimPath = g_work + "/in.zim";
  zf::WriteBytes(zimPath, reinterpret_cast<const std::uint8_t*>(archive.data()), archive.size());
  zimol::OpenOutcome opened;
  const PZIMOL_INFO info = zimol::OpenArchive(zimPath.c_str(), &opened);
  zf::Check(info != nullptr && opened.tableComplete, "a sound ZIMOL archive does not open");

  static const char* const kOthers[] = {"zip", "cpio", "7z", "tar.gz"};
  const char* other = kOthers[size == 0 ? 0 : (data[0] >> 2) % 4];
  for (const char* name : {"tar", other}) {
    const std::optional<cv::TargetKind> kind = cv::KindNamed(name);
    zf::Check(kind && kind->foreign != nullptr, "a kind of the table is not known by its name");
    const std::string outPath = g_work + "/out." + name;
    const int fd = OpenOrDie(outPath, O_RDWR | O_CREAT | O_TRUNC);
    cv::ToForeignRequest request;
    request.kind = kind->foreign;
    request.fd = fd;
    request.time = 1;
    std::map<std::string, std::string> written;  // path: the data of the member written there
    const cv::ToForeignOutcome outcome = cv::ConvertToForeign(info, request, [&](const cv::ToForeignEvent& e) {
      zf::Check(e.member != nullptr && e.member->index < pieces.size(), "an event of no member");
      if (e.kind != cv::ToForeignEvent::kWritten) return;
      zf::Check(zimol::CheckMemberName(e.member->Name()) == zimol::NameProblem::kNone, "an unsafe name was written");
      zf::Check(e.path == zimol::MemberPath(e.member->Name()), "a member written under another path");
      zf::Check(written.emplace(e.path, pieces[e.member->index].data).second, "a path written twice");
    });
    zf::Check(!outcome.fatal && outcome.end.Complete(), "a sound ZIMOL archive did not convert");
    // Read back: every member written, under its path, with its data.
    const Scanned back = ScanAndFill(fd, cv::ScanRules{});
    zf::Check(back.members.has_value() && back.filled, "an archive written cannot be read back");
    std::map<std::string, std::string> read;
    for (std::size_t i = 0; i < back.members->size(); ++i) {
      read.emplace(std::string((*back.members)[i].Stored()), i < back.data.size() ? back.data[i] : std::string());
    }
    if (read != written) {
      for (const auto& [path, bytes] : written) std::fprintf(stderr, "written %s: %zu bytes\n", path.c_str(), bytes.size());
      for (const auto& [path, bytes] : read) std::fprintf(stderr, "read back %s: %zu bytes\n", path.c_str(), bytes.size());
    }
    zf::Check(read == written, "an archive written does not give back the members written");
    ::close(fd);
  }
  zimol::CloseArchive(info);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zf::SilenceStdout();
  g_work = zf::PrivateDir();
  std::string error;
  zf::Check(cv::LoadLibArchive(&error), "libarchive cannot be loaded");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ForeignSide(data, size);
  ZimolSide(data, size);
  return 0;
}
