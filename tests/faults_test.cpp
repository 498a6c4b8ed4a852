// Faults injected on purpose into the real programs: an extracted file on a full disk,
// a limit on memory far below the data, and an input file that yields fewer bytes than
// its reported size. (The archive itself on a full disk is in zimolw_test.cpp.)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "support.h"

namespace {

namespace fs = std::filesystem;
using zt::Bytes;

class Faults : public zt::ScratchDir {};

// A member that does not fit under the limit on file sizes fails like any write: no
// signal ends the run, the members that fit are written, and the status tells.
TEST_F(Faults, ExtractedFileOverTheSizeLimit) {
  zt::ArchiveSpec layout;
  layout.members = {{"big", std::string(5000, 'b')}, {"after.txt", "still written"}};
  zt::WriteFile("test.zim", zt::BuildArchive(layout));
  zt::WriteFile("big", "the earlier file");

  const zt::RunResult r = zt::RunWithFileSizeLimit(ZIMOLR_PATH, {}, 4096);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, zt::InfoBlock("test.zim", 1, 2, 2, "product", "description") +
                       "File Opened.\n"
                       "Getting File big\n"
                       "ERROR: Can't write file.\n"
                       "Getting File after.txt\n"
                       "File written.\n");
  EXPECT_EQ(r.err, "zimolr: cannot write big: File too large\n");
  EXPECT_EQ(zt::ReadFile("big"), "the earlier file");
  EXPECT_EQ(zt::ReadFile("after.txt"), "still written");
}

// A sparse file whose every MiB starts with a stamp naming the file and the place, so
// that a byte taken from the wrong file or place shows.
void MakeStamped(const std::string& name, std::uint64_t size) {
  zt::MakeSparse(name, size);
  const int fd = ::open(name.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  for (std::uint64_t pos = 0; pos < size; pos += 1 << 20) {
    const std::string stamp = name + " at " + std::to_string(pos);
    if (pos + stamp.size() > size) break;
    ASSERT_EQ(::pwrite(fd, stamp.data(), stamp.size(), static_cast<off_t>(pos)),
              static_cast<ssize_t>(stamp.size()));
  }
  ::close(fd);
}

bool SameFile(const fs::path& a, const fs::path& b) {
  std::ifstream fa(a, std::ios::binary);
  std::ifstream fb(b, std::ios::binary);
  if (!fa || !fb) return false;
  std::vector<char> ba(1 << 20);
  std::vector<char> bb(1 << 20);
  for (;;) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (fa.gcount() != fb.gcount()) return false;
    if (!std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin())) return false;
    if (fa.gcount() == 0) return true;
  }
}

// Both programs stream: under a limit on address space far below the data, a set
// several times larger packs whole and extracts whole, on one processor and on all.
TEST_F(Faults, SetFarLargerThanTheMemoryLimit) {
  if (zt::kSanitizerShadow) GTEST_SKIP() << zt::kSanitizerSkip;
  constexpr std::uint64_t kLimit = 80ull << 20;
  constexpr std::uint64_t kLarge = 100ull << 20;
  std::vector<std::pair<std::string, std::uint64_t>> files;
  for (int i = 0; i < 20; ++i) {
    const std::string name = "small" + std::to_string(i);
    zt::WriteFile(name, std::string(1000 + i, static_cast<char>('a' + i)));
    files.emplace_back(name, 1000 + i);
    if (i % 5 == 4) {
      const std::string big = "large" + std::to_string(i / 5);
      ASSERT_NO_FATAL_FAILURE(MakeStamped(big, kLarge + i));
      files.emplace_back(big, kLarge + i);
    }
  }
  std::string list = "ARCHIVE_FILENAME=test.zim\nARCHIVE_VERSION=3\nPRODUCT_NUMBER=4\nPRODUCT_NAME=p\nARCHIVE_DESC=d\n";
  std::string expected = std::string(zt::kWriterBanner) + "File Opened: test.zim\n";
  for (const auto& [name, size] : files) {
    list += "FILE_NAME=" + name + "\n";
    expected += zt::WriterAdded(name, size);
  }
  expected += zt::WriterClosing("test.zim", 3, 4, files.size(), "p", "d");
  zt::WriteFile("list.lst", list);

  for (const bool bOneProcessor : {true, false}) {
    SCOPED_TRACE(bOneProcessor ? "one processor" : "every processor");
    const zt::RunResult w = zt::RunWithMemoryLimit(ZIMOLW_PATH, {"list.lst"}, kLimit, bOneProcessor);
    EXPECT_EQ(w.status, 0);
    EXPECT_EQ(w.out, expected);
    EXPECT_EQ(w.err, "");

    fs::remove_all(dir_ / "out");
    fs::create_directory(dir_ / "out");
    fs::rename("test.zim", dir_ / "out" / "test.zim");
    fs::current_path(dir_ / "out");
    const zt::RunResult r = zt::RunWithMemoryLimit(ZIMOLR_PATH, {}, kLimit, bOneProcessor);
    fs::current_path(dir_);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.err, "");
    for (const auto& [name, size] : files) EXPECT_TRUE(SameFile(name, dir_ / "out" / name)) << name;
  }
}

// However little memory there is, extraction ends with a status of 0 or 1 and its
// reason, never an abort nor a hang while its workers start, and every member's file is
// whole or not there.
TEST_F(Faults, ExtractionUnderAnyMemoryLimitEnds) {
  if (zt::kSanitizerShadow) GTEST_SKIP() << zt::kSanitizerSkip;
  zt::ArchiveSpec layout;
  for (int i = 0; i < 40; ++i) {
    layout.members.push_back({"m" + std::to_string(i), std::string(static_cast<std::size_t>(i) * 1000, 'a')});
  }
  layout.members.push_back({"large", std::string(std::size_t{3} << 20, 'L')});
  zt::WriteFile("test.zim", zt::BuildArchive(layout));
  for (std::uint64_t mib = 16; mib <= 64; mib += 2) {
    SCOPED_TRACE(std::to_string(mib) + " MiB");
    for (const auto& m : layout.members) fs::remove(m.name);
    const zt::RunResult r = zt::RunWithMemoryLimit(ZIMOLR_PATH, {}, mib << 20);
    ASSERT_TRUE(r.status == 0 || r.status == 1) << "status " << r.status << ": " << r.err;
    EXPECT_TRUE(r.err.empty() || r.err.find("memory") != std::string::npos) << r.err;
    for (const auto& m : layout.members) {
      if (zt::Exists(m.name)) {
        EXPECT_EQ(zt::ReadFile(m.name), m.data) << m.name;
      }
    }
  }
}

// A sparse archive whose header counts a great many members (all of them empty names,
// zeros on disk): list and extract read its table as a stream and check keeps a few
// bytes a member, so each runs under a limit on address space far below what an entry
// list of the members would take.
TEST_F(Faults, GreatTableUnderTheMemoryLimit) {
  if (zt::kSanitizerShadow) GTEST_SKIP() << zt::kSanitizerSkip;
  constexpr std::uint64_t kLimit = 64ull << 20;
  const auto sparse = [](const std::string& name, std::uint32_t members) {
    zt::ArchiveSpec a;
    a.files = members;
    zt::WriteFile(name, zt::BuildArchive(a));
    fs::resize_file(name, 368 + std::uint64_t{272} * members);
  };
  sparse("million.zim", 1'000'000);
  sparse("many.zim", 200'000);

  const zt::RunResult list = zt::RunWithMemoryLimit(ZIMOL_PATH, {"list", "million.zim"}, kLimit);
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, std::string(1'000'000, '\n'));
  const zt::RunResult extract = zt::RunWithMemoryLimit(ZIMOL_PATH, {"extract", "million.zim", "none"}, kLimit);
  EXPECT_EQ(extract.status, 1);
  EXPECT_EQ(extract.err, "zimol: none: not in the archive\n");
  const zt::RunResult check = zt::RunWithMemoryLimit(ZIMOL_PATH, {"check", "many.zim"}, kLimit);
  EXPECT_EQ(check.status, 1) << check.err;
  EXPECT_EQ(check.err, "");
  EXPECT_EQ(std::count(check.out.begin(), check.out.end(), '\n'), 2 * 200'000 - 1);
}

// Memory that runs out is a message and a status, never an abort.
TEST_F(Faults, MemoryRunningOutIsAMessage) {
  if (zt::kSanitizerShadow) GTEST_SKIP() << zt::kSanitizerSkip;
  zt::ArchiveSpec a;
  a.files = 2'000'000;
  zt::WriteFile("test.zim", zt::BuildArchive(a));
  fs::resize_file("test.zim", 368 + std::uint64_t{272} * 2'000'000);
  constexpr std::uint64_t kLimit = 24ull << 20;
  const zt::RunResult check = zt::RunWithMemoryLimit(ZIMOL_PATH, {"check", "test.zim"}, kLimit);
  EXPECT_EQ(check.status, 1);
  EXPECT_EQ(check.err, "zimol: out of memory\n");
  // The entry list stops where memory does; the members loaded are still done.
  const zt::RunResult zimolr = zt::RunWithMemoryLimit(ZIMOLR_PATH, {}, kLimit);
  EXPECT_EQ(zimolr.status, 1);
  EXPECT_NE(zimolr.out.find("Error Reading File Table: 2\nFile Opened.\n"), std::string::npos);
}

TEST_F(Faults, InputYieldingLessThanItsSizeIsLeftOut) {
  const std::string shrinking = zt::ShrinkingFile();
  if (shrinking.empty()) GTEST_SKIP() << "no file here reports more bytes than it yields";
  zt::WriteFile("small.txt", "small");
  zt::WriteFile("list.lst", "ARCHIVE_FILENAME=test.zim\nFILE_NAME=" + shrinking + "\nFILE_NAME=small.txt\n");

  const zt::RunResult r = zt::Run(ZIMOLW_PATH, {"list.lst"});
  EXPECT_EQ(r.status, 1);
  // Nothing on standard output tells of it, as ever; standard error does.
  EXPECT_EQ(r.out, std::string(zt::kWriterBanner) + "File Opened: test.zim\n" + zt::WriterAdded("small.txt", 5) +
                       zt::WriterClosing("test.zim", 0, 0, 1, "\n", "\n"));
  EXPECT_EQ(r.err, "zimolw: " + shrinking + ": yields fewer bytes than its size, left out\n");
  zt::ArchiveSpec expected;
  expected.version = 0;
  expected.product = 0;
  // assign(1, c) rather than = "\n": GCC 12 warns wrongly (-Wrestrict) on the latter at -O3.
  expected.productName.assign(1, '\n');
  expected.desc.assign(1, '\n');
  expected.members = {{"small.txt", "small"}};
  EXPECT_EQ(zt::ReadFile("test.zim"), zt::BuildArchive(expected));
}

// Read from a stream, a member whose file could not be made or put in place for want of
// descriptors is tried again alone, as from a file, with the data the stream gave it: the
// same run from the archive as a file, under one descriptor less (the stream keeps its
// table in one), gives the same outcome, member for member. Into an empty folder and over
// the same tree (each file replaced holds a descriptor a while), one member at a time and
// with workers.
TEST_F(Faults, StreamMemberShortOfDescriptorsIsTriedAgainAlone) {
  zt::ArchiveSpec layout;
  layout.members = {{"d/a", std::string(100, 'a')},
                    {"d/large", std::string((std::size_t{2} << 20) + 1, 'L')},
                    {"d/z", "z"},
                    {"e/x", "x"}};
  const Bytes archive = zt::BuildArchive(layout);
  zt::WriteFile("test.zim", archive);
  for (const char* workers : {"ZIMOL_WORKERS=0", "ZIMOL_WORKERS=4"}) {
    for (const bool over : {false, true}) {
      for (unsigned files = 6; files <= 16; ++files) {
        SCOPED_TRACE(std::string(workers) + (over ? ", over the tree, " : ", ") + std::to_string(files) + " descriptors");
        const auto run = [&](bool piped) {
          fs::remove_all("out");
          fs::create_directory("out");
          if (over) {
            EXPECT_EQ(zt::Run(ZIMOL_PATH, {"extract", "-C", "out", "test.zim"}).status, 0);
          }
          zt::RunSetting setting;
          setting.env = {workers};
          setting.openFiles = piped ? files + 1 : files;
          const zt::RunResult r = zt::RunWithPipes(
              ZIMOL_PATH, {"--no-progress", "extract", "-C", "out", piped ? "-" : "test.zim"}, piped ? archive : "",
              false, setting);
          EXPECT_EQ(r.err.find("lies before"), std::string::npos) << r.err;
          return std::make_tuple(r.status, r.err, zt::Snapshot("out", "out"));
        };
        EXPECT_EQ(run(true), run(false));
      }
    }
  }
}

// A member of a stream that does not fit on the disk is told as from a file, and the
// members after it are still written. The disk has room for the first MiB the stream gives
// of it, not for the rest: tried again alone, the member goes on from where the stream
// stands, and its data gone by is not asked of the stream again.
TEST_F(Faults, StreamMemberShortOfRoomIsToldAsFromAFile) {
  fs::create_directory("small");
  const zt::TmpfsMount mount(dir_ / "small", "size=1500k");
  if (!mount.Error().empty()) GTEST_SKIP() << mount.Error();
  zt::ArchiveSpec layout;
  layout.members = {{"a", std::string(100, 'a')}, {"large", std::string(std::size_t{2} << 20, 'L')}, {"z", "z"}};
  const Bytes archive = zt::BuildArchive(layout);
  zt::WriteFile("test.zim", archive);
  for (const char* workers : {"ZIMOL_WORKERS=0", "ZIMOL_WORKERS=4"}) {
    SCOPED_TRACE(workers);
    const auto run = [&](bool piped) {
      for (const auto& e : fs::directory_iterator("small")) fs::remove_all(e.path());
      zt::RunSetting setting;
      setting.env = {workers};
      const zt::RunResult r = zt::RunWithPipes(
          ZIMOL_PATH, {"--no-progress", "extract", "-C", "small", piped ? "-" : "test.zim"}, piped ? archive : "", false,
          setting);
      return std::make_tuple(r.status, r.err, zt::Snapshot("small", "small"));
    };
    const auto file = run(false);
    EXPECT_EQ(std::get<0>(file), 1);
    EXPECT_EQ(std::get<1>(file), "zimol: large: cannot write it: No space left on device\n");
    EXPECT_EQ(run(true), file);
  }
}

}  // namespace
