// The mount library's decisions, each on small fixtures of its own, without a mount: the
// -o words, the mount table read from a text, the absolute path a mount is known by, the
// tree built from an archive's table and what it leaves out, the attributes and figures
// the volume shows, what a read takes from the archive, the tree of several archives
// over one another and the versions of repeated names, which files go to the kernel
// ahead of their reads, where a listing goes on, the capabilities asked of the kernel,
// and libfuse's words made into lines. zimol_mount_test mounts for real.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>
#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "mount_fuse.h"
#include "mount_index.h"
#include "mount_options.h"
#include "mount_session.h"
#include "mount_table.h"
#include "mount_volume.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
namespace m = zimol::mount;
using m::Index;
using m::kNoNode;
using m::kRoot;
using m::NodeId;

// --- The -o words ----------------------------------------------------------------------

TEST(MountWords, IdNumbers) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> id;
  };
  const std::vector<Case> cases = {
      {"0", 0u},
      {"1000", 1000u},
      {"0000000001", 1u},           // ten digits, leading zeros
      {"4294967294", 4294967294u},  // the last
      {"4294967295", std::nullopt},  // means no user
      {"9999999999", std::nullopt},
      {"00000000001", std::nullopt},  // eleven digits
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1x", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(m::IdNumber(c.text), c.id) << "'" << c.text << "'";
}

struct WordsCase {
  const char* label;
  std::vector<std::string> given;
  std::optional<uid_t> uid;
  std::optional<gid_t> gid;
  std::vector<std::string> lists;
  m::MountWords::Bad bad = m::MountWords::kNone;
  std::string badValue;
};

class MountWordsTest : public ::testing::TestWithParam<WordsCase> {};

TEST_P(MountWordsTest, TakesUidAndGidAndPassesTheRest) {
  const WordsCase& c = GetParam();
  const m::MountWords w = m::TakeMountWords(c.given);
  EXPECT_EQ(w.bad, c.bad);
  EXPECT_EQ(w.badValue, c.badValue);
  EXPECT_EQ(w.uid, c.uid);
  EXPECT_EQ(w.gid, c.gid);
  EXPECT_EQ(w.lists, c.lists);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, MountWordsTest,
    ::testing::Values(
        WordsCase{"None", {}, {}, {}, {}, m::MountWords::kNone, ""},
        WordsCase{"OthersAsGiven", {"allow_other,max_read=4096", "ro"}, {}, {}, {"allow_other,max_read=4096", "ro"}, m::MountWords::kNone, ""},
        WordsCase{"OwnerTakenOut", {"allow_other,uid=5", "gid=7,ro"}, 5u, 7u, {"allow_other", "ro"}, m::MountWords::kNone, ""},
        WordsCase{"ListOfOwnerOnlyGoes", {"uid=0,gid=0"}, 0u, 0u, {}, m::MountWords::kNone, ""},
        WordsCase{"LastWins", {"uid=1", "uid=2,gid=3,gid=4"}, 2u, 4u, {}, m::MountWords::kNone, ""},
        // A comma after a backslash is part of the option, as libfuse cuts it.
        WordsCase{"EscapedComma", {"fsname=a\\,uid=1,b"}, {}, {}, {"fsname=a\\,uid=1,b"}, m::MountWords::kNone, ""},
        WordsCase{"EscapedBackslash", {"x=a\\\\,uid=9"}, 9u, {}, {"x=a\\\\"}, m::MountWords::kNone, ""},
        WordsCase{"TrailingBackslash", {"x=a\\"}, {}, {}, {"x=a\\"}, m::MountWords::kNone, ""},
        WordsCase{"NotTheOwner", {"xuid=1,uidx=2"}, {}, {}, {"xuid=1,uidx=2"}, m::MountWords::kNone, ""},
        WordsCase{"UidNoNumber", {"allow_other,uid=x"}, {}, {}, {}, m::MountWords::kBadUid, "x"},
        WordsCase{"GidEmpty", {"ro", "gid="}, {}, {}, {}, m::MountWords::kBadGid, ""},
        WordsCase{"GidPastTheLast", {"uid=1,gid=4294967295"}, {}, {}, {}, m::MountWords::kBadGid, "4294967295"},
        WordsCase{"FirstBadOneTold", {"uid=-1,gid=x"}, {}, {}, {}, m::MountWords::kBadUid, "-1"}),
    [](const ::testing::TestParamInfo<WordsCase>& info) { return std::string(info.param.label); });

TEST(MountWords, SessionWordsPutOursAroundTheUsers) {
  EXPECT_EQ(m::OptionValue("plain"), "plain");
  EXPECT_EQ(m::OptionValue("a,b\\c"), "a\\,b\\\\c");
  EXPECT_EQ(m::SessionWords("/x/a,b.zim", {"allow_other", "max_read=4096,ro"}),
            (std::vector<std::string>{"zimol", "-o", "fsname=/x/a\\,b.zim", "-o", "allow_other", "-o",
                                      "max_read=4096,ro", "-o", "ro,default_permissions,subtype=zimol"}));
  EXPECT_EQ(m::SessionWords("/a.zim", {}),
            (std::vector<std::string>{"zimol", "-o", "fsname=/a.zim", "-o", "ro,default_permissions,subtype=zimol"}));
}

// --- The table of mounts ---------------------------------------------------------------

TEST(MountTable, Unescape) {
  struct Case {
    const char* text;
    std::string plain;
  };
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"a\\040b", "a b"},
      {"\\011tab\\012", "\ttab\n"},
      {"back\\134slash", "back\\slash"},
      {"\\400", "\\400"},  // past a byte: left as it is
      {"\\089", "\\089"},  // no octal digit
      {"end\\04", "end\\04"},  // too short
      {"\\", "\\"},
  };
  for (const Case& c : cases) EXPECT_EQ(m::Unescape(c.text), c.plain) << c.text;
}

TEST(MountTable, FindsZimolMountsByTheirPoint) {
  const std::string table =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "40 22 0:45 / /home/u/m\\040space rw,nosuid,nodev,relatime shared:2 - fuse.zimol /home/u/a.zim "
      "ro,user_id=0,group_id=0\n"
      "41 22 0:46 / /home/u/other rw,nosuid shared:3 - fuse.sshfs host: rw\n"
      "42 22 0:47 / /home/u/plain rw - fuse.zimol /a.zim ro\n"
      "43 22 0:48 / /home/u/broken rw shared:4\n"
      "44 22 0:49 / /home/u/tagged rw shared:5 master:6 - fuse.zimol x ro\n"
      "45 22 0:50 /home/u/root /elsewhere rw - fuse.zimol x ro\n"
      "46 22 0:51 / /home/u/fuse rw - fuse /dev/fuse ro\n"
      "47 22 0:52 / /home/u/last rw - fuse.zimol x ro";  // no line end
  struct Case {
    const char* where;
    bool mounted;
  };
  const std::vector<Case> cases = {
      {"/home/u/m space", true},
      {"/home/u/m\\040space", false},
      {"/home/u/other", false},   // another type
      {"/home/u/plain", true},    // no optional fields
      {"/home/u/broken", false},  // no type
      {"/home/u/tagged", true},
      {"/home/u/root", false},    // a root, not a point
      {"/home/u/fuse", false},
      {"/home/u/last", true},
      {"/home/u", false},
      {"/", false},
  };
  for (const Case& c : cases) EXPECT_EQ(m::IsZimolMountIn(table, c.where), c.mounted) << c.where;
  EXPECT_FALSE(m::IsZimolMountIn("", "/"));
}

class MountPathTest : public zt::ScratchDir {};

TEST_F(MountPathTest, AbsolutePathResolvesTheFolderNotTheLeaf) {
  fs::create_directories("d/e");
  fs::create_directory_symlink("d", "link");
  const std::string here = fs::canonical(".").string();
  struct Case {
    std::string given;
    std::string absolute;
  };
  const std::vector<Case> cases = {
      {"d", here + "/d"},
      {"d/", here + "/d"},
      {"d//", here + "/d"},
      {"./d", here + "/d"},
      {"d/.", here + "/d"},
      {".", here},
      {"link", here + "/link"},        // the leaf is not followed
      {"link/e", here + "/d/e"},       // its folder is
      {"missing", here + "/missing"},  // a leaf need not be there
      {here + "/d/e", here + "/d/e"},
      {"/", "/"},
      {"none/x", "none/x"},  // its folder is not there: as given
  };
  for (const Case& c : cases) EXPECT_EQ(m::AbsolutePath(c.given), c.absolute) << c.given;
}

// Nothing of zimol's mounted there, or nothing there at all: nothing to unmount.
TEST_F(MountPathTest, UnmountOfWhatIsNoMountTellsSo) {
  fs::create_directory("m");
  EXPECT_EQ(m::Unmount("m", false).status, m::UnmountOutcome::kNotMounted);
  EXPECT_EQ(m::Unmount("none", true).status, m::UnmountOutcome::kNotMounted);
}

// --- The tree of an archive's table ----------------------------------------------------

// Every node from the root, depth first in listing order: "path/" for a folder,
// "path@position+size" for a file.
void Walk(const Index& index, NodeId folder, const std::string& prefix, std::vector<std::string>& out) {
  for (NodeId id = index.FirstChild(folder); id != kNoNode; id = index.Next(id)) {
    const std::string path = prefix + std::string(index.Name(id));
    if (index.IsFolder(id)) {
      out.push_back(path + "/");
      Walk(index, id, path + "/", out);
    } else {
      out.push_back(path + "@" + std::to_string(index.Position(id)) + "+" + std::to_string(index.Size(id)));
    }
  }
}

zt::ArchiveSpec Members(std::vector<zt::MemberSpec> members) {
  zt::ArchiveSpec a;
  a.members = std::move(members);
  return a;
}

struct BuildCase {
  const char* label;
  zt::ArchiveSpec archive;
  const char* charset;                // nullptr: the names as stored
  std::vector<std::string> leftOut;   // "name: why", in table order
  m::TableRead::Status status;
  std::uint32_t read;
  std::vector<std::string> tree;
};

// The data of the members of an archive of n members starts here.
constexpr std::uint32_t DataAt(std::uint32_t n) { return 368 + 272 * n; }

std::vector<BuildCase> BuildCases() {
  zt::ArchiveSpec past = Members({{"kept", "kept"}, {"gone/far", "x"}, {"kept", "y"}});
  past.members[1].offset = 1000;
  past.members[2].size = 100;
  // The header counts five members, the file holds two: by the count of five their data
  // lies past the end of the file (32 bits of a position never come round into the
  // table), so both are told; the table is cut short.
  zt::ArchiveSpec cut = Members({{"one", "1"}, {"two", "2"}});
  cut.files = 5;
  cut.members[0].offset = (std::int64_t{1} << 32) - 272 * 3;
  cut.members[1].offset = cut.members[0].offset + 1;
  return {
      {"Nested",
       Members({{"a/b", "bee"}, {"c", "sea"}, {"a/b", "bay"}, {"/abs", "x"}, {"c/d", "in the way"}}),
       nullptr,
       {"/abs: an absolute name", "c/d: 'c' on its path is not a folder"},
       m::TableRead::kWhole,
       5,
       {"a/", "a/b@" + std::to_string(DataAt(5) + 6) + "+3", "c@" + std::to_string(DataAt(5) + 3) + "+3"}},
      {"DataPastTheEnd",
       past,
       nullptr,
       {"gone/far: its data runs past the end of the archive", "kept: its data runs past the end of the archive"},
       m::TableRead::kWhole,
       3,
       {"kept@" + std::to_string(DataAt(3)) + "+4", "gone/"}},
      {"TableCutShort",
       cut,
       nullptr,
       {"one: its data runs past the end of the archive", "two: its data runs past the end of the archive"},
       m::TableRead::kCutShort,
       2,
       {}},
      {"Converted",
       Members({{"CAF\x90.TXT", "cafe"}, {"DIR\\\x81" "BER", "uber"}}),
       "CP850",
       {},
       m::TableRead::kWhole,
       2,
       {"CAF\xC3\x89.TXT@" + std::to_string(DataAt(2)) + "+4", "DIR/", "DIR/\xC3\xBC" "BER@" + std::to_string(DataAt(2) + 4) + "+4"}},
      {"Unconverted",
       Members({{"caf\x82", "x"}, {"ok", "y"}}),
       "ASCII",
       {"caf\x82: unconverted"},
       m::TableRead::kWhole,
       2,
       {"ok@" + std::to_string(DataAt(2) + 1) + "+1"}},
  };
}

// A scratch folder with an archive written and opened in it.
class ArchiveTest : public zt::ScratchDir {
 protected:
  // The archive's handle, its header read.
  PZIMOL_INFO Open(const zt::ArchiveSpec& layout) {
    zt::WriteFile("t.zim", zt::BuildArchive(layout));
    info_ = zimol::OpenArchiveHandle("t.zim");
    EXPECT_NE(info_, nullptr);
    if (info_ != nullptr) {
      EXPECT_EQ(zimol::LoadHeader(info_), zimol::OpenStatus::kOpened);
    }
    return info_;
  }
  void TearDown() override {
    if (info_ != nullptr) zimol::CloseArchive(info_);
    zt::ScratchDir::TearDown();
  }
  PZIMOL_INFO info_ = nullptr;
};

class BuildIndexTest : public ArchiveTest, public ::testing::WithParamInterface<BuildCase> {};

TEST_P(BuildIndexTest, BuildsTheTreeAndTellsWhatItLeavesOut) {
  const BuildCase& c = GetParam();
  const PZIMOL_INFO info = Open(c.archive);
  ASSERT_NE(info, nullptr);
  std::unique_ptr<zimol::Charset> charset;
  if (c.charset != nullptr) {
    std::string error;
    charset = zimol::Charset::Open(c.charset, &error);
    ASSERT_NE(charset, nullptr) << error;
  }
  Index index;
  std::vector<std::string> leftOut;
  const m::TableRead read = m::BuildIndex(info, charset.get(), index, [&](const m::LeftOut& member) {
    leftOut.push_back(std::string(member.name) + ": " +
                      (member.unconverted ? std::string("unconverted") : zimol::DescribePlaced(member.placed)));
  });
  EXPECT_EQ(leftOut, c.leftOut);
  EXPECT_EQ(read.status, c.status);
  EXPECT_EQ(read.read, c.read);
  EXPECT_EQ(read.members, c.archive.files < 0 ? c.archive.members.size() : static_cast<std::size_t>(c.archive.files));
  EXPECT_EQ(read.error, 0);
  std::vector<std::string> tree;
  Walk(index, kRoot, "", tree);
  EXPECT_EQ(tree, c.tree);
}

INSTANTIATE_TEST_SUITE_P(Archives, BuildIndexTest, ::testing::ValuesIn(BuildCases()),
                         [](const ::testing::TestParamInfo<BuildCase>& info) { return std::string(info.param.label); });

// Memory that runs out while the tree is built, here in the sink, ends it with a value,
// never an exception; without a sink the members left out go untold.
TEST_F(ArchiveTest, MemoryThatRunsOutIsTold) {
  const PZIMOL_INFO info = Open(Members({{"/abs", "x"}, {"b", "y"}}));
  ASSERT_NE(info, nullptr);
  Index index;
  EXPECT_EQ(m::BuildIndex(info, nullptr, index, [](const m::LeftOut&) { throw std::bad_alloc(); }).status,
            m::TableRead::kNoMemory);
  Index quiet;
  const m::TableRead read = m::BuildIndex(info, nullptr, quiet, {});
  EXPECT_EQ(read.status, m::TableRead::kWhole);
  EXPECT_EQ(quiet.Count(), 2u);
}

// --- Several archives over one another ----------------------------------------------------

// Every node from the root, depth first in listing order: "path/#layer" for a folder,
// "path@position+size#layer" for a file.
void WalkLayers(const Index& index, NodeId folder, const std::string& prefix, std::vector<std::string>& out) {
  for (NodeId id = index.FirstChild(folder); id != kNoNode; id = index.Next(id)) {
    const std::string path = prefix + std::string(index.Name(id));
    EXPECT_EQ(m::PathOf(index, id), path);
    const std::string layer = "#" + std::to_string(index.Layer(id));
    if (index.IsFolder(id)) {
      out.push_back(path + "/" + layer);
      WalkLayers(index, id, path + "/", out);
    } else {
      out.push_back(path + "@" + std::to_string(index.Position(id)) + "+" + std::to_string(index.Size(id)) + layer);
    }
  }
}

// Archives written and opened in a scratch folder, one after another.
class LayersTest : public zt::ScratchDir {
 protected:
  PZIMOL_INFO Open(const zt::ArchiveSpec& layout) {
    const std::string name = "l" + std::to_string(infos_.size()) + ".zim";
    zt::WriteFile(name, zt::BuildArchive(layout));
    PZIMOL_INFO info = zimol::OpenArchiveHandle(name.c_str());
    EXPECT_NE(info, nullptr);
    if (info == nullptr) return nullptr;
    infos_.push_back(info);
    EXPECT_EQ(zimol::LoadHeader(info), zimol::OpenStatus::kOpened);
    return info;
  }
  void TearDown() override {
    for (PZIMOL_INFO info : infos_) zimol::CloseArchive(info);
    zt::ScratchDir::TearDown();
  }
  std::vector<PZIMOL_INFO> infos_;
};

// Each archive a layer over the ones before, each file where its data lies in its own
// archive, what is left out and what a later archive takes the place of told at its turn
// with its layer; with versions kept, every member of each repeated name shown beside it.
TEST_F(LayersTest, EachArchiveOverTheOnesBefore) {
  const std::vector<zt::ArchiveSpec> layouts = {
      Members({{"x", "x0"}, {"d/a", "a0"}, {"r", "r0"}, {"/abs", "no"}}),
      Members({{"x/y", "y1"}, {"d/a", "a1!"}, {"r", "r1"}, {"q", "q1"}}),
      // d is the third's folder once d/e is in it: within one archive the earlier stays.
      Members({{"x", "x2"}, {"r", "r2"}, {"d/e", "e2"}, {"d", "no"}}),
  };
  for (const bool versions : {false, true}) {
    SCOPED_TRACE(versions ? "with versions" : "without");
    Index index;
    m::Versions kept;
    std::vector<std::string> told;
    for (std::size_t layer = 0; layer < layouts.size(); ++layer) {
      const PZIMOL_INFO info = Open(layouts[layer]);
      ASSERT_NE(info, nullptr);
      const m::TableRead read = m::AddLayer(info, nullptr, static_cast<m::LayerId>(layer), index,
                                            versions ? &kept : nullptr, [&](const m::LeftOut& member) {
                                              const zimol::Placed& p = member.placed;
                                              if (!p.covered.empty()) {
                                                told.push_back(std::to_string(p.coveredLayer) + " " + p.covered +
                                                               (p.coveredFolder ? "/" : "") + " under " +
                                                               std::to_string(member.layer));
                                              }
                                              if (member.left()) {
                                                told.push_back(std::to_string(member.layer) + " " +
                                                               std::string(member.name) + ": " +
                                                               zimol::DescribePlaced(p));
                                              }
                                            });
      EXPECT_EQ(read.status, m::TableRead::kWhole);
    }
    if (versions) kept.Show(index, {});
    index.Seal();
    EXPECT_EQ(told, (std::vector<std::string>{"0 /abs: an absolute name", "0 x under 1", "1 x/ under 2",
                                              "2 d: a folder of that name is there"}));
    std::vector<std::string> tree;
    WalkLayers(index, kRoot, "", tree);
    // Every archive holds four members: their data starts at the same place in each.
    const auto at = [](std::uint32_t offset, std::uint32_t size, int layer) {
      return "@" + std::to_string(DataAt(4) + offset) + "+" + std::to_string(size) + "#" + std::to_string(layer);
    };
    std::vector<std::string> expected = {"d/#2", "d/a" + at(2, 3, 1), "d/e" + at(4, 2, 2), "r" + at(2, 2, 2),
                                         "q" + at(7, 2, 1), "x" + at(0, 2, 2)};
    if (versions) {
      expected.insert(expected.begin() + 3, {"d/a.versions/#1", "d/a.versions/1" + at(2, 2, 0),
                                             "d/a.versions/2" + at(2, 3, 1)});
      expected.insert(expected.end(), {"r.versions/#2", "r.versions/1" + at(4, 2, 0), "r.versions/2" + at(5, 2, 1),
                                       "r.versions/3" + at(2, 2, 2)});
    }
    EXPECT_EQ(tree, expected);
    for (PZIMOL_INFO info : infos_) zimol::CloseArchive(info);
    infos_.clear();
  }
}

// The versions of a file shown only where they can be: not where a member holds their
// name, nor where it would be too long, nor for a file gone under a later folder.
TEST(Versions, ShownWhereTheyCanBe) {
  Index index;
  m::Versions kept;
  const std::string longest(246, 'n');  // with ".versions", 255 bytes
  const std::string longer(247, 'o');
  struct In {
    std::string name;
    m::LayerId layer;
    std::uint32_t position;
  };
  const std::vector<In> members = {{"a", 0, 1},      {"a", 0, 2},       {"t", 0, 3},           {"t", 1, 4},
                                   {"t.versions", 1, 5}, {longest, 0, 6}, {longest, 1, 7},    {longer, 0, 8},
                                   {longer, 1, 9},   {"g", 0, 10},      {"g", 0, 11},          {"g/h", 1, 12},
                                   {"once", 1, 13},  {"a", 2, 14}};
  for (const In& in : members) kept.Keep(index.Add(in.name, in.position, in.position * 10, true, in.layer));
  std::vector<std::string> notShown;
  kept.Show(index, [&](NodeId file, m::Versions::NotShown why) {
    notShown.push_back(m::PathOf(index, file) + ": " + std::to_string(why));
  });
  EXPECT_EQ(notShown, (std::vector<std::string>{"t: 0", longer + ": 1"}));
  std::vector<std::string> tree;
  WalkLayers(index, kRoot, "", tree);
  EXPECT_EQ(tree, (std::vector<std::string>{"a@14+140#2", "t@4+40#1", "t.versions@5+50#1", longest + "@7+70#1",
                                            longer + "@9+90#1", "g/#1", "g/h@12+120#1", "once@13+130#1",
                                            "a.versions/#2", "a.versions/1@1+10#0", "a.versions/2@2+20#0",
                                            "a.versions/3@14+140#2", longest + ".versions/#1",
                                            longest + ".versions/1@6+60#0", longest + ".versions/2@7+70#1"}));
}

// Each node shows the times of its layer's archive, each read goes to its file's archive,
// and the figures are of every archive.
TEST(LayeredVolume, TimesReadsAndFigures) {
  m::Volume v;
  ASSERT_TRUE(v.index.Add("d/f", 100, 10, true, 0).ok());
  ASSERT_TRUE(v.index.Add("g", 200, 20, true, 1).ok());
  ASSERT_TRUE(v.index.Add("d/h", 300, 30, true, 2).ok());
  ASSERT_TRUE(v.index.Add("lost", 400, 40, true, 3).ok());
  v.index.Seal();
  for (int layer = 0; layer < 3; ++layer) {
    m::Source source;
    source.archive = 10 + layer;
    source.times.st_mtim = {1000 + layer, 0};
    source.times.st_size = 4096 * (layer + 1) - 1;
    v.layers.push_back(source);
  }
  const NodeId d = v.index.Find(kRoot, "d");
  struct Case {
    const char* path;
    NodeId id;
    std::time_t seconds;
    std::uint64_t at;
    m::LayerId layer;
  };
  const std::vector<Case> cases = {{"d", d, 1002, 0, 2},
                                   {"d/f", v.index.Find(d, "f"), 1000, 100, 0},
                                   {"g", v.index.Find(kRoot, "g"), 1001, 200, 1},
                                   {"d/h", v.index.Find(d, "h"), 1002, 300, 2}};
  for (const Case& c : cases) {
    EXPECT_EQ(m::Attributes(v, c.id).st_mtim.tv_sec, c.seconds) << c.path;
    const m::ReadSpan span = m::SpanOf(v.index, c.id, 5, 0);
    if (v.index.IsFolder(c.id)) {
      EXPECT_EQ(span.error, EISDIR) << c.path;
      continue;
    }
    EXPECT_EQ(span.at, c.at) << c.path;
    EXPECT_EQ(span.layer, c.layer) << c.path;
    ASSERT_NE(m::SourceOf(v, c.id), nullptr) << c.path;
    EXPECT_EQ(m::SourceOf(v, c.id)->archive, 10 + c.layer) << c.path;
  }
  // A layer the volume has no archive of is read from none.
  EXPECT_EQ(m::SourceOf(v, v.index.Find(kRoot, "lost")), nullptr);
  EXPECT_EQ(m::Attributes(v, v.index.Find(kRoot, "lost")).st_mtim.tv_sec, 0);
  EXPECT_EQ(m::Figures(v).f_blocks, 6u);  // 4095 + 8191 + 12287 bytes
  EXPECT_EQ(m::Figures(v).f_files, 6u);
}

// Nodes gone under a later archive's are passed over as folders are.
TEST(ReadAhead, GoneNodesPassedOver) {
  Index index;
  for (const char* name : {"0", "1", "2", "3"}) ASSERT_TRUE(index.Add(name, 0, 10, true, 0).ok());
  ASSERT_TRUE(index.Add("1/x", 0, 10, true, 1).ok());  // 1 (node 3) gone; folder 6, file 7
  std::vector<NodeId> handed;
  const NodeId to = m::HandAhead(index, 2, kNoNode, [&](NodeId file) {
    handed.push_back(file);
    return true;
  });
  EXPECT_EQ(handed, (std::vector<NodeId>{4, 5, 7}));
  EXPECT_EQ(to, 7u);
}

// --- The volume ------------------------------------------------------------------------

// A tree of files and folders made from names alone: "d/f" at 100 of 1000 bytes,
// "d/e/g", "h" empty, then "i".
struct SmallTree : ::testing::Test {
  void SetUp() override {
    ASSERT_TRUE(v.index.Add("d/f", 100, 1000, true).ok());
    ASSERT_TRUE(v.index.Add("d/e/g", 1100, 1, true).ok());
    ASSERT_TRUE(v.index.Add("h", 1101, 0, true).ok());
    ASSERT_TRUE(v.index.Add("i", 0xFFFFFFF0u, 0x100, true).ok());
    v.index.Seal();
    d = v.index.Find(kRoot, "d");
    f = v.index.Find(d, "f");
    e = v.index.Find(d, "e");
    g = v.index.Find(e, "g");
    h = v.index.Find(kRoot, "h");
    i = v.index.Find(kRoot, "i");
    v.uid = 1234;
    v.gid = 5678;
    m::Source source;
    source.times.st_atim = {11, 1};
    source.times.st_mtim = {22, 2};
    source.times.st_ctim = {33, 3};
    source.times.st_size = 8193;
    v.layers.push_back(source);
  }
  m::Volume v;
  NodeId d = 0, f = 0, e = 0, g = 0, h = 0, i = 0;
};

TEST_F(SmallTree, AttributesOfFoldersAndFiles) {
  struct Case {
    const char* label;
    NodeId id;
    mode_t mode;
    nlink_t links;
    off_t size;
    blkcnt_t blocks;
  };
  const std::vector<Case> cases = {
      {"root", kRoot, S_IFDIR | 0555, 3, 0, 0},  // d
      {"d", d, S_IFDIR | 0555, 3, 0, 0},         // e
      {"e", e, S_IFDIR | 0555, 2, 0, 0},
      {"f", f, S_IFREG | 0444, 1, 1000, 2},
      {"g", g, S_IFREG | 0444, 1, 1, 1},
      {"h", h, S_IFREG | 0444, 1, 0, 0},
      {"i", i, S_IFREG | 0444, 1, 0x100, 1},
  };
  for (const Case& c : cases) {
    const struct stat st = m::Attributes(v, c.id);
    EXPECT_EQ(st.st_ino, c.id) << c.label;
    EXPECT_EQ(st.st_mode, c.mode) << c.label;
    EXPECT_EQ(st.st_nlink, c.links) << c.label;
    EXPECT_EQ(st.st_size, c.size) << c.label;
    EXPECT_EQ(st.st_blocks, c.blocks) << c.label;
    EXPECT_EQ(st.st_blksize, 4096) << c.label;
    EXPECT_EQ(st.st_uid, 1234u) << c.label;
    EXPECT_EQ(st.st_gid, 5678u) << c.label;
    EXPECT_EQ(st.st_atim.tv_sec, 11) << c.label;
    EXPECT_EQ(st.st_mtim.tv_sec, 22) << c.label;
    EXPECT_EQ(st.st_mtim.tv_nsec, 2) << c.label;
    EXPECT_EQ(st.st_ctim.tv_sec, 33) << c.label;
  }
}

TEST_F(SmallTree, FiguresOfTheVolume) {
  const struct statvfs st = m::Figures(v);
  EXPECT_EQ(st.f_bsize, 4096u);
  EXPECT_EQ(st.f_frsize, 4096u);
  EXPECT_EQ(st.f_blocks, 3u);  // 8193 bytes
  EXPECT_EQ(st.f_files, 7u);   // the root, d, f, e, g, h, i
  EXPECT_EQ(st.f_namemax, 255u);
  EXPECT_EQ(st.f_flag, static_cast<unsigned long>(ST_RDONLY));
}

TEST_F(SmallTree, WhatAReadTakes) {
  struct Case {
    const char* label;
    std::uint64_t ino;
    std::uint64_t size;
    std::int64_t off;
    int error;
    std::uint64_t at;
    std::uint64_t length;
  };
  const std::vector<Case> cases = {
      {"Start", f, 100, 0, 0, 100, 100},
      {"Middle", f, 100, 10, 0, 110, 100},
      {"ToTheEnd", f, 100, 990, 0, 1090, 10},
      {"AtTheEnd", f, 100, 1000, 0, 0, 0},
      {"PastTheEnd", f, 100, 5000, 0, 0, 0},
      {"Nothing", f, 0, 0, 0, 0, 0},
      {"EmptyFile", h, 4096, 0, 0, 0, 0},
      {"AcrossTheFourGiBEdge", i, 4096, 0x20, 0, 0x100000010u, 0xE0},
      {"NegativeOffset", f, 100, -1, EINVAL, 0, 0},
      {"Folder", d, 100, 0, EISDIR, 0, 0},
      {"Root", kRoot, 100, 0, EISDIR, 0, 0},
      {"NoNode", 0, 100, 0, EISDIR, 0, 0},
      {"PastTheNodes", 100, 100, 0, EISDIR, 0, 0},
      {"PastThirtyTwoBits", (std::uint64_t{1} << 32) | f, 100, 0, EISDIR, 0, 0},
  };
  for (const Case& c : cases) {
    const m::ReadSpan span = m::SpanOf(v.index, c.ino, c.size, c.off);
    EXPECT_EQ(span.error, c.error) << c.label;
    EXPECT_EQ(span.at, c.at) << c.label;
    EXPECT_EQ(span.length, c.length) << c.label;
  }
}

class ArchiveHoldsTest : public zt::ScratchDir {};

TEST_F(ArchiveHoldsTest, OnlyWhatTheArchiveHoldsNow) {
  zt::WriteFile("a", std::string(100, 'x'));
  const int fd = ::open("a", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(m::ArchiveHolds(fd, 0, 100));
  EXPECT_TRUE(m::ArchiveHolds(fd, 99, 1));
  EXPECT_TRUE(m::ArchiveHolds(fd, 100, 0));
  EXPECT_FALSE(m::ArchiveHolds(fd, 1, 100));
  EXPECT_FALSE(m::ArchiveHolds(fd, 101, 0));
  EXPECT_FALSE(m::ArchiveHolds(fd, UINT64_MAX, 2));  // no wrap round
  // Cut short under the mount.
  ASSERT_EQ(::truncate("a", 50), 0);
  EXPECT_FALSE(m::ArchiveHolds(fd, 0, 100));
  EXPECT_TRUE(m::ArchiveHolds(fd, 0, 50));
  ::close(fd);
  EXPECT_FALSE(m::ArchiveHolds(-1, 0, 0));
}

// --- Read-ahead --------------------------------------------------------------------------

TEST(ReadAhead, CalledForByReadsInTheArchivesOrder) {
  struct Case {
    const char* label;
    NodeId before;
    NodeId id;
    NodeId aheadTo;
    bool calls;
  };
  const std::vector<Case> cases = {
      {"FirstRead", kNoNode, 5, kNoNode, false},
      {"TheNext", 5, 6, kNoNode, true},
      {"AFewAfter", 5, 5 + m::kAheadFiles, kNoNode, true},
      {"TooFarAfter", 5, 6 + m::kAheadFiles, kNoNode, false},
      {"TheSameAgain", 5, 5, kNoNode, false},
      {"Before", 6, 5, kNoNode, false},
      {"HandedBehind", 5, 6, 4, true},
      {"HalfStillAhead", 5, 6, 6 + m::kAheadFiles / 2, true},
      {"MoreThanHalfAhead", 5, 6, 7 + m::kAheadFiles / 2, false},
  };
  for (const Case& c : cases) EXPECT_EQ(m::CallsForAhead(c.before, c.id, c.aheadTo), c.calls) << c.label;
}

struct AheadCase {
  const char* label;
  std::vector<std::uint32_t> sizes;  // files "0", "1", ..., nodes 2, 3, ...
  NodeId id;
  NodeId aheadTo;
  NodeId refused;  // the file the kernel does not take, or kNoNode
  std::vector<NodeId> handed;
  NodeId to;
};

class HandAheadTest : public ::testing::TestWithParam<AheadCase> {};

TEST_P(HandAheadTest, HandsTheSmallFilesAfter) {
  const AheadCase& c = GetParam();
  Index index;
  for (std::size_t n = 0; n < c.sizes.size(); ++n) {
    ASSERT_TRUE(index.Add(std::to_string(n), 0, c.sizes[n], true).ok());
  }
  std::vector<NodeId> handed;
  const NodeId to = m::HandAhead(index, c.id, c.aheadTo, [&](NodeId file) {
    handed.push_back(file);
    return file != c.refused;
  });
  EXPECT_EQ(handed, c.handed);
  EXPECT_EQ(to, c.to);
}

std::vector<std::uint32_t> Sizes(std::size_t n, std::uint32_t size) { return std::vector<std::uint32_t>(n, size); }

INSTANTIATE_TEST_SUITE_P(
    Runs, HandAheadTest,
    ::testing::Values(
        AheadCase{"ToTheLastFile", Sizes(5, 10), 2, kNoNode, kNoNode, {3, 4, 5, 6}, 6},
        AheadCase{"OnFromWhatIsHanded", Sizes(5, 10), 2, 4, kNoNode, {5, 6}, 6},
        AheadCase{"ALargeFileEnds", {10, 10, m::kAheadLargest + 1, 10}, 2, kNoNode, kNoNode, {3}, 3},
        AheadCase{"ARefusalEnds", Sizes(5, 10), 2, kNoNode, 4, {3, 4}, 3},
        AheadCase{"EmptyFilesPassedOver", {10, 0, 0, 10}, 2, kNoNode, kNoNode, {5}, 5},
        AheadCase{"NothingAfter", Sizes(3, 10), 4, kNoNode, kNoNode, {}, 4}),
    [](const ::testing::TestParamInfo<AheadCase>& info) { return std::string(info.param.label); });

// The runs too long to spell out above: every file after the one read, as far as the
// limit of files, or of bytes, goes.
TEST(ReadAhead, TheLimitsEndTheRun) {
  for (const std::uint32_t size : {10u, m::kAheadLargest}) {
    Index index;
    for (int n = 0; n < 100; ++n) ASSERT_TRUE(index.Add(std::to_string(n), 0, size, true).ok());
    std::vector<NodeId> handed;
    const NodeId to = m::HandAhead(index, 2, kNoNode, [&](NodeId file) {
      handed.push_back(file);
      return true;
    });
    const NodeId files = size == 10 ? m::kAheadFiles : static_cast<NodeId>(m::kAheadBytes / size);
    std::vector<NodeId> expected;
    for (NodeId id = 3; id <= 2 + files; ++id) expected.push_back(id);
    EXPECT_EQ(handed, expected) << size;
    EXPECT_EQ(to, 2 + files) << size;
  }
}

// A folder among the files is passed over, as an empty file is.
TEST(ReadAhead, FoldersPassedOver) {
  Index index;
  ASSERT_TRUE(index.Add("a", 0, 10, true).ok());    // 2
  ASSERT_TRUE(index.Add("d/x", 0, 10, true).ok());  // d 3, x 4
  ASSERT_TRUE(index.Add("b", 0, 10, true).ok());    // 5
  std::vector<NodeId> handed;
  EXPECT_EQ(m::HandAhead(index, 2, kNoNode,
                         [&](NodeId file) {
                           handed.push_back(file);
                           return true;
                         }),
            5u);
  EXPECT_EQ(handed, (std::vector<NodeId>{4, 5}));
}

// --- Listings ------------------------------------------------------------------------------

TEST(Listing, GoesOnOnlyWhereItLeftOff) {
  Index index;
  for (const char* name : {"a", "d/e", "b"}) ASSERT_TRUE(index.Add(name, 0, 1, true).ok());
  const NodeId a = index.Find(kRoot, "a");
  const NodeId d = index.Find(kRoot, "d");
  const NodeId e = index.Find(d, "e");
  const NodeId b = index.Find(kRoot, "b");
  struct Case {
    const char* label;
    NodeId folder;
    std::int64_t off;
    NodeId from;
  };
  const std::vector<Case> cases = {
      {"AfterTheDots", kRoot, 2, a},
      {"AtAChild", kRoot, std::int64_t{b} + 2, b},
      {"AtAFolderChild", kRoot, std::int64_t{d} + 2, d},
      {"FolderAfterTheDots", d, 2, e},
      {"ChildOfAnother", kRoot, std::int64_t{e} + 2, kNoNode},
      {"TheRoot", kRoot, std::int64_t{kRoot} + 2, kNoNode},
      {"TheFolderItself", d, std::int64_t{d} + 2, kNoNode},
      {"PastTheNodes", kRoot, 1000, kNoNode},
      {"TheEnd", kRoot, m::kListEnd, kNoNode},
      {"PastThirtyTwoBits", kRoot, (std::int64_t{1} << 32) + a + 2, kNoNode},
      {"BeforeTheDots", kRoot, 1, kNoNode},
      {"Negative", kRoot, -5, kNoNode},
  };
  for (const Case& c : cases) EXPECT_EQ(m::ListedFrom(index, c.folder, c.off), c.from) << c.label;
  EXPECT_EQ(m::ListedAfter(index, a), std::int64_t{d} + 2);
  EXPECT_EQ(m::ListedAfter(index, d), std::int64_t{b} + 2);
  EXPECT_EQ(m::ListedAfter(index, b), m::kListEnd);
  EXPECT_EQ(m::ListedAfter(index, e), m::kListEnd);
  // Each offset given leads to the child after.
  EXPECT_EQ(m::ListedFrom(index, kRoot, m::ListedAfter(index, a)), d);
}

// --- The kernel and libfuse ------------------------------------------------------------------

TEST(Capabilities, AskedWhereTheKernelOffersThem) {
  const unsigned ours = FUSE_CAP_READDIRPLUS | FUSE_CAP_ASYNC_READ | FUSE_CAP_PARALLEL_DIROPS | FUSE_CAP_SPLICE_WRITE;
  const unsigned never = FUSE_CAP_READDIRPLUS_AUTO | FUSE_CAP_AUTO_INVAL_DATA;
  EXPECT_EQ(m::WantedCapabilities(~0u, 0), ours);
  EXPECT_EQ(m::WantedCapabilities(0, 0), 0u);
  // What libfuse wants already stays, but for the two the mount never wants.
  EXPECT_EQ(m::WantedCapabilities(0, FUSE_CAP_EXPORT_SUPPORT | never), unsigned{FUSE_CAP_EXPORT_SUPPORT});
  EXPECT_EQ(m::WantedCapabilities(~0u, never), ours);
  // Only what is offered.
  EXPECT_EQ(m::WantedCapabilities(FUSE_CAP_ASYNC_READ | FUSE_CAP_SPLICE_READ, 0), unsigned{FUSE_CAP_ASYNC_READ});
}

TEST(Session, ServeThreads) {
  EXPECT_EQ(m::ServeThreads(0), 2u);
  EXPECT_EQ(m::ServeThreads(1), 2u);
  EXPECT_EQ(m::ServeThreads(4), 4u);
  EXPECT_EQ(m::ServeThreads(m::kMostThreads), m::kMostThreads);
  EXPECT_EQ(m::ServeThreads(256), m::kMostThreads);
}

TEST(Session, LibfuseWordsComeAsWholeLines) {
  m::Lines lines;
  std::vector<std::string> got;
  const m::LogSink sink = [&](std::string_view line) { got.emplace_back(line); };
  lines.Add("fuse: unknown option(s): ", sink);
  EXPECT_TRUE(got.empty());
  lines.Add("`-o bogus'\nsecond\n\nthird", sink);
  EXPECT_EQ(got, (std::vector<std::string>{"fuse: unknown option(s): `-o bogus'", "second", ""}));
  lines.Add(" line\n", sink);
  EXPECT_EQ(got.back(), "third line");
  // Without a sink they go nowhere, and are not kept for the next.
  lines.Add("lost\n", {});
  lines.Add("kept\n", sink);
  EXPECT_EQ(got.back(), "kept");
  EXPECT_EQ(got.size(), 5u);
}

}  // namespace
