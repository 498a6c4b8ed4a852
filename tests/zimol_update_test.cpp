// zimol append and zimol delete, and zimol create to a stream: run for real in a scratch
// folder, each result compared byte for byte with what create writes for the same
// members in the same order, and what is left alone when they fail.
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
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
           {"create", "-", "tree"}, {"create", "-v", "-T", "-", "-"}}) {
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

// --exclude leaves out what it matches anywhere in a path, for create and append alike.
TEST_F(Update, ExcludeWhenPacking) {
  zt::WriteFile("tree/sub/b.o", "object");
  zt::WriteFile("tree/x.o", "object");
  ASSERT_EQ(Zimol({"create", "--exclude", "*.o", "--exclude", "empty", "a.zim", "tree"}).status, 0);
  EXPECT_EQ(zt::ReadFile("a.zim"), Created({"tree/a", "tree/sub/b"}));
  ASSERT_EQ(Zimol({"append", "--exclude", "sub", "a.zim", "tree/sub", "c"}).status, 0);
  EXPECT_EQ(zt::ReadFile("a.zim"), Created({"tree/a", "tree/sub/b", "c"}));
}

}  // namespace
