// zimol create, run for real in a scratch folder: the archive it leaves byte for byte,
// read back through the reader library, its standard output, its exit status, and what
// it leaves alone when it fails.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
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
// make the same bytes.
TEST_F(Create, SameBytesAsZimolw) {
  fs::create_directories("src/sub");
  zt::WriteFile("src/one", kBinary);
  zt::WriteFile("src/sub/two", std::string(70000, 'x') + "tail");
  zt::WriteFile("src/sub/empty", "");
  zt::WriteFile("list.lst",
                "ARCHIVE_FILENAME=out.zim\nARCHIVE_VERSION=7\nPRODUCT_NUMBER=65535\nPRODUCT_NAME=Prod\n"
                "ARCHIVE_DESC=Desc_of_all\n"
                "FILE_NAME=src/sub/two\nFILE_NAME=src/one\nFILE_NAME=src/sub/empty\nFILE_NAME=src/one\n");
  ASSERT_EQ(zt::Run(ZIMOLW_PATH, {"list.lst"}).status, 0);
  fs::rename("out.zim", "zimolw.zim");

  const zt::RunResult r = Zimol({"--version", "7", "--product-number", "65535", "--product-name", "Prod",
                                 "--description", "Desc_of_all", "out.zim", "src/sub/two", "src/one",
                                 "src/sub/empty", "src/one"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(zt::ReadFile("out.zim"), zt::ReadFile("zimolw.zim"));
  ZIMOL_INFO header{};
  EXPECT_EQ(ReadBack("out.zim", &header).size(), 4u);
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
                      FailCase{"empty_path", {"good", ""}, "empty"}),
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
// refused before the first is packed (the files are sparse).
TEST_F(Create, TooLargeRefusedBeforeCopying) {
  const std::uint64_t half = std::uint64_t{1} << 31;
  for (const char* name : {"big1", "big2"}) {
    zt::WriteFile(name, "");
    fs::resize_file(name, half);
  }
  zt::WriteFile("out.zim", kEarlier);
  const zt::RunResult r = Zimol({"-v", "out.zim", "big1", "big2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");  // big1 alone would fit: it was never packed
  EXPECT_NE(r.err, "");
  EXPECT_EQ(zt::ReadFile("out.zim"), kEarlier);
  EXPECT_EQ(std::distance(fs::directory_iterator("."), fs::directory_iterator()), 3);
}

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
// regular file, in a walk or given, is followed; a name given twice is packed twice. A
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
  EXPECT_EQ(r.out, "tree/filelink\ntree/real/file\ngiven\ngiven\n");
  EXPECT_EQ(zt::ReadFile("out.zim"), Expected({{"tree/filelink", "file"},
                                               {"tree/real/file", "file"},
                                               {"given", "file"},
                                               {"given", "file"}}));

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
                      UsageCase{"file_name_too_long_for_name", {std::string(46, 'a') + ".zim", "f"}},
                      UsageCase{"no_archive", {}}, UsageCase{"empty_archive_path", {"", "f"}},
                      UsageCase{"nothing_named", {"out.zim"}}),
    [](const auto& info) { return std::string(info.param.name); });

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
