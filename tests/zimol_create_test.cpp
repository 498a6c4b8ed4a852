// zimol create, run for real in a scratch folder: the archive it leaves byte for byte,
// read back through the reader library, its standard output, its exit status, and what
// it leaves alone when it fails.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fileio.h"
#include "support.h"
#include "zimol.h"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

using Members = std::vector<std::pair<std::string, zt::Bytes>>;

// Bytes that no text handling leaves as they are.
const zt::Bytes kBinary = "\x00\x01\xFF\r\n\x1A" "end"s;
const zt::Bytes kEarlier = "an earlier archive, not to be touched";

struct Header {
  std::string name = "out.zim";
  unsigned version = 0;
  unsigned product = 0;
  std::string productName;
  std::string desc;
};

Header Named(const std::string& name) {
  Header h;
  h.name = name;
  return h;
}

zt::Bytes Expected(const Members& members, const Header& h = {}) {
  zt::ArchiveSpec layout;
  layout.version = static_cast<std::uint16_t>(h.version);
  layout.product = static_cast<std::uint16_t>(h.product);
  layout.archiveName = h.name;
  layout.productName = h.productName;
  layout.desc = h.desc;
  for (const auto& [name, data] : members) layout.members.push_back({name, data});
  return zt::BuildArchive(layout);
}

// The members of an archive as the reader library sees them, in table order.
Members ReadBack(const std::string& path, ZIMOL_INFO* pHeader = nullptr) {
  zimol::OpenOutcome outcome;
  const PZIMOL_INFO info = zimol::OpenArchive(path.c_str(), &outcome);
  EXPECT_NE(info, nullptr) << "status " << static_cast<int>(outcome.status);
  if (info == nullptr) return {};
  EXPECT_TRUE(outcome.tableComplete);
  Members m;
  for (PZIMOL_FILE_LIST p = info->pBegEntry; p != nullptr; p = p->pNextNode) {
    EXPECT_TRUE(zimol::MemberInArchive(info, p)) << p->szFileName;
    const PSZ data = zimol::LoadMember(info, p);
    EXPECT_TRUE(data != nullptr || p->ulSize == 0) << p->szFileName;
    m.emplace_back(p->szFileName, data == nullptr ? zt::Bytes() : zt::Bytes(data, p->ulSize));
  }
  if (pHeader != nullptr) *pHeader = *info;
  zimol::CloseArchive(info);
  return m;
}

// Standard error names the file.
::testing::AssertionResult Mentions(const std::string& err, const std::string& what) {
  if (err.find(what) != std::string::npos) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "standard error does not name " << what << ": " << err;
}

std::string Lines(const std::vector<std::string>& names) {
  std::string s;
  for (const auto& n : names) s += n + "\n";
  return s;
}

class Create : public zt::ScratchDir {
 protected:
  static zt::RunResult Zimol(const std::vector<std::string>& args) { return zt::Run(ZIMOL_PATH, With(args)); }
  static zt::RunResult ZimolWithInput(const std::vector<std::string>& args, const std::string& input) {
    return zt::RunWithInput(ZIMOL_PATH, With(args), input);
  }
  static zt::RunResult ZimolUnprivileged(const std::vector<std::string>& args) {
    return zt::RunUnprivileged(ZIMOL_PATH, With(args));
  }
  zt::Tree Snapshot() const { return zt::Snapshot(dir_, dir_); }

 private:
  static std::vector<std::string> With(const std::vector<std::string>& args) {
    std::vector<std::string> all{"--no-progress", "create"};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }
};

// A tree of odd names and empty files, walked in the byte order of the stored names:
// "a.txt" before "a/", upper case before lower, UTF-8 after ASCII, the longest name
// a record holds.
TEST_F(Create, FolderRoundTripsInStoredNameOrder) {
  const std::string deep = std::string(120, 'd');
  const std::string longest = "tree/" + deep + "/" + std::string(259 - 5 - 121, 'f');
  ASSERT_EQ(longest.size(), 259u);
  const Members files = {
      {"tree/B", "upper"},
      {"tree/a b = c #d", "blanks, equals and hash"},
      {"tree/a.txt", kBinary},
      {"tree/a/empty", ""},
      {"tree/a/z/deeper", "three down"},
      {longest, "longest"},
      {"tree/\xC3\xA9t\xC3\xA9", "utf-8"},
  };
  for (const auto& [name, data] : files) {
    fs::create_directories(fs::path(name).parent_path());
    zt::WriteFile(name, data);
  }
  fs::create_directories("tree/empty-folder/inside");

  const zt::RunResult r = Zimol({"-v", "out.zim", "tree"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  std::vector<std::string> names;
  for (const auto& f : files) names.push_back(f.first);
  EXPECT_EQ(r.out, Lines(names));
  EXPECT_EQ(ReadBack("out.zim"), files);
  EXPECT_EQ(zt::ReadFile("out.zim"), Expected(files));

  // zimol extract gives the tree back, byte for byte, but for the folder that held no file.
  const zt::RunResult x = zt::Run(ZIMOL_PATH, {"--no-progress", "extract", "-C", "back", "out.zim"});
  fs::create_directory("back");
  const zt::RunResult x2 = zt::Run(ZIMOL_PATH, {"--no-progress", "extract", "-C", "back", "out.zim"});
  EXPECT_EQ(x.status, 2) << "no such folder yet";
  EXPECT_EQ(x2.status, 0) << x2.err;
  EXPECT_EQ(x2.err, "");
  zt::Tree expectedTree = zt::Snapshot("tree", ".");
  expectedTree.erase("tree/empty-folder");
  expectedTree.erase("tree/empty-folder/inside");
  EXPECT_EQ(zt::Snapshot("back/tree", "back"), expectedTree);

  // The same tree gives the same archive, whatever the order it was made in.
  fs::rename("out.zim", "first.zim");
  ASSERT_EQ(Zimol({"first.zim", "tree"}).status, 0);
  EXPECT_EQ(zt::ReadFile("first.zim"), Expected(files, Named("first.zim")));
}

// zimolw's list file and zimol create's options, naming the same files in the same order,
// make the same bytes. (A name given twice is not among them: zimolw stores it twice, as
// its list file asks; zimol create once.)
TEST_F(Create, SameBytesAsZimolw) {
  fs::create_directories("src/sub");
  zt::WriteFile("src/one", kBinary);
  zt::WriteFile("src/sub/two", std::string(70000, 'x') + "tail");
  zt::WriteFile("src/sub/empty", "");
  zt::WriteFile("list.lst",
                "ARCHIVE_FILENAME=out.zim\nARCHIVE_VERSION=7\nPRODUCT_NUMBER=65535\nPRODUCT_NAME=Prod\n"
                "ARCHIVE_DESC=Desc_of_all\n"
                "FILE_NAME=src/sub/two\nFILE_NAME=src/one\nFILE_NAME=src/sub/empty\n");
  ASSERT_EQ(zt::Run(ZIMOLW_PATH, {"list.lst"}).status, 0);
  fs::rename("out.zim", "zimolw.zim");

  const zt::RunResult r = Zimol({"--version", "7", "--product-number", "65535", "--product-name", "Prod",
                                 "--description", "Desc_of_all", "out.zim", "src/sub/two", "src/one",
                                 "src/sub/empty"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(zt::ReadFile("out.zim"), zt::ReadFile("zimolw.zim"));
  ZIMOL_INFO header{};
  EXPECT_EQ(ReadBack("out.zim", &header).size(), 3u);
  EXPECT_EQ(header.usArchiveVersion, 7);
  EXPECT_EQ(header.usProductNumber, 65535);
}

// -T: one path a line, blanks and "=" kept, the line end and empty lines dropped; the
// PATHs come first. From a file and from standard input alike.
TEST_F(Create, ListFileFromFileAndStandardInput) {
  zt::WriteFile("plain", "p");
  zt::WriteFile(" a = b ", "blanks");
  zt::WriteFile("#hash", "hash");
  zt::WriteFile("first", "f");
  const std::string list = "plain\r\n\n a = b \n#hash";
  const Members expected = {{"first", "f"}, {"plain", "p"}, {" a = b ", "blanks"}, {"#hash", "hash"}};
  zt::WriteFile("paths.txt", list);

  for (const bool fromStdin : {false, true}) {
    SCOPED_TRACE(fromStdin ? "standard input" : "file");
    fs::remove("out.zim");
    const zt::RunResult r = fromStdin ? ZimolWithInput({"-T", "-", "out.zim", "first"}, list)
                                      : Zimol({"-T", "paths.txt", "out.zim", "first"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(zt::ReadFile("out.zim"), Expected(expected));
  }
}

// -T with --null: each entry ends with NUL, and is a path exactly as it stands, a line
// end or a carriage return in it included; empty entries name nothing.
TEST_F(Create, ListFileOfNulEndedPaths) {
  const std::vector<std::string> names = {"line\nbreak", "ends in cr\r", " a = b ", "plain"};
  std::string list;
  Members expected;
  for (const std::string& name : names) {
    zt::WriteFile(name, "<" + name + ">");
    list += name + std::string(1, '\0');
    if (name == " a = b ") list += std::string(1, '\0');
    expected.emplace_back(name, "<" + name + ">");
  }
  list.pop_back();  // the last entry needs no NUL
  zt::WriteFile("paths.bin", list);
  for (const bool fromStdin : {false, true}) {
    SCOPED_TRACE(fromStdin ? "standard input" : "file");
    fs::remove("out.zim");
    const zt::RunResult r = fromStdin ? ZimolWithInput({"--null", "-T", "-", "out.zim"}, list)
                                      : Zimol({"--null", "-T", "paths.bin", "out.zim"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(zt::ReadFile("out.zim"), Expected(expected));
  }
}

// -C: the relative paths, from the command line and from -T, are taken under DIR; the
// archive and the list file are not.
TEST_F(Create, DirectoryAppliesToPathsOnly) {
  fs::create_directories("src/sub");
  zt::WriteFile("src/top", "top");
  zt::WriteFile("src/sub/inner", "inner");
  zt::WriteFile("paths.txt", "top\n");
  zt::WriteFile("top", "not this one");

  const zt::RunResult r = Zimol({"-C", "src", "-T", "paths.txt", "-v", "out.zim", "./sub"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "sub/inner\ntop\n");
  EXPECT_EQ(zt::ReadFile("out.zim"), Expected({{"sub/inner", "inner"}, {"top", "top"}}));
  EXPECT_FALSE(zt::Exists("src/out.zim"));

  // An absolute path stands as it is.
  const std::string absolute = (dir_ / "top").string();
  const zt::RunResult abs = Zimol({"-C", "src", "abs.zim", absolute});
  EXPECT_EQ(abs.status, 0);
  EXPECT_EQ(zt::ReadFile("abs.zim"), Expected({{absolute.substr(1), "not this one"}}, Named("abs.zim")));

  const zt::RunResult missing = Zimol({"-C", "nowhere", "out2.zim", "top"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(Mentions(missing.err, "nowhere"));
  EXPECT_FALSE(zt::Exists("out2.zim"));
}

// The stored names GNU tar gives for the same arguments (its -c listing, folders left
// out, in order), or nothing where there is no GNU tar to ask.
std::optional<std::vector<std::string>> TarNames(const std::vector<std::string>& args) {
  const std::string tar = zt::Exists("/usr/bin/tar") ? "/usr/bin/tar" : "/bin/tar";
  if (!zt::Exists(tar) || zt::Run(tar, {"--version"}).out.find("GNU tar") == std::string::npos) return std::nullopt;
  std::vector<std::string> create{"-cf", "names.tar"};
  create.insert(create.end(), args.begin(), args.end());
  const zt::RunResult made = zt::Run(tar, create);
  EXPECT_EQ(made.status, 0) << made.err;
  const zt::RunResult listed = zt::Run(tar, {"-tf", "names.tar"});
  fs::remove("names.tar");
  std::vector<std::string> names;
  std::string::size_type at = 0;
  for (std::string::size_type end; (end = listed.out.find('\n', at)) != std::string::npos; at = end + 1) {
    if (end > at && listed.out[end - 1] != '/') names.push_back(listed.out.substr(at, end - at));
  }
  return names;
}

// -C among the paths, each for the paths after it, a relative one under the one before
// (as tar changes folder at each), an absolute one as it stands; -T's entries are under
// the last -C. The names are tar's for the same arguments.
TEST_F(Create, DirectoryForThePathsAfterIt) {
  fs::create_directories("a/b/c");
  fs::create_directories("d");
  zt::WriteFile("top", "top");
  zt::WriteFile("a/x", "x");
  zt::WriteFile("a/b/y", "y");
  zt::WriteFile("a/b/c/w", "w");
  zt::WriteFile("d/z", "z");
  zt::WriteFile("list", "z\n");
  const std::string d = (dir_ / "d").string();
  const std::vector<std::string> args = {"top", "-C", "a", "x", "-C", "b", "y", "c", "-C", d, "z"};
  std::vector<std::string> zimolArgs = {"-v", "out.zim"};
  zimolArgs.insert(zimolArgs.end(), args.begin(), args.end());
  const zt::RunResult r = Zimol(zimolArgs);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "top\nx\ny\nc/w\nz\n");
  EXPECT_EQ(zt::ReadFile("out.zim"), Expected({{"top", "top"}, {"x", "x"}, {"y", "y"}, {"c/w", "w"}, {"z", "z"}}));
  if (const std::optional<std::vector<std::string>> tar = TarNames(args)) {
    EXPECT_EQ(Lines(*tar), r.out);
  }

  const zt::RunResult listed = Zimol({"-v", "-T", "list", "listed.zim", "-C", "a", "x", "-C", d});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, "x\nz\n");

  // Every folder that cannot be taken is named, under the one before it; nothing is written.
  const zt::RunResult missing = Zimol({"bad.zim", "-C", "a", "x", "-C", "nowhere", "y", "-C", "b", "y"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "zimol: a/nowhere: cannot take paths from it: No such file or directory\n"
                         "zimol: a/nowhere/b: cannot take paths from it: No such file or directory\n");
  EXPECT_FALSE(zt::Exists("bad.zim"));
}

// -X FILE (a carriage return before each line end dropped, blank lines naming nothing)
// and --exclude-vcs leave out what tar leaves out for the same patterns; with --null the
// entries of -X end with NUL.
TEST_F(Create, ExcludeFromAndVersionControlAsTarHasThem) {
  for (const char* folder : {"p/.git/objects", "p/CVS", "p/src/.svn", "p/build", "p/src/CVSROOT"}) {
    fs::create_directories(folder);
  }
  for (const char* file : {"p/.git/HEAD", "p/.git/objects/ab", "p/CVS/Entries", "p/src/.svn/entries", "p/.gitignore",
                           "p/src/main.c", "p/src/main.o", "p/build/out.bin", "p/notes.txt", "p/.gitx",
                           "p/src/CVSROOT/r"}) {
    zt::WriteFile(file, file);
  }
  zt::WriteFile("crlf.pats", "*.o\r\n\r\n\nbuild\r\n");
  zt::WriteFile("lf.pats", "*.o\n\n\nbuild\n");  // tar keeps a carriage return in its patterns
  zt::WriteFile("nul.pats", std::string("*.o\0build\0", 10));
  const std::string kept = "p/.gitx\np/notes.txt\np/src/CVSROOT/r\np/src/main.c\n";
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{"-X", "crlf.pats"}, {"--exclude-from", "crlf.pats"}, {"--null", "-X", "nul.pats"}}) {
    std::vector<std::string> args = options;
    args.insert(args.end(), {"--exclude-vcs", "-v", "out.zim", "p"});
    fs::remove("out.zim");
    const zt::RunResult r = Zimol(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, kept);
  }
  if (std::optional<std::vector<std::string>> tar = TarNames({"-X", "lf.pats", "--exclude-vcs", "p"})) {
    std::sort(tar->begin(), tar->end());
    EXPECT_EQ(Lines(*tar), kept);
  }
  // Without them, all is there.
  const zt::RunResult all = Zimol({"-v", "all.zim", "p"});
  EXPECT_EQ(std::count(all.out.begin(), all.out.end(), '\n'), 11);
}

// An absolute path is stored without its leading "/", with one warning for the run.
TEST_F(Create, LeadingSlashRemovedWithOneWarning) {
  zt::WriteFile("a", "A");
  zt::WriteFile("b", "B");
  const std::string a = (dir_ / "a").string();
  const std::string b = (dir_ / "b").string();
  const zt::RunResult r = Zimol({"out.zim", a, "//" + b.substr(1)});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "zimol: removing leading '/' from member names\n");
  EXPECT_EQ(zt::ReadFile("out.zim"), Expected({{a.substr(1), "A"}, {b.substr(1), "B"}}));
  // Once a run, a -C between them or not.
  const zt::RunResult split = Zimol({"split.zim", a, "-C", "/", b});
  EXPECT_EQ(split.status, 0);
  EXPECT_EQ(split.err, "zimol: removing leading '/' from member names\n");
  EXPECT_EQ(zt::ReadFile("split.zim"), Expected({{a.substr(1), "A"}, {b.substr(1), "B"}}, Named("split.zim")));
}

// An input that cannot be packed leaves no archive, and an earlier one as it was.
struct FailCase {
  const char* name;
  std::vector<std::string> paths;
  std::string named;  // the path standard error names
  bool unprivileged = false;  // run as a user whom file permissions hold
};
void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class CreateFails : public Create, public ::testing::WithParamInterface<FailCase> {};

TEST_P(CreateFails, NothingWritten) {
  const FailCase& c = GetParam();
  fs::create_directories("dir/" + std::string(200, 'd'));
  zt::WriteFile("good", "good");
  zt::WriteFile("dir/" + std::string(200, 'd') + "/" + std::string(55, 'f'), "260 bytes stored");
  zt::WriteFile("unreadable", "secret");
  fs::create_directories("sub");
  zt::WriteFile("sub/x", "x");
  // Names that extraction would give back otherwise: "\\" separates folders there.
  for (const char* name : {"back\\slash", "C:drive", "\\lead", "end\\", "dot\\."}) zt::WriteFile(name, name);
  fs::create_directories("bs");
  zt::WriteFile("bs/plain", "plain");
  zt::WriteFile("bs/in\\side", "inside");

  for (const bool earlier : {true, false}) {
    SCOPED_TRACE(earlier ? "earlier archive" : "no archive");
    fs::remove("out.zim");
    if (earlier) zt::WriteFile("out.zim", kEarlier);
    const zt::Tree before = Snapshot();
    std::vector<std::string> args{"out.zim"};
    args.insert(args.end(), c.paths.begin(), c.paths.end());
    ::chmod("unreadable", 0);
    const zt::RunResult r = c.unprivileged ? ZimolUnprivileged(args) : Zimol(args);
    ::chmod("unreadable", 0644);
    if (!r.skipped.empty()) GTEST_SKIP() << r.skipped;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(Mentions(r.err, c.named));
    // One line for the input, one for the archive not written: nothing is walked past it.
    EXPECT_LE(std::count(r.err.begin(), r.err.end(), '\n'), 3) << r.err;
    EXPECT_EQ(Snapshot(), before);
  }
}

const std::string k260 = "dir/" + std::string(200, 'd') + "/" + std::string(55, 'f');

INSTANTIATE_TEST_SUITE_P(
    Inputs, CreateFails,
    ::testing::Values(FailCase{"parent_first", {"good", "../x"}, "../x"},
                      FailCase{"parent_inside", {"sub/../good"}, "sub/../good"},
                      FailCase{"parent_alone", {".."}, ".."},
                      FailCase{"name_260_given", {"good", k260}, k260},
                      FailCase{"name_260_in_walk", {"dir"}, k260},
                      FailCase{"missing", {"good", "missing", "sub"}, "missing"},
                      FailCase{"unreadable", {"good", "unreadable"}, "unreadable", true},
                      FailCase{"device", {"good", "/dev/null"}, "/dev/null"},
                      FailCase{"empty_path", {"good", ""}, "empty"},
                      FailCase{"backslash_given", {"good", "back\\slash"}, "back\\slash"},
                      FailCase{"backslash_in_walk", {"bs"}, "bs/in\\side"},
                      FailCase{"drive", {"C:drive"}, "C:drive"},
                      FailCase{"absolute_by_backslash", {"\\lead"}, "\\lead"},
                      FailCase{"ends_in_backslash", {"end\\"}, "end\\"},
                      FailCase{"names_its_folder", {"dot\\."}, "dot\\."}),
    [](const auto& info) { return std::string(info.param.name); });

// A name refused for what extraction would make of it is told in plain words, shown as
// every command shows a name (control bytes as \\ooo, "\\" as it is).
TEST_F(Create, NameThatWouldComeBackOtherwiseIsToldInPlainWords) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\\b", "zimol: a\\b: a name with '\\' that extraction would take as folders, cannot pack\n"},
      {"C:x", "zimol: C:x: a name with a drive, cannot pack\n"},
      {"esc\x1b[31m\\x", "zimol: esc\\033[31m\\x: a name with '\\' that extraction would take as folders, cannot pack\n"},
  };
  for (const auto& [name, line] : cases) {
    zt::WriteFile(name, "x");
    const zt::RunResult r = Zimol({"out.zim", name});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, line + "zimol: out.zim: not written\n");
    EXPECT_FALSE(zt::Exists("out.zim"));
  }
}

// Every input that cannot be packed is named in one run, the list file among them, and
// nothing is written.
TEST_F(Create, EveryUnreadableInputNamedInOneRun) {
  zt::WriteFile("good", "good");
  for (const char* name : {"secret1", "secret2"}) {
    zt::WriteFile(name, name);
    fs::permissions(name, fs::perms::none);
  }
  const zt::RunResult r = ZimolUnprivileged({"-T", "missing.txt", "out.zim", "secret1", "good", "secret2"});
  if (!r.skipped.empty()) GTEST_SKIP() << r.skipped;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "zimol: cannot read the list missing.txt: No such file or directory\n"
            "zimol: secret1: cannot open: Permission denied\n"
            "zimol: secret2: cannot open: Permission denied\n"
            "zimol: out.zim: not written\n");
  EXPECT_FALSE(zt::Exists("out.zim"));
}

// A path given twice, by the same stored name, is stored once at its first place, with one
// warning: an archive that check calls sound, whose every member extracts.
struct TwiceCase {
  const char* name;
  std::vector<std::string> paths;
  Members members;
  std::string err;
};
void PrintTo(const TwiceCase& c, std::ostream* os) { *os << c.name; }

class CreateGivenTwice : public Create, public ::testing::WithParamInterface<TwiceCase> {};

TEST_P(CreateGivenTwice, StoredOnce) {
  const TwiceCase& c = GetParam();
  fs::create_directories("dir");
  zt::WriteFile("x", "X");
  zt::WriteFile("dir/a", "A");
  zt::WriteFile("dir/b", "B");
  std::vector<std::string> args{"out.zim"};
  args.insert(args.end(), c.paths.begin(), c.paths.end());
  const zt::RunResult r = Zimol(args);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(zt::ReadFile("out.zim"), Expected(c.members));
  const zt::RunResult check = zt::Run(ZIMOL_PATH, {"--no-progress", "check", "out.zim"});
  EXPECT_EQ(check.status, 0) << check.out;
  EXPECT_EQ(check.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    , CreateGivenTwice,
    ::testing::Values(TwiceCase{"same_path", {"x", "x"}, {{"x", "X"}}, "zimol: x: given twice, stored once\n"},
                      TwiceCase{"three_times_one_warning", {"x", "./x", "x"}, {{"x", "X"}},
                                "zimol: x: given twice, stored once\n"},
                      TwiceCase{"folder_then_its_file", {"dir", "dir/a"}, {{"dir/a", "A"}, {"dir/b", "B"}},
                                "zimol: dir/a: given twice, stored once\n"},
                      TwiceCase{"file_then_its_folder", {"dir/b", "x", "dir"},
                                {{"dir/b", "B"}, {"x", "X"}, {"dir/a", "A"}},
                                "zimol: dir/b: given twice, stored once\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A file that yields fewer bytes than its size fails while the others are being copied:
// the archive being built is dropped.
TEST_F(Create, ShortReadWhilePackingLeavesEarlierArchive) {
  const std::string shrinking = zt::ShrinkingFile();
  if (shrinking.empty()) GTEST_SKIP() << "no file here yields less than its size";
  zt::WriteFile("good", "good");
  zt::WriteFile("out.zim", kEarlier);
  const zt::Tree before = Snapshot();
  const zt::RunResult r = Zimol({"-v", "out.zim", "good", shrinking});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Mentions(r.err, shrinking));
  EXPECT_EQ(Snapshot(), before);
}

// The sizes are summed before any byte is copied: members past 4,294,967,295 bytes are
// refused before the first is packed (the files are sparse), and the message gives their
// true total.
struct TooLargeCase {
  const char* name;
  std::vector<std::pair<std::string, std::uint64_t>> files;  // packed in this order
  std::string err;
};
void PrintTo(const TooLargeCase& c, std::ostream* os) { *os << c.name; }

class CreateTooLarge : public Create, public ::testing::WithParamInterface<TooLargeCase> {};

TEST_P(CreateTooLarge, RefusedBeforeCopying) {
  const TooLargeCase& c = GetParam();
  std::vector<std::string> args{"-v", "out.zim"};
  for (const auto& [name, size] : c.files) {
    zt::MakeSparse(name, size);
    args.push_back(name);
  }
  zt::WriteFile("out.zim", kEarlier);
  const zt::RunResult r = Zimol(args);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");  // the first alone would fit: it was never packed
  EXPECT_EQ(r.err, c.err);
  // The inputs are too large to snapshot whole: the archive, and no other file.
  EXPECT_EQ(zt::ReadFile("out.zim"), kEarlier);
  EXPECT_EQ(std::distance(fs::directory_iterator("."), fs::directory_iterator()),
            static_cast<std::ptrdiff_t>(c.files.size() + 1));
}

const std::string kPasses = " would pass the archive's limit of 4294967295 bytes, not written\n";
INSTANTIATE_TEST_SUITE_P(
    , CreateTooLarge,
    ::testing::Values(
        TooLargeCase{"two_halves", {{"big1", 1ull << 31}, {"big2", 1ull << 31}},
                     "zimol: out.zim: 2 members of 4294967296 bytes" + kPasses},
        TooLargeCase{"three_members", {{"big1", 1ull << 31}, {"big2", 1ull << 31}, {"small", 5}},
                     "zimol: out.zim: 3 members of 4294967301 bytes" + kPasses},
        TooLargeCase{"one_member", {{"big", 4ull << 30}}, "zimol: out.zim: 1 member of 4294967296 bytes" + kPasses},
        // Within the limit alone, past it with the header and its record.
        TooLargeCase{"one_member_and_its_record", {{"big", 4294967295ull - 368 - 272 + 1}},
                     "zimol: out.zim: 1 member of 4294966656 bytes" + kPasses}),
    [](const auto& info) { return std::string(info.param.name); });

// The archive, found by device and inode under any name, is left out with a warning;
// the rest is packed.
TEST_F(Create, ArchiveInsideTheFolderLeftOut) {
  fs::create_directories("tree");
  zt::WriteFile("tree/a", "A");
  zt::WriteFile("tree/out.zim", kEarlier);
  fs::create_symlink("out.zim", "tree/alias");
  const zt::RunResult r = Zimol({"tree/out.zim", "tree", "tree/out.zim"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(Mentions(r.err, "tree/out.zim"));
  EXPECT_TRUE(Mentions(r.err, "tree/alias"));
  EXPECT_EQ(zt::ReadFile("tree/out.zim"), Expected({{"tree/a", "A"}}));
}

// In a walk, only regular files are packed: a link to a folder is not followed, a pipe
// or a dangling link is left out with a warning and does not fail the run. A link to a
// regular file, in a walk or given, is followed; a name given twice is packed once. A
// link given on the command line is followed to a folder as well.
TEST_F(Create, WalkKindsAndDuplicates) {
  fs::create_directories("tree/real");
  fs::create_directories("elsewhere");
  zt::WriteFile("tree/real/file", "file");
  zt::WriteFile("elsewhere/hidden", "not reached");
  fs::create_directory_symlink("../elsewhere", "tree/dirlink");
  fs::create_symlink("real/file", "tree/filelink");
  fs::create_symlink("nothing", "tree/dangling");
  ASSERT_EQ(::mkfifo("tree/pipe", 0644), 0);
  fs::create_symlink("tree/real/file", "given");

  const zt::RunResult r = Zimol({"-v", "out.zim", "tree", "given", "given"});
  EXPECT_EQ(r.status, 0);
  for (const char* left : {"tree/dirlink", "tree/dangling", "tree/pipe"}) EXPECT_TRUE(Mentions(r.err, left));
  EXPECT_TRUE(Mentions(r.err, "zimol: given: given twice, stored once\n"));
  EXPECT_EQ(r.out, "tree/filelink\ntree/real/file\ngiven\n");
  EXPECT_EQ(zt::ReadFile("out.zim"),
            Expected({{"tree/filelink", "file"}, {"tree/real/file", "file"}, {"given", "file"}}));

  // A link to a folder named on the command line is walked, under the link's name.
  const zt::RunResult linked = Zimol({"linked.zim", "tree/dirlink"});
  EXPECT_EQ(linked.status, 0);
  EXPECT_EQ(zt::ReadFile("linked.zim"), Expected({{"tree/dirlink/hidden", "not reached"}}, Named("linked.zim")));

  // A pipe named on the command line is an error.
  const zt::RunResult pipe = Zimol({"pipe.zim", "tree/pipe"});
  EXPECT_EQ(pipe.status, 1);
  EXPECT_TRUE(Mentions(pipe.err, "tree/pipe"));
  EXPECT_FALSE(zt::Exists("pipe.zim"));
}

// A tree and a list long enough to be looked at several paths at a time come out as a
// short one does: the walk's files in byte order, the odd kinds left out with a warning
// each, the list's paths in their order; a missing path among many fails the run.
TEST_F(Create, ManyPathsLookedAtTogether) {
  Members walked;
  Members listed;  // the list names them last first
  std::string list;
  for (int i = 0; i < 150; ++i) {
    const std::string folder = "tree/d" + std::to_string(i % 7) + (i % 3 == 0 ? "/deeper" : "");
    fs::create_directories(folder);
    const std::string path = folder + "/f" + std::to_string(i);
    zt::WriteFile(path, std::to_string(i * i));
    walked.push_back({path, std::to_string(i * i)});
    listed.insert(listed.begin(), {path, std::to_string(i * i)});
    list = path + "\n" + list;
  }
  fs::create_symlink("nothing", "tree/d3/dangling");
  ASSERT_EQ(::mkfifo("tree/d5/deeper/pipe", 0644), 0);
  fs::create_symlink("f1", "tree/d1/link");
  walked.push_back({"tree/d1/link", "1"});
  std::sort(walked.begin(), walked.end());

  const zt::RunResult r = Zimol({"out.zim", "tree"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "zimol: tree/d3/dangling: a symbolic link to no regular file, left out\n"
            "zimol: tree/d5/deeper/pipe: not a regular file, left out\n");
  EXPECT_EQ(zt::ReadFile("out.zim"), Expected(walked));

  zt::WriteFile("paths.txt", list);
  const zt::RunResult l = Zimol({"-T", "paths.txt", "listed.zim"});
  EXPECT_EQ(l.status, 0);
  EXPECT_EQ(l.err, "");
  EXPECT_EQ(zt::ReadFile("listed.zim"), Expected(listed, Named("listed.zim")));

  zt::WriteFile("paths.txt", list + "tree/missing\n" + list);
  const zt::RunResult m = Zimol({"-T", "paths.txt", "missing.zim"});
  EXPECT_EQ(m.status, 1);
  EXPECT_TRUE(Mentions(m.err, "zimol: tree/missing: cannot pack: No such file or directory\n")) << m.err;
  EXPECT_FALSE(zt::Exists("missing.zim"));
}

// The header's text fields at their longest, the numbers at their largest.
TEST_F(Create, HeaderAtItsLimits) {
  zt::WriteFile("f", "f");
  const Header h{std::string(49, 'n'), 65535, 65535, std::string(49, 'p'), std::string(254, 'd')};
  const zt::RunResult r = Zimol({"--name", h.name, "--version", "65535", "--product-number", "65535",
                                 "--product-name", h.productName, "--description", h.desc, "out.zim", "f"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(zt::ReadFile("out.zim"), Expected({{"f", "f"}}, h));
}

// The header's name is the archive's file name by default; one longer than the field is
// cut at the end of a character to fit its 49 bytes, with a note, and the archive is
// written. --name sets it whatever the file is called.
TEST_F(Create, LongFileNameIsCutForTheHeader) {
  struct Case {
    const char* label;
    std::string file;  // the archive's file name
    std::string name;  // the header's
    std::string note;  // on standard error
  };
  const std::vector<Case> cases = {
      {"fits", std::string(45, 'a') + ".zim", std::string(45, 'a') + ".zim", ""},
      {"ascii", std::string(60, 'a') + ".zim", std::string(49, 'a'),
       "zimol: the archive's name is cut to 49 bytes for its header: " + std::string(49, 'a') + "\n"},
      // A character that would pass byte 49 is left out whole, however many of its bytes fit.
      {"two_byte_character", std::string(48, 'b') + "\xC3\xA9.zim", std::string(48, 'b'),
       "zimol: the archive's name is cut to 49 bytes for its header: " + std::string(48, 'b') + "\n"},
      {"four_byte_character", std::string(46, 'c') + "\xF0\x9F\x98\x80.zim", std::string(46, 'c'),
       "zimol: the archive's name is cut to 49 bytes for its header: " + std::string(46, 'c') + "\n"},
      {"character_ends_at_49", std::string(47, 'd') + "\xC3\xA9.zim", std::string(47, 'd') + "\xC3\xA9",
       "zimol: the archive's name is cut to 49 bytes for its header: " + std::string(47, 'd') + "\xC3\xA9\n"},
      // A byte that is no UTF-8 counts alone, and is shown as every command shows it.
      {"bad_byte", std::string(48, 'f') + "\xFF\xFF.zim", std::string(48, 'f') + "\xFF",
       "zimol: the archive's name is cut to 49 bytes for its header: " + std::string(48, 'f') + "\\377\n"},
  };
  zt::WriteFile("f", "f");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const zt::RunResult r = Zimol({c.file, "f"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, c.note);
    EXPECT_EQ(zt::ReadFile(c.file), Expected({{"f", "f"}}, Named(c.name)));
  }
  const std::string file = std::string(60, 'g') + ".zim";
  const zt::RunResult named = Zimol({"--name", "given", file, "f"});
  EXPECT_EQ(named.status, 0);
  EXPECT_EQ(named.err, "");
  EXPECT_EQ(zt::ReadFile(file), Expected({{"f", "f"}}, Named("given")));
}

// A usage error: exit 2, nothing written, an earlier archive as it was.
struct UsageCase {
  const char* name;
  std::vector<std::string> args;
};
void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

class CreateUsage : public Create, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(CreateUsage, ExitTwoNothingWritten) {
  zt::WriteFile("f", "f");
  zt::WriteFile("out.zim", kEarlier);
  const std::string longArchive = std::string(50, 'a') + ".zim";
  const zt::Tree before = Snapshot();
  const zt::RunResult r = Zimol(GetParam().args);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err, "");
  EXPECT_EQ(Snapshot(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Options, CreateUsage,
    ::testing::Values(UsageCase{"version_too_big", {"--version", "65536", "out.zim", "f"}},
                      UsageCase{"version_negative", {"--version", "-1", "out.zim", "f"}},
                      UsageCase{"version_not_a_number", {"--version", "x", "out.zim", "f"}},
                      UsageCase{"product_number_too_big", {"--product-number", "65536", "out.zim", "f"}},
                      UsageCase{"name_too_long", {"--name", std::string(50, 'n'), "out.zim", "f"}},
                      UsageCase{"product_name_too_long", {"--product-name", std::string(50, 'p'), "out.zim", "f"}},
                      UsageCase{"description_too_long", {"--description", std::string(255, 'd'), "out.zim", "f"}},
                      UsageCase{"no_archive", {}}, UsageCase{"empty_archive_path", {"", "f"}},
                      UsageCase{"nothing_named", {"out.zim"}},
                      UsageCase{"null_without_list", {"--null", "out.zim", "f"}},
                      UsageCase{"exclude_list_missing", {"-X", "nope", "out.zim", "f"}}),
    [](const auto& info) { return std::string(info.param.name); });

// An archive that cannot be replaced whole is refused before anything is written, the
// earlier one kept: a file there that this user may not write cannot be opened as the
// archive (exit 2, as tar has it), a folder that takes no new file fails the run (exit 1);
// it is never written over in place.
class CreateRefused : public Create, public ::testing::WithParamInterface<zt::UnwritableArchive> {};

TEST_P(CreateRefused, EarlierArchiveKept) {
  const zt::UnwritableArchive& c = GetParam();
  zt::WriteFile("f", "f");
  std::optional<zt::TmpfsMount> mount;
  if (c.mount != nullptr) {
    fs::create_directory("small");
    mount.emplace("small", c.mount);
    if (!mount->Error().empty()) GTEST_SKIP() << mount->Error();
  }
  c.setup();
  if (c.readOnlyMount) {
    ASSERT_TRUE(mount->MakeReadOnly());
  }
  const zt::Tree before = Snapshot();
  // Permissions hold only for a user without privileges; a full or read-only file system
  // holds for root too.
  const std::vector<std::string> args{"--name", "out.zim", c.archive, "f"};
  const zt::RunResult r = c.mount != nullptr ? Zimol(args) : ZimolUnprivileged(args);
  if (!r.skipped.empty()) GTEST_SKIP() << r.skipped;
  EXPECT_EQ(r.status, c.readOnlyFile ? 2 : 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, std::string("zimol: cannot ") + (c.readOnlyFile ? "write " : "create ") + c.archive + ": " +
                       c.reason + "\n");
  EXPECT_EQ(Snapshot(), before);
  if (fs::exists("ro")) fs::permissions("ro", fs::perms::owner_all);
}

INSTANTIATE_TEST_SUITE_P(, CreateRefused, ::testing::ValuesIn(zt::UnwritableArchives()),
                         [](const auto& info) { return std::string(info.param.label); });

// Root may write a read-only file, as the shell and tar let it: the archive is replaced
// and keeps its mode. Whichever way the new file is made, nothing else is left behind.
TEST_F(Create, RootReplacesAReadOnlyArchiveEveryWay) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root may write a read-only file";
  zt::WriteFile("f", kBinary);
  for (const char* ways : {"", "proc", "hidden"}) {
    SCOPED_TRACE(ways);
    zt::WriteFile("out.zim", kEarlier);
    fs::permissions("out.zim", fs::perms::owner_read | fs::perms::group_read);
    if (*ways != '\0') ::setenv("ZIMOL_NEW_FILES", ways, 1);
    const zt::RunResult r = Zimol({"out.zim", "f"});
    ::unsetenv("ZIMOL_NEW_FILES");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(zt::ReadFile("out.zim"), Expected({{"f", kBinary}}));
    EXPECT_EQ(fs::status("out.zim").permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::group_read);
    EXPECT_EQ(std::distance(fs::directory_iterator("."), fs::directory_iterator()), 2);
  }
}

// Past a limit on the size of the files it writes (SIGXFSZ at its default), the run fails
// with the reason, and the earlier archive stays as it was: nothing else is left.
TEST_F(Create, FileSizeLimitLeavesTheEarlierArchive) {
  zt::WriteFile("big", std::string(100000, 'b'));
  zt::WriteFile("out.zim", kEarlier);
  const zt::Tree before = Snapshot();
  const zt::RunResult r = zt::RunWithFileSizeLimit(ZIMOL_PATH, {"--no-progress", "create", "out.zim", "big"}, 50000);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "zimol: cannot write out.zim: File too large\n");
  EXPECT_EQ(Snapshot(), before);
}

// Memory that runs out is a message and status 1, never an abort, and nothing is
// written: list files too large to hold under a limit on address space of 128 MiB, one of
// a single endless line (a sparse file of 1 GiB, costing no disk), one of 8 Mi short ones.
TEST_F(Create, MemoryThatRunsOutIsAMessage) {
  if (zt::kSanitizerShadow) GTEST_SKIP() << zt::kSanitizerSkip;
  zt::MakeSparse("endless.txt", 1ull << 30);
  std::string many;
  for (int i = 0; i < (8 << 20); ++i) many += "a\n";
  zt::WriteFile("many.txt", many);
  zt::WriteFile("out.zim", kEarlier);
  for (const char* list : {"endless.txt", "many.txt"}) {
    SCOPED_TRACE(list);
    const zt::RunResult r =
        zt::RunWithMemoryLimit(ZIMOL_PATH, {"--no-progress", "create", "-T", list, "out.zim"}, 128ull << 20);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "zimol: out of memory\n");
    EXPECT_EQ(zt::ReadFile("out.zim"), kEarlier);
    EXPECT_EQ(std::distance(fs::directory_iterator("."), fs::directory_iterator()), 3);
  }
}

// Gathering keeps a member in little more than its names' bytes: 100,000 empty files in
// 100 folders are packed, and added to an archive, under a limit on address space of
// 48 MiB, on one processor. One file takes 12 MiB of it here; the 16 MiB allowed, the
// names' 3.8 MB and 120 bytes a member make 43 MiB, and the workers' stacks the rest.
// A member list of three strings a member, a walk's copy of every entry and a tree of
// nodes took more than 64 MiB.
TEST_F(Create, ManyMembersUnderAMemoryLimit) {
  if (zt::kSanitizerShadow) GTEST_SKIP() << zt::kSanitizerSkip;
  constexpr int kFolders = 100;
  constexpr int kEach = 1000;
  constexpr std::uint64_t kLimit = 48ull << 20;
  zt::WriteManyEmptyFiles("tree", kFolders, kEach);
  zt::WriteFile("small", "small");
  const auto members = [](const std::string& archive) {
    std::vector<std::string> names;
    zimol::OpenOutcome outcome;
    const PZIMOL_INFO info = zimol::OpenArchive(archive.c_str(), &outcome);
    EXPECT_NE(info, nullptr);
    if (info == nullptr) return names;
    for (PZIMOL_FILE_LIST p = info->pBegEntry; p != nullptr; p = p->pNextNode) names.emplace_back(p->szFileName);
    zimol::CloseArchive(info);
    return names;
  };
  const auto check = [](const std::vector<std::string>& names, std::size_t first) {
    ASSERT_EQ(names.size(), first + kFolders * kEach);
    EXPECT_EQ(names[first], "d000/file-with-a-longer-name-00000.txt");
    EXPECT_EQ(names[first + 54321], "d054/file-with-a-longer-name-54321.txt");
    EXPECT_EQ(names.back(), "d099/file-with-a-longer-name-99999.txt");
    EXPECT_TRUE(std::is_sorted(names.begin() + static_cast<std::ptrdiff_t>(first), names.end()));
  };
  zt::RunResult r = zt::RunWithMemoryLimit(ZIMOL_PATH, {"--no-progress", "create", "out.zim", "-C", "tree", "."},
                                           kLimit, true);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  check(members("out.zim"), 0);

  ASSERT_EQ(zt::Run(ZIMOL_PATH, {"--no-progress", "create", "added.zim", "small"}).status, 0);
  r = zt::RunWithMemoryLimit(ZIMOL_PATH, {"--no-progress", "append", "added.zim", "-C", "tree", "."}, kLimit, true);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::vector<std::string> added = members("added.zim");
  ASSERT_FALSE(added.empty());
  EXPECT_EQ(added.front(), "small");
  check(added, 1);
}

// Standard output that does not take the -v lines fails the run (the archive is whole).
TEST_F(Create, StandardOutputThatFailsIsReported) {
  zt::WriteFile("f", "f");
  const zt::RunResult r = zt::RunWithStdoutTo(ZIMOL_PATH, {"--no-progress", "create", "-v", "out.zim", "f"}, "/dev/full");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zimol: cannot write standard output: No space left on device\n");
  EXPECT_EQ(zt::ReadFile("out.zim"), Expected({{"f", "f"}}));
}

// Paths given, but nothing among them to pack: exit 1, nothing written.
TEST_F(Create, NothingToPack) {
  fs::create_directories("empty/inner");
  zt::WriteFile("blank.txt", "\n\r\n");
  zt::WriteFile("out.zim", kEarlier);
  const zt::Tree before = Snapshot();
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"out.zim", "empty"}, {"-T", "blank.txt", "out.zim"}, {"out.zim", "out.zim"}}) {
    SCOPED_TRACE(args.back());
    const zt::RunResult r = Zimol(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err, "");
    EXPECT_EQ(Snapshot(), before);
  }
}

}  // namespace
