// The tree a mounted archive shows: the tree its members make (member_tree.h), each
// file holding where its data lies in the archive and its size, built once from the
// file table read as a stream.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "charset.h"
#include "member_tree.h"
#include "transform.h"
#include "zimol.h"

namespace zimol::mount {

using Index = MemberTree;
using zimol::kNoNode;
using zimol::kRoot;
using zimol::NodeId;
using zimol::Placed;

// Places a record of the archive's file table, as read by TableReader, where the mount
// shows it under `name` (its stored name, StoredName, or that name converted from the
// archive's code page): its data where the header's count puts it (32-bit arithmetic),
// and kept only if it lies inside the archive.
Placed AddRecord(Index& index, PZIMOL_INFO info, const ZIMOL_HEADER& record, std::string_view name);

// A member the tree leaves out, at its turn in the table.
struct LeftOut {
  // Its stored name does not convert from the archive's code page; `name` is then the
  // stored name.
  bool unconverted = false;
  // The name it was placed under, or the stored one; the one before the transform, where
  // that left no name at all.
  std::string_view name;
  Placed placed;          // why, when its name converted
};
using LeftOutSink = std::function<void(const LeftOut& member)>;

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

}  // namespace zimol::mount
