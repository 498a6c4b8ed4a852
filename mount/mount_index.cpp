/*
 * Turns an archive's file table into the tree a mount shows. AddLayer streams the records,
 * converts and transforms each name, and places it through AddRecord; BuildIndex does this for a
 * single archive as layer 0 and then seals the tree. With several archives, one Versions object
 * passed to the AddLayer calls collects what later members replaced, and Show turns that into
 * folders once the last layer is in.
 */
#include "mount_index.h"

#include <algorithm>
#include <new>
#include <string>
#include <utility>

namespace zimol::mount {

Placed AddRecord(Index& index, PZIMOL_INFO info, const ZIMOL_HEADER& record, std::string_view name, LayerId layer) {
  return index.Add(name, DataPosition(info->ulFiles, record.ulOffset), record.ulSize,
                   DataInArchive(info, record.ulOffset, record.ulSize), layer);
}

std::string PathOf(const Index& index, NodeId id) {
  std::size_t length = 0;
  for (NodeId at = id; at != kRoot && at != kNoNode; at = index.Parent(at)) length += index.Name(at).size() + 1;
  std::string path(length == 0 ? 0 : length - 1, '/');
  for (NodeId at = id; at != kRoot && at != kNoNode; at = index.Parent(at)) {
    const std::string_view name = index.Name(at);
    length -= name.size() + 1;
    path.replace(length, name.size(), name);
  }
  return path;
}

void Versions::Keep(const Placed& placed) {
  if (placed.status == Placed::kReplaced) kept_.push_back(Kept{placed.node, placed.earlier});
}

void Versions::Show(Index& index, const NotShownSink& notShown) {
  // Each file's versions together, in the order they came.
  std::stable_sort(kept_.begin(), kept_.end(), [](const Kept& a, const Kept& b) { return a.file < b.file; });
  std::string name;
  for (auto group = kept_.begin(); group != kept_.end();) {
    const NodeId file = group->file;
    const auto end = std::find_if(group, kept_.end(), [file](const Kept& k) { return k.file != file; });
    const auto first = group;
    // Moves on before the checks below, so that each continue goes to the next file's group.
    group = end;
    if (!index.Has(file)) continue;
    const auto tell = [&](NotShown why) {
      if (notShown) notShown(file, why);
    };
    name.assign(index.Name(file));
    name += ".versions";
    const NodeId parent = index.Parent(file);
    if (name.size() > kLongestPart) {
      tell(kTooLong);
      continue;
    }
    if (index.Find(parent, name) != kNoNode) {
      tell(kTaken);
      continue;
    }
    const NodeId folder = index.Attach(parent, name, true, index.Layer(file));
    if (folder == kNoNode) {
      tell(kFull);
      continue;
    }
    std::uint32_t n = 0;
    const auto attach = [&](const Placed::Held& held) {
      return index.Attach(folder, std::to_string(++n), false, held.layer, held.position, held.size) != kNoNode;
    };
    bool full = false;
    // Two kept versions become 1 and 2, and the file's present data becomes 3. The first failed
    // attach stops the numbering and is told once; the files already attached stay.
    for (auto k = first; k != end && !full; ++k) full = !attach(k->held);
    if (full || !attach(Placed::Held{index.Layer(file), index.Position(file), index.Size(file)})) tell(kFull);
  }
  kept_.clear();
  kept_.shrink_to_fit();
}

TableRead BuildIndex(PZIMOL_INFO info, const Charset* charset, Index& index, const LeftOutSink& leftOut,
                     const NameTransform* transform) {
  // No versions are kept here, so a member replaced within the archive is not shown. A table cut
  // short is still sealed below; only lack of memory skips that.
  TableRead result = AddLayer(info, charset, 0, index, nullptr, leftOut, transform);
  if (result.status == TableRead::kNoMemory) return result;
  try {
    index.Seal();
  } catch (const std::bad_alloc&) {
    result.status = TableRead::kNoMemory;
  }
  return result;
}

TableRead AddLayer(PZIMOL_INFO info, const Charset* charset, LayerId layer, Index& index, Versions* versions,
                   const LeftOutSink& leftOut, const NameTransform* transform) {
  TableRead result;
  result.members = info->ulFiles;
  try {
    TableReader table(info);
    ZIMOL_HEADER r;
    std::string name;
    std::string before;  // with a transform, the name before it
    while (table.Next(&r)) {
      if (charset != nullptr && !charset->ToUtf8(StoredName(r), &name)) {
        if (leftOut) leftOut(LeftOut{true, StoredName(r), Placed{}, layer});
        continue;
      }
      if (charset == nullptr) name.assign(StoredName(r));
      if (transform != nullptr && !transform->Empty()) {
        before = transform->Apply(name);
        // After the swap, name holds the transformed name and before the one it came from.
        std::swap(name, before);
      }
      const Placed p = AddRecord(index, info, r, name, layer);
      if (versions != nullptr) versions->Keep(p);
      if ((!p.ok() || !p.covered.empty()) && leftOut) {
        // The name given is a view of this loop's strings, which the next record overwrites, so a
        // sink that keeps it must copy it.
        leftOut(LeftOut{false, name.empty() ? std::string_view(before) : name, p, layer});
      }
    }
    result.read = table.Read();
    if (!table.Complete()) {
      result.status = TableRead::kCutShort;
      result.error = table.Error();
    }
  } catch (const std::bad_alloc&) {
    result.status = TableRead::kNoMemory;
  }
  return result;
}

}  // namespace zimol::mount
