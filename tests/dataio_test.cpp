// The host services beneath the archive code: the size query's identity fields, the copy
// buffer and the copies between files, whole reads and writes, the owned descriptor, and
// the archive's identity in a handle.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "fileio.h"
#include "new_file.h"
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

std::string Pattern(std::size_t n, unsigned seed) {
  std::string data(n, '\0');
  for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<char>((i * 131 + seed) % 251);
  return data;
}

// The copies between files go through a buffer much smaller than the data, start off a
// page boundary, and move data within one file in both directions over itself.
TEST_F(DataIo, CopiesMoveEveryByteThroughASmallBuffer) {
  const zimol::CopyBuffer buf(8192);
  ASSERT_TRUE(buf);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buf.data()) % zimol::PageSize(), 0u);
  const std::string data = Pattern(100000, 7);
  zt::WriteFile("in", data);

  const int in = ::open("in", O_RDONLY);
  const int out = ::open("out", O_RDWR | O_CREAT | O_TRUNC, 0666);
  ASSERT_GE(in, 0);
  ASSERT_GE(out, 0);
  EXPECT_TRUE(zimol::CopyToPosition(in, out, 3, 60000, buf).ok());
  EXPECT_TRUE(zimol::CopyFromPosition(in, 12345, out, 70000, 20000, buf).ok());
  const std::string back = zt::ReadFile("out");
  ASSERT_EQ(back.size(), 90000u);
  EXPECT_EQ(back.substr(3, 60000), data.substr(0, 60000));
  EXPECT_EQ(back.substr(70000), data.substr(12345, 20000));

  // Asking for more than the file holds is a short read, not an error.
  const zimol::CopyResult past = zimol::CopyFromPosition(in, 90000, out, 0, 20000, buf);
  EXPECT_EQ(past.status, zimol::CopyResult::kShortRead);

  // Between files, shifted by part of a page (through the buffer) and by whole pages (in
  // the kernel where it can), with a start and an end off the boundaries.
  for (const auto& [from, to] : {std::pair<std::uint64_t, std::uint64_t>{1456, 1728}, {1728, 1456}, {4101, 8197}}) {
    SCOPED_TRACE(std::to_string(from) + " -> " + std::to_string(to));
    const int copy = ::open("copy", O_RDWR | O_CREAT | O_TRUNC, 0666);
    ASSERT_GE(copy, 0);
    EXPECT_TRUE(zimol::CopyRange(in, from, copy, to, 90001, buf).ok());
    EXPECT_EQ(zimol::CopyRange(in, from, copy, to, 100000, buf).status, zimol::CopyResult::kShortRead);
    ::close(copy);
    EXPECT_EQ(zt::ReadFile("copy").substr(to, 90001), data.substr(from, 90001));
  }
  ::close(in);

  for (const auto& [src, dst] : {std::pair<std::uint64_t, std::uint64_t>{20000, 1}, {1, 20000}}) {
    SCOPED_TRACE(std::to_string(src) + " -> " + std::to_string(dst));
    zt::WriteFile("move", data);
    const int fd = ::open("move", O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(zimol::MoveWithin(fd, src, dst, 50000, buf).ok());
    ::close(fd);
    EXPECT_EQ(zt::ReadFile("move").substr(dst, 50000), data.substr(src, 50000));
  }
  ::close(out);
}

// A copy long enough to have its room reserved first leaves the file's size to the
// writes: exact after a whole copy, no more than was written after a short one, the same
// after a copy into the middle of a longer file.
TEST_F(DataIo, ReservedRoomLeavesTheSizeToTheWrites) {
  const zimol::CopyBuffer buf(std::size_t{64} << 10);
  ASSERT_TRUE(buf);
  const std::string data = Pattern(std::size_t{600} << 10, 3);
  zt::WriteFile("in", data);
  const int in = ::open("in", O_RDONLY);
  ASSERT_GE(in, 0);

  int out = ::open("whole", O_RDWR | O_CREAT | O_TRUNC, 0666);
  ASSERT_GE(out, 0);
  ASSERT_TRUE(zimol::WriteAll(out, "head", 4));
  EXPECT_TRUE(zimol::CopyFromPosition(in, 0, out, zimol::kAtCurrent, data.size(), buf).ok());
  ::close(out);
  EXPECT_EQ(zt::ReadFile("whole"), "head" + data);

  out = ::open("short", O_RDWR | O_CREAT | O_TRUNC, 0666);
  ASSERT_GE(out, 0);
  EXPECT_EQ(zimol::CopyFromPosition(in, 100, out, 0, std::uint64_t{1} << 20, buf).status,
            zimol::CopyResult::kShortRead);
  ::close(out);
  const std::string got = zt::ReadFile("short");
  EXPECT_LE(got.size(), data.size() - 100);
  EXPECT_EQ(got, data.substr(100, got.size()));

  const std::string longer = Pattern(std::size_t{2} << 20, 9);
  zt::WriteFile("longer", longer);
  out = ::open("longer", O_RDWR);
  ASSERT_GE(out, 0);
  EXPECT_TRUE(zimol::CopyToPosition(in, out, 1000, data.size(), buf).ok());
  ::close(out);
  ::close(in);
  EXPECT_EQ(zt::ReadFile("longer"), longer.substr(0, 1000) + data + longer.substr(1000 + data.size()));
}

TEST_F(DataIo, WholeWriteAndReadRoundTrip) {
  const std::string data = Pattern(3 * 1024 * 1024 + 17, 0);
  const int fdOut = ::open("round", O_WRONLY | O_CREAT | O_TRUNC, 0666);
  ASSERT_GE(fdOut, 0);
  EXPECT_TRUE(zimol::WriteAll(fdOut, data.data(), data.size()));
  ASSERT_EQ(::close(fdOut), 0);

  std::string back(data.size() + 10, '\0');
  const int fdIn = ::open("round", O_RDONLY);
  ASSERT_GE(fdIn, 0);
  // Asking for more than the file holds stops at its end.
  EXPECT_EQ(zimol::ReadAll(fdIn, back.data(), back.size()), data.size());
  ::close(fdIn);
  back.resize(data.size());
  EXPECT_EQ(back, data);

  EXPECT_FALSE(zimol::WriteAll(-1, data.data(), 1));
  EXPECT_EQ(zimol::ReadAll(-1, back.data(), 1), 0u);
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
    EXPECT_EQ(zimol::OpenForWrite(name, zimol::FileId{dev, ino}, &bThat), -1) << name;
    EXPECT_TRUE(bThat) << name;
  }
  EXPECT_EQ(zt::ReadFile("spare"), "keep me");

  for (const char* name : {"other", "new"}) {
    bool bThat = true;
    const int fd = zimol::OpenForWrite(name, zimol::FileId{dev, ino}, &bThat);
    ASSERT_GE(fd, 0) << name;
    EXPECT_FALSE(bThat) << name;
    EXPECT_TRUE(zimol::WriteAll(fd, "xy", 2));
    ::close(fd);
    EXPECT_EQ(zt::ReadFile(name), "xy") << name;
  }

  // Without a file to spare, every file is simply cut.
  const int fd = zimol::OpenForWrite("alias", zimol::FileId{}, nullptr);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(zt::ReadFile("spare"), "");

  bool bThat = false;
  EXPECT_EQ(zimol::OpenForWrite("no/such/folder", zimol::FileId{dev, ino}, &bThat), -1);
  EXPECT_FALSE(bThat);
}

// An owned descriptor is closed once: when it goes or another takes its place, never
// once given away; a move hands it on, and the errno a caller looks at survives a close.
TEST_F(DataIo, FdClosesWhatItOwnsOnce) {
  const auto isOpen = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };
  const int a = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int b = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  {
    zimol::Fd fd(a);
    EXPECT_TRUE(fd);
    EXPECT_EQ(fd.get(), a);
    zimol::Fd moved(std::move(fd));
    EXPECT_FALSE(fd);
    EXPECT_EQ(fd.get(), -1);
    EXPECT_EQ(moved.get(), a);
    fd = std::move(moved);
    EXPECT_FALSE(moved);
    EXPECT_TRUE(isOpen(a));
    errno = ENOSPC;
    fd.reset(b);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_FALSE(isOpen(a));
    fd.reset(b);  // the one it holds: kept
    EXPECT_TRUE(isOpen(b));
    EXPECT_EQ(fd.release(), b);
    EXPECT_FALSE(fd);
  }
  EXPECT_TRUE(isOpen(b));  // released: the caller's
  int c = -1;
  {
    zimol::Fd over(b);
    zimol::Fd other(::dup(b));
    c = other.get();
    ASSERT_GE(c, 0);
    over = std::move(other);
    EXPECT_FALSE(isOpen(b));
    EXPECT_EQ(over.get(), c);
    EXPECT_TRUE(isOpen(c));
  }
  EXPECT_FALSE(isOpen(c));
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

// The one scratch file every program makes: in $TMPDIR (/tmp when it is unset or empty),
// of no name there, or named only for a moment, and only the user's to read; where it
// cannot be made, the errno and the folder it was tried in, for a message.
TEST_F(DataIo, ScratchFileLeavesNoNameInTmpdir) {
  const char* before = std::getenv("TMPDIR");
  const std::optional<std::string> saved = before != nullptr ? std::optional<std::string>(before) : std::nullopt;
  std::filesystem::create_directory("tmp");
  const std::string tmp = (dir_ / "tmp").string();
  for (const zimol::NewFileWays ways : {zimol::NewFileWays::kAll, zimol::NewFileWays::kHiddenNames}) {
    SCOPED_TRACE(ways == zimol::NewFileWays::kAll ? "every way" : "hidden names");
    zimol::SetNewFileWays(ways);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    const zimol::ScratchFile scratch = zimol::MakeScratchFile();
    ASSERT_GE(scratch.fd, 0) << std::strerror(scratch.error);
    EXPECT_EQ(scratch.error, 0);
    EXPECT_EQ(scratch.folder, tmp);
    EXPECT_TRUE(std::filesystem::is_empty("tmp"));
    struct stat st {};
    ASSERT_EQ(::fstat(scratch.fd, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(zimol::WriteAllAt(scratch.fd, "kept", 4, 10));
    char back[4] = {};
    EXPECT_EQ(zimol::ReadAllAt(scratch.fd, back, 4, 10), 4u);
    EXPECT_EQ(std::string(back, 4), "kept");
    ::close(scratch.fd);

    ::setenv("TMPDIR", "/nonexistent", 1);
    const zimol::ScratchFile none = zimol::MakeScratchFile();
    EXPECT_EQ(none.fd, -1);
    EXPECT_EQ(none.error, ENOENT);
    EXPECT_EQ(none.folder, "/nonexistent");

    ::setenv("TMPDIR", "", 1);
    const zimol::ScratchFile fallback = zimol::MakeScratchFile();
    EXPECT_EQ(fallback.folder, "/tmp");
    if (fallback.fd >= 0) ::close(fallback.fd);
  }
  zimol::SetNewFileWays(zimol::NewFileWays::kAll);
  if (saved) {
    ::setenv("TMPDIR", saved->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

}  // namespace
