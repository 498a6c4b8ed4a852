#include "platform.h"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <new>

APIRET DosQueryPathInfo(const char* pszPathName, ULONG ulInfoLevel, PVOID pInfoBuf, ULONG cbInfoBuf) {
  if (ulInfoLevel != FIL_STANDARD) return ERROR_INVALID_LEVEL;
  if (pInfoBuf == nullptr || cbInfoBuf < sizeof(FILESTATUS3)) return ERROR_BUFFER_OVERFLOW;
  struct stat st {};
  if (pszPathName == nullptr || ::stat(pszPathName, &st) != 0) return ERROR_FILE_NOT_FOUND;
  if (!S_ISREG(st.st_mode)) return ERROR_NOT_REGULAR_FILE;
  auto* pfs = static_cast<PFILESTATUS3>(pInfoBuf);
  pfs->cbFile = static_cast<std::uint64_t>(st.st_size);
  pfs->cbFileAlloc = static_cast<std::uint64_t>(st.st_blocks) * 512u;
  pfs->ftimeLastWrite = static_cast<std::int64_t>(st.st_mtime);
  pfs->ullDevice = static_cast<std::uint64_t>(st.st_dev);
  pfs->ullInode = static_cast<std::uint64_t>(st.st_ino);
  return NO_ERROR;
}

namespace {
constexpr char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
}  // namespace

char* strupr(char* psz) {
  for (char* p = psz; *p != '\0'; ++p) *p = Upper(*p);
  return psz;
}

int stricmp(const char* psz1, const char* psz2) {
  for (;; ++psz1, ++psz2) {
    const auto c1 = static_cast<unsigned char>(Upper(*psz1));
    const auto c2 = static_cast<unsigned char>(Upper(*psz2));
    if (c1 != c2) return c1 < c2 ? -1 : 1;
    if (c1 == '\0') return 0;
  }
}

bool QueryStreamIdentity(std::FILE* fp, std::uint64_t* pullDevice, std::uint64_t* pullInode) {
  struct stat st {};
  if (fp == nullptr || ::fstat(fileno(fp), &st) != 0) return false;
  *pullDevice = static_cast<std::uint64_t>(st.st_dev);
  *pullInode = static_cast<std::uint64_t>(st.st_ino);
  return true;
}

namespace {

constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;
// How much the heap grows at least at a time once the first data buffer is asked for.
constexpr std::size_t HEAP_PAD = std::size_t{64} << 20;

// The C library's own step, restored when the large one fails.
constexpr std::size_t DEFAULT_HEAP_PAD = std::size_t{128} << 10;

// End of the heap already marked for huge pages; 0 before the first data buffer.
std::uintptr_t s_uHeapMarked = 0;
// The heap grows HEAP_PAD at a time.
bool s_bHeapPadRaised = false;
std::mutex s_heapMutex;

// Under a limit on memory a step of HEAP_PAD can fail where the allocation itself would
// fit: the library does not retry with less. True when the step was large and is now the
// library's own again, so that the allocation is worth another try.
bool LowerHeapPadLocked() {
  if (!s_bHeapPadRaised) return false;
  ::mallopt(M_TOP_PAD, static_cast<int>(DEFAULT_HEAP_PAD));
  s_bHeapPadRaised = false;
  return true;
}

// Many small members mean many small buffers and nodes, a page fault for every 4 KiB of
// them. The heap's growth since the last call is marked for huge pages while most of it
// is still untouched; with the heap growing HEAP_PAD at a time, that is nearly all of it.
void AdviseHeap() {
#ifdef MADV_HUGEPAGE
  const auto uBrk = reinterpret_cast<std::uintptr_t>(::sbrk(0));
  if (s_uHeapMarked == 0) {
    ::mallopt(M_TOP_PAD, static_cast<int>(HEAP_PAD));
    s_bHeapPadRaised = true;
    s_uHeapMarked = uBrk;
    return;
  }
  if (uBrk <= s_uHeapMarked || uBrk == static_cast<std::uintptr_t>(-1)) return;
  ::madvise(reinterpret_cast<void*>(s_uHeapMarked), uBrk - s_uHeapMarked, MADV_HUGEPAGE);
  s_uHeapMarked = uBrk;
#endif
}

}  // namespace

namespace {

// The releaser and the thread that may call it.
bool (*s_pfnReleaser)(void*) = nullptr;
void* s_pvReleaser = nullptr;
pthread_t s_releaserThread{};

// One try of AllocDataBuffer's small path.
void* AllocSmall(std::size_t cb) {
  // Several threads may load data at once; the heap's marking is done by one at a time.
  const std::lock_guard lock(s_heapMutex);
  AdviseHeap();
  void* pv = std::malloc(cb > 0 ? cb : 1);
  AdviseHeap();
  return pv;
}

}  // namespace

void SetMemoryReleaser(bool (*pfnRelease)(void*), void* pvArg) {
  s_pfnReleaser = pfnRelease;
  s_pvReleaser = pvArg;
  s_releaserThread = ::pthread_self();
}

bool RecoverMemory() {
  // While a releaser is set, its thread alone recovers: another's failure is left to
  // that thread, which meets it in its own time, as it would meet it alone.
  const bool bReleaser = s_pfnReleaser != nullptr;
  if (bReleaser && ::pthread_equal(s_releaserThread, ::pthread_self()) == 0) return false;
  bool bRetry = false;
  {
    const std::lock_guard lock(s_heapMutex);
    bRetry = LowerHeapPadLocked();
  }
  if (bReleaser) bRetry = s_pfnReleaser(s_pvReleaser) || bRetry;
  return bRetry;
}

PVOID AllocDataBuffer(std::size_t cb) {
#ifdef MADV_HUGEPAGE
  if (cb >= 2 * HUGE_PAGE) {
    // A large buffer starts on a huge page, so that all of it but its tail can be mapped
    // in huge pages. The hint covers the buffer's own whole pages and nothing beyond:
    // a huge page never reaches past the buffer, and memory stays what the data needs.
    void* pv = nullptr;
    if (::posix_memalign(&pv, HUGE_PAGE, cb) != 0 && (!RecoverMemory() || ::posix_memalign(&pv, HUGE_PAGE, cb) != 0)) {
      return nullptr;
    }
    const auto cbPage = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto uBeg = reinterpret_cast<std::uintptr_t>(pv);
    const auto uEnd = (uBeg + cb) & ~(cbPage - 1);
    ::madvise(pv, uEnd - uBeg, MADV_HUGEPAGE);
    return pv;
  }
  void* pv = AllocSmall(cb);
  if (pv == nullptr && RecoverMemory()) pv = AllocSmall(cb);
  return pv;
#else
  void* pv = std::malloc(cb > 0 ? cb : 1);
  if (pv == nullptr && RecoverMemory()) pv = std::malloc(cb > 0 ? cb : 1);
  return pv;
#endif
}

namespace {
constexpr int OPEN_FLAGS = O_RDWR | O_CREAT | O_CLOEXEC;
}  // namespace

int OpenNewForWrite(const char* pszPath) { return ::open(pszPath, OPEN_FLAGS | O_EXCL, 0666); }

void ShareDataHeap() {
#ifdef M_ARENA_MAX
  // Each thread would otherwise get a heap of its own, which the marking above never sees.
  ::mallopt(M_ARENA_MAX, 1);
#endif
}

int OpenForWrite(const char* pszPath, std::uint64_t ullDevice, std::uint64_t ullInode, bool* pbIsThatFile) {
  if (pbIsThatFile == nullptr) return ::open(pszPath, OPEN_FLAGS | O_TRUNC, 0666);
  *pbIsThatFile = false;
  int fd = OpenNewForWrite(pszPath);
  if (fd >= 0 || errno != EEXIST) return fd;

  // There already: look at what it is before anything is cut.
  fd = ::open(pszPath, OPEN_FLAGS, 0666);
  if (fd < 0) return fd;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return -1;
  }
  if (static_cast<std::uint64_t>(st.st_dev) == ullDevice && static_cast<std::uint64_t>(st.st_ino) == ullInode) {
    ::close(fd);
    *pbIsThatFile = true;
    return -1;
  }
  // As O_TRUNC: only a regular file has a length to cut.
  if (S_ISREG(st.st_mode) && st.st_size > 0 && ::ftruncate(fd, 0) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::size_t ReadAllAt(int fd, PVOID pvBuf, std::size_t cb, std::uint64_t ullPos) {
  auto* pch = static_cast<char*>(pvBuf);
  std::size_t cbDone = 0;
  while (cbDone < cb) {
    const ssize_t n = ::pread(fd, pch + cbDone, cb - cbDone, static_cast<off_t>(ullPos + cbDone));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    cbDone += static_cast<std::size_t>(n);
  }
  return cbDone;
}

std::size_t ReadAll(int fd, PVOID pvBuf, std::size_t cb) {
  auto* pch = static_cast<char*>(pvBuf);
  std::size_t cbDone = 0;
  while (cbDone < cb) {
    const ssize_t n = ::read(fd, pch + cbDone, cb - cbDone);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    cbDone += static_cast<std::size_t>(n);
  }
  return cbDone;
}

bool WriteAll(int fd, const void* pvBuf, std::size_t cb) {
  const auto* pch = static_cast<const char*>(pvBuf);
  while (cb > 0) {
    const ssize_t n = ::write(fd, pch, cb);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    pch += n;
    cb -= static_cast<std::size_t>(n);
  }
  return true;
}

unsigned UsableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

namespace {
constexpr std::size_t SMALL_STACK = std::size_t{256} << 10;
}  // namespace

void* SMALL_THREAD::Run(void* pvThread) {
  auto* pThread = static_cast<SMALL_THREAD*>(pvThread);
  pThread->m_pfn(pThread->m_pvArg);
  return nullptr;
}

bool SMALL_THREAD::Start(void (*pfn)(void*), void* pvArg) {
  if (m_bRunning) return false;
  m_pfn = pfn;
  m_pvArg = pvArg;
  // A stack of our own, below a guard page. The C library keeps the stacks it makes
  // mapped after their threads end; this one goes at the join.
  const auto cbPage = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t cbStack = std::max<std::size_t>(SMALL_STACK, PTHREAD_STACK_MIN);
  m_cbMapping = cbStack + cbPage;
  m_pvMapping = ::mmap(nullptr, m_cbMapping, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (m_pvMapping == MAP_FAILED) {
    m_pvMapping = nullptr;
    return false;
  }
  ::mprotect(m_pvMapping, cbPage, PROT_NONE);
  pthread_attr_t attr;
  bool bStarted = ::pthread_attr_init(&attr) == 0;
  if (bStarted) {
    bStarted = ::pthread_attr_setstack(&attr, static_cast<char*>(m_pvMapping) + cbPage, cbStack) == 0 &&
               ::pthread_create(&m_thread, &attr, Run, this) == 0;
    ::pthread_attr_destroy(&attr);
  }
  if (!bStarted) {
    ::munmap(m_pvMapping, m_cbMapping);
    m_pvMapping = nullptr;
    return false;
  }
  m_bRunning = true;
  return true;
}

void SMALL_THREAD::Join() {
  if (!m_bRunning) return;
  ::pthread_join(m_thread, nullptr);
  ::munmap(m_pvMapping, m_cbMapping);
  m_pvMapping = nullptr;
  m_bRunning = false;
}

void BufferStandardOutput() {
  // The C library takes a size only together with a buffer; it lives as long as stdout.
  static char s_achStdout[std::size_t{64} << 10];
  if (::isatty(fileno(stdout))) return;
  std::setvbuf(stdout, s_achStdout, _IOFBF, sizeof s_achStdout);
}

PCHAR BufferStream(std::FILE* fp, std::size_t cb) {
  auto* pch = static_cast<PCHAR>(std::malloc(cb));
  if (pch != nullptr && std::setvbuf(fp, pch, _IOFBF, cb) != 0) {
    std::free(pch);
    pch = nullptr;
  }
  return pch;
}
