// A writer that places each record as its member is added, keeping its entries or not,
// writes the same archive, byte for byte, as one that writes the table from its list at
// the finish, whatever room was reserved for the table: exactly the count, less (the data
// moves down at the finish), or more (records past the room wait until the data has moved up).
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "archive_writer.h"
#include "support.h"

namespace {

using zt::Bytes;

class WriterRecords : public zt::ScratchDir {};

enum class Records { kFromList, kPlacedWithList, kPlacedAlone };

// An archive of `count` members added through Add, their bytes written by the caller.
Bytes Built(const std::string& path, std::size_t count, std::uint64_t reserve, Records records) {
  const PZIMOL_INFO info = zimol::CreateArchive(path.c_str(), reserve);
  EXPECT_NE(info, nullptr);
  if (info == nullptr) return {};
  info->usArchiveVersion = 3;
  CopyString(info->szArchiveName, "records.zim");
  zimol::ArchiveWriter* writer = zimol::WriterOf(info);
  if (records == Records::kPlacedWithList) writer->PlaceRecords();
  if (records == Records::kPlacedAlone) writer->WriteRecordsAsPlaced();
  for (std::size_t i = 0; i < count; ++i) {
    const std::string name = "folder/member-" + std::to_string(i);
    const std::string data(i % 7 == 0 ? 0 : 1 + i % 300, static_cast<char>('a' + i % 26));
    const zimol::ArchiveWriter::Slot slot = writer->Add(info, name.c_str(), static_cast<ULONG>(data.size()));
    EXPECT_TRUE(slot.placed);
    EXPECT_EQ(::pwrite(writer->DataFd(), data.data(), data.size(), static_cast<off_t>(slot.pos)),
              static_cast<ssize_t>(data.size()));
  }
  EXPECT_EQ(zimol::FinishArchive(info), 0);
  ReleaseArchiveInfo(info);
  return zt::ReadFile(path);
}

TEST_F(WriterRecords, SameBytesAsTheListWhateverTheReserve) {
  constexpr std::size_t kCount = 700;  // more than two runs of records
  const Bytes listed = Built("listed.zim", kCount, kCount, Records::kFromList);
  ASSERT_GT(listed.size(), 368u + 272u * kCount);
  for (const std::uint64_t reserve : {std::uint64_t{kCount}, std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{300},
                                      std::uint64_t{kCount + 500}}) {
    SCOPED_TRACE("reserve " + std::to_string(reserve));
    EXPECT_EQ(Built("records.zim", kCount, reserve, Records::kPlacedAlone), listed);
    EXPECT_EQ(Built("both.zim", kCount, reserve, Records::kPlacedWithList), listed);
    EXPECT_EQ(Built("again.zim", kCount, reserve, Records::kFromList), listed);
  }
}

}  // namespace
