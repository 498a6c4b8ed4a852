// The loop that packs a list of files by the rules of pack_plan.h, as a pipeline. Each
// file is queried, then checked and placed (by this thread, in list order, a batch at a
// time), then copied, then added and reported (by this thread, in list order, a batch at
// a time once all of its copies are in). The workers take queries and copies as they come,
// copies first, and stay ahead of this thread by a bounded window: queries up to three
// batches past the first file not yet reported, copies up to the last file placed. No
// batch waits for the next: while one is copied, the next is placed and the last one
// reported. Only what the rules need waits for everything before it to be in (the file
// standard output goes to; a file whose fit depends on files not yet in), and a file that
// could not be opened for lack of descriptors is tried again while no other copy is under
// way. When this thread waits, it takes a query or a copy itself; without workers it does
// every step in turn, in list order.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "archive_writer.h"
#include "builder.h"
#include "threads.h"

namespace zimol {

namespace {
// The batches kept: one being placed while the one before it is copied and reported, and
// the one before that, reported, whose half of the stage the one being placed takes. The
// files of three batches are queried ahead.
constexpr std::size_t kBatchesInFlight = 3;
// Files placed before the workers are told of them, so that waking them costs little
// beside the copies.
constexpr std::size_t kPublishRun = 16;
// A worker that finds more tasks than this waiting wakes another.
constexpr std::size_t kShare = 8;
}  // namespace

class ArchiveWriter::Packer {
 public:
  Packer(ArchiveWriter& writer, PZIMOL_INFO pbiInfo, std::span<const PackInput> inputs, unsigned workers,
         const PackReport& report);
  ~Packer();
  Packer(const Packer&) = delete;
  Packer& operator=(const Packer&) = delete;

  void Run();

 private:
  // Each on cache lines of its own, as are the counters below: one thread writes an item
  // while another reads the next.
  struct alignas(64) Item {
    QueriedFile query;
    FilePlan plan;
    int error = 0;
    PZIMOL_FILE_LIST entry = nullptr;
    bool retry = false;  // could not be opened for lack of descriptors: tried again alone
    std::size_t batch = 0;
    // One more than the index whose query is in `query`: a slot is taken again by the file
    // a ring's length further on.
    std::atomic<std::size_t> queried{0};
  };
  struct alignas(64) Batch {
    std::size_t first = 0;
    std::size_t count = 0;
    std::size_t placed = 0;  // of them, to be copied
    // The copies not yet done, and one more until the batch is placed whole: the thread
    // that takes it to 0 writes the batch's staged runs, and the batch is in.
    std::atomic<std::size_t> left{0};
    std::atomic<bool> in{false};
    // Entry nodes for its files, had by the thread that takes it in (room for a batch
    // reserved), so that adding its entries costs this thread no allocation and no fresh
    // pages. A node not had is asked for when its entry is added, as AddNewFileEntry does.
    std::vector<PZIMOL_FILE_LIST> nodes;
  };
  Item& At(std::size_t index) { return ring_[index % ringSize_]; }
  Batch& BatchAt(std::size_t number) { return batches_[number % kBatchesInFlight]; }

  void StartWorkers(unsigned workers);
  void StopWorkers();
  void Work(const CopyBuffer& buf);

  // This thread's steps.
  std::size_t PlanBatch(std::size_t first);
  std::size_t PlanAlone(std::size_t first);
  void Publish(std::size_t copiesTo);
  bool TryReport();
  void ReportBatch();
  void ReportAll();
  void RetryAlone(std::size_t index);
  PackState Standing() const { return {info_->ulFiles, writer_.NextOffset(info_), writer_.cursor_}; }
  // Waits until done() holds, taking queries (first, when preferQuery) and copies meanwhile;
  // throws what a task threw.
  template <class Done>
  void Await(const Done& done, bool preferQuery);
  bool Help(bool preferQuery);

  // The tasks, on any thread.
  bool ClaimCopy(std::size_t* pIndex);
  bool ClaimQuery(std::size_t* pIndex);
  void RunCopy(std::size_t index, const CopyBuffer& buf);
  void RunQuery(std::size_t index);
  void Kept(std::exception_ptr thrown);
  void Progressed();
  bool Claimable() const;
  // More tasks can be taken than one worker's share.
  bool Plenty() const;
  void WakeWorkers();

  void CopyOne(std::size_t index, const CopyBuffer& buf, std::size_t batchCount);
  void ReadStaged(Item& it, int fdIn);
  void CopyStraight(Item& it, int fdIn, const CopyBuffer& buf);
  void AddEntries(Batch& b);
  void TakeNodes(std::vector<PZIMOL_FILE_LIST>& nodes, std::size_t want);
  void Report();
  void BatchIn(Batch& b);
  void WriteStagedRuns(std::size_t from, std::size_t to);

  ArchiveWriter& writer_;
  PZIMOL_INFO info_;
  std::span<const PackInput> inputs_;
  const PackReport& report_;
  const std::size_t batchMax_;
  const std::size_t ringSize_;
  std::unique_ptr<Item[]> ring_;
  Batch batches_[kBatchesInFlight];
  std::optional<CopyBuffer> stagePages_;  // taken once for the run; without it every file goes straight in
  const CopyBuffer* stage_ = nullptr;
  CopyBuffer own_;  // this thread's copy buffer

  // This thread's: batches placed and reported, where the archive will stand once every
  // file placed is in, the files yet to be reported, the copies told to the workers.
  std::size_t planned_ = 0;
  std::size_t reported_ = 0;
  PackState assumed_;
  std::size_t reportFrom_ = 0;
  std::size_t reportTo_ = 0;
  std::size_t published_ = 0;

  // The tasks: every index below a limit may be taken, each once, in order.
  alignas(64) std::atomic<std::size_t> copyNext_{0};
  alignas(64) std::atomic<std::size_t> copyLimit_{0};
  alignas(64) std::atomic<std::size_t> queryNext_{0};
  alignas(64) std::atomic<std::size_t> queryLimit_{0};
  // A copy held back while one file is tried again alone: copies under way, and the hold.
  alignas(64) std::atomic<std::size_t> copying_{0};
  alignas(64) std::atomic<bool> hold_{false};
  std::atomic<bool> failed_{false};

  // Workers sleep on work_ when no task can be taken; this thread sleeps on done_.
  std::mutex workLock_;
  std::condition_variable work_;
  std::atomic<unsigned> sleeping_{0};
  std::atomic<bool> stop_{false};
  std::mutex doneLock_;
  std::condition_variable done_;
  std::atomic<bool> awaiting_{false};

  // The copies straight into the archive under way, at most kMaxStraightCopies. (Not
  // std::counting_semaphore: the one of GCC 12's C++ library can miss a wakeup, and its
  // waiter sleeps for ever.)
  std::mutex straightLock_;
  std::condition_variable straightDone_;
  std::ptrdiff_t straight_ = 0;
  std::mutex thrownLock_;
  std::exception_ptr thrown_;

  std::vector<CopyBuffer> buffers_;
  std::vector<std::unique_ptr<SmallThread>> threads_;
};

ArchiveWriter::Packer::Packer(ArchiveWriter& writer, PZIMOL_INFO pbiInfo, std::span<const PackInput> inputs,
                              unsigned workers, const PackReport& report)
    : writer_(writer),
      info_(pbiInfo),
      inputs_(inputs),
      report_(report),
      batchMax_(kPackBatch),
      ringSize_(std::max<std::size_t>(1, std::min(kBatchesInFlight * batchMax_, inputs.size()))),
      ring_(new Item[ringSize_]),
      own_(CopyBuffer::kDefaultSize) {
  stagePages_.emplace(kStageSize);
  if (*stagePages_) stage_ = &*stagePages_;
  for (Batch& b : batches_) b.nodes.reserve(batchMax_);
  assumed_ = Standing();
  queryLimit_.store(std::min(inputs_.size(), ringSize_));
  // The workers open and close the inputs; what else they use (the new archive) is open
  // before they start.
  StartWorkers(inputs.size() > 1 ? workers : 0);
}

ArchiveWriter::Packer::~Packer() {
  // Whatever ended the run, the workers finish the task they are at before what it uses goes.
  StopWorkers();
  for (Batch& b : batches_) {
    for (PZIMOL_FILE_LIST p : b.nodes) std::free(p);
  }
}

void ArchiveWriter::Packer::StartWorkers(unsigned workers) {
  // Memory or threads that run out leave the run with the workers it has.
  LaunchWorkers(workers, CopyBuffer::kDefaultSize, buffers_, threads_, [this](const CopyBuffer& buf) { Work(buf); });
}

void ArchiveWriter::Packer::StopWorkers() {
  {
    const std::lock_guard lock(workLock_);
    stop_ = true;
  }
  work_.notify_all();
  for (auto& thread : threads_) thread->Join();
  threads_.clear();
}

void ArchiveWriter::Packer::Work(const CopyBuffer& buf) {
  UseOwnDescriptorTable();
  while (!stop_.load()) {
    std::size_t index = 0;
    if (ClaimCopy(&index)) {
      if (sleeping_.load(std::memory_order_relaxed) > 0 && Plenty()) WakeWorkers();
      RunCopy(index, buf);
      continue;
    }
    if (ClaimQuery(&index)) {
      if (sleeping_.load(std::memory_order_relaxed) > 0 && Plenty()) WakeWorkers();
      RunQuery(index);
      continue;
    }
    // Nothing to take: asleep until this thread tells of more.
    std::unique_lock lock(workLock_);
    sleeping_.fetch_add(1);
    work_.wait(lock, [&] { return stop_.load() || Claimable(); });
    sleeping_.fetch_sub(1);
  }
}

bool ArchiveWriter::Packer::Claimable() const {
  return (!hold_.load() && copyNext_.load() < copyLimit_.load()) || queryNext_.load() < queryLimit_.load();
}

void ArchiveWriter::Packer::WakeWorkers() {
  // A worker counts itself asleep under the lock before it looks at the limits: one that
  // is not counted yet sees the limit just raised. One is woken: waking them all for a
  // few files each cost more processor time than the files; a worker that finds more
  // than its share waiting wakes the next (Work).
  if (sleeping_.load() == 0) return;
  { const std::lock_guard lock(workLock_); }
  work_.notify_one();
}

bool ArchiveWriter::Packer::Plenty() const {
  return copyLimit_.load(std::memory_order_relaxed) >= copyNext_.load(std::memory_order_relaxed) + kShare ||
         queryLimit_.load(std::memory_order_relaxed) >= queryNext_.load(std::memory_order_relaxed) + kShare;
}

void ArchiveWriter::Packer::Progressed() {
  if (!awaiting_.load()) return;
  { const std::lock_guard lock(doneLock_); }
  done_.notify_one();
}

namespace {
bool Claim(std::atomic<std::size_t>& next, const std::atomic<std::size_t>& limit, std::size_t* pIndex) {
  std::size_t i = next.load(std::memory_order_relaxed);
  while (i < limit.load(std::memory_order_acquire)) {
    if (next.compare_exchange_weak(i, i + 1, std::memory_order_acq_rel, std::memory_order_relaxed)) {
      *pIndex = i;
      return true;
    }
  }
  return false;
}
}  // namespace

bool ArchiveWriter::Packer::ClaimCopy(std::size_t* pIndex) {
  // Counted under way before the hold is looked at: a file tried again alone waits for
  // every copy that did not see the hold.
  copying_.fetch_add(1);
  if (!hold_.load() && Claim(copyNext_, copyLimit_, pIndex)) return true;
  copying_.fetch_sub(1);
  // A file waiting to be tried again alone may have seen this attempt counted.
  if (hold_.load()) Progressed();
  return false;
}

bool ArchiveWriter::Packer::ClaimQuery(std::size_t* pIndex) { return Claim(queryNext_, queryLimit_, pIndex); }

void ArchiveWriter::Packer::RunCopy(std::size_t index, const CopyBuffer& buf) {
  Item& it = At(index);
  if (it.plan.status == PackOutcome::kAdded) {
    try {
      // Beside other copies whenever there are workers: a file short of descriptors
      // gets its turn again alone.
      CopyOne(index, buf, threads_.empty() ? 1 : 2);
    } catch (...) {
      Kept(std::current_exception());
    }
    Batch& b = BatchAt(it.batch);
    if (b.left.fetch_sub(1, std::memory_order_acq_rel) == 1) BatchIn(b);
  }
  copying_.fetch_sub(1);
  Progressed();
}

void ArchiveWriter::Packer::RunQuery(std::size_t index) {
  Item& it = At(index);
  try {
    it.query = writer_.Query(inputs_[index]);
  } catch (...) {
    Kept(std::current_exception());
  }
  it.queried.store(index + 1, std::memory_order_release);
  Progressed();
}

void ArchiveWriter::Packer::Kept(std::exception_ptr thrown) {
  // Memory that runs out on a worker ends the run as it would on this thread.
  {
    const std::lock_guard lock(thrownLock_);
    if (!thrown_) thrown_ = std::move(thrown);
  }
  failed_.store(true);
}

bool ArchiveWriter::Packer::Help(bool preferQuery) {
  std::size_t index = 0;
  if (!preferQuery && ClaimCopy(&index)) {
    RunCopy(index, own_);
    return true;
  }
  if (ClaimQuery(&index)) {
    RunQuery(index);
    return true;
  }
  if (preferQuery && ClaimCopy(&index)) {
    RunCopy(index, own_);
    return true;
  }
  return false;
}

template <class Done>
void ArchiveWriter::Packer::Await(const Done& done, bool preferQuery) {
  while (!done()) {
    if (failed_.load()) break;
    if (Help(preferQuery)) continue;
    std::unique_lock lock(doneLock_);
    awaiting_.store(true);
    // Nothing more can be taken until this thread tells of it: what is awaited is under
    // way on the workers.
    done_.wait(lock, [&] { return done() || failed_.load(); });
    awaiting_.store(false);
  }
  if (failed_.load()) {
    // Every task under way is done before the exception goes up (the destructor waits).
    const std::lock_guard lock(thrownLock_);
    std::rethrow_exception(thrown_);
  }
}

void ArchiveWriter::Packer::Run() {
  const std::size_t n = inputs_.size();
  for (std::size_t first = 0; first < n;) {
    // A batch takes the slots and the half of the stage of the batch two before it.
    while (reported_ + kBatchesInFlight - 1 <= planned_) ReportBatch();
    first = PlanBatch(first);
  }
  ReportAll();
}

// Checks and places the batch from `first` on; the first file of the next.
std::size_t ArchiveWriter::Packer::PlanBatch(std::size_t first) {
  const std::size_t number = planned_;
  Batch& b = BatchAt(number);
  b.first = first;
  b.count = 0;
  b.placed = 0;
  b.left.store(1);
  b.in.store(false);
  const StageRoom room = stage_ != nullptr ? StageHalf(stage_->size(), number) : StageRoom{};
  const bool pending = reported_ < planned_;
  // With everything before it in, it is placed behind what that came to.
  if (!pending) assumed_ = Standing();
  BatchPlanner planner(assumed_, room, pending);
  const std::size_t end = std::min(inputs_.size(), first + batchMax_);
  for (std::size_t i = first; i < end; ++i) {
    Item& it = At(i);
    Await([&] { return it.queried.load(std::memory_order_acquire) == i + 1; }, true);
    const std::optional<FilePlan> plan = planner.Next(it.query);
    if (!plan) break;
    if (planner.StandardOutputAlone()) return PlanAlone(first);
    it.plan = *plan;
    it.error = it.query.error;
    it.entry = nullptr;
    it.retry = false;
    it.batch = number % kBatchesInFlight;
    ++b.count;
    if (plan->status == PackOutcome::kAdded) {
      ++b.placed;
      b.left.fetch_add(1, std::memory_order_relaxed);
    }
    if (i + 1 - published_ >= kPublishRun) {
      Publish(i + 1);
      // The batch before, all in meanwhile, is reported while this one is placed.
      TryReport();
    }
  }
  if (b.count == 0) {
    // Its first file's fit depends on the files not yet in: once they are, it is placed
    // behind what they came to.
    ReportAll();
    assumed_ = Standing();
    return first;
  }
  Publish(first + b.count);
  if (b.left.fetch_sub(1, std::memory_order_acq_rel) == 1) BatchIn(b);
  assumed_ = planner.State();
  ++planned_;
  return first + b.count;
}

// The file standard output goes to, alone: queried again once everything before it is
// printed, placed, copied and reported before anything after it is placed.
std::size_t ArchiveWriter::Packer::PlanAlone(std::size_t first) {
  ReportAll();
  const std::size_t number = planned_;
  Batch& b = BatchAt(number);
  Item& it = At(first);
  it.query = writer_.Query(inputs_[first]);
  const StageRoom room = stage_ != nullptr ? StageHalf(stage_->size(), number) : StageRoom{};
  BatchPlanner planner(Standing(), room);
  const std::optional<FilePlan> plan = planner.Next(it.query);
  // A batch always takes its first file.
  it.plan = plan.value_or(FilePlan{});
  it.error = it.query.error;
  it.entry = nullptr;
  it.retry = false;
  it.batch = number % kBatchesInFlight;
  b.count = 1;
  b.placed = it.plan.status == PackOutcome::kAdded ? 1 : 0;
  b.left.store(1 + b.placed);
  b.in.store(false);
  Publish(first + 1);
  if (b.left.fetch_sub(1, std::memory_order_acq_rel) == 1) BatchIn(b);
  ++planned_;
  ReportAll();
  assumed_ = Standing();
  return first + 1;
}

void ArchiveWriter::Packer::Publish(std::size_t copiesTo) {
  if (copiesTo <= published_) return;
  published_ = copiesTo;
  copyLimit_.store(copiesTo, std::memory_order_release);
  WakeWorkers();
}

bool ArchiveWriter::Packer::TryReport() {
  if (reported_ == planned_) return false;
  const Batch& b = BatchAt(reported_);
  if (!b.in.load(std::memory_order_acquire)) return false;
  ReportBatch();
  return true;
}

void ArchiveWriter::Packer::ReportAll() {
  while (reported_ < planned_) ReportBatch();
}

// The oldest batch not yet reported, once its copies are in: added and reported in list
// order; the slots it had are free for the queries of the files a ring further on.
void ArchiveWriter::Packer::ReportBatch() {
  Batch& b = BatchAt(reported_);
  Await([&] { return b.in.load(std::memory_order_acquire); }, false);
  for (std::size_t k = 0; k < b.count; ++k) {
    if (!At(b.first + k).retry) continue;
    RetryAlone(b.first + k);
    WriteStagedRuns(b.first + k, b.first + k + 1);
  }
  AddEntries(b);
  reportTo_ = b.first + b.count;
  Report();
  ++reported_;
  queryLimit_.store(std::min(inputs_.size(), reportFrom_ + ringSize_), std::memory_order_release);
  WakeWorkers();
}

void ArchiveWriter::Packer::RetryAlone(std::size_t index) {
  hold_.store(true);
  Await([&] { return copying_.load() == 0; }, true);
  CopyOne(index, own_, 1);
  hold_.store(false);
  WakeWorkers();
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
// next file placed once everything before it is in.
void ArchiveWriter::Packer::AddEntries(Batch& b) {
  const std::size_t first = b.first;
  for (std::size_t k = 0; k < b.count; ++k) {
    Item& it = At(first + k);
    if (it.plan.status != PackOutcome::kAdded) continue;
    ZIMOL_HEADER record;
    std::memset(&record, 0, sizeof record);
    CopyString(record.szFileName, inputs_[first + k].storedName);
    record.ulSize = static_cast<ULONG>(it.plan.size);
    PZIMOL_FILE_LIST node = nullptr;
    if (!b.nodes.empty()) {
      node = b.nodes.back();
      b.nodes.pop_back();
    }
    it.entry = nullptr;
    if (!writer_.Keep(info_, record, it.plan.pos, node, &it.entry)) {
      it.plan.status = PackOutcome::kNoMemory;
      continue;
    }
  }
}

void ArchiveWriter::Packer::TakeNodes(std::vector<PZIMOL_FILE_LIST>& nodes, std::size_t want) {
  // Within the room reserved: no allocation by the vector, nothing thrown.
  want = std::min(want, nodes.capacity());
  while (nodes.size() < want) {
    const PZIMOL_FILE_LIST p = NewFileEntryNode();
    if (p == nullptr) return;
    nodes.push_back(p);
  }
}

// A batch whose copies are all done: its staged runs go in and its nodes are had, on the
// thread that did the last copy.
void ArchiveWriter::Packer::BatchIn(Batch& b) {
  WriteStagedRuns(b.first, b.first + b.count);
  if (writer_.keepEntries_) TakeNodes(b.nodes, b.placed);
  b.in.store(true, std::memory_order_release);
  Progressed();
}

// Reports the files yet to be reported, in list order, once their staged bytes are in.
void ArchiveWriter::Packer::Report() {
  for (; reportFrom_ < reportTo_; ++reportFrom_) {
    const Item& it = At(reportFrom_);
    // A failed write of the archive does not leave the file out: it is told at the close.
    if (it.plan.status == PackOutcome::kAdded && it.error != 0) writer_.Fail(it.error);
    report_(reportFrom_, PackOutcome{it.plan.status, it.error, it.plan.size, it.entry});
  }
}

// One write for each run of staged files that lie back to back in the archive.
void ArchiveWriter::Packer::WriteStagedRuns(std::size_t from, std::size_t to) {
  for (std::size_t k = from; k < to;) {
    const FilePlan& head = At(k).plan;
    if (!StartsRun(head)) {
      ++k;
      continue;
    }
    std::size_t end = k + 1;
    std::uint64_t bytes = head.size;
    for (; end < to && ExtendsRun(head, bytes, At(end).plan); ++end) bytes += At(end).plan.size;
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
