// zimol list, run for real in a scratch folder on archives built byte by byte: its
// standard output byte for byte, whether it complains, and its exit status; and what it
// shows when standard output is a terminal.
#include <functional>
#include <string>
#include <vector>

#include "support.h"

namespace {

using namespace std::string_literals;
using zt::ArchiveSpec;
using zt::Bytes;
using zt::MemberSpec;

const std::string kFffd = "\xEF\xBF\xBD";

ArchiveSpec Normal() {
  ArchiveSpec a;
  a.archiveName = "t.zim";
  a.version = 3;
  a.product = 513;
  a.productName = "Zimol Test";
  a.desc = "Two files and an empty one";
  a.members = {{"a.txt", "hello\n"}, {"dir/b.bin", std::string(1000, '\x01')}, {"c", ""}};
  return a;
}

ArchiveSpec OddNames() {
  ArchiveSpec a = Normal();
  a.members = {{"caf\xC3\xA9", "1"},     {"bad\xFF\xFE", "22"}, {"over\xC0\xAF", ""},
               {"tab\there", ""},        {"del\x7F", ""},       {"cut\xE2\x82", ""},
               {"q\"u\\o", ""},          {"sur\xED\xA0\x80", ""}};
  return a;
}

// Three records counted and two in the file: the table ends early.
Bytes CutShort() {
  ArchiveSpec a = Normal();
  const Bytes whole = zt::BuildArchive(a);
  return whole.substr(0, 368 + 2 * 272 + 100);
}

struct ListCase {
  const char* label;
  std::function<Bytes()> archive;
  std::vector<std::string> args;  // before the archive's path
  std::string out;
  int status;
  bool complains;
};

const std::vector<ListCase>& Cases() {
  static const std::vector<ListCase> cases = {
      {"Plain", [] { return zt::BuildArchive(Normal()); }, {}, "a.txt\ndir/b.bin\nc\n", 0, false},
      {"Long", [] { return zt::BuildArchive(Normal()); }, {"-l"},
       "   6  a.txt\n1000  dir/b.bin\n   0  c\n1006  3 members\n", 0, false},
      {"LongOneMember",
       [] {
         ArchiveSpec a = Normal();
         a.members = {{"only", "xyz"}};
         return zt::BuildArchive(a);
       },
       {"-l"}, "3  only\n3  1 member\n", 0, false},
      {"Json", [] { return zt::BuildArchive(Normal()); }, {"--json"},
       R"({"name":"t.zim","version":3,"product_number":513,"product_name":"Zimol Test",)"
       R"("description":"Two files and an empty one","members":[{"name":"a.txt","offset":0,"size":6},)"
       R"({"name":"dir/b.bin","offset":6,"size":1000},{"name":"c","offset":1006,"size":0}]})"
       "\n",
       0, false},
      {"JsonEscapesHeaderText",
       [] {
         ArchiveSpec a = Normal();
         a.archiveName = "q\"b\\";
         a.productName = "nl\ncr\rtab\t\x01\x1F";
         a.desc = "bad\x80 ok\xE2\x82\xAC";
         a.members = {{"m", ""}};
         return zt::BuildArchive(a);
       },
       {"--json"},
       R"({"name":"q\"b\\","version":3,"product_number":513,"product_name":"nl\ncr\rtab\t\u0001\u001f",)"
       R"("description":"bad)" + kFffd + " ok\xE2\x82\xAC" + R"(","members":[{"name":"m","offset":0,"size":0}]})" "\n",
       0, false},
      // On a pipe the stored bytes go out as they are.
      {"OddNamesPlain", [] { return zt::BuildArchive(OddNames()); }, {},
       "caf\xC3\xA9\nbad\\377\\376\nover\\300\\257\ntab\\011here\ndel\\177\ncut\\342\\202\nq\"u\\o\n"
       "sur\\355\\240\\200\n",
       0, false},
      // Exactly as stored, for scripts: each name ended by NUL, nothing escaped.
      {"OddNamesNull", [] { return zt::BuildArchive(OddNames()); }, {"--null"},
       "caf\xC3\xA9\0bad\xFF\xFE\0over\xC0\xAF\0tab\there\0del\x7F\0cut\xE2\x82\0q\"u\\o\0sur\xED\xA0\x80\0"s, 0,
       false},
      {"OddNamesJson", [] { return zt::BuildArchive(OddNames()); }, {"--json"},
       R"({"name":"t.zim","version":3,"product_number":513,"product_name":"Zimol Test",)"
       R"("description":"Two files and an empty one","members":[)"
       R"({"name":"caf)" "\xC3\xA9" R"(","offset":0,"size":1},)"
       R"({"name":"bad)" + kFffd + kFffd + R"(","name_hex":"626164fffe","offset":1,"size":2},)" +
           R"({"name":"over)" + kFffd + kFffd + R"(","name_hex":"6f766572c0af","offset":3,"size":0},)" +
           R"({"name":"tab\there","offset":3,"size":0},)" + R"({"name":"del\u007f","offset":3,"size":0},)" +
           R"({"name":"cut)" + kFffd + kFffd + R"(","name_hex":"637574e282","offset":3,"size":0},)" +
           R"({"name":"q\"u\\o","offset":3,"size":0},)" +
           R"({"name":"sur)" + kFffd + kFffd + kFffd + R"(","name_hex":"737572eda080","offset":3,"size":0}]})" +
           "\n",
       0, false},
      // A name filling its field has no terminator: the reader takes it cut to 259 bytes,
      // the name every command works with.
      {"NameFillingItsField",
       [] {
         ArchiveSpec a = Normal();
         a.members = {{std::string(260, 'n'), "x"}};
         return zt::BuildArchive(a);
       },
       {}, std::string(259, 'n') + "\n", 0, false},
      {"CutShortPlain", CutShort, {}, "a.txt\ndir/b.bin\n", 1, true},
      {"CutShortLong", CutShort, {"-l"}, "   6  a.txt\n1000  dir/b.bin\n1006  2 members\n", 1, true},
      {"CutShortJson", CutShort, {"--json"},
       R"({"name":"t.zim","version":3,"product_number":513,"product_name":"Zimol Test",)"
       R"("description":"Two files and an empty one","members":[{"name":"a.txt","offset":0,"size":6},)"
       R"({"name":"dir/b.bin","offset":6,"size":1000}]})"
       "\n",
       1, true},
      // A hostile count: only the record that is there is read, nothing sized by the count.
      {"CountFarPastTheFile",
       [] {
         ArchiveSpec a = Normal();
         a.files = 0xFFFFFFFF;
         a.members = {{"one", "1"}};
         return zt::BuildArchive(a);
       },
       {}, "one\n", 1, true},
      {"BadSignature",
       [] {
         ArchiveSpec a = Normal();
         a.signature = 0x00BB;
         return zt::BuildArchive(a);
       },
       {}, "", 2, true},
      {"ShortHeader", [] { return zt::BuildArchive(Normal()).substr(0, 367); }, {}, "", 2, true},
      {"EmptyFile", [] { return Bytes(); }, {}, "", 2, true},
      {"NoMembers",
       [] {
         ArchiveSpec a = Normal();
         a.members.clear();
         return zt::BuildArchive(a);
       },
       {}, "", 2, true},
  };
  return cases;
}

void PrintTo(const ListCase& c, std::ostream* os) { *os << c.label; }

class ListCases : public zt::ScratchDir, public ::testing::WithParamInterface<ListCase> {};

TEST_P(ListCases, OutputComplaintAndStatus) {
  const ListCase& c = GetParam();
  const Bytes archive = c.archive();
  zt::WriteFile("t.zim", archive);
  std::vector<std::string> args{"list"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  args.push_back("t.zim");
  const zt::RunResult r = zt::Run(ZIMOL_PATH, args);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.status, c.status);
  if (c.complains) {
    EXPECT_EQ(r.err.rfind("zimol: t.zim: ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.back(), '\n');
  } else {
    EXPECT_EQ(r.err, "");
  }
  // Opened read-only, never written.
  EXPECT_EQ(zt::ReadFile("t.zim"), archive);
}

INSTANTIATE_TEST_SUITE_P(, ListCases, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<ListCase>& i) { return std::string(i.param.label); });

class List : public zt::ScratchDir {};

TEST_F(List, MissingArchiveIsNamedWithTheSystemsReason) {
  const zt::RunResult r = zt::Run(ZIMOL_PATH, {"list", "absent.zim"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "zimol: cannot open absent.zim: No such file or directory\n");
}

TEST_F(List, FolderIsNotAnArchive) {
  std::filesystem::create_directory("d.zim");
  const zt::RunResult r = zt::Run(ZIMOL_PATH, {"list", "d.zim"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "zimol: cannot open d.zim: Is a directory\n");
}

TEST_F(List, LongAndJsonTogetherIsAUsageError) {
  zt::WriteFile("t.zim", zt::BuildArchive(Normal()));
  const zt::RunResult r = zt::Run(ZIMOL_PATH, {"list", "-l", "--json", "t.zim"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err, "");
}

// Standard output on a terminal, standard error on a file.
zt::RunResult RunOnTerminal(const std::vector<std::string>& args) {
  return zt::RunOnTerminal(ZIMOL_PATH, args, true, false);
}

// A control byte (C0, DEL, C1) or a byte that is not UTF-8 shows as an octal escape, on a
// terminal and a pipe alike: a name cannot split a line or drive the terminal.
TEST_F(List, ControlBytesShowAsOctalEscapesOnATerminalAndAPipe) {
  ArchiveSpec a = Normal();
  a.members = {{"esc\x1B[31mred", "12"}, {"tab\there", ""}, {"c1\xC2\x9B" "x", ""}, {"lone\x9B", ""},
               {"del\x7F", ""},          {"new\nline", ""},  {"caf\xC3\xA9\\x", ""}};
  zt::WriteFile("t.zim", zt::BuildArchive(a));
  const std::string names =
      "esc\\033[31mred\ntab\\011here\nc1\\302\\233x\nlone\\233\ndel\\177\nnew\\012line\ncaf\xC3\xA9\\x\n";
  for (const bool terminal : {true, false}) {
    SCOPED_TRACE(terminal ? "terminal" : "pipe");
    const zt::RunResult plain = terminal ? RunOnTerminal({"list", "t.zim"}) : zt::Run(ZIMOL_PATH, {"list", "t.zim"});
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(plain.err, "");
    EXPECT_EQ(plain.out, names);
  }
  const zt::RunResult sizes = RunOnTerminal({"list", "-l", "t.zim"});
  EXPECT_EQ(sizes.status, 0);
  EXPECT_EQ(sizes.out,
            "2  esc\\033[31mred\n0  tab\\011here\n0  c1\\302\\233x\n0  lone\\233\n0  del\\177\n0  new\\012line\n"
            "0  caf\xC3\xA9\\x\n2  7 members\n");
  // JSON escapes them itself, terminal or not.
  const zt::RunResult json = RunOnTerminal({"list", "--json", "t.zim"});
  EXPECT_NE(json.out.find(R"("name":"esc\u001b[31mred")"), std::string::npos) << json.out;
}

}  // namespace

namespace {

// A file table cut short is told in the same words by every command that reads it.
TEST_F(List, TableCutShortIsToldAlikeByEveryCommand) {
  zt::WriteFile("t.zim", CutShort());
  zt::WriteFile("new.txt", "new");
  const std::string told = "zimol: t.zim: the file table is cut short: 2 of 3 members there\n";
  const std::vector<std::vector<std::string>> commands = {
      {"list", "t.zim"}, {"extract", "-O", "t.zim"}, {"append", "t.zim", "new.txt"}, {"delete", "t.zim", "a.txt"}};
  for (const std::vector<std::string>& args : commands) {
    SCOPED_TRACE(args[0]);
    std::vector<std::string> all{"--no-progress"};
    all.insert(all.end(), args.begin(), args.end());
    const zt::RunResult r = zt::Run(ZIMOL_PATH, all);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(told), std::string::npos) << r.err;
    EXPECT_EQ(zt::ReadFile("t.zim"), CutShort());
  }
}

}  // namespace
