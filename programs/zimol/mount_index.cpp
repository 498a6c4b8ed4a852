#include "mount_index.h"

namespace zimol::mount {

Placed AddRecord(Index& index, PZIMOL_INFO info, const ZIMOL_HEADER& record, std::string_view name) {
  return index.Add(name, DataPosition(info->ulFiles, record.ulOffset), record.ulSize,
                   DataInArchive(info, record.ulOffset, record.ulSize));
}

}  // namespace zimol::mount
