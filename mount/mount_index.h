// The tree a mounted archive shows: the tree its members make (member_tree.h), each
// file holding where its data lies in the archive and its size, built once from the
// file table read as a stream. Several archives make one tree, each a layer over the
// archives before it, each file's layer telling the archive its data lies in; beside
// each name more than one member held, the mount may show every one of them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "charset.h"
#include "member_tree.h"
#include "transform.h"
#include "zimol.h"

namespace zimol::mount {

using Index = MemberTree;
using zimol::kNoNode;
using zimol::kRoot;
using zimol::LayerId;
using zimol::NodeId;
using zimol::Placed;

// Places a record of the archive's file table, as read by TableReader, where the mount
// shows it under `name` (its stored name, StoredName, or that name converted from the
// archive's code page), in the archive's layer: its data where the header's count puts
// it (32-bit arithmetic), and kept only if it lies inside the archive.
Placed AddRecord(Index& index, PZIMOL_INFO info, const ZIMOL_HEADER& record, std::string_view name,
                 LayerId layer = 0);

// A member the tree leaves out, or one that took the place of an earlier archive's file
// or folder (placed.covered), at its turn in the table; both may be told at once.
struct LeftOut {
  // Its stored name does not convert from the archive's code page; `name` is then the
  // stored name.
  bool unconverted = false;
  // The name it was placed under, or the stored one; the one before the transform, where
  // that left no name at all.
  std::string_view name;
  Placed placed;          // why, when its name converted
  LayerId layer = 0;      // its archive's layer
  bool left() const { return unconverted || !placed.ok(); }
};
using LeftOutSink = std::function<void(const LeftOut& member)>;

// The path in the tree of a node, its folders' names before its own.
std::string PathOf(const Index& index, NodeId id);

// Every member each name held, where more than one did (the later replacing the earlier,
// in one archive or across them): kept while the archives go into the tree, and shown
// once all are in, beside the file of each such name, as a folder NAME.versions/ with a
// file for each member, 1, 2, ... in the order they came, the last the file itself.
class Versions {
 public:
  // Keeps what the file of a member placed held before, when it replaced another.
  // Out of memory throws std::bad_alloc.
  void Keep(const Placed& placed);

  // Why the versions of a file are not shown: a node of the folder's name is there (a
  // member's), the name would be longer than kLongestPart, or no more nodes can be
  // numbered.
  enum NotShown { kTaken, kTooLong, kFull };
  using NotShownSink = std::function<void(NodeId file, NotShown why)>;
  // Adds the folders of the versions kept to the tree, of the layer of the file they
  // stand beside, each file of the layer of its member; those of a file gone from the
  // tree since go with it. Each that cannot be shown is told to `notShown` (which may be
  // empty). Out of memory throws std::bad_alloc, the tree still sound.
  void Show(Index& index, const NotShownSink& notShown);

 private:
  struct Kept {
    NodeId file;
    Placed::Held held;
  };
  std::vector<Kept> kept_;
};

// How the file table was read into the tree.
struct TableRead {
  enum Status {
    kWhole,     // every record the header counts
    kCutShort,  // the file holds fewer: what it holds is in the tree
    kNoMemory,  // memory ran out for the tree; the tree is not to be shown
  } status = kWhole;
  std::uint32_t read = 0;     // the records read
  std::uint32_t members = 0;  // the records the header counts
  int error = 0;              // kCutShort: the errno of a failed read, or 0 when the file just ends
};

// The tree of the archive's file table, names converted from `charset` when one is
// given, then changed by `transform` (--transform) when one is: each member left out is
// told to `leftOut` at its turn (which may be empty). The tree is sealed once every
// record is in. Out of memory, in the tree or in the sink, ends the reading with
// kNoMemory.
TableRead BuildIndex(PZIMOL_INFO info, const Charset* charset, Index& index, const LeftOutSink& leftOut,
                     const NameTransform* transform = nullptr);

// The archive's file table put into the tree as layer `layer`, over the archives before
// it, as BuildIndex puts it, and told as BuildIndex tells it, each member that takes the
// place of an earlier archive's file or folder too; with `versions`, what each member
// replaced is kept there. The tree is not sealed.
TableRead AddLayer(PZIMOL_INFO info, const Charset* charset, LayerId layer, Index& index, Versions* versions,
                   const LeftOutSink& leftOut, const NameTransform* transform = nullptr);

}  // namespace zimol::mount
