// The loop that packs a list of files by the rules of pack_plan.h. Batch after batch:
// the files are checked and placed in list order; then copied (while the workers, when
// there are some, also query the sizes of the next batch's files, and this thread
// reports the last batch and writes its staged files out); then added in list order.
// Without workers this thread does the same in turn, and a batch is reported once it is in.
// The workers are handed tasks by index through the WorkerPool; what a task does is
// decided here, by the batch's fields, so the loop holds no lambda of its own.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "archive_writer.h"
#include "builder.h"
#include "threads.h"

namespace zimol {

class ArchiveWriter::Packer {
 public:
  Packer(ArchiveWriter& writer, PZIMOL_INFO pbiInfo, std::span<const PackInput> inputs, unsigned workers,
         const PackReport& report);
  ~Packer();
  Packer(const Packer&) = delete;
  Packer& operator=(const Packer&) = delete;

  void Run();

 private:
  struct Item {
    QueriedFile query;
    FilePlan plan;
    int error = 0;
    PZIMOL_FILE_LIST entry = nullptr;
    bool retry = false;  // could not be opened for lack of descriptors: tried again alone
  };
  // The items of the files reported while a batch is copied, of the batch, and of the
  // next batch queried meanwhile: three batches at most.
  Item& At(std::size_t index) { return ring_[index % ring_.size()]; }

  void QueryBatch(std::size_t first);
  std::size_t Plan(std::size_t first);
  void Take(BatchPlanner& planner, std::size_t first, std::size_t available);
  void Copy(std::size_t first, std::size_t count);
  void Task(std::size_t t, const CopyBuffer& buf);
  // Waits for the workers' tasks; throws on what one of them threw.
  void Finish();
  void CopyOne(std::size_t index, const CopyBuffer& buf, std::size_t batchCount);
  void ReadStaged(Item& it, int fdIn);
  void CopyStraight(Item& it, int fdIn, const CopyBuffer& buf);
  void AddEntries(std::size_t first, std::size_t count);
  void TakeNodes(std::size_t want);
  void Report();
  void WriteStagedRuns();

  ArchiveWriter& writer_;
  PZIMOL_INFO info_;
  std::span<const PackInput> inputs_;
  const PackReport& report_;
  WorkerPool pool_;
  const bool overlapped_;
  const std::size_t batchMax_;
  std::optional<CopyBuffer> stagePages_;  // taken once for the run; without it every file goes straight in
  const CopyBuffer* stage_ = nullptr;
  std::vector<Item> ring_;
  // Entry nodes had while the workers copy, so that adding a batch's entries afterwards
  // costs no allocation (and no fresh pages) while they wait. A node not had then is
  // asked for when its entry is added, as AddNewFileEntry does.
  std::vector<PZIMOL_FILE_LIST> nodes_;
  std::size_t batches_ = 0;     // batches planned: which half of the stage the next one takes
  std::size_t placed_ = 0;      // of this batch's files, to be copied
  std::size_t queried_ = 0;     // every input below this one has been queried
  std::size_t reportFrom_ = 0;  // the files from here to reportTo_ are yet to be reported
  std::size_t reportTo_ = 0;
  // What the workers are at: the copies of the files from copyFirst_ on, then the
  // queries of the files from queryFirst_ on.
  std::size_t copyFirst_ = 0;
  std::size_t copies_ = 0;
  std::size_t queryFirst_ = 0;
  // The copies straight into the archive under way, at most kMaxStraightCopies. (Not
  // std::counting_semaphore: the one of GCC 12's C++ library can miss a wakeup, and its
  // waiter sleeps for ever.)
  std::mutex straightLock_;
  std::condition_variable straightDone_;
  std::ptrdiff_t straight_ = 0;
  std::mutex thrownLock_;
  std::exception_ptr thrown_;
  const WorkerPool::Task task_;
};

ArchiveWriter::Packer::Packer(ArchiveWriter& writer, PZIMOL_INFO pbiInfo, std::span<const PackInput> inputs,
                              unsigned workers, const PackReport& report)
    : writer_(writer),
      info_(pbiInfo),
      inputs_(inputs),
      report_(report),
      // The workers open and close the inputs; what else they use (the new archive) is
      // open before they start.
      pool_(inputs.size() > 1 ? workers : 0, CopyBuffer::kDefaultSize, WorkerPool::Descriptors::kOwn),
      overlapped_(pool_.Workers() > 0),
      batchMax_(kPackBatch),
      ring_(std::min(3 * batchMax_, inputs.size())),
      task_([this](std::size_t t, const CopyBuffer& buf) { Task(t, buf); }) {
  stagePages_.emplace(kStageSize);
  if (*stagePages_) stage_ = &*stagePages_;
  nodes_.reserve(batchMax_);
}

ArchiveWriter::Packer::~Packer() {
  // A report that threw while the workers copied: they finish the batch before what they
  // work on goes.
  pool_.Finish();
  for (PZIMOL_FILE_LIST p : nodes_) std::free(p);
}

void ArchiveWriter::Packer::Run() {
  for (std::size_t first = 0; first < inputs_.size();) {
    if (queried_ <= first) QueryBatch(first);
    const std::size_t count = Plan(first);
    Copy(first, count);
    AddEntries(first, count);
    reportTo_ = first + count;
    // Alone, a batch is reported once it is in; overlapped, while the next one is copied.
    if (!overlapped_) Report();
    first += count;
  }
  Report();
}

void ArchiveWriter::Packer::QueryBatch(std::size_t first) {
  const std::size_t end = std::min(inputs_.size(), first + batchMax_);
  copies_ = 0;
  queryFirst_ = first;
  pool_.Post(end - first, task_);
  Finish();
  queried_ = end;
}

// Checks and places the batch from `first` on: its length.
std::size_t ArchiveWriter::Packer::Plan(std::size_t first) {
  const StageRoom room = stage_ != nullptr ? StageHalf(stage_->size(), batches_) : StageRoom{};
  ++batches_;
  const PackState state{info_->ulFiles, writer_.NextOffset(info_), writer_.cursor_};
  BatchPlanner planner(state, room);
  Take(planner, first, std::min(batchMax_, queried_ - first));
  if (planner.StandardOutputAlone()) {
    // Alone, at its turn: queried again now that everything before it is printed.
    Report();
    At(first).query = writer_.Query(inputs_[first]);
    planner = BatchPlanner(state, room);
    Take(planner, first, 1);
  }
  placed_ = planner.Placed();
  return planner.Count();
}

void ArchiveWriter::Packer::Take(BatchPlanner& planner, std::size_t first, std::size_t available) {
  for (std::size_t k = 0; k < available; ++k) {
    Item& it = At(first + k);
    const std::optional<FilePlan> plan = planner.Next(it.query);
    if (!plan) return;
    it.plan = *plan;
    it.error = it.query.error;
    it.entry = nullptr;
    it.retry = false;
  }
}

// The copies, and meanwhile the queries of the next batch and the reports of the last.
void ArchiveWriter::Packer::Copy(std::size_t first, std::size_t count) {
  const std::size_t ahead = overlapped_ ? std::min(inputs_.size(), first + count + batchMax_) : queried_;
  const std::size_t queries = std::max(ahead, queried_) - queried_;
  copyFirst_ = first;
  copies_ = count;
  queryFirst_ = queried_;
  pool_.Post(count + queries, task_);
  Report();  // the last batch's, which are neither this one's places nor its half of the stage
  if (writer_.keepEntries_) TakeNodes(placed_);
  Finish();
  queried_ += queries;
  for (std::size_t k = 0; k < count; ++k) {
    if (At(first + k).retry) CopyOne(first + k, pool_.Buffer(), 1);
  }
}

void ArchiveWriter::Packer::Task(std::size_t t, const CopyBuffer& buf) {
  try {
    if (t >= copies_) {
      const std::size_t index = queryFirst_ + (t - copies_);
      At(index).query = writer_.Query(inputs_[index]);
    } else if (At(copyFirst_ + t).plan.status == PackOutcome::kAdded) {
      CopyOne(copyFirst_ + t, buf, copies_);
    }
  } catch (...) {
    // Memory that runs out on a worker ends the run as it would on this thread.
    const std::lock_guard lock(thrownLock_);
    if (!thrown_) thrown_ = std::current_exception();
  }
}

void ArchiveWriter::Packer::Finish() {
  pool_.Finish();
  if (thrown_) std::rethrow_exception(std::exchange(thrown_, nullptr));
}

void ArchiveWriter::Packer::CopyOne(std::size_t index, const CopyBuffer& buf, std::size_t batchCount) {
  Item& it = At(index);
  // No buffer to copy through: memory has run out, and the run ends as it does wherever
  // that happens (not a failed write of the archive).
  if (!it.plan.staged && it.plan.size > 0 && !buf) throw std::bad_alloc();
  it.error = 0;
  it.retry = false;
  // Read only, as mode "rb" opens it.
  const int fdIn = OpenAt(AT_FDCWD, inputs_[index].path, O_RDONLY | O_CLOEXEC);
  if (fdIn < 0) {
    it.plan.status = PackOutcome::kCannotOpen;
    it.error = errno;
    it.retry = RetriesAlone(it.error, batchCount);
    return;
  }
  if (it.plan.staged) {
    ReadStaged(it, fdIn);
  } else {
    CopyStraight(it, fdIn, buf);
  }
  ::close(fdIn);
}

void ArchiveWriter::Packer::ReadStaged(Item& it, int fdIn) {
  const auto size = static_cast<std::size_t>(it.plan.size);
  errno = 0;
  if (ReadAll(fdIn, stage_->data() + it.plan.stageAt, size) < size) {
    it.plan.status = PackOutcome::kShortRead;
    it.error = errno;
  } else {
    it.plan.status = PackOutcome::kAdded;
  }
}

void ArchiveWriter::Packer::CopyStraight(Item& it, int fdIn, const CopyBuffer& buf) {
  if (it.plan.size > buf.size()) static_cast<void>(::posix_fadvise(fdIn, 0, 0, POSIX_FADV_SEQUENTIAL));
  {
    std::unique_lock lock(straightLock_);
    straightDone_.wait(lock, [&] { return straight_ < kMaxStraightCopies; });
    ++straight_;
  }
  const CopyResult r = CopyToPosition(fdIn, writer_.Fd(), it.plan.pos, it.plan.size, buf);  // no throw
  {
    const std::lock_guard lock(straightLock_);
    --straight_;
  }
  straightDone_.notify_one();
  if (r.status == CopyResult::kShortRead || r.status == CopyResult::kReadError) {
    it.plan.status = PackOutcome::kShortRead;
    it.error = r.status == CopyResult::kReadError ? r.error : 0;
    return;
  }
  // A failed write of the archive does not leave the file out: it is reported at the close.
  it.plan.status = PackOutcome::kAdded;
  if (r.status == CopyResult::kWriteError) it.error = r.error;
}

// The entries, in list order. A place left by a file that was not added is taken by the
// next batch when nothing after it in this one was.
void ArchiveWriter::Packer::AddEntries(std::size_t first, std::size_t count) {
  for (std::size_t k = 0; k < count; ++k) {
    Item& it = At(first + k);
    if (it.plan.status != PackOutcome::kAdded) continue;
    ZIMOL_HEADER record;
    std::memset(&record, 0, sizeof record);
    CopyString(record.szFileName, inputs_[first + k].storedName);
    record.ulSize = static_cast<ULONG>(it.plan.size);
    PZIMOL_FILE_LIST node = nullptr;
    if (!nodes_.empty()) {
      node = nodes_.back();
      nodes_.pop_back();
    }
    it.entry = nullptr;
    if (!writer_.Keep(info_, record, it.plan.pos, node, &it.entry)) {
      it.plan.status = PackOutcome::kNoMemory;
      continue;
    }
  }
}

void ArchiveWriter::Packer::TakeNodes(std::size_t want) {
  while (nodes_.size() < want) {
    const PZIMOL_FILE_LIST p = NewFileEntryNode();
    if (p == nullptr) return;
    nodes_.push_back(p);
  }
}

// Reports the files yet to be reported, in list order, once their staged bytes are in.
void ArchiveWriter::Packer::Report() {
  WriteStagedRuns();
  for (; reportFrom_ < reportTo_; ++reportFrom_) {
    const Item& it = At(reportFrom_);
    // A failed write of the archive does not leave the file out: it is told at the close.
    if (it.plan.status == PackOutcome::kAdded && it.error != 0) writer_.Fail(it.error);
    report_(reportFrom_, PackOutcome{it.plan.status, it.error, it.plan.size, it.entry});
  }
}

// One write for each run of staged files that lie back to back in the archive.
void ArchiveWriter::Packer::WriteStagedRuns() {
  for (std::size_t k = reportFrom_; k < reportTo_;) {
    const FilePlan& head = At(k).plan;
    if (!StartsRun(head)) {
      ++k;
      continue;
    }
    std::size_t end = k + 1;
    std::uint64_t bytes = head.size;
    for (; end < reportTo_ && ExtendsRun(head, bytes, At(end).plan); ++end) bytes += At(end).plan.size;
    ReserveRoom(writer_.Fd(), head.pos, bytes);
    if (!WriteAllAt(writer_.Fd(), stage_->data() + head.stageAt, static_cast<std::size_t>(bytes), head.pos)) {
      const int err = errno;
      for (std::size_t j = k; j < end; ++j) At(j).error = err;
    }
    k = end;
  }
}

unsigned PackWorkers() { return WorkersWanted(std::min(kMaxPackWorkers, UsableProcessors() - 1)); }

void ArchiveWriter::Pack(PZIMOL_INFO pbiInfo, std::span<const PackInput> inputs, unsigned workers,
                         const PackReport& report) {
  Packer(*this, pbiInfo, inputs, workers, report).Run();
}

}  // namespace zimol
