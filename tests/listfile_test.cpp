// The list file: GetParm's cutting and blank stripping, and ProcessListFile's reading of
// KEY=value lines into the writer settings and the input list.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "listfile.h"
#include "support.h"

namespace {

using namespace std::string_literals;

// ---------------------------------------------------------------------------------------
// GetParm

struct ParmCase {
  std::string line;
  USHORT iParam;
  char cTok;
  BOOL bRet;
  std::optional<std::string> buf;  // nullopt: the buffer is not touched
};

// Lines as ProcessListFile hands them over: the line end has become a blank.
const ParmCase kParmCases[] = {
    {"FILE_NAME=a.txt ", 1, '=', TRUE, "FILE_NAME"},
    {"FILE_NAME=a.txt ", 2, '=', TRUE, "a.txt"},
    {"FILE_NAME = a.txt ", 1, '=', TRUE, "FILE_NAME"},
    {"FILE_NAME = a.txt ", 2, '=', TRUE, "a.txt"},
    {"file_name=A.TXT ", 1, '=', TRUE, "file_name"},
    {"file_name=A.TXT ", 2, '=', TRUE, "A.TXT"},
    {"FILE_NAME=my file.txt ", 2, '=', TRUE, "myfile.txt"},
    {"FILE_NAME = my file.txt ", 2, '=', TRUE, "my file.txt"},
    {"ARCHIVE_DESC=My test  archive ", 2, '=', TRUE, "Mytest  archive"},
    {"ARCHIVE_DESC = My test  archive ", 2, '=', TRUE, "My test  archive"},
    {"FILE _NAME=x ", 1, '=', TRUE, "FILE_NAME"},
    {"FILE NAME=x ", 1, '=', TRUE, "FILENAME"},
    {"ARCHIVE_DESC=a=b ", 2, '=', TRUE, "a"},
    {"ARCHIVE_DESC=a=b ", 3, '=', TRUE, "b"},
    {"ARCHIVE_VERSION=1 0 ", 2, '=', TRUE, "10"},
    {"ARCHIVE_VERSION = 1 0 ", 2, '=', TRUE, "1 0"},
    {"=x ", 1, '=', FALSE, ""},
    {"=x ", 2, '=', TRUE, "x"},
    // The parameter asked for does not exist: nothing is written.
    {"FILE_NAME ", 2, '=', FALSE, std::nullopt},
    {"a=b ", 3, '=', FALSE, std::nullopt},
    {"", 2, '=', FALSE, std::nullopt},
    // It exists but is empty, or only blanks.
    {"KEY=", 2, '=', FALSE, ""},
    {"KEY=    ", 2, '=', FALSE, ""},
    {"", 1, '=', FALSE, ""},
    // Only blanks are stripped; a tab is text.
    {"KEY=\tv\t ", 2, '=', TRUE, "\tv\t"},
    // One run of blanks goes, wherever it stands; later runs stay, apart from the end.
    {"  lead  mid  end  ", 1, '=', TRUE, "lead  mid  end"},
    {"a  b  c", 1, '=', TRUE, "ab  c"},
    {"abc   ", 1, '=', TRUE, "abc"},
    {"x,y z,w", 2, ',', TRUE, "yz"},
    {"x,y z,w", 3, ',', TRUE, "w"},
};

void PrintTo(const ParmCase& c, std::ostream* os) {
  *os << ::testing::PrintToString(c.line) << " #" << c.iParam << " '" << c.cTok << "'";
}

class GetParmCases : public ::testing::TestWithParam<ParmCase> {};

TEST_P(GetParmCases, CutsAndStrips) {
  const ParmCase& c = GetParam();
  std::vector<char> line(c.line.begin(), c.line.end());
  line.push_back('\0');
  char buf[64];
  std::memset(buf, 'Q', sizeof buf);

  const BOOL bRet = GetParm(buf, line.data(), c.iParam, static_cast<UCHAR>(c.cTok));

  EXPECT_EQ(bRet, c.bRet);
  if (c.buf) {
    EXPECT_EQ(std::string(buf), *c.buf);
    // Nothing is written behind the copy of the raw parameter and its terminator.
    std::size_t start = 0;
    for (USHORT i = 1; i < c.iParam; ++i) start = c.line.find(c.cTok, start) + 1;
    const std::size_t end = std::min(c.line.find(c.cTok, start), c.line.size());
    const std::size_t n = end - start + 1;
    EXPECT_EQ(std::string(buf + n, sizeof buf - n), std::string(sizeof buf - n, 'Q'));
  } else {
    EXPECT_EQ(std::string(buf, sizeof buf), std::string(sizeof buf, 'Q'));
  }
  EXPECT_EQ(std::string(line.data()), c.line) << "the line was changed";
}

INSTANTIATE_TEST_SUITE_P(, GetParmCases, ::testing::ValuesIn(kParmCases));

TEST(LoadParm, StoresNewStringOrLeavesPointer) {
  char line[] = "KEY = some value ";
  PSZ psz = nullptr;
  ASSERT_EQ(LoadParm(&psz, line, 2, '='), TRUE);
  ASSERT_NE(psz, nullptr);
  EXPECT_STREQ(psz, "some value");
  std::free(psz);

  char sentinel[] = "unchanged";
  psz = sentinel;
  EXPECT_EQ(LoadParm(&psz, line, 3, '='), FALSE);
  EXPECT_EQ(psz, sentinel);
  char empty[] = "KEY=   ";
  EXPECT_EQ(LoadParm(&psz, empty, 2, '='), FALSE);
  EXPECT_EQ(psz, sentinel);

  std::string at = "K=" + std::string(259, 'v');
  ASSERT_EQ(LoadParm(&psz, at.data(), 2, '='), TRUE);
  EXPECT_EQ(std::string(psz), std::string(259, 'v'));
  std::free(psz);
  psz = sentinel;
  std::string over = "K=" + std::string(260, 'v');
  EXPECT_EQ(LoadParm(&psz, over.data(), 2, '='), FALSE);
  EXPECT_EQ(psz, sentinel);
}

// ---------------------------------------------------------------------------------------
// ProcessListFile

const std::string kNoArchive = "The Name of the Archive must be entered.\n";
const std::string kNoFile = "At least one file name must be entered.\n";
std::string TooLong(const std::string& key, unsigned limit) {
  return "Value too long for " + key + ": at most " + std::to_string(limit) + " characters.\n";
}

struct Settings {
  std::string archive = "\n";
  std::string product = "\n";
  std::string desc = "\n";
  unsigned version = 0;
  unsigned number = 0;
  std::vector<std::string> files = {};
  bool operator==(const Settings&) const = default;
};

void PrintTo(const Settings& s, std::ostream* os) {
  *os << "{archive=" << ::testing::PrintToString(s.archive) << " product=" << ::testing::PrintToString(s.product)
      << " desc=" << ::testing::PrintToString(s.desc) << " version=" << s.version << " number=" << s.number
      << " files=" << ::testing::PrintToString(s.files) << "}";
}

Settings Current() {
  Settings s{g_szArchiveName, g_szProductName, g_szArchiveDesc, g_usArchiveVersion, g_usProductNumber, {}};
  for (PFILE_LIST p = pBegFileList; p != nullptr; p = p->pNextNode) s.files.emplace_back(p->szFileName);
  return s;
}

class ListFile : public zt::ScratchDir {
 protected:
  void SetUp() override {
    zt::ScratchDir::SetUp();
    ResetListFile();
  }
  void TearDown() override {
    ResetListFile();
    zt::ScratchDir::TearDown();
  }
  // Reads content as a list file; returns what was printed.
  std::string Process(const std::string& content, UCHAR* pRet) {
    zt::WriteFile("list.lst", content);
    return zt::CaptureStdout([&] { *pRet = ProcessListFile("list.lst"); });
  }
};

struct ListCase {
  std::string label;
  std::string content;
  std::string out;
  int ret;
  Settings after;
};
void PrintTo(const ListCase& c, std::ostream* os) { *os << c.label; }

const std::string kHead = "ARCHIVE_FILENAME=t.zim\n";
const std::string kFull =
    "ARCHIVE_FILENAME = t.zim\nARCHIVE_VERSION=3\nPRODUCT_NAME = The Product\nPRODUCT_NUMBER=4\n"
    "ARCHIVE_DESC = A description  here\nFILE_NAME=a.txt\nFILE_NAME = dir/b c.txt\n";
const Settings kFullSettings{"t.zim", "The Product", "A description  here", 3, 4, {"a.txt", "dir/b c.txt"}};

std::string ToCrLf(const std::string& s) {
  std::string r;
  for (char c : s) {
    if (c == '\n') r += '\r';
    r += c;
  }
  return r;
}

std::vector<ListCase> ListCases() {
  std::vector<ListCase> v = {
      {"Complete", kFull, "", 1, kFullSettings},
      {"CompleteCrLf", ToCrLf(kFull), "", 1, kFullSettings},
      {"LastLineWithoutLineEnd", kHead + "FILE_NAME=last", "", 1, {.archive = "t.zim", .files = {"last"}}},
      {"Empty", "", kNoArchive, 0, {}},
      {"NoFileName", kHead, kNoFile, 0, {.archive = "t.zim"}},
      {"NoArchiveName", "FILE_NAME=a\n", kNoArchive, 0, {.files = {"a"}}},
      {"Neither", "PRODUCT_NAME=p\n", kNoArchive, 0, {.product = "p"}},
      {"EmptyArchiveName", "ARCHIVE_FILENAME=\nFILE_NAME=a\n", kNoArchive, 0, {.archive = "", .files = {"a"}}},
      {"BlankArchiveName", "ARCHIVE_FILENAME=   \nFILE_NAME=a\n", kNoArchive, 0, {.archive = "", .files = {"a"}}},
      {"LastArchiveNameWins", "ARCHIVE_FILENAME=one.zim\nFILE_NAME=a\nARCHIVE_FILENAME=two.zim\n", "", 1,
       {.archive = "two.zim", .files = {"a"}}},
      {"LaterEmptyArchiveNameWins", "ARCHIVE_FILENAME=one.zim\nFILE_NAME=a\nARCHIVE_FILENAME=\n", kNoArchive, 0,
       {.archive = "", .files = {"a"}}},
      {"SameFileNameTwice", kHead + "FILE_NAME=a\nFILE_NAME=b\nFILE_NAME=a\n", "", 1,
       {.archive = "t.zim", .files = {"a", "b", "a"}}},
      {"EmptyFileNameCounts", kHead + "FILE_NAME=\n", "", 1, {.archive = "t.zim", .files = {""}}},
      {"SettingsAfterFileNames", "FILE_NAME=a\nPRODUCT_NUMBER=9\n" + kHead, "", 1,
       {.archive = "t.zim", .number = 9, .files = {"a"}}},
      {"LastSettingWins",
       kHead + "FILE_NAME=a\nPRODUCT_NAME=first\nPRODUCT_NAME=second\nARCHIVE_VERSION=1\nARCHIVE_VERSION=2\n"
               "PRODUCT_NUMBER=5\nPRODUCT_NUMBER=\nARCHIVE_DESC=d\nARCHIVE_DESC=\n",
       "", 1, {.archive = "t.zim", .product = "second", .desc = "", .version = 2, .number = 0, .files = {"a"}}},
      {"Comments", "#ARCHIVE_FILENAME=c.zim\n" + kHead + "#FILE_NAME=x\nFILE_NAME=a\n#PRODUCT_NAME=p\n", "", 1,
       {.archive = "t.zim", .files = {"a"}}},
      {"CommentedArchiveNameIsNotRead", "#ARCHIVE_FILENAME=t.zim\nFILE_NAME=a\n", kNoArchive, 0, {.files = {"a"}}},
      {"HashBehindBlankOrTabMatchesNoKey", kHead + " #FILE_NAME=x\n\t#FILE_NAME=y\nFILE_NAME=a\n", "", 1,
       {.archive = "t.zim", .files = {"a"}}},
      {"KeysInAnyCase", "archive_filename=T.ZIM\nFile_Name=A.TXT\nproduct_NAME=MiXed\narchive_version=7\n", "", 1,
       {.archive = "T.ZIM", .product = "MiXed", .version = 7, .files = {"A.TXT"}}},
      {"TabsAroundEquals", "ARCHIVE_FILENAME\t=\tt.zim\nFILE_NAME\t=\ta.txt\nPRODUCT_NAME = x\ty\n", "", 1,
       {.archive = "t.zim", .product = "x y", .files = {"a.txt"}}},
      {"OtherControlCharactersBecomeBlanks", kHead + "FILE_NAME = a\x01\x1f" "b\n", "", 1,
       {.archive = "t.zim", .files = {"a  b"}}},
      {"HighBytesStay", kHead + "FILE_NAME=\xE4\xFF\x80.txt\n", "", 1,
       {.archive = "t.zim", .files = {"\xE4\xFF\x80.txt"}}},
      {"NulEndsLine", kHead + "FILE_NAME=ab\0cd\nPRODUCT_NAME=p\0q=r\n"s, "", 1,
       {.archive = "t.zim", .product = "p", .files = {"ab"}}},
      {"NulFirstIsBlankLine", kHead + "\0FILE_NAME=x\nFILE_NAME=a\n"s, "", 1, {.archive = "t.zim", .files = {"a"}}},
      {"IgnoredLines", kHead + "\n\n   \nFOO=bar\nFILE NAME=x\n=y\nFILE_NAMES=z\nFILE_NAME=a\n", "", 1,
       {.archive = "t.zim", .files = {"a"}}},
      {"ExampleFileNames",
       kHead + "FILE_NAME=a.txt\nFILE_NAME = a.txt\nfile_name=A.TXT\nFILE_NAME=my file.txt\n"
               "FILE_NAME = my file.txt\nFILE _NAME=x\n",
       "", 1, {.archive = "t.zim", .files = {"a.txt", "a.txt", "A.TXT", "myfile.txt", "my file.txt", "x"}}},
      {"ExampleDescWithoutLeadingBlank", kHead + "FILE_NAME=a\nARCHIVE_DESC=My test  archive\n", "", 1,
       {.archive = "t.zim", .desc = "Mytest  archive", .files = {"a"}}},
      {"ExampleDescWithLeadingBlank", kHead + "FILE_NAME=a\nARCHIVE_DESC = My test  archive\n", "", 1,
       {.archive = "t.zim", .desc = "My test  archive", .files = {"a"}}},
      {"ExampleDescSecondEquals", kHead + "FILE_NAME=a\nARCHIVE_DESC=a=b\n", "", 1,
       {.archive = "t.zim", .desc = "a", .files = {"a"}}},
      {"ExampleVersionInnerBlank", kHead + "FILE_NAME=a\nARCHIVE_VERSION=1 0\n", "", 1,
       {.archive = "t.zim", .version = 10, .files = {"a"}}},
      {"ExampleVersionLeadingBlank", kHead + "FILE_NAME=a\nARCHIVE_VERSION = 1 0\n", "", 1,
       {.archive = "t.zim", .version = 1, .files = {"a"}}},
  };

  // A key is at most 199 characters before its blanks are stripped; a longer one names
  // no key even when stripping would leave a known one.
  v.push_back({"KeyOf199CharactersCounts", kHead + "FILE_NAME" + std::string(190, ' ') + "=a\n", "", 1,
               {.archive = "t.zim", .files = {"a"}}});
  v.push_back({"KeyOver199CharactersMatchesNone", kHead + "FILE_NAME" + std::string(191, ' ') + "=a\n", kNoFile, 0,
               {.archive = "t.zim"}});

  // A line of more than 999 characters arrives in pieces of 999. The "x" is the 999th
  // character of the first piece; the second piece starts with the FILE_NAME key.
  {
    std::string first = "PRODUCT_NAME=p";
    first += std::string(998 - first.size(), ' ') + "x";
    v.push_back({"LongLineInPieces", kHead + first + "FILE_NAME=b\n", "", 1,
                 {.archive = "t.zim", .product = "px", .files = {"b"}}});
    // Three pieces: 999, 999 and the rest.
    std::string three = "PRODUCT_NUMBER=1" + std::string(999 - 16, ' ') + "ARCHIVE_VERSION=2" +
                        std::string(999 - 17, ' ') + "FILE_NAME=c\n";
    v.push_back({"LongLineInThreePieces", kHead + three, "", 1,
                 {.archive = "t.zim", .version = 2, .number = 1, .files = {"c"}}});
    // Only the first piece of a long comment is skipped.
    std::string comment = "#" + std::string(998, 'c') + "FILE_NAME=piece\n";
    v.push_back({"LongCommentOnlyFirstPieceSkipped", kHead + comment, "", 1,
                 {.archive = "t.zim", .files = {"piece"}}});
  }

  // The list file is read in blocks of 64 KiB: a line that a block's end cuts arrives
  // whole, and so does a 999-character piece of a longer line.
  {
    constexpr std::size_t kBlock = std::size_t{64} << 10;
    // Comment lines up to `to` bytes of content.
    auto pad = [](std::string& content, std::size_t to) {
      while (content.size() < to) {
        const std::size_t line = std::min<std::size_t>(to - content.size(), 900);
        content += line == 1 ? "\n" : "#" + std::string(line - 2, 'c') + "\n";
      }
    };
    std::string content = kHead;
    pad(content, kBlock - 5);
    content += "FILE_NAME=across\n";
    std::string first = "PRODUCT_NAME=p";
    first += std::string(998 - first.size(), ' ') + "x";
    pad(content, 2 * kBlock - 500);
    content += first + "FILE_NAME=b\n";
    pad(content, 3 * kBlock - 4);
    content += "FILE_NAME=last";  // no newline at the end
    v.push_back({"LinesAcrossBlocks", content, "", 1,
                 {.archive = "t.zim", .product = "px", .files = {"across", "b", "last"}}});
  }

  // Values at and over their limits. Over the limit, reading stops at that line: the
  // PRODUCT_NUMBER line after it is not read and neither final check is made.
  struct Limit {
    const char* key;
    unsigned limit;
  };
  const Limit limits[] = {{"ARCHIVE_FILENAME", 49}, {"PRODUCT_NAME", 49},   {"ARCHIVE_DESC", 254},
                          {"FILE_NAME", 254},       {"ARCHIVE_VERSION", 254}, {"PRODUCT_NUMBER", 254}};
  for (const Limit& l : limits) {
    const std::string key = l.key;
    const bool bNumber = key == "ARCHIVE_VERSION" || key == "PRODUCT_NUMBER";
    // A number of that many characters: zeros and a 7 at the end.
    auto value = [&](unsigned n) { return bNumber ? std::string(n - 1, '0') + "7" : std::string(n, 'v'); };
    const std::string base = "ARCHIVE_FILENAME=t.zim\nFILE_NAME=a\n";

    Settings at{.archive = "t.zim", .files = {"a"}};
    if (key == "ARCHIVE_FILENAME") at.archive = value(l.limit);
    if (key == "PRODUCT_NAME") at.product = value(l.limit);
    if (key == "ARCHIVE_DESC") at.desc = value(l.limit);
    if (key == "FILE_NAME") at.files.push_back(value(l.limit));
    if (key == "ARCHIVE_VERSION") at.version = 7;
    if (key == "PRODUCT_NUMBER") at.number = 7;
    // Blanks around the value do not count.
    v.push_back({key + "AtLimit", base + key + " =  " + value(l.limit) + "   \n", "", 1, at});

    Settings over{.archive = "t.zim", .files = {"a"}};
    v.push_back({key + "OverLimit", base + key + "=" + value(l.limit + 1) + "\nPRODUCT_NUMBER=3\n",
                 TooLong(key, l.limit), 0, over});

    // Also when no archive name or file name has been read yet: no final-check message.
    std::string lower = key;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    v.push_back({key + "OverLimitLowerCaseKey", lower + "=" + value(l.limit + 1) + "\n" + base,
                 TooLong(key, l.limit), 0, {}});

    // A key without "=" is ignored: no node, no setting changed.
    const std::string set =
        "ARCHIVE_FILENAME=t.zim\nARCHIVE_VERSION=5\nPRODUCT_NAME=p\nPRODUCT_NUMBER=6\nARCHIVE_DESC=d\nFILE_NAME=a\n";
    const Settings kept{"t.zim", "p", "d", 5, 6, {"a"}};
    v.push_back({key + "WithoutEquals", set + key + "\n", "", 1, kept});
    v.push_back({key + "WithoutEqualsBlanks", set + "  " + lower + "  \n", "", 1, kept});
  }
  v.push_back({"FileNameWithoutEqualsAddsNothing", kHead + "FILE_NAME\n", kNoFile, 0, {.archive = "t.zim"}});
  v.push_back({"ArchiveNameWithoutEqualsSetsNothing", "FILE_NAME=a\nARCHIVE_FILENAME\n", kNoArchive, 0,
               {.files = {"a"}}});
  // A value that only fits once the first run of blanks has gone.
  v.push_back({"BlankRunNotCounted", "ARCHIVE_FILENAME=" + std::string(25, 'a') + std::string(10, ' ') +
                                         std::string(24, 'b') + "\nFILE_NAME=a\n",
               "", 1, {.archive = std::string(25, 'a') + std::string(24, 'b'), .files = {"a"}}});
  // A value too long in a line too long: the first piece already says so.
  v.push_back({"TooLongInLongLine", kHead + "FILE_NAME=" + std::string(1500, 'f') + "\nFILE_NAME=a\n",
               TooLong("FILE_NAME", 254), 0, {.archive = "t.zim"}});
  // A too-long value leaves the setting as it was; it is not cut to fit.
  v.push_back({"TooLongKeepsEarlierValue", kHead + "FILE_NAME=a\nPRODUCT_NAME=old\nPRODUCT_NAME=" +
                                               std::string(60, 'n') + "\n",
               TooLong("PRODUCT_NAME", 49), 0, {.archive = "t.zim", .product = "old", .files = {"a"}}});
  return v;
}

class ListFileCases : public ListFile, public ::testing::WithParamInterface<ListCase> {};

TEST_P(ListFileCases, OutputResultAndSettings) {
  const ListCase& c = GetParam();
  UCHAR ret = 2;
  const std::string out = Process(c.content, &ret);
  EXPECT_EQ(out, c.out);
  EXPECT_EQ(ret, c.ret);
  EXPECT_EQ(Current(), c.after);
}

INSTANTIATE_TEST_SUITE_P(, ListFileCases, ::testing::ValuesIn(ListCases()),
                         [](const auto& info) { return info.param.label; });

TEST_F(ListFile, NumbersKeepTheLow16Bits) {
  struct Num {
    std::string text;
    unsigned value;
  };
  const Num nums[] = {
      {"7", 7},         {"-1", 65535},       {"65536", 0},        {"65535", 65535},
      {"12abc", 12},    {"abc", 0},          {"", 0},             {"+5", 5},
      {"-65536", 0},    {"4294967296", 0},   {"4294967297", 1},   {"123456789012", 123456789012ull % 65536},
      {"-4294967297", 65535},
      {std::string(200, '9'), 65535},  // 10^200 - 1, and 10^200 is a multiple of 2^16
  };
  for (const char* key : {"ARCHIVE_VERSION", "PRODUCT_NUMBER"}) {
    for (const Num& n : nums) {
      SCOPED_TRACE(std::string(key) + "=" + n.text);
      ResetListFile();
      UCHAR ret = 2;
      // The other number is set first, to see that only the named one changes.
      const std::string other = std::string(key) == "ARCHIVE_VERSION" ? "PRODUCT_NUMBER" : "ARCHIVE_VERSION";
      EXPECT_EQ(Process(kHead + "FILE_NAME=a\n" + other + "=42\n" + key + "=" + n.text + "\n", &ret), "");
      EXPECT_EQ(ret, 1);
      const unsigned mine = std::string(key) == "ARCHIVE_VERSION" ? g_usArchiveVersion : g_usProductNumber;
      const unsigned theirs = std::string(key) == "ARCHIVE_VERSION" ? g_usProductNumber : g_usArchiveVersion;
      EXPECT_EQ(mine, n.value);
      EXPECT_EQ(theirs, 42u);
    }
  }
}

TEST_F(ListFile, MissingFileSaysSoOnTheSameLine) {
  UCHAR ret = 2;
  const std::string out = zt::CaptureStdout([&] { ret = ProcessListFile("no such.lst"); });
  EXPECT_EQ(out, "Unable to open profile file: no such.lst" + kNoArchive);
  EXPECT_EQ(ret, 0);
  EXPECT_EQ(Current(), Settings{});
}

TEST_F(ListFile, FolderAsListFileReadsNoLine) {
  std::filesystem::create_directory("folder.lst");
  UCHAR ret = 2;
  const std::string out = zt::CaptureStdout([&] { ret = ProcessListFile("folder.lst"); });
  EXPECT_EQ(out, kNoArchive);
  EXPECT_EQ(ret, 0);
}

TEST_F(ListFile, LongListFilePath) {
  // The path is not copied into a fixed array: one far longer than 259 characters works.
  std::string path;
  for (int i = 0; i < 6; ++i) {
    path += std::string(100, static_cast<char>('a' + i));
    std::filesystem::create_directory(path);
    path += "/";
  }
  path += "list.lst";
  zt::WriteFile(path, kHead + "FILE_NAME=a\n");
  UCHAR ret = 2;
  EXPECT_EQ(zt::CaptureStdout([&] { ret = ProcessListFile(path.c_str()); }), "");
  EXPECT_EQ(ret, 1);
  EXPECT_EQ(Current(), (Settings{.archive = "t.zim", .files = {"a"}}));
}

TEST_F(ListFile, ResetGivesStartingValues) {
  UCHAR ret = 2;
  Process(kFull, &ret);
  ASSERT_EQ(ret, 1);
  ResetListFile();
  EXPECT_EQ(Current(), Settings{});
  // The text settings are "\n" followed by zeros.
  EXPECT_EQ(std::string(g_szArchiveDesc, sizeof g_szArchiveDesc), std::string(1, '\n').append(254, '\0'));
}

}  // namespace
