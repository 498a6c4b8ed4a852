// Faults injected on purpose into the real programs: an extracted file on a full disk,
// too little memory for a large input file or a large member, and an input file that
// yields fewer bytes than its reported size. (The archive itself on a full disk is in
// zimolw_test.cpp.)

#include <filesystem>
#include <fstream>
#include <string>

#include "support.h"

#if defined(__SANITIZE_ADDRESS__)
#define ZIMOL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZIMOL_ASAN 1
#endif
#endif

namespace {

namespace fs = std::filesystem;
using zt::Bytes;

constexpr const char* kBanner = "ZIMOL (flat file archive) V1.00\n";

// Well above what the programs need to start, well below the large file.
constexpr std::uint64_t kMemoryLimit = 64ull << 20;
constexpr std::uint64_t kLargeSize = 256ull << 20;

#ifdef ZIMOL_ASAN
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
constexpr const char* kAsanSkip = "AddressSanitizer reserves more address space than the limit allows";

class Faults : public zt::ScratchDir {};

TEST_F(Faults, ExtractedFileOnFullDisk) {
  fs::create_symlink("/dev/full", "full");
  zt::ArchiveSpec layout;
  layout.members = {{"full", "does not fit"}, {"after.txt", "still written"}};
  zt::WriteFile("test.zim", zt::BuildArchive(layout));

  const zt::RunResult r = zt::Run(ZIMOLR_PATH);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, zt::InfoBlock("test.zim", 1, 2, 2, "product", "description") +
                       "File Opened.\n"
                       "Getting File full\n"
                       "ERROR: Can't write file.\n"
                       "Getting File after.txt\n"
                       "File written.\n");
  EXPECT_TRUE(fs::is_symlink("full"));
  EXPECT_EQ(zt::ReadFile("after.txt"), "still written");
}

TEST_F(Faults, WriterWithoutMemoryForLargeInputGoesOn) {
  if (kAddressSanitizer) GTEST_SKIP() << kAsanSkip;
  std::ofstream("big.bin").close();
  fs::resize_file("big.bin", kLargeSize);  // sparse: costs no disk
  zt::WriteFile("small.txt", "small");
  zt::WriteFile("list.lst",
                "ARCHIVE_FILENAME=test.zim\nARCHIVE_VERSION=3\nPRODUCT_NUMBER=4\nPRODUCT_NAME=p\n"
                "ARCHIVE_DESC=d\nFILE_NAME=big.bin\nFILE_NAME=small.txt\n");

  const zt::RunResult r = zt::RunWithMemoryLimit(ZIMOLW_PATH, {"list.lst"}, kMemoryLimit);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string(kBanner) +
                       "File Opened: test.zim\n"
                       "Not enough memory for file: big.bin\n"
                       "File Name: small.txt\n"
                       "     Size: 5\n"
                       "Writting Archive... \n"
                       "    Total Files: 1\n"
                       "File Header written.\n" +
                       zt::InfoBlock("test.zim", 3, 4, 1, "p", "d"));
  zt::ArchiveSpec expected;
  expected.version = 3;
  expected.product = 4;
  expected.productName = "p";
  expected.desc = "d";
  expected.members = {{"small.txt", "small"}};
  EXPECT_EQ(zt::ReadFile("test.zim"), zt::BuildArchive(expected));
}

TEST_F(Faults, WriterNearItsMemoryLimitStillTakesSmallFiles) {
  if (kAddressSanitizer) GTEST_SKIP() << kAsanSkip;
  // After a 40 MiB input less than the heap's usual growth step is left below the limit;
  // the small files after it still fit and must be packed.
  std::string list = "ARCHIVE_FILENAME=test.zim\n";
  std::string expected = std::string(kBanner) + "File Opened: test.zim\n";
  const auto add = [&](const std::string& name, std::size_t size) {
    list += "FILE_NAME=" + name + "\n";
    expected += "File Name: " + name + "\n     Size: " + std::to_string(size) + "\n";
  };
  for (int i = 0; i < 30; ++i) {
    zt::WriteFile("a" + std::to_string(i), std::string(1000, 'a'));
    add("a" + std::to_string(i), 1000);
  }
  std::ofstream("big.bin").close();
  fs::resize_file("big.bin", 40u << 20);
  add("big.bin", 40u << 20);
  for (int i = 0; i < 30; ++i) {
    zt::WriteFile("b" + std::to_string(i), std::string(1000, 'b'));
    add("b" + std::to_string(i), 1000);
  }
  zt::WriteFile("list.lst", list);

  for (const bool bOneProcessor : {true, false}) {
    const zt::RunResult r = zt::RunWithMemoryLimit(ZIMOLW_PATH, {"list.lst"}, 100ull << 20, bOneProcessor);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.substr(0, expected.size()), expected) << "one processor: " << bOneProcessor;
    EXPECT_EQ(r.out.find("Not enough memory"), std::string::npos) << "one processor: " << bOneProcessor;
  }
}

TEST_F(Faults, ExtractorWithoutMemoryForLargeMemberGoesOn) {
  if (kAddressSanitizer) GTEST_SKIP() << kAsanSkip;
  // The large member lies whole in the (sparse) file, so only the allocation can fail.
  zt::ArchiveSpec layout;
  zt::MemberSpec big{"big.bin", ""};
  big.size = static_cast<std::int64_t>(kLargeSize);
  zt::MemberSpec small{"small.txt", ""};
  small.offset = static_cast<std::int64_t>(kLargeSize);
  small.size = 5;
  layout.members = {big, small};
  const Bytes head = zt::BuildArchive(layout);
  zt::WriteFile("test.zim", head);
  fs::resize_file("test.zim", head.size() + kLargeSize);
  std::ofstream("test.zim", std::ios::binary | std::ios::app) << "small";

  const zt::RunResult r = zt::RunWithMemoryLimit(ZIMOLR_PATH, {}, kMemoryLimit);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, zt::InfoBlock("test.zim", 1, 2, 2, "product", "description") +
                       "File Opened.\n"
                       "Getting File big.bin\n"
                       "Error Reading file.\n"
                       "ERROR: Can't write file.\n"
                       "Getting File small.txt\n"
                       "File written.\n");
  EXPECT_EQ(zt::ReadFile("small.txt"), "small");
  ASSERT_TRUE(fs::exists("big.bin"));
  EXPECT_EQ(fs::file_size("big.bin"), 0u);
}

TEST_F(Faults, InputYieldingLessThanItsSizeIsLeftOutSilently) {
  const std::string shrinking = zt::ShrinkingFile();
  if (shrinking.empty()) GTEST_SKIP() << "no file here reports more bytes than it yields";
  zt::WriteFile("small.txt", "small");
  zt::WriteFile("list.lst", "ARCHIVE_FILENAME=test.zim\nFILE_NAME=" + shrinking + "\nFILE_NAME=small.txt\n");

  const zt::RunResult r = zt::Run(ZIMOLW_PATH, {"list.lst"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string(kBanner) +
                       "File Opened: test.zim\n"
                       "File Name: small.txt\n"
                       "     Size: 5\n"
                       "Writting Archive... \n"
                       "    Total Files: 1\n"
                       "File Header written.\n" +
                       zt::InfoBlock("test.zim", 0, 0, 1, "\n", "\n"));
  zt::ArchiveSpec expected;
  expected.version = 0;
  expected.product = 0;
  // assign(1, c) rather than = "\n": GCC 12 warns wrongly (-Wrestrict) on the latter at -O3.
  expected.productName.assign(1, '\n');
  expected.desc.assign(1, '\n');
  expected.members = {{"small.txt", "small"}};
  EXPECT_EQ(zt::ReadFile("test.zim"), zt::BuildArchive(expected));
}

}  // namespace
