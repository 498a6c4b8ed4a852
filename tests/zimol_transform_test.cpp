// --transform (-s) run for real: the names create stores, list shows and extract writes
// for a table of expressions, those that make a name unsafe or empty refused in each
// command's words, one that cannot be taken a usage error; append changing only the
// files it adds; convert both ways and @ARCHIVE; and the names GNU tar gives for the
// same arguments, where it is there.
#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support.h"

namespace {

namespace fs = std::filesystem;
using zt::Tree;

const std::string kRunHelp = "Run 'zimol --help' or 'zimol COMMAND --help' for more.\n";

// Three files under two folders, given to the commands as "a" and "b", stored in this
// order: a/one.txt, a/two.TXT, b/three.txt.
const std::vector<std::string> kStored = {"a/one.txt", "a/two.TXT", "b/three.txt"};
std::string Contents(const std::string& stored) { return "bytes of " + stored + "\n"; }

void MakeFiles() {
  for (const std::string& s : kStored) {
    fs::create_directories(fs::path(s).parent_path());
    zt::WriteFile(s, Contents(s));
  }
}

std::vector<std::string> Args(std::vector<std::string> head, const std::vector<std::string>& more,
                              std::vector<std::string> tail) {
  head.insert(head.end(), more.begin(), more.end());
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

std::string Lines(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += n + "\n";
  return out;
}

std::vector<std::string> SortedLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The tree extract writes for members of these stored names under these new ones, the
// folders on their paths made; a name left empty is not written.
Tree Written(const std::vector<std::string>& names, const std::vector<bool>& refused) {
  Tree tree;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (refused[i]) continue;
    tree[names[i]] = Contents(kStored[i]);
    for (fs::path p = fs::path(names[i]).parent_path(); !p.empty(); p = p.parent_path()) tree[p.string()] = "<dir>";
  }
  return tree;
}

struct TransformCase {
  const char* what;
  std::vector<std::string> options;  // the transforms, with the option that gives each
  std::vector<std::string> names;    // what kStored become, in order
  std::vector<bool> refused;         // which of them extract refuses
  std::string createErr;             // create's words; empty when it packs them all
  std::string extractErr;
};

const std::vector<TransformCase>& Cases() {
  static const std::vector<TransformCase> cases = {
      {"every match (g)", {"--transform", "s/t/T/g"}, {"a/one.TxT", "a/Two.TXT", "b/Three.TxT"}, {0, 0, 0}, "", ""},
      {"without regard to case (i)",
       {"-s", "s/\\.txt$/.md/i"},
       {"a/one.md", "a/two.md", "b/three.md"},
       {0, 0, 0},
       "",
       ""},
      {"the whole match (&)",
       {"-s", "s/[a-z]+\\.txt$/old-&/"},
       {"a/old-one.txt", "a/two.TXT", "b/old-three.txt"},
       {0, 0, 0},
       "",
       ""},
      {"groups (\\1, \\2)",
       {"--transform", "s,^([ab])/(.*)$,\\2/\\1,"},
       {"one.txt/a", "two.TXT/a", "three.txt/b"},
       {0, 0, 0},
       "",
       ""},
      {"another delimiter", {"-s", "s|^a/|x/|"}, {"x/one.txt", "x/two.TXT", "b/three.txt"}, {0, 0, 0}, "", ""},
      {"several, in order",
       {"-s", "s,^a/,b/,", "--transform", "s,^b/,c/,"},
       {"c/one.txt", "c/two.TXT", "c/three.txt"},
       {0, 0, 0},
       "",
       ""},
      {"several in one argument",
       {"-s", "s,^b/,c/,;s,^a/,b/,"},
       {"b/one.txt", "b/two.TXT", "c/three.txt"},
       {0, 0, 0},
       "",
       ""},
      {"one that makes '..'",
       {"-s", "s,^b/,../,"},
       {"a/one.txt", "a/two.TXT", "../three.txt"},
       {0, 0, 1},
       "zimol: b/three.txt: a name with a '..' component, cannot pack\nzimol: t.zim: not written\n",
       "zimol: ../three.txt: refused: a name with a '..' component\n"},
      {"one that makes an absolute name",
       {"-s", "s,^a/one,/one,"},
       {"/one.txt", "a/two.TXT", "b/three.txt"},
       {1, 0, 0},
       "zimol: a/one.txt: an absolute name, cannot pack\nzimol: t.zim: not written\n",
       "zimol: /one.txt: refused: an absolute name\n"},
      {"one that makes a name empty",
       {"-s", "s,^b/.*,,"},
       {"a/one.txt", "a/two.TXT", ""},
       {0, 0, 1},
       "zimol: b/three.txt: an empty name, cannot pack\nzimol: t.zim: not written\n",
       "zimol: b/three.txt: refused: an empty name\n"},
  };
  return cases;
}

class ZimolTransform : public zt::ScratchDir {};

TEST_F(ZimolTransform, CreateListAndExtractTakeTheNamesItGives) {
  MakeFiles();
  ASSERT_EQ(zt::Run(ZIMOL_PATH, {"create", "plain.zim", "a", "b"}).status, 0);
  for (const TransformCase& c : Cases()) {
    SCOPED_TRACE(c.what);
    const bool refuses = !c.createErr.empty();

    // create: the names stored, each folder walked in their order.
    fs::remove("t.zim");
    const zt::RunResult made = zt::Run(ZIMOL_PATH, Args({"create"}, c.options, {"t.zim", "a", "b"}));
    EXPECT_EQ(made.status, refuses ? 1 : 0);
    EXPECT_EQ(made.err, c.createErr);
    EXPECT_EQ(zt::Exists("t.zim"), !refuses);
    if (!refuses) {
      const zt::RunResult listed = zt::Run(ZIMOL_PATH, {"list", "t.zim"});
      EXPECT_EQ(listed.status, 0) << listed.err;
      std::vector<std::string> sorted = c.names;
      std::sort(sorted.begin(), sorted.end());
      EXPECT_EQ(SortedLines(listed.out), sorted);
    }

    // list: the names shown, unsafe ones too, as they are.
    const zt::RunResult shown = zt::Run(ZIMOL_PATH, Args({"list"}, c.options, {"plain.zim"}));
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(shown.out, Lines(c.names));
    EXPECT_EQ(shown.err, "");

    // extract: the paths written; nothing outside the folder.
    fs::remove_all("out");
    fs::create_directory("out");
    fs::create_directories("out/inner");
    const zt::RunResult x = zt::Run(ZIMOL_PATH, Args({"extract", "-C", "out/inner"}, c.options, {"plain.zim"}));
    EXPECT_EQ(x.status, c.extractErr.empty() ? 0 : 1);
    EXPECT_EQ(x.err, c.extractErr);
    EXPECT_EQ(zt::Snapshot("out/inner", "out/inner"), Written(c.names, c.refused));
    EXPECT_EQ(zt::Snapshot("out", "out").size(), Written(c.names, c.refused).size() + 1);
  }
}

// -v names each member by the name it is stored and written under.
TEST_F(ZimolTransform, VerboseNamesTheNewNames) {
  MakeFiles();
  const zt::RunResult made = zt::Run(ZIMOL_PATH, {"create", "-v", "-s", "s,^a/,x/,", "t.zim", "a"});
  EXPECT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(made.out, "x/one.txt\nx/two.TXT\n");
  fs::create_directory("out");
  const zt::RunResult x = zt::Run(ZIMOL_PATH, {"extract", "-v", "-C", "out", "-s", "s,^x/,y/,", "t.zim"});
  EXPECT_EQ(x.status, 0) << x.err;
  EXPECT_EQ(x.out, "y/one.txt\ny/two.TXT\n");
  // From a stream too, the members in the order their data comes.
  fs::create_directory("piped");
  const zt::RunResult piped = zt::RunWithPipes(ZIMOL_PATH, {"extract", "-v", "-C", "piped", "-s", "s,^x/,z/,", "-"},
                                               zt::ReadFile("t.zim"));
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.out, "z/one.txt\nz/two.TXT\n");
  EXPECT_EQ(zt::ReadFile("piped/z/two.TXT"), Contents("a/two.TXT"));
}

// A walk is stored in the byte order of the names stored, as without a transform.
TEST_F(ZimolTransform, AWalkIsStoredInTheOrderOfTheNewNames) {
  MakeFiles();
  ASSERT_EQ(zt::Run(ZIMOL_PATH, {"create", "-s", "s,one,z-one,", "t.zim", "a"}).status, 0);
  EXPECT_EQ(zt::Run(ZIMOL_PATH, {"list", "t.zim"}).out, "a/two.TXT\na/z-one.txt\n");
}

// MEMBERs and --exclude take the names before the transform, as tar takes them.
TEST_F(ZimolTransform, MembersAndExcludesTakeTheNamesBefore) {
  MakeFiles();
  const zt::RunResult made = zt::Run(ZIMOL_PATH, {"create", "--exclude", "two.TXT", "-s", "s,^a/,x/,", "t.zim", "a", "b"});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(zt::Run(ZIMOL_PATH, {"list", "t.zim"}).out, "x/one.txt\nb/three.txt\n");
  const zt::RunResult listed = zt::Run(ZIMOL_PATH, {"list", "-s", "s,^x/,y/,", "t.zim", "x", "y"});
  EXPECT_EQ(listed.status, 1);
  EXPECT_EQ(listed.out, "y/one.txt\n");
  EXPECT_EQ(listed.err, "zimol: y: not in the archive\n");
}

// An expression that cannot be taken is a usage error naming it, before anything is done,
// for every command that takes one.
TEST_F(ZimolTransform, OneThatCannotBeTakenIsAUsageError) {
  MakeFiles();
  ASSERT_EQ(zt::Run(ZIMOL_PATH, {"create", "plain.zim", "a"}).status, 0);
  fs::create_directory("m");
  const std::vector<std::vector<std::string>> commands = {
      {"create", "t.zim", "a"}, {"append", "plain.zim", "b"}, {"list", "plain.zim"}, {"extract", "plain.zim"},
      {"convert", "plain.zim", "t.tar"}, {"mount", "plain.zim", "m"},
  };
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"s/(/x/", "zimol: --transform: 's/(/x/': its REGEX: Unmatched ( or \\(\n"},
      {"s/a/b/q", "zimol: --transform: 's/a/b/q': an unknown flag 'q' (g, i, x and a number are taken)\n"},
      {"s/a/\\1/", "zimol: --transform: 's/a/\\1/': \\1 in its REPLACEMENT, but its REGEX has 0 groups\n"},
      {"s/a/b", "zimol: --transform: 's/a/b': no '/' after its REPLACEMENT\n"},
  };
  const zt::Tree before = zt::Snapshot(".", ".");
  for (const auto& [expression, words] : bad) {
    for (const std::vector<std::string>& command : commands) {
      SCOPED_TRACE(command[0] + " " + expression);
      std::vector<std::string> args = {command[0], "-s", "s/ok/fine/", "--transform", expression};
      args.insert(args.end(), command.begin() + 1, command.end());
      const zt::RunResult r = zt::Run(ZIMOL_PATH, args);
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, words + kRunHelp);
    }
  }
  EXPECT_EQ(zt::Snapshot(".", "."), before);
}

// append changes the names of the files it adds, never those of the members there.
TEST_F(ZimolTransform, AppendChangesOnlyTheFilesAdded) {
  MakeFiles();
  ASSERT_EQ(zt::Run(ZIMOL_PATH, {"create", "t.zim", "a"}).status, 0);
  const zt::RunResult r = zt::Run(ZIMOL_PATH, {"append", "-s", "s,^,new/,", "t.zim", "b"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(zt::Run(ZIMOL_PATH, {"list", "t.zim"}).out, "a/one.txt\na/two.TXT\nnew/b/three.txt\n");
  // A file added under a member's name once changed replaces it, as any file added would.
  const zt::RunResult again = zt::Run(ZIMOL_PATH, {"append", "-s", "s,^b/three,a/one,", "t.zim", "b"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err, "zimol: a/one.txt: replaced by the file added under its name\n");
  EXPECT_EQ(zt::Run(ZIMOL_PATH, {"list", "t.zim"}).out, "a/two.TXT\nnew/b/three.txt\na/one.txt\n");
  fs::create_directory("out");
  ASSERT_EQ(zt::Run(ZIMOL_PATH, {"extract", "-C", "out", "t.zim", "a/one.txt"}).status, 0);
  EXPECT_EQ(zt::ReadFile("out/a/one.txt"), Contents("b/three.txt"));
}

// GNU tar, where it is there: what it runs, or why the test cannot.
std::string TarMissing() {
  const zt::RunResult v = zt::Run("/usr/bin/tar", {"--version"});
  if (v.status != 0 || v.out.find("GNU tar") == std::string::npos) return "GNU tar is not at /usr/bin/tar";
  return {};
}

// The paths of regular files in a tar listing, sorted.
std::vector<std::string> TarFiles(const std::string& listing) {
  std::vector<std::string> files;
  for (const std::string& line : SortedLines(listing)) {
    if (!line.empty() && line.back() != '/') files.push_back(line);
  }
  return files;
}

Tree FilesOf(const fs::path& root) {
  Tree files;
  for (const auto& [path, bytes] : zt::Snapshot(root, root)) {
    if (bytes != "<dir>") files[path] = bytes;
  }
  return files;
}

// The arguments GNU tar and zimol both take alike (tar's REGEX is basic unless x is given:
// these mean the same either way, or give x). Not a match number: GNU tar 1.34 gives
// "a/ona/one.txt" for s/e/E/2 on a/one.txt, the text before the match twice.
const std::vector<std::vector<std::string>>& SameArguments() {
  static const std::vector<std::vector<std::string>> arguments = {
      {"--transform", "s/t/T/g"},
      {"--transform", "s/O/0/gi"},
      {"--transform", "s/(one|three)/[\\1]/x"},
      {"--transform", "s,^[ab]/,&-,"},
      {"--transform", "s,^a/,x/,", "--transform", "s,^x/,y/,"},
      {"--transform", "s/\\.txt$/.text/;s/^b/B/"},
      {"--transform", "s|/|-|"},
  };
  return arguments;
}

TEST_F(ZimolTransform, CreateStoresTheNamesGnuTarStores) {
  if (const std::string why = TarMissing(); !why.empty()) GTEST_SKIP() << why;
  MakeFiles();
  for (const std::vector<std::string>& a : SameArguments()) {
    SCOPED_TRACE(a[1]);
    const zt::RunResult tar = zt::Run("/usr/bin/tar", Args({"-cf", "t.tar"}, a, {"a", "b"}));
    ASSERT_EQ(tar.status, 0) << tar.err;
    const zt::RunResult ours = zt::Run(ZIMOL_PATH, Args({"create"}, a, {"t.zim", "a", "b"}));
    ASSERT_EQ(ours.status, 0) << ours.err;
    EXPECT_EQ(SortedLines(zt::Run(ZIMOL_PATH, {"list", "t.zim"}).out),
              TarFiles(zt::Run("/usr/bin/tar", {"-tf", "t.tar"}).out));
    fs::remove("t.zim");
  }
}

TEST_F(ZimolTransform, ExtractWritesTheFilesGnuTarWrites) {
  if (const std::string why = TarMissing(); !why.empty()) GTEST_SKIP() << why;
  MakeFiles();
  ASSERT_EQ(zt::Run("/usr/bin/tar", {"-cf", "plain.tar", "a", "b"}).status, 0);
  ASSERT_EQ(zt::Run(ZIMOL_PATH, {"create", "plain.zim", "a", "b"}).status, 0);
  for (const std::vector<std::string>& a : SameArguments()) {
    SCOPED_TRACE(a[1]);
    fs::remove_all("tx");
    fs::remove_all("zx");
    fs::create_directory("tx");
    fs::create_directory("zx");
    const zt::RunResult tar = zt::Run("/usr/bin/tar", Args({"-xf", "plain.tar", "-C", "tx"}, a, {}));
    ASSERT_EQ(tar.status, 0) << tar.err;
    const zt::RunResult ours = zt::Run(ZIMOL_PATH, Args({"extract", "-C", "zx"}, a, {"plain.zim"}));
    ASSERT_EQ(ours.status, 0) << ours.err;
    EXPECT_EQ(FilesOf("zx"), FilesOf("tx"));
    EXPECT_EQ(FilesOf("zx").size(), kStored.size());
  }
}

// convert: the names written to an archive of another kind, and those taken from one,
// and @ARCHIVE among create's paths through the same rule.
TEST_F(ZimolTransform, ConvertBothWays) {
  if (const std::string why = TarMissing(); !why.empty()) GTEST_SKIP() << why;
  MakeFiles();
  ASSERT_EQ(zt::Run(ZIMOL_PATH, {"create", "plain.zim", "a", "b"}).status, 0);

  // ZIMOL to tar: each name changed, one made unsafe left out in extract's words.
  const zt::RunResult out = zt::Run(ZIMOL_PATH, {"convert", "-s", "s,^a/,x/,", "-s", "s,^b,..,", "plain.zim", "t.tar"});
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.err, "zimol: ../three.txt: refused: a name with a '..' component\n");
  EXPECT_EQ(zt::Run("/usr/bin/tar", {"-tf", "t.tar"}).out, "x/\nx/one.txt\nx/two.TXT\n");

  // tar to ZIMOL; of two entries given one name, the last is stored.
  fs::create_directories("c");
  zt::WriteFile("c/one.txt", "bytes of c\n");
  ASSERT_EQ(zt::Run("/usr/bin/tar", {"--sort=name", "-cf", "in.tar", "a", "c"}).status, 0);
  const zt::RunResult in = zt::Run(ZIMOL_PATH, {"convert", "--transform", "s,^[ac]/,,", "in.tar", "t.zim"});
  EXPECT_EQ(in.status, 0) << in.err;
  EXPECT_EQ(in.err, "zimol: a/one.txt: more than one member of that name, the last one stored\n");
  EXPECT_EQ(zt::Run(ZIMOL_PATH, {"list", "t.zim"}).out, "two.TXT\none.txt\n");
  fs::create_directory("out");
  ASSERT_EQ(zt::Run(ZIMOL_PATH, {"extract", "-C", "out", "t.zim"}).status, 0);
  EXPECT_EQ(zt::ReadFile("out/one.txt"), "bytes of c\n");

  // @ARCHIVE among create's paths, with the files beside it.
  const zt::RunResult made =
      zt::Run(ZIMOL_PATH, {"create", "-s", "s,^,pkg/,", "both.zim", "@in.tar", "b"});
  EXPECT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(zt::Run(ZIMOL_PATH, {"list", "both.zim"}).out,
            "pkg/a/one.txt\npkg/a/two.TXT\npkg/c/one.txt\npkg/b/three.txt\n");
}

}  // namespace
