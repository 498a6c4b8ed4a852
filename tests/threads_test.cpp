// Exceptions on worker threads: carried to the thread that joins the worker, or that runs
// the batch, never ending the process there; and the extraction engine, whose worker
// fails, stops and throws on the calling thread, leaving nothing half made.
//
// Memory is made to run out on the workers alone by the allocation function of this
// test program, which throws std::bad_alloc off the main thread while it is armed.
#include <fcntl.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "extract_engine.h"
#include "new_file.h"
#include "support.h"
#include "threads.h"

namespace {

const pthread_t g_main = ::pthread_self();
std::atomic<bool> g_failOffMain{false};
std::mutex g_failedLock;
std::condition_variable g_failedCv;
bool g_failed = false;  // under g_failedLock: an allocation off the main thread was refused

bool Refused() {
  if (!g_failOffMain.load(std::memory_order_acquire) || ::pthread_equal(::pthread_self(), g_main)) return false;
  {
    const std::lock_guard lock(g_failedLock);
    g_failed = true;
  }
  g_failedCv.notify_all();
  return true;
}

}  // namespace

// Not inlined where they are called, so that the compiler sees a new expression paired
// with its delete, not with the free beneath it.
[[gnu::noinline]] void* operator new(std::size_t cb) {
  if (Refused()) throw std::bad_alloc();
  if (void* pv = std::malloc(cb > 0 ? cb : 1)) return pv;
  throw std::bad_alloc();
}
// The nothrow form as the C++ library has it, through the one above: a sanitizer's own would
// hand out memory that the delete below frees as malloc's.
[[gnu::noinline]] void* operator new(std::size_t cb, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(cb);
  } catch (...) {
    return nullptr;
  }
}
[[gnu::noinline]] void operator delete(void* pv) noexcept { std::free(pv); }
[[gnu::noinline]] void operator delete(void* pv, std::size_t) noexcept { std::free(pv); }

namespace {

namespace fs = std::filesystem;

// Allocations off the main thread fail while one of these lives.
class FailOffMain {
 public:
  FailOffMain() {
    {
      const std::lock_guard lock(g_failedLock);
      g_failed = false;
    }
    g_failOffMain.store(true, std::memory_order_release);
  }
  ~FailOffMain() { g_failOffMain.store(false, std::memory_order_release); }
  FailOffMain(const FailOffMain&) = delete;
  FailOffMain& operator=(const FailOffMain&) = delete;
  // Waits until one has failed.
  static void AwaitFailure() {
    std::unique_lock lock(g_failedLock);
    g_failedCv.wait(lock, [] { return g_failed; });
  }
};

// Once: the thread's exception, thrown again at its join; a later join, and the join of a
// thread that ended well, throw nothing.
TEST(SmallThread, JoinThrowsTheExceptionThatEndedTheThreadOnce) {
  std::unique_ptr<zimol::SmallThread> bad =
      zimol::SmallThread::Launch([] { throw std::runtime_error("thrown on the worker"); });
  ASSERT_NE(bad, nullptr);
  try {
    bad->Join();
    ADD_FAILURE() << "nothing thrown at the join";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "thrown on the worker");
  }
  EXPECT_NO_THROW(bad->Join());

  bool ran = false;
  std::unique_ptr<zimol::SmallThread> good = zimol::SmallThread::Launch([&ran] { ran = true; });
  ASSERT_NE(good, nullptr);
  EXPECT_NO_THROW(good->Join());
  EXPECT_TRUE(ran);
}

// An exception that no join took is not dropped: the process ends as it would have, had
// the exception left the thread.
class SmallThreadInChild : public zt::ScratchDir {};

TEST_F(SmallThreadInChild, ExceptionNoJoinTookEndsTheProcess) {
  const int status = zt::InChild(
      [] {
        std::unique_ptr<zimol::SmallThread> t = zimol::SmallThread::Launch([] { throw std::runtime_error("untaken"); });
        if (t == nullptr) ::_exit(2);
        t.reset();
        ::_exit(0);
      },
      dir_ / "stdout.txt");
  EXPECT_EQ(status, -1);
}

// A task that throws on a worker: the exception comes out of Run on the calling thread,
// the rest of the batch is left, and the pool runs the next batch whole. The calling
// thread's own tasks wait until a worker has run one, so that one surely does.
TEST(WorkerPool, TaskThrownOnAWorkerIsThrownFromRun) {
  zimol::WorkerPool pool(3, zimol::PageSize());
  if (pool.Workers() == 0) GTEST_SKIP() << "no worker could be started";
  std::mutex m;
  std::condition_variable cv;
  bool workerRan = false;
  std::atomic<std::size_t> ran{0};
  const auto task = [&](std::size_t, const zimol::CopyBuffer&) {
    ran.fetch_add(1);
    if (::pthread_equal(::pthread_self(), g_main)) {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return workerRan; });
      return;
    }
    {
      const std::lock_guard lock(m);
      workerRan = true;
    }
    cv.notify_all();
    throw std::runtime_error("a task on a worker");
  };
  try {
    pool.Run(1000, task);
    ADD_FAILURE() << "nothing thrown from Run";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "a task on a worker");
  }
  EXPECT_LT(ran.load(), 1000u);

  std::vector<std::atomic<int>> done(1000);
  pool.Run(done.size(), [&](std::size_t i, const zimol::CopyBuffer&) { done[i].fetch_add(1); });
  for (std::size_t i = 0; i < done.size(); ++i) ASSERT_EQ(done[i].load(), 1) << i;
}

// A task that throws on the calling thread: Run throws only once the tasks the workers
// are at are done, as they may use what the caller's unwinding frees.
TEST(WorkerPool, TaskThrownOnTheCallingThreadWaitsForTheWorkers) {
  zimol::WorkerPool pool(3, zimol::PageSize());
  if (pool.Workers() == 0) GTEST_SKIP() << "no worker could be started";
  std::mutex m;
  std::condition_variable cv;
  bool workerStarted = false;
  bool thrown = false;
  std::atomic<int> underWay{0};
  const auto task = [&](std::size_t, const zimol::CopyBuffer&) {
    std::unique_lock lock(m);
    if (::pthread_equal(::pthread_self(), g_main)) {
      cv.wait(lock, [&] { return workerStarted; });
      thrown = true;
      cv.notify_all();
      throw std::runtime_error("a task on the calling thread");
    }
    underWay.fetch_add(1);
    workerStarted = true;
    cv.notify_all();
    cv.wait(lock, [&] { return thrown; });
    underWay.fetch_sub(1);
  };
  EXPECT_THROW(pool.Run(1000, task), std::runtime_error);
  EXPECT_EQ(underWay.load(), 0);
}

// The engine's worker runs out of memory making the first member's file: the calling
// thread, held at that member's turn until it has, gets the exception from
// ExtractMembers, nothing is told of the member, and no file (nor a hidden one) is left.
class EngineWorkerFails : public zt::ScratchDir {
 protected:
  void SetUp() override {
    zt::ScratchDir::SetUp();
    // A hidden name is a string made on the worker: the allocation that fails.
    zimol::SetNewFileWays(zimol::NewFileWays::kHiddenNames);
  }
  void TearDown() override {
    zimol::SetNewFileWays(zimol::NewFileWays::kAll);
    zt::ScratchDir::TearDown();
  }
};

TEST_F(EngineWorkerFails, ItsExceptionIsThrownOnTheCallingThread) {
  static const char kData[] = "held data";
  std::size_t next = 0;
  const zimol::MemberSource source = [&](zimol::Member* m) {
    if (next == 50) return false;
    m->index = static_cast<ULONG>(next);
    CopyString(m->record.szFileName, ("m" + std::to_string(next)).c_str());
    m->record.ulSize = sizeof kData - 1;
    m->held = kData;
    ++next;
    return true;
  };
  std::size_t told = 0;
  zimol::ExtractSink sink;
  sink.begin = [](const zimol::Member&) { FailOffMain::AwaitFailure(); };
  sink.end = [&told](const zimol::Member&, const zimol::MemberOutcome&) { ++told; };
  zimol::ExtractPolicy policy;
  policy.root = AT_FDCWD;
  policy.workers = 3;
  {
    const FailOffMain failing;
    EXPECT_THROW(static_cast<void>(zimol::ExtractMembers(nullptr, source, policy, sink)), std::bad_alloc);
  }
  EXPECT_EQ(told, 0u);
  EXPECT_EQ(zt::Snapshot(".", "."), zt::Tree{});

  // The next run, with memory to spare, writes them all.
  next = 0;
  sink.begin = nullptr;
  EXPECT_EQ(zimol::ExtractMembers(nullptr, source, policy, sink), 0u);
  EXPECT_EQ(told, 50u);
  EXPECT_EQ(zt::ReadFile("m49"), "held data");
}

}  // namespace
