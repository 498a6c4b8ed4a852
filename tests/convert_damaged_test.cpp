// zimol convert of a zip whose member's data is damaged, run for real in a scratch
// folder: the zip's reader only warns of the damage (a checksum that fails, data that
// ends short of its size), and that is a failure like any other. Nothing is written, the
// damage is told in the reader's words with the member, and the exit status is 1. So too
// for a member whose name the reader cannot give.
#include <cstdint>
#include <string>
#include <vector>

#include "support.h"

namespace {

using zt::Bytes;

std::uint32_t Crc32(std::string_view data) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (const unsigned char c : data) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

void Put16(Bytes* out, std::uint32_t v) {
  out->push_back(static_cast<char>(v & 0xFF));
  out->push_back(static_cast<char>((v >> 8) & 0xFF));
}
void Put32(Bytes* out, std::uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}

// A zip of one member `name`, its headers telling `size` bytes of data with a checksum of
// `checked`, holding `stored` as its data: stored as it is (method 0), or with `deflate`,
// as one stored block of deflate (method 8).
Bytes Zip(const std::string& name, const std::string& checked, std::uint32_t size, const std::string& stored,
          bool deflate, std::uint32_t flags = 0) {
  std::string data = stored;
  if (deflate) {
    Bytes block;
    block.push_back('\x01');  // the last block, stored
    Put16(&block, static_cast<std::uint32_t>(stored.size()));
    Put16(&block, ~static_cast<std::uint32_t>(stored.size()) & 0xFFFF);
    data = block + stored;
  }
  const std::uint32_t crc = Crc32(checked);
  const auto common = [&](Bytes* out) {
    Put16(out, 20);                   // version needed
    Put16(out, flags);                // general purpose flags
    Put16(out, deflate ? 8 : 0);      // method
    Put16(out, 0);                    // time
    Put16(out, 0x21);                 // date: 1980-01-01
    Put32(out, crc);
    Put32(out, static_cast<std::uint32_t>(data.size()));
    Put32(out, size);
    Put16(out, static_cast<std::uint32_t>(name.size()));
    Put16(out, 0);                    // extra field
  };
  Bytes zip = "PK\x03\x04";
  common(&zip);
  zip += name + data;
  const auto central = static_cast<std::uint32_t>(zip.size());
  zip += "PK\x01\x02";
  Put16(&zip, 20);  // made by
  common(&zip);
  Put16(&zip, 0);   // comment
  Put16(&zip, 0);   // disk
  Put16(&zip, 0);   // internal attributes
  Put32(&zip, 0);   // external attributes
  Put32(&zip, 0);   // where the local header is
  zip += name;
  const auto centralSize = static_cast<std::uint32_t>(zip.size()) - central;
  zip += "PK\x05\x06";
  Put16(&zip, 0);
  Put16(&zip, 0);
  Put16(&zip, 1);
  Put16(&zip, 1);
  Put32(&zip, centralSize);
  Put32(&zip, central);
  Put16(&zip, 0);
  return zip;
}

struct DamageCase {
  const char* label;
  Bytes zip;
  bool damaged;
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.label; }

class ConvertDamaged : public zt::ScratchDir, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(ConvertDamaged, DamagedDataIsAFailureAndNothingIsWritten) {
  const DamageCase& c = GetParam();
  zt::WriteFile("in.zip", c.zip);
  const zt::RunResult r = zt::Run(ZIMOL_PATH, {"--no-progress", "convert", "in.zip", "out.zim"});
  if (!c.damaged) {
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const zt::RunResult x = zt::Run(ZIMOL_PATH, {"--no-progress", "extract", "-O", "out.zim"});
    EXPECT_EQ(x.status, 0) << x.err;
    EXPECT_EQ(x.out, "hello, world\n");
    return;
  }
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The reader's own words, then the member it was at, then the target not written.
  EXPECT_EQ(r.err.rfind("zimol: in.zip: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find(" (at its member a.txt)\nzimol: out.zim: not written\n"), std::string::npos) << r.err;
  EXPECT_FALSE(zt::Exists("out.zim"));
}

const std::string kData = "hello, world\n";

// A name that its zip says is UTF-8 and is not: libarchive gives no name for it, and the
// member cannot be stored; the run writes nothing, as for any member it refuses.
using ConvertUnreadableName = zt::ScratchDir;

TEST_F(ConvertUnreadableName, ANameThatCannotBeReadFailsTheRun) {
  zt::WriteFile("in.zip", Zip("caf\xe9", kData, 13, kData, false, 0x0800));
  const zt::RunResult r = zt::Run(ZIMOL_PATH, {"--no-progress", "convert", "in.zip", "out.zim"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("zimol: in.zip: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("\nzimol: out.zim: not written\n"), std::string::npos) << r.err;
  EXPECT_FALSE(zt::Exists("out.zim"));
}

INSTANTIATE_TEST_SUITE_P(
    Zips, ConvertDamaged,
    ::testing::Values(DamageCase{"Sound", Zip("a.txt", kData, 13, kData, false), false},
                      DamageCase{"SoundDeflated", Zip("a.txt", kData, 13, kData, true), false},
                      // A byte of the data changed: its checksum fails.
                      DamageCase{"ChecksumFails", Zip("a.txt", kData, 13, "jello, world\n", false), true},
                      // The data unpacks to fewer bytes than its headers tell.
                      DamageCase{"ShorterThanItsSize", Zip("a.txt", kData.substr(0, 9), 13, kData.substr(0, 9), true),
                                 true}),
    [](const ::testing::TestParamInfo<DamageCase>& info) { return std::string(info.param.label); });

}  // namespace
