// The rules every program shares, held against each other: what extraction refuses is
// exactly what `zimol check` calls unsafe, for zimolr and zimol alike; stored names that
// reach one file are reported as stored twice and extract to that one file; a header
// problem is said in the same words by every command; names are shown the same way in
// every message.
#include <filesystem>
#include <string>
#include <vector>

#include "member_names.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using zt::ArchiveSpec;

struct NameCase {
  std::string name;
  bool refused;
};

const std::vector<NameCase> kNames = {
    {"plain", false},       {"sub/x", false},       {"sub\\x", false},    {"./x", false},
    {"sub//x", false},      {"sub/./x", false},     {"..dots", false},    {"ab:c", false},
    {"", true},             {"/abs", true},         {"\\abs", true},      {"C:x", true},
    {"z:", true},           {"..", true},           {"a/../b", true},     {"a\\..\\b", true},
    {"dir/", true},         {"dir\\", true},        {".", true},          {"sub/.", true},
};

class Names : public zt::ScratchDir {};

// Each name alone in an archive: check reports it unsafe exactly when zimol extract and
// zimolr refuse it, and the library's rule says the same.
TEST_F(Names, ExtractRefusesExactlyWhatCheckCallsUnsafe) {
  for (const NameCase& c : kNames) {
    SCOPED_TRACE("name '" + c.name + "'");
    const fs::path here = dir_ / std::to_string(&c - kNames.data());
    fs::create_directories(here / "sub");
    fs::current_path(here);
    ArchiveSpec a;
    a.members = {{c.name, "data"}};
    zt::WriteFile("test.zim", zt::BuildArchive(a));

    EXPECT_EQ(zimol::CheckMemberName(c.name) != zimol::NameProblem::kNone, c.refused);
    const zt::RunResult check = zt::Run(ZIMOL_PATH, {"check", "test.zim"});
    EXPECT_EQ(check.out.find("unsafe name") != std::string::npos, c.refused) << check.out;
    const zt::RunResult extract = zt::Run(ZIMOL_PATH, {"extract", "test.zim"});
    EXPECT_EQ(extract.status, c.refused ? 1 : 0) << extract.err;
    const zt::RunResult zimolr = zt::Run(ZIMOLR_PATH);
    EXPECT_EQ(zimolr.status, c.refused ? 1 : 0) << zimolr.out << zimolr.err;
    EXPECT_EQ(zimolr.out.find("File written.") != std::string::npos, !c.refused) << zimolr.out;
    fs::current_path(dir_);
  }
}

// Names that reach one file: check names the first of them for each later one, and
// extraction leaves that one file holding the last.
TEST_F(Names, NamesReachingOneFileAreStoredTwice) {
  ArchiveSpec a;
  a.members = {{"sub/y", "1"}, {"sub/./y", "2"}, {"sub//y", "3"}, {"./sub/y", "4"}, {"sub\\y", "5"}, {"sub/z", "z"}};
  zt::WriteFile("test.zim", zt::BuildArchive(a));
  const zt::RunResult check = zt::Run(ZIMOL_PATH, {"check", "test.zim"});
  EXPECT_EQ(check.status, 1);
  EXPECT_EQ(check.out,
            "member 2 \"sub/./y\": name stored twice, first as member 1\n"
            "member 3 \"sub//y\": name stored twice, first as member 1\n"
            "member 4 \"./sub/y\": name stored twice, first as member 1\n"
            "member 5 \"sub\\y\": name stored twice, first as member 1\n");
  const zt::RunResult extract = zt::Run(ZIMOL_PATH, {"extract", "-C", ".", "test.zim"});
  EXPECT_EQ(extract.status, 0) << extract.err;
  EXPECT_EQ(zt::Snapshot(dir_ / "sub", dir_ / "sub"), (zt::Tree{{"y", "5"}, {"z", "z"}}));
}

// A file that is no archive: list and extract refuse it in the same words; check says
// what it says of every other file.
TEST_F(Names, HeaderProblemsInTheSameWords) {
  struct Bad {
    const char* label;
    zt::Bytes bytes;
    std::string words;
  };
  ArchiveSpec badSignature;
  badSignature.signature = 0x01BA;
  badSignature.members = {{"a", "a"}};
  const std::vector<Bad> bad = {
      {"short", "too short", "zimol: t.zim: not a ZIMOL archive: shorter than its header\n"},
      {"signature", zt::BuildArchive(badSignature), "zimol: t.zim: not a ZIMOL archive: no ZIMOL signature\n"},
      {"no members", zt::BuildArchive(ArchiveSpec{}), "zimol: t.zim: not a ZIMOL archive: its header counts no members\n"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.label);
    zt::WriteFile("t.zim", b.bytes);
    for (const char* command : {"list", "extract"}) {
      const zt::RunResult r = zt::Run(ZIMOL_PATH, {command, "t.zim"});
      EXPECT_EQ(r.status, 2) << command;
      EXPECT_EQ(r.err, b.words) << command;
    }
  }
}

// Control bytes and bytes that are not UTF-8 reach no message raw: every command shows
// them as octal escapes, a C1 control (a terminal's CSI) included.
TEST_F(Names, MessagesShowNamesEscaped) {
  const std::string name = "a\xC2\x9B" "b\x1B" "c\xFF/";
  ArchiveSpec a;
  a.members = {{name, "refused: it ends in a separator"}, {"ok", "ok"}};
  zt::WriteFile("test.zim", zt::BuildArchive(a));
  const std::string shown = "a\\302\\233b\\033c\\377/";
  const zt::RunResult extract = zt::Run(ZIMOL_PATH, {"extract", "test.zim"});
  EXPECT_EQ(extract.err, "zimol: " + shown + ": refused: a name that ends in a separator\n");
  const zt::RunResult check = zt::Run(ZIMOL_PATH, {"check", "test.zim"});
  EXPECT_EQ(check.out, "member 1 \"" + shown + "\": unsafe name: a name that ends in a separator\n");
  const zt::RunResult list = zt::Run(ZIMOL_PATH, {"list", "test.zim"});
  EXPECT_EQ(list.out, shown + "\nok\n");
  const zt::RunResult zimolr = zt::Run(ZIMOLR_PATH);
  EXPECT_EQ(zimolr.err, "zimolr: cannot create " + shown + ": a name that ends in a separator\n");
}

TEST(ShowName, EscapesWhatATerminalWouldTakeAsControl) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"plain/name.txt", "plain/name.txt"},
      {"caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},  // UTF-8 stays
      {"back\\slash", "back\\slash"},                            // the archives' separator stays
      {std::string("nul\0x", 5), "nul\\000x"},
      {"tab\tnl\ncr\r", "tab\\011nl\\012cr\\015"},
      {"del\x7F", "del\\177"},
      {"c1\xC2\x80\xC2\x9F", "c1\\302\\200\\302\\237"},  // U+0080 and U+009F
      {"c1 edge\xC2\xA0", "c1 edge\xC2\xA0"},            // U+00A0 is no control
      {"lone\x80\xBF", "lone\\200\\277"},
      {"overlong\xC0\xAF", "overlong\\300\\257"},
      {"surrogate\xED\xA0\x80", "surrogate\\355\\240\\200"},
      {"cut\xE2\x82", "cut\\342\\202"},
      {"past\xF4\x90\x80\x80", "past\\364\\220\\200\\200"},
  };
  for (const Case& c : cases) EXPECT_EQ(zimol::ShowName(c.in), c.out) << zimol::ShowName(c.in);
}

TEST(MemberPath, SeparatorsAndEmptyComponents) {
  EXPECT_EQ(zimol::MemberPath("DOCS\\README.TXT"), "DOCS/README.TXT");
  EXPECT_EQ(zimol::MemberPath("./a//b/./c"), "a/b/c");
  EXPECT_TRUE(zimol::ExtractsAsStored("a/b/c"));
  EXPECT_FALSE(zimol::ExtractsAsStored("a\\b"));
  EXPECT_FALSE(zimol::ExtractsAsStored("./a"));
  EXPECT_FALSE(zimol::ExtractsAsStored("a/../b"));
}

// ExtractsAsStored answers without making the path: the same as asking whether the name
// is sound and MemberPath gives it back as it is.
TEST(MemberPath, ExtractsAsStoredIsMemberPathUnchanged) {
  const struct {
    const char* name;
    bool extracts;
  } cases[] = {
      {"a", true},         {"a/b/c", true},     {"a/.b", true},     {"a/..b", true},    {"..a/b", true},
      {"a/ /b", true},     {"a b/c.d", true},   {"a//b", false},    {"a/./b", false},   {"a/.", false},
      {"a/b/", false},     {".", false},        {"./a", false},     {"a\\b", false},   {"a/b\\c", false},
      {"\\a", false},     {"a\\", false},     {"", false},        {"/a", false},      {"c:/a", false},
      {"a/../b", false},   {"a//", false},      {"a/.//b", false},
  };
  for (const auto& c : cases) {
    const std::string_view name = c.name;
    const bool asDefined =
        zimol::CheckMemberName(name) == zimol::NameProblem::kNone && zimol::MemberPath(name) == name;
    EXPECT_EQ(asDefined, c.extracts) << name;
    EXPECT_EQ(zimol::ExtractsAsStored(name), c.extracts) << name;
  }
}

}  // namespace
