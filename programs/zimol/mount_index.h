// The tree a mounted archive shows: the tree its members make (member_tree.h), each
// file holding where its data lies in the archive and its size.
#pragma once

#include <string_view>

#include "member_tree.h"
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

}  // namespace zimol::mount
