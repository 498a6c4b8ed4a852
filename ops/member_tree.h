// The tree an archive's members make, the one rule every program asks about it: folders
// made from the separators in the names, each member a file, placed in table order as
// extraction writes them. A name extraction refuses is left out; of members that reach
// one path the last wins; a member whose path needs a folder where a file is, or a file
// where a folder is, is left out, and the earlier one stays; a part of a path longer than
// the system takes is left out. `zimol check` reports every member so left out, `mount`
// shows the tree, and `create` and `append` never store a member it would leave out.
//
// The tree is built once and never changed after. It holds no member's data: for each
// file two numbers the caller gives (the mount: where its data lies and its size), and
// one hash table from (folder, name) to node; every name lives once, in one block of text.
#pragma once

#include <cstddef>
#include <cstdint>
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
  bool ok() const { return status == kAdded || status == kReplaced; }
};

class MemberTree {
 public:
  MemberTree();

  // Places a member under its name (stored, or converted from the archive's code page),
  // its file holding `position` and `size`; `inArchive` false when its data lies past the
  // end of the archive (its folders are made, as extraction makes them, not its file).
  // Out of memory throws std::bad_alloc; the tree is then still sound.
  Placed Add(std::string_view stored, std::uint32_t position, std::uint32_t size, bool inArchive);
  // What Add would make of a member of that name now, making nothing: kAdded when it
  // would stand alone (its folders made, or there already).
  Placed Look(std::string_view stored) const;
  // Once every member is in: what became of the member Add was given with this name and
  // `position`, as the tree stands at the end (so each member needs a position of its
  // own, its place in the order given, say). kAdded when the file at its path is its
  // own; kReplaced when a later member's file took its place; else why it was left out,
  // as Add told it (kRefused, kNotFolder with `at`, kFolderThere, kTooLong; kFull when no
  // file is at its path). A member whose data lies past the end of the archive is the
  // caller's to tell: Add left its file out.
  Placed Kept(std::string_view stored, std::uint32_t position) const;
  // Drops the room kept for growth, once every member is in.
  void Seal();

  // The child of folder `parent` called `name`, or kNoNode.
  NodeId Find(NodeId parent, std::string_view name) const;
  bool Has(NodeId id) const { return id != kNoNode && id < nodes_.size(); }
  bool IsFolder(NodeId id) const { return nodes_[id].folder; }
  std::string_view Name(NodeId id) const { return {names_.data() + nodes_[id].nameAt, nodes_[id].nameLength}; }
  NodeId Parent(NodeId id) const { return nodes_[id].parent; }
  // A folder's first child and a node's next sibling, in the order the members came;
  // kNoNode at the end.
  NodeId FirstChild(NodeId folder) const { return nodes_[folder].a; }
  NodeId Next(NodeId id) const { return nodes_[id].next; }
  // A folder's folders, for its link count.
  std::uint32_t Subfolders(NodeId folder) const { return nodes_[folder].c; }
  // A file's data: where it starts in the archive and its length.
  std::uint32_t Position(NodeId file) const { return nodes_[file].a; }
  std::uint32_t Size(NodeId file) const { return nodes_[file].b; }

  // The nodes, the root included.
  std::size_t Count() const { return nodes_.size() - 1; }
  // The bytes the tree holds.
  std::size_t Bytes() const;

 private:
  struct Node {
    NodeId parent;
    NodeId next;
    std::uint32_t nameAt;
    std::uint16_t nameLength;
    bool folder;
    // A file: a is where its data starts, b its size. A folder: a and b are its first
    // and last child, c the number of its folders.
    std::uint32_t a;
    std::uint32_t b;
    std::uint32_t c;
  };

  static std::size_t Hash(NodeId parent, std::string_view name);
  // The slot holding the child `name` of `parent`, or the empty slot where it would go.
  std::size_t Slot(NodeId parent, std::string_view name, std::size_t hash) const;
  NodeId NewNode(NodeId parent, std::string_view name, bool folder, std::size_t slot);
  void Grow();

  std::vector<Node> nodes_;          // by NodeId; nodes_[0] stands for no node
  std::string names_;                // every name, one after another
  std::vector<NodeId> slots_;        // the hash table: open addressing, kNoNode for empty
};

// Why a member is left out of the tree, in words, as "a folder of that name is there".
std::string DescribePlaced(const Placed& placed);

}  // namespace zimol
