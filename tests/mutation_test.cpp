// Damaged archives through the reader library and the extractor, in the manner of
// libarchive's test_fuzz: sound archives with about 1% of their bytes changed at random
// (and now and then cut short), from a fixed seed so that every run sees the same inputs.
// Nothing may crash, every message must be one the reader and WriteFile define, every
// member handed out must be the bytes at its place, and nothing may be written outside
// the scratch folder or over the archive.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support.h"
#include "zimol.h"

namespace {

namespace fs = std::filesystem;
using zt::Bytes;

constexpr const char* kArchive = "test.zim";
constexpr unsigned kRoundsPerArchive = 100;
constexpr std::uint32_t kSeed = 20240601;

std::string Cut(const Bytes& b, std::size_t pos, std::size_t width) {
  return std::string(b.data() + pos, ::strnlen(b.data() + pos, width - 1));
}

// What the open prints for these bytes, and how many entries it loads (-1: refused).
struct OpenOutcome {
  std::string out;
  long entries;
};
OpenOutcome ExpectedOpen(const Bytes& b) {
  const std::string invalid = std::string("Invalid file: ") + kArchive;
  if (b.size() < 368) return {invalid, -1};
  if (zt::U16At(b, 0) != ZIMOL_SIGNATURE) return {"Invalid signature in file header.\n" + invalid, -1};
  const std::uint32_t files = zt::U32At(b, 4);
  const std::string info =
      zt::InfoBlock(Cut(b, 12, 50), zt::U16At(b, 8), zt::U16At(b, 10), files, Cut(b, 62, 50), Cut(b, 112, 255));
  if (files == 0) return {info + invalid, -1};
  const std::size_t whole = (b.size() - 368) / 272;
  if (whole < files) return {info + "Error Reading File Table: 0\n", static_cast<long>(whole)};
  return {info, static_cast<long>(files)};
}

// The names in a folder.
std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

class Mutation : public zt::ScratchDir {
 protected:
  void SetUp() override {
    zt::ScratchDir::SetUp();
    // Damaged names land in work/; the folders above it must stay as they are.
    work_ = dir_ / "outer" / "work";
    fs::create_directories(work_);
  }

  // One damaged archive, start to end, as zimolr and test would take it.
  void Exercise(const Bytes& b) {
    fs::remove_all(work_);
    fs::create_directory(work_);
    fs::current_path(work_);
    zt::WriteFile(kArchive, b);

    const OpenOutcome expected = ExpectedOpen(b);
    PZIMOL_INFO pbiInfo = nullptr;
    ASSERT_EQ(zt::CaptureStdout([&] { pbiInfo = OpenArchiveForRead(kArchive); }), expected.out);
    ASSERT_EQ(pbiInfo != nullptr, expected.entries >= 0);
    if (pbiInfo == nullptr) return;

    long entries = 0;
    for (PZIMOL_FILE_LIST p = pbiInfo->pBegEntry; p != nullptr; p = p->pNextNode, ++entries) {
      const std::size_t rec = 368 + 272 * static_cast<std::size_t>(entries);
      ASSERT_EQ(p->szFileName, Cut(b, rec, 260));
      ASSERT_EQ(p->ulOffset, zt::U32At(b, rec + 264));
      ASSERT_EQ(p->ulSize, zt::U32At(b, rec + 268));
    }
    ASSERT_EQ(entries, expected.entries);

    for (PZIMOL_FILE_LIST p = pbiInfo->pBegEntry; p != nullptr; p = p->pNextNode) {
      PSZ pszData = nullptr;
      const std::string readOut = zt::CaptureStdout([&] { pszData = ReadFileFromArchive(pbiInfo, p); });
      CheckRead(b, pbiInfo, p, pszData, readOut);

      BOOL bWritten = FALSE;
      const std::string name = p->szFileName;
      const std::string writeOut = zt::CaptureStdout([&] { bWritten = ExtractFile(pbiInfo, p, pszData); });
      const std::set<std::string> allowed = {"",
                                             "File written.\n",
                                             "ERROR: Can't write file.\n",
                                             "ERROR: Unsafe file name: " + name + "\n",
                                             "ERROR: Can't write over the archive: " + name + "\n"};
      ASSERT_EQ(allowed.count(writeOut), 1u) << writeOut;
      ASSERT_EQ(bWritten == TRUE, writeOut == "File written.\n");
      // Nothing here fills a disk: only a member without data can fail to be written.
      if (writeOut == "ERROR: Can't write file.\n") {
        ASSERT_TRUE(pszData == nullptr && p->ulSize > 0);
      }
      if (bWritten) {
        ASSERT_EQ(fs::weakly_canonical(name).parent_path().string().rfind(fs::canonical(work_).string(), 0), 0u)
            << name;
        ASSERT_EQ(zt::ReadFile(name), pszData != nullptr ? Bytes(pszData, p->ulSize) : Bytes());
      }
      ReleaseEntryData(pbiInfo);
    }

    for (const std::string& name : {std::string("test3.txt"), std::string(pbiInfo->pBegEntry != nullptr
                                                                              ? pbiInfo->pBegEntry->szFileName
                                                                              : "")}) {
      PSZ pszData = nullptr;
      const std::string out = zt::CaptureStdout([&] {
        GetFileSizeFromArchive(pbiInfo, name.c_str());
        pszData = GetFileFromArchive(pbiInfo, name.c_str());
      });
      ASSERT_TRUE(out.empty() || (out == "Error Reading file.\n" && pszData == nullptr)) << out;
      ReleaseEntryData(pbiInfo);
    }
    ASSERT_EQ(CloseArchiveForRead(pbiInfo), TRUE);
    ReleaseArchiveInfo(pbiInfo);

    ASSERT_EQ(zt::ReadFile(kArchive), b) << "the archive was written over";
    ASSERT_EQ(Names(dir_), std::set<std::string>{"outer"});
    ASSERT_EQ(Names(dir_ / "outer"), std::set<std::string>{"work"});
  }

  // A member is handed out only when it lies whole in the file, and then exactly; one of
  // no bytes lies nowhere and is handed out unless its position is past 4 GiB.
  static void CheckRead(const Bytes& b, PZIMOL_INFO pbiInfo, PZIMOL_FILE_LIST p, PSZ pszData,
                        const std::string& out) {
    const std::uint64_t pos = DataPosition(pbiInfo->ulFiles, p->ulOffset);
    const bool fits = p->ulSize == 0 ? pos < (std::uint64_t{1} << 32) : pos + p->ulSize <= b.size();
    ASSERT_EQ(pszData != nullptr, fits);
    ASSERT_EQ(out, fits ? "" : "Error Reading file.\n");
    if (fits && p->ulSize > 0) {
      ASSERT_EQ(Bytes(pszData, p->ulSize), b.substr(pos, p->ulSize));
    }
  }

  void Damage(const Bytes& sound, std::mt19937& rng) {
    for (unsigned round = 0; round < kRoundsPerArchive; ++round) {
      Bytes b = sound;
      const std::size_t changes = b.size() / 100 + 1;
      for (std::size_t k = 0; k < changes; ++k) b[rng() % b.size()] = static_cast<char>(rng() & 0xFF);
      if (round % 8 == 7) b.resize(rng() % b.size());
      SCOPED_TRACE("round " + std::to_string(round));
      Exercise(b);
      fs::current_path(dir_);
      if (HasFatalFailure()) return;
    }
  }

  fs::path work_;
};

TEST_F(Mutation, DamagedArchivesGiveOnlyDefinedOutcomes) {
  // Sound archives: two built byte by byte, one written by zimolw from the examples.
  zt::ArchiveSpec three;
  three.members = {{"test1.txt", "first member\n"}, {"test2.txt", ""}, {"test3.txt", "third, the looked-up one"}};
  zt::ArchiveSpec big;
  big.archiveName = "big.zim";
  big.members = {{"dir/name.bin", std::string(600, '\x5A')}, {"TEST3.TXT", std::string(40, '\0')}};

  fs::create_directory("pack");
  fs::current_path("pack");
  for (const char* f : {"example.lst", "test1.txt", "test2.txt", "test3.txt"}) {
    fs::copy_file(fs::path(ZIMOL_EXAMPLES_DIR) / f, f);
  }
  ASSERT_EQ(zt::Run(ZIMOLW_PATH, {"example.lst"}).status, 0);
  const Bytes packed = zt::ReadFile("test.zim");
  ASSERT_GT(packed.size(), 368u + 3 * 272u);
  fs::current_path(dir_);
  fs::remove_all("pack");

  std::mt19937 rng(kSeed);
  for (const Bytes& sound : {zt::BuildArchive(three), zt::BuildArchive(big), packed}) {
    SCOPED_TRACE("archive of " + std::to_string(sound.size()) + " bytes, seed " + std::to_string(kSeed));
    Damage(sound, rng);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
