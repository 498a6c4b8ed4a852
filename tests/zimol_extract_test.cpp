// zimol extract, run for real in a scratch folder on archives built byte by byte: its
// standard output, whether it says anything on standard error, its exit status and
// every entry of the tree it leaves.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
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

// The program runs in <scratch>/work, beside <scratch>/outside, a folder that holds a
// file links may point at; the snapshot sees both.
class ZimolExtract : public zt::ScratchDir {
 protected:
  void SetUp() override {
    zt::ScratchDir::SetUp();
    fs::create_directories(dir_ / "work");
    fs::create_directories(dir_ / "outside");
    zt::WriteFile(dir_ / "outside" / "secret", "outside, never written");
    fs::current_path(dir_ / "work");
  }
  Tree Snapshot() const { return zt::Snapshot(dir_, dir_ / "work"); }
};

ArchiveSpec Members(std::vector<MemberSpec> m) {
  ArchiveSpec s;
  s.members = std::move(m);
  return s;
}
std::function<void()> Archive(const Bytes& b) {
  return [b] { zt::WriteFile("test.zim", b); };
}
std::function<void()> Archive(const ArchiveSpec& s) { return Archive(zt::BuildArchive(s)); }
std::function<void()> Then(std::function<void()> first, std::function<void()> second) {
  return [first, second] {
    first();
    second();
  };
}

// Every byte value, so that a copy that stops at a NUL or rewrites line ends shows.
Bytes Binary() {
  Bytes b;
  for (int i = 0; i < 256; ++i) b += static_cast<char>(i);
  return b + std::string("\0\r\n", 3);
}

// An absolute name outside the scratch folder; unique per test process.
const std::string kAbsolute = "/tmp/zimol-extract-absolute-" + std::to_string(::getpid());

struct Case {
  const char* name;
  std::function<void()> setup;    // prepares work/: the archive, links, files already there
  std::vector<std::string> args;  // after "extract"
  int status;
  std::string out;                // standard output, exactly
  bool err;                       // whether anything goes to standard error
  Tree changed;                   // entries created or changed, relative to work/
  std::vector<std::string> errNames = {};  // what standard error must name
  std::vector<std::string> removed = {};   // entries that go
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Bytes kBin = Binary();
const ArchiveSpec kSound = Members({{"a.txt", "alpha\n"}, {"b.bin", kBin}, {"empty", ""}});
const Tree kSoundFiles = {{"a.txt", "alpha\n"}, {"b.bin", kBin}, {"empty", ""}};

std::vector<Case> Cases() {
  std::vector<Case> v;
  v.push_back({"EveryMember", Archive(kSound), {"test.zim"}, 0, "", false, kSoundFiles});
  v.push_back({"NamedMembersOnly", Archive(kSound), {"test.zim", "empty", "b.bin"}, 0, "", false,
               {{"b.bin", kBin}, {"empty", ""}}});
  // Names are matched exactly: another case is another name.
  v.push_back({"NameNotInArchive", Archive(kSound), {"test.zim", "nope", "a.txt", "B.BIN"}, 1, "", true,
               {{"a.txt", "alpha\n"}}, {"nope", "B.BIN"}});
  v.push_back({"IntoFolder", Then(Archive(kSound), [] { fs::create_directory("dest"); }),
               {"-C", "dest", "test.zim"}, 0, "", false,
               {{"dest", "<dir>"}, {"dest/a.txt", "alpha\n"}, {"dest/b.bin", kBin}, {"dest/empty", ""}}});
  v.push_back({"IntoMissingFolder", Archive(kSound), {"-C", "nodir", "test.zim"}, 2, "", true, {}});
  v.push_back({"VerboseNamesWhatIsWritten",
               Archive(Members({{"a.txt", "a"}, {"../up", "no"}, {"DOCS\\R.TXT", "r"}})), {"-v", "test.zim"}, 1,
               "a.txt\nDOCS\\R.TXT\n", true, {{"a.txt", "a"}, {"DOCS", "<dir>"}, {"DOCS/R.TXT", "r"}}, {"../up"}});
  {
    // Every member's bytes in table order, repeated names and refused names included;
    // nothing is written.
    const ArchiveSpec s = Members({{"x", "first-"}, {"b.bin", kBin}, {"../up", "-up-"}, {"x", "-last"}});
    v.push_back({"ToStandardOutput", Archive(s), {"-O", "test.zim"}, 0, "first-" + kBin + "-up--last", false, {}});
    v.push_back({"ToStandardOutputNamed", Archive(s), {"-O", "test.zim", "x"}, 0, "first--last", false, {}});
    v.push_back({"ToStandardOutputVerboseNamesOnError", Archive(s), {"-O", "-v", "test.zim", "b.bin"}, 0, kBin,
                 true, {}, {"b.bin"}});
    MemberSpec past{"past", "p", 1, 0, 1 << 20};
    v.push_back({"ToStandardOutputPastEnd", Archive(Members({past, {"ok", "fine"}})), {"-O", "test.zim"}, 1,
                 "fine", true, {}, {"past"}});
  }
  v.push_back({"FoldersCreatedEitherSeparator",
               Then(Archive(Members({{"DOCS\\README.TXT", "readme"},
                                     {"a/b/c.txt", "c"},
                                     {"a\\b/d.txt", "d"},
                                     {"old/new/e", "e"},
                                     {"a//./f", "f"}})),
                    [] { fs::create_directory("old"); }),
               {"test.zim"}, 0, "", false,
               {{"DOCS", "<dir>"},
                {"DOCS/README.TXT", "readme"},
                {"a", "<dir>"},
                {"a/b", "<dir>"},
                {"a/b/c.txt", "c"},
                {"a/b/d.txt", "d"},
                {"a/f", "f"},
                {"old/new", "<dir>"},
                {"old/new/e", "e"}}});
  {
    // Each refused name sits between members that are written.
    const std::vector<std::string> refused = {kAbsolute, "\\back", "C:drive.txt", "z:", "../up", "a/../../up2",
                                              "a\\..\\..\\up3", "", "dir/", "dir\\", ".", "sub/.", "test.zim",
                                              "./test.zim", "alias.zim", "link.zim"};
    std::vector<MemberSpec> m;
    Tree written;
    std::vector<std::string> names;
    for (std::size_t i = 0; i < refused.size(); ++i) {
      m.push_back({refused[i], "must not be written"});
      const std::string ok = "ok" + std::to_string(i);
      m.push_back({ok, ok});
      written[ok] = ok;
      if (!refused[i].empty()) names.push_back(refused[i]);
    }
    // Names that only look odd are written.
    for (const char* n : {"..dots", "ab:c", "sub/x..y"}) {
      m.push_back({n, n});
      written[n] = n;
    }
    written["sub"] = "<dir>";
    v.push_back({"HostileNamesRefusedTheRestWritten",
                 Then(Archive(Members(m)),
                      [] {
                        fs::create_hard_link("test.zim", "alias.zim");
                        fs::create_symlink("test.zim", "link.zim");
                      }),
                 {"test.zim"}, 1, "", true, written, names});
  }
  v.push_back({"LinkAsFolderOnPathRefused",
               Then(Archive(Members({{"lnk/evil", "through the link"},
                                     {"real/deep/evil", "through a deeper link"},
                                     {"lnk\\secret", "over the secret"},
                                     {"ok", "ok"}})),
                    [] {
                      fs::create_directory_symlink("../outside", "lnk");
                      fs::create_directories("real");
                      fs::create_directory_symlink("../../outside", "real/deep");
                    }),
               {"test.zim"}, 1, "", true, {{"ok", "ok"}}, {"lnk/evil", "real/deep/evil", "lnk\\secret"}});
  // Folders are walked from one already open on the way, and made before they are looked
  // for once the walk before made one: a link or a file in a folder's place is refused
  // all the same, and the members under it named.
  v.push_back({"FoldersMadeAheadRefuseWhatIsInTheWay",
               Then(Archive(Members({{"new/a", "a"},
                                     {"lnk/evil", "through the link"},
                                     {"made/x", "x"},
                                     {"plain/x", "over the file"},
                                     {"real/r", "r"},
                                     {"real/deep/evil", "through a deeper link"},
                                     {"new/sub/deeper/b", "b"},
                                     {"ok", "ok"}})),
                    [] {
                      fs::create_directory_symlink("../outside", "lnk");
                      zt::WriteFile("plain", "a file");
                      fs::create_directories("real");
                      fs::create_directory_symlink("../../outside", "real/deep");
                    }),
               {"test.zim"}, 1, "", true,
               {{"new", "<dir>"}, {"new/a", "a"}, {"made", "<dir>"}, {"made/x", "x"}, {"real/r", "r"},
                {"new/sub", "<dir>"}, {"new/sub/deeper", "<dir>"}, {"new/sub/deeper/b", "b"}, {"ok", "ok"}},
               {"lnk/evil: refused: 'lnk' on its path is a symbolic link",
                "plain/x: refused: 'plain' on its path is not a folder",
                "real/deep/evil: refused: 'real/deep' on its path is a symbolic link"}});
  // A member whose name a later member needs as a folder, and the other way round: each
  // as one at a time would leave it, however far ahead the later ones are copied.
  v.push_back({"FileAndFolderOfOneName",
               Archive(Members({{"a", "file a"}, {"a/b", "x"}, {"c/d", "in c"}, {"c", "file c"}, {"e/f", "f"}})),
               {"test.zim"}, 1, "", true, {{"a", "file a"}, {"c", "<dir>"}, {"c/d", "in c"}, {"e", "<dir>"}, {"e/f", "f"}},
               {"a/b", "c"}});
  v.push_back({"FileOnPathRefused", Then(Archive(Members({{"plain/x", "x"}, {"ok", "ok"}})),
                                         [] { zt::WriteFile("plain", "a file"); }),
               {"test.zim"}, 1, "", true, {{"ok", "ok"}}, {"plain/x"}});
  v.push_back({"LinkAsMemberFileReplaced",
               Then(Archive(Members({{"lnk", "the member"}, {"dangling", "also"}})),
                    [] {
                      fs::create_symlink("../outside/secret", "lnk");
                      fs::create_symlink("../outside/none", "dangling");
                    }),
               {"test.zim"}, 0, "", false, {{"lnk", "the member"}, {"dangling", "also"}}});
  v.push_back({"RepeatedNamesLastWins",
               Archive(Members({{"dup", "the first and much longer one"}, {"b", "b"}, {"dup", "last"}})),
               {"test.zim"}, 0, "", false, {{"dup", "last"}, {"b", "b"}}});
  v.push_back({"ExistingFileReplaced",
               Then(Archive(kSound), [] { zt::WriteFile("a.txt", "an older and much longer content"); }),
               {"test.zim"}, 0, "", false, kSoundFiles});
  {
    MemberSpec past{"keep", "k", 1, 0, 0xFFFFFFF0};
    MemberSpec pastNew{"new", "n", 1, 0, 1 << 20};
    v.push_back({"MemberPastEndLeavesExistingFile",
                 Then(Archive(Members({past, pastNew, {"ok", "ok", 1, 2}})), [] { zt::WriteFile("keep", "old"); }),
                 {"test.zim"}, 1, "", true, {{"ok", "ok"}}, {"keep", "new"}});
  }
  {
    // Data past 4 GiB is past the end, where 32 bits of its position would come round
    // into the table; a member of no bytes is refused only when its position is so.
    constexpr std::int64_t kFourGiB = std::int64_t{1} << 32;
    const ArchiveSpec s = Members({{"wrap", std::string(600, 'w'), 1, 0xFFFFFF00, 512},
                                   {"zero", "", 1, kFourGiB - 368 - 272 * 4, 0},
                                   {"last", "", 1, kFourGiB - 1 - 368 - 272 * 4, 0},
                                   {"ok", "ok", 1, 600}});
    const std::vector<std::string> said = {"wrap: its data runs past the end of the archive",
                                           "zero: its data runs past the end of the archive"};
    v.push_back({"DataPastFourGiB", Archive(s), {"test.zim"}, 1, "", true, {{"last", ""}, {"ok", "ok"}}, said});
    v.push_back({"DataPastFourGiBToStandardOutput", Archive(s), {"-O", "test.zim"}, 1, "ok", true, {}, said});
  }
  v.push_back({"FolderInMembersPlace", Then(Archive(Members({{"adir", "x"}, {"ok", "ok"}})),
                                            [] { fs::create_directory("adir"); }),
               {"test.zim"}, 1, "", true, {{"ok", "ok"}}, {"adir"}});
  {
    // Three counted, two there and part of a third: the data area lies past the end, so
    // only empty members can come out.
    ArchiveSpec s = Members({{"a.txt", ""}, {"b.txt", "", 1, 0, 4}, {"c.txt", ""}});
    s.files = 4;
    v.push_back({"TableCutShort", Archive(zt::BuildArchive(s).substr(0, 368 + 272 * 3 - 100)), {"test.zim"}, 1,
                 "", true, {{"a.txt", ""}}, {"test.zim", "b.txt"}});
  }

  // Archives that are refused, and a missing one: nothing is written.
  ArchiveSpec bad = kSound;
  bad.signature = 0x01BA;
  v.push_back({"BadSignature", Archive(bad), {"test.zim"}, 2, "", true, {}, {"test.zim"}});
  v.push_back({"ShortFile", Archive(zt::BuildArchive(kSound).substr(0, 200)), {"test.zim"}, 2, "", true, {},
               {"test.zim"}});
  v.push_back({"CountZero", Archive(ArchiveSpec{}), {"test.zim"}, 2, "", true, {}, {"test.zim"}});
  v.push_back({"Missing", [] {}, {"test.zim"}, 2, "", true, {}, {"test.zim"}});
  v.push_back({"ArchiveIsFolder", [] { fs::create_directory("test.zim"); }, {"test.zim"}, 2, "", true, {},
               {"test.zim"}});
  return v;
}

class ZimolExtractTable : public ZimolExtract, public ::testing::WithParamInterface<Case> {};

TEST_P(ZimolExtractTable, OutputStatusAndTree) {
  const Case& c = GetParam();
  fs::remove(kAbsolute);
  c.setup();
  const Tree before = Snapshot();
  std::vector<std::string> args = {"extract"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const zt::RunResult r = zt::Run(ZIMOL_PATH, args);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(!r.err.empty(), c.err) << r.err;
  for (const std::string& n : c.errNames) EXPECT_NE(r.err.find(n), std::string::npos) << n << " in:\n" << r.err;
  Tree expected = before;  // the archive and the outside file among them, unchanged
  for (const auto& [name, bytes] : c.changed) expected[name] = bytes;
  EXPECT_EQ(Snapshot(), expected);
  EXPECT_FALSE(zt::Exists(kAbsolute));
  fs::remove(kAbsolute);
}

INSTANTIATE_TEST_SUITE_P(Archives, ZimolExtractTable, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// New files take 0666 less the umask, whatever the file they replace had.
// A new file takes 0666 less the umask; a file replaced keeps its permissions, so that a
// private file stays private (set-id bits are not carried to the new content).
TEST_F(ZimolExtract, ModeIsUmaskedOrKept) {
  zt::WriteFile("test.zim",
                zt::BuildArchive(Members({{"new", "n"}, {"private", "p"}, {"setid", "s"}, {"sub/deep", "d"}})));
  zt::WriteFile("private", "was here");
  zt::WriteFile("setid", "was here");
  ASSERT_EQ(::chmod("private", 0600), 0);
  ASSERT_EQ(::chmod("setid", 04755), 0);
  const mode_t saved = ::umask(027);
  const zt::RunResult r = zt::Run(ZIMOL_PATH, {"extract", "test.zim"});
  ::umask(saved);
  ASSERT_EQ(r.status, 0) << r.err;
  for (const auto& [n, mode] : std::vector<std::pair<const char*, unsigned>>{
           {"new", 0640u}, {"private", 0600u}, {"setid", 0755u}, {"sub/deep", 0640u}}) {
    struct stat st {};
    ASSERT_EQ(::stat(n, &st), 0) << n;
    EXPECT_EQ(st.st_mode & 07777, mode) << n;
  }
}

// Many members in several folders, with repeated names, files already there and a
// refused name among them, so that the runs written at once come in every length: each
// file holds its last member, and -v names them in table order.
TEST_F(ZimolExtract, ManyMembersInTableOrder) {
  ArchiveSpec a;
  Tree files;
  std::string out;
  for (std::size_t i = 0; i < 700; ++i) {
    const std::string folder = i % 97 < 50 ? "" : "d" + std::to_string(i % 3) + "/";
    const std::string name = folder + "m" + std::to_string(i % 250);
    Bytes data(i * 13 % 3000, '\0');
    for (std::size_t k = 0; k < data.size(); ++k) data[k] = static_cast<char>('A' + (i + k) % 50);
    a.members.push_back({name, data});
    files[name] = data;
    out += name + "\n";
    if (i % 111 == 0) a.members.push_back({"../x" + std::to_string(i), "no"});
  }
  for (std::size_t i = 0; i < 250; i += 7) zt::WriteFile("m" + std::to_string(i), Bytes(5000, 'z'));
  zt::WriteFile("test.zim", zt::BuildArchive(a));
  const zt::RunResult r = zt::Run(ZIMOL_PATH, {"extract", "-v", "test.zim"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, out);
  Tree expected = files;
  expected["test.zim"] = zt::ReadFile("test.zim");
  for (const char* d : {"d0", "d1", "d2"}) expected[d] = "<dir>";
  for (std::size_t i = 0; i < 250; i += 7) {
    if (!expected.count("m" + std::to_string(i))) expected["m" + std::to_string(i)] = Bytes(5000, 'z');
  }
  EXPECT_EQ(zt::Snapshot(".", "."), expected);
}

// A tree of more folders than are kept open at once, walked to one after another, then
// back to the first ones; folders that cannot be had deep in it (a link, a file in the
// way, a member's own file): with any workers, each file is where its name says, each
// failure names the folder that stood in the way, and no link is followed.
TEST_F(ZimolExtract, TreeOfManyFoldersAndFoldersInTheWay) {
  ArchiveSpec a;
  Tree files;
  std::string out;
  const auto add = [&](const std::string& name, std::size_t i, bool kept) {
    const Bytes data = Bytes(i * 29 % 700, static_cast<char>('a' + i % 26)) + name;
    a.members.push_back({name, data});
    if (!kept) return;
    files[name] = data;
    out += name + "\n";
  };
  for (std::size_t i = 0; i < 90; ++i) {
    add("top/a" + std::to_string(i / 10) + "/b" + std::to_string(i % 10) + "/f" + std::to_string(i), i, true);
  }
  add("top/a0/back", 90, true);
  add("top/a0/b0/again", 91, true);
  add("top/l/b0/x", 92, false);                // a link, never followed
  add("top/w/b/c/x", 93, false);               // a file
  add("top/a3/b3/f33/deeper/x", 94, false);    // a member's file
  add("top/a8/b9/last", 96, true);
  const Bytes archive = zt::BuildArchive(a);
  const std::string err =
      "zimol: top/l/b0/x: refused: 'top/l' on its path is a symbolic link\n"
      "zimol: top/w/b/c/x: refused: 'top/w' on its path is not a folder\n"
      "zimol: top/a3/b3/f33/deeper/x: refused: 'top/a3/b3/f33' on its path is not a folder\n";
  for (const char* workers : {"ZIMOL_WORKERS=0", "ZIMOL_WORKERS=2", "ZIMOL_WORKERS=8"}) {
    SCOPED_TRACE(workers);
    fs::current_path(dir_);
    fs::remove_all(dir_ / "work");
    fs::create_directories(dir_ / "work" / "top");
    fs::current_path(dir_ / "work");
    fs::create_directory_symlink("../../outside", "top/l");
    zt::WriteFile("top/w", "a file");
    zt::WriteFile("test.zim", archive);
    zt::RunSetting setting;
    setting.env = {workers};
    const zt::RunResult r = zt::RunWithPipes(ZIMOL_PATH, {"--no-progress", "extract", "-v", "test.zim"}, "", false, setting);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, err);
    Tree expected = files;
    expected["test.zim"] = archive;
    expected["top"] = "<dir>";
    for (std::size_t i = 0; i < 90; ++i) {
      expected["top/a" + std::to_string(i / 10)] = "<dir>";
      expected["top/a" + std::to_string(i / 10) + "/b" + std::to_string(i % 10)] = "<dir>";
    }
    expected["top/w"] = "a file";
    expected["top/l"] = "-> ../../outside";
    EXPECT_EQ(zt::Snapshot(".", "."), expected);
    EXPECT_EQ(zt::Snapshot(dir_ / "outside", dir_ / "outside"), (Tree{{"secret", "outside, never written"}}));
  }
}

// Members whose data do not follow one another in the table's order (backwards, over
// one another, the same bytes twice, empty, one straddling what a read took, a large one
// between small ones) each get exactly their own bytes.
TEST_F(ZimolExtract, MembersReadOutOfOrder) {
  Bytes area((std::size_t{3} << 20) + 123, '\0');
  for (std::size_t k = 0; k < area.size(); ++k) area[k] = static_cast<char>((k * 7919) >> 5);
  struct Slice {
    std::size_t offset, size;
  };
  const std::vector<Slice> slices = {
      {0, 2048},       {2048, 2048},     {40000, 3000},     {1000, 5000},     {0, 2048},    {16380, 10},
      {16383, 70000},  {500000, 0},      {200000, 1},       {199999, 3},      {300, 65536}, {1 << 20, (2 << 20) + 9},
      {4096, 4096},    {8192, 100},      {area.size() - 5, 5}, {area.size() - 70000, 70000}, {12, 40}};
  ArchiveSpec a;
  Tree expected;
  for (std::size_t i = 0; i < slices.size(); ++i) {
    const std::string name = "s" + std::to_string(i);
    a.members.push_back({name, i == 0 ? area : "", 1, static_cast<std::int64_t>(slices[i].offset),
                         static_cast<std::int64_t>(slices[i].size)});
    expected[name] = area.substr(slices[i].offset, slices[i].size);
  }
  zt::WriteFile("test.zim", zt::BuildArchive(a));
  expected["test.zim"] = zt::ReadFile("test.zim");
  const zt::RunResult r = zt::Run(ZIMOL_PATH, {"extract", "test.zim"});
  EXPECT_EQ(r.status, 0) << r.err;
  const Tree got = zt::Snapshot(".", ".");
  for (const auto& [name, data] : expected) EXPECT_TRUE(got.count(name) && got.at(name) == data) << name;
  EXPECT_EQ(got.size(), expected.size());
}

// Large members, each copied whole by a worker, come out whole, also where one is
// written over another.
TEST_F(ZimolExtract, LargeMembersWhole) {
  auto data = [](std::size_t n, int seed) {
    Bytes b(n, '\0');
    for (std::size_t k = 0; k < n; ++k) b[k] = static_cast<char>((k * 31 + static_cast<std::size_t>(seed)) >> 3);
    return b;
  };
  const Bytes big1 = data((std::size_t{9} << 20) + 4097, 1);
  const Bytes big2 = data((std::size_t{12} << 20) + 1, 2);
  zt::WriteFile("test.zim",
                zt::BuildArchive(Members({{"small", "s"}, {"big", big1}, {"mid", data(70000, 3)}, {"big", big2}})));
  const zt::RunResult r = zt::Run(ZIMOL_PATH, {"extract", "test.zim"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(zt::ReadFile("big") == big2);
  EXPECT_TRUE(zt::ReadFile("mid") == data(70000, 3));
  EXPECT_EQ(zt::ReadFile("small"), "s");
}

// Under a limit on open files that leaves room for few of a run's files, every member is
// still written, as where descriptors are plenty: the runs written ahead give theirs up.
TEST_F(ZimolExtract, FewDescriptorsLeft) {
  ArchiveSpec a;
  for (std::size_t i = 0; i < 400; ++i) {
    const std::string folder = i % 150 < 120 ? "" : "d/";
    Bytes data(i * 29 % 2500 + (i % 40 == 0 ? (std::size_t{1} << 20) : 0), '\0');
    for (std::size_t k = 0; k < data.size(); ++k) data[k] = static_cast<char>('a' + (i + k) % 26);
    a.members.push_back({folder + "f" + std::to_string(i % 300), data});
  }
  const Bytes archive = zt::BuildArchive(a);
  struct Outcome {
    int status = -1;
    Bytes out;
    Bytes err;
    Tree tree;
  };
  auto extract = [&](const std::string& folder, rlim_t files) {
    fs::create_directory(dir_ / folder);
    zt::WriteFile(dir_ / folder / "test.zim", archive);
    const pid_t pid = ::fork();
    if (pid == 0) {
      const rlimit lim{files, files};
      if (::chdir((dir_ / folder).c_str()) != 0 || (files > 0 && ::setrlimit(RLIMIT_NOFILE, &lim) != 0)) ::_exit(126);
      if (!std::freopen("../out.txt", "w", stdout) || !std::freopen("../err.txt", "w", stderr)) ::_exit(126);
      const char* argv[] = {ZIMOL_PATH, "extract", "-v", "test.zim", nullptr};
      ::execv(ZIMOL_PATH, const_cast<char* const*>(argv));
      ::_exit(127);
    }
    Outcome o;
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) o.status = WEXITSTATUS(status);
    o.out = zt::ReadFile(dir_ / "out.txt");
    o.err = zt::ReadFile(dir_ / "err.txt");
    o.tree = zt::Snapshot(dir_ / folder, dir_ / folder);
    return o;
  };
  const Outcome plenty = extract("plenty", 0);
  EXPECT_EQ(plenty.status, 0) << plenty.err;
  EXPECT_EQ(plenty.tree.size(), 300 + 2u);  // the files, d and test.zim
  for (const rlim_t files : {rlim_t{9}, rlim_t{24}, rlim_t{40}}) {
    const Outcome few = extract("few" + std::to_string(files), files);
    EXPECT_EQ(few.status, plenty.status) << few.err;
    EXPECT_EQ(few.err, plenty.err);
    EXPECT_EQ(few.out, plenty.out);
    EXPECT_EQ(few.tree, plenty.tree) << files << " descriptors";
  }
}

// On a file system with room for one member at a time, the members copied ahead of their
// turn run out of room; each is then tried again alone, and every one is written as where
// room is plenty. Needs root, to mount a small file system of its own.
TEST_F(ZimolExtract, LittleRoomLeft) {
  const fs::path small = dir_ / "small";
  fs::create_directory(small);
  const zt::TmpfsMount mount(small, "size=4m");
  if (!mount.Error().empty()) GTEST_SKIP() << mount.Error();
  ArchiveSpec a;
  // 1.5 MiB each, all of one name: one replacing another fits, a third beside them not.
  for (std::size_t i = 0; i < 8; ++i) {
    Bytes data((std::size_t{3} << 19) + i, '\0');
    for (std::size_t k = 0; k < data.size(); ++k) data[k] = static_cast<char>('a' + (i * 7 + k) % 26);
    a.members.push_back({"x", data});
  }
  zt::WriteFile("test.zim", zt::BuildArchive(a));
  const zt::RunResult r = zt::Run(ZIMOL_PATH, {"extract", "-C", small.string(), "test.zim"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(zt::ReadFile(small / "x"), a.members[7].data);
}

// Killed partway through a large member, the run leaves nothing under its name, and the
// file that was there stays as it was.
TEST_F(ZimolExtract, KilledRunLeavesNoPartialFile) {
  constexpr std::uint64_t kSize = std::uint64_t{3} << 30;
  Bytes header = zt::BuildArchive(Members({{"first", "1"}, {"big.bin", "", 1, 1, 0}}));
  // The second record's size, then a data area of holes.
  for (int i = 0; i < 4; ++i) header[368 + 272 + 268 + i] = static_cast<char>((kSize >> (8 * i)) & 0xFF);
  // The archive lies beside work/, so that the tree of work/ is read without it.
  const fs::path archive = dir_ / "outside" / "test.zim";
  zt::WriteFile(archive, header);
  fs::resize_file(archive, header.size() + kSize + 1);
  zt::WriteFile("big.bin", "the old content");
  const Tree before = zt::Snapshot(".", ".");

  const pid_t pid = ::fork();
  if (pid == 0) {
    const char* argv[] = {ZIMOL_PATH, "extract", archive.c_str(), nullptr};
    ::execv(ZIMOL_PATH, const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  // Once 64 MiB of the member have been read, it is well under way.
  bool underWay = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!underWay && std::chrono::steady_clock::now() < deadline) {
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value) {
      if (key == "rchar:" && value > (std::uint64_t{64} << 20)) underWay = true;
    }
    if (!underWay) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(underWay);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the run ended before it was killed";
  Tree expected = before;
  expected["first"] = "1";  // written before the large member
  EXPECT_EQ(zt::WithoutHiddenLeftovers(zt::Snapshot(".", ".")), expected);
  EXPECT_EQ(fs::file_size(archive), header.size() + kSize + 1);
}

// Members that bear on one another's names, among enough others for the workers to copy
// and put files in place ahead of their turn: whatever the workers, from a file or a
// stream, the run prints, says and leaves byte for byte what one member at a time does.
struct OrderCase {
  const char* name;
  std::function<ArchiveSpec()> archive;
  std::function<void()> setup;    // in the folder extracted into, before each run
  std::vector<std::string> args;  // before the archive
  Tree expected;                  // entries one member at a time leaves, among others
  std::vector<std::string> absent = {};
};
void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

// Distinct bytes for member i of n bytes, so that a file left by the wrong member shows.
Bytes Filled(std::size_t i, std::size_t n) {
  Bytes b(n, '\0');
  for (std::size_t k = 0; k < n; ++k) b[k] = static_cast<char>('a' + (i * 11 + k) % 26);
  return b;
}
// Small members in folders d0..d7 (names d3/f17), to keep every worker busy.
void AddSpread(ArchiveSpec& a, std::size_t count, std::size_t from) {
  for (std::size_t i = from; i < from + count; ++i) {
    a.members.push_back({"d" + std::to_string(i % 8) + "/f" + std::to_string(i), Filled(i, 200 + i * 37 % 1800)});
  }
}
// Large enough for any worker to take it, and slow beside a small member after it.
constexpr std::size_t kSlow = (std::size_t{3} << 20) / 2;

std::vector<OrderCase> OrderCases() {
  std::vector<OrderCase> v;
  v.push_back({"SameNameTwice",
               [] {
                 ArchiveSpec a;
                 AddSpread(a, 60, 0);
                 a.members.push_back({"d3/x", Filled(1, kSlow)});
                 a.members.push_back({"d3/x", Filled(2, 10)});
                 a.members.push_back({"top", Filled(3, kSlow)});
                 AddSpread(a, 5, 100);
                 a.members.push_back({"top", Filled(4, 20)});
                 a.members.push_back({"d6/y", Filled(5, 30)});
                 a.members.push_back({"d6/y", Filled(6, 40)});
                 AddSpread(a, 60, 200);
                 return a;
               },
               [] {}, {}, {{"d3/x", Filled(2, 10)}, {"top", Filled(4, 20)}, {"d6/y", Filled(6, 40)}}});
  v.push_back({"SameNameTwiceKeepOld",
               [] {
                 ArchiveSpec a;
                 AddSpread(a, 60, 0);
                 a.members.push_back({"d2/x", Filled(1, kSlow)});
                 a.members.push_back({"d2/x", Filled(2, 10)});
                 a.members.push_back({"old", Filled(3, 10)});
                 AddSpread(a, 60, 200);
                 return a;
               },
               [] {
                 fs::create_directory("d5");
                 zt::WriteFile("old", "was here");
                 zt::WriteFile("d5/f205", "was here too");
               },
               {"-k"}, {{"d2/x", Filled(1, kSlow)}, {"old", "was here"}, {"d5/f205", "was here too"}}});
  v.push_back({"SameNameOnceLeadingFoldersDropped",
               [] {
                 ArchiveSpec a;
                 AddSpread(a, 60, 0);
                 a.members.push_back({"p/x", Filled(1, kSlow)});
                 a.members.push_back({"q/x", Filled(2, 10)});
                 a.members.push_back({"lone", Filled(3, 10)});  // nothing left of it
                 AddSpread(a, 60, 200);
                 return a;
               },
               [] {}, {"--strip-components", "1"}, {{"x", Filled(2, 10)}, {"f7", Filled(7, 200 + 7 * 37 % 1800)}},
               {"lone", "p", "q"}});
  v.push_back({"FileThenFolderOfItsName",
               [] {
                 ArchiveSpec a;
                 AddSpread(a, 60, 0);
                 a.members.push_back({"t/u", Filled(1, kSlow)});
                 a.members.push_back({"t/u/v", Filled(2, 10)});  // "t/u" is not a folder
                 a.members.push_back({"w/v/z", Filled(3, kSlow)});
                 a.members.push_back({"w/v", Filled(4, 10)});  // a folder is there
                 a.members.push_back({"d1", Filled(5, 10)});   // a folder of members before it
                 a.members.push_back({"d1/late", Filled(6, 10)});
                 AddSpread(a, 60, 200);
                 return a;
               },
               [] {}, {}, {{"t/u", Filled(1, kSlow)}, {"w/v", "<dir>"}, {"w/v/z", Filled(3, kSlow)}, {"d1/late", Filled(6, 10)}},
               {"t/u/v"}});
  v.push_back({"UnderAFolderAnEarlierMemberReplaces",
               [] {
                 ArchiveSpec a;
                 AddSpread(a, 60, 0);
                 a.members.push_back({"link", Filled(1, kSlow)});  // replaces the link to a folder
                 a.members.push_back({"link/f", Filled(2, 10)});
                 a.members.push_back({"real/g", Filled(3, 10)});
                 a.members.push_back({"gone/h", Filled(4, 10)});  // its folder's link, dangling
                 a.members.push_back({"gone", Filled(5, kSlow)});
                 a.members.push_back({"gone/i", Filled(6, 10)});
                 AddSpread(a, 60, 200);
                 return a;
               },
               [] {
                 fs::create_directory("real");
                 fs::create_directory_symlink("real", "link");
                 fs::create_directory_symlink("nowhere", "gone");
               },
               {}, {{"link", Filled(1, kSlow)}, {"real", "<dir>"}, {"real/g", Filled(3, 10)}, {"gone", Filled(5, kSlow)}},
               {"real/f", "real/h", "nowhere"}});
  v.push_back({"NamesThatDifferInCaseOrAreNotAscii",
               [] {
                 ArchiveSpec a;
                 AddSpread(a, 60, 0);
                 a.members.push_back({"Case/F", Filled(1, kSlow)});
                 a.members.push_back({"case/f", Filled(2, 10)});
                 a.members.push_back({"CASE", Filled(3, 10)});
                 a.members.push_back({"\xc3\xa9t\xc3\xa9", Filled(4, kSlow)});
                 a.members.push_back({"\xc3\x89T\xc3\x89", Filled(5, 10)});
                 a.members.push_back({"\xc3\xa9t\xc3\xa9", Filled(6, 20)});
                 AddSpread(a, 60, 200);
                 return a;
               },
               [] {}, {"--charset", "UTF-8"},
               {{"Case/F", Filled(1, kSlow)}, {"case/f", Filled(2, 10)}, {"CASE", Filled(3, 10)},
                {"\xc3\xa9t\xc3\xa9", Filled(6, 20)}, {"\xc3\x89T\xc3\x89", Filled(5, 10)}}});
  v.push_back({"FoldersThatCannotBeMade",
               [] {
                 ArchiveSpec a;
                 AddSpread(a, 60, 0);
                 a.members.push_back({"blocked/a/f", Filled(1, kSlow)});  // a file is in the way
                 a.members.push_back({"blocked/a/g", Filled(2, 10)});
                 a.members.push_back({"lnk/sub/h", Filled(3, 10)});  // a link on the way
                 a.members.push_back({"deep/" + std::string(300, 'n') + "/i", Filled(4, 10)});  // too long
                 a.members.push_back({"d4/ok", Filled(5, 10)});
                 AddSpread(a, 60, 200);
                 return a;
               },
               [] {
                 zt::WriteFile("blocked", "a file");
                 fs::create_directory("real");
                 fs::create_directory_symlink("real", "lnk");
               },
               {}, {{"blocked", "a file"}, {"d4/ok", Filled(5, 10)}, {"deep", "<dir>"}}, {"real/sub"}});
  v.push_back({"FoldersMadeAheadAndNamesKeptOld",
               [] {
                 ArchiveSpec a;
                 AddSpread(a, 60, 0);
                 a.members.push_back({"e/new", Filled(1, 10)});
                 a.members.push_back({"e/old", Filled(2, kSlow)});  // there already: kept
                 a.members.push_back({"e/sub", Filled(3, 10)});     // a folder is there
                 a.members.push_back({"e/sub/n", Filled(4, 10)});
                 a.members.push_back({"f/g", Filled(5, kSlow)});
                 a.members.push_back({"f/g/h", Filled(6, 10)});  // "f/g" is a file by then
                 a.members.push_back({"f/i", Filled(7, 10)});
                 a.members.push_back({"lnk/j", Filled(8, 10)});  // a link in the way, to a folder
                 a.members.push_back({"d2/k", Filled(9, 10)});
                 AddSpread(a, 60, 200);
                 return a;
               },
               [] {
                 fs::create_directories("e/sub");
                 zt::WriteFile("e/old", "was here");
                 fs::create_directory("real");
                 fs::create_directory_symlink("real", "lnk");
               },
               {"-k"},
               {{"e/new", Filled(1, 10)}, {"e/old", "was here"}, {"e/sub", "<dir>"}, {"e/sub/n", Filled(4, 10)},
                {"f/g", Filled(5, kSlow)}, {"f/i", Filled(7, 10)}, {"d2/k", Filled(9, 10)}},
               {"f/g/h", "real/j"}});
  return v;
}

class ZimolExtractOrder : public ZimolExtract, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(ZimolExtractOrder, AnyWorkersLeaveWhatOneAtATimeDoes) {
  const OrderCase& c = GetParam();
  const Bytes archive = zt::BuildArchive(c.archive());
  zt::WriteFile(dir_ / "outside" / "test.zim", archive);
  int runs = 0;
  const auto run = [&](const char* workers, bool piped) {
    const fs::path out = dir_ / "work" / ("out" + std::to_string(runs++));
    fs::create_directory(out);
    fs::current_path(out);
    c.setup();
    fs::current_path(dir_ / "work");
    zt::RunSetting setting;
    setting.env = {workers};
    std::vector<std::string> args = {"--no-progress", "extract", "-C", out.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(piped ? "-" : (dir_ / "outside" / "test.zim").string());
    zt::RunResult r = zt::RunWithPipes(ZIMOL_PATH, args, piped ? archive : "", false, setting);
    // The folder's own name, which differs from run to run, is left out of what is said.
    for (std::size_t at; (at = r.err.find(out.string())) != std::string::npos;) r.err.replace(at, out.string().size(), "OUT");
    return std::make_tuple(r.status, r.out, r.err, zt::Snapshot(out, out));
  };
  const auto one = run("ZIMOL_WORKERS=0", false);
  const Tree& tree = std::get<3>(one);
  for (const auto& [name, bytes] : c.expected) {
    ASSERT_TRUE(tree.count(name)) << name << "\n" << std::get<2>(one);
    EXPECT_EQ(tree.at(name), bytes) << name;
  }
  for (const std::string& name : c.absent) EXPECT_EQ(tree.count(name), 0u) << name;
  // Runs with workers depend on timing: a few rounds give them other interleavings.
  for (const char* workers : {"ZIMOL_WORKERS=0", "ZIMOL_WORKERS=2", "ZIMOL_WORKERS=8"}) {
    for (const bool piped : {false, true}) {
      for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(std::string(workers) + (piped ? ", from a stream" : ", from a file") + ", round " +
                     std::to_string(round));
        EXPECT_EQ(run(workers, piped), one);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Archives, ZimolExtractOrder, ::testing::ValuesIn(OrderCases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
