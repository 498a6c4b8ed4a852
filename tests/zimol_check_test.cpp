// zimol check, run for real in a scratch folder on archives built byte by byte, one for
// each problem it names: its report on standard output byte for byte, whether it
// complains on standard error, and its exit status.
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support.h"

namespace {

using namespace std::string_literals;
using zt::ArchiveSpec;
using zt::Bytes;
using zt::MemberSpec;

// Two members back to back and an empty one between them: sound.
ArchiveSpec Sound() {
  ArchiveSpec a;
  a.archiveName = "t.zim";
  a.members = {{"a.txt", "hello\n"}, {"e", ""}, {"dir/b.txt", "world!!\n"}};
  return a;
}

// Sound() changed by `change`.
std::function<Bytes()> With(std::function<void(ArchiveSpec&)> change) {
  return [change] {
    ArchiveSpec a = Sound();
    change(a);
    return zt::BuildArchive(a);
  };
}

struct CheckCase {
  const char* label;
  std::function<Bytes()> archive;
  std::string out;
  int status;
  std::vector<std::string> args = {};  // before the archive's path
};

const std::vector<CheckCase>& Cases() {
  static const std::vector<CheckCase> cases = {
      {"Sound", [] { return zt::BuildArchive(Sound()); }, "", 0},
      {"SoundVerbose", [] { return zt::BuildArchive(Sound()); }, "t.zim: 3 members, 14 bytes of data, no problems\n",
       0, {"-v"}},
      // A member of no bytes reads nothing, wherever its offset points.
      {"EmptyMemberAnywhere",
       With([](ArchiveSpec& a) {
         a.members[1].offset = 100000;
         a.members[2].offset = 6;
       }),
       "", 0},
      {"NoMembers", With([](ArchiveSpec& a) { a.members.clear(); }), "archive: the header counts no members\n", 1},
      {"NoMembersAndBytes",
       [] {
         ArchiveSpec a = Sound();
         a.members.clear();
         return zt::BuildArchive(a) + "junk";
       },
       "archive: the header counts no members\narchive: 4 bytes after the header\n", 1},
      {"UnterminatedHeaderText",
       With([](ArchiveSpec& a) {
         a.archiveName = std::string(50, 'n');
         a.productName = std::string(50, 'p');
         a.desc = std::string(255, 'd');
       }),
       "archive: the archive name has no terminator\narchive: the product name has no terminator\n"
       "archive: the description has no terminator\n",
       1},
      // Text fields one byte short of their width are sound.
      {"HeaderTextFillingItsField",
       With([](ArchiveSpec& a) {
         a.archiveName = std::string(49, 'n');
         a.productName = std::string(49, 'p');
         a.desc = std::string(254, 'd');
         a.members[0].name = std::string(200, 'm') + "/" + std::string(58, 'm');
       }),
       "", 0},
      // The name is shown as every program takes it: cut to the field's width less one.
      {"UnterminatedName",
       With([](ArchiveSpec& a) { a.members[0].name = std::string(200, 'm') + "/" + std::string(59, 'm'); }),
       "member 1 \"" + std::string(200, 'm') + "/" + std::string(58, 'm') + "\": the name has no terminator\n", 1},
      // The tree extraction makes: a member in the way of an earlier one, either way
      // round, and a part no file system takes, cannot be extracted.
      {"FileWhereItsPathNeedsAFolder",
       [] {
         ArchiveSpec a = Sound();
         a.members = {{"a", "1"}, {"a\\b", "2"}, {"c/d", "3"}, {"c/d/e", "4"}};
         return zt::BuildArchive(a);
       },
       "member 2 \"a\\b\": cannot be extracted: 'a' on its path is not a folder\n"
       "member 4 \"c/d/e\": cannot be extracted: 'c/d' on its path is not a folder\n",
       1},
      {"FolderWhereAFileWouldBe",
       [] {
         ArchiveSpec a = Sound();
         a.members = {{"a/b/c", "1"}, {"a/b", "2"}, {"./a", "3"}};
         return zt::BuildArchive(a);
       },
       "member 2 \"a/b\": cannot be extracted: a folder of that name is there\n"
       "member 3 \"./a\": cannot be extracted: a folder of that name is there\n",
       1},
      {"PartTooLong",
       [] {
         ArchiveSpec a = Sound();
         a.members = {{std::string(256, 'p') + "/f", "1"}, {"d/" + std::string(256, 'q'), "2"},
                      {std::string(255, 'r'), "3"}};
         return zt::BuildArchive(a);
       },
       "member 1 \"" + std::string(256, 'p') + "/f\": cannot be extracted: a part of its path is longer than 255 "
       "bytes\n"
       "member 2 \"d/" + std::string(256, 'q') + "\": cannot be extracted: a part of its path is longer than 255 "
       "bytes\n",
       1},
      // A member whose data is not there makes no file: the next one takes the path.
      {"MemberWithoutDataIsInNoOnesWay",
       [] {
         ArchiveSpec a = Sound();
         a.members = {{"b", "1"}, {"a", "", 1, 1000, 1}, {"a/b", "3", 1, 1, 1}};
         return zt::BuildArchive(a);
       },
       "member 2 \"a\": data runs past the end of the archive\n",
       1},
      // Five records counted, three in the file: the data area starts past the end.
      {"TableRunsPastTheEnd", With([](ArchiveSpec& a) { a.files = 5; }),
       "archive: the file table runs past the end of the archive: 3 of 5 records present\n"
       "member 1 \"a.txt\": data runs past the end of the archive\n"
       "member 3 \"dir/b.txt\": data runs past the end of the archive\n",
       1},
      // A hostile count: nothing is sized by it, and every position wraps.
      {"CountFarPastTheFile", With([](ArchiveSpec& a) { a.files = 0xFFFFFFFF; }),
       "archive: the file table runs past the end of the archive: 3 of 4294967295 records present\n"
       "member 1 \"a.txt\": data position wraps past 4 GiB\n"
       "member 2 \"e\": data position wraps past 4 GiB\n"
       "member 3 \"dir/b.txt\": data position wraps past 4 GiB\n",
       1},
      {"DataPastTheEnd", With([](ArchiveSpec& a) { a.members[2].size = 9; }),
       "member 3 \"dir/b.txt\": data runs past the end of the archive\n", 1},
      {"DataStartsPastTheEnd", With([](ArchiveSpec& a) { a.members[2].offset = 100; }),
       "member 3 \"dir/b.txt\": data runs past the end of the archive\narchive: 8 bytes after the last member\n", 1},
      {"PositionWraps", With([](ArchiveSpec& a) { a.members[2].offset = 0xFFFFFFF0; }),
       "member 3 \"dir/b.txt\": data position wraps past 4 GiB\narchive: 8 bytes after the last member\n", 1},
      // Starts below 4 GiB and ends past it.
      {"EndWraps",
       With([](ArchiveSpec& a) {
         a.members[2].offset = 0xFFFFFFFF - 368 - 3 * 272 - 4;
         a.members[2].size = 8;
       }),
       "member 3 \"dir/b.txt\": data position wraps past 4 GiB\narchive: 8 bytes after the last member\n", 1},
      {"Overlap",
       [] {
         ArchiveSpec a = Sound();
         a.members = {{"a.txt", "hello\n"}, {"inside", "", 1, 0, 2}, {"c", "", 1, 5, 1}};
         return zt::BuildArchive(a);
       },
       "member 2 \"inside\": data overlaps member 1 \"a.txt\"\n"
       "member 3 \"c\": data overlaps member 1 \"a.txt\"\n",
       1},
      {"SameData", With([](ArchiveSpec& a) {
         a.members[2].data = "hello\n";
         a.members[2].offset = 0;
       }),
       "member 3 \"dir/b.txt\": data overlaps member 1 \"a.txt\"\narchive: 6 bytes after the last member\n", 1},
      {"OutOfTableOrder",
       With([](ArchiveSpec& a) {
         a.members[0].offset = 8;
         a.members[2].offset = 0;
       }),
       "member 3 \"dir/b.txt\": data out of table order, before that of member 1\n", 1},
      {"GapBetween",
       [] {
         ArchiveSpec a = Sound();
         a.members = {{"a.txt", "hello\n1234", 1, -1, 6}, {"b", "xy"}};
         return zt::BuildArchive(a);
       },
       "member 2 \"b\": 4 bytes unused before its data\n", 1},
      {"GapBeforeTheFirst",
       [] {
         ArchiveSpec a = Sound();
         a.members = {{"a.txt", "123hello\n", 1, 3, 6}};
         return zt::BuildArchive(a);
       },
       "member 1 \"a.txt\": 3 bytes unused before its data\n", 1},
      {"BytesAfterTheLast", [] { return zt::BuildArchive(Sound()) + "tail\n"; },
       "archive: 5 bytes after the last member\n", 1},
      {"BytesAfterTheLastVerbose", [] { return zt::BuildArchive(Sound()) + "tail\n"; },
       "archive: 5 bytes after the last member\nt.zim: 3 members, 14 bytes of data, 1 problem\n", 1, {"-v"}},
      // Names shown quoted: control bytes and bad UTF-8 as \xHH, '"' and '\' escaped.
      {"UnsafeNames",
       [] {
         ArchiveSpec a = Sound();
         a.members = {{"/abs\x1B", "1"}, {"C:x", "2"}, {"a\\..\\b", "3"}, {"", "4"}, {"dir/", "5"},
                      {"/ok\xC3\xA9\xFF\"", "6"}};
         return zt::BuildArchive(a);
       },
       "member 1 \"/abs\\033\": unsafe name: an absolute name\n"
       "member 2 \"C:x\": unsafe name: a name with a drive\n"
       "member 3 \"a\\..\\b\": unsafe name: a name with a '..' component\n"
       "member 4 \"\": unsafe name: an empty name\n"
       "member 5 \"dir/\": unsafe name: a name that ends in a separator\n"
       "member 6 \"/ok\xC3\xA9\\377\"\": unsafe name: an absolute name\n",
       1},
      {"NamesStoredTwice",
       [] {
         ArchiveSpec a = Sound();
         a.members = {{"a.txt", "1"}, {"dir\\x", "2"}, {"a.txt", "3"}, {"A.TXT", "4"}, {"dir/x", "5"},
                      {"a.txt", "6"}};
         return zt::BuildArchive(a);
       },
       "member 3 \"a.txt\": name stored twice, first as member 1\n"
       "member 5 \"dir/x\": name stored twice, first as member 2\n"
       "member 6 \"a.txt\": name stored twice, first as member 1\n",
       1},
      // Problems of every kind in one archive come in a fixed order: the header's, then
      // each member's in table order, then the bytes after the last member.
      {"SeveralAtOnce",
       [] {
         ArchiveSpec a = Sound();
         a.desc = std::string(255, 'd');
         a.members = {{"x", "abcdefgh", 1, 2, 4}, {"../x", "", 1, 0, 1}, {"x", "", 1, 100, 1}};
         return zt::BuildArchive(a) + "zz";
       },
       "archive: the description has no terminator\n"
       "member 1 \"x\": 1 byte unused before its data\n"
       "member 2 \"../x\": unsafe name: a name with a '..' component\n"
       "member 2 \"../x\": data out of table order, before that of member 1\n"
       "member 3 \"x\": name stored twice, first as member 1\n"
       "member 3 \"x\": data runs past the end of the archive\n"
       "archive: 4 bytes after the last member\n",
       1},
  };
  return cases;
}

void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.label; }

class CheckCases : public zt::ScratchDir, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(CheckCases, ReportAndStatus) {
  const CheckCase& c = GetParam();
  const Bytes archive = c.archive();
  zt::WriteFile("t.zim", archive);
  std::vector<std::string> args{"check"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  args.push_back("t.zim");
  const zt::RunResult r = zt::Run(ZIMOL_PATH, args);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(zt::ReadFile("t.zim"), archive);
}

class CheckTree : public zt::ScratchDir {};

INSTANTIATE_TEST_SUITE_P(, CheckCases, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<CheckCase>& i) { return std::string(i.param.label); });

// The members check says cannot be extracted are exactly those extract fails on, and
// the tree extract writes holds every other one: both ask one rule.
TEST_F(CheckTree, AgreesWithExtract) {
  ArchiveSpec a = Sound();
  a.members = {{"a", "1"},          {"a/b", "2"},  {"c/d", "3"},     {"c", "4"},
               {std::string(256, 'p') + "/f", "5"}, {"e/f", "6"}, {"e\\f\\g", "7"}, {"ok", "8"}};
  zt::WriteFile("t.zim", zt::BuildArchive(a));
  const zt::RunResult check = zt::Run(ZIMOL_PATH, {"check", "t.zim"});
  EXPECT_EQ(check.status, 1);
  std::set<std::string> flagged;
  std::istringstream lines(check.out);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t open = line.find('"');
    const std::size_t close = line.find("\": cannot be extracted: ");
    ASSERT_NE(close, std::string::npos) << line;
    flagged.insert(line.substr(open + 1, close - open - 1));
  }
  EXPECT_EQ(flagged, (std::set<std::string>{"a/b", "c", std::string(256, 'p') + "/f", "e\\f\\g"}));

  std::filesystem::create_directory("out");
  const zt::RunResult extract = zt::Run(ZIMOL_PATH, {"extract", "-C", "out", "t.zim"});
  EXPECT_EQ(extract.status, 1);
  std::set<std::string> failed;
  std::istringstream complaints(extract.err);
  for (std::string line; std::getline(complaints, line);) {
    ASSERT_EQ(line.rfind("zimol: ", 0), 0u) << line;
    failed.insert(line.substr(7, line.find(": ", 7) - 7));
  }
  EXPECT_EQ(failed, flagged);
  EXPECT_EQ(zt::Snapshot("out", "out"),
            (zt::Tree{{"a", "1"}, {"c", "<dir>"}, {"c/d", "3"}, {"e", "<dir>"}, {"e/f", "6"}, {"ok", "8"}}));
}

// Files that are no archive at all: nothing reported on standard output, a complaint
// naming the file, status 2.
struct RefusedCase {
  const char* label;
  std::function<void()> setup;  // leaves "t.zim" as it should be
  std::string err;
};

const std::vector<RefusedCase>& Refused() {
  static const std::vector<RefusedCase> cases = {
      {"Missing", [] {}, "zimol: cannot open t.zim: No such file or directory\n"},
      {"Empty", [] { zt::WriteFile("t.zim", ""); }, "zimol: t.zim: not a ZIMOL archive: shorter than its header\n"},
      {"ShortHeader", [] { zt::WriteFile("t.zim", zt::BuildArchive(Sound()).substr(0, 367)); },
       "zimol: t.zim: not a ZIMOL archive: shorter than its header\n"},
      {"BadSignature",
       [] {
         ArchiveSpec a = Sound();
         a.signature = 0xBA00;
         zt::WriteFile("t.zim", zt::BuildArchive(a));
       },
       "zimol: t.zim: not a ZIMOL archive: no ZIMOL signature\n"},
      {"Folder", [] { std::filesystem::create_directory("t.zim"); }, "zimol: cannot open t.zim: Is a directory\n"},
  };
  return cases;
}

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.label; }

class CheckRefused : public zt::ScratchDir, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(CheckRefused, NotAnArchive) {
  GetParam().setup();
  for (const bool verbose : {false, true}) {
    const zt::RunResult r =
        zt::Run(ZIMOL_PATH, verbose ? std::vector<std::string>{"check", "-v", "t.zim"} : std::vector<std::string>{"check", "t.zim"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, GetParam().err);
  }
}

INSTANTIATE_TEST_SUITE_P(, CheckRefused, ::testing::ValuesIn(Refused()),
                         [](const ::testing::TestParamInfo<RefusedCase>& i) { return std::string(i.param.label); });

// The progress line of a real run, with its first draw brought forward from a second to
// no time at all: drawn on standard error when it is a terminal, and cleared; never on a
// file, nor when turned off; the report on standard output the same each time.
class CheckProgress : public zt::ScratchDir {
 protected:
  void SetUp() override {
    zt::ScratchDir::SetUp();
    ::setenv("ZIMOL_PROGRESS_DELAY_MS", "0", 1);
  }
  void TearDown() override {
    ::unsetenv("ZIMOL_PROGRESS_DELAY_MS");
    zt::ScratchDir::TearDown();
  }
};

TEST_F(CheckProgress, OnATerminalOnlyAndCleared) {
  zt::WriteFile("t.zim", zt::BuildArchive(Sound()));
  const std::string summary = "t.zim: 3 members, 14 bytes of data, no problems\n";

  const zt::RunResult shown = zt::RunOnTerminal(ZIMOL_PATH, {"check", "-v", "t.zim"}, false, true);
  EXPECT_EQ(shown.status, 0);
  EXPECT_EQ(shown.out, summary);
  EXPECT_EQ(shown.err.rfind("\r0/3 members, 6 B of 14 B, ", 0), 0u) << shown.err;
  ASSERT_GE(shown.err.size(), 4u);
  EXPECT_EQ(shown.err.substr(shown.err.size() - 4), "\r\033[K");
  EXPECT_EQ(shown.err.find('\n'), std::string::npos);

  const zt::RunResult onFile = zt::Run(ZIMOL_PATH, {"check", "-v", "t.zim"});
  EXPECT_EQ(onFile.status, 0);
  EXPECT_EQ(onFile.out, summary);
  EXPECT_EQ(onFile.err, "");

  for (const auto& args : {std::vector<std::string>{"--no-progress", "check", "-v", "t.zim"},
                           std::vector<std::string>{"check", "-v", "--no-progress", "t.zim"}}) {
    const zt::RunResult off = zt::RunOnTerminal(ZIMOL_PATH, args, false, true);
    EXPECT_EQ(off.status, 0);
    EXPECT_EQ(off.out, summary);
    EXPECT_EQ(off.err, "");
  }
}

}  // namespace
