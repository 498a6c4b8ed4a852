// The tree an archive's members make, the one rule every program asks about it: folders
// made from the separators in the names, each member a file, placed in table order as
// extraction writes them. A name extraction refuses is left out; of members that reach
// one path the last wins; a member whose path needs a folder where a file is, or a file
// where a folder is, is left out, and the earlier one stays; a part of a path longer than
// the system takes is left out. `zimol check` reports every member so left out, `mount`
// shows the tree, and `create` and `append` never store a member it would leave out.
//
// Several archives make one tree in layers, each archive's members one layer over those
// of the archives before it: within a layer the rule is the one above, and a member of a
// later layer whose path needs a folder where an earlier layer's file is, or a file where
// an earlier layer's folder is, takes its place (the later wins), the earlier file or
// folder, with all below it, going from the tree. A folder belongs to the last layer that
// made it or put anything in it. One archive is one layer, and its tree is as above.
//
// The tree is built once and never changed after. It holds no member's data: for each
// file two numbers the caller gives (the mount: where its data lies and its size) and
// its layer, and one hash table from (folder, name) to node. Every name lives once: in
// the tree's own blocks of text, or, for a tree of kept names, in the caller's text
// itself. Nodes and text lie in blocks that never move, so that the tree grows without
// copying what it holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "member_names.h"

namespace zimol {

// A node's number, also its inode number under the mount. The root folder is 1, as FUSE
// wants it; 0 is no node.
using NodeId = std::uint32_t;
inline constexpr NodeId kNoNode = 0;
inline constexpr NodeId kRoot = 1;

// The longest name of one file or folder the system takes.
inline constexpr std::size_t kLongestPart = 255;

// A layer's number: the first archive's members are layer 0, the next archive's layer 1.
using LayerId = std::uint16_t;
inline constexpr std::size_t kMostLayers = std::size_t{UINT16_MAX} + 1;

// What became of a member given to the tree.
struct [[nodiscard]] Placed {
  enum Status {
    kAdded,         // a new file
    kReplaced,      // took the place of an earlier member of the same path
    kRefused,       // its name: see problem
    kNotFolder,     // a file stands where its path needs a folder: see at
    kFolderThere,   // a folder stands where it would be
    kTooLong,       // a part of its path is longer than kLongestPart
    kNotInArchive,  // its data lies past the end of the archive
    kFull,          // no more nodes can be numbered
  } status = kAdded;
  NameProblem problem = NameProblem::kNone;
  std::string at;  // kNotFolder: the path of the file in the way
  // kAdded, kReplaced: the member's file; kReplaced: what that file held before it.
  NodeId node = kNoNode;
  struct Held {
    LayerId layer = 0;
    std::uint32_t position = 0;
    std::uint32_t size = 0;
  } earlier;
  // An earlier layer's file or folder that the member's path took the place of, whatever
  // became of the member after: its path (empty for none), what it was and its layer.
  // Told for members of a later layer only.
  std::string covered;
  bool coveredFolder = false;
  LayerId coveredLayer = 0;
  bool ok() const { return status == kAdded || status == kReplaced; }
};

class MemberTree {
 public:
  // How the tree holds the names Add is given. kCopied: in text of its own. kKept: the
  // caller keeps every name it gives Add where it lies, unchanged, for as long as the
  // tree lives, and the tree's names are views into it (a name not in the form
  // MemberPath gives is copied all the same). Names given Attach are always copied.
  enum class Names : std::uint8_t { kCopied, kKept };
  // `expected`: how many members are to come, so that the hash table is made once for
  // them; 0 when not known.
  explicit MemberTree(Names names = Names::kCopied, std::size_t expected = 0);
  MemberTree(MemberTree&&) noexcept = default;
  MemberTree& operator=(MemberTree&&) noexcept = default;
  MemberTree(const MemberTree&) = delete;
  MemberTree& operator=(const MemberTree&) = delete;

  // Places a member of `layer` under its name (stored, or converted from the archive's
  // code page), its file holding `position` and `size`; `inArchive` false when its data
  // lies past the end of the archive (its folders are made, as extraction makes them, not
  // its file). Layers come in order: no member is added to a layer below one added to
  // before. Out of memory throws std::bad_alloc; the tree is then still sound.
  Placed Add(std::string_view stored, std::uint32_t position, std::uint32_t size, bool inArchive,
             LayerId layer = 0);
  // What Add would make of a member of that name now, in the layer of the tree's members,
  // making nothing: kAdded when it would stand alone (its folders made, or there already).
  Placed Look(std::string_view stored) const;
  // Once every member is in: what became of the member Add was given with this name and
  // `position`, as the tree stands at the end (so each member needs a position of its
  // own, its place in the order given, say). kAdded when the file at its path is its
  // own; kReplaced when a later member's file took its place; else why it was left out,
  // as Add told it (kRefused, kNotFolder with `at`, kFolderThere, kTooLong; kFull when no
  // file is at its path). A member whose data lies past the end of the archive is the
  // caller's to tell: Add left its file out.
  Placed Kept(std::string_view stored, std::uint32_t position) const;
  // A node under folder `parent` called `name` outside the members' rule (the mount's
  // views of them): a folder, or a file holding `position` and `size`, of `layer`.
  // kNoNode when a node of that name is there, the name is empty or longer than
  // kLongestPart, or no more nodes can be numbered. `name` holds no separator and is
  // neither "." nor "..". Out of memory throws std::bad_alloc, as Add does.
  NodeId Attach(NodeId parent, std::string_view name, bool folder, LayerId layer, std::uint32_t position = 0,
                std::uint32_t size = 0);
  // Drops the room kept for growth, once every member is in.
  void Seal();

  // The child of folder `parent` called `name`, or kNoNode.
  NodeId Find(NodeId parent, std::string_view name) const;
  // True for a node of the tree: numbered, and not gone under a later layer.
  bool Has(NodeId id) const { return id != kNoNode && id < count_ && At(id).kind != kGone; }
  bool IsFolder(NodeId id) const { return At(id).kind == kFolder; }
  std::string_view Name(NodeId id) const { return {At(id).name, At(id).nameLength}; }
  NodeId Parent(NodeId id) const { return At(id).parent; }
  // A folder's first child and a node's next sibling, in the order the members came;
  // kNoNode at the end. (A node that took the place of an earlier layer's comes where its
  // member came.)
  NodeId FirstChild(NodeId folder) const { return Live(At(folder).a); }
  NodeId Next(NodeId id) const { return Live(At(id).next); }
  // A folder's folders, for its link count.
  std::uint32_t Subfolders(NodeId folder) const { return At(folder).c; }
  // A file's data: where it starts in the archive and its length.
  std::uint32_t Position(NodeId file) const { return At(file).a; }
  std::uint32_t Size(NodeId file) const { return At(file).b; }
  // The layer of a file's member; of a folder, the last layer that made it or put anything
  // in it.
  LayerId Layer(NodeId id) const { return At(id).layer; }

  // The nodes, the root included.
  std::size_t Count() const { return count_ - 1 - gone_; }
  // The last number given to a node, gone or not.
  NodeId LastNumber() const { return static_cast<NodeId>(count_ - 1); }
  // The bytes the tree holds.
  std::size_t Bytes() const;

 private:
  enum Kind : std::uint8_t { kFolder, kFile, kGone };
  // 32 bytes a node: a name is at most kLongestPart bytes, so its length takes one byte,
  // and the kind and the layer the rest of the word beside it.
  struct Node {
    const char* name;  // its bytes, in the tree's text or the caller's
    NodeId parent;
    NodeId next;
    // A file: a is where its data starts, b its size. A folder: a and b are its first
    // and last child, c the number of its folders. A node gone under a later layer stays
    // in its folder's list of children, passed over, and its children under it.
    std::uint32_t a;
    std::uint32_t b;
    std::uint32_t c;
    std::uint8_t nameLength;
    Kind kind;
    LayerId layer;
  };
  static_assert(kLongestPart <= UINT8_MAX);
  static_assert(sizeof(Node) == 32);
  // Nodes lie in blocks of this many, found by a node's number.
  static constexpr unsigned kBlockShift = 12;
  static constexpr std::size_t kBlockNodes = std::size_t{1} << kBlockShift;

  Node& At(NodeId id) { return blocks_[id >> kBlockShift][id & (kBlockNodes - 1)]; }
  const Node& At(NodeId id) const { return blocks_[id >> kBlockShift][id & (kBlockNodes - 1)]; }

  // Where a member of that name stands in the tree as it is, making nothing: the folder
  // its path leads to (kNoNode once a folder on it is not there yet) and the node of its
  // last part there (kNoNode for none). False, with *pPlaced telling why, where the name is
  // refused, a part is too long, or a file stands where its path needs a folder.
  bool Locate(std::string_view stored, NodeId* pFolder, NodeId* pLeaf, Placed* pPlaced) const;
  static std::size_t Hash(NodeId parent, std::string_view name);
  // The slot holding the child `name` of `parent`, or the empty slot where it would go.
  std::size_t Slot(NodeId parent, std::string_view name, std::size_t hash) const;
  // A new node under `parent`, its name kept where it lies when `kept` (the caller's text
  // that outlives the tree), else copied into the tree's.
  NodeId NewNode(NodeId parent, std::string_view name, bool kept, bool folder, std::size_t slot, LayerId layer);
  void Grow();
  // Takes node `id` and all below it from the tree: a later layer's node has taken its
  // place. Allocates nothing.
  void Drop(NodeId id);
  // `id`, or the first node after it among its siblings that is not gone; kNoNode for none.
  NodeId Live(NodeId id) const {
    while (id != kNoNode && At(id).kind == kGone) id = At(id).next;
    return id;
  }

  std::vector<std::unique_ptr<Node[]>> blocks_;  // the nodes by NodeId; node 0 stands for no node
  std::size_t count_ = 0;                         // the nodes numbered, node 0 among them
  std::vector<std::unique_ptr<char[]>> text_;     // the names the tree copied, one after another
  char* free_ = nullptr;                          // the room left in the last block of text
  std::size_t left_ = 0;
  std::size_t textBytes_ = 0;                     // the bytes of text blocks
  std::vector<NodeId> slots_;                     // the hash table: open addressing, kNoNode for empty
  std::size_t gone_ = 0;                          // the nodes gone under later layers
  Names names_ = Names::kCopied;
};

// Why a member is left out of the tree, in words, as "a folder of that name is there".
std::string DescribePlaced(const Placed& placed);

}  // namespace zimol
