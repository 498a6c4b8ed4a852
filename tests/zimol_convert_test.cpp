// zimol convert, run for real in a scratch folder against the other formats' own tools:
// what tar, unzip, cpio and bsdtar make of the archives it writes, and what it makes of
// theirs, byte for byte, with its words, its exit status, and what it leaves alone when
// it fails. @ARCHIVE among create's and append's paths too.
#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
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

std::vector<std::string> Names(const Members& members) {
  std::vector<std::string> names;
  for (const auto& m : members) names.push_back(m.first);
  return names;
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

}  // namespace
