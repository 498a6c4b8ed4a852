// Which members zimol list and zimol extract take (names, folders, --wildcards,
// --exclude), and what extract does with files already there (-k, --skip-old-files) and
// with leading folders (--strip-components): the real program in a scratch folder, its
// output, status and tree compared exactly.
#include <filesystem>
#include <string>
#include <vector>

#include "support.h"

namespace {

namespace fs = std::filesystem;
using zt::ArchiveSpec;
using zt::Tree;

ArchiveSpec Tarlike() {
  ArchiveSpec a;
  a.members = {{"top.txt", "top"},         {"DOCS\\README.TXT", "readme"}, {"DOCS\\NOTES.TXT", "notes"},
               {"src/a.c", "a"},           {"src/a.o", "a obj"},          {"src/build/b.o", "b obj"},
               {"src/deep/x.txt", "x"},    {"srcfile", "not src/"}};
  return a;
}

struct SelectCase {
  const char* label;
  std::vector<std::string> args;  // between the command and the archive, then after it
  std::vector<std::string> after;
  std::string listed;             // zimol list's output with these arguments
  int status = 0;
  std::string err = {};
};
void PrintTo(const SelectCase& c, std::ostream* os) { *os << c.label; }

const std::vector<SelectCase>& SelectCases() {
  static const std::vector<SelectCase> cases = {
      {"Every", {}, {}, "top.txt\nDOCS\\README.TXT\nDOCS\\NOTES.TXT\nsrc/a.c\nsrc/a.o\nsrc/build/b.o\nsrc/deep/x.txt\nsrcfile\n"},
      // A folder takes everything under it, whichever separator it was stored with.
      {"Folder", {}, {"src"}, "src/a.c\nsrc/a.o\nsrc/build/b.o\nsrc/deep/x.txt\n"},
      {"FolderOtherSeparator", {}, {"DOCS/"}, "DOCS\\README.TXT\nDOCS\\NOTES.TXT\n"},
      {"NameAndFolder", {}, {"top.txt", "src/deep"}, "top.txt\nsrc/deep/x.txt\n"},
      {"NameSpelledOtherwise", {}, {"./src//a.c"}, "src/a.c\n"},
      // A pattern matches the path with "/" between folders, or a folder above it.
      {"Wildcards", {"--wildcards"}, {"*.TXT"}, "DOCS\\README.TXT\nDOCS\\NOTES.TXT\n"},
      {"WildcardOnBackslashName", {"--wildcards"}, {"DOCS/R*"}, "DOCS\\README.TXT\n"},
      {"WildcardFolder", {"--wildcards"}, {"s?c"}, "src/a.c\nsrc/a.o\nsrc/build/b.o\nsrc/deep/x.txt\n"},
      {"WildcardStarCrossesFolders", {"--wildcards"}, {"src*x.txt"}, "src/deep/x.txt\n"},
      // An exclusion matches anywhere in the path.
      {"ExcludeLastComponent", {"--exclude", "*.o"}, {}, "top.txt\nDOCS\\README.TXT\nDOCS\\NOTES.TXT\nsrc/a.c\nsrc/deep/x.txt\nsrcfile\n"},
      {"ExcludeFolder", {"--exclude", "build", "--exclude", "DOCS"}, {"src"}, "src/a.c\nsrc/a.o\nsrc/deep/x.txt\n"},
      {"ExcludeRun", {"--exclude", "src/deep"}, {"src"}, "src/a.c\nsrc/a.o\nsrc/build/b.o\n"},
      // A MEMBER that takes nothing is an error once the rest is done.
      {"NoMatch", {}, {"nope", "top.txt"}, "top.txt\n", 1, "zimol: nope: not in the archive\n"},
      {"NoMatchWildcard", {"--wildcards"}, {"*.zip", "top*"}, "top.txt\n", 1, "zimol: *.zip: not in the archive\n"},
      {"ExcludedAway", {"--exclude", "*.c"}, {"src/a.c"}, "", 1, "zimol: src/a.c: not in the archive\n"},
      // -X FILE: a pattern a line, a carriage return before the line end dropped, blank
      // lines naming nothing, the last line's end not needed.
      {"ExcludeFrom", {"-X", "crlf.pats"}, {}, "top.txt\nsrc/a.c\nsrc/deep/x.txt\nsrcfile\n"},
      {"ExcludeFromTwice", {"--exclude-from=crlf.pats", "-X", "more.pats"}, {"src"}, "src/a.c\n"},
      {"ExcludeFromMissing", {"-X", "nope.pats"}, {}, "", 2,
       "zimol: cannot read the exclude list nope.pats: No such file or directory\n"},
      // -i: ASCII letters in either case, for MEMBERs, patterns and -X alike.
      {"CaseMatters", {}, {"TOP.TXT", "docs"}, "", 1,
       "zimol: TOP.TXT: not in the archive\nzimol: docs: not in the archive\n"},
      {"IgnoreCase", {"-i"}, {"docs/readme.txt", "TOP.TXT", "SRC/DEEP"}, "top.txt\nDOCS\\README.TXT\nsrc/deep/x.txt\n"},
      {"IgnoreCasePatterns", {"--ignore-case", "--wildcards", "--exclude", "*.O"}, {"S?C"},
       "src/a.c\nsrc/deep/x.txt\n"},
      {"IgnoreCaseExcludeFrom", {"-i", "-X", "crlf.pats"}, {}, "top.txt\nsrc/a.c\nsrcfile\n"},
  };
  return cases;
}

class Select : public zt::ScratchDir, public ::testing::WithParamInterface<SelectCase> {};

// list and extract take the same members: what list prints is what extract writes.
TEST_P(Select, ListAndExtractTakeTheSameMembers) {
  const SelectCase& c = GetParam();
  zt::WriteFile("a.zim", zt::BuildArchive(Tarlike()));
  zt::WriteFile("crlf.pats", "*.o\r\n\r\n\nDOCS\r\nsrc/DEEP");
  zt::WriteFile("more.pats", "deep\n");
  for (const char* command : {"list", "extract"}) {
    SCOPED_TRACE(command);
    std::vector<std::string> args{command};
    args.insert(args.end(), c.args.begin(), c.args.end());
    if (std::string(command) == "extract") args.insert(args.end(), {"-v", "-C", "out"});
    args.push_back("a.zim");
    args.insert(args.end(), c.after.begin(), c.after.end());
    fs::remove_all("out");
    fs::create_directory("out");
    const zt::RunResult r = zt::Run(ZIMOL_PATH, args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.listed);
    EXPECT_EQ(r.err, c.err);
  }
  // Exactly the members named by -v are in the tree.
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator("out")) files += e.is_regular_file();
  EXPECT_EQ(files, static_cast<std::size_t>(std::count(c.listed.begin(), c.listed.end(), '\n')));
}

INSTANTIATE_TEST_SUITE_P(, Select, ::testing::ValuesIn(SelectCases()),
                         [](const auto& info) { return std::string(info.param.label); });

// --exclude-vcs leaves out the folders and files of version control, as tar's list has
// them, wherever they are in the path; names that only start like them stay. The
// patterns of -X - come from standard input.
class ExcludeVcs : public zt::ScratchDir {};

TEST_F(ExcludeVcs, LeavesOutVersionControlAsTarDoes) {
  ArchiveSpec a;
  const std::vector<std::string> left = {".git/config",   "CVS/Entries", "src/.svn/entries", "src/.gitignore",
                                         "src/{arch}/id", "_darcs/x",    "lib/.hg/store",    "lib/.hgtags",
                                         "lib/.bzr/x",    "RCS/a,v",     "SCCS/s.a",         "=RELEASE-ID"};
  const std::vector<std::string> kept = {"src/keep.c", ".gitx", "CVSROOT/x", "src/git", "cvs/x"};
  for (const std::string& name : left) a.members.push_back({name, "vcs"});
  for (const std::string& name : kept) a.members.push_back({name, "kept"});
  zt::WriteFile("a.zim", zt::BuildArchive(a));
  zt::RunResult r = zt::Run(ZIMOL_PATH, {"list", "--exclude-vcs", "a.zim"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "src/keep.c\n.gitx\nCVSROOT/x\nsrc/git\ncvs/x\n");
  r = zt::Run(ZIMOL_PATH, {"extract", "--exclude-vcs", "-C", ".", "a.zim"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(zt::Exists("CVSROOT/x"));
  EXPECT_FALSE(zt::Exists("CVS"));
  EXPECT_FALSE(zt::Exists(".git"));
  r = zt::RunWithInput(ZIMOL_PATH, {"list", "-X", "-", "a.zim"}, "*/*\r\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "=RELEASE-ID\n.gitx\n");
}

// -i on the other commands that take MEMBERs: delete, and convert both ways (to tar and
// back). Without it, the same names take nothing.
class IgnoreCase : public zt::ScratchDir {};

TEST_F(IgnoreCase, DeleteAndConvertTakeEitherCase) {
  zt::WriteFile("a.zim", zt::BuildArchive(Tarlike()));
  fs::copy_file("a.zim", "b.zim");
  zt::RunResult r = zt::Run(ZIMOL_PATH, {"delete", "b.zim", "TOP.TXT", "docs"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zimol: TOP.TXT: not in the archive\nzimol: docs: not in the archive\n");
  EXPECT_EQ(zt::ReadFile("b.zim"), zt::ReadFile("a.zim"));
  r = zt::Run(ZIMOL_PATH, {"delete", "-v", "-i", "b.zim", "TOP.TXT", "docs"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "top.txt\nDOCS\\README.TXT\nDOCS\\NOTES.TXT\n");
  EXPECT_EQ(zt::Run(ZIMOL_PATH, {"list", "b.zim"}).out, "src/a.c\nsrc/a.o\nsrc/build/b.o\nsrc/deep/x.txt\nsrcfile\n");

  r = zt::Run(ZIMOL_PATH, {"convert", "a.zim", "a.tar", "SRC/DEEP"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zimol: SRC/DEEP: not in the archive\nzimol: a.tar: nothing to pack, not written\n");
  EXPECT_FALSE(zt::Exists("a.tar"));
  r = zt::Run(ZIMOL_PATH, {"convert", "-i", "--exclude", "*.O", "a.zim", "a.tar", "SRC", "TOP.TXT"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = zt::Run(ZIMOL_PATH, {"convert", "--ignore-case", "--wildcards", "a.tar", "back.zim", "*/*.C", "SRC/DEEP"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(zt::Run(ZIMOL_PATH, {"list", "back.zim"}).out, "src/a.c\nsrc/deep/x.txt\n");
}

class ExtractOver : public zt::ScratchDir {
 protected:
  void SetUp() override {
    zt::ScratchDir::SetUp();
    ArchiveSpec a;
    a.members = {{"old", "new content"}, {"fresh", "fresh"}, {"twice", "first"}, {"twice", "second"}};
    zt::WriteFile("a.zim", zt::BuildArchive(a));
    fs::create_directory("out");
    zt::WriteFile("out/old", "old content");
  }
  static Tree Out() { return zt::Snapshot("out", "out"); }
};

// -k: nothing there is replaced, and each member that meets a file is an error.
TEST_F(ExtractOver, KeepOldFilesReportsEachOne) {
  const zt::RunResult r = zt::Run(ZIMOL_PATH, {"extract", "-k", "-C", "out", "a.zim"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "zimol: old: not replaced: a file of that name is there\n"
            "zimol: twice: not replaced: a file of that name is there\n");
  EXPECT_EQ(Out(), (Tree{{"fresh", "fresh"}, {"old", "old content"}, {"twice", "first"}}));
}

// --skip-old-files: the same, without a word, and it is no failure.
TEST_F(ExtractOver, SkipOldFilesSilently) {
  const zt::RunResult r = zt::Run(ZIMOL_PATH, {"extract", "--skip-old-files", "-v", "-C", "out", "a.zim"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "fresh\ntwice\n");
  EXPECT_EQ(Out(), (Tree{{"fresh", "fresh"}, {"old", "old content"}, {"twice", "first"}}));
}

// A link where a member goes is a file there too: kept, and never followed.
TEST_F(ExtractOver, KeepOldFilesKeepsALink) {
  zt::WriteFile("outside", "outside");
  fs::create_symlink("../outside", "out/fresh");
  const zt::RunResult r = zt::Run(ZIMOL_PATH, {"extract", "--skip-old-files", "-C", "out", "a.zim", "fresh"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::is_symlink("out/fresh"));
  EXPECT_EQ(zt::ReadFile("outside"), "outside");
}

TEST_F(ExtractOver, KeepAndSkipTogetherIsAUsageError) {
  const zt::RunResult r = zt::Run(ZIMOL_PATH, {"extract", "-k", "--skip-old-files", "a.zim"});
  EXPECT_EQ(r.status, 2);
}

// --strip-components N: the first N folders of each path go; a name left empty is
// skipped without a word; what is left keeps the rules.
TEST(StripComponents, DropsLeadingFoldersAndSkipsWhatIsLeftEmpty) {
  struct Case {
    unsigned n;
    Tree tree;
    std::string verbose;
  };
  const std::vector<Case> cases = {
      {1, {{"b", "<dir>"}, {"b/c", "c"}, {"d", "d"}, {"e", "<dir>"}, {"e/f", "f"}},
       "a/b/c\nx\\d\nx/e/f\n"},
      {2, {{"c", "c"}, {"f", "f"}}, "a/b/c\nx/e/f\n"},
      {5, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("strip " + std::to_string(c.n));
    const fs::path dir = fs::temp_directory_path() / ("zimol-strip-" + std::to_string(::getpid()) + "-" + std::to_string(c.n));
    fs::remove_all(dir);
    fs::create_directories(dir / "out");
    ArchiveSpec a;
    a.members = {{"top", "top"}, {"a/b/c", "c"}, {"x\\d", "d"}, {"x/e/f", "f"}, {"../up/z", "refused"}};
    zt::WriteFile(dir / "a.zim", zt::BuildArchive(a));
    const zt::RunResult r = zt::Run(ZIMOL_PATH, {"extract", "-v", "--strip-components", std::to_string(c.n), "-C",
                                                 (dir / "out").string(), (dir / "a.zim").string()});
    EXPECT_EQ(r.status, 1);  // the unsafe name is refused before anything is dropped
    EXPECT_EQ(r.err, "zimol: ../up/z: refused: a name with a '..' component\n");
    EXPECT_EQ(r.out, c.verbose);
    EXPECT_EQ(zt::Snapshot(dir / "out", dir / "out"), c.tree);
    fs::remove_all(dir);
  }
}

// With --strip-components, a member's file that cannot be written is named by its path as
// it is on disk, the folders dropped; -v and a name refused name the member as stored.
TEST(StripComponents, FailuresOfAFileNameItsPath) {
  struct Case {
    const char* label;
    std::vector<std::string> options;
    std::string err;
    std::string verbose;
  };
  const std::vector<Case> cases = {
      {"KeepOld", {"-k"},
       "zimol: b/c: not replaced: a file of that name is there\n"
       "zimol: d: not replaced: a file of that name is there\n"
       "zimol: e/f: refused: 'e' on its path is not a folder\n"
       "zimol: ../up/z: refused: a name with a '..' component\n",
       "x/g\n"},
      {"Replace", {},
       "zimol: d: cannot put it in place: Is a directory\n"
       "zimol: e/f: refused: 'e' on its path is not a folder\n"
       "zimol: ../up/z: refused: a name with a '..' component\n",
       "a/b/c\nx/g\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path dir = fs::temp_directory_path() / ("zimol-strip-" + std::to_string(::getpid()) + "-" + c.label);
    fs::remove_all(dir);
    fs::create_directories(dir / "out/b");
    fs::create_directories(dir / "out/d");
    zt::WriteFile(dir / "out/b/c", "earlier c");
    zt::WriteFile(dir / "out/e", "a file where a folder goes");
    ArchiveSpec a;
    a.members = {{"a/b/c", "c"}, {"x\\d", "d"}, {"x/e/f", "f"}, {"../up/z", "refused"}, {"x/g", "g"}};
    zt::WriteFile(dir / "a.zim", zt::BuildArchive(a));
    std::vector<std::string> args{"extract", "-v", "--strip-components", "1"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {"-C", (dir / "out").string(), (dir / "a.zim").string()});
    const zt::RunResult r = zt::Run(ZIMOL_PATH, args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, c.verbose);
    EXPECT_EQ(zt::ReadFile(dir / "out/g"), "g");
    fs::remove_all(dir);
  }
}

}  // namespace
