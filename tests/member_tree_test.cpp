// The tree an archive's members make, built from their names alone: each case gives
// members in table order and the tree they make, walked from the root as the mount lists
// it, with what became of each member; then what a look at the tree says of a name.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "member_tree.h"

namespace {

using Index = zimol::MemberTree;
using zimol::kNoNode;
using zimol::kRoot;
using zimol::NodeId;
using zimol::Placed;

struct In {
  std::string name;
  std::uint32_t position = 0;
  bool inArchive = true;
};

struct IndexCase {
  const char* label;
  std::vector<In> members;
  std::vector<Placed::Status> placed;  // one for each member
  // Every node from the root, depth first in listing order: "path/" for a folder,
  // "path@position" for a file.
  std::vector<std::string> tree;
};

void Walk(const Index& index, NodeId folder, const std::string& prefix, std::vector<std::string>& out) {
  for (NodeId id = index.FirstChild(folder); id != kNoNode; id = index.Next(id)) {
    const std::string path = prefix + std::string(index.Name(id));
    EXPECT_EQ(index.Parent(id), folder) << path;
    EXPECT_EQ(index.Find(folder, index.Name(id)), id) << path;
    if (index.IsFolder(id)) {
      out.push_back(path + "/");
      Walk(index, id, path + "/", out);
    } else {
      out.push_back(path + "@" + std::to_string(index.Position(id)));
    }
  }
}

class IndexTest : public ::testing::TestWithParam<IndexCase> {};

TEST_P(IndexTest, BuildsTheTreeExtractWrites) {
  const IndexCase& c = GetParam();
  Index index;
  ASSERT_EQ(c.members.size(), c.placed.size());
  for (std::size_t i = 0; i < c.members.size(); ++i) {
    const In& m = c.members[i];
    EXPECT_EQ(index.Add(m.name, m.position, static_cast<std::uint32_t>(i), m.inArchive).status, c.placed[i])
        << m.name;
  }
  index.Seal();
  std::vector<std::string> tree;
  Walk(index, kRoot, "", tree);
  EXPECT_EQ(tree, c.tree);
}

const std::string kLong(255, 'x');

INSTANTIATE_TEST_SUITE_P(
    Names, IndexTest,
    ::testing::Values(
        IndexCase{"Folders",
                  {{"a/b/c", 1}, {"a/d", 2}, {"e", 3}},
                  {Placed::kAdded, Placed::kAdded, Placed::kAdded},
                  {"a/", "a/b/", "a/b/c@1", "a/d@2", "e@3"}},
        // "\" separates as "/" does; "." and empty parts stand for nothing.
        IndexCase{"BothSeparators",
                  {{"a\\b", 1}, {"a/./c", 2}, {"a//d", 3}, {"./e", 4}},
                  {Placed::kAdded, Placed::kAdded, Placed::kAdded, Placed::kAdded},
                  {"a/", "a/b@1", "a/c@2", "a/d@3", "e@4"}},
        // The last of the names that reach one path wins, in the place of the first.
        IndexCase{"RepeatedNames",
                  {{"x", 1}, {"d/y", 2}, {"x", 3}, {"d\\y", 4}, {"./d//y", 5}},
                  {Placed::kAdded, Placed::kAdded, Placed::kReplaced, Placed::kReplaced, Placed::kReplaced},
                  {"x@3", "d/", "d/y@5"}},
        IndexCase{"RefusedNames",
                  {{"/abs", 1}, {"\\abs", 1}, {"C:x", 1}, {"a/../b", 1}, {"..", 1}, {"d/", 1}, {"d/.", 1}, {"", 1},
                   {"ok", 2}},
                  {Placed::kRefused, Placed::kRefused, Placed::kRefused, Placed::kRefused, Placed::kRefused,
                   Placed::kRefused, Placed::kRefused, Placed::kRefused, Placed::kAdded},
                  {"ok@2"}},
        // A file in the way of a folder, and a folder in the way of a file: the earlier stays.
        IndexCase{"FileBeforeFolder",
                  {{"a", 1}, {"a/b", 2}, {"a/b/c", 3}},
                  {Placed::kAdded, Placed::kNotFolder, Placed::kNotFolder},
                  {"a@1"}},
        IndexCase{"FolderBeforeFile",
                  {{"a/b", 1}, {"a", 2}, {"a\\b\\", 3}},
                  {Placed::kAdded, Placed::kFolderThere, Placed::kRefused},
                  {"a/", "a/b@1"}},
        // Data past the end: the member is not there, an earlier one of its path stays,
        // and its folders are made, as extract makes them.
        IndexCase{"DataPastTheEnd",
                  {{"x", 1}, {"x", 2, false}, {"new/y", 3, false}},
                  {Placed::kAdded, Placed::kNotInArchive, Placed::kNotInArchive},
                  {"x@1", "new/"}},
        IndexCase{"PartsOfTheLongestLength",
                  {{kLong + "/" + kLong, 1}, {std::string(256, 'y'), 2}, {std::string(256, 'z') + "/f", 3}},
                  {Placed::kAdded, Placed::kTooLong, Placed::kTooLong},
                  {kLong + "/", kLong + "/" + kLong + "@1"}},
        // Names the same but for case are two files, as on the disk.
        IndexCase{"CaseMatters",
                  {{"Read.me", 1}, {"read.me", 2}},
                  {Placed::kAdded, Placed::kAdded},
                  {"Read.me@1", "read.me@2"}}),
    [](const ::testing::TestParamInfo<IndexCase>& info) { return std::string(info.param.label); });

// A look says what Add would make of a name, and makes nothing: the tree stays as it was.
TEST(TreeLook, SaysWhatAddWould) {
  Index tree;
  for (const char* name : {"a", "d/e/f", "g/h"}) ASSERT_TRUE(tree.Add(name, 0, 0, true).ok());
  struct Case {
    std::string name;
    Placed::Status status;
    std::string at;
  };
  const std::vector<Case> cases = {
      {"new", Placed::kAdded, ""},
      {"new/deeper/still", Placed::kAdded, ""},
      {"d/e/other", Placed::kAdded, ""},
      {"a", Placed::kReplaced, ""},
      {"./d\\e//f", Placed::kReplaced, ""},
      {"a/b", Placed::kNotFolder, "a"},
      {"d/e/f/g/h", Placed::kNotFolder, "d/e/f"},
      {"d", Placed::kFolderThere, ""},
      {"d/e", Placed::kFolderThere, ""},
      {"../a", Placed::kRefused, ""},
      {"g/" + std::string(256, 'x'), Placed::kTooLong, ""},
      {std::string(256, 'x') + "/y", Placed::kTooLong, ""},
  };
  const std::size_t nodes = tree.Count();
  for (const Case& c : cases) {
    const Placed looked = tree.Look(c.name);
    EXPECT_EQ(looked.status, c.status) << c.name;
    EXPECT_EQ(looked.at, c.at) << c.name;
    // The same answer Add gives, on a tree of its own.
    Index fresh;
    // Only the tree is wanted: these names all go in.
    for (const char* name : {"a", "d/e/f", "g/h"}) static_cast<void>(fresh.Add(name, 0, 0, true));
    EXPECT_EQ(fresh.Add(c.name, 0, 0, true).status, c.status) << c.name;
  }
  EXPECT_EQ(tree.Count(), nodes);
}

// Once every member is in, the tree tells of each which one extraction leaves at its path:
// the last of a repeated name, each left out with the reason Add gave it then.
TEST(TreeKept, TellsEachMemberWhatExtractionLeft) {
  struct Case {
    std::string name;
    Placed::Status status;  // of Kept, once all are in
    std::string at;
  };
  const std::vector<Case> cases = {
      {"r", Placed::kReplaced, ""},
      {"d/e", Placed::kAdded, ""},
      {"./r", Placed::kAdded, ""},
      {"d", Placed::kFolderThere, ""},
      {"f", Placed::kAdded, ""},
      {"f/g/h", Placed::kNotFolder, "f"},
      {"../up", Placed::kRefused, ""},
      {std::string(256, 'x'), Placed::kTooLong, ""},
      {"d/" + std::string(256, 'x') + "/y", Placed::kTooLong, ""},
      {"s\\t", Placed::kReplaced, ""},
      {"s/t", Placed::kAdded, ""},
  };
  Index tree;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    static_cast<void>(tree.Add(cases[i].name, static_cast<std::uint32_t>(i), 0, true));
  }
  tree.Seal();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Placed kept = tree.Kept(cases[i].name, static_cast<std::uint32_t>(i));
    EXPECT_EQ(kept.status, cases[i].status) << cases[i].name;
    EXPECT_EQ(kept.at, cases[i].at) << cases[i].name;
  }
}

// Many names, so that the table grows many times over: every one is found, and no name
// that was never added.
TEST(IndexGrowth, FindsEveryNameAfterGrowing) {
  Index index;
  constexpr std::uint32_t kMembers = 50000;
  for (std::uint32_t i = 0; i < kMembers; ++i) {
    const std::string name = "d" + std::to_string(i % 97) + "/f" + std::to_string(i);
    ASSERT_EQ(index.Add(name, i, 1, true).status, Placed::kAdded) << name;
  }
  index.Seal();
  EXPECT_EQ(index.Count(), 1u + 97u + kMembers);
  for (std::uint32_t i = 0; i < kMembers; ++i) {
    const NodeId folder = index.Find(kRoot, "d" + std::to_string(i % 97));
    ASSERT_NE(folder, kNoNode);
    const NodeId file = index.Find(folder, "f" + std::to_string(i));
    ASSERT_NE(file, kNoNode) << i;
    EXPECT_EQ(index.Position(file), i);
  }
  EXPECT_EQ(index.Find(kRoot, "f1"), kNoNode);
  EXPECT_EQ(index.Find(index.Find(kRoot, "d1"), "f2"), kNoNode);
  EXPECT_EQ(index.Subfolders(kRoot), 97u);
  // Well within what a mount may spend on a member.
  EXPECT_LT(index.Bytes(), std::size_t{kMembers} * 100);
}

}  // namespace
