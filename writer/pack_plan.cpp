#include "pack_plan.h"

#include <cerrno>

#include "zimol_records.h"

namespace zimol {

bool FitsBehind(const PackState& state, std::uint64_t size) {
  if (size > ZIMOL_MAX_ARCHIVE_SIZE) return false;
  // In 64 bits, where no part of it wraps.
  const std::uint64_t length =
      RecordPosition(std::uint64_t{state.files} + 1) + state.offset + size;
  return length <= ZIMOL_MAX_ARCHIVE_SIZE;
}

StageRoom StageHalf(std::size_t stageSize, std::size_t batchNumber) {
  const std::size_t half = stageSize / 2;
  const std::size_t begin = batchNumber % 2 * half;
  return {begin, begin + half};
}

std::optional<FilePlan> BatchPlanner::Next(const QueriedFile& file) {
  ended_ = ended_ || EndsBefore(file);
  if (ended_) return std::nullopt;
  ++count_;
  alone_ = file.isStandardOutput;
  FilePlan plan;
  plan.size = file.size;
  if (!file.found) {
    // The new archive has no name until it is whole: a name that will be its own is the
    // archive all the same.
    plan.status = file.isArchive ? PackOutcome::kIsArchive : PackOutcome::kCannotOpen;
  } else if (file.isArchive) {
    plan.status = PackOutcome::kIsArchive;
  } else if (!FitsBehind(state_, file.size)) {
    plan.status = PackOutcome::kTooLarge;
  } else {
    plan = Place(file.size);
  }
  return plan;
}

bool BatchPlanner::EndsBefore(const QueriedFile& file) const {
  if (alone_) return true;
  if (file.isStandardOutput && count_ > 0) return true;
  // A small file that finds the batch's half of the stage full waits for the other half,
  // rather than being written straight in beside the staged runs.
  if (stageNext_ > stage_.begin && file.found && !file.isArchive && file.size <= kStageMax &&
      file.size > stage_.end - stageNext_) {
    return true;
  }
  // Whether it fits depends on the files placed before it, which may yet be left out.
  return (placed_ > 0 || pendingBefore_) && file.found && !file.isArchive && !FitsBehind(state_, file.size);
}

FilePlan BatchPlanner::Place(std::uint64_t size) {
  FilePlan plan;
  plan.status = PackOutcome::kAdded;
  plan.size = size;
  plan.pos = state_.cursor;
  if (stage_.end > stage_.begin && size <= kStageMax && size <= stage_.end - stageNext_) {
    plan.staged = true;
    plan.stageAt = stageNext_;
    stageNext_ += static_cast<std::size_t>(size);
  }
  state_.cursor += size;
  state_.offset += size;
  ++state_.files;
  ++placed_;
  return plan;
}

bool RetriesAlone(int openError, std::size_t batchCount) {
  return batchCount > 1 && (openError == EMFILE || openError == ENFILE);
}

bool StartsRun(const FilePlan& file) { return file.staged && file.status == PackOutcome::kAdded; }

bool ExtendsRun(const FilePlan& head, std::uint64_t runBytes, const FilePlan& next) {
  return StartsRun(next) && next.pos == head.pos + runBytes && next.stageAt == head.stageAt + runBytes;
}

}  // namespace zimol
