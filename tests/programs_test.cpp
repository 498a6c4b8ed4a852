// zimolr and the sample program test, run for real in a scratch folder on archives built
// byte by byte: their standard output and error, their exit status and every file they
// leave.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace {

namespace fs = std::filesystem;
using zt::ArchiveSpec;
using zt::Bytes;
using zt::MemberSpec;

using zt::Tree;

// The programs run in <scratch>/work, which holds an empty folder "a"; a name that climbs
// out of work lands in the scratch folder, where the snapshot still sees it.
class Programs : public zt::ScratchDir {
 protected:
  void SetUp() override {
    zt::ScratchDir::SetUp();
    fs::create_directories(dir_ / "work" / "a");
    fs::current_path(dir_ / "work");
  }

  // Every entry under the scratch folder, keyed by its path relative to work.
  Tree Snapshot() const { return zt::Snapshot(dir_, dir_ / "work"); }
};

std::string Info(unsigned long files) { return zt::InfoBlock("test.zim", 1, 2, files, "product", "description"); }
std::string Getting(const std::string& name) { return "Getting File " + name + "\n"; }
const std::string kWritten = "File written.\n";
const std::string kOpened = "File Opened.\n";
const std::string kLookup = "get test3.txt by reference.\n";
const std::string kGot = "Got Data! \n";
const std::string kReadError = "Error Reading file.\n";
const std::string kWriteError = "ERROR: Can't write file.\n";
std::string Unsafe(const std::string& name) { return "ERROR: Unsafe file name: " + name + "\n"; }
std::string OverArchive(const std::string& name) { return "ERROR: Can't write over the archive: " + name + "\n"; }
// What standard error says of a member not written: "PROG: WHAT NAME: WHY".
std::string Told(const std::string& prog, const std::string& what, const std::string& name, const std::string& why) {
  return prog + ": " + what + " " + name + ": " + why + "\n";
}
const std::string kPastEnd = "its data lies past the end of the archive";
const std::string kIsArchive = "it is the archive itself";

// An absolute name outside the scratch folder; unique per test process.
const std::string kAbsolute = "/tmp/zimol-absolute-" + std::to_string(::getpid()) + ".txt";

enum class Prog { Extractor, Sample };

struct ProgCase {
  const char* name;
  Prog prog;
  std::function<void()> setup;        // prepares work/ (the archive, links, old files)
  std::string out;                    // standard output, exactly
  Tree changed;                       // the entries the run creates or changes
  int status = 0;                     // 0: opened, and every member written
  std::vector<std::string> args = {};
  std::vector<std::string> absent = {};  // absolute paths that must not come into being
  std::string err = {};                  // standard error, exactly
};
void PrintTo(const ProgCase& c, std::ostream* os) { *os << c.name; }

std::function<void()> Archive(const ArchiveSpec& layout) {
  const Bytes b = zt::BuildArchive(layout);
  return [b] { zt::WriteFile("test.zim", b); };
}
std::function<void()> Archive(const Bytes& b) {
  return [b] { zt::WriteFile("test.zim", b); };
}
ArchiveSpec Members(std::vector<MemberSpec> m) {
  ArchiveSpec s;
  s.members = std::move(m);
  return s;
}

std::vector<ProgCase> Cases() {
  std::vector<ProgCase> v;
  const ArchiveSpec sound = Members({{"test1.txt", "0123456789"}, {"test2.txt", std::string("a\0b\r\n", 5)}});
  const std::string soundOut =
      Info(2) + kOpened + Getting("test1.txt") + kWritten + Getting("test2.txt") + kWritten;
  const Tree soundFiles = {{"test1.txt", "0123456789"}, {"test2.txt", std::string("a\0b\r\n", 5)}};

  v.push_back({"Sound", Prog::Extractor, Archive(sound), soundOut, soundFiles});
  // Words that only look like -h, --help or --version are ignored as any other.
  v.push_back({"SoundArgumentsIgnored", Prog::Extractor, Archive(sound), soundOut, soundFiles, 0,
               {"other.zim", "-help", "test1.txt", "--HELP", "-v", "--version=2", "-hv"}});
  v.push_back({"SoundReplacesOldFile", Prog::Extractor,
               [s = Archive(sound)] {
                 s();
                 zt::WriteFile("test1.txt", "an older and much longer content");
               },
               soundOut, soundFiles});
  {
    const ArchiveSpec s = Members({{"test1.txt", "one"}, {"test3.txt", "three"}, {"test2.txt", "two"}});
    const std::string each = kLookup + kGot + kWritten;
    const std::string out = Info(3) + Getting("test1.txt") + each + Getting("test3.txt") + each +
                            Getting("test2.txt") + each;
    const Tree files = {{"test1.txt", "one"}, {"test3.txt", "three"}, {"test2.txt", "two"}};
    v.push_back({"SampleSound", Prog::Sample, Archive(s), out, files});
    v.push_back({"SampleArgumentsIgnored", Prog::Sample, Archive(s), out, files, 0, {"test3.txt"}});
  }
  v.push_back({"SampleTest3InCapitals", Prog::Sample,
               Archive(Members({{"a.txt", "A"}, {"TEST3.TXT", "THREE"}})),
               Info(2) + Getting("a.txt") + kLookup + kGot + kWritten + Getting("TEST3.TXT") + kLookup + kGot +
                   kWritten,
               {{"a.txt", "A"}, {"TEST3.TXT", "THREE"}}});
  v.push_back({"SampleWithoutTest3", Prog::Sample, Archive(Members({{"a.txt", "A"}, {"test3.txt.bak", "B"}})),
               Info(2) + Getting("a.txt") + kGot + kWritten + Getting("test3.txt.bak") + kGot + kWritten,
               {{"a.txt", "A"}, {"test3.txt.bak", "B"}}});
  {
    // The lookup reads the broken member once for every entry, the walk once more. No
    // file is left for it: a member that cannot be read is never half written.
    ArchiveSpec s = Members({{"ok.txt", "fine"}, {"test3.txt", "3", 1, 4, 1000}});
    v.push_back({"SampleTest3PastEnd", Prog::Sample, Archive(s),
                 Info(2) + Getting("ok.txt") + kReadError + kGot + kWritten + Getting("test3.txt") + kReadError +
                     kReadError + kWriteError,
                 {{"ok.txt", "fine"}},
                 1,
                 {},
                 {},
                 Told("test", "cannot read", "test3.txt", kPastEnd)});
  }

  v.push_back({"NamesDifferingInCase", Prog::Extractor,
               Archive(Members({{"Mixed.txt", "lower"}, {"MIXED.TXT", "UPPER"}})),
               Info(2) + kOpened + Getting("Mixed.txt") + kWritten + Getting("MIXED.TXT") + kWritten,
               {{"Mixed.txt", "lower"}, {"MIXED.TXT", "UPPER"}}});
  v.push_back({"RepeatedNameLaterWins", Prog::Extractor,
               Archive(Members({{"dup.txt", "the first and longer one"}, {"dup.txt", "second"}})),
               Info(2) + kOpened + Getting("dup.txt") + kWritten + Getting("dup.txt") + kWritten,
               {{"dup.txt", "second"}}});
  {
    const std::string parent = "a name with a '..' component";
    const std::vector<std::pair<std::string, std::string>> unsafe = {
        {kAbsolute, "an absolute name"},    {"../up.txt", parent},          {"a/../../up2.txt", parent},
        {"C:drive.txt", "a name with a drive"}, {"\\back.txt", "an absolute name"}, {"..\\back2.txt", parent},
        {"a\\..\\..\\back3.txt", parent},   {"z:", "a name with a drive"}};
    std::vector<MemberSpec> m;
    std::string out = Info(unsafe.size() + 3) + kOpened;
    std::string err;
    for (const auto& [n, why] : unsafe) {
      m.push_back({n, "must not be written"});
      out += Getting(n) + Unsafe(n);
      err += Told("zimolr", "cannot create", n, why);
    }
    // Names that only look odd are written as usual.
    for (const char* n : {"..dots.txt", "a/inner.txt", "ab:c.txt"}) {
      m.push_back({n, n});
      out += Getting(n) + kWritten;
    }
    v.push_back({"UnsafeNames", Prog::Extractor, Archive(Members(m)), out,
                 {{"..dots.txt", "..dots.txt"}, {"a/inner.txt", "a/inner.txt"}, {"ab:c.txt", "ab:c.txt"}},
                 1,
                 {},
                 {kAbsolute},
                 err});
  }
  {
    const ArchiveSpec s = Members(
        {{"one.txt", "1"}, {"test.zim", "NOT THE ARCHIVE"}, {"./test.zim", "NOR THIS"}, {"two.txt", "2"}});
    v.push_back({"MemberNamedLikeArchive", Prog::Extractor, Archive(s),
                 Info(4) + kOpened + Getting("one.txt") + kWritten + Getting("test.zim") + OverArchive("test.zim") +
                     Getting("./test.zim") + OverArchive("./test.zim") + Getting("two.txt") + kWritten,
                 {{"one.txt", "1"}, {"two.txt", "2"}},
                 1,
                 {},
                 {},
                 Told("zimolr", "cannot create", "test.zim", kIsArchive) +
                     Told("zimolr", "cannot create", "./test.zim", kIsArchive)});
    v.push_back({"SampleMemberNamedLikeArchive", Prog::Sample, Archive(s),
                 Info(4) + Getting("one.txt") + kGot + kWritten + Getting("test.zim") + kGot +
                     OverArchive("test.zim") + Getting("./test.zim") + kGot + OverArchive("./test.zim") +
                     Getting("two.txt") + kGot + kWritten,
                 {{"one.txt", "1"}, {"two.txt", "2"}},
                 1,
                 {},
                 {},
                 Told("test", "cannot create", "test.zim", kIsArchive) +
                     Told("test", "cannot create", "./test.zim", kIsArchive)});
  }
  {
    // The archive is known by the file, not by its name: other names for it are refused,
    // and a different file that is also called test.zim is written.
    const ArchiveSpec s = Members({{"alias.zim", "hard"},
                                   {"link.zim", "soft"},
                                   {"a/./../test.zim", "unsafe anyway"},
                                   {"a/test.zim", "a different file"},
                                   {"last.txt", "last"}});
    v.push_back({"OtherNamesOfArchive", Prog::Extractor,
                 [a = Archive(s)] {
                   a();
                   fs::create_hard_link("test.zim", "alias.zim");
                   fs::create_symlink("test.zim", "link.zim");
                 },
                 Info(5) + kOpened + Getting("alias.zim") + OverArchive("alias.zim") + Getting("link.zim") +
                     OverArchive("link.zim") + Getting("a/./../test.zim") + Unsafe("a/./../test.zim") +
                     Getting("a/test.zim") + kWritten + Getting("last.txt") + kWritten,
                 {{"a/test.zim", "a different file"}, {"last.txt", "last"}},
                 1,
                 {},
                 {},
                 Told("zimolr", "cannot create", "alias.zim", kIsArchive) +
                     Told("zimolr", "cannot create", "link.zim", kIsArchive) +
                     Told("zimolr", "cannot create", "a/./../test.zim", "a name with a '..' component")});
  }
  {
    // A link planted where a member goes is replaced; one on a member's path is never
    // followed, so nothing lands outside the folder.
    const ArchiveSpec s = Members({{"lnk", "the member"}, {"dir/x", "through the link"}, {"after.txt", "a"}});
    for (Prog p : {Prog::Extractor, Prog::Sample}) {
      const bool x = p == Prog::Extractor;
      const std::string prog = x ? "zimolr" : "test";
      v.push_back({x ? "LinksReplacedNeverFollowed" : "SampleLinksReplacedNeverFollowed", p,
                   [a = Archive(s)] {
                     a();
                     fs::create_directories("../outside");
                     zt::WriteFile("../outside/secret", "outside");
                     fs::create_symlink("../outside/secret", "lnk");
                     fs::create_directory_symlink("../outside", "dir");
                   },
                   Info(3) + (x ? kOpened : "") + Getting("lnk") + (x ? "" : kGot) + kWritten + Getting("dir/x") +
                       (x ? "" : kGot) + Getting("after.txt") + (x ? "" : kGot) + kWritten,
                   {{"lnk", "the member"}, {"after.txt", "a"}},
                   1,
                   {},
                   {},
                   prog + ": cannot create dir/x: 'dir' on its path is a symbolic link\n"});
    }
  }
  v.push_back({"MemberInMissingFolder", Prog::Extractor,
               Archive(Members({{"nodir/x.txt", "x"}, {"after.txt", "after"}, {"other/y.txt", "y"}})),
               Info(3) + kOpened + Getting("nodir/x.txt") + Getting("after.txt") + kWritten + Getting("other/y.txt"),
               {{"after.txt", "after"}},
               1,
               {},
               {},
               "zimolr: cannot create nodir/x.txt: No such file or directory\n"
               "zimolr: cannot create other/y.txt: No such file or directory\n"});
  v.push_back({"MemberPastEnd", Prog::Extractor,
               Archive(Members({{"bad.bin", "b", 1, 0, 0xFFFFFFF0}, {"good.txt", "good", 1, 1}})),
               Info(2) + kOpened + Getting("bad.bin") + kReadError + kWriteError + Getting("good.txt") + kWritten,
               {{"good.txt", "good"}},
               1,
               {},
               {},
               Told("zimolr", "cannot read", "bad.bin", kPastEnd)});
  v.push_back({"MemberPastEndLeavesEarlierFile", Prog::Extractor,
               [a = Archive(Members({{"bad.bin", "b", 1, 0, 0xFFFFFFF0}}))] {
                 a();
                 zt::WriteFile("bad.bin", "the earlier file");
               },
               Info(1) + kOpened + Getting("bad.bin") + kReadError + kWriteError,
               {{"bad.bin", "the earlier file"}},
               1,
               {},
               {},
               Told("zimolr", "cannot read", "bad.bin", kPastEnd)});
  {
    // A member that cannot be read, and whose file could not have been made either: no
    // "ERROR: Can't write file.", which the old tools printed only once the file was
    // open; standard error tells both. Its name longer than a folder takes, a folder
    // missing, a folder where its file would go.
    const std::string longName(256, 'n');
    const ArchiveSpec s = Members({{longName, "", 1, 0, 1000},
                                   {"nodir/x.txt", "", 1, 0, 1000},
                                   {"a", "", 1, 0, 1000},
                                   {"ok.txt", "ok", 1, 0, 2},
                                   {longName + "x", "x", 1, 2, 1}});
    for (Prog p : {Prog::Extractor, Prog::Sample}) {
      const bool x = p == Prog::Extractor;
      const std::string prog = x ? "zimolr" : "test";
      const std::string got = x ? "" : kGot;
      v.push_back({x ? "UnreadableAndUncreatable" : "SampleUnreadableAndUncreatable", p, Archive(s),
                   Info(5) + (x ? kOpened : "") + Getting(longName) + kReadError + Getting("nodir/x.txt") +
                       kReadError + Getting("a") + kReadError + Getting("ok.txt") + got + kWritten +
                       Getting(longName + "x") + got,
                   {{"ok.txt", "ok"}},
                   1,
                   {},
                   {},
                   Told(prog, "cannot read", longName, kPastEnd) +
                       Told(prog, "cannot create", longName, "File name too long") +
                       Told(prog, "cannot read", "nodir/x.txt", kPastEnd) +
                       Told(prog, "cannot create", "nodir/x.txt", "No such file or directory") +
                       Told(prog, "cannot read", "a", kPastEnd) + Told(prog, "cannot create", "a", "Is a directory") +
                       Told(prog, "cannot create", longName + "x", "File name too long")});
    }
  }
  {
    // Data past 4 GiB lies past the end, where 32 bits of its position would come round
    // into the table: it is never read, by the walk or by the lookup.
    const std::string wrap(600, 'w');
    v.push_back({"DataPastFourGiB", Prog::Extractor,
                 Archive(Members({{"wrap.bin", wrap, 1, 0xFFFFFF00, 512}, {"ok.txt", "ok", 1, 600}})),
                 Info(2) + kOpened + Getting("wrap.bin") + kReadError + kWriteError + Getting("ok.txt") + kWritten,
                 {{"ok.txt", "ok"}},
                 1,
                 {},
                 {},
                 Told("zimolr", "cannot read", "wrap.bin", kPastEnd)});
    v.push_back({"SampleDataPastFourGiB", Prog::Sample,
                 Archive(Members({{"test3.txt", wrap, 1, 0xFFFFFF00, 512}, {"ok.txt", "ok", 1, 600}})),
                 Info(2) + Getting("test3.txt") + kReadError + kReadError + kWriteError + Getting("ok.txt") +
                     kReadError + kGot + kWritten,
                 {{"ok.txt", "ok"}},
                 1,
                 {},
                 {},
                 Told("test", "cannot read", "test3.txt", kPastEnd)});
  }
  v.push_back({"EmptyMember", Prog::Extractor, Archive(Members({{"empty.dat", ""}, {"b.txt", "b"}})),
               Info(2) + kOpened + Getting("empty.dat") + kWritten + Getting("b.txt") + kWritten,
               {{"empty.dat", ""}, {"b.txt", "b"}}});

  // Archives that the open refuses, and a missing one.
  for (Prog p : {Prog::Extractor, Prog::Sample}) {
    const bool x = p == Prog::Extractor;
    const std::string prog = x ? "zimolr" : "test";
    v.push_back({x ? "NoArchive" : "SampleNoArchive", p, [] {}, "", {}, 1, {}, {},
                 prog + ": cannot open test.zim: No such file or directory\n"});
    v.push_back({x ? "ArchiveIsFolder" : "SampleArchiveIsFolder", p, [] { fs::create_directory("test.zim"); }, "",
                 {}, 1, {}, {}, prog + ": cannot open test.zim: Is a directory\n"});
    v.push_back({x ? "CountZero" : "SampleCountZero", p, Archive(ArchiveSpec{}), Info(0) + "Invalid file: test.zim",
                 {}, 1});
    ArchiveSpec bad = Members({{"a.txt", "a"}});
    bad.signature = 0x01BA;
    v.push_back({x ? "BadSignature" : "SampleBadSignature", p, Archive(bad),
                 "Invalid signature in file header.\nInvalid file: test.zim", {}, 1});
    v.push_back({x ? "ShortFile" : "SampleShortFile", p, Archive(zt::BuildArchive(sound).substr(0, 200)),
                 "Invalid file: test.zim", {}, 1});
    ArchiveSpec noTable;
    noTable.files = 2;
    v.push_back({x ? "TableMissing" : "SampleTableMissing", p, Archive(noTable),
                 Info(2) + "Error Reading File Table: 0\n" + (x ? kOpened : ""), {}, 1});
  }
  {
    // Three counted, two there: the data area is placed after three records, so both
    // members lie past the end.
    ArchiveSpec s = Members({{"a.txt", "AAAA"}, {"b.txt", "BBBB"}});
    s.files = 3;
    v.push_back({"TableCutShort", Prog::Extractor, Archive(s),
                 Info(3) + "Error Reading File Table: 0\n" + kOpened + Getting("a.txt") + kReadError + kWriteError +
                     Getting("b.txt") + kReadError + kWriteError,
                 {},
                 1,
                 {},
                 {},
                 Told("zimolr", "cannot read", "a.txt", kPastEnd) + Told("zimolr", "cannot read", "b.txt", kPastEnd)});
  }
  return v;
}

class ProgramTable : public Programs, public ::testing::WithParamInterface<ProgCase> {};

TEST_P(ProgramTable, OutputAndFilesExactly) {
  const ProgCase& c = GetParam();
  for (const std::string& p : c.absent) fs::remove(p);
  c.setup();
  const Tree before = Snapshot();
  const zt::RunResult r = zt::Run(c.prog == Prog::Extractor ? ZIMOLR_PATH : ZIMOL_SAMPLE_PATH, c.args);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
  Tree expected = before;  // the archive among them, unchanged
  for (const auto& [name, bytes] : c.changed) expected[name] = bytes;
  EXPECT_EQ(Snapshot(), expected);
  for (const std::string& p : c.absent) {
    EXPECT_FALSE(zt::Exists(p)) << p;
    fs::remove(p);
  }
}

INSTANTIATE_TEST_SUITE_P(Archives, ProgramTable, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// test.zim as a FIFO is read as a stream: a member whose data went by already, or inside
// whose data the stream ends, cannot be read. "ERROR: Can't write file." follows only
// where its file could have been made; standard error says why each is not written.
TEST_F(Programs, StreamedMembersThatCannotBeRead) {
  const std::string longName(256, 'n');
  const Bytes archive = zt::BuildArchive(Members({{"a.txt", "", 1, 4, 4},
                                                  {"behind.txt", "", 1, 0, 4},
                                                  {longName, "", 1, 0, 4},
                                                  {"short.txt", "", 1, 8, 100},
                                                  {longName + "x", "", 1, 8, 100}})) +
                        "AAAABBBB";
  const std::string behind = "its data lies before data read already";
  const std::string ends = "the archive ends before its data does";
  const std::string tooLong = "File name too long";
  for (Prog p : {Prog::Extractor, Prog::Sample}) {
    const bool x = p == Prog::Extractor;
    const std::string prog = x ? "zimolr" : "test";
    SCOPED_TRACE(prog);
    Tree expected = Snapshot();  // taken before the FIFO is there: a look would read it
    expected["a.txt"] = "BBBB";
    ASSERT_EQ(::mkfifo("test.zim", 0600), 0);
    // The program may be done before the writer: what it has not read is no concern here.
    const auto saved = ::signal(SIGPIPE, SIG_IGN);
    std::thread writer([&] { zt::WriteFile("test.zim", archive); });
    const zt::RunResult r = zt::Run(x ? ZIMOLR_PATH : ZIMOL_SAMPLE_PATH);
    writer.join();
    ::signal(SIGPIPE, saved);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, Info(5) + (x ? kOpened : "") + Getting("a.txt") + (x ? "" : kGot) + kWritten +
                         Getting("behind.txt") + kReadError + kWriteError + Getting(longName) + kReadError +
                         Getting("short.txt") + kReadError + kWriteError + Getting(longName + "x") + kReadError);
    EXPECT_EQ(r.err, Told(prog, "cannot read", "behind.txt", behind) + Told(prog, "cannot read", longName, behind) +
                         Told(prog, "cannot create", longName, tooLong) + Told(prog, "cannot read", "short.txt", ends) +
                         Told(prog, "cannot read", longName + "x", ends) +
                         Told(prog, "cannot create", longName + "x", tooLong));
    fs::remove("test.zim");
    EXPECT_EQ(Snapshot(), expected);
    fs::remove("a.txt");
  }
}

// -h, --help and --version anywhere among the arguments are answered on standard output,
// and nothing is opened or written: test.zim is there, and stays with nothing extracted.
TEST_F(Programs, HelpAndVersionAnsweredAlone) {
  zt::WriteFile("test.zim", zt::BuildArchive(Members({{"test1.txt", "one"}, {"test3.txt", "three"}})));
  const Tree before = Snapshot();
  const std::string options =
      "  -h, --help  print this help and exit\n"
      "  --version   print the version and exit\n";
  const std::string zimolrUsage =
      "Usage: zimolr\n"
      "Extracts every member of the ZIMOL archive test.zim in the current folder to a file of\n"
      "its stored name. Other arguments are ignored.\n" + options;
  const std::string testUsage =
      "Usage: test\n"
      "A sample client of the ZIMOL reader library: extracts every member of the archive\n"
      "test.zim in the current folder as zimolr does, and looks test3.txt up by name for each.\n"
      "Other arguments are ignored.\n" + options;
  const std::string version = ZIMOL_PROJECT_VERSION;
  const struct {
    const char* program;
    std::vector<std::string> args;
    std::string out;
  } runs[] = {
      {ZIMOLR_PATH, {"--help"}, zimolrUsage},
      {ZIMOLR_PATH, {"-h"}, zimolrUsage},
      {ZIMOLR_PATH, {"other.zim", "test1.txt", "--help"}, zimolrUsage},
      {ZIMOLR_PATH, {"--version"}, "zimolr " + version + "\n"},
      {ZIMOLR_PATH, {"x", "--version", "-h"}, "zimolr " + version + "\n"},
      {ZIMOL_SAMPLE_PATH, {"--help"}, testUsage},
      {ZIMOL_SAMPLE_PATH, {"test3.txt", "-h"}, testUsage},
      {ZIMOL_SAMPLE_PATH, {"--version"}, "test " + version + "\n"},
      {ZIMOL_PATH, {"--version"}, "zimol " + version + "\n"},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(std::string(run.program) + " " + run.args.back());
    const zt::RunResult r = zt::Run(run.program, run.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, run.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(Snapshot(), before);
  }
}

// Files packed by zimolw come back from zimolr byte for byte, in another folder.
// Standard output that takes nothing (a full disk) is a failure of every program: a line
// on standard error and status 1, whatever else went well; nothing more is said of what
// was not done once it failed (members not reached, a file whose bytes were not sent).
TEST_F(Programs, StandardOutputThatFailsIsReported) {
  zt::WriteFile("test.zim", zt::BuildArchive(Members({{"a.txt", "a"}})));
  std::vector<MemberSpec> many;
  for (int i = 0; i < 301; ++i) many.push_back({"m" + std::to_string(i), std::string(100, 'm')});
  zt::WriteFile("many.zim", zt::BuildArchive(Members(many)));
  fs::create_directory("d");
  zt::WriteFile("d/big", std::string(3 << 20, 'b'));
  zt::WriteFile("d/small", "small");
  const struct {
    const char* program;
    std::vector<std::string> args;
    const char* name;
  } runs[] = {
      {ZIMOLR_PATH, {}, "zimolr"},
      {ZIMOLR_PATH, {"--help"}, "zimolr"},
      {ZIMOL_SAMPLE_PATH, {}, "test"},
      {ZIMOL_SAMPLE_PATH, {"--version"}, "test"},
      {ZIMOL_PATH, {"list", "test.zim"}, "zimol"},
      {ZIMOL_PATH, {"check", "-v", "test.zim"}, "zimol"},
      {ZIMOL_PATH, {"extract", "-O", "test.zim"}, "zimol"},
      {ZIMOL_PATH, {"extract", "-O", "many.zim"}, "zimol"},
      {ZIMOL_PATH, {"extract", "-O", "many.zim", "m0", "m300", "none"}, "zimol"},
      {ZIMOL_PATH, {"create", "-", "d"}, "zimol"},
      {ZIMOL_PATH, {"--version"}, "zimol"},
      {ZIMOL_PATH, {"--help"}, "zimol"},
      {ZIMOL_PATH, {"extract", "--help"}, "zimol"},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(std::string(run.name) + (run.args.empty() ? "" : " " + run.args[0]));
    const zt::RunResult r = zt::RunWithStdoutTo(run.program, run.args, "/dev/full");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string(run.name) + ": cannot write standard output: No space left on device\n");
  }
}

TEST_F(Programs, RoundTripThroughWriter) {
  Bytes binary;
  for (int i = 0; i < 256; ++i) binary += static_cast<char>(i);
  binary += std::string(3, '\0') + "tail";
  const Tree inputs = {{"plain.txt", "Plain text\nwith two lines\n"},
                       {"binary.bin", binary},
                       {"empty.dat", ""},
                       {"sub/inner.txt", "in a folder"}};
  fs::create_directories("pack/sub");
  fs::create_directories("extract/sub");
  std::string list =
      "ARCHIVE_FILENAME = test.zim\n"
      "ARCHIVE_VERSION = 3\n"
      "PRODUCT_NAME = Round trip\n"
      "PRODUCT_NUMBER = 77\n"
      "ARCHIVE_DESC = Every byte value\n";
  // Not in map order, so that the table order is seen to be the list's.
  const std::vector<std::string> order = {"plain.txt", "binary.bin", "empty.dat", "sub/inner.txt"};
  std::size_t total = 0;
  for (const std::string& n : order) {
    zt::WriteFile(fs::path("pack") / n, inputs.at(n));
    list += "FILE_NAME = " + n + "\n";
    total += inputs.at(n).size();
  }
  zt::WriteFile("pack/pack.lst", list);

  fs::current_path("pack");
  const zt::RunResult w = zt::Run(ZIMOLW_PATH, {"pack.lst"});
  ASSERT_EQ(w.status, 0) << w.out;
  const Bytes archive = zt::ReadFile("test.zim");
  ASSERT_EQ(archive.size(), 368 + 272 * order.size() + total) << w.out;

  fs::current_path("../extract");
  zt::WriteFile("test.zim", archive);
  const zt::RunResult r = zt::Run(ZIMOLR_PATH);
  EXPECT_EQ(r.status, 0);
  std::string out = zt::InfoBlock("test.zim", 3, 77, order.size(), "Round trip", "Every byte value") + kOpened;
  for (const std::string& n : order) out += Getting(n) + kWritten;
  EXPECT_EQ(r.out, out);
  for (const std::string& n : order) EXPECT_EQ(zt::ReadFile(n), inputs.at(n)) << n;
  EXPECT_EQ(zt::ReadFile("test.zim"), archive);
  std::size_t count = 0;
  for (const auto& de : fs::recursive_directory_iterator(".")) count += de.is_regular_file() ? 1 : 0;
  EXPECT_EQ(count, order.size() + 1) << "the members and the archive, nothing else";
}

}  // namespace
