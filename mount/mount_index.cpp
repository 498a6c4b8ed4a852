#include "mount_index.h"

#include <new>
#include <string>
#include <utility>

namespace zimol::mount {

Placed AddRecord(Index& index, PZIMOL_INFO info, const ZIMOL_HEADER& record, std::string_view name) {
  return index.Add(name, DataPosition(info->ulFiles, record.ulOffset), record.ulSize,
                   DataInArchive(info, record.ulOffset, record.ulSize));
}

TableRead BuildIndex(PZIMOL_INFO info, const Charset* charset, Index& index, const LeftOutSink& leftOut,
                     const NameTransform* transform) {
  TableRead result;
  result.members = info->ulFiles;
  try {
    TableReader table(info);
    ZIMOL_HEADER r;
    std::string name;
    std::string before;  // with a transform, the name before it
    while (table.Next(&r)) {
      if (charset != nullptr && !charset->ToUtf8(StoredName(r), &name)) {
        if (leftOut) leftOut(LeftOut{true, StoredName(r), Placed{}});
        continue;
      }
      if (charset == nullptr) name.assign(StoredName(r));
      if (transform != nullptr && !transform->Empty()) {
        before = transform->Apply(name);
        std::swap(name, before);
      }
      const Placed p = AddRecord(index, info, r, name);
      if (!p.ok() && leftOut) leftOut(LeftOut{false, name.empty() ? std::string_view(before) : name, p});
    }
    index.Seal();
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
