#include "threads.h"

#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace zimol {

unsigned UsableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

unsigned WorkersWanted(unsigned automatic) {
  const char* env = std::getenv("ZIMOL_WORKERS");
  if (env == nullptr || *env == '\0' || std::strspn(env, "0123456789") != std::strlen(env) || std::strlen(env) > 3) {
    return automatic;
  }
  return static_cast<unsigned>(std::strtoul(env, nullptr, 10));
}

namespace {
#if defined(__SANITIZE_THREAD__)
#define ZIMOL_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZIMOL_THREAD_SANITIZER 1
#endif
#endif
#ifdef ZIMOL_THREAD_SANITIZER
// ThreadSanitizer keeps its own records on each thread's stack and warns below about 1 MiB.
constexpr std::size_t kStackSize = std::size_t{1} << 20;
#else
constexpr std::size_t kStackSize = std::size_t{256} << 10;
#endif
}  // namespace

void UseOwnDescriptorTable() {
  // ThreadSanitizer keeps one record of descriptors for the process, and would take two
  // threads' descriptors of one number for one: under it the threads share the table.
#ifndef ZIMOL_THREAD_SANITIZER
  static_cast<void>(::unshare(CLONE_FILES));
#endif
}

void* SmallThread::Run(void* pv) {
  auto* self = static_cast<SmallThread*>(pv);
  try {
    self->fn_();
  } catch (...) {
    self->thrown_ = std::current_exception();
  }
  return nullptr;
}

bool SmallThread::Start(std::function<void()> fn) {
  if (running_) return false;
  fn_ = std::move(fn);
  // A stack of our own, below a guard page. The C library keeps the stacks it makes
  // mapped after their threads end; this one goes at the join.
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t stack = std::max<std::size_t>(kStackSize, PTHREAD_STACK_MIN);
  mappingSize_ = stack + page;
  mapping_ = ::mmap(nullptr, mappingSize_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mapping_ == MAP_FAILED) {
    mapping_ = nullptr;
    return false;
  }
  ::mprotect(mapping_, page, PROT_NONE);
  pthread_attr_t attr;
  bool started = ::pthread_attr_init(&attr) == 0;
  if (started) {
    // A worker takes no signal meant for the process: it goes to the thread that
    // started the work, which may hold it back while a file is being put in place.
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    const bool masked = ::pthread_sigmask(SIG_BLOCK, &all, &old) == 0;
    started = ::pthread_attr_setstack(&attr, static_cast<char*>(mapping_) + page, stack) == 0 &&
              ::pthread_create(&thread_, &attr, Run, this) == 0;
    if (masked) ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::pthread_attr_destroy(&attr);
  }
  if (!started) {
    ::munmap(mapping_, mappingSize_);
    mapping_ = nullptr;
    return false;
  }
  running_ = true;
  return true;
}

SmallThread::~SmallThread() {
  Wait();
  if (thrown_) std::terminate();
}

void SmallThread::Wait() {
  if (!running_) return;
  ::pthread_join(thread_, nullptr);
  ::munmap(mapping_, mappingSize_);
  mapping_ = nullptr;
  running_ = false;
}

void SmallThread::Join() {
  Wait();
  if (thrown_) std::rethrow_exception(std::exchange(thrown_, nullptr));
}

}  // namespace zimol

namespace zimol {

void LaunchWorkers(unsigned workers, std::size_t bufferSize, std::vector<CopyBuffer>& buffers,
                   std::vector<std::unique_ptr<SmallThread>>& threads,
                   const std::function<void(const CopyBuffer&)>& work) {
  buffers.reserve(workers);
  threads.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) {
    CopyBuffer buf(bufferSize);
    if (!buf) break;
    buffers.push_back(std::move(buf));  // reserved: no allocation
    const CopyBuffer* mine = &buffers.back();
    std::unique_ptr<SmallThread> thread = SmallThread::Launch([work, mine] { work(*mine); });
    if (!thread) {
      buffers.pop_back();
      break;
    }
    threads.push_back(std::move(thread));  // reserved: no allocation
  }
}

WorkerPool::WorkerPool(unsigned workers, std::size_t bufferSize, Descriptors descriptors)
    : own_(bufferSize), descriptors_(descriptors) {
  // Once a worker runs, nothing may throw out of here: the destructor that stops it would
  // not run, and the worker would wait for ever.
  LaunchWorkers(workers, bufferSize, buffers_, threads_, [this](const CopyBuffer& buf) { Work(buf); });
}

WorkerPool::~WorkerPool() {
  {
    const std::lock_guard lock(mutex_);
    stop_ = true;
  }
  start_.notify_all();
  for (auto& thread : threads_) thread->Join();
}

void WorkerPool::Abandon() { next_.store(count_, std::memory_order_relaxed); }

void WorkerPool::RunTasks(const Task& task, const CopyBuffer& buf) {
  for (;;) {
    const std::size_t from = next_.fetch_add(chunk_, std::memory_order_relaxed);
    if (from >= count_) return;
    const std::size_t to = std::min(count_, from + chunk_);
    for (std::size_t i = from; i < to; ++i) task(i, buf);
  }
}

void WorkerPool::Work(const CopyBuffer& buf) {
  if (descriptors_ == Descriptors::kOwn) UseOwnDescriptorTable();
  std::uint64_t seen = 0;
  for (;;) {
    // Between batches a worker sleeps: looking for the next one a while first measured no
    // faster with seven workers, and cost processor time.
    std::unique_lock lock(mutex_);
    start_.wait(lock, [&] { return stop_ || (batch_ != seen && task_ != nullptr); });
    if (stop_) return;
    seen = batch_;
    ++running_;
    const Task& task = *task_;
    lock.unlock();
    std::exception_ptr thrown;
    try {
      RunTasks(task, buf);
    } catch (...) {
      thrown = std::current_exception();
      Abandon();
    }
    lock.lock();
    if (thrown && !thrown_) thrown_ = std::move(thrown);
    if (--running_ == 0) done_.notify_all();
  }
}

void WorkerPool::Post(std::size_t count, const Task& task) {
  mine_ = &task;
  alone_ = threads_.empty() || count <= 1;
  if (alone_) {
    alone_count_ = count;
    return;
  }
  std::unique_lock lock(mutex_);
  task_ = &task;
  count_ = count;
  // Small enough chunks that the threads finish close together, large enough that they
  // seldom meet over the counter.
  const std::size_t threads = threads_.size() + 1;
  chunk_ = std::clamp<std::size_t>(count / (4 * threads), 1, 8);
  next_.store(0, std::memory_order_relaxed);
  ++batch_;
  lock.unlock();
  start_.notify_all();
}

void WorkerPool::Finish() {
  const Task* task = std::exchange(mine_, nullptr);
  if (task == nullptr) return;
  if (alone_) {
    for (std::size_t i = 0; i < alone_count_; ++i) (*task)(i, own_);
    return;
  }
  // The workers may be at tasks still: they are waited for before anything is thrown.
  std::exception_ptr thrown;
  try {
    RunTasks(*task, own_);
  } catch (...) {
    thrown = std::current_exception();
    Abandon();
  }
  std::unique_lock lock(mutex_);
  done_.wait(lock, [&] { return running_ == 0; });
  task_ = nullptr;
  if (!thrown) thrown = std::exchange(thrown_, nullptr);
  thrown_ = nullptr;
  lock.unlock();
  if (thrown) std::rethrow_exception(thrown);
}

}  // namespace zimol
