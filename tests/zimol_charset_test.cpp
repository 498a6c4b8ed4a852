// --charset: names stored in an archive's own code page, as the systems the archives come
// from store them. A UTF-8 tree packed with --charset stores the code page's bytes (held
// against the code page's table), and comes back name for name and byte for byte with
// the same option; list, check and the MEMBERs given take the converted names.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support.h"

namespace {

namespace fs = std::filesystem;

struct CodePage {
  const char* name;
  // UTF-8 file names, and the bytes each is stored as.
  std::vector<std::pair<std::string, std::string>> names;
};

const std::vector<CodePage> kCodePages = {
    {"CP850",
     {{"CAF\xC3\x89.TXT", "CAF\x90.TXT"},
      {"\xC3\xBC" "ber", "\x81" "ber"},
      {"Stra\xC3\x9F" "e", "Stra\xE1" "e"},
      {"box/\xE2\x95\x94\xE2\x95\x90\xE2\x95\x97", "box/\xC9\xCD\xBB"},
      {"caf\xC3\xA9/plain", "caf\x82/plain"}}},
    {"CP437",
     {{"caf\xC3\xA9", "caf\x82"}, {"\xC3\xBC" "ber", "\x81" "ber"}, {"\xE2\x95\x94\xE2\x95\x90", "\xC9\xCD"}}},
    {"CP866",
     {{"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", "\x8F\xE0\xA8\xA2\xA5\xE2"},
      {"\xE2\x95\x94\xE2\x95\x90\xE2\x95\x97", "\xC9\xCD\xBB"}}},
};

class Charset : public zt::ScratchDir, public ::testing::WithParamInterface<CodePage> {};

TEST_P(Charset, TreeRoundTripsThroughTheCodePage) {
  const CodePage& cp = GetParam();
  for (const auto& [utf8, stored] : cp.names) {
    fs::create_directories((fs::path("tree") / utf8).parent_path());
    zt::WriteFile(fs::path("tree") / utf8, "data of " + utf8);
  }
  zt::RunResult r = zt::Run(ZIMOL_PATH, {"create", "--charset", cp.name, "a.zim", "tree"});
  ASSERT_EQ(r.status, 0) << r.err;

  // The stored names are the code page's bytes.
  r = zt::Run(ZIMOL_PATH, {"list", "-0", "a.zim"});
  std::vector<std::string> expected;
  for (const auto& [utf8, stored] : cp.names) expected.push_back("tree/" + stored);
  std::sort(expected.begin(), expected.end());
  std::string listed;
  for (const std::string& n : expected) listed += n + std::string(1, '\0');
  EXPECT_EQ(r.out, listed);

  // With the option, every command takes the names as UTF-8.
  EXPECT_EQ(zt::Run(ZIMOL_PATH, {"check", "--charset", cp.name, "a.zim"}).status, 0);
  fs::create_directory("out");
  r = zt::Run(ZIMOL_PATH, {"extract", "--charset", cp.name, "-C", "out", "a.zim"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(zt::Snapshot("out/tree", "out/tree"), zt::Snapshot("tree", "tree"));
  const std::string& first = cp.names[0].first;
  r = zt::Run(ZIMOL_PATH, {"list", "--charset", cp.name, "a.zim", "tree/" + first});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "tree/" + first + "\n");
}

INSTANTIATE_TEST_SUITE_P(, Charset, ::testing::ValuesIn(kCodePages),
                         [](const auto& info) { return std::string(info.param.name); });

class CharsetErrors : public zt::ScratchDir {};

// A character the code page lacks: the path is named, and nothing is written.
TEST_F(CharsetErrors, MissingCharacterRefusedWhenPacking) {
  zt::WriteFile("price \xE2\x82\xAC", "euro");
  zt::WriteFile("fine", "fine");
  const zt::RunResult r = zt::Run(ZIMOL_PATH, {"create", "--charset", "CP850", "a.zim", "fine", "price \xE2\x82\xAC"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("price \xE2\x82\xAC: a character CP850 lacks, cannot pack"), std::string::npos) << r.err;
  EXPECT_FALSE(zt::Exists("a.zim"));
}

// A stored name that does not convert is told for that member, the rest still done.
TEST_F(CharsetErrors, StoredNameThatDoesNotConvert) {
  zt::ArchiveSpec a;
  a.members = {{"cut\x82", "a lead byte with nothing after it"}, {"ok", "ok"}};
  zt::WriteFile("a.zim", zt::BuildArchive(a));
  zt::RunResult r = zt::Run(ZIMOL_PATH, {"list", "--charset", "CP932", "a.zim"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "cut\\202\nok\n");
  EXPECT_EQ(r.err, "zimol: cut\\202: its name does not convert from CP932\n");
  r = zt::Run(ZIMOL_PATH, {"extract", "--charset", "CP932", "a.zim"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zimol: cut\\202: refused: its name does not convert from CP932\n");
  EXPECT_EQ(zt::ReadFile("ok"), "ok");
  r = zt::Run(ZIMOL_PATH, {"check", "--charset", "CP932", "a.zim"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "member 1 \"cut\\202\": its name does not convert from CP932\n");
}

// --json gives the converted name, and the stored bytes whenever they differ.
TEST_F(CharsetErrors, JsonGivesBothNames) {
  zt::ArchiveSpec a;
  a.members = {{"CAF\x90.TXT", "x"}, {"plain", "y"}};
  zt::WriteFile("a.zim", zt::BuildArchive(a));
  const zt::RunResult r = zt::Run(ZIMOL_PATH, {"list", "--json", "--charset", "CP850", "a.zim"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find(R"({"name":"CAF)" "\xC3\x89" R"(.TXT","name_hex":"434146902e545854","offset":0,"size":1})"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(R"({"name":"plain","offset":1,"size":1})"), std::string::npos) << r.out;
}

TEST_F(CharsetErrors, UnknownCharsetIsAUsageError) {
  zt::WriteFile("a.zim", zt::BuildArchive(zt::ArchiveSpec{}));
  for (const char* command : {"list", "extract", "check", "create", "append", "delete"}) {
    std::vector<std::string> args{command, "--charset", "NO-SUCH-CODE-PAGE", "a.zim"};
    if (std::string(command) != "check") args.push_back("x");
    const zt::RunResult r = zt::Run(ZIMOL_PATH, args);
    EXPECT_EQ(r.status, 2) << command;
    EXPECT_NE(r.err.find("--charset: no character set 'NO-SUCH-CODE-PAGE' is known"), std::string::npos) << r.err;
  }
}

}  // namespace
