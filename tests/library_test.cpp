// The documented functions of the installed libraries that the programs reach only through
// others: the builder's ArchiveFile, GetNextOffset, WriteFileHeader and WriteHeader, and the
// reader's ReadFileHeader, each called on its own on an archive in a scratch folder, what
// it prints and the bytes it writes compared with what they must be.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "builder.h"
#include "listfile.h"
#include "support.h"
#include "zimol.h"

namespace {

using zt::ArchiveSpec;
using zt::Bytes;
using zt::MemberSpec;

// The inputs every case may name. "none.txt" is not there; "out.zim" is the archive.
void WriteInputs() {
  zt::WriteFile("a.txt", "hello");
  zt::WriteFile("b.bin", Bytes("\0\1\2\3\4\5\6", 7));
  zt::WriteFile("empty", "");
}

// What the archives of these tests hold in their header.
ArchiveSpec Header(std::vector<MemberSpec> members) {
  ArchiveSpec layout;
  layout.version = 3;
  layout.product = 9;
  layout.archiveName = "out.zim";
  layout.productName = "p";
  layout.desc = "d";
  layout.members = std::move(members);
  return layout;
}

// The list file those header fields come from, naming the inputs, so that the table has
// room for them as zimolw gives it.
void ReadList(const std::vector<std::string>& names) {
  std::string list = "ARCHIVE_FILENAME=out.zim\nARCHIVE_VERSION=3\nPRODUCT_NUMBER=9\nPRODUCT_NAME=p\nARCHIVE_DESC=d\n";
  for (const std::string& n : names) list += "FILE_NAME=" + n + "\n";
  zt::WriteFile("list.lst", list);
  ResetListFile();
  ASSERT_EQ(ProcessListFile("list.lst"), 1);
}

struct AddCase {
  const char* label;
  std::vector<std::string> names;  // given to ArchiveFile one at a time, in order
  std::vector<BOOL> added;         // what each call returns
  std::vector<ULONG> nextOffset;   // GetNextOffset after each call
  std::string printed;             // what the calls print
  std::vector<MemberSpec> members; // what the archive holds
};

void PrintTo(const AddCase& c, std::ostream* os) { *os << c.label; }

std::vector<AddCase> AddCases() {
  const Bytes b("\0\1\2\3\4\5\6", 7);
  return {
      {"one file", {"a.txt"}, {TRUE}, {5}, zt::WriterAdded("a.txt", 5), {{"a.txt", "hello"}}},
      {"files in order, one of no bytes among them",
       {"a.txt", "empty", "b.bin"},
       {TRUE, TRUE, TRUE},
       {5, 5, 12},
       zt::WriterAdded("a.txt", 5) + zt::WriterAdded("empty", 0) + zt::WriterAdded("b.bin", 7),
       {{"a.txt", "hello"}, {"empty", ""}, {"b.bin", b}}},
      {"files left out take no room",
       {"none.txt", "a.txt", "out.zim", "b.bin"},
       {FALSE, TRUE, FALSE, TRUE},
       {0, 5, 5, 12},
       "Unable to open file: none.txt\n" + zt::WriterAdded("a.txt", 5) +
           "File is the archive itself, left out: out.zim\n" + zt::WriterAdded("b.bin", 7),
       {{"a.txt", "hello"}, {"b.bin", b}}},
  };
}

class ArchiveFileOneByOne : public zt::ScratchDir, public ::testing::WithParamInterface<AddCase> {
 protected:
  void TearDown() override {
    ResetListFile();
    zt::ScratchDir::TearDown();
  }
};

TEST_P(ArchiveFileOneByOne, AddsEachFileAndTellsWhereTheNextOneGoes) {
  const AddCase& c = GetParam();
  WriteInputs();
  ReadList(c.names);
  const PZIMOL_INFO info = OpenArchiveForWrite(g_szArchiveName);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(GetNextOffset(info), 0u);
  std::vector<BOOL> added;
  std::vector<ULONG> next;
  const std::string printed = zt::CaptureStdout([&] {
    for (const std::string& n : c.names) {
      added.push_back(ArchiveFile(info, n.c_str()));
      next.push_back(GetNextOffset(info));
    }
  });
  EXPECT_EQ(added, c.added);
  EXPECT_EQ(next, c.nextOffset);
  EXPECT_EQ(printed, c.printed);
  EXPECT_EQ(info->ulFiles, c.members.size());

  const std::string closing = zt::CaptureStdout([&] { EXPECT_EQ(CloseArchiveForWrite(info), TRUE); });
  EXPECT_EQ(closing, zt::WriterClosing("out.zim", 3, 9, c.members.size(), "p", "d"));
  EXPECT_EQ(zt::ReadFile("out.zim"), zt::BuildArchive(Header(c.members)));
  ReleaseArchiveInfo(info);
}

INSTANTIATE_TEST_SUITE_P(Builder, ArchiveFileOneByOne, ::testing::ValuesIn(AddCases()));

// A handle with the header fields of Header() and two entries, writing to a file of its
// own opened with `mode`.
PZIMOL_INFO HandleWithEntries(const char* path, const char* mode) {
  std::FILE* fp = std::fopen(path, mode);
  if (fp == nullptr) return nullptr;
  const auto info = static_cast<PZIMOL_INFO>(std::calloc(1, sizeof(ZIMOL_INFO)));
  if (info == nullptr) {
    std::fclose(fp);
    return nullptr;
  }
  info->fpZimolFile = fp;
  info->ulFiles = 2;
  info->usArchiveVersion = 3;
  info->usProductNumber = 9;
  CopyString(info->szArchiveName, "out.zim");
  CopyString(info->szProductName, "p");
  CopyString(info->szArchiveDesc, "d");
  ZIMOL_HEADER record{};
  CopyString(record.szFileName, "a.txt");
  record.usFileID = 1;
  record.ulSize = 5;
  AddNewFileEntry(info, &record, nullptr);
  CopyString(record.szFileName, "b.bin");
  record.ulOffset = 5;
  record.ulSize = 7;
  AddNewFileEntry(info, &record, nullptr);
  return info;
}

class HeaderWrites : public zt::ScratchDir {};

TEST_F(HeaderWrites, HeaderAndRecordsAreTheArchivesBytesWhereTheStreamStands) {
  const PZIMOL_INFO info = HandleWithEntries("head.bin", "wb+");
  ASSERT_NE(info, nullptr);
  std::vector<BOOL> written;
  const std::string printed = zt::CaptureStdout([&] {
    written.push_back(WriteFileHeader(info));
    for (PZIMOL_FILE_LIST p = info->pBegEntry; p != nullptr; p = p->pNextNode) written.push_back(WriteHeader(info, p));
  });
  ASSERT_EQ(std::fclose(info->fpZimolFile), 0);
  EXPECT_EQ(written, (std::vector<BOOL>{TRUE, TRUE, TRUE}));
  EXPECT_EQ(printed, "File Header written.\n" + zt::InfoBlock("out.zim", 3, 9, 2, "p", "d"));
  const Bytes whole = zt::BuildArchive(Header({{"a.txt", "hello"}, {"b.bin", Bytes(7, 'x')}}));
  EXPECT_EQ(zt::ReadFile("head.bin"), whole.substr(0, 368 + 2 * 272));
  ReleaseArchiveInfo(info);
}

TEST_F(HeaderWrites, AStreamThatTakesNothingIsToldWithItsErrorIndicator) {
  zt::WriteFile("head.bin", "kept");
  const PZIMOL_INFO info = HandleWithEntries("head.bin", "rb");
  ASSERT_NE(info, nullptr);
  std::vector<BOOL> written;
  const std::string printed = zt::CaptureStdout([&] {
    written.push_back(WriteFileHeader(info));
    written.push_back(WriteHeader(info, info->pBegEntry));
  });
  std::fclose(info->fpZimolFile);
  EXPECT_EQ(written, (std::vector<BOOL>{FALSE, FALSE}));
  EXPECT_EQ(printed, "ERROR: Can't write file header: 2.\n   ERROR writting File Header node: 2.\n");
  EXPECT_EQ(zt::ReadFile("head.bin"), "kept");
  ReleaseArchiveInfo(info);
}

struct ShownCase {
  const char* label;
  Bytes archive;
  ULONG files;          // what ReadFileHeader returns
  std::string printed;  // what it prints
};

void PrintTo(const ShownCase& c, std::ostream* os) { *os << c.label; }

std::vector<ShownCase> ShownCases() {
  const Bytes sound = zt::BuildArchive(Header({{"a.txt", "hello"}, {"b.bin", "1234567"}}));
  ArchiveSpec wrongSignature = Header({{"a.txt", "hello"}});
  wrongSignature.signature = 0x00BB;
  ArchiveSpec counted = Header({{"a.txt", "hello"}});
  counted.files = 0;
  return {
      {"a sound header", sound, 2, zt::InfoBlock("out.zim", 3, 9, 2, "p", "d")},
      {"a header only, its table missing", sound.substr(0, 368), 2, zt::InfoBlock("out.zim", 3, 9, 2, "p", "d")},
      {"no signature", zt::BuildArchive(wrongSignature), 0, "Invalid signature in file header.\n"},
      {"a header that counts no members", zt::BuildArchive(counted), 0, zt::InfoBlock("out.zim", 3, 9, 0, "p", "d")},
      {"shorter than a header", sound.substr(0, 367), 0, ""},
  };
}

class ReadFileHeaderOf : public zt::ScratchDir, public ::testing::WithParamInterface<ShownCase> {};

TEST_P(ReadFileHeaderOf, ShowsTheHeaderAndGivesTheCount) {
  const ShownCase& c = GetParam();
  zt::WriteFile("in.zim", c.archive);
  const PZIMOL_INFO info = zimol::OpenArchiveHandle("in.zim");
  ASSERT_NE(info, nullptr);
  ULONG files = 99;
  EXPECT_EQ(zt::CaptureStdout([&] { files = ReadFileHeader(info); }), c.printed);
  EXPECT_EQ(files, c.files);
  EXPECT_EQ(info->pBegEntry, nullptr);  // the table is left for ReadFileList
  zimol::CloseArchive(info);
}

INSTANTIATE_TEST_SUITE_P(Reader, ReadFileHeaderOf, ::testing::ValuesIn(ShownCases()));

}  // namespace
