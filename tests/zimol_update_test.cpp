// zimol append and zimol delete, and zimol create to a stream: run for real in a scratch
// folder, each result compared byte for byte with what create writes for the same
// members in the same order, and what is left alone when they fail.
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace {

namespace fs = std::filesystem;
using zt::Bytes;

Bytes Data(std::size_t i, std::size_t n) {
  Bytes b(n, '\0');
  for (std::size_t k = 0; k < n; ++k) b[k] = static_cast<char>((i * 131 + k * 7) % 251);
  return b;
}

class Update : public zt::ScratchDir {
 protected:
  void SetUp() override {
    zt::ScratchDir::SetUp();
    fs::create_directories("tree/sub");
    zt::WriteFile("tree/a", Data(1, 1000));
    zt::WriteFile("tree/sub/b", Data(2, 3000));
    zt::WriteFile("tree/empty", "");
    zt::WriteFile("c", Data(3, 200000));
    zt::WriteFile("d", Data(4, 17));
  }
  static zt::RunResult Zimol(const std::vector<std::string>& args) {
    std::vector<std::string> all{"--no-progress"};
    all.insert(all.end(), args.begin(), args.end());
    return zt::Run(ZIMOL_PATH, all);
  }
  // What create writes for these paths, under the header name "a.zim".
  static Bytes Created(const std::vector<std::string>& paths, const std::vector<std::string>& options = {}) {
    std::vector<std::string> args{"create", "--name", "a.zim"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("expected.zim");
    args.insert(args.end(), paths.begin(), paths.end());
    fs::remove("expected.zim");
    const zt::RunResult r = Zimol(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return zt::ReadFile("expected.zim");
  }
};

// Appending files, once or several times, gives the archive create gives for all of
// them in that order; the header's fields stay unless options give others.
TEST_F(Update, AppendIsCreateOfAllTheMembers) {
  ASSERT_EQ(Zimol({"create", "--product-name", "P", "--version", "7", "a.zim", "tree"}).status, 0);
  zt::RunResult r = Zimol({"append", "-v", "a.zim", "c"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "c\n");
  EXPECT_EQ(zt::ReadFile("a.zim"), Created({"tree", "c"}, {"--product-name", "P", "--version", "7"}));
  r = Zimol({"append", "--description", "now described", "a.zim", "d"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(zt::ReadFile("a.zim"),
            Created({"tree", "c", "d"}, {"--product-name", "P", "--version", "7", "--description", "now described"}));
  EXPECT_EQ(Zimol({"check", "a.zim"}).status, 0);
}

// A file added under a name stored already replaces that member, which extraction would
// have given back in its place.
TEST_F(Update, AppendReplacesAMemberOfTheSameName) {
  ASSERT_EQ(Zimol({"create", "a.zim", "tree", "c"}).status, 0);
  zt::WriteFile("tree/a", "a newer a");
  const zt::RunResult r = Zimol({"append", "a.zim", "tree/a"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "zimol: tree/a: replaced by the file added under its name\n");
  EXPECT_EQ(zt::ReadFile("a.zim"), Created({"tree/empty", "tree/sub", "c", "tree/a"}));
}

// A path added in the way of a member, a folder where a file is stored or a file where
// a stored member needs a folder, replaces that member as a name already there would:
// the archive stays one that extraction gives back whole.
TEST_F(Update, AppendReplacesAMemberInTheWayOfAnAddedPath) {
  ASSERT_EQ(Zimol({"create", "a.zim", "tree", "c"}).status, 0);
  // The stored file "c" becomes a folder; the stored folder "tree/sub" becomes a file.
  fs::rename("c", "c.old");
  fs::create_directory("c");
  zt::WriteFile("c/new", "under c");
  fs::rename("tree/sub", "sub.old");
  zt::WriteFile("tree/sub", "a file now");
  const zt::RunResult r = Zimol({"append", "a.zim", "c", "tree/sub"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "zimol: tree/sub/b: replaced by the file 'tree/sub' added where its path needs a folder\n"
            "zimol: c: replaced by the folder of the files added under its name\n");
  EXPECT_EQ(zt::ReadFile("a.zim"), Created({"tree/a", "tree/empty", "c", "tree/sub"}));
  const zt::RunResult check = Zimol({"check", "a.zim"});
  EXPECT_EQ(check.out, "");
  EXPECT_EQ(check.status, 0);
}

// No archive there yet: append makes one, as create would.
TEST_F(Update, AppendToAMissingArchiveCreatesIt) {
  const zt::RunResult r = Zimol({"append", "a.zim", "tree", "d"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(zt::ReadFile("a.zim"), Created({"tree", "d"}));
}

// Deleting by name, by folder and by pattern gives what create gives for what is left.
TEST_F(Update, DeleteIsCreateOfWhatIsLeft) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> left;
    std::string taken;
  };
  const std::vector<Case> cases = {
      {{"c"}, {"tree", "d"}, "c\n"},
      {{"tree/sub"}, {"tree/a", "tree/empty", "c", "d"}, "tree/sub/b\n"},
      {{"tree\\sub\\b", "d"}, {"tree/a", "tree/empty", "c"}, "tree/sub/b\nd\n"},
      {{"--wildcards", "tree/*"}, {"c", "d"}, "tree/a\ntree/empty\ntree/sub/b\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    fs::remove("a.zim");
    ASSERT_EQ(Zimol({"create", "a.zim", "tree", "c", "d"}).status, 0);
    std::vector<std::string> args{"delete", "-v", "a.zim"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    if (c.args[0] == "--wildcards") args = {"delete", "-v", "--wildcards", "a.zim", "tree/*"};
    const zt::RunResult r = Zimol(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.taken);
    EXPECT_EQ(zt::ReadFile("a.zim"), Created(c.left));
  }
}

// A MEMBER that names nothing is an error, the rest still taken out; taking out every
// member, or carrying over a member whose data is not there, writes nothing.
TEST_F(Update, DeleteFailures) {
  ASSERT_EQ(Zimol({"create", "a.zim", "tree", "c"}).status, 0);
  zt::RunResult r = Zimol({"delete", "a.zim", "nothere", "c"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zimol: nothere: not in the archive\n");
  EXPECT_EQ(zt::ReadFile("a.zim"), Created({"tree"}));

  const Bytes before = zt::ReadFile("a.zim");
  r = Zimol({"delete", "--wildcards", "a.zim", "*"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(zt::ReadFile("a.zim"), before);

  zt::ArchiveSpec broken;
  broken.members = {{"ok", "fine"}, {"past", "p", 1, 4, 1 << 20}, {"gone", "g"}};
  zt::WriteFile("b.zim", zt::BuildArchive(broken));
  const Bytes brokenBytes = zt::ReadFile("b.zim");
  r = Zimol({"delete", "b.zim", "gone"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("past: its data runs past the end of the archive"), std::string::npos) << r.err;
  EXPECT_EQ(zt::ReadFile("b.zim"), brokenBytes);
}

// An archive that cannot be replaced whole is refused as create refuses it, the earlier
// one kept, and nothing is said of its members: none is replaced by a file added, none
// named as taken out.
class UpdateRefused : public Update, public ::testing::WithParamInterface<zt::UnwritableArchive> {};

TEST_P(UpdateRefused, NothingSaidOfTheMembers) {
  const zt::UnwritableArchive& c = GetParam();
  std::optional<zt::TmpfsMount> mount;
  if (c.mount != nullptr) {
    fs::create_directory("small");
    mount.emplace("small", c.mount);
    if (!mount->Error().empty()) GTEST_SKIP() << mount->Error();
  }
  c.setup();
  // The earlier file made an archive of "d" and "tree/a", its mode kept.
  const Bytes earlier = Created({"d", "tree/a"});
  const fs::perms mode = fs::status(c.archive).permissions();
  fs::permissions(c.archive, mode | fs::perms::owner_write);
  zt::WriteFile(c.archive, earlier);
  fs::permissions(c.archive, mode);
  if (c.readOnlyMount) {
    ASSERT_TRUE(mount->MakeReadOnly());
  }
  const std::string refused = std::string("zimol: cannot ") + (c.readOnlyFile ? "write " : "create ") + c.archive +
                              ": " + c.reason + "\n";
  for (const std::vector<std::string>& args : {std::vector<std::string>{"append", c.archive, "d"},
                                               std::vector<std::string>{"delete", "-v", c.archive, "d"}}) {
    SCOPED_TRACE(args[0]);
    std::vector<std::string> all{"--no-progress"};
    all.insert(all.end(), args.begin(), args.end());
    // Permissions hold only for a user without privileges; a full or read-only file
    // system holds for root too.
    const zt::RunResult r = c.mount != nullptr ? zt::Run(ZIMOL_PATH, all) : zt::RunUnprivileged(ZIMOL_PATH, all);
    if (!r.skipped.empty()) GTEST_SKIP() << r.skipped;
    EXPECT_EQ(r.status, c.readOnlyFile ? 2 : 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, refused);
    EXPECT_EQ(zt::ReadFile(c.archive), earlier);
  }
  if (fs::exists("ro")) fs::permissions("ro", fs::perms::owner_all);
}

INSTANTIATE_TEST_SUITE_P(, UpdateRefused, ::testing::ValuesIn(zt::UnwritableArchives()),
                         [](const auto& info) { return std::string(info.param.label); });
// delete - is a filter, as tar's --delete -f -: the archive from standard input (a pipe,
// or a file), the result on standard output byte for byte what delete leaves in the file,
// the status and messages the same but for -v, whose names go to standard error. Data
// out of table order, which a stream cannot give at its turn, is kept whole first.
TEST_F(Update, DeleteFromStandardInputIsAFilter) {
  ASSERT_EQ(Zimol({"create", "a.zim", "tree", "c", "d"}).status, 0);
  zt::ArchiveSpec shuffled;
  // "late" after "early" in the data, before it in the table; "both" shares early's bytes.
  shuffled.members = {{"late", "LATE", 1, 7, 4}, {"early", "EARLY", 1, 0, 5}, {"both", "", 1, 2, 3}, {"x", "", 1, 11, 1}};
  Bytes bytes = zt::BuildArchive(shuffled);
  bytes.resize(368 + 272 * 4);
  bytes += "EARLY" "gg" "LATE" "X";
  zt::WriteFile("s.zim", bytes);
  struct Case {
    std::vector<std::string> args;  // the archive's name goes after the first
    int status;
  };
  const std::vector<Case> cases = {
      {{"delete", "c"}, 0},
      {{"delete", "--description", "taken", "tree/sub", "d"}, 0},
      {{"delete", "--wildcards", "tree/*"}, 0},
      // Nothing taken: the archive as it was, passed on.
      {{"delete", "nothere"}, 1},
      // Everything taken: nothing written.
      {{"delete", "--wildcards", "*"}, 1},
      {{"delete", "early"}, 0},
      {{"delete", "x", "late"}, 0},
  };
  for (const Case& c : cases) {
    const std::string archive = c.args.back() == "early" || c.args.back() == "late" ? "s.zim" : "a.zim";
    SCOPED_TRACE(c.args[1] + " " + c.args.back());
    const Bytes before = zt::ReadFile(archive);
    zt::WriteFile("file.zim", before);
    std::vector<std::string> args = c.args;
    args.insert(args.begin() + 1, "-v");
    args.insert(args.end() - (c.args.size() - 1), "file.zim");
    std::vector<std::string> piped = args;
    piped[std::find(piped.begin(), piped.end(), "file.zim") - piped.begin()] = "-";
    zt::RunResult file = Zimol(args);
    ASSERT_EQ(file.status, c.status) << file.err;
    const Bytes expected = c.status == 0 || file.err.find("not in the archive") != std::string::npos
                               ? zt::ReadFile("file.zim")
                               : Bytes();
    // -v names each member taken out: on standard output for a file, on standard error for "-".
    std::string err;
    for (std::size_t at = 0, end; (end = file.out.find('\n', at)) != std::string::npos; at = end + 1) {
      err += "zimol: " + file.out.substr(at, end - at + 1);
    }
    // Messages name the archive as given.
    for (std::size_t at = 0; (at = file.err.find("file.zim: ", at)) != std::string::npos;) {
      file.err.replace(at, 8, "-");
    }
    err += file.err;
    for (const bool bPipe : {true, false}) {
      SCOPED_TRACE(bPipe ? "a pipe" : "a file");
      std::vector<std::string> all{"--no-progress"};
      all.insert(all.end(), piped.begin(), piped.end());
      const zt::RunResult r = bPipe ? zt::RunWithPipes(ZIMOL_PATH, all, before, true)
                                    : zt::RunWithInput(ZIMOL_PATH, all, before);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.err, err);
      EXPECT_TRUE(r.out == expected) << r.out.size() << " bytes, " << expected.size() << " expected";
    }
  }
  EXPECT_FALSE(zt::Exists("-"));
}

// Data that a stream does not give whole is found only at its turn, the table gone out
// already: the archive written is cut short there, and the run says so.
TEST_F(Update, DeleteFromAStreamThatEndsEarly) {
  ASSERT_EQ(Zimol({"create", "a.zim", "tree", "c", "d"}).status, 0);
  const Bytes whole = zt::ReadFile("a.zim");
  const zt::RunResult r =
      zt::RunWithPipes(ZIMOL_PATH, {"delete", "-", "tree/a"}, whole.substr(0, whole.size() - 100), true);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zimol: c: its data runs past the end of the archive: the archive written to standard output is "
                   "cut short\n");
  ASSERT_EQ(Zimol({"delete", "a.zim", "tree/a"}).status, 0);
  const Bytes left = zt::ReadFile("a.zim");
  // The header, the table and the data up to where the stream ended, within c: the 100
  // bytes cut are d's 17 and the last 83 of c.
  EXPECT_EQ(r.out, left.substr(0, left.size() - 100));
}

// append has no file to add to in standard input, and a pipe, FIFO or device named is no
// file to replace: each refused before it is read (a FIFO with no writer is not waited
// for), and nothing is written, under "-" or anywhere.
TEST_F(Update, StreamsAreNoArchiveToUpdate) {
  ASSERT_EQ(Zimol({"create", "a.zim", "tree"}).status, 0);
  const Bytes archive = zt::ReadFile("a.zim");
  ASSERT_EQ(::mkfifo("a.fifo", 0600), 0);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"append", "-", "c"}, "zimol: cannot append to standard input: members are added to an archive file\n"},
      {{"append", "a.fifo", "c"}, "zimol: a.fifo: not a file: members can be added to or taken from a file only\n"},
      {{"delete", "a.fifo", "tree/a"}, "zimol: a.fifo: not a file: members can be added to or taken from a file only\n"},
      {{"append", "/dev/null", "c"}, "zimol: /dev/null: not a file: members can be added to or taken from a file only\n"},
  };
  // The names here (a FIFO cannot be read for a snapshot), and the archive's bytes.
  const auto names = [] {
    std::vector<std::string> v;
    for (const auto& e : fs::directory_iterator(".")) v.push_back(e.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
  };
  const std::vector<std::string> before = names();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const zt::RunResult r = zt::RunWithPipes(ZIMOL_PATH, c.args, archive, true);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(names(), before);
    EXPECT_TRUE(fs::is_fifo("a.fifo"));
    EXPECT_EQ(zt::ReadFile("a.zim"), archive);
  }
}

// create to standard output, and through a pipe to extract: the same bytes as to a file,
// and a real tree back whole; -v then names the members on standard error.
TEST_F(Update, CreateToAStream) {
  const Bytes expected = Created({"tree", "c"});
  zt::RunResult r = zt::RunWithPipes(ZIMOL_PATH, {"create", "--name", "a.zim", "-v", "-", "tree", "c"}, "", true);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.err, "zimol: tree/a\nzimol: tree/empty\nzimol: tree/sub/b\nzimol: c\n");
  fs::create_directory("out");
  r = zt::RunWithPipes(ZIMOL_PATH, {"extract", "-C", "out", "-"}, expected);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(zt::Snapshot("out/tree", "out/tree"), zt::Snapshot("tree", "tree"));
  EXPECT_EQ(zt::ReadFile("out/c"), zt::ReadFile("c"));

  // A FIFO named as the archive is a stream too.
  ASSERT_EQ(::mkfifo("a.fifo", 0600), 0);
  Bytes read;
  std::thread reader([&] { read = zt::ReadFile("a.fifo"); });
  r = Zimol({"create", "--name", "a.zim", "a.fifo", "tree", "c"});
  reader.join();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read, expected);
}

// An archive is never written to a terminal, as tar has it: refused before anything is
// gathered or read, nothing written there.
TEST_F(Update, ArchiveNeverWrittenToATerminal) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"create", "-", "tree"}, {"create", "-v", "-T", "-", "-"}, {"delete", "-", "c"}}) {
    SCOPED_TRACE(args[1]);
    const zt::RunResult r = zt::RunOnTerminal(ZIMOL_PATH, args, true, false);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "zimol: refusing to write the archive to a terminal\n");
  }
}

// A file whose size changes while it is packed cannot be told in a table gone out already:
// its promised bytes go out all the same, and the run says the archive is unsound.
TEST_F(Update, CreateToAStreamWhileAFileGrows) {
  const std::string shrinking = zt::ShrinkingFile();
  if (shrinking.empty()) GTEST_SKIP() << "no file here yields less than its size";
  const zt::RunResult r = zt::RunWithPipes(ZIMOL_PATH, {"create", "-", "d", shrinking, "c"}, "", true);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(": its size changed while it was packed: the archive written to standard output is unsound"),
            std::string::npos)
      << r.err;
  // The members after it lie where the table says.
  fs::create_directory("out");
  const zt::RunResult x = zt::RunWithPipes(ZIMOL_PATH, {"extract", "-C", "out", "-", "c", "d"}, r.out);
  EXPECT_EQ(x.status, 0) << x.err;
  EXPECT_EQ(zt::ReadFile("out/c"), zt::ReadFile("c"));
  EXPECT_EQ(zt::ReadFile("out/d"), zt::ReadFile("d"));
}

// The progress line of append and delete, the members and bytes carried archive to archive
// counted, and of create and extract -O to a stream: drawn on a terminal, its first draw
// brought forward to no time at all; never over the members' bytes on the same terminal.
TEST_F(Update, ProgressLineWhileCarrying) {
  struct DelayNone {
    DelayNone() { ::setenv("ZIMOL_PROGRESS_DELAY_MS", "0", 1); }
    ~DelayNone() { ::unsetenv("ZIMOL_PROGRESS_DELAY_MS"); }
  } delayNone;
  zt::WriteFile("big", Data(5, (65 << 20) + 333));
  struct Case {
    const char* label;
    std::vector<std::string> args;
    bool stdoutOnTerminal;
    std::string firstDraw;            // empty: nothing on standard error
    std::vector<std::string> result;  // what create writes for the archive after, if it changes
  };
  const std::vector<Case> cases = {
      // Four members carried in one run, then one file packed.
      {"Append", {"append", "a.zim", "d"}, false, "\r4/5 members, 199.2 KiB of 199.2 KiB, ", {"tree", "c", "d"}},
      // One run, longer than a piece: its bytes told before it ends.
      {"Delete", {"delete", "big.zim", "d"}, false, "\r0/1 members, 64.0 MiB of 65.0 MiB, ", {"big"}},
      {"CreateToAStream", {"create", "-", "tree", "c"}, false, "\r1/4 members, 1000 B of 199.2 KiB, ", {}},
      {"ExtractToAStream", {"extract", "-O", "a.zim"}, false, "\r1/4 members, 1000 B of 199.2 KiB, ", {}},
      {"ExtractToTheTerminal", {"extract", "-O", "a.zim"}, true, "", {}},
  };
  ASSERT_EQ(Zimol({"create", "--name", "a.zim", "a.zim", "tree", "c"}).status, 0);
  ASSERT_EQ(Zimol({"create", "--name", "a.zim", "big.zim", "big", "d"}).status, 0);
  const Bytes small = zt::ReadFile("a.zim");
  const Bytes large = zt::ReadFile("big.zim");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    zt::WriteFile("a.zim", small);
    zt::WriteFile("big.zim", large);
    const zt::RunResult r = zt::RunOnTerminal(ZIMOL_PATH, c.args, c.stdoutOnTerminal, true);
    EXPECT_EQ(r.status, 0) << r.err;
    if (!c.result.empty()) {
      EXPECT_TRUE(zt::ReadFile(c.args[1]) == Created(c.result));
    }
    if (c.firstDraw.empty()) {
      EXPECT_EQ(r.err, "");
      continue;
    }
    EXPECT_EQ(r.err.rfind(c.firstDraw, 0), 0u) << r.err;
    EXPECT_TRUE(r.err.ends_with("\r\033[K")) << r.err;
    EXPECT_EQ(r.err.find('\n'), std::string::npos);
  }
}

// --exclude leaves out what it matches anywhere in a path, for create and append alike.
TEST_F(Update, ExcludeWhenPacking) {
  zt::WriteFile("tree/sub/b.o", "object");
  zt::WriteFile("tree/x.o", "object");
  ASSERT_EQ(Zimol({"create", "--exclude", "*.o", "--exclude", "empty", "a.zim", "tree"}).status, 0);
  EXPECT_EQ(zt::ReadFile("a.zim"), Created({"tree/a", "tree/sub/b"}));
  ASSERT_EQ(Zimol({"append", "--exclude", "sub", "a.zim", "tree/sub", "c"}).status, 0);
  EXPECT_EQ(zt::ReadFile("a.zim"), Created({"tree/a", "tree/sub/b", "c"}));
}

// append takes -C among its paths, -X and --exclude-vcs as create does.
TEST_F(Update, AppendWithFoldersAndExcludeLists) {
  fs::create_directories("tree/.git");
  zt::WriteFile("tree/.git/HEAD", "vcs");
  zt::WriteFile("tree/x.o", "object");
  zt::WriteFile("o.pats", "*.o\r\n");
  ASSERT_EQ(Zimol({"create", "a.zim", "d"}).status, 0);
  const zt::RunResult r =
      Zimol({"append", "-v", "-X", "o.pats", "--exclude-vcs", "a.zim", "-C", "tree", "a", "-C", "sub", "b", "-C", "/",
             (dir_ / "c").string().substr(1)});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "a\nb\n" + (dir_ / "c").string().substr(1) + "\n");
  zt::RunResult listed = Zimol({"list", "a.zim"});
  EXPECT_EQ(listed.out, "d\n" + r.out);
  // The folder walked: the files excluded stay out, and "a" added again replaces the one there.
  ASSERT_EQ(Zimol({"append", "-X", "o.pats", "--exclude-vcs", "a.zim", "-C", "tree", "."}).status, 0);
  listed = Zimol({"list", "a.zim"});
  EXPECT_EQ(listed.out, "d\nb\n" + (dir_ / "c").string().substr(1) + "\na\nempty\nsub/b\n");
}

}  // namespace
