// The tree a mounted archive shows, built once from its file table and never changed
// after: folders made from the separators in the stored names, each member a file. It
// holds no member's data, only where the data lies, and one hash table from (folder,
// name) to node; every name lives once, in one block of text.
//
// A member is placed as `zimol extract` would write it: a name extract refuses is left
// out; of members that reach one path the last wins; a member whose path needs a folder
// where a file is, or a file where a folder is, is left out, and the earlier one stays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "member_names.h"
#include "zimol.h"

namespace zimol::mount {

// A node's number, also its inode number under the mount. The root folder is 1, as FUSE
// wants it; 0 is no node.
using NodeId = std::uint32_t;
inline constexpr NodeId kNoNode = 0;
inline constexpr NodeId kRoot = 1;

// The longest name of one file or folder the system takes.
inline constexpr std::size_t kLongestPart = 255;

// What became of a member given to the index.
struct Placed {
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

class Index {
 public:
  Index();

  // Places a member of `size` bytes whose data starts at `position` in the archive.
  // Out of memory throws std::bad_alloc; the index is then still sound.
  Placed Add(std::string_view stored, std::uint32_t position, std::uint32_t size, bool inArchive);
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
  // The bytes the index holds.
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

// Places a record of the archive's file table, as read by TableReader, where the mount
// shows it under `name` (its stored name, StoredName, or that name converted from the
// archive's code page): its data where the header's count puts it (32-bit arithmetic),
// and kept only if it lies inside the archive.
Placed AddRecord(Index& index, PZIMOL_INFO info, const ZIMOL_HEADER& record, std::string_view name);

}  // namespace zimol::mount
