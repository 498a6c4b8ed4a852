#include "threads.h"

#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <utility>

namespace zimol {

unsigned UsableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<unsigned>(n) : 1;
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

void* SmallThread::Run(void* pv) {
  static_cast<SmallThread*>(pv)->fn_();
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
    started = ::pthread_attr_setstack(&attr, static_cast<char*>(mapping_) + page, stack) == 0 &&
              ::pthread_create(&thread_, &attr, Run, this) == 0;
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

void SmallThread::Join() {
  if (!running_) return;
  ::pthread_join(thread_, nullptr);
  ::munmap(mapping_, mappingSize_);
  mapping_ = nullptr;
  running_ = false;
}

}  // namespace zimol

namespace zimol {

WorkerPool::WorkerPool(unsigned workers, std::size_t bufferSize) : own_(bufferSize) {
  buffers_.reserve(workers);
  threads_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) {
    CopyBuffer buf(bufferSize);
    if (!buf) break;
    buffers_.push_back(std::move(buf));
    auto thread = std::make_unique<SmallThread>();
    const CopyBuffer* mine = &buffers_.back();
    if (!thread->Start([this, mine] { Work(*mine); })) {
      buffers_.pop_back();
      break;
    }
    threads_.push_back(std::move(thread));
  }
}

WorkerPool::~WorkerPool() {
  {
    const std::lock_guard lock(mutex_);
    stop_ = true;
  }
  start_.notify_all();
  for (auto& thread : threads_) thread->Join();
}

bool WorkerPool::RunNext(std::unique_lock<std::mutex>& lock, const CopyBuffer& buf) {
  if (task_ == nullptr || next_ >= count_) return false;
  const std::size_t index = next_++;
  ++running_;
  const Task& task = *task_;
  lock.unlock();
  task(index, buf);
  lock.lock();
  if (--running_ == 0 && next_ >= count_) done_.notify_all();
  return true;
}

void WorkerPool::Work(const CopyBuffer& buf) {
  std::unique_lock lock(mutex_);
  std::uint64_t seen = 0;
  for (;;) {
    start_.wait(lock, [&] { return stop_ || (batch_ != seen && task_ != nullptr); });
    if (stop_) return;
    seen = batch_;
    while (RunNext(lock, buf)) {
    }
  }
}

void WorkerPool::Run(std::size_t count, const Task& task) {
  if (threads_.empty() || count <= 1) {
    for (std::size_t i = 0; i < count; ++i) task(i, own_);
    return;
  }
  Start(count, task);
  Wait();
}

void WorkerPool::Start(std::size_t count, const Task& task) {
  std::unique_lock lock(mutex_);
  task_ = &task;
  count_ = count;
  next_ = 0;
  ++batch_;
  if (!threads_.empty()) start_.notify_all();
}

void WorkerPool::Wait() {
  std::unique_lock lock(mutex_);
  if (task_ == nullptr) return;
  while (RunNext(lock, own_)) {
  }
  done_.wait(lock, [&] { return running_ == 0 && next_ >= count_; });
  task_ = nullptr;
}

}  // namespace zimol
