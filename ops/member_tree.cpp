#include "member_tree.h"

#include <cstring>
#include <functional>
#include <limits>

namespace zimol {

namespace {

constexpr std::size_t kFirstSlots = 1024;  // a power of two
// Node numbers are 32 bits wide.
constexpr std::size_t kMostNodes = std::numeric_limits<NodeId>::max();
// Names are copied into blocks of this many bytes; a name is never longer than one.
constexpr std::size_t kTextBlock = std::size_t{256} << 10;
static_assert(kLongestPart < kTextBlock);

}  // namespace

MemberTree::MemberTree(Names names, std::size_t expected) : names_(names) {
  // At most half the slots taken, as NewNode keeps it, for the members and the root; the
  // folders they make may take the table to its next size.
  std::size_t slots = kFirstSlots;
  while (slots / 2 < expected + 2 && slots < (std::size_t{1} << 32)) slots *= 2;
  slots_.assign(slots, kNoNode);
  blocks_.push_back(std::make_unique_for_overwrite<Node[]>(kBlockNodes));
  At(0) = Node{};  // no node
  At(kRoot) = Node{"", kNoNode, kNoNode, kNoNode, kNoNode, 0, 0, kFolder, 0};
  count_ = 2;
}

std::size_t MemberTree::Hash(NodeId parent, std::string_view name) {
  const std::size_t h = std::hash<std::string_view>{}(name);
  return h ^ (std::size_t{parent} * 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2));
}

std::size_t MemberTree::Slot(NodeId parent, std::string_view name, std::size_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
    const NodeId id = slots_[at];
    if (id == kNoNode) return at;
    const Node& n = At(id);
    if (n.parent == parent && Name(id) == name) return at;
  }
}

NodeId MemberTree::Find(NodeId parent, std::string_view name) const {
  if (name.size() > kLongestPart) return kNoNode;
  return slots_[Slot(parent, name, Hash(parent, name))];
}

void MemberTree::Grow() {
  std::vector<NodeId> bigger(slots_.size() * 2, kNoNode);
  slots_.swap(bigger);
  for (const NodeId id : bigger) {
    if (id == kNoNode) continue;
    slots_[Slot(At(id).parent, Name(id), Hash(At(id).parent, Name(id)))] = id;
  }
}

NodeId MemberTree::NewNode(NodeId parent, std::string_view name, bool kept, bool folder, std::size_t slot,
                           LayerId layer) {
  if (count_ >= kMostNodes) return kNoNode;
  // Room first, so that a failed allocation leaves every part as it was.
  if (count_ == blocks_.size() * kBlockNodes) {
    blocks_.reserve(blocks_.size() + 1);
    blocks_.push_back(std::make_unique_for_overwrite<Node[]>(kBlockNodes));
  }
  const char* text = name.data();
  if (!kept) {
    if (name.size() > left_) {
      text_.reserve(text_.size() + 1);
      text_.push_back(std::make_unique_for_overwrite<char[]>(kTextBlock));
      free_ = text_.back().get();
      left_ = kTextBlock;
      textBytes_ += kTextBlock;
    }
    if (!name.empty()) std::memcpy(free_, name.data(), name.size());
    text = free_;
    free_ += name.size();
    left_ -= name.size();
  }
  const auto id = static_cast<NodeId>(count_++);
  At(id) = Node{text, parent, kNoNode, kNoNode, kNoNode, 0, static_cast<std::uint8_t>(name.size()),
                folder ? kFolder : kFile, layer};
  Node& p = At(parent);
  if (p.a == kNoNode) p.a = id;
  else At(p.b).next = id;
  p.b = id;
  if (folder) ++p.c;
  slots_[slot] = id;
  // At most half the slots taken keeps the probes short.
  if ((count_ - 1) * 2 > slots_.size()) Grow();
  return id;
}

void MemberTree::Drop(NodeId id) {
  if (At(id).kind == kFolder) --At(At(id).parent).c;
  // Depth first through the links alone; what is gone already has all below it gone.
  const NodeId top = id;
  for (NodeId at = id;;) {
    Node& n = At(at);
    const bool down = n.kind == kFolder && n.a != kNoNode;
    if (n.kind != kGone) {
      n.kind = kGone;
      ++gone_;
    }
    if (down) {
      at = n.a;
      continue;
    }
    // Up until a node with a sibling after it, within the node dropped.
    while (at != top && At(at).next == kNoNode) at = At(at).parent;
    if (at == top) return;
    at = At(at).next;
  }
}

namespace {

// A name extraction refuses is no member of the tree: true, with *placed saying so.
bool Refused(std::string_view stored, Placed* placed) {
  placed->problem = CheckMemberName(stored);
  if (placed->problem == NameProblem::kNone) return false;
  placed->status = Placed::kRefused;
  return true;
}

// Each folder on a path's folder part in turn, with the path up to it: a step that gives
// false ends the walk.
template <class Step>
void EachFolder(std::string_view folders, Step&& step) {
  for (std::size_t begin = 0; begin < folders.size();) {
    std::size_t end = folders.find('/', begin);
    if (end == std::string_view::npos) end = folders.size();
    if (!step(folders.substr(begin, end - begin), folders.substr(0, end))) return;
    begin = end + 1;
  }
}

// True for a name extraction takes (Refused says so) that is already in the form
// MemberPath gives: no "\\", no empty or "." part. Its path is then the name itself.
bool InPathForm(std::string_view stored) {
  if (stored.find('\\') != std::string_view::npos) return false;
  for (std::size_t begin = 0;;) {
    std::size_t end = stored.find('/', begin);
    if (end == std::string_view::npos) end = stored.size();
    const std::string_view part = stored.substr(begin, end - begin);
    if (part.empty() || part == ".") return false;
    if (end == stored.size()) return true;
    begin = end + 1;
  }
}

}  // namespace

Placed MemberTree::Add(std::string_view stored, std::uint32_t position, std::uint32_t size, bool inArchive,
                       LayerId layer) {
  Placed placed;
  if (Refused(stored, &placed)) return placed;
  // Most names are paths as they stand: those are walked where they lie, and in a tree of
  // kept names, its nodes' names are views into them.
  const bool asIs = InPathForm(stored);
  const std::string copy = asIs ? std::string() : MemberPath(stored);
  const std::string_view path = asIs ? stored : std::string_view(copy);
  const bool kept = asIs && names_ == Names::kKept;
  const PathParts parts = SplitPath(path);
  // An earlier layer's node at `slot` gives way to the new one made there.
  const auto cover = [&](NodeId old, std::string_view at) {
    placed.covered = std::string(at);
    placed.coveredFolder = At(old).kind == kFolder;
    placed.coveredLayer = At(old).layer;
    Drop(old);
  };
  // The folders on its path, made as extract makes them, as far as they can be.
  NodeId folder = kRoot;
  bool stopped = false;
  EachFolder(parts.folder, [&](std::string_view part, std::string_view upTo) {
    stopped = true;
    if (part.size() > kLongestPart) {
      placed.status = Placed::kTooLong;
      return false;
    }
    const std::size_t slot = Slot(folder, part, Hash(folder, part));
    NodeId id = slots_[slot];
    if (id != kNoNode && At(id).kind == kFolder) {
      if (At(id).layer < layer) At(id).layer = layer;
    } else if (id != kNoNode && At(id).layer >= layer) {
      placed.status = Placed::kNotFolder;
      placed.at = std::string(upTo);
      return false;
    } else {
      const NodeId made = NewNode(folder, part, kept, true, slot, layer);
      if (made == kNoNode) {
        placed.status = Placed::kFull;
        return false;
      }
      if (id != kNoNode) cover(id, upTo);
      id = made;
    }
    folder = id;
    stopped = false;
    return true;
  });
  if (stopped) return placed;
  if (!inArchive) {
    placed.status = Placed::kNotInArchive;
    return placed;
  }
  if (parts.leaf.size() > kLongestPart) {
    placed.status = Placed::kTooLong;
    return placed;
  }
  const std::size_t slot = Slot(folder, parts.leaf, Hash(folder, parts.leaf));
  NodeId id = slots_[slot];
  if (id != kNoNode && At(id).kind == kFolder && At(id).layer >= layer) {
    placed.status = Placed::kFolderThere;
    return placed;
  }
  if (id != kNoNode && At(id).kind == kFile) {
    placed.status = Placed::kReplaced;
    placed.earlier = {At(id).layer, At(id).a, At(id).b};
  } else {
    const NodeId made = NewNode(folder, parts.leaf, kept, false, slot, layer);
    if (made == kNoNode) {
      placed.status = Placed::kFull;
      return placed;
    }
    if (id != kNoNode) cover(id, path);
    id = made;
    placed.status = Placed::kAdded;
  }
  At(id).a = position;
  At(id).b = size;
  At(id).layer = layer;
  placed.node = id;
  return placed;
}

bool MemberTree::Locate(std::string_view stored, NodeId* pFolder, NodeId* pLeaf, Placed* pPlaced) const {
  if (Refused(stored, pPlaced)) return false;
  const bool asIs = InPathForm(stored);
  const std::string copy = asIs ? std::string() : MemberPath(stored);
  const std::string_view path = asIs ? stored : std::string_view(copy);
  const PathParts parts = SplitPath(path);
  // As Add walks, until a folder on the path is not there: all below it would be new.
  NodeId folder = kRoot;
  bool stopped = false;
  EachFolder(parts.folder, [&](std::string_view part, std::string_view upTo) {
    if (part.size() > kLongestPart) {
      pPlaced->status = Placed::kTooLong;
      stopped = true;
      return false;
    }
    if (folder == kNoNode) return true;
    folder = Find(folder, part);
    if (folder != kNoNode && At(folder).kind != kFolder) {
      pPlaced->status = Placed::kNotFolder;
      pPlaced->at = std::string(upTo);
      stopped = true;
      return false;
    }
    return true;
  });
  if (stopped) return false;
  if (parts.leaf.size() > kLongestPart) {
    pPlaced->status = Placed::kTooLong;
    return false;
  }
  *pFolder = folder;
  *pLeaf = folder == kNoNode ? kNoNode : Find(folder, parts.leaf);
  return true;
}

Placed MemberTree::Look(std::string_view stored) const {
  Placed placed;
  NodeId folder = kNoNode;
  NodeId leaf = kNoNode;
  if (!Locate(stored, &folder, &leaf, &placed)) return placed;
  if (leaf == kNoNode) {
    placed.status = Placed::kAdded;
  } else {
    placed.status = At(leaf).kind == kFolder ? Placed::kFolderThere : Placed::kReplaced;
  }
  return placed;
}

Placed MemberTree::Kept(std::string_view stored, std::uint32_t position) const {
  // A node, once made, stays what it is: the walk Add made then meets the same folders
  // now, and stops at the same file or the same part too long.
  Placed placed;
  NodeId folder = kNoNode;
  NodeId leaf = kNoNode;
  if (!Locate(stored, &folder, &leaf, &placed)) return placed;
  if (leaf == kNoNode) {
    placed.status = Placed::kFull;
  } else if (At(leaf).kind == kFolder) {
    placed.status = Placed::kFolderThere;
  } else {
    placed.status = At(leaf).a == position ? Placed::kAdded : Placed::kReplaced;
  }
  return placed;
}

NodeId MemberTree::Attach(NodeId parent, std::string_view name, bool folder, LayerId layer, std::uint32_t position,
                          std::uint32_t size) {
  if (name.empty() || name.size() > kLongestPart) return kNoNode;
  const std::size_t slot = Slot(parent, name, Hash(parent, name));
  if (slots_[slot] != kNoNode) return kNoNode;
  const NodeId id = NewNode(parent, name, false, folder, slot, layer);
  if (id != kNoNode && !folder) {
    At(id).a = position;
    At(id).b = size;
  }
  return id;
}

void MemberTree::Seal() {
  blocks_.shrink_to_fit();
  text_.shrink_to_fit();
}

std::size_t MemberTree::Bytes() const {
  return blocks_.capacity() * sizeof(blocks_[0]) + blocks_.size() * kBlockNodes * sizeof(Node) +
         text_.capacity() * sizeof(text_[0]) + textBytes_ + slots_.capacity() * sizeof(NodeId);
}

std::string DescribePlaced(const Placed& placed) {
  switch (placed.status) {
    case Placed::kRefused: return DescribeNameProblem(placed.problem);
    case Placed::kNotFolder: {
      // Built by appends: GCC 12 at -O3 takes "'" + std::string for an overlapping copy.
      std::string words = "'";
      words += ShowName(placed.at);
      words += "' on its path is not a folder";
      return words;
    }
    case Placed::kFolderThere: return "a folder of that name is there";
    case Placed::kTooLong: return "a part of its path is longer than " + std::to_string(kLongestPart) + " bytes";
    case Placed::kNotInArchive: return "its data runs past the end of the archive";
    case Placed::kFull: return "the index numbers no more names";
    case Placed::kAdded:
    case Placed::kReplaced: break;
  }
  return "placed";
}

}  // namespace zimol
