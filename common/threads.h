// Threads for the copying workers: a thread on a small stack of its own, and how many
// processors the process may use.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <utility>

namespace zimol {

// How many processors this process may run on; 1 when that cannot be told.
unsigned UsableProcessors();
// The workers a job takes: `automatic`, unless the environment variable ZIMOL_WORKERS
// gives a decimal number (0: every file done by the calling thread, one at a time), for
// tuning on a given machine and for running every test both ways.
unsigned WorkersWanted(unsigned automatic);
// Has the calling thread open and close files in a descriptor table of its own, a copy of
// the process's as it is now (see WorkerPool::Descriptors): what it opens afterwards is
// its own, and it no longer waits on the table's lock for other threads' opens. Where the
// table cannot be had, the thread keeps sharing the process's: only slower.
void UseOwnDescriptorTable();

// A thread on a small stack: the workers copy through buffers of their own and make
// system calls, and a stack of the default size would take 8 MiB of address space. Its
// stack is gone once it is joined, which it is at the latest when destroyed.
//
// An exception that ends its function does not end the process there: it is kept, and
// thrown again on the thread that joins it. One that no Join took is never dropped: the
// destructor then ends the process, as the exception would have on the thread itself.
class SmallThread {
 public:
  SmallThread() = default;
  SmallThread(const SmallThread&) = delete;
  SmallThread& operator=(const SmallThread&) = delete;
  ~SmallThread();

  // Waits for the thread to end; throws the exception that ended its function, once (a
  // later Join returns).
  void Join();
  // A thread running fn, or null, with nothing started, when it cannot be had: memory
  // that runs out is null too, never an exception, so that a caller that has started
  // others already can still stop them.
  template <class Fn>
  static std::unique_ptr<SmallThread> Launch(Fn&& fn) noexcept {
    try {
      auto thread = std::make_unique<SmallThread>();
      if (!thread->Start(std::function<void()>(std::forward<Fn>(fn)))) return nullptr;
      return thread;
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }

 private:
  // Runs fn on a new thread; false, with nothing started, when it cannot be had.
  bool Start(std::function<void()> fn);
  static void* Run(void* pv);

  // Waits for the thread to end, whatever ended it.
  void Wait();

  pthread_t thread_{};
  bool running_ = false;
  std::function<void()> fn_;
  std::exception_ptr thrown_;  // set by the thread, read once it is joined
  void* mapping_ = nullptr;  // the stack and its guard page
  std::size_t mappingSize_ = 0;
};

}  // namespace zimol

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "fileio.h"

namespace zimol {

// Starts up to `workers` threads into `threads`, each running `work` with a copy buffer of
// `bufferSize` of its own, kept in `buffers` (both empty before). Room is reserved first,
// so that nothing is thrown once a thread runs; threads or buffers that cannot be had
// leave fewer workers.
void LaunchWorkers(unsigned workers, std::size_t bufferSize, std::vector<CopyBuffer>& buffers,
                   std::vector<std::unique_ptr<SmallThread>>& threads,
                   const std::function<void(const CopyBuffer&)>& work);

// A few copying workers, each with a copy buffer of its own, that run the tasks of one
// batch at a time; the calling thread works on the batch too. With no worker started,
// a batch runs on the calling thread alone, in order. A task that throws, on any thread,
// leaves the rest of its batch undone: the exception is thrown from Run (or Finish) on
// the calling thread, once every task under way is done; the pool takes the next batch.
class WorkerPool {
 public:
  using Task = std::function<void(std::size_t index, const CopyBuffer& buf)>;

  // Whether the workers open and close files in a descriptor table of their own. Files
  // opened and closed by several threads at once wait for one another on a shared table's
  // lock; in a table of its own, a worker sees the descriptors open when the pool is
  // made, and what it opens is its own. For tasks that use no descriptor opened later.
  enum class Descriptors { kShared, kOwn };

  // Starts up to `workers` threads; fewer when threads or buffers cannot be had.
  explicit WorkerPool(unsigned workers, std::size_t bufferSize = CopyBuffer::kDefaultSize,
                      Descriptors descriptors = Descriptors::kShared);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  unsigned Workers() const { return static_cast<unsigned>(threads_.size()); }
  // The calling thread's buffer; empty when it cannot be had.
  const CopyBuffer& Buffer() const { return own_; }
  // Runs task(i) for every i below count, and returns once all are done.
  void Run(std::size_t count, const Task& task) {
    Post(count, task);
    Finish();
  }
  // Run in two steps, so that the calling thread can do work of its own while the
  // workers start: Post hands the batch out, Finish has the calling thread take what is
  // left of it and returns once all is done. Task must live until then. Without
  // workers, or for a single task, all of it runs in Finish, in order.
  void Post(std::size_t count, const Task& task);
  void Finish();

 private:
  void Work(const CopyBuffer& buf);
  // Runs tasks of the batch, a few at a time, until none is left to take.
  void RunTasks(const Task& task, const CopyBuffer& buf);
  // No more tasks of the batch are taken: one has thrown.
  void Abandon();

  CopyBuffer own_;
  const Descriptors descriptors_;
  std::vector<CopyBuffer> buffers_;
  std::vector<std::unique_ptr<SmallThread>> threads_;
  std::mutex mutex_;
  std::condition_variable start_;
  std::condition_variable done_;
  // Under mutex_: the batch, how many workers are at it, and the first exception a task
  // threw on one of them.
  const Task* task_ = nullptr;
  std::size_t running_ = 0;
  std::exception_ptr thrown_;
  std::uint64_t batch_ = 0;
  bool stop_ = false;
  // Taken without the lock: tasks are claimed a chunk at a time.
  std::size_t count_ = 0;
  std::size_t chunk_ = 1;
  std::atomic<std::size_t> next_{0};
  // The calling thread's: the batch posted and not yet finished, and whether it runs there alone.
  const Task* mine_ = nullptr;
  bool alone_ = false;
  std::size_t alone_count_ = 0;
};

}  // namespace zimol
