// The host services behind the fast paths: the size query's optional identity fields,
// data buffers, whole reads and writes, and the archive's identity in a handle.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform.h"
#include "support.h"
#include "zimol_list.h"

namespace {

class DataIo : public zt::ScratchDir {};

TEST_F(DataIo, SizeQueryGivesSizeAndIdentityOfRegularFilesOnly) {
  zt::WriteFile("f", "12345");
  std::filesystem::create_symlink("f", "link");
  std::filesystem::create_directory("dir");
  struct stat st {};
  ASSERT_EQ(::stat("f", &st), 0);

  FILESTATUS3 fs{};
  ASSERT_EQ(DosQueryPathInfo("link", FIL_STANDARD, &fs, sizeof fs), NO_ERROR);
  EXPECT_EQ(fs.cbFile, 5u);
  EXPECT_EQ(fs.ullDevice, static_cast<std::uint64_t>(st.st_dev));
  EXPECT_EQ(fs.ullInode, static_cast<std::uint64_t>(st.st_ino));

  EXPECT_EQ(DosQueryPathInfo("f", FIL_STANDARD, &fs, sizeof fs - 1), ERROR_BUFFER_OVERFLOW);
  EXPECT_EQ(DosQueryPathInfo("f", FIL_STANDARD + 1, &fs, sizeof fs), ERROR_INVALID_LEVEL);
  EXPECT_EQ(DosQueryPathInfo("dir", FIL_STANDARD, &fs, sizeof fs), ERROR_NOT_REGULAR_FILE);
  EXPECT_EQ(DosQueryPathInfo("/dev/null", FIL_STANDARD, &fs, sizeof fs), ERROR_NOT_REGULAR_FILE);
  EXPECT_EQ(DosQueryPathInfo("missing", FIL_STANDARD, &fs, sizeof fs), ERROR_FILE_NOT_FOUND);
}

// Small buffers come from the heap, large ones start on a huge page; all of them hold
// what is written to every byte and go back with std::free.
TEST_F(DataIo, DataBuffersHoldEveryByte) {
  for (const std::size_t cb : {std::size_t{0}, std::size_t{1}, std::size_t{2048}, (std::size_t{4} << 20) - 1,
                               (std::size_t{4} << 20) + 4097}) {
    SCOPED_TRACE(cb);
    auto* pch = static_cast<char*>(AllocDataBuffer(cb));
    ASSERT_NE(pch, nullptr);
    std::memset(pch, 0x5A, cb);
    for (std::size_t i = 0; i < cb; i += 4093) {
      ASSERT_EQ(pch[i], 0x5A);
    }
    if (cb > 0) {
      EXPECT_EQ(pch[cb - 1], 0x5A);
    }
    std::free(pch);
  }
}

TEST_F(DataIo, WholeWriteAndReadRoundTrip) {
  std::string data(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 % 251);
  const int fdOut = ::open("round", O_WRONLY | O_CREAT | O_TRUNC, 0666);
  ASSERT_GE(fdOut, 0);
  EXPECT_TRUE(WriteAll(fdOut, data.data(), data.size()));
  ASSERT_EQ(::close(fdOut), 0);

  std::string back(data.size() + 10, '\0');
  const int fdIn = ::open("round", O_RDONLY);
  ASSERT_GE(fdIn, 0);
  // Asking for more than the file holds stops at its end.
  EXPECT_EQ(ReadAll(fdIn, back.data(), back.size()), data.size());
  ::close(fdIn);
  back.resize(data.size());
  EXPECT_EQ(back, data);

  EXPECT_FALSE(WriteAll(-1, data.data(), 1));
  EXPECT_EQ(ReadAll(-1, back.data(), 1), 0u);
}

// Opening as "wb+" does, with and without telling one file apart: a new file is made, an
// existing one is cut, and the file to spare is left as it was, under any of its names.
TEST_F(DataIo, OpenForWriteCreatesCutsOrSparesThatFile) {
  zt::WriteFile("spare", "keep me");
  zt::WriteFile("other", "cut me");
  std::filesystem::create_hard_link("spare", "alias");
  std::filesystem::create_symlink("spare", "link");
  struct stat st {};
  ASSERT_EQ(::stat("spare", &st), 0);
  const auto dev = static_cast<std::uint64_t>(st.st_dev);
  const auto ino = static_cast<std::uint64_t>(st.st_ino);

  for (const char* name : {"spare", "alias", "link", "./spare"}) {
    bool bThat = false;
    EXPECT_EQ(OpenForWrite(name, dev, ino, &bThat), -1) << name;
    EXPECT_TRUE(bThat) << name;
  }
  EXPECT_EQ(zt::ReadFile("spare"), "keep me");

  for (const char* name : {"other", "new"}) {
    bool bThat = true;
    const int fd = OpenForWrite(name, dev, ino, &bThat);
    ASSERT_GE(fd, 0) << name;
    EXPECT_FALSE(bThat) << name;
    EXPECT_TRUE(WriteAll(fd, "xy", 2));
    ::close(fd);
    EXPECT_EQ(zt::ReadFile(name), "xy") << name;
  }

  // Without a file to spare, every file is simply cut.
  const int fd = OpenForWrite("alias", 0, 0, nullptr);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(zt::ReadFile("spare"), "");

  bool bThat = false;
  EXPECT_EQ(OpenForWrite("no/such/folder", dev, ino, &bThat), -1);
  EXPECT_FALSE(bThat);
}

// A handle that was not made by an open still tells its archive from other files.
TEST_F(DataIo, ExtractFileTakesTheArchiveIdentityFromTheStreamWhenNotKnown) {
  zt::WriteFile("arch", "archive");
  std::filesystem::create_hard_link("arch", "alias");
  ZIMOL_INFO info{};
  info.fpZimolFile = std::fopen("arch", "rb");
  ASSERT_NE(info.fpZimolFile, nullptr);
  ZIMOL_FILE_LIST entry{};
  char data[] = "data";
  entry.ulSize = 4;
  for (const char* name : {"arch", "alias", "./arch"}) {
    CopyString(entry.szFileName, name);
    EXPECT_EQ(zt::CaptureStdout([&] { EXPECT_EQ(ExtractFile(&info, &entry, data), FALSE); }),
              std::string("ERROR: Can't write over the archive: ") + name + "\n");
  }
  EXPECT_EQ(zt::ReadFile("arch"), "archive");
  CopyString(entry.szFileName, "other");
  EXPECT_EQ(zt::CaptureStdout([&] { EXPECT_EQ(ExtractFile(&info, &entry, data), TRUE); }), "File written.\n");
  EXPECT_EQ(zt::ReadFile("other"), "data");
  std::fclose(info.fpZimolFile);
}

}  // namespace
