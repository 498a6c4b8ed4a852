#include "mount_index.h"

namespace zimol::mount {

Placed AddRecord(Index& index, PZIMOL_INFO info, const ZIMOL_HEADER& record, std::string_view name) {
  // Data in the archive lies below 4 GiB: its position fits the index's 32 bits.
  const bool inArchive = DataInArchive(info, record.ulOffset, record.ulSize);
  const auto position = inArchive ? static_cast<std::uint32_t>(DataPosition(info->ulFiles, record.ulOffset)) : 0;
  return index.Add(name, position, record.ulSize, inArchive);
}

}  // namespace zimol::mount
