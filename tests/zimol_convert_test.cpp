// zimol convert, run for real in a scratch folder against the other formats' own tools:
// what tar, unzip, cpio and bsdtar make of the archives it writes, and what it makes of
// theirs, byte for byte, with its words, its exit status, and what it leaves alone when
// it fails. @ARCHIVE among create's and append's paths too.
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support.h"
#include "zimol.h"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

using Members = std::vector<std::pair<std::string, zt::Bytes>>;

const zt::Bytes kBinary = "\x00\x01\xFF\r\n\x1A" "end"s;
const zt::Bytes kEarlier = "an earlier target, not to be touched";
// The time given to the ZIMOL archives converted: every entry written takes it.
constexpr long kTime = 1234567890;

// A small tree with folders: binary data, an empty file, a file of more than one block.
const Members kTree = {
    {"src/top", kBinary},
    {"src/dir/one", "one\n"},
    {"src/dir/sub/big", std::string(70000, 'b') + "tail"},
    {"src/dir/sub/empty", ""},
    {"src/z", "z"},
};

void WriteFiles(const Members& files) {
  for (const auto& [name, data] : files) {
    const fs::path p(name);
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    zt::WriteFile(p, data);
  }
}

void SetTime(const std::string& path, long seconds) {
  const struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0) << path;
}

// A ZIMOL archive of exactly these members, its file's time kTime.
void WriteZimol(const std::string& path, const Members& members) {
  zt::ArchiveSpec layout;
  for (const auto& [name, data] : members) layout.members.push_back({name, data});
  zt::WriteFile(path, zt::BuildArchive(layout));
  SetTime(path, kTime);
}

// The members of a ZIMOL archive as the reader library sees them, in table order.
Members ReadBack(const std::string& path) {
  zimol::OpenOutcome outcome;
  const PZIMOL_INFO info = zimol::OpenArchive(path.c_str(), &outcome);
  EXPECT_NE(info, nullptr) << path << ": status " << static_cast<int>(outcome.status);
  if (info == nullptr) return {};
  EXPECT_TRUE(outcome.tableComplete);
  Members m;
  for (PZIMOL_FILE_LIST p = info->pBegEntry; p != nullptr; p = p->pNextNode) {
    const PSZ data = zimol::LoadMember(info, p);
    EXPECT_TRUE(data != nullptr || p->ulSize == 0) << p->szFileName;
    m.emplace_back(p->szFileName, data == nullptr ? zt::Bytes() : zt::Bytes(data, p->ulSize));
  }
  zimol::CloseArchive(info);
  return m;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return lines;
}

zt::RunResult Zimol(const std::vector<std::string>& args) {
  std::vector<std::string> all{"--no-progress"};
  all.insert(all.end(), args.begin(), args.end());
  return zt::Run(ZIMOL_PATH, all);
}
zt::RunResult Convert(const std::vector<std::string>& args) {
  std::vector<std::string> all{"convert"};
  all.insert(all.end(), args.begin(), args.end());
  return Zimol(all);
}
zt::RunResult Sh(const std::string& command) { return zt::Run("/bin/sh", {"-c", command}); }

// The tree `zimol extract` writes of a ZIMOL archive, in a new folder.
zt::Tree Extracted(const std::string& archive, const std::string& folder) {
  fs::create_directories(folder);
  const zt::RunResult x = Zimol({"extract", "-C", folder, archive});
  EXPECT_EQ(x.status, 0) << x.err;
  EXPECT_EQ(x.err, "");
  return zt::Snapshot(folder, folder);
}

// What a tool unpacks in a new folder; `command` runs there, the archive one folder up.
// With no umask, so that the modes are the archive's own.
zt::Tree Unpacked(const std::string& command, const std::string& folder) {
  fs::create_directories(folder);
  const mode_t old = ::umask(0);
  const zt::RunResult r = Sh("cd " + folder + " && " + command);
  ::umask(old);
  EXPECT_EQ(r.status, 0) << command << ": " << r.err;
  return zt::Snapshot(folder, folder);
}

using ConvertTest = zt::ScratchDir;

// ---------------------------------------------------------------------------------------
// ZIMOL to each target format, read back by that format's own tool.

struct TargetCase {
  const char* suffix;
  const char* unpack;  // run in a folder of its own
  const char* owners;  // one "uid/gid" line per entry; empty where the format keeps none
  bool folderTimes;    // the tool gives folders their time back
};
void PrintTo(const TargetCase& c, std::ostream* os) { *os << c.suffix; }

class ToFormat : public zt::ScratchDir, public ::testing::WithParamInterface<TargetCase> {};

const char* const kTarOwners = "tar --numeric-owner -tvf out.%s | awk '{print $2}'";

TEST_P(ToFormat, TheToolUnpacksWhatExtractWrites) {
  const TargetCase& c = GetParam();
  const std::string target = std::string("out.") + c.suffix;
  WriteFiles(kTree);
  ASSERT_EQ(Zimol({"create", "game.zim", "src"}).status, 0);
  SetTime("game.zim", kTime);

  const zt::RunResult r = Convert({"game.zim", target});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");

  const zt::Tree extracted = Extracted("game.zim", "back");
  ASSERT_EQ(extracted.size(), 8u) << "five files in three folders";
  const zt::Tree unpacked = Unpacked(std::string(c.unpack) + " ../" + target, "tool");
  EXPECT_EQ(unpacked, extracted);

  // Folders 0755, files 0644, each of the archive file's time.
  for (const auto& entry : fs::recursive_directory_iterator("tool")) {
    struct stat st {};
    ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
    const bool folder = S_ISDIR(st.st_mode);
    EXPECT_TRUE(folder || S_ISREG(st.st_mode)) << entry.path();
    EXPECT_EQ(st.st_mode & 07777, folder ? 0755u : 0644u) << entry.path();
    if (!folder || c.folderTimes) {
      EXPECT_EQ(st.st_mtime, kTime) << entry.path();
    }
  }
  // Owner and group 0, as the format's own listing tells them.
  if (*c.owners != '\0') {
    char command[256];
    std::snprintf(command, sizeof command, c.owners, c.suffix);
    const zt::RunResult owners = Sh(command);
    EXPECT_EQ(owners.status, 0) << owners.err;
    EXPECT_EQ(Lines(owners.out), std::vector<std::string>(extracted.size(), "0/0")) << owners.out;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, ToFormat,
    ::testing::Values(
        TargetCase{"tar", "tar -xf", kTarOwners, true}, TargetCase{"tar.gz", "tar -xf", kTarOwners, true},
        TargetCase{"tar.bz2", "tar -xf", kTarOwners, true}, TargetCase{"tar.xz", "tar -xf", kTarOwners, true},
        TargetCase{"tar.zst", "tar -xf", kTarOwners, true},
        TargetCase{"zip", "unzip -q",
                   "zipinfo -v out.%s | grep -A1 'Unix UID/GID' | grep -x ' *01 04 00 00 00 00 04 00 00 00 00[.]' | "
                   "sed 's|.*|0/0|'",
                   true},
        TargetCase{"7z", "bsdtar -xf", "", true},
        // cpio gives files their time back, never folders.
        TargetCase{"cpio", "cpio -idm --quiet <", "cpio -itv --numeric-uid-gid --quiet < out.%s | awk '{print $3\"/\"$4}'",
                   false}),
    [](const ::testing::TestParamInfo<TargetCase>& info) {
      std::string name = info.param.suffix;
      for (char& ch : name) {
        if (ch == '.') ch = '_';
      }
      return "to_" + name;
    });

// ---------------------------------------------------------------------------------------
// Each kind of source, made by its own tool, to ZIMOL.

struct SourceCase {
  const char* label;
  const char* make;    // run in the scratch folder
  const char* source;  // what it makes
  const char* root;    // the tree it packs ("src", or "flat" for its files without a folder)
};
void PrintTo(const SourceCase& c, std::ostream* os) { *os << c.label; }

class FromFormat : public zt::ScratchDir, public ::testing::WithParamInterface<SourceCase> {};

TEST_P(FromFormat, CheckedSoundAndExtractedAsPacked) {
  const SourceCase& c = GetParam();
  WriteFiles(kTree);
  WriteFiles({{"flat/one", kBinary}, {"flat/two", std::string(5000, 't')}});
  const zt::RunResult made = Sh(c.make);
  ASSERT_EQ(made.status, 0) << made.err;

  const zt::RunResult r = Convert({c.source, "out.zim"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
  const zt::RunResult check = Zimol({"check", "out.zim"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_EQ(check.err, "");

  const bool flat = std::string(c.root) == "flat";
  zt::Tree packed = flat ? zt::Snapshot("flat", "flat") : zt::Snapshot("src", ".");
  if (!flat) packed["src"] = "<dir>";
  EXPECT_EQ(Extracted("out.zim", "back"), packed);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, FromFormat,
    ::testing::Values(SourceCase{"tar", "tar -cf in.tar src", "in.tar", "src"},
                      SourceCase{"tar_gz", "tar -czf in.tgz src", "in.tgz", "src"},
                      SourceCase{"tar_bz2", "tar -cjf in.tar.bz2 src", "in.tar.bz2", "src"},
                      SourceCase{"tar_xz", "tar -cJf in.tar.xz src", "in.tar.xz", "src"},
                      SourceCase{"tar_zst", "tar --zstd -cf in.tar.zst src", "in.tar.zst", "src"},
                      SourceCase{"pax", "bsdtar --format pax -cf in.pax src", "in.pax", "src"},
                      SourceCase{"zip", "zip -qr in.zip src", "in.zip", "src"},
                      SourceCase{"cpio_newc", "find src | cpio -o -H newc --quiet > in.cpio", "in.cpio", "src"},
                      SourceCase{"cpio_default", "find src | cpio -o --quiet > in.cpio", "in.cpio", "src"},
                      SourceCase{"7z", "bsdtar --format 7zip -cf in.7z src", "in.7z", "src"},
                      SourceCase{"iso9660", "bsdtar --format iso9660 -cf in.iso src", "in.iso", "src"},
                      SourceCase{"ar", "cd flat && bsdtar --format ar -cf ../in.a one two", "in.a", "flat"}),
    [](const ::testing::TestParamInfo<SourceCase>& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------------------
// Links in a tarball and in a cpio archive: a hard link is a copy of what it names (cpio
// holds the data with the last link); a symbolic link to a regular member, straight or
// through other links, anywhere in the archive, a copy with -h and left out without; one
// to nothing, to a folder or above the root left out either way.

struct LinkCase {
  const char* label;
  const char* make;  // from the list of paths in "paths"
  bool dereference;
  bool linksTogether;  // the tool writes a file's links together, at its last (cpio)
};
void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.label; }

class Links : public zt::ScratchDir, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(Links, HardLinksCopiedSymbolicLinksAsAsked) {
  const LinkCase& c = GetParam();
  WriteFiles({{"src/g", "gee"}, {"src/d/f", "eff"}});
  fs::create_hard_link("src/g", "src/hard");
  fs::create_symlink("g", "src/s1");          // to a member
  fs::create_symlink("nowhere", "src/s2");    // to nothing
  fs::create_symlink("d", "src/s3");          // to a folder
  fs::create_symlink("s1", "src/s4");         // a chain, before the link it goes through
  fs::create_symlink("../g", "src/d/s5");     // ".." in the target
  fs::create_symlink("../../x", "src/d/s6");  // above the root
  zt::WriteFile("paths", "src\nsrc/s4\nsrc/g\nsrc/s1\nsrc/hard\nsrc/s2\nsrc/s3\nsrc/d\nsrc/d/s5\nsrc/d/f\nsrc/d/s6\n");
  const zt::RunResult made = Sh(c.make);
  ASSERT_EQ(made.status, 0) << made.err;

  std::vector<std::string> args{"in.ar", "out.zim"};
  if (c.dereference) args.insert(args.begin(), "-h");
  const zt::RunResult r = Convert(args);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  const std::string left = "a symbolic link, left out (-h stores a copy of what it names)\n";
  const std::string none = "a symbolic link to no regular file, left out\n";
  if (c.dereference) {
    EXPECT_EQ(r.err, "zimol: src/s2: " + none + "zimol: src/s3: " + none + "zimol: src/d/s6: " + none);
    Members expected{{"src/s4", "gee"}, {"src/g", "gee"}, {"src/s1", "gee"}, {"src/hard", "gee"},
                     {"src/d/s5", "gee"}, {"src/d/f", "eff"}};
    if (c.linksTogether) std::swap(expected[1], expected[2]);
    EXPECT_EQ(ReadBack("out.zim"), expected);
  } else {
    EXPECT_EQ(r.err, "zimol: src/s4: " + left + "zimol: src/s1: " + left + "zimol: src/s2: " + none +
                         "zimol: src/s3: " + none + "zimol: src/d/s5: " + left + "zimol: src/d/s6: " + none);
    EXPECT_EQ(ReadBack("out.zim"), (Members{{"src/g", "gee"}, {"src/hard", "gee"}, {"src/d/f", "eff"}}));
  }
  EXPECT_EQ(Zimol({"check", "out.zim"}).status, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Archives, Links,
    ::testing::Values(LinkCase{"tar", "tar --no-recursion -cf in.ar -T paths", false, false},
                      LinkCase{"tar_h", "tar --no-recursion -cf in.ar -T paths", true, false},
                      LinkCase{"cpio_newc", "cpio -o -H newc --quiet < paths > in.ar", false, true},
                      LinkCase{"cpio_newc_h", "cpio -o -H newc --quiet < paths > in.ar", true, true}),
    [](const ::testing::TestParamInfo<LinkCase>& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------------------
// Names in a tarball.

// An absolute name loses its leading '/', with create's warning.
TEST_F(ConvertTest, AbsoluteNamesLoseTheirSlash) {
  zt::WriteFile("a", "absolute");
  zt::WriteFile("b", "relative");
  const std::string absolute = (dir_ / "a").string();
  ASSERT_EQ(Sh("tar -cPf in.tar " + absolute + " b").status, 0);
  const zt::RunResult r = Convert({"in.tar", "out.zim"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "zimol: removing leading '/' from member names\n");
  EXPECT_EQ(ReadBack("out.zim"), (Members{{absolute.substr(1), "absolute"}, {"b", "relative"}}));
}

// A ".." anywhere in a name refuses the whole run: every such member named, nothing written.
TEST_F(ConvertTest, DotDotNamesWriteNothing) {
  WriteFiles({{"a", "a"}, {"b", "b"}, {"q/c", "c"}});
  fs::create_directories("q/r");
  ASSERT_EQ(Sh("tar -cPf in.tar a q/r/../../b q/../a q/c").status, 0);
  zt::WriteFile("out.zim", kEarlier);
  const zt::RunResult r = Convert({"in.tar", "out.zim"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "zimol: q/r/../../b: a name with a '..' component, cannot pack\n"
            "zimol: q/../a: a name with a '..' component, cannot pack\n"
            "zimol: out.zim: not written\n");
  EXPECT_EQ(zt::ReadFile("out.zim"), kEarlier);
}

// An old cpio format keeps inode numbers of 16 bits, so that a folder can share one with a
// file before it: libarchive then tells the folder as a hard link to that file. A folder
// is a folder all the same, and what lies under it is stored.
std::string OdcEntry(const std::string& name, unsigned inode, unsigned mode, const std::string& data) {
  char head[80];
  std::snprintf(head, sizeof head, "070707%06o%06o%06o%06o%06o%06o%06o%011o%06o%011o", 1u, inode, mode, 0u, 0u, 2u, 0u,
                1234567890u, static_cast<unsigned>(name.size() + 1), static_cast<unsigned>(data.size()));
  return head + name + '\0' + data;
}

TEST_F(ConvertTest, AFolderSharingAFilesInodeIsAFolder) {
  const std::string cpio = OdcEntry("a", 5, 0100644, "file a") + OdcEntry("d", 5, 040755, "") +
                           OdcEntry("d/x", 6, 0100644, "under d") + OdcEntry("TRAILER!!!", 0, 0, "");
  zt::WriteFile("in.cpio", cpio);
  const zt::RunResult r = Convert({"in.cpio", "out.zim"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(zt::Run(ZIMOL_PATH, {"list", "-l", "out.zim"}).out, " 6  a\n 7  d/x\n13  2 members\n");
}

// Of members of one name, the last is stored, with a warning; written from a ZIMOL
// archive, the last one is written.
TEST_F(ConvertTest, RepeatedNamesTheLastKept) {
  zt::WriteFile("r", "first");
  zt::WriteFile("s", "s");
  ASSERT_EQ(Sh("tar -cf in.tar r s && echo second > r && tar -rf in.tar r").status, 0);
  const zt::RunResult r = Convert({"in.tar", "out.zim"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "zimol: r: more than one member of that name, the last one stored\n");
  EXPECT_EQ(ReadBack("out.zim"), (Members{{"s", "s"}, {"r", "second\n"}}));

  WriteZimol("twice.zim", {{"r", "first"}, {"s", "s"}, {"r", "last"}});
  const zt::RunResult t = Convert({"twice.zim", "out.tar"});
  EXPECT_EQ(t.status, 0) << t.err;
  EXPECT_EQ(t.err, "");
  EXPECT_EQ(Unpacked("tar -xf ../out.tar", "tool"), (zt::Tree{{"r", "last"}, {"s", "s"}}));
}

// The scan of a tarball keeps each member in little more than its name's bytes: one of
// 100,000 empty files in 100 folders is converted under a limit on address space of
// 72 MiB, on one processor (libarchive and the libraries it loads map 30 MiB of it). A
// scan that kept a map node and three strings a member, and its members' texts copied
// once more, took more than 80 MiB.
TEST_F(ConvertTest, ManyMembersUnderAMemoryLimit) {
  if (zt::kSanitizerShadow) GTEST_SKIP() << zt::kSanitizerSkip;
  constexpr int kFolders = 100;
  constexpr int kEach = 1000;
  zt::WriteManyEmptyFiles("tree", kFolders, kEach);
  ASSERT_EQ(Sh("tar -cf in.tar -C tree .").status, 0);
  fs::remove_all("tree");
  const zt::RunResult r =
      zt::RunWithMemoryLimit(ZIMOL_PATH, {"--no-progress", "convert", "in.tar", "out.zim"}, 72ull << 20, true);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<std::string> names;
  zimol::OpenOutcome outcome;
  const PZIMOL_INFO info = zimol::OpenArchive("out.zim", &outcome);
  ASSERT_NE(info, nullptr);
  for (PZIMOL_FILE_LIST p = info->pBegEntry; p != nullptr; p = p->pNextNode) names.emplace_back(p->szFileName);
  zimol::CloseArchive(info);
  ASSERT_EQ(names.size(), std::size_t{kFolders * kEach});
  // In the tarball's order, which is the folder's: each name once, as create stores it.
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
  EXPECT_EQ(sorted.front(), "d000/file-with-a-longer-name-00000.txt");
  EXPECT_EQ(sorted[54321], "d054/file-with-a-longer-name-54321.txt");
  EXPECT_EQ(sorted.back(), "d099/file-with-a-longer-name-99999.txt");
}

// A name that is not UTF-8 keeps its bytes both ways, in every format that holds bytes;
// 7z, which holds UTF-16, leaves such a member out and names it.
TEST_F(ConvertTest, NamesNotUtf8KeepTheirBytes) {
  const std::string latin1 = "caf\xE9";
  const std::string deeper = "d\xE8s/\xE0";
  WriteFiles({{latin1, "latin-1"}, {deeper, "deeper"}, {"plain", "plain"}});
  zt::WriteFile("paths", latin1 + "\n" + deeper + "\nplain\n");
  const Members files{{latin1, "latin-1"}, {deeper, "deeper"}, {"plain", "plain"}};
  for (const char* make : {"tar --no-recursion -cf in.ar -T paths", "zip -q in.ar -@ < paths",
                           "cpio -o -H newc --quiet < paths > in.ar"}) {
    SCOPED_TRACE(make);
    fs::remove("in.ar");
    fs::remove("out.zim");
    ASSERT_EQ(Sh(make).status, 0);
    const zt::RunResult r = Convert({"in.ar", "out.zim"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(ReadBack("out.zim"), files);
  }

  const std::string utf8 = "\xC3\xA9t\xC3\xA9";
  WriteZimol("names.zim", {{latin1, "latin-1"}, {deeper, "deeper"}, {utf8, "utf-8"}});
  const zt::Tree all{{latin1, "latin-1"}, {"d\xE8s", "<dir>"}, {deeper, "deeper"}, {utf8, "utf-8"}};
  struct Row {
    const char* suffix;
    const char* unpack;
    bool bytes;  // the format holds names as bytes
  };
  for (const Row& c : {Row{"tar", "tar -xf", true}, Row{"zip", "unzip -q", true}, Row{"cpio", "cpio -id --quiet <", true},
                       Row{"7z", "bsdtar -xf", false}}) {
    SCOPED_TRACE(c.suffix);
    const std::string target = std::string("names.") + c.suffix;
    const zt::RunResult r = Convert({"names.zim", target});
    const std::string unpacked = std::string("tool-") + c.suffix;
    if (c.bytes) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(Unpacked(std::string(c.unpack) + " ../" + target, unpacked), all);
    } else {
      EXPECT_EQ(r.status, 1);
      const std::string why = ": cannot be written: its name is not UTF-8, as 7z's names must be\n";
      EXPECT_EQ(r.err, "zimol: caf\\351" + why + "zimol: d\\350s/\\340" + why);
      EXPECT_EQ(Unpacked(std::string(c.unpack) + " ../" + target, unpacked), (zt::Tree{{utf8, "utf-8"}}));
    }
  }
}

// --charset: a code page's names stored as UTF-8 in the other format, and UTF-8 names
// stored in the code page.
TEST_F(ConvertTest, CodePageBothWays) {
  const std::string utf8 = "caf\xC3\xA9/\xC3\x9Cn";
  const std::string cp850 = "caf\x82/\x9An";
  WriteZimol("cp.zim", {{cp850, "x"}});
  const zt::RunResult to = Convert({"--charset", "CP850", "cp.zim", "out.tar"});
  EXPECT_EQ(to.status, 0) << to.err;
  EXPECT_EQ(to.err, "");
  EXPECT_EQ(Unpacked("tar -xf ../out.tar", "tool"), (zt::Tree{{"caf\xC3\xA9", "<dir>"}, {utf8, "x"}}));

  const zt::RunResult from = Convert({"--charset", "CP850", "out.tar", "back.zim"});
  EXPECT_EQ(from.status, 0) << from.err;
  EXPECT_EQ(from.err, "");
  EXPECT_EQ(ReadBack("back.zim"), (Members{{cp850, "x"}}));

  // A character the code page lacks refuses the run.
  WriteFiles({{"\xE2\x82\xAC", "euro"}});
  ASSERT_EQ(Sh("tar -cf euro.tar \xE2\x82\xAC").status, 0);
  const zt::RunResult lacks = Convert({"--charset", "CP850", "euro.tar", "euro.zim"});
  EXPECT_EQ(lacks.status, 1);
  EXPECT_EQ(lacks.err, "zimol: \xE2\x82\xAC: a character CP850 lacks, cannot pack\nzimol: euro.zim: not written\n");
  EXPECT_FALSE(zt::Exists("euro.zim"));
}

// ---------------------------------------------------------------------------------------
// A source that cannot be converted whole: nothing written, an earlier target kept byte
// for byte, the reason in the reader's words with the member it reached.

struct FailureCase {
  const char* label;
  std::function<void()> setup;  // makes "in" from the files of kTree
  const char* target;
  std::vector<std::string> words;  // each in standard error
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.label; }

class Failures : public zt::ScratchDir, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(Failures, NothingWrittenTheEarlierTargetKept) {
  const FailureCase& c = GetParam();
  WriteFiles(kTree);
  c.setup();
  zt::WriteFile(c.target, kEarlier);
  const zt::Tree before = zt::Snapshot(dir_, dir_);
  const zt::RunResult r = Convert({"in", c.target});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  for (const std::string& w : c.words) EXPECT_NE(r.err.find(w), std::string::npos) << w << " in: " << r.err;
  EXPECT_EQ(zt::WithoutHiddenLeftovers(zt::Snapshot(dir_, dir_)), before);
}

void MakeIn(const std::string& command) {
  const zt::RunResult r = Sh(command);
  ASSERT_EQ(r.status, 0) << command << ": " << r.err;
}

std::vector<FailureCase> FailureCases() {
  return {
      {"cut_short",
       [] { MakeIn("tar -cf whole.tar src/top src/dir/sub/big src/z && head -c 30000 whole.tar > in && rm whole.tar"); },
       "out.zim",
       {"zimol: in: Truncated input file", "(at its member src/dir/sub/big)\nzimol: out.zim: not written\n"}},
      {"encrypted_zip",
       [] { MakeIn("zip -q -P secret in.zip src/top src/z && mv in.zip in"); },
       "out.zim",
       {"zimol: in: Passphrase required for this entry (at its member src/top)\nzimol: out.zim: not written\n"}},
      {"past_4_GiB",
       [] {
         zt::MakeSparse("huge", std::uint64_t{5} << 30);
         MakeIn("tar -S -cf in huge src/z && rm huge");
       },
       "out.zim",
       {"zimol: out.zim: 2 members of 5368709121 bytes would pass the archive's limit of 4294967295 bytes, "
        "not written\n"}},
      {"zimol_table_cut_short",
       [] {
         zt::ArchiveSpec layout;
         layout.members = {{"a", "a"}, {"b", "b"}, {"c", "c"}};
         zt::WriteFile("in", zt::BuildArchive(layout).substr(0, 368 + 272 + 100));
       },
       "out.tar",
       {"zimol: in: the file table is cut short: 1 of 3 members there\nzimol: out.tar: not written\n"}},
  };
}

INSTANTIATE_TEST_SUITE_P(Sources, Failures, ::testing::ValuesIn(FailureCases()),
                         [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------------------
// Pipes: a tarball from standard input, a tarball to standard output.

TEST_F(ConvertTest, PipeEachWay) {
  WriteFiles(kTree);
  ASSERT_EQ(Sh("tar -cf in.tar src/top src/dir/sub/big src/z").status, 0);
  const Members expected{{"src/top", kBinary}, kTree[2], {"src/z", "z"}};
  const zt::RunResult in = zt::RunWithPipes(ZIMOL_PATH, {"--no-progress", "convert", "-", "out.zim"}, zt::ReadFile("in.tar"));
  EXPECT_EQ(in.status, 0) << in.err;
  EXPECT_EQ(in.err, "");
  EXPECT_EQ(ReadBack("out.zim"), expected);
  // The header's name is the target's file name, as from a file.
  fs::create_directory("file");
  ASSERT_EQ(Convert({"in.tar", "file/out.zim"}).status, 0);
  EXPECT_EQ(zt::ReadFile("out.zim"), zt::ReadFile("file/out.zim"));

  SetTime("out.zim", kTime);
  const zt::RunResult out =
      zt::RunWithPipes(ZIMOL_PATH, {"--no-progress", "convert", "--format", "tar", "out.zim", "-"}, "", true);
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(out.err, "");
  ASSERT_EQ(Convert({"out.zim", "file.tar"}).status, 0);
  EXPECT_EQ(out.out, zt::ReadFile("file.tar")) << "the same bytes as to a file";
  const zt::RunResult list = zt::RunWithInput("/bin/sh", {"-c", "tar tf -"}, out.out);
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, "src/\nsrc/top\nsrc/dir/\nsrc/dir/sub/\nsrc/dir/sub/big\nsrc/z\n");
}

// ---------------------------------------------------------------------------------------
// SELECT picks the members converted, either way; a MEMBER that takes nothing fails the run.

struct SelectCase {
  const char* label;
  bool fromZimol;
  std::vector<std::string> options;
  std::vector<std::string> members;
  std::vector<std::string> expected;  // the files written, in order
  int status;
  std::string err;
};
void PrintTo(const SelectCase& c, std::ostream* os) { *os << c.label; }

class Select : public zt::ScratchDir, public ::testing::WithParamInterface<SelectCase> {};

TEST_P(Select, PicksTheMembers) {
  const SelectCase& c = GetParam();
  WriteFiles(kTree);
  zt::ArchiveSpec layout;
  for (const auto& [name, data] : kTree) layout.members.push_back({name, data});
  zt::WriteFile("in.zim", zt::BuildArchive(layout));
  ASSERT_EQ(Sh("tar -cf in.tar src/top src/dir/one src/dir/sub/big src/dir/sub/empty src/z").status, 0);
  std::vector<std::string> args = c.options;
  args.push_back(c.fromZimol ? "in.zim" : "in.tar");
  const std::string target = c.fromZimol ? "out.tar" : "out.zim";
  args.push_back(target);
  args.insert(args.end(), c.members.begin(), c.members.end());
  zt::WriteFile(target, kEarlier);
  const zt::RunResult r = Convert(args);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.err, c.err);
  std::vector<std::string> written;
  if (c.fromZimol) {
    const zt::RunResult list = Sh("tar tf out.tar | grep -v '/$'");
    written = Lines(list.out);
  } else if (!c.expected.empty()) {
    for (const auto& m : ReadBack(target)) written.push_back(m.first);
  }
  EXPECT_EQ(written, c.expected);
  // An archive of nothing does not replace the earlier one.
  if (c.expected.empty()) {
    EXPECT_EQ(zt::ReadFile(target), kEarlier);
  }
}

std::vector<SelectCase> SelectCases() {
  const std::string missing = "zimol: nothere: not in the archive\n";
  return {
      {"to_tar_folder", true, {}, {"src/dir"}, {"src/dir/one", "src/dir/sub/big", "src/dir/sub/empty"}, 0, ""},
      {"to_tar_wildcards", true, {"--wildcards"}, {"*e*"}, {"src/dir/one", "src/dir/sub/empty"}, 0, ""},
      {"to_tar_exclude", true, {"--exclude", "*/sub/*"}, {}, {"src/top", "src/dir/one", "src/z"}, 0, ""},
      {"to_tar_missing", true, {}, {"src/z", "nothere"}, {"src/z"}, 1, missing},
      {"to_tar_nothing", true, {}, {"nothere"}, {}, 1, missing + "zimol: out.tar: nothing to pack, not written\n"},
      {"to_tar_all_excluded", true, {"--exclude", "src"}, {}, {}, 1, "zimol: out.tar: nothing to pack, not written\n"},
      {"from_tar_folder_exclude", false, {"--exclude", "*big"}, {"src/dir"}, {"src/dir/one", "src/dir/sub/empty"}, 0, ""},
      {"from_tar_wildcards", false, {"--wildcards"}, {"src/?op", "src/z"}, {"src/top", "src/z"}, 0, ""},
      {"from_tar_missing", false, {}, {"src/top", "nothere"}, {"src/top"}, 1, missing},
      {"from_tar_nothing", false, {}, {"nothere"}, {}, 1, missing + "zimol: out.zim: nothing to pack, not written\n"},
  };
}

INSTANTIATE_TEST_SUITE_P(BothWays, Select, ::testing::ValuesIn(SelectCases()),
                         [](const ::testing::TestParamInfo<SelectCase>& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------------------
// ZIMOL members that extraction would refuse, or that stand in the way of others, are
// left out of the other format and named (exit status 1); the rest is written.
TEST_F(ConvertTest, RefusedZimolMembersLeftOutAndNamed) {
  WriteZimol("odd.zim", {{"ok", "ok"}, {"../evil", "evil"}, {"a", "file a"}, {"a/b", "under a"}, {"/abs", "abs"},
                         {"z", "z"}});
  const zt::RunResult r = Convert({"odd.zim", "out.tar"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "zimol: ../evil: refused: a name with a '..' component\n"
            "zimol: a/b: cannot be extracted: 'a' on its path is not a folder\n"
            "zimol: /abs: refused: an absolute name\n");
  EXPECT_EQ(Unpacked("tar -xf ../out.tar", "tool"), (zt::Tree{{"ok", "ok"}, {"a", "file a"}, {"z", "z"}}));
}

// ---------------------------------------------------------------------------------------
// Usage: exit status 2, nothing written.

struct UsageCase {
  const char* label;
  std::vector<std::string> args;
  std::string err;
};
void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.label; }

class Usage : public zt::ScratchDir, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(Usage, RefusedNothingWritten) {
  WriteZimol("in.zim", {{"a", "a"}});
  zt::WriteFile("a", "a");
  ASSERT_EQ(Sh("tar -cf in.tar a").status, 0);
  const zt::Tree before = zt::Snapshot(dir_, dir_);
  const zt::RunResult r = Convert(GetParam().args);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, GetParam().err);
  EXPECT_EQ(zt::Snapshot(dir_, dir_), before);
}

const char* const kKinds = "zim,tar,tar.gz,tar.bz2,tar.xz,tar.zst,zip,7z,cpio";

INSTANTIATE_TEST_SUITE_P(
    Errors, Usage,
    ::testing::Values(
        UsageCase{"both_zimol", {"in.zim", "out.zim"},
                  "zimol: convert: in.zim and the target are both ZIMOL archives: nothing to convert\n"},
        UsageCase{"both_foreign", {"in.tar", "out.zip"},
                  "zimol: convert: neither in.tar nor the target is a ZIMOL archive: one side must be\n"},
        UsageCase{"unknown_format", {"--format", "rar", "in.zim", "out"},
                  "zimol: convert: no kind 'rar' is known: one of "s + kKinds + "\n"},
        UsageCase{"unknown_suffix", {"in.zim", "out.rar"},
                  "zimol: convert: out.rar: its name tells no kind; --format gives one of "s + kKinds + "\n"},
        UsageCase{"stdout_without_format", {"in.zim", "-"},
                  "zimol: convert: the kind of standard output is given by --format (one of "s + kKinds + ")\n"}),
    [](const ::testing::TestParamInfo<UsageCase>& info) { return std::string(info.param.label); });

// An archive is never written to a terminal, of either kind.
TEST_F(ConvertTest, NoArchiveToATerminal) {
  WriteZimol("in.zim", {{"a", "a"}});
  zt::WriteFile("a", "a");
  ASSERT_EQ(Sh("tar -cf in.tar a").status, 0);
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--format", "tar", "in.zim", "-"},
                                               std::vector<std::string>{"--format", "zim", "in.tar", "-"}}) {
    std::vector<std::string> all{"--no-progress", "convert"};
    all.insert(all.end(), args.begin(), args.end());
    const zt::RunResult r = zt::RunOnTerminal(ZIMOL_PATH, all, true, false);
    EXPECT_EQ(r.status, 2) << args[3];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "zimol: refusing to write the archive to a terminal\n");
  }
}

// ---------------------------------------------------------------------------------------
// @ARCHIVE among create's and append's paths: that archive's members, in its order, where
// the @ stands; --exclude applies to them; a ZIMOL archive is refused.
TEST_F(ConvertTest, AtArchiveInCreateAndAppend) {
  WriteFiles(kTree);
  WriteFiles({{"first", "1"}, {"last", "9"}, {"extra/x", "x"}});
  ASSERT_EQ(Sh("tar -czf in.tgz src/top src/dir/one src/dir/sub/big src/z && zip -q in.zip extra/x").status, 0);
  const zt::RunResult c = Zimol({"create", "--exclude", "*/dir/*", "new.zim", "first", "@in.tgz", "last"});
  EXPECT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(c.err, "");
  EXPECT_EQ(ReadBack("new.zim"), (Members{{"first", "1"}, {"src/top", kBinary}, {"src/z", "z"}, {"last", "9"}}));

  const zt::RunResult a = Zimol({"append", "new.zim", "@in.zip"});
  EXPECT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(a.err, "");
  EXPECT_EQ(ReadBack("new.zim"),
            (Members{{"first", "1"}, {"src/top", kBinary}, {"src/z", "z"}, {"last", "9"}, {"extra/x", "x"}}));
  EXPECT_EQ(Zimol({"check", "new.zim"}).status, 0);

  zt::WriteFile("bad.zim", kEarlier);
  const zt::RunResult z = Zimol({"create", "bad.zim", "first", "@new.zim"});
  EXPECT_EQ(z.status, 1);
  EXPECT_EQ(z.err,
            "zimol: new.zim: a ZIMOL archive: @ takes archives of other kinds (zimol append adds to a ZIMOL "
            "archive)\nzimol: bad.zim: not written\n");
  EXPECT_EQ(zt::ReadFile("bad.zim"), kEarlier);
}

}  // namespace
