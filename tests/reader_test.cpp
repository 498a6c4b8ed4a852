// The reader library on archives built byte by byte: hostile headers and file tables,
// members that lie outside the file, lookups by name, repeated reads and closing.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// From the AddressSanitizer runtime (sanitizer/allocator_interface.h, which not every
// compiler ships).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

#include "support.h"
#include "zimol.h"

namespace {

using zt::ArchiveSpec;
using zt::Bytes;
using zt::MemberSpec;

constexpr std::int64_t k4GiB = 0x100000000LL;

// Bytes of heap in use, so that a test can tell that nothing large was allocated.
std::size_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
#endif
}

// Guards a step that a hostile count or size must not make slow or memory-hungry.
class CostGuard {
 public:
  CostGuard() : heap_(HeapInUse()), start_(std::chrono::steady_clock::now()) {}
  void Check(const std::string& what) const {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count();
    EXPECT_LT(ms, 2000) << what << " took " << ms << " ms";
    const std::size_t now = HeapInUse();
    EXPECT_LT(now > heap_ ? now - heap_ : 0, std::size_t{1} << 20) << what << " allocated too much";
  }

 private:
  std::size_t heap_;
  std::chrono::steady_clock::time_point start_;
};

std::string Info(unsigned long files) { return zt::InfoBlock("test.zim", 1, 2, files, "product", "description"); }

std::vector<PZIMOL_FILE_LIST> Entries(PZIMOL_INFO p) {
  std::vector<PZIMOL_FILE_LIST> v;
  for (PZIMOL_FILE_LIST e = p->pBegEntry; e != nullptr; e = e->pNextNode) v.push_back(e);
  return v;
}

Bytes AsBytes(PSZ p, ULONG n) { return Bytes(p, n); }

class Reader : public zt::ScratchDir {
 protected:
  // Writes the bytes as test.zim and opens it; *out receives what the open printed.
  PZIMOL_INFO Open(const Bytes& archive, std::string* out = nullptr) {
    zt::WriteFile("test.zim", archive);
    PZIMOL_INFO p = nullptr;
    const std::string s = zt::CaptureStdout([&] { p = OpenArchiveForRead("test.zim"); });
    if (out != nullptr) *out = s;
    return p;
  }
  PZIMOL_INFO OpenQuiet(const ArchiveSpec& layout) { return Open(zt::BuildArchive(layout)); }

  PSZ Read(PZIMOL_INFO p, PZIMOL_FILE_LIST e, std::string* out) {
    PSZ r = nullptr;
    *out = zt::CaptureStdout([&] { r = ReadFileFromArchive(p, e); });
    return r;
  }
  PSZ Get(PZIMOL_INFO p, const char* name, std::string* out) {
    PSZ r = nullptr;
    *out = zt::CaptureStdout([&] { r = GetFileFromArchive(p, name); });
    return r;
  }
};

// ---------------------------------------------------------------------------------------
// Opening: what is printed, whether a handle comes back, and what it holds.

struct OpenCase {
  const char* name;
  Bytes archive;
  std::string out;                       // exactly what the open prints
  bool opens;                            // a handle comes back
  ULONG ulFiles = 0;                     // the handle's count
  std::vector<std::string> entryNames;   // the loaded entries, in order
};
void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

Bytes Patched(Bytes b, std::size_t pos, std::string_view with) {
  b.replace(pos, with.size(), with);
  return b;
}

ArchiveSpec TwoMembers() {
  ArchiveSpec s;
  s.members = {{"one.txt", "0123456789"}, {"two.txt", "abcde"}};
  return s;
}

std::vector<OpenCase> OpenCases() {
  std::vector<OpenCase> v;
  const Bytes sound = zt::BuildArchive(TwoMembers());

  const auto refused = [&v](const char* name, Bytes archive, std::string out) {
    v.push_back({name, std::move(archive), std::move(out), false, 0, {}});
  };
  refused("Empty", "", "Invalid file: test.zim");
  refused("OneByte", "\xBA", "Invalid file: test.zim");
  refused("HeaderLessOneByte", sound.substr(0, 367), "Invalid file: test.zim");

  refused("SignatureBA01", Patched(sound, 0, "\xBA\x01"), "Invalid signature in file header.\nInvalid file: test.zim");
  refused("SignatureSwapped", Patched(sound, 0, std::string("\x00\xBA", 2)),
          "Invalid signature in file header.\nInvalid file: test.zim");
  // Only the 16-bit signature counts; the two bytes after it are padding.
  v.push_back({"PaddingAfterSignatureIgnored", Patched(sound, 2, "\xFF\xFF"), Info(2), true, 2,
               {"one.txt", "two.txt"}});

  {
    ArchiveSpec s;
    refused("CountZero", zt::BuildArchive(s), Info(0) + "Invalid file: test.zim");
    s.files = 0;
    s.members = {{"a.txt", "data"}};
    refused("CountZeroWithRecord", zt::BuildArchive(s), Info(0) + "Invalid file: test.zim");
  }
  {
    ArchiveSpec s;
    s.files = 3;
    s.members = {{"a.txt", "AAAA"}, {"b.txt", "BBBBBB"}};
    v.push_back({"TableCutShort", zt::BuildArchive(s), Info(3) + "Error Reading File Table: 0\n", true, 3,
                 {"a.txt", "b.txt"}});
  }
  {
    ArchiveSpec s;
    s.files = 2;
    v.push_back({"TableMissing", zt::BuildArchive(s), Info(2) + "Error Reading File Table: 0\n", true, 2, {}});
    s.files = 1;
    v.push_back({"RecordHalfThere", zt::BuildArchive(s) + Bytes(136, 'r'),
                 Info(1) + "Error Reading File Table: 0\n", true, 1, {}});
  }
  {
    ArchiveSpec s;
    s.files = 0xFFFFFFFF;
    s.members = {{"only.txt", "x"}};
    v.push_back({"HugeCount", zt::BuildArchive(s), Info(4294967295UL) + "Error Reading File Table: 0\n", true,
                 0xFFFFFFFF, {"only.txt"}});
  }
  {
    ArchiveSpec s = TwoMembers();
    s.version = 65535;
    s.product = 40000;
    v.push_back({"NumbersShownUnsigned", zt::BuildArchive(s),
                 zt::InfoBlock("test.zim", 65535, 40000, 2, "product", "description"), true, 2,
                 {"one.txt", "two.txt"}});
  }
  {
    // Every text field filled to its last byte, and the padding byte after the
    // description set too: each copy must stop one byte short of its field's end.
    ArchiveSpec s;
    s.archiveName = std::string(50, 'A');
    s.productName = std::string(50, 'P');
    s.desc = std::string(255, 'D');
    s.members = {{std::string(260, 'N'), "x", 0x4E4E}, {std::string(259, 'M'), "y"}};
    Bytes b = Patched(zt::BuildArchive(s), 367, "X");
    v.push_back({"UnterminatedFields", b,
                 zt::InfoBlock(std::string(49, 'A'), 1, 2, 2, std::string(49, 'P'), std::string(254, 'D')), true, 2,
                 {std::string(259, 'N'), std::string(259, 'M')}});
  }
  return v;
}

class OpenTable : public Reader, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenTable, PrintsAndLoadsExactly) {
  const OpenCase& c = GetParam();
  std::string out;
  const CostGuard guard;
  PZIMOL_INFO p = Open(c.archive, &out);
  guard.Check("the open");
  EXPECT_EQ(out, c.out);
  ASSERT_EQ(p != nullptr, c.opens);
  if (p == nullptr) return;
  EXPECT_EQ(p->ulFiles, c.ulFiles);
  std::vector<std::string> names;
  PZIMOL_FILE_LIST prev = nullptr;
  for (PZIMOL_FILE_LIST e : Entries(p)) {
    names.emplace_back(e->szFileName);
    EXPECT_EQ(e->pPrevNode, prev);
    EXPECT_EQ(e->szData, nullptr) << "no data is read while the table loads";
    prev = e;
  }
  EXPECT_EQ(names, c.entryNames);
  EXPECT_EQ(CloseArchiveForRead(p), 1u);
}

INSTANTIATE_TEST_SUITE_P(Headers, OpenTable, ::testing::ValuesIn(OpenCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Reader, OpenCarriesEveryRecordField) {
  ArchiveSpec s;
  s.version = 7;
  s.product = 513;
  s.archiveName = "Name With Blanks";
  s.productName = "";
  s.desc = "d";
  s.members = {{"first.bin", "12345", 0xBEEF, 100, 3}, {"second.bin", "", 0, 0x12345678, 0}};
  std::string out;
  PZIMOL_INFO p = Open(zt::BuildArchive(s), &out);
  EXPECT_EQ(out, zt::InfoBlock("Name With Blanks", 7, 513, 2, "", "d"));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->usArchiveVersion, 7);
  EXPECT_EQ(p->usProductNumber, 513);
  EXPECT_STREQ(p->szArchiveName, "Name With Blanks");
  EXPECT_STREQ(p->szProductName, "");
  EXPECT_STREQ(p->szArchiveDesc, "d");
  const auto e = Entries(p);
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0]->usFileID, 0xBEEF);
  EXPECT_EQ(e[0]->ulOffset, 100u);
  EXPECT_EQ(e[0]->ulSize, 3u);
  EXPECT_EQ(e[1]->usFileID, 0);
  EXPECT_EQ(e[1]->ulOffset, 0x12345678u);
  EXPECT_EQ(e[1]->ulSize, 0u);
  EXPECT_EQ(e[1]->pNextNode, nullptr);
}

TEST_F(Reader, MissingArchiveOrDirectoryRefusedSilently) {
  PZIMOL_INFO p = reinterpret_cast<PZIMOL_INFO>(1);
  EXPECT_EQ(zt::CaptureStdout([&] { p = OpenArchiveForRead("test.zim"); }), "");
  EXPECT_EQ(p, nullptr);
  std::filesystem::create_directory("test.zim");
  p = reinterpret_cast<PZIMOL_INFO>(1);
  EXPECT_EQ(zt::CaptureStdout([&] { p = OpenArchiveForRead("test.zim"); }), "");
  EXPECT_EQ(p, nullptr);
}

// The archive is opened for reading only, so a file that this user cannot write (another
// user's, or on a read-only medium) opens and shows its block. Root may write anything, so
// as root the check runs in a child that has given up its privileges.
int ReadOnlyOpen() {
  if (std::FILE* f = std::fopen("test.zim", "rb")) {
    std::fclose(f);
  } else {
    return 10;  // not even readable: the check would prove nothing
  }
  PZIMOL_INFO p = nullptr;
  const std::string out = zt::CaptureStdout([&] { p = OpenArchiveForRead("test.zim"); });
  const bool bTable = p != nullptr && p->pBegEntry != nullptr && p->pBegEntry->pNextNode != nullptr;
  return (p != nullptr ? 0 : 1) | (out.empty() ? 2 : 0) | (bTable ? 0 : 4);
}

TEST_F(Reader, ReadOnlyArchiveOpens) {
  zt::WriteFile("test.zim", zt::BuildArchive(TwoMembers()));
  ASSERT_EQ(::chmod("test.zim", 0444), 0);
  if (::geteuid() != 0) {
    EXPECT_EQ(ReadOnlyOpen(), 0) << "1: refused, 2: printed nothing, 4: no table, 10: not readable";
    return;
  }
  // The scratch folder is root's; let the child in.
  ASSERT_EQ(::chmod(".", 0755), 0);
  std::fflush(stdout);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0 || ::geteuid() == 0) ::_exit(77);
    ::_exit(ReadOnlyOpen());
  }
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  if (WEXITSTATUS(st) == 77) GTEST_SKIP() << "cannot give up root here";
  EXPECT_EQ(WEXITSTATUS(st), 0) << "1: refused, 2: printed nothing, 4: no table, 10: not readable";
}

// ---------------------------------------------------------------------------------------
// Reading a member: where its data is taken from, and members that lie outside the file.

struct ReadCase {
  const char* name;
  ArchiveSpec layout;
  std::size_t entry;            // which entry to read
  std::int64_t fromPos = -1;    // where in the archive its bytes are; -1: the read fails
  std::size_t length = 0;       // how many bytes
};
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

std::vector<ReadCase> ReadCases() {
  std::vector<ReadCase> v;
  // 368 + 272 x 2: the data area of a two-member archive.
  constexpr std::int64_t kData2 = 912;
  v.push_back({"SecondOfTwo", TwoMembers(), 1, kData2 + 10, 5});
  {
    ArchiveSpec s = TwoMembers();
    s.members[1].offset = 0;  // not contiguous: the reader goes by the offset alone
    v.push_back({"OffsetIntoEarlierMember", s, 1, kData2, 5});
  }
  {
    ArchiveSpec s = TwoMembers();
    s.members[1].offset = 11;  // one byte short of the data area's end
    v.push_back({"RunsOneBytePastEnd", s, 1});
    s.members[1].offset = 5000;
    v.push_back({"StartsPastEnd", s, 1});
  }
  {
    ArchiveSpec s = TwoMembers();
    s.members[0].size = 0xFFFFFFF0;
    v.push_back({"SizeNear4GiB", s, 0});
    s.members[0].size = 0xFFFFFFFF;
    v.push_back({"SizeMax", s, 0});
  }
  {
    // Positions past 4 GiB lie past the end of every archive, even where 32 bits of them
    // would come round to bytes of the file. 640 + offset is 4 GiB, 0 in 32 bits.
    ArchiveSpec s;
    s.members = {{"wrap.bin", "abcd", 1, k4GiB - 640}};
    v.push_back({"PositionWrapsToStart", s, 0});
    // 640 + 0xFFFFFF00 is 4 GiB + 384 (384 in 32 bits, inside the table).
    s.members = {{"wrap.bin", std::string(600, 'w'), 1, 0xFFFFFF00, 512}};
    v.push_back({"PositionWrapsIntoTable", s, 0});
    // 640 + offset is 0xFFFFFFF0; with 0x20 bytes its end wraps to 0x10, inside the file.
    s.members = {{"wrap.bin", std::string(64, 'w'), 1, 0xFFFFFFF0 - 640, 0x20}};
    v.push_back({"EndWraps32Bits", s, 0});
    // No bytes: only the position counts, and it is past 4 GiB.
    s.members = {{"wrap.bin", "", 1, k4GiB - 640, 0}};
    v.push_back({"EmptyMemberPositionWraps", s, 0});
    // No bytes at the last 32-bit position: it reads, as one far past the end does.
    s.members = {{"edge.bin", "", 1, k4GiB - 641, 0}};
    v.push_back({"EmptyMemberAtLastPosition", s, 0, 0, 0});
  }
  {
    // 368 + 272 x 0xFFFFFFFF is past 4 GiB (96 in 32 bits: inside the header).
    ArchiveSpec s;
    s.files = 0xFFFFFFFF;
    s.productName = "0123456789012345678901234567890123456789";
    s.members = {{"only.bin", "zzzz"}};
    v.push_back({"HugeCountWrapsIntoHeader", s, 0});
  }
  {
    // Three counted, two there: the data area is placed after three records (1184), so
    // offset 0 is past the end, and offset 2^32 - 272 past 4 GiB (in 32 bits it would
    // land just behind the two records).
    ArchiveSpec s;
    s.files = 3;
    s.members = {{"a.txt", "AAAA"}, {"b.txt", "BBBBBB", 1, k4GiB - 272}};
    v.push_back({"CutTableCountsHeaderFiles", s, 0});
    v.push_back({"CutTableCountsHeaderFilesWrapped", s, 1});
  }
  {
    ArchiveSpec s = TwoMembers();
    s.members.push_back({"empty.dat", ""});
    v.push_back({"EmptyMemberAtEnd", s, 2, kData2 + 272 + 15, 0});
    s.members.insert(s.members.begin(), MemberSpec{"empty0.dat", ""});
    v.push_back({"EmptyMemberFirst", s, 0, kData2 + 544, 0});
  }
  {
    // No bytes lie past the end, wherever the offset points: an empty member reads.
    ArchiveSpec s = TwoMembers();
    s.members.push_back({"far.dat", "", 1, 0xFFFFF000});
    v.push_back({"EmptyMemberFarPastEnd", s, 2, 0, 0});
  }
  return v;
}

class ReadTable : public Reader, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadTable, ReadsFromItsPlaceOrFails) {
  const ReadCase& c = GetParam();
  const Bytes archive = zt::BuildArchive(c.layout);
  PZIMOL_INFO p = Open(archive);
  ASSERT_NE(p, nullptr);
  const auto e = Entries(p);
  ASSERT_LT(c.entry, e.size());
  std::string out;
  const CostGuard guard;
  PSZ data = Read(p, e[c.entry], &out);
  guard.Check("the read");
  if (c.fromPos < 0) {
    EXPECT_EQ(out, "Error Reading file.\n");
    EXPECT_EQ(data, nullptr);
    return;
  }
  EXPECT_EQ(out, "");
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(e[c.entry]->szData, data);
  ASSERT_EQ(e[c.entry]->ulSize, c.length);
  EXPECT_EQ(AsBytes(data, e[c.entry]->ulSize), archive.substr(static_cast<std::size_t>(c.fromPos), c.length));
}

INSTANTIATE_TEST_SUITE_P(Members, ReadTable, ::testing::ValuesIn(ReadCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The 4 GiB line, in a sparse archive longer than 4 GiB that holds every member whole:
// data lies in it up to a last byte at 0xFFFFFFFF and no further, and a member of no
// bytes needs only its position below the line.
TEST_F(Reader, NothingLiesPastFourGiB) {
  constexpr ULONG kLast = 0xFFFFFFFF - 368 - 272;  // the offset of position 0xFFFFFFFF
  const struct {
    ULONG offset, size;
    bool inArchive;
  } cases[] = {
      {kLast, 1, true},           // the last byte of 4 GiB
      {kLast - 4095, 4096, true},
      {0, kLast + 1, true},       // the whole data area up to the line
      {kLast, 2, false},          // one byte across it
      {kLast - 4095, 8192, false},
      {0xFFFFFF00, 512, false},   // starts past it (in 32 bits: inside the table)
      {kLast, 0, true},
      {kLast + 1, 0, false},      // no bytes, at 4 GiB
      {0xFFFFFFFF, 0xFFFFFFFF, false},
  };
  ArchiveSpec s;
  s.members = {{"m", ""}};
  const Bytes front = zt::BuildArchive(s);
  zt::MakeSparse("test.zim", k4GiB + 8192);
  {
    std::FILE* f = std::fopen("test.zim", "r+b");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(front.data(), 1, front.size(), f), front.size());
    ASSERT_EQ(std::fclose(f), 0);
  }
  zimol::OpenOutcome outcome;
  PZIMOL_INFO p = zimol::OpenArchive("test.zim", &outcome);
  ASSERT_NE(p, nullptr);
  for (const auto& c : cases) {
    EXPECT_EQ(zimol::DataInArchive(p, c.offset, c.size), c.inArchive) << c.offset << " " << c.size;
    EXPECT_EQ(DataAddressable(1, c.offset, c.size), c.inArchive) << c.offset << " " << c.size;
  }
  zimol::CloseArchive(p);
}

TEST_F(Reader, HandleStaysUsableAfterFailedRead) {
  ArchiveSpec s;
  s.members = {{"good1.txt", "first"}, {"bad.bin", "x", 1, 100000, 5}, {"good2.txt", "second", 1, 6}};
  PZIMOL_INFO p = OpenQuiet(s);
  ASSERT_NE(p, nullptr);
  const auto e = Entries(p);
  ASSERT_EQ(e.size(), 3u);
  std::string out;
  // Out of order on purpose: every read places the stream for itself.
  PSZ d2 = Read(p, e[2], &out);
  ASSERT_NE(d2, nullptr);
  EXPECT_EQ(AsBytes(d2, 6), "second");
  EXPECT_EQ(Read(p, e[1], &out), nullptr);
  EXPECT_EQ(out, "Error Reading file.\n");
  PSZ d0 = Read(p, e[0], &out);
  EXPECT_EQ(out, "");
  ASSERT_NE(d0, nullptr);
  EXPECT_EQ(AsBytes(d0, 5), "first");
  EXPECT_EQ(Read(p, e[1], &out), nullptr);
  d2 = Read(p, e[2], &out);
  EXPECT_EQ(out, "");
  ASSERT_NE(d2, nullptr);
  EXPECT_EQ(AsBytes(d2, 6), "second");
}

// The file shrinks under the open handle: only the read itself can tell. The first
// member is large, so that the second lies beyond what the stream has buffered.
TEST_F(Reader, ArchiveCutAfterOpen) {
  ArchiveSpec s;
  const std::string big(20000, 'b');
  s.members = {{"big.bin", big}, {"small.txt", "small"}};
  PZIMOL_INFO p = OpenQuiet(s);
  ASSERT_NE(p, nullptr);
  std::filesystem::resize_file("test.zim", 912 + 20002);
  const auto e = Entries(p);
  std::string out;
  EXPECT_EQ(Read(p, e[1], &out), nullptr);
  EXPECT_EQ(out, "Error Reading file.\n");
  PSZ d = Read(p, e[0], &out);
  EXPECT_EQ(out, "");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(AsBytes(d, 20000), big);
}

TEST_F(Reader, SameEntryTwiceGivesTwoBuffers) {
  PZIMOL_INFO p = OpenQuiet(TwoMembers());
  ASSERT_NE(p, nullptr);
  PZIMOL_FILE_LIST e = p->pBegEntry;
  std::string out;
  PSZ first = Read(p, e, &out);
  ASSERT_NE(first, nullptr);
  PSZ second = Read(p, e, &out);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  EXPECT_EQ(e->szData, second);
  EXPECT_EQ(AsBytes(first, 10), "0123456789");
  EXPECT_EQ(AsBytes(second, 10), "0123456789");
  // The lookup reads again as well.
  PSZ third = Get(p, "one.txt", &out);
  ASSERT_NE(third, nullptr);
  EXPECT_NE(third, first);
  EXPECT_NE(third, second);
  EXPECT_EQ(e->szData, third);
  EXPECT_EQ(AsBytes(first, 10), "0123456789");
}

TEST_F(Reader, LookupIgnoresCase) {
  ArchiveSpec s;
  s.members = {{"dir/Test3.Txt", "three"}, {"other", "o"}};
  PZIMOL_INFO p = OpenQuiet(s);
  ASSERT_NE(p, nullptr);
  for (const char* name : {"dir/Test3.Txt", "DIR/TEST3.TXT", "dir/test3.txt"}) {
    std::string out;
    PSZ d = Get(p, name, &out);
    EXPECT_EQ(out, "") << name;
    ASSERT_NE(d, nullptr) << name;
    EXPECT_EQ(AsBytes(d, 5), "three") << name;
    EXPECT_EQ(GetFileSizeFromArchive(p, name), 5u) << name;
  }
  // Case only: a name that is a prefix, or has a different separator, is no match.
  for (const char* name : {"dir/Test3", "dir\\Test3.Txt", "dir/Test3.Txt ", ""}) {
    std::string out;
    EXPECT_EQ(Get(p, name, &out), nullptr) << name;
    EXPECT_EQ(out, "") << name;
    EXPECT_EQ(GetFileSizeFromArchive(p, name), 0u) << name;
  }
}

TEST_F(Reader, FirstOfNamesDifferingInCaseWins) {
  ArchiveSpec s;
  s.members = {{"a.txt", "aa"}, {"Readme.TXT", "first"}, {"README.txt", "the second"}};
  PZIMOL_INFO p = OpenQuiet(s);
  ASSERT_NE(p, nullptr);
  // Even the exact spelling of the later entry finds the earlier one.
  for (const char* name : {"readme.txt", "README.txt", "Readme.TXT"}) {
    std::string out;
    PSZ d = Get(p, name, &out);
    ASSERT_NE(d, nullptr) << name;
    EXPECT_EQ(AsBytes(d, 5), "first") << name;
    EXPECT_EQ(GetFileSizeFromArchive(p, name), 5u) << name;
  }
  EXPECT_EQ(Entries(p)[2]->szData, nullptr) << "the later entry is never read";
}

TEST_F(Reader, SizeLookupIsZeroForMissingAndEmpty) {
  ArchiveSpec s;
  s.members = {{"empty.dat", ""}, {"full.dat", "1234"}, {"huge.dat", "", 1, 0, 0xFFFFFFFF}};
  PZIMOL_INFO p = OpenQuiet(s);
  ASSERT_NE(p, nullptr);
  std::string out = zt::CaptureStdout([&] {
    EXPECT_EQ(GetFileSizeFromArchive(p, "missing.dat"), 0u);
    EXPECT_EQ(GetFileSizeFromArchive(p, "empty.dat"), 0u);
    EXPECT_EQ(GetFileSizeFromArchive(p, "full.dat"), 4u);
    // The size comes from the table alone; nothing is read.
    EXPECT_EQ(GetFileSizeFromArchive(p, "huge.dat"), 0xFFFFFFFFu);
  });
  EXPECT_EQ(out, "");
  for (PZIMOL_FILE_LIST e : Entries(p)) EXPECT_EQ(e->szData, nullptr);
  // An empty member reads without a word and yields a pointer; a missing one yields null.
  PSZ d = Get(p, "EMPTY.DAT", &out);
  EXPECT_EQ(out, "");
  EXPECT_NE(d, nullptr);
  EXPECT_EQ(Get(p, "missing.dat", &out), nullptr);
  EXPECT_EQ(out, "");
}

TEST_F(Reader, EverythingStaysReadableAfterClose) {
  ArchiveSpec s = TwoMembers();
  s.archiveName = "kept.zim";
  PZIMOL_INFO p = OpenQuiet(s);
  ASSERT_NE(p, nullptr);
  const auto e = Entries(p);
  std::string out;
  PSZ d0 = Read(p, e[0], &out);
  PSZ d1 = Get(p, "TWO.TXT", &out);
  ASSERT_NE(d0, nullptr);
  ASSERT_NE(d1, nullptr);
  EXPECT_EQ(CloseArchiveForRead(p), 1u);
  // The archive itself may go; what was handed out does not depend on it.
  std::filesystem::remove("test.zim");
  EXPECT_EQ(p->ulFiles, 2u);
  EXPECT_EQ(p->usArchiveVersion, 1);
  EXPECT_EQ(p->usProductNumber, 2);
  EXPECT_STREQ(p->szArchiveName, "kept.zim");
  EXPECT_STREQ(p->szProductName, "product");
  EXPECT_STREQ(p->szArchiveDesc, "description");
  EXPECT_STREQ(e[0]->szFileName, "one.txt");
  EXPECT_STREQ(e[1]->szFileName, "two.txt");
  EXPECT_EQ(e[0]->ulSize, 10u);
  EXPECT_EQ(e[1]->ulSize, 5u);
  EXPECT_EQ(e[0]->szData, d0);
  EXPECT_EQ(e[1]->szData, d1);
  EXPECT_EQ(AsBytes(d0, 10), "0123456789");
  EXPECT_EQ(AsBytes(d1, 5), "abcde");
  EXPECT_EQ(GetFileSizeFromArchive(p, "one.txt"), 10u);
}

}  // namespace
