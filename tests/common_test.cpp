// The entry list (AddNewFileEntry) and writing a member out under its stored name
// (WriteFile).
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support.h"
#include "zimol_list.h"

namespace {

namespace fs = std::filesystem;

ZIMOL_HEADER Record(const std::string& name, ULONG ulOffset, ULONG ulSize, USHORT usFileID = 1) {
  ZIMOL_HEADER r{};
  std::memcpy(r.szFileName, name.data(), std::min(name.size(), sizeof r.szFileName - 1));
  r.usFileID = usFileID;
  r.ulOffset = ulOffset;
  r.ulSize = ulSize;
  return r;
}

// A handle with an empty list; the nodes and their data are released afterwards.
class EntryList : public ::testing::Test {
 protected:
  void TearDown() override {
    for (PZIMOL_FILE_LIST p = info_.pBegEntry; p != nullptr;) {
      PZIMOL_FILE_LIST pNext = p->pNextNode;
      std::free(p->szData);
      std::free(p);
      p = pNext;
    }
  }
  ZIMOL_INFO info_{};
};

TEST_F(EntryList, FirstNodeBecomesHeadWithoutNeighbours) {
  ZIMOL_HEADER rec = Record("first.txt", 7, 3, 42);
  char data[] = "abc";
  info_.ulFiles = 5;

  PZIMOL_FILE_LIST p = AddNewFileEntry(&info_, &rec, data);

  ASSERT_NE(p, nullptr);
  EXPECT_EQ(info_.pBegEntry, p);
  EXPECT_EQ(p->pPrevNode, nullptr);
  EXPECT_EQ(p->pNextNode, nullptr);
  EXPECT_EQ(p->usFileID, 42);
  EXPECT_EQ(p->ulOffset, 7u);
  EXPECT_EQ(p->ulSize, 3u);
  EXPECT_STREQ(p->szFileName, "first.txt");
  EXPECT_EQ(info_.ulFiles, 5u) << "the member count is the caller's business";
}

TEST_F(EntryList, ThreeNodesLinkInOrder) {
  ZIMOL_HEADER r1 = Record("one", 0, 1), r2 = Record("two", 1, 2), r3 = Record("three", 3, 3);
  char data[] = "xyz";

  PZIMOL_FILE_LIST p1 = AddNewFileEntry(&info_, &r1, data);
  PZIMOL_FILE_LIST p2 = AddNewFileEntry(&info_, &r2, data);
  PZIMOL_FILE_LIST p3 = AddNewFileEntry(&info_, &r3, data);

  ASSERT_NE(p1, nullptr);
  ASSERT_NE(p2, nullptr);
  ASSERT_NE(p3, nullptr);
  EXPECT_EQ(info_.pBegEntry, p1);
  EXPECT_EQ(p1->pPrevNode, nullptr);
  EXPECT_EQ(p1->pNextNode, p2);
  EXPECT_EQ(p2->pPrevNode, p1);
  EXPECT_EQ(p2->pNextNode, p3);
  EXPECT_EQ(p3->pPrevNode, p2);
  EXPECT_EQ(p3->pNextNode, nullptr);
  EXPECT_STREQ(p1->szFileName, "one");
  EXPECT_STREQ(p2->szFileName, "two");
  EXPECT_STREQ(p3->szFileName, "three");
  EXPECT_EQ(p3->ulOffset, 3u);
}

TEST_F(EntryList, SameNameTwiceGivesTwoNodes) {
  ZIMOL_HEADER r1 = Record("dup", 0, 1), r2 = Record("dup", 1, 1);
  char a[] = "A", b[] = "B";
  PZIMOL_FILE_LIST p1 = AddNewFileEntry(&info_, &r1, a);
  PZIMOL_FILE_LIST p2 = AddNewFileEntry(&info_, &r2, b);
  ASSERT_NE(p1, nullptr);
  ASSERT_NE(p2, nullptr);
  EXPECT_NE(p1, p2);
  EXPECT_EQ(p1->pNextNode, p2);
  EXPECT_EQ(p1->szData[0], 'A');
  EXPECT_EQ(p2->szData[0], 'B');
}

TEST_F(EntryList, NullDataLeavesNodeWithoutData) {
  ZIMOL_HEADER rec = Record("nodata", 0, 100);
  PZIMOL_FILE_LIST p = AddNewFileEntry(&info_, &rec, nullptr);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->szData, nullptr);
  EXPECT_EQ(p->ulSize, 100u);
}

TEST_F(EntryList, NodeHoldsItsOwnCopyOfExactlyUlSizeBytes) {
  // Zero bytes inside and at the end: the data is no string. The byte behind ulSize must
  // not be taken along.
  char data[] = {'a', '\0', 'b', '\0', '\0', '\xFF', 'c', '\0', 'Z'};
  const std::string want(data, 8);
  ZIMOL_HEADER rec = Record("bin", 0, 8);

  PZIMOL_FILE_LIST p = AddNewFileEntry(&info_, &rec, data);

  ASSERT_NE(p, nullptr);
  ASSERT_NE(p->szData, nullptr);
  EXPECT_NE(p->szData, data);
  EXPECT_EQ(std::string(p->szData, 8), want);

  std::memset(data, 'q', sizeof data);
  EXPECT_EQ(std::string(p->szData, 8), want) << "a later change to the caller's buffer reached the node";
}

TEST_F(EntryList, OnlyTheRecordsFourFieldsAreTaken) {
  ZIMOL_HEADER rec = Record("a", 1, 2, 3);
  char data[] = "xy";
  PZIMOL_FILE_LIST p = AddNewFileEntry(&info_, &rec, data);
  ASSERT_NE(p, nullptr);
  // The record stays the caller's: changing it afterwards leaves the node alone.
  std::strcpy(rec.szFileName, "b");
  rec.ulSize = 99;
  EXPECT_STREQ(p->szFileName, "a");
  EXPECT_EQ(p->ulSize, 2u);
}

TEST_F(EntryList, NameOf259CharactersIsKeptWhole) {
  const std::string name(259, 'n');
  ZIMOL_HEADER rec = Record(name, 0, 0);
  ASSERT_EQ(rec.szFileName[259], '\0');
  char data[] = "";

  PZIMOL_FILE_LIST p = AddNewFileEntry(&info_, &rec, data);

  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::string(p->szFileName), name);
  EXPECT_EQ(p->szFileName[259], '\0');
}

// ---------------------------------------------------------------------------------------
// WriteFile

class WriteFileTest : public zt::ScratchDir {
 protected:
  // Calls WriteFile for an entry of that name and size; returns what it printed.
  std::string Write(const std::string& name, const char* data, ULONG ulSize, BOOL* pbRet) {
    ZIMOL_FILE_LIST entry{};
    std::memcpy(entry.szFileName, name.data(), std::min(name.size(), sizeof entry.szFileName - 1));
    entry.ulSize = ulSize;
    entry.usFileID = 1;
    std::vector<char> copy;
    PSZ psz = nullptr;
    if (data != nullptr) {
      copy.assign(data, data + ulSize);
      copy.push_back('\0');
      psz = copy.data();
    }
    return zt::CaptureStdout([&] { *pbRet = ::WriteFile(&entry, psz); });
  }
  // The names in the scratch folder, so that "nothing created" can be checked.
  std::vector<std::string> Listing() const {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir_)) names.push_back(e.path().lexically_relative(dir_).string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

struct WriteCase {
  const char* label;
  std::string name;                 // "@" stands for the scratch folder's absolute path
  std::optional<std::string> data;  // nullopt: a null data pointer
  ULONG ulSize;                     // ~0u: data's length
  std::vector<std::string> dirs;    // folders made before the call
  std::optional<std::string> existing;  // content of a file of that name before the call
  BOOL bRet;
  std::string out;
  std::optional<std::string> content;  // the file afterwards; nullopt: no such file
  std::string checkPath;  // where to look, when not at the name itself
};
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.label; }

const std::string kWritten = "File written.\n";
const std::string kCantWrite = "ERROR: Can't write file.\n";
std::string Unsafe(const std::string& name) { return "ERROR: Unsafe file name: " + name + "\n"; }

const std::string kBinary("\x00\x01\xFF\x00 text\x00", 9);

const WriteCase kWriteCases[] = {
    {"NewFile", "out.bin", kBinary, ~0u, {}, std::nullopt, TRUE, kWritten, kBinary, ""},
    {"ReplacesWholeContent", "out.bin", std::string("xy"), ~0u, {}, std::string(1000, 'o'), TRUE, kWritten,
     std::string("xy"), ""},
    {"InSubfolder", "sub/out.bin", std::string("abc"), ~0u, {"sub"}, std::nullopt, TRUE, kWritten,
     std::string("abc"), ""},
    {"SizeZero", "empty.bin", std::string(""), 0, {}, std::nullopt, TRUE, kWritten, std::string(), ""},
    {"SizeZeroReplaces", "empty.bin", std::string(""), 0, {}, std::string("old"), TRUE, kWritten, std::string(),
     ""},
    {"SizeZeroNullData", "empty.bin", std::nullopt, 0, {}, std::nullopt, TRUE, kWritten, std::string(), ""},
    // No data: nothing is written, and a file that was there stays whole.
    {"NullDataLeavesNoFile", "null.bin", std::nullopt, 10, {}, std::nullopt, FALSE, kCantWrite, std::nullopt,
     "null.bin"},
    {"NullDataKeepsExistingFile", "null.bin", std::nullopt, 10, {}, std::string("old content"), FALSE,
     kCantWrite, std::string("old content"), ""},
    {"MissingFolder", "nodir/out.bin", std::string("abc"), ~0u, {}, std::nullopt, FALSE, "", std::nullopt,
     "nodir"},
    // A folder in its place, or a name too long for its folder: no file can be made
    // there. With data, as without, a folder is passed over in silence.
    {"FolderInItsPlace", "out.bin", std::string("abc"), ~0u, {"out.bin"}, std::nullopt, FALSE, "", std::nullopt,
     ""},
    {"NullDataFolderInItsPlace", "out.bin", std::nullopt, 10, {"out.bin"}, std::nullopt, FALSE, "", std::nullopt,
     ""},
    {"NameTooLong", std::string(256, 'n'), std::string("abc"), ~0u, {}, std::nullopt, FALSE, kCantWrite,
     std::nullopt, ""},
    {"NullDataNameTooLong", std::string(256, 'n'), std::nullopt, 10, {}, std::nullopt, FALSE, "", std::nullopt,
     ""},
    // Unsafe names. Each would be writable if it were taken as a path, so a missing check
    // shows up as a file.
    {"Absolute", "@/abs", std::string("abc"), ~0u, {}, std::nullopt, FALSE, Unsafe("@/abs"), std::nullopt, ""},
    {"BackslashFirst", "\\abs", std::string("abc"), ~0u, {}, std::nullopt, FALSE, Unsafe("\\abs"),
     std::nullopt, ""},
    {"DriveLetter", "C:x", std::string("abc"), ~0u, {}, std::nullopt, FALSE, Unsafe("C:x"), std::nullopt, ""},
    {"DriveLetterLower", "c:x", std::string("abc"), ~0u, {}, std::nullopt, FALSE, Unsafe("c:x"), std::nullopt,
     ""},
    {"DotDotInside", "a/../b", std::string("abc"), ~0u, {"a"}, std::nullopt, FALSE, Unsafe("a/../b"),
     std::nullopt, "b"},
    {"DotDotAlone", "..", std::string("abc"), ~0u, {}, std::nullopt, FALSE, Unsafe(".."), std::nullopt, ""},
    {"DotDotLast", "a/..", std::string("abc"), ~0u, {"a"}, std::nullopt, FALSE, Unsafe("a/.."), std::nullopt,
     ""},
    {"DotDotBackslash", "a\\..\\b", std::string("abc"), ~0u, {}, std::nullopt, FALSE, Unsafe("a\\..\\b"),
     std::nullopt, ""},
    {"DotDotFirst", "../up.bin", std::string("abc"), ~0u, {}, std::nullopt, FALSE, Unsafe("../up.bin"),
     std::nullopt, "@/../up.bin"},
    {"DotDotMixedSeparators", "a/..\\b", std::string("abc"), ~0u, {}, std::nullopt, FALSE, Unsafe("a/..\\b"),
     std::nullopt, ""},
    // Names that only look like it.
    {"DotDotPrefix", "..a", std::string("abc"), ~0u, {}, std::nullopt, TRUE, kWritten, std::string("abc"), ""},
    {"DotDotSuffix", "a..", std::string("abc"), ~0u, {}, std::nullopt, TRUE, kWritten, std::string("abc"), ""},
    {"ThreeDots", "a/.../b", std::string("abc"), ~0u, {"a/..."}, std::nullopt, TRUE, kWritten,
     std::string("abc"), ""},
    {"DotComponent", "./a.bin", std::string("abc"), ~0u, {}, std::nullopt, TRUE, kWritten, std::string("abc"),
     ""},
    {"ColonNotDrive", "ab:c", std::string("abc"), ~0u, {}, std::nullopt, TRUE, kWritten, std::string("abc"),
     ""},
};

class WriteFileCases : public WriteFileTest, public ::testing::WithParamInterface<WriteCase> {};

std::string Expand(const std::string& s, const fs::path& dir) {
  std::string r;
  for (char c : s) {
    if (c == '@') {
      r += dir.string();
    } else {
      r += c;
    }
  }
  return r;
}

TEST_P(WriteFileCases, ResultOutputAndFile) {
  const WriteCase& c = GetParam();
  const std::string name = Expand(c.name, dir_);
  for (const auto& d : c.dirs) fs::create_directories(d);
  if (c.existing) zt::WriteFile(name, *c.existing);
  const std::vector<std::string> before = Listing();
  const ULONG ulSize = c.ulSize == ~0u ? static_cast<ULONG>(c.data->size()) : c.ulSize;

  BOOL bRet = 2;
  const std::string out = Write(name, c.data ? c.data->data() : nullptr, ulSize, &bRet);

  EXPECT_EQ(out, Expand(c.out, dir_));
  EXPECT_EQ(bRet, c.bRet);
  if (c.content) {
    ASSERT_TRUE(fs::is_regular_file(name));
    EXPECT_EQ(zt::ReadFile(name), *c.content);
  } else {
    EXPECT_EQ(Listing(), before) << "something was created";
    if (!c.checkPath.empty()) {
      EXPECT_FALSE(zt::Exists(Expand(c.checkPath, dir_)));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(, WriteFileCases, ::testing::ValuesIn(kWriteCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(WriteFileTest, NameOf259CharactersOpensThatWholeName) {
  // A single component may have at most 255 bytes, so the name runs through a folder.
  const std::string folder(120, 'd');
  const std::string name = folder + "/" + std::string(259 - 121, 'f');
  ASSERT_EQ(name.size(), 259u);
  fs::create_directory(folder);

  BOOL bRet = 2;
  EXPECT_EQ(Write(name, "data", 4, &bRet), kWritten);
  EXPECT_EQ(bRet, TRUE);
  EXPECT_EQ(zt::ReadFile(name), "data");
}

TEST_F(WriteFileTest, SecondMemberOfSameNameWins) {
  BOOL bRet = 2;
  EXPECT_EQ(Write("same.txt", "first and longer", 16, &bRet), kWritten);
  EXPECT_EQ(Write("same.txt", "2nd", 3, &bRet), kWritten);
  EXPECT_EQ(zt::ReadFile("same.txt"), "2nd");
}

// A link in the file's place is replaced by the file, never written through.
TEST_F(WriteFileTest, LinkInItsPlaceIsReplaced) {
  zt::WriteFile("target", "outside");
  fs::create_symlink("target", "link");
  fs::create_symlink("/dev/full", "full");
  BOOL bRet = 2;
  EXPECT_EQ(Write("link", "new", 3, &bRet), kWritten);
  EXPECT_EQ(Write("full", "data", 4, &bRet), kWritten);
  EXPECT_EQ(bRet, TRUE);
  EXPECT_FALSE(fs::is_symlink("link"));
  EXPECT_EQ(zt::ReadFile("link"), "new");
  EXPECT_EQ(zt::ReadFile("full"), "data");
  EXPECT_EQ(zt::ReadFile("target"), "outside");
}

// A write that fails (here past the limit on file sizes) is reported, and the file that
// was there stays whole.
TEST_F(WriteFileTest, FailedWriteIsReportedAndKeepsTheEarlierFile) {
  zt::WriteFile("out.bin", "the earlier file");
  const int status = zt::InChild(
      [&] {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit lim{4096, 4096};
        if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(2);
        const std::string data(10000, 'x');
        BOOL bRet = 2;
        const std::string out = Write("out.bin", data.data(), static_cast<ULONG>(data.size()), &bRet);
        ::_exit(out == kCantWrite && bRet == FALSE ? 0 : 1);
      },
      dir_ / "stdout.txt");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(zt::ReadFile("out.bin"), "the earlier file");
}

}  // namespace
