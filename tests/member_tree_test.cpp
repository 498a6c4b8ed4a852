// The tree an archive's members make, built from their names alone: each case gives
// members in table order and the tree they make, walked from the root as the mount lists
// it, with what became of each member; then what a look at the tree says of a name, and
// the tree several archives make in layers.
#include <gtest/gtest.h>

#include <algorithm>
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

// The same tree whether it copies the names or views them where the caller keeps them.
TEST_P(IndexTest, BuildsTheTreeExtractWrites) {
  const IndexCase& c = GetParam();
  for (const Index::Names names : {Index::Names::kCopied, Index::Names::kKept}) {
    SCOPED_TRACE(names == Index::Names::kKept ? "kept names" : "copied names");
    Index index(names);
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

// A tree of kept names views each name in path form where the caller keeps it, and
// copies the others (their path is made anew) and every name of a tree that copies: a
// copied name is found after the caller's text has changed.
TEST(TreeNames, KeptWhereThePathIsTheName) {
  struct Case {
    const char* name;
    const char* leaf;
    bool viewed;  // in a tree of kept names
  };
  const Case cases[] = {
      {"a/b/c", "c", true}, {"f", "f", true},        {"a\\x", "x", false}, {"./e", "e", false},
      {"a//y", "y", false}, {"a/./z", "z", false}, {".e", ".e", true},
  };
  for (const Index::Names names : {Index::Names::kCopied, Index::Names::kKept}) {
    std::vector<std::string> texts;
    for (const Case& c : cases) texts.emplace_back(c.name);
    Index index(names, texts.size());
    std::vector<NodeId> leaves;
    for (const std::string& text : texts) leaves.push_back(index.Add(text, 0, 0, true).node);
    for (std::size_t i = 0; i < texts.size(); ++i) {
      SCOPED_TRACE(cases[i].name);
      ASSERT_NE(leaves[i], kNoNode);
      EXPECT_EQ(index.Name(leaves[i]), cases[i].leaf);
      const char* at = index.Name(leaves[i]).data();
      const bool inText = at >= texts[i].data() && at < texts[i].data() + texts[i].size();
      EXPECT_EQ(inText, names == Index::Names::kKept && cases[i].viewed);
    }
    // The copied names stay whatever becomes of the caller's text.
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (names == Index::Names::kKept && cases[i].viewed) continue;
      std::fill(texts[i].begin(), texts[i].end(), '#');
      EXPECT_EQ(index.Name(leaves[i]), cases[i].leaf) << cases[i].name;
    }
    EXPECT_NE(index.Find(index.Find(kRoot, "a"), "x"), kNoNode);
  }
}

// --- Layers -------------------------------------------------------------------------------

struct LayeredIn {
  std::string name;
  zimol::LayerId layer;
  std::uint32_t position = 0;
  bool inArchive = true;
};

struct LayerCase {
  const char* label;
  std::vector<LayeredIn> members;
  // What became of each member: its status, then " over file PATH#LAYER" or " over
  // folder PATH#LAYER" for an earlier layer's node it took the place of, and " was
  // POSITION#LAYER" for the file it replaced.
  std::vector<std::string> placed;
  // Every node from the root, depth first in listing order: "path/#layer" for a folder,
  // "path@position#layer" for a file.
  std::vector<std::string> tree;
};

std::string Told(const Placed& p) {
  static const char* const kNames[] = {"added",  "replaced", "refused",        "not-folder",
                                       "folder-there", "too-long", "not-in-archive", "full"};
  std::string told = kNames[p.status];
  if (!p.covered.empty()) {
    told += std::string(p.coveredFolder ? " over folder " : " over file ") + p.covered + "#" +
            std::to_string(p.coveredLayer);
  }
  if (p.status == Placed::kReplaced) {
    told += " was " + std::to_string(p.earlier.position) + "#" + std::to_string(p.earlier.layer);
  }
  return told;
}

void WalkLayers(const Index& index, NodeId folder, const std::string& prefix, std::vector<std::string>& out) {
  for (NodeId id = index.FirstChild(folder); id != kNoNode; id = index.Next(id)) {
    const std::string path = prefix + std::string(index.Name(id));
    EXPECT_TRUE(index.Has(id)) << path;
    EXPECT_EQ(index.Parent(id), folder) << path;
    EXPECT_EQ(index.Find(folder, index.Name(id)), id) << path;
    const std::string layer = "#" + std::to_string(index.Layer(id));
    if (index.IsFolder(id)) {
      out.push_back(path + "/" + layer);
      WalkLayers(index, id, path + "/", out);
    } else {
      out.push_back(path + "@" + std::to_string(index.Position(id)) + layer);
    }
  }
}

// The nodes the tree shows, counted by walking it, and its folders' subfolders.
std::size_t Shown(const Index& index, NodeId folder) {
  std::size_t n = 1;
  std::uint32_t folders = 0;
  for (NodeId id = index.FirstChild(folder); id != kNoNode; id = index.Next(id)) {
    if (index.IsFolder(id)) {
      ++folders;
      n += Shown(index, id);
    } else {
      ++n;
    }
  }
  EXPECT_EQ(index.Subfolders(folder), folders) << index.Name(folder);
  return n;
}

class LayerTest : public ::testing::TestWithParam<LayerCase> {};

TEST_P(LayerTest, LaterLayersOverEarlierOnes) {
  const LayerCase& c = GetParam();
  Index index;
  ASSERT_EQ(c.members.size(), c.placed.size());
  for (std::size_t i = 0; i < c.members.size(); ++i) {
    const LayeredIn& m = c.members[i];
    const Placed p = index.Add(m.name, m.position, 0, m.inArchive, m.layer);
    EXPECT_EQ(Told(p), c.placed[i]) << m.name;
    EXPECT_EQ(p.node != kNoNode, p.ok()) << m.name;
  }
  index.Seal();
  std::vector<std::string> tree;
  WalkLayers(index, kRoot, "", tree);
  EXPECT_EQ(tree, c.tree);
  // Every node that is no longer shown is gone: no number leads to it.
  EXPECT_EQ(index.Count(), Shown(index, kRoot));
  std::size_t has = 0;
  for (NodeId id = 0; id < 1000; ++id) has += index.Has(id) ? 1 : 0;
  EXPECT_EQ(has, index.Count());
}

INSTANTIATE_TEST_SUITE_P(
    Layers, LayerTest,
    ::testing::Values(
        // One layer over another: a file becomes a folder, and a file again.
        LayerCase{"FileToFolderAndBack",
                  {{"x", 0, 1}, {"k", 0, 2}, {"x/y", 1, 3}, {"x/z/w", 1, 4}, {"x", 2, 5}},
                  {"added", "added", "added over file x#0", "added", "added over folder x#1"},
                  {"k@2#0", "x@5#2"}},
        // A file over a folder takes all below it away; a folder made again later holds
        // only what comes after.
        LayerCase{"FolderToFileAndBack",
                  {{"d/a", 0, 1}, {"d/b/c", 0, 2}, {"d", 1, 3}, {"d/e", 2, 4}},
                  {"added", "added", "added over folder d#0", "added over file d#1"},
                  {"d/#2", "d/e@4#2"}},
        // Deeper: the file in the way is on the path, the folders below it are new.
        LayerCase{"FileDeepOnThePath",
                  {{"p/q", 0, 1}, {"p/r", 0, 2}, {"p/q/s/t", 1, 3}},
                  {"added", "added", "added over file p/q#0"},
                  {"p/#1", "p/r@2#0", "p/q/#1", "p/q/s/#1", "p/q/s/t@3#1"}},
        // Within a layer the earlier stays, as for one archive, also where an earlier
        // layer's node was taken over by the layer before.
        LayerCase{"WithinALayerTheEarlierStays",
                  {{"a", 0, 1}, {"c/d", 0, 2}, {"a", 1, 3}, {"a/b", 1, 4}, {"c/e", 1, 5}, {"c", 1, 6},
                   {"f", 1, 7}, {"f/g", 1, 8}},
                  {"added", "added", "replaced was 1#0", "not-folder", "added", "folder-there", "added",
                   "not-folder"},
                  {"a@3#1", "c/#1", "c/d@2#0", "c/e@5#1", "f@7#1"}},
        // Folders of several layers are one folder; a file replaced in a later layer
        // holds that layer's data.
        LayerCase{"FoldersMerge",
                  {{"d/a", 0, 1}, {"d/b", 1, 2}, {"d\\a", 2, 3}, {"e/f", 0, 4}},
                  {"added", "added", "replaced was 1#0", "added"},
                  {"d/#2", "d/a@3#2", "d/b@2#1", "e/#0", "e/f@4#0"}},
        // A file that takes an earlier folder's place is listed where it came.
        LayerCase{"ListedWhereItCame",
                  {{"a", 0, 1}, {"b/x", 0, 2}, {"c", 0, 3}, {"a/y", 1, 4}, {"b", 1, 5}},
                  {"added", "added", "added", "added over file a#0", "added over folder b#0"},
                  {"c@3#0", "a/#1", "a/y@4#1", "b@5#1"}},
        // A member left out in a later layer leaves the earlier one; the folders on its
        // path are made all the same, as extraction makes them.
        LayerCase{"LeftOutInALaterLayer",
                  {{"x", 0, 1}, {"y", 0, 2}, {"x", 1, 3, false}, {"/abs", 1, 4}, {"y/z", 1, 5, false},
                   {std::string(256, 'l'), 1, 6}},
                  {"added", "added", "not-in-archive", "refused", "not-in-archive over file y#0", "too-long"},
                  {"x@1#0", "y/#1"}},
        // Members of one name in layers, back and forth, many times over.
        LayerCase{"BackAndForth",
                  {{"n", 0, 1}, {"n/m", 1, 2}, {"n", 2, 3}, {"n/m", 3, 4}, {"n/m/o", 4, 5}, {"n", 5, 6}},
                  {"added", "added over file n#0", "added over folder n#1", "added over file n#2",
                   "added over file n/m#3", "added over folder n#4"},
                  {"n@6#5"}}),
    [](const ::testing::TestParamInfo<LayerCase>& info) { return std::string(info.param.label); });

// Nodes outside the members' rule go where no node of their name is.
TEST(TreeAttach, OnlyWhereNoNodeIs) {
  Index index;
  ASSERT_TRUE(index.Add("d/f", 1, 2, true).ok());
  const NodeId d = index.Find(kRoot, "d");
  const NodeId v = index.Attach(d, "f.versions", true, 3);
  ASSERT_NE(v, kNoNode);
  EXPECT_TRUE(index.IsFolder(v));
  EXPECT_EQ(index.Layer(v), 3);
  const NodeId one = index.Attach(v, "1", false, 2, 10, 20);
  ASSERT_NE(one, kNoNode);
  EXPECT_EQ(index.Find(v, "1"), one);
  EXPECT_EQ(index.Position(one), 10u);
  EXPECT_EQ(index.Size(one), 20u);
  EXPECT_EQ(index.Layer(one), 2);
  EXPECT_EQ(index.Subfolders(d), 1u);
  EXPECT_EQ(index.Attach(d, "f", false, 0), kNoNode);
  EXPECT_EQ(index.Attach(d, "f.versions", false, 0), kNoNode);
  EXPECT_EQ(index.Attach(d, "", true, 0), kNoNode);
  EXPECT_EQ(index.Attach(d, std::string(256, 'x'), true, 0), kNoNode);
  EXPECT_NE(index.Attach(d, std::string(255, 'x'), true, 0), kNoNode);
  EXPECT_EQ(index.Count(), 6u);
}

}  // namespace
