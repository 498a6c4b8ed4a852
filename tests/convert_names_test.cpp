// zimol convert of a ZIMOL archive whose member's name is not UTF-8, run for real in a
// scratch folder, to the kinds that tell a name's character set: a zip takes the name as
// its bytes (without the flag that says UTF-8) and gives it back so; 7z, which holds
// names in Unicode, cannot hold it, and the member is left out and named, the rest
// written.
#include <cstdint>
#include <string>

#include "support.h"

namespace {

const std::string kLatin1 = "caf\xe9";  // "cafe" with an acute accent, in ISO 8859-1

zt::Bytes Archive() {
  zt::ArchiveSpec a;
  a.members = {{"ok.txt", "fine\n"}, {kLatin1, "latin-1 name\n"}};
  return zt::BuildArchive(a);
}

using ConvertNames = zt::ScratchDir;

TEST_F(ConvertNames, ZipTakesANameNotUtf8AsItsBytesWithoutTheUtf8Flag) {
  zt::WriteFile("in.zim", Archive());
  const zt::RunResult r = zt::Run(ZIMOL_PATH, {"--no-progress", "convert", "in.zim", "out.zip"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Each local header's general purpose flags: bit 11 tells a UTF-8 name.
  const zt::Bytes zip = zt::ReadFile("out.zip");
  int found = 0;
  for (std::size_t at = zip.find("PK\x03\x04"); at != std::string::npos; at = zip.find("PK\x03\x04", at + 4)) {
    if (zip.substr(at + 30, zt::U16At(zip, at + 26)) != kLatin1) continue;
    EXPECT_EQ(zt::U16At(zip, at + 6) & 0x0800, 0);
    ++found;
  }
  EXPECT_EQ(found, 1);
  // Back to a ZIMOL archive: the same name, byte for byte.
  const zt::RunResult back = zt::Run(ZIMOL_PATH, {"--no-progress", "convert", "out.zip", "back.zim"});
  ASSERT_EQ(back.status, 0) << back.err;
  const zt::RunResult x = zt::Run(ZIMOL_PATH, {"--no-progress", "extract", "-O", "back.zim", kLatin1});
  EXPECT_EQ(x.status, 0) << x.err;
  EXPECT_EQ(x.out, "latin-1 name\n");
}

TEST_F(ConvertNames, SevenZipLeavesOutANameNotUtf8AndNamesIt) {
  zt::WriteFile("in.zim", Archive());
  const zt::RunResult r = zt::Run(ZIMOL_PATH, {"--no-progress", "convert", "in.zim", "out.7z"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zimol: caf\\351: cannot be written: its name is not UTF-8, as 7z's names must be\n");
  // The rest is written; read back, only it is there.
  const zt::RunResult back = zt::Run(ZIMOL_PATH, {"--no-progress", "convert", "out.7z", "back.zim"});
  ASSERT_EQ(back.status, 0) << back.err;
  const zt::RunResult list = zt::Run(ZIMOL_PATH, {"--no-progress", "list", "back.zim"});
  EXPECT_EQ(list.out, "ok.txt\n");
}

}  // namespace
