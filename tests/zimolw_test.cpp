// The writer program zimolw, run for real in a scratch folder: its standard output and
// the archive it leaves, byte for byte.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

const std::string kBanner = zt::kWriterBanner;
const std::string kNoArchive = "The Name of the Archive must be entered.\n";

// 10 and 20 bytes that no text handling leaves as they are.
const std::string kTen = "\x00\x01\xFF\r\n\x1A" "abcd"s;
const std::string kTwenty = "0123456789\x00\x00\x00\xFE\n\r\t  Z"s;

std::string CantOpen(const std::string& name) { return "Unable to open file: " + name + "\n"; }

class Zimolw : public zt::ScratchDir {
 protected:
  // Writes the list file list.lst with the archive line and settings first, then one
  // FILE_NAME line per input.
  static void WriteList(const std::vector<std::string>& inputs, const std::string& archive = "out.zim",
                        const std::string& settings = kSettings) {
    std::string list = "ARCHIVE_FILENAME=" + archive + "\n" + settings;
    for (const auto& in : inputs) list += "FILE_NAME=" + in + "\n";
    zt::WriteFile("list.lst", list);
  }
  // WriteList, and zimolw run on it.
  static zt::RunResult Pack(const std::vector<std::string>& inputs, const std::string& archive = "out.zim",
                            const std::string& settings = kSettings) {
    WriteList(inputs, archive, settings);
    return zt::Run(ZIMOLW_PATH, {"list.lst"});
  }
  // Pack as a user whom file permissions hold.
  static zt::RunResult PackUnprivileged(const std::vector<std::string>& inputs, const std::string& archive = "out.zim") {
    WriteList(inputs, archive);
    return zt::RunUnprivileged(ZIMOLW_PATH, {"list.lst"});
  }
  // Pack with a limit on the size of the files zimolw writes, so that a writer which took
  // a large input in cannot fill the disk, and a write past it fails.
  static zt::RunResult PackWithFileSizeLimit(const std::vector<std::string>& inputs, std::uint64_t limit) {
    WriteList(inputs);
    return zt::RunWithFileSizeLimit(ZIMOLW_PATH, {"list.lst"}, limit);
  }
  static inline const std::string kSettings =
      "ARCHIVE_VERSION=3\nPRODUCT_NUMBER=513\nPRODUCT_NAME = Zimol Test\nARCHIVE_DESC = Two  files\n";

  // The archive that the settings above and these members should give.
  static zt::Bytes Expected(const std::vector<zt::MemberSpec>& members, const std::string& archive = "out.zim") {
    zt::ArchiveSpec layout;
    layout.version = 3;
    layout.product = 513;
    layout.archiveName = archive;
    layout.productName = "Zimol Test";
    layout.desc = "Two  files";
    layout.members = members;
    return zt::BuildArchive(layout);
  }
  static std::string Closing(unsigned long files, const std::string& archive = "out.zim") {
    return zt::WriterClosing(archive, 3, 513, files, "Zimol Test", "Two  files");
  }
};

TEST_F(Zimolw, NoArgumentShowsUsage) {
  const zt::RunResult r = zt::Run(ZIMOLW_PATH);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kBanner + "ZIMOLW [ListFile]\n");
  EXPECT_TRUE(fs::is_empty(dir_));
}

// A first argument of -h, --help or --version is answered on standard output, and no list
// file is read and nothing written, though list files of those names are there; given as
// ./NAME such a list file is read, and after a list file those words are ignored.
TEST_F(Zimolw, HelpAndVersionAnsweredAlone) {
  zt::WriteFile("a.bin", kTen);
  for (const char* name : {"-h", "--help", "--version"}) {
    zt::WriteFile(name, "ARCHIVE_FILENAME=out.zim\n" + kSettings + "FILE_NAME=a.bin\n");
  }
  const std::string usage =
      "Usage: zimolw LISTFILE\n"
      "Packs the files that the list file LISTFILE names into the ZIMOL archive it names.\n"
      "A list file called -h, --help or --version is given as ./-h, ./--help or ./--version.\n"
      "  -h, --help  print this help and exit\n"
      "  --version   print the version and exit\n";
  const std::string version = "zimolw "s + ZIMOL_PROJECT_VERSION + "\n";
  const struct {
    std::vector<std::string> args;
    std::string out;
  } runs[] = {
      {{"-h"}, usage},
      {{"--help"}, usage},
      {{"--help", "other.lst"}, usage},
      {{"--version"}, version},
      {{"--version", "--help"}, version},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run.args[0]);
    const zt::RunResult r = zt::Run(ZIMOLW_PATH, run.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, run.out);
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(zt::Exists("out.zim"));
  }
  const std::string packed = kBanner + "File Opened: out.zim\n" + zt::WriterAdded("a.bin", 10) + Closing(1);
  for (const std::vector<std::string>& args : {std::vector<std::string>{"./--help"}, {"./-h", "--version"}}) {
    SCOPED_TRACE(args[0]);
    fs::remove("out.zim");
    const zt::RunResult r = zt::Run(ZIMOLW_PATH, args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, packed);
    EXPECT_EQ(zt::ReadFile("out.zim"), Expected({{.name = "a.bin", .data = kTen}}));
  }
}

TEST_F(Zimolw, TenAndTwentyBytes) {
  zt::WriteFile("a.bin", kTen);
  zt::WriteFile("b.bin", kTwenty);
  zt::WriteFile("list.lst", "ARCHIVE_FILENAME=out.zim\n" + kSettings + "FILE_NAME=a.bin\nFILE_NAME=b.bin\n");

  // A second argument is ignored.
  const zt::RunResult r = zt::Run(ZIMOLW_PATH, {"list.lst", "other.lst"});

  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kBanner + "File Opened: out.zim\n" + zt::WriterAdded("a.bin", 10) + zt::WriterAdded("b.bin", 20) +
                       Closing(2));
  const zt::Bytes zim = zt::ReadFile("out.zim");
  ASSERT_EQ(zim.size(), 942u);
  EXPECT_EQ(zim, Expected({{.name = "a.bin", .data = kTen}, {.name = "b.bin", .data = kTwenty}}));
  // The same, spelt out.
  EXPECT_EQ(zim.substr(0, 4), "\xBA\x00\x00\x00"s);
  EXPECT_EQ(zt::U32At(zim, 4), 2u);
  EXPECT_EQ(zt::U16At(zim, 8), 3u);
  EXPECT_EQ(zt::U16At(zim, 10), 513u);
  EXPECT_EQ(zim.substr(12, 50), "out.zim" + std::string(43, '\0'));
  EXPECT_EQ(zim[367], '\0');
  for (std::size_t rec : {368u, 640u}) {
    EXPECT_EQ(zt::U16At(zim, rec + 260), 1u) << rec;
    EXPECT_EQ(zt::U16At(zim, rec + 262), 0u) << rec;
  }
  EXPECT_EQ(zim.substr(368, 260), "a.bin" + std::string(255, '\0'));
  EXPECT_EQ(zt::U32At(zim, 368 + 264), 0u);
  EXPECT_EQ(zt::U32At(zim, 368 + 268), 10u);
  EXPECT_EQ(zt::U32At(zim, 640 + 264), 10u);
  EXPECT_EQ(zt::U32At(zim, 640 + 268), 20u);
  EXPECT_EQ(zim.substr(912, 10), kTen);
  EXPECT_EQ(zim.substr(922, 20), kTwenty);
}

// A table of many records goes to the file in runs of thousands of records: every record
// of a table that fills two runs and part of a third is in its place, in list order.
TEST_F(Zimolw, TableOfSeveralRunsIsWhole) {
  constexpr int kNames = 2 * 4096 + 5;
  const std::string names[] = {"a.bin", "bb.bin", "ccc.bin"};
  zt::WriteFile("a.bin", kTen);
  zt::WriteFile("bb.bin", kTwenty);
  zt::WriteFile("ccc.bin", "");
  std::vector<std::string> inputs;
  std::vector<zt::MemberSpec> members;
  std::string added;
  for (int i = 0; i < kNames; ++i) {
    const std::string& name = names[(i * 7 + i / 3) % 3];
    const std::string data = name == "a.bin" ? kTen : name == "bb.bin" ? kTwenty : "";
    inputs.push_back(name);
    members.push_back({.name = name, .data = data});
    added += zt::WriterAdded(name, data.size());
  }
  const zt::RunResult r = Pack(inputs);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, kBanner + "File Opened: out.zim\n" + added + Closing(kNames));
  EXPECT_EQ(zt::ReadFile("out.zim"), Expected(members));
}

TEST_F(Zimolw, ListFilePathLongerThan259Characters) {
  std::string path;
  for (int i = 0; i < 4; ++i) {
    path += std::string(100, static_cast<char>('a' + i)) + "/";
    fs::create_directory(path);
  }
  path += "list.lst";
  zt::WriteFile("a.bin", kTen);
  zt::WriteFile(path, "ARCHIVE_FILENAME=out.zim\n" + kSettings + "FILE_NAME=a.bin\n");
  const zt::RunResult r = zt::Run(ZIMOLW_PATH, {path});
  EXPECT_EQ(r.out, kBanner + "File Opened: out.zim\n" + zt::WriterAdded("a.bin", 10) + Closing(1));
  EXPECT_EQ(zt::ReadFile("out.zim"), Expected({{.name = "a.bin", .data = kTen}}));
}

TEST_F(Zimolw, OverwrittenSettingsLeaveOnlyZerosBehind) {
  zt::WriteFile("a.bin", "a");
  zt::WriteFile("list.lst",
                "ARCHIVE_FILENAME=a-much-longer-name.zim\nARCHIVE_FILENAME=out.zim\n"
                "PRODUCT_NAME=a rather long product name\nPRODUCT_NAME=P\n"
                "ARCHIVE_DESC=a rather long description\nARCHIVE_DESC=D\nFILE_NAME=a.bin\n");
  const zt::RunResult r = zt::Run(ZIMOLW_PATH, {"list.lst"});
  EXPECT_EQ(r.out, kBanner + "File Opened: out.zim\n" + zt::WriterAdded("a.bin", 1) +
                       zt::WriterClosing("out.zim", 0, 0, 1, "P", "D"));
  zt::ArchiveSpec layout;
  layout.version = 0;
  layout.product = 0;
  layout.archiveName = "out.zim";
  layout.productName = "P";
  layout.desc = "D";
  layout.members = {{.name = "a.bin", .data = "a"}};
  EXPECT_EQ(zt::ReadFile("out.zim"), zt::BuildArchive(layout));
  EXPECT_FALSE(zt::Exists("a-much-longer-name.zim"));
}

TEST_F(Zimolw, NamesKeepTheirFolders) {
  fs::create_directories("sub/dir");
  zt::WriteFile("sub/dir/A.Bin", "xyz");
  fs::create_directory("arch");
  const zt::RunResult r = Pack({"sub/dir/A.Bin"}, "arch/out.zim");
  EXPECT_EQ(r.out,
            kBanner + "File Opened: arch/out.zim\n" + zt::WriterAdded("sub/dir/A.Bin", 3) + Closing(1, "arch/out.zim"));
  EXPECT_EQ(zt::ReadFile("arch/out.zim"), Expected({{.name = "sub/dir/A.Bin", .data = "xyz"}}, "arch/out.zim"));
}

// An input that is left out takes no room: the next one gets its offset.
struct LeftOut {
  const char* label;
  const char* name;
  std::string message;
};
void PrintTo(const LeftOut& c, std::ostream* os) { *os << c.label; }

class ZimolwLeftOut : public Zimolw, public ::testing::WithParamInterface<LeftOut> {};

TEST_P(ZimolwLeftOut, FirstOfThreeIsLeftOut) {
  const LeftOut& c = GetParam();
  zt::WriteFile("a.bin", kTen);
  zt::WriteFile("b.bin", kTwenty);
  fs::create_directory("folder");
  fs::create_symlink("out.zim", "link.zim");
  fs::create_symlink("/dev/null", "null");
  fs::create_symlink("nowhere", "dangling");
  fs::create_symlink("folder", "folderlink");
  zt::WriteFile("out.zim", "old archive content");

  const zt::RunResult r = Pack({c.name, "a.bin", "b.bin"});

  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, kBanner + "File Opened: out.zim\n" + c.message + zt::WriterAdded("a.bin", 10) +
                       zt::WriterAdded("b.bin", 20) + Closing(2));
  EXPECT_EQ(zt::ReadFile("out.zim"), Expected({{.name = "a.bin", .data = kTen}, {.name = "b.bin", .data = kTwenty}}));
}

const LeftOut kLeftOut[] = {
    {"Missing", "missing.bin", CantOpen("missing.bin")},
    {"Folder", "folder", CantOpen("folder")},
    {"LinkToFolder", "folderlink", CantOpen("folderlink")},
    {"Device", "null", CantOpen("null")},
    {"DanglingLink", "dangling", CantOpen("dangling")},
    {"EmptyName", "", CantOpen("")},
    // The archive itself, by any name.
    {"ArchiveItself", "out.zim", "File is the archive itself, left out: out.zim\n"},
    {"ArchiveItselfOtherSpelling", "./out.zim", "File is the archive itself, left out: ./out.zim\n"},
    {"ArchiveItselfThroughLink", "link.zim", "File is the archive itself, left out: link.zim\n"},
};
INSTANTIATE_TEST_SUITE_P(, ZimolwLeftOut, ::testing::ValuesIn(kLeftOut),
                         [](const auto& info) { return std::string(info.param.label); });

// Before it is whole, the new archive has no name; where there was none before, its own
// path is still the archive itself, by any spelling, and a link to it too.
TEST_F(Zimolw, ArchivePathWithoutEarlierArchiveIsLeftOut) {
  zt::WriteFile("a.bin", kTen);
  fs::create_directory("sub");
  fs::create_symlink("out.zim", "link.zim");
  const zt::RunResult r = Pack({"out.zim", "a.bin", "./out.zim", "sub/../out.zim", "link.zim"});
  EXPECT_EQ(r.status, 1);
  std::string out = kBanner + "File Opened: out.zim\n";
  out += "File is the archive itself, left out: out.zim\n" + zt::WriterAdded("a.bin", 10);
  for (const char* n : {"./out.zim", "sub/../out.zim", "link.zim"}) {
    out += std::string("File is the archive itself, left out: ") + n + "\n";
  }
  EXPECT_EQ(r.out, out + Closing(1));
  EXPECT_EQ(zt::ReadFile("out.zim"), Expected({{.name = "a.bin", .data = kTen}}));
}

TEST_F(Zimolw, UnreadableInputIsLeftOut) {
  zt::WriteFile("a.bin", kTen);
  zt::WriteFile("secret.bin", "x");
  fs::permissions("secret.bin", fs::perms::none);
  const zt::RunResult r = PackUnprivileged({"secret.bin", "a.bin"});
  if (!r.skipped.empty()) GTEST_SKIP() << r.skipped;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            kBanner + "File Opened: out.zim\n" + CantOpen("secret.bin") + zt::WriterAdded("a.bin", 10) + Closing(1));
  EXPECT_EQ(zt::ReadFile("out.zim"), Expected({{.name = "a.bin", .data = kTen}}));
}

// Files found by their size query that cannot be opened, among more batches than are
// under way at once, files small and large: whatever the workers, each is told at its
// turn and left out, and the archive holds the others in order.
TEST_F(Zimolw, UnreadableInputsAmongManyBatches) {
  std::vector<std::string> names;
  std::vector<zt::MemberSpec> members;
  std::string told;
  for (std::size_t i = 0; i < 1300; ++i) {
    const std::string name = "u" + std::to_string(i);
    std::string data(i % 101 == 0 ? 70000 + i : i % 300, '\0');
    for (std::size_t k = 0; k < data.size(); ++k) data[k] = static_cast<char>('a' + (i + k) % 23);
    zt::WriteFile(name, data);
    names.push_back(name);
    if (i % 89 == 3 || i % 257 == 0) {
      fs::permissions(name, fs::perms::none);
      told += CantOpen(name);
      continue;
    }
    told += zt::WriterAdded(name, data.size());
    members.push_back({.name = name, .data = data});
  }
  const zt::Bytes expected = Expected(members);
  for (const char* workers : {"0", "1", "8"}) {
    SCOPED_TRACE(workers);
    ::setenv("ZIMOL_WORKERS", workers, 1);
    const zt::RunResult r = PackUnprivileged(names);
    ::unsetenv("ZIMOL_WORKERS");
    if (!r.skipped.empty()) GTEST_SKIP() << r.skipped;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kBanner + "File Opened: out.zim\n" + told + Closing(members.size()));
    EXPECT_TRUE(zt::ReadFile("out.zim") == expected);
    fs::remove("out.zim");
  }
}

TEST_F(Zimolw, NoInputCanBeOpened) {
  const zt::RunResult r = Pack({"m1", "m2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kBanner + "File Opened: out.zim\n" + CantOpen("m1") + CantOpen("m2") + Closing(0));
  const zt::Bytes zim = zt::ReadFile("out.zim");
  EXPECT_EQ(zim.size(), 368u);
  EXPECT_EQ(zim, Expected({}));
}

TEST_F(Zimolw, EmptyInputTakesNoRoom) {
  zt::WriteFile("a.bin", kTen);
  zt::WriteFile("empty.bin", "");
  zt::WriteFile("b.bin", kTwenty);
  const zt::RunResult r = Pack({"a.bin", "empty.bin", "b.bin"});
  EXPECT_EQ(r.out, kBanner + "File Opened: out.zim\n" + zt::WriterAdded("a.bin", 10) + zt::WriterAdded("empty.bin", 0) +
                       zt::WriterAdded("b.bin", 20) + Closing(3));
  const zt::Bytes zim = zt::ReadFile("out.zim");
  EXPECT_EQ(zim, Expected({{.name = "a.bin", .data = kTen},
                           {.name = "empty.bin", .data = ""},
                           {.name = "b.bin", .data = kTwenty}}));
  EXPECT_EQ(zt::U32At(zim, 368 + 272 + 264), 10u);
  EXPECT_EQ(zt::U32At(zim, 368 + 272 * 2 + 264), 10u);
  EXPECT_EQ(zim.size(), 368u + 3 * 272 + 30);
}

TEST_F(Zimolw, SameInputTwiceIsStoredTwice) {
  zt::WriteFile("a.bin", kTen);
  const zt::RunResult r = Pack({"a.bin", "a.bin"});
  EXPECT_EQ(r.out, kBanner + "File Opened: out.zim\n" + zt::WriterAdded("a.bin", 10) + zt::WriterAdded("a.bin", 10) +
                       Closing(2));
  const zt::Bytes zim = zt::ReadFile("out.zim");
  EXPECT_EQ(zim, Expected({{.name = "a.bin", .data = kTen}, {.name = "a.bin", .data = kTen}}));
  EXPECT_EQ(zt::U32At(zim, 640 + 264), 10u);
}

TEST_F(Zimolw, MissingTextSettingsShowAsEmptyLines) {
  zt::WriteFile("a.bin", "abc");
  const zt::RunResult r = Pack({"a.bin"}, "out.zim", "");
  EXPECT_EQ(r.out, kBanner + "File Opened: out.zim\n" + zt::WriterAdded("a.bin", 3) + "Writting Archive... \n" +
                       "    Total Files: 1\nFile Header written.\nArchive Information:\n" +
                       "       Archive Name: out.zim\n    Archive Version: 0\n     Product Number: 0\n" +
                       "        Total Files: 1\n       Product Name: \n\n        Description: \n\n");
  zt::ArchiveSpec layout;
  layout.version = 0;
  layout.product = 0;
  layout.archiveName = "out.zim";
  layout.productName = "\n";
  layout.desc = "\n";
  layout.members = {{.name = "a.bin", .data = "abc"}};
  const zt::Bytes zim = zt::ReadFile("out.zim");
  EXPECT_EQ(zim, zt::BuildArchive(layout));
  EXPECT_EQ(zim.substr(62, 50), "\n" + std::string(49, '\0'));
  EXPECT_EQ(zim.substr(112, 255), "\n" + std::string(254, '\0'));
}

// A rejected list file: the run ends with status 1 and no archive.
struct Rejected {
  const char* label;
  std::string list;  // written as list.lst; "-" for none
  std::string out;
};
void PrintTo(const Rejected& c, std::ostream* os) { *os << c.label; }

class ZimolwRejected : public Zimolw, public ::testing::WithParamInterface<Rejected> {};

TEST_P(ZimolwRejected, NoArchiveIsCreated) {
  const Rejected& c = GetParam();
  zt::WriteFile("a.bin", "abc");
  if (c.list != "-") zt::WriteFile("list.lst", c.list);
  const zt::RunResult r = zt::Run(ZIMOLW_PATH, {"list.lst"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kBanner + c.out);
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(zt::Exists("out.zim"));
}

const Rejected kRejected[] = {
    {"MissingListFile", "-", "Unable to open profile file: list.lst" + kNoArchive},
    {"NoArchiveName", "FILE_NAME=a.bin\n", kNoArchive},
    {"NoFileName", "ARCHIVE_FILENAME=out.zim\n", "At least one file name must be entered.\n"},
    {"ValueTooLong", "ARCHIVE_FILENAME=out.zim\nFILE_NAME=a.bin\nPRODUCT_NAME=" + std::string(50, 'p') + "\n",
     "Value too long for PRODUCT_NAME: at most 49 characters.\n"},
};
INSTANTIATE_TEST_SUITE_P(, ZimolwRejected, ::testing::ValuesIn(kRejected),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(Zimolw, ArchiveThatCannotBeCreated) {
  zt::WriteFile("a.bin", "abc");
  const zt::RunResult r = Pack({"a.bin"}, "nodir/out.zim");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kBanner + "Writting Archive... \n");
  EXPECT_EQ(r.err, "zimolw: cannot create nodir/out.zim: No such file or directory\n");
  EXPECT_FALSE(zt::Exists("nodir"));
}

// Inputs too large for the format are left out before they are read: the files are
// sparse, and reading one would take far longer than the run may. A small limit on the
// size of the files zimolw writes keeps a writer which took one in from filling the disk.
class ZimolwTooLarge : public Zimolw, public ::testing::WithParamInterface<std::uint64_t> {};

TEST_P(ZimolwTooLarge, LeftOutUnread) {
  const std::uint64_t size = GetParam();
  zt::WriteFile("a.bin", kTen);
  ASSERT_NO_FATAL_FAILURE(zt::MakeSparse("big.bin", size));
  const auto t0 = std::chrono::steady_clock::now();
  const zt::RunResult r = PackWithFileSizeLimit({"big.bin", "a.bin"}, 1 << 20);
  const auto elapsed = std::chrono::steady_clock::now() - t0;

  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kBanner + "File Opened: out.zim\nFile too large for archive: big.bin\n" +
                       zt::WriterAdded("a.bin", 10) + Closing(1));
  EXPECT_EQ(zt::ReadFile("out.zim"), Expected({{.name = "a.bin", .data = kTen}}));
  EXPECT_LT(elapsed, std::chrono::seconds(5));
}

// 5 GiB; exactly 4 GiB and 4 GiB + 10, which a 32-bit size would turn into 0 and 10; and
// one byte more than fits behind the header and one record.
INSTANTIATE_TEST_SUITE_P(, ZimolwTooLarge,
                         ::testing::Values(5ull << 30, 4ull << 30, (4ull << 30) + 10, 4294967295ull - 368 - 272 + 1));

TEST_F(Zimolw, TooLargeCountsWhatCameBefore) {
  // After a 10-byte member, a file that would alone fit is one byte too many.
  zt::WriteFile("a.bin", kTen);
  ASSERT_NO_FATAL_FAILURE(zt::MakeSparse("big.bin", 4294967295ull - 368 - 2 * 272 - 10 + 1));
  const zt::RunResult r = PackWithFileSizeLimit({"a.bin", "big.bin"}, 1 << 20);
  EXPECT_EQ(r.out, kBanner + "File Opened: out.zim\n" + zt::WriterAdded("a.bin", 10) +
                       "File too large for archive: big.bin\n" + Closing(1));
  EXPECT_EQ(zt::ReadFile("out.zim"), Expected({{.name = "a.bin", .data = kTen}}));
}

// The archive is cut short at a given length (a limit on the size of the files zimolw
// writes, set in its process with SIGXFSZ at its default, which zimolw ignores): whatever
// part of table or data could not be written, the run says so at the end, ends with
// status 1, and leaves the earlier archive as it was. The limit holds for standard output
// too, so the archive is made much longer than what is printed.
class ZimolwCutShort : public Zimolw, public ::testing::WithParamInterface<unsigned> {};

TEST_P(ZimolwCutShort, WriteFailureIsReported) {
  const unsigned limit = GetParam();
  std::vector<std::string> names;
  std::vector<zt::MemberSpec> members;
  std::string added;
  for (int i = 0; i < 10; ++i) {
    const std::string name = "m" + std::to_string(i);
    const std::string data(1024, static_cast<char>('a' + i));
    zt::WriteFile(name, data);
    names.push_back(name);
    members.push_back({.name = name, .data = data});
    added += zt::WriterAdded(name, data.size());
  }
  const std::string earlier = "an earlier archive";
  zt::WriteFile("out.zim", earlier);
  const zt::Tree before = zt::Snapshot(dir_, dir_);
  const zt::RunResult r = PackWithFileSizeLimit(names, limit);
  const zt::Bytes full = Expected(members);
  ASSERT_EQ(full.size(), 13328u);
  const std::string normal = kBanner + "File Opened: out.zim\n" + added + Closing(10);
  ASSERT_LT(normal.size() + 100, 1000u);
  if (limit >= full.size()) {
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, normal);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(zt::ReadFile("out.zim"), full);
    return;
  }
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zimolw: cannot write out.zim: File too large\n");
  // The header fits, so all of the usual lines come; then perhaps the failed records, and
  // at the end the failure as a whole.
  const std::string last = "ERROR: Can't write archive.\n";
  ASSERT_GE(r.out.size(), normal.size() + last.size()) << r.out;
  EXPECT_EQ(r.out.substr(0, normal.size()), normal);
  EXPECT_EQ(r.out.substr(r.out.size() - last.size()), last);
  std::istringstream middle(r.out.substr(normal.size(), r.out.size() - normal.size() - last.size()));
  for (std::string line; std::getline(middle, line);) {
    EXPECT_EQ(line.rfind("   ERROR writting File Header node: ", 0), 0u) << line;
  }
  // Nothing of the new archive is left, under its name or any other.
  zt::Tree after = zt::Snapshot(dir_, dir_);
  after.erase("list.lst");
  EXPECT_EQ(zt::ReadFile("out.zim"), earlier);
  std::string left;
  for (const auto& entry : after) left += entry.first + " ";
  EXPECT_TRUE(after == before) << left;
}

// In the file table (with room in the limit for every record told on standard output,
// which is a file under the same limit), right behind it, in the data, one byte short, and
// all of it.
INSTANTIATE_TEST_SUITE_P(, ZimolwCutShort, ::testing::Values(2000u, 3088u, 8000u, 13327u, 13328u));

// The records go to the table a run at a time as their files are added; a run the archive
// does not take is told record by record at the close, with the stream's error mark, as a
// table written at the close would be. The size limit cuts into the first run here, one
// larger than the stream's buffer, which the stream hands to the file as it is.
TEST_F(Zimolw, RecordsNotWrittenAsAddedAreToldAtTheClose) {
  constexpr unsigned kFiles = 300;
  constexpr std::uint64_t kLimit = 20000;
  std::vector<std::string> names;
  std::string added;
  for (unsigned i = 0; i < kFiles; ++i) {
    names.push_back("r" + std::to_string(i));
    zt::WriteFile(names.back(), "x");
    added += zt::WriterAdded(names.back(), 1);
  }
  const zt::RunResult r = PackWithFileSizeLimit(names, kLimit);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zimolw: cannot write out.zim: File too large\n");
  const std::string normal = kBanner + "File Opened: out.zim\n" + added + Closing(kFiles);
  const std::string last = "ERROR: Can't write archive.\n";
  ASSERT_GE(r.out.size(), normal.size() + last.size());
  EXPECT_EQ(r.out.substr(0, normal.size()), normal);
  EXPECT_EQ(r.out.substr(r.out.size() - last.size()), last);
  const std::string middle = r.out.substr(normal.size(), r.out.size() - normal.size() - last.size());
  const std::string told = "   ERROR writting File Header node: 2.\n";
  ASSERT_EQ(middle.size() % told.size(), 0u) << middle;
  const std::size_t count = middle.size() / told.size();
  for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(middle.substr(i * told.size(), told.size()), told);
  // Some are told (how many the stream counts as taken before its write fails is its
  // own), never more than there are.
  EXPECT_GE(count, 1u);
  EXPECT_LE(count, kFiles);
}

TEST_F(Zimolw, ArchiveOnFullDeviceShowsError) {
  zt::WriteFile("a.bin", kTen);
  fs::create_symlink("/dev/full", "full.zim");
  const zt::RunResult r = Pack({"a.bin"}, "full.zim");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zimolw: cannot write full.zim: No space left on device\n");
  const std::string head =
      kBanner + "File Opened: full.zim\n" + zt::WriterAdded("a.bin", 10) + "Writting Archive... \n";
  EXPECT_EQ(r.out.substr(0, head.size()), head);
  EXPECT_TRUE(r.out.find("\nERROR") != std::string::npos || r.out.find("\n   ERROR") != std::string::npos)
      << r.out;
  const std::string last = "ERROR: Can't write archive.\n";
  ASSERT_GE(r.out.size(), last.size());
  EXPECT_EQ(r.out.substr(r.out.size() - last.size()), last) << r.out;
}


// Where the archive lands: it replaces what was at its path only once it is whole, keeps
// the permission bits of the file it replaces (not its set-id bits), writes through a
// symbolic link, and leaves nothing else behind, whichever way its new file is made
// (ZIMOL_NEW_FILES: an unnamed file linked by descriptor or through /proc, or a hidden
// name renamed into place).
struct Placed {
  const char* label;
  std::function<void()> setup;    // prepares the folder; the list names "out.zim"
  std::string archivePath;        // where the archive's bytes must be afterwards
  fs::perms mode;                 // the mode that file must have
  std::function<void()> check;    // anything more to hold afterwards
};

void PrintTo(const Placed& c, std::ostream* os) { *os << c.label; }

// The environment variable set while it lives, unset afterwards; "" sets nothing.
class NewFileWays {
 public:
  explicit NewFileWays(const std::string& ways) {
    if (!ways.empty()) ::setenv("ZIMOL_NEW_FILES", ways.c_str(), 1);
  }
  ~NewFileWays() { ::unsetenv("ZIMOL_NEW_FILES"); }
  NewFileWays(const NewFileWays&) = delete;
  NewFileWays& operator=(const NewFileWays&) = delete;
};

class ZimolwPlaced : public Zimolw, public ::testing::WithParamInterface<std::tuple<Placed, std::string>> {};

TEST_P(ZimolwPlaced, ArchiveInItsPlace) {
  const auto& [c, ways] = GetParam();
  zt::WriteFile("a.bin", kTen);
  c.setup();
  const mode_t old = ::umask(027);
  zt::RunResult r;
  {
    const NewFileWays set(ways);
    r = Pack({"a.bin"});
  }
  ::umask(old);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, kBanner + "File Opened: out.zim\n" + zt::WriterAdded("a.bin", 10) + Closing(1));
  EXPECT_EQ(zt::ReadFile(c.archivePath), Expected({{.name = "a.bin", .data = kTen}}));
  EXPECT_EQ(fs::status(c.archivePath).permissions() & fs::perms::mask, c.mode);
  c.check();
  // Nothing else is left behind in the folder: no temporary file under any name.
  for (const auto& e : fs::directory_iterator(".")) {
    const std::string n = e.path().filename().string();
    EXPECT_TRUE(n == "a.bin" || n == "list.lst" || n == "out.zim" || n == "real") << n;
  }
}

using P = fs::perms;
const Placed kPlaced[] = {
    {"NewArchiveTakesTheUmask", [] {}, "out.zim", P::owner_read | P::owner_write | P::group_read, [] {}},
    {"EarlierArchiveKeepsItsMode",
     [] {
       zt::WriteFile("out.zim", "an earlier, longer archive than the new one will be");
       fs::permissions("out.zim", P::owner_all | P::others_read);
     },
     "out.zim", P::owner_all | P::others_read, [] {}},
    // Set-id bits would have the new content run with another user's rights.
    {"SetIdBitsAreNotCarried",
     [] {
       zt::WriteFile("out.zim", "earlier");
       fs::permissions("out.zim", P::set_uid | P::set_gid | P::owner_all | P::group_read | P::group_exec);
     },
     "out.zim", P::owner_all | P::group_read | P::group_exec, [] {}},
    {"LinkKeptTargetReplaced",
     [] {
       fs::create_directory("real");
       zt::WriteFile("real/arch.zim", "earlier");
       fs::permissions("real/arch.zim", P::owner_read | P::owner_write);
       fs::create_symlink("real/arch.zim", "out.zim");
     },
     "real/arch.zim", P::owner_read | P::owner_write,
     [] {
       EXPECT_TRUE(fs::is_symlink("out.zim"));
       EXPECT_EQ(fs::read_symlink("out.zim"), "real/arch.zim");
       std::size_t n = 0;
       for (const auto& e : fs::directory_iterator("real")) n += e.exists() ? 1 : 0;
       EXPECT_EQ(n, 1u) << "only the archive in the link's folder";
     }},
};
INSTANTIATE_TEST_SUITE_P(, ZimolwPlaced, ::testing::Combine(::testing::ValuesIn(kPlaced),
                                                            ::testing::Values("", "proc", "hidden")),
                         [](const auto& info) {
                           const std::string& ways = std::get<1>(info.param);
                           return std::string(std::get<0>(info.param).label) + (ways.empty() ? "" : "_" + ways);
                         });

// An archive that cannot be replaced whole is refused before anything is written, and the
// earlier one stays as it was: a file there that this user may not write (as the shell
// and tar refuse it), or a folder that takes no new file, where it is never written over
// in place instead. zimolw tells it as it tells any archive it cannot create.
class ZimolwRefused : public Zimolw, public ::testing::WithParamInterface<zt::UnwritableArchive> {};

TEST_P(ZimolwRefused, EarlierArchiveKept) {
  const zt::UnwritableArchive& c = GetParam();
  zt::WriteFile("a.bin", kTen);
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
  WriteList({"a.bin"}, c.archive);
  const zt::Tree before = zt::Snapshot(dir_, dir_);
  // Root may write any file and folder: permissions hold only for a user without
  // privileges. A full or read-only file system holds for root too.
  const zt::RunResult r =
      c.mount != nullptr ? zt::Run(ZIMOLW_PATH, {"list.lst"}) : zt::RunUnprivileged(ZIMOLW_PATH, {"list.lst"});
  if (!r.skipped.empty()) GTEST_SKIP() << r.skipped;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kBanner + "Writting Archive... \n");
  EXPECT_EQ(r.err, "zimolw: cannot create " + std::string(c.archive) + ": " + c.reason + "\n");
  EXPECT_EQ(zt::Snapshot(dir_, dir_), before);
  if (fs::exists("ro")) fs::permissions("ro", P::owner_all);
}

INSTANTIATE_TEST_SUITE_P(, ZimolwRefused, ::testing::ValuesIn(zt::UnwritableArchives()),
                         [](const auto& info) { return std::string(info.param.label); });

// Root may write a read-only file, as the shell and tar let it: the archive is replaced
// and keeps its mode.
TEST_F(Zimolw, RootReplacesAReadOnlyArchive) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root may write a read-only file";
  zt::WriteFile("a.bin", kTen);
  zt::WriteFile("out.zim", "earlier");
  fs::permissions("out.zim", P::owner_read | P::group_read);
  const zt::RunResult r = Pack({"a.bin"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(zt::ReadFile("out.zim"), Expected({{.name = "a.bin", .data = kTen}}));
  EXPECT_EQ(fs::status("out.zim").permissions() & fs::perms::mask, P::owner_read | P::group_read);
}

// Memory that runs out is never an abort: a list of 40,000 names under limits on address
// space from far too little to enough. Each run ends with status 0 or 1. A file left out
// for want of an entry is told as it always was ("Not enough memory for file"), and the
// archive is whole without it; memory that runs out anywhere else is "zimolw: out of
// memory", and the earlier archive stays. Nothing else is ever left behind, hidden names
// included.
TEST_F(Zimolw, MemoryThatRunsOutIsNeverAnAbort) {
  if (zt::kSanitizerShadow) GTEST_SKIP() << zt::kSanitizerSkip;
  constexpr std::uint32_t kNames = 40000;
  zt::WriteFile("a.bin", "a");
  WriteList(std::vector<std::string>(kNames, "a.bin"));
  const std::string earlier = "an earlier archive";
  const std::string added = zt::WriterAdded("a.bin", 1);
  for (std::uint64_t mib = 16; mib <= 64; mib += 2) {
    SCOPED_TRACE(std::to_string(mib) + " MiB");
    zt::WriteFile("out.zim", earlier);
    zt::RunResult r;
    {
      const NewFileWays ways(mib % 4 == 0 ? "hidden" : "");
      r = zt::RunWithMemoryLimit(ZIMOLW_PATH, {"list.lst"}, mib << 20);
    }
    ASSERT_TRUE(r.status == 0 || r.status == 1) << "status " << r.status << ": " << r.err;
    const zt::Bytes zim = zt::ReadFile("out.zim");
    if (r.out.find("File Opened") == std::string::npos || !r.err.empty()) {
      EXPECT_TRUE(r.err.empty() || r.err == "zimolw: out of memory\n" ||
                  r.err == "zimolw: cannot create out.zim: Cannot allocate memory\n")
          << r.err;
      EXPECT_EQ(zim, earlier);
    } else {
      std::uint32_t files = 0;
      for (std::size_t at = r.out.find(added); at != std::string::npos; at = r.out.find(added, at + 1)) ++files;
      ASSERT_GE(zim.size(), 368u);
      EXPECT_EQ(zt::U32At(zim, 4), files);
      EXPECT_EQ(zim.size(), 368u + 273u * files);
      EXPECT_EQ(r.status == 0, files == kNames);
    }
    std::vector<std::string> here;
    for (const auto& e : fs::directory_iterator(".")) here.push_back(e.path().filename().string());
    std::sort(here.begin(), here.end());
    EXPECT_EQ(here, (std::vector<std::string>{"a.bin", "list.lst", "out.zim"}));
  }
}

// Standard output that does not take what is printed is a failure of the run, said on
// standard error; the archive itself is whole.
TEST_F(Zimolw, StandardOutputThatFailsIsReported) {
  zt::WriteFile("a.bin", kTen);
  WriteList({"a.bin"});
  const zt::RunResult r = zt::RunWithStdoutTo(ZIMOLW_PATH, {"list.lst"}, "/dev/full");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zimolw: cannot write standard output: No space left on device\n");
  EXPECT_EQ(zt::ReadFile("out.zim"), Expected({{.name = "a.bin", .data = kTen}}));
}

TEST_F(Zimolw, DeviceIsWrittenInPlace) {
  // A link to /dev/null: the device stays, the link stays, the run succeeds.
  zt::WriteFile("a.bin", kTen);
  fs::create_symlink("/dev/null", "null.zim");
  const zt::RunResult r = Pack({"a.bin"}, "null.zim");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(fs::is_symlink("null.zim"));
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

// How many bytes a process has written so far, or -1 once it is gone.
long long BytesWritten(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  for (std::string key; io >> key;) {
    long long value = 0;
    io >> value;
    if (key == "wchar:") return value;
  }
  return -1;
}

// zimolw killed partway through a large set leaves the earlier archive as it was, and
// nothing else: the new one is built in a file of no name until it is whole.
TEST_F(Zimolw, KilledRunLeavesEarlierArchive) {
  std::vector<std::string> names;
  for (int i = 0; i < 6; ++i) {
    names.push_back("big" + std::to_string(i));
    ASSERT_NO_FATAL_FAILURE(zt::MakeSparse(names.back(), 256ull << 20));
  }
  const std::string earlier = "an earlier archive";
  zt::WriteFile("out.zim", earlier);
  std::string list = "ARCHIVE_FILENAME=out.zim\n";
  for (const auto& n : names) list += "FILE_NAME=" + n + "\n";
  zt::WriteFile("list.lst", list);
  // The names in the folder (the inputs are too large to snapshot whole), but for the
  // hidden name the new archive has meanwhile where the suite makes new files so.
  const bool hidden = std::getenv("ZIMOL_NEW_FILES") != nullptr && std::string(std::getenv("ZIMOL_NEW_FILES")) == "hidden";
  const auto names_here = [hidden] {
    std::vector<std::string> v;
    for (const auto& e : fs::directory_iterator(".")) {
      const std::string name = e.path().filename().string();
      if (!hidden || name.rfind(".zimol-", 0) != 0) v.push_back(name);
    }
    std::sort(v.begin(), v.end());
    return v;
  };
  const std::vector<std::string> before = names_here();

  std::fflush(stdout);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::execl(ZIMOLW_PATH, ZIMOLW_PATH, "list.lst", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Killed once some 64 MiB of the 1.5 GiB are written.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  long long written = 0;
  while ((written = BytesWritten(pid)) >= 0 && written < (64ll << 20) &&
         std::chrono::steady_clock::now() < deadline) {
    ::usleep(1000);
  }
  ::kill(pid, SIGKILL);
  int st = 0;
  ::waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFSIGNALED(st)) << "the run ended before it could be killed, after " << written << " bytes";

  EXPECT_EQ(zt::ReadFile("out.zim"), earlier);
  EXPECT_EQ(names_here(), before);
}


}  // namespace
