// Members carried from one archive to the next, as zimol append and zimol delete do: each
// keeps its stored name and bytes, and the runs of members that lie back to back in the
// old archive go over in one copy each, within the kernel where it can.
#include <cerrno>
#include <cstring>

#include "archive_writer.h"

namespace zimol {

ZIMOL_HEADER CarriedRecord(const ZIMOL_HEADER& record, ULONG offset) {
  ZIMOL_HEADER bhNew;
  std::memset(&bhNew, 0, sizeof bhNew);  // the padding too: it is written as it is
  CopyField(bhNew.szFileName, record.szFileName);
  bhNew.usFileID = 1;
  bhNew.ulOffset = offset;
  bhNew.ulSize = record.ulSize;
  return bhNew;
}

PZIMOL_FILE_LIST ArchiveWriter::Place(PZIMOL_INFO pbiInfo, const ZIMOL_HEADER& record, std::uint64_t pos) {
  const PZIMOL_FILE_LIST pLast = pbiInfo->pEndEntry;
  ZIMOL_HEADER bhNew =
      CarriedRecord(record, pLast == nullptr ? 0 : static_cast<ULONG>(pLast->ulOffset + pLast->ulSize));
  const PZIMOL_FILE_LIST entry = AddNewFileEntry(pbiInfo, &bhNew, nullptr);
  if (entry == nullptr) return nullptr;
  positions_.push_back(pos);
  ++pbiInfo->ulFiles;
  cursor_ = pos + record.ulSize;
  return entry;
}

int ArchiveWriter::Carry(PZIMOL_INFO pbiInfo, int srcFd, const CarriedSource& source) {
  const CopyBuffer buf;
  // The run of members back to back in the old archive, to be copied in one go.
  std::uint64_t runFrom = 0;
  std::uint64_t runTo = 0;
  std::uint64_t runBytes = 0;
  const auto flush = [&] {
    if (runBytes == 0) return 0;
    const CopyResult r = CopyRange(srcFd, runFrom, Fd(), runTo, runBytes, buf);
    runBytes = 0;
    if (r.ok()) return 0;
    Fail(r.error != 0 ? r.error : EIO);
    return error_;
  };
  CarriedMember m;
  while (source(&m)) {
    const std::uint64_t to = cursor_;
    if (Place(pbiInfo, m.record, to) == nullptr) {
      Fail(ENOMEM);
      return error_;
    }
    if (m.record.ulSize == 0) continue;
    if (runBytes > 0 && m.from == runFrom + runBytes && to == runTo + runBytes) {
      runBytes += m.record.ulSize;
      continue;
    }
    if (const int err = flush(); err != 0) return err;
    runFrom = m.from;
    runTo = to;
    runBytes = m.record.ulSize;
  }
  return flush();
}

}  // namespace zimol
