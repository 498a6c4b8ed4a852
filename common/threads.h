// Threads for the copying workers: a thread on a small stack of its own, and how many
// processors the process may use.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace zimol {

// How many processors this process may run on; 1 when that cannot be told.
unsigned UsableProcessors();

// A thread on a small stack: the workers copy through buffers of their own and make
// system calls, and a stack of the default size would take 8 MiB of address space. Its
// stack is gone once it is joined, which it is at the latest when destroyed.
class SmallThread {
 public:
  SmallThread() = default;
  SmallThread(const SmallThread&) = delete;
  SmallThread& operator=(const SmallThread&) = delete;
  ~SmallThread() { Join(); }

  // Runs fn on a new thread; false, with nothing started, when it cannot be had.
  bool Start(std::function<void()> fn);
  void Join();

 private:
  static void* Run(void* pv);

  pthread_t thread_{};
  bool running_ = false;
  std::function<void()> fn_;
  void* mapping_ = nullptr;  // the stack and its guard page
  std::size_t mappingSize_ = 0;
};

}  // namespace zimol

#include <condition_variable>
#include <mutex>
#include <vector>

#include "fileio.h"

namespace zimol {

// A few copying workers, each with a copy buffer of its own, that run the tasks of one
// batch at a time; the calling thread works on the batch too. With no worker started,
// a batch runs on the calling thread alone, in order.
class WorkerPool {
 public:
  using Task = std::function<void(std::size_t index, const CopyBuffer& buf)>;

  // Starts up to `workers` threads; fewer when threads or buffers cannot be had.
  explicit WorkerPool(unsigned workers, std::size_t bufferSize = CopyBuffer::kDefaultSize);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  unsigned Workers() const { return static_cast<unsigned>(threads_.size()); }
  // The calling thread's buffer; empty when it cannot be had.
  const CopyBuffer& Buffer() const { return own_; }
  // Runs task(i) for every i below count, and returns once all are done.
  void Run(std::size_t count, const Task& task);
  // Run in two steps: Start hands the batch to the workers and returns at once; Wait
  // joins in and returns once all are done. task must live until then. With no worker
  // started, Wait runs the whole batch.
  void Start(std::size_t count, const Task& task);
  void Wait();

 private:
  void Work(const CopyBuffer& buf);
  // Takes the next task of the batch and runs it; false when none is left. Under lock.
  bool RunNext(std::unique_lock<std::mutex>& lock, const CopyBuffer& buf);

  CopyBuffer own_;
  std::vector<CopyBuffer> buffers_;
  std::vector<std::unique_ptr<SmallThread>> threads_;
  std::mutex mutex_;
  std::condition_variable start_;
  std::condition_variable done_;
  const Task* task_ = nullptr;
  std::size_t count_ = 0;
  std::size_t next_ = 0;
  std::size_t running_ = 0;
  std::uint64_t batch_ = 0;
  bool stop_ = false;
};

}  // namespace zimol
