// Members carried from one archive to the next, as zimol append and zimol delete do: each
// keeps its stored name and bytes, and the runs of members that lie back to back in the
// old archive go over in one copy each, within the kernel where it can.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "archive_writer.h"
#include "builder.h"

namespace zimol {

namespace {
// The most of a run copied at once between two reports, so that a progress line moves
// while a long run goes over.
constexpr std::uint64_t kCarryPiece = std::uint64_t{64} << 20;
}  // namespace

ZIMOL_HEADER CarriedRecord(const ZIMOL_HEADER& record, ULONG offset) {
  ZIMOL_HEADER bhNew;
  std::memset(&bhNew, 0, sizeof bhNew);  // the padding too: it is written as it is
  CopyField(bhNew.szFileName, record.szFileName);
  bhNew.usFileID = 1;
  bhNew.ulOffset = offset;
  bhNew.ulSize = record.ulSize;
  return bhNew;
}

namespace {
// Records put in the table go out this many at a time.
constexpr std::size_t kRecordRun = 256;
}  // namespace

bool ArchiveWriter::Keep(PZIMOL_INFO pbiInfo, const ZIMOL_HEADER& record, std::uint64_t pos, PZIMOL_FILE_LIST node,
                         PZIMOL_FILE_LIST* pEntry) {
  ZIMOL_HEADER bhNew = CarriedRecord(record, NextOffset(pbiInfo));
  if (keepEntries_) {
    const PZIMOL_FILE_LIST entry =
        node != nullptr ? AppendFileEntry(pbiInfo, &bhNew, node) : AddNewFileEntry(pbiInfo, &bhNew, nullptr);
    if (entry == nullptr) return false;
    if (pEntry != nullptr) *pEntry = entry;
  } else {
    nextOffset_ += bhNew.ulSize;
  }
  if (placeRecords_) {
    // Made in place, every byte set as the entry's record is: the padding too is written
    // as it is.
    ZIMOL_HEADER& r = pending_.emplace_back();
    std::memset(&r, 0, sizeof r);
    CopyField(r.szFileName, bhNew.szFileName);
    r.usFileID = bhNew.usFileID;
    r.ulOffset = bhNew.ulOffset;
    r.ulSize = bhNew.ulSize;
    // Below the room reserved for the table only: past it lies data still to move.
    if (pending_.size() >= kRecordRun && pendingFirst_ + pending_.size() <= reserve_) FlushRecords();
  }
  sizes_.push_back(bhNew.ulSize);
  positions_.push_back(pos);
  ++pbiInfo->ulFiles;
  cursor_ = pos + record.ulSize;
  return true;
}

ULONG ArchiveWriter::NextOffset(PZIMOL_INFO pbiInfo) const {
  return keepEntries_ ? GetNextOffset(pbiInfo) : nextOffset_;
}

void ArchiveWriter::FlushRecords() {
  if (pending_.empty()) return;
  for (ZIMOL_HEADER& r : pending_) RecordByteOrder(r);
  // Through the stream, as the finish writes a table, so that a record not taken leaves
  // its mark on the stream too. A record is written when the stream took the whole of it
  // and wrote it out: nothing of the run stays in its buffer for a later step to fail on.
  const std::size_t count = pending_.size();
  std::size_t written = 0;
  if (std::fseek(stream_, static_cast<long>(RecordPosition(pendingFirst_)), SEEK_SET) == 0) {
    written = std::fwrite(pending_.data(), sizeof(ZIMOL_HEADER), count, stream_);
    if (std::fflush(stream_) != 0) written = 0;
  }
  if (written < count) {
    Fail(errno);
    unwritten_.emplace_back(pendingFirst_ + written, pendingFirst_ + count);
  }
  pendingFirst_ += count;
  pending_.clear();
}

void ArchiveWriter::TellUnwritten(PZIMOL_INFO pbiInfo, const FinishSink& sink) const {
  if (sink.unwritten == nullptr || unwritten_.empty()) return;
  std::uint64_t index = 0;
  PZIMOL_FILE_LIST p = pbiInfo->pBegEntry;
  for (const auto& [first, last] : unwritten_) {
    for (; p != nullptr && index < first; p = p->pNextNode) ++index;
    for (; p != nullptr && index < last; p = p->pNextNode, ++index) sink.unwritten(*pbiInfo, *p);
  }
}

ArchiveWriter::Slot ArchiveWriter::Add(PZIMOL_INFO pbiInfo, const char* storedName, ULONG size) {
  ZIMOL_HEADER record;
  std::memset(&record, 0, sizeof record);
  CopyString(record.szFileName, storedName);
  record.usFileID = 1;
  record.ulSize = size;
  const std::uint64_t pos = cursor_;
  return Slot{Keep(pbiInfo, record, pos), pos};
}

int ArchiveWriter::Carry(PZIMOL_INFO pbiInfo, int srcFd, const CarriedSource& source, const CarryReport& report) {
  const CopyBuffer buf;
  // The run of members back to back in the old archive, to be copied in one go.
  std::uint64_t runFrom = 0;
  std::uint64_t runTo = 0;
  std::uint64_t runBytes = 0;
  std::uint64_t done = 0;    // members whose data is all copied
  std::uint64_t copied = 0;  // bytes
  // Copies the run, in pieces told as they go; then `members` are done.
  const auto flush = [&](std::uint64_t members) {
    while (runBytes > 0) {
      const std::uint64_t piece = std::min(runBytes, kCarryPiece);
      const CopyResult r = CopyRange(srcFd, runFrom, Fd(), runTo, piece, buf);
      if (!r.ok()) {
        runBytes = 0;
        Fail(r.error != 0 ? r.error : EIO);
        return error_;
      }
      runFrom += piece;
      runTo += piece;
      runBytes -= piece;
      copied += piece;
      if (runBytes > 0 && report) report(done, copied);
    }
    if (members == done) return 0;
    done = members;
    if (report) report(done, copied);
    return 0;
  };
  CarriedMember m;
  std::uint64_t placed = 0;
  while (source(&m)) {
    const std::uint64_t to = cursor_;
    if (!Keep(pbiInfo, m.record, to)) {
      Fail(ENOMEM);
      return error_;
    }
    ++placed;
    if (m.record.ulSize == 0) continue;
    if (runBytes > 0 && m.from == runFrom + runBytes && to == runTo + runBytes) {
      runBytes += m.record.ulSize;
      continue;
    }
    if (const int err = flush(placed - 1); err != 0) return err;
    runFrom = m.from;
    runTo = to;
    runBytes = m.record.ulSize;
  }
  return flush(placed);
}

}  // namespace zimol
