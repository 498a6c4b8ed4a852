#include "extract.h"

#include <sys/resource.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <new>
#include <vector>

#include "platform.h"
#include "zimol.h"

// Extracting many small members is mostly the file system's work of creating files. The
// creates in one directory take turns inside the system, but reading a member, writing
// it and closing it can run beside the next create. So the overlapped way runs three
// stages at once, each going through the entries in table order:
//
//   reading (the calling thread)  ->  opening (a thread)  ->  writing and printing (a thread)
//
// Why that leaves what the one-at-a-time loop leaves:
// - Every open is made in table order, by one thread. An open first only creates
//   (OpenNewForWrite); a file it creates is new, so no earlier entry's name can lead to
//   it and the write still due to it can go on while later entries are opened.
// - When something of an entry's name is there already, that thing may be a file an
//   earlier entry is still writing, or the file standard output goes to. The opener
//   then waits until every earlier entry is written, closed and printed, and does this
//   entry at its turn, as the loop does: its lines, ExtractFile with its check against
//   the archive and its cut to length zero. So does it when no descriptor is free,
//   after the files open ahead are closed.
// - No entry can write to the archive (its device and inode are known before we start,
//   and a new file is not the archive), and standard output does not go to it, so
//   reading ahead reads what the loop would read.
// - The lines are printed entry by entry, in table order: by the writer after an entry's
//   write, or by the opener for an entry it does at its turn. A line comes out a few
//   entries later than the loop would print it.
namespace {

// Below this many entries and this many bytes of data, starting the threads costs more
// than it saves.
constexpr std::size_t MIN_OVERLAPPED_ENTRIES = 32;
constexpr std::uint64_t MIN_OVERLAPPED_BYTES = std::uint64_t{4} << 20;
// At most this many files stand open between their open and their write.
constexpr std::size_t MAX_OPEN_AHEAD = 64;
// While the opener is busy, the writer is woken once for this many opened files.
constexpr std::size_t WAKE_BATCH = 16;

void ExtractOneAtATime(PZIMOL_INFO pbiInfo) {
  for (PZIMOL_FILE_LIST pCurEntry = pbiInfo->pBegEntry; pCurEntry != nullptr; pCurEntry = pCurEntry->pNextNode) {
    std::printf("Getting File %s\n", pCurEntry->szFileName);
    const PSZ pszData = ReadFileFromArchive(pbiInfo, pCurEntry);
    ExtractFile(pbiInfo, pCurEntry, pszData);
  }
}

// How many entries a stage has finished, and the waiting of the next stage on it. Each
// count has one waiter. While the stage is busy, its waiter may ask to sleep until
// several entries are ready, so that one wake-up serves many; once the stage has to wait
// itself, it is idle, and its waiter takes whatever is ready.
class PROGRESS {
 public:
  void Publish(std::size_t cDone) {
    std::unique_lock lock(m_mutex);
    m_cDone = cDone;
    WakeIfReady(lock);
  }

  void SetIdle(bool bIdle) {
    std::unique_lock lock(m_mutex);
    m_bIdle = bIdle;
    WakeIfReady(lock);
  }

  // Returns once cNeed entries are finished. If that means sleeping, sleeps until cWant
  // are, or the stage is idle; pOwn, the caller's own stage, is idle while it sleeps.
  void Await(std::size_t cNeed, std::size_t cWant, PROGRESS* pOwn) {
    std::unique_lock lock(m_mutex);
    if (m_cDone >= cNeed) return;
    lock.unlock();
    pOwn->SetIdle(true);
    lock.lock();
    m_cNeed = cNeed;
    m_cWant = std::max(cNeed, cWant);
    m_bWaiting = true;
    m_cv.wait(lock, [this] { return Ready(); });
    m_bWaiting = false;
    lock.unlock();
    pOwn->SetIdle(false);
  }

 private:
  bool Ready() const { return m_cDone >= m_cNeed && (m_cDone >= m_cWant || m_bIdle); }

  void WakeIfReady(std::unique_lock<std::mutex>& lock) {
    const bool bWake = m_bWaiting && Ready();
    lock.unlock();
    if (bWake) m_cv.notify_one();
  }

  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::size_t m_cDone = 0;
  bool m_bIdle = false;
  bool m_bWaiting = false;
  std::size_t m_cNeed = 0;
  std::size_t m_cWant = 0;
};

// One entry on its way through the stages.
struct MEMBER {
  PZIMOL_FILE_LIST pEntry;
  PSZ pszData = nullptr;  // null when the read failed
  int fd = -1;
  // OPENED: the writer has its data to write. Anything else is the entry's outcome.
  ENTRY_OUTCOME eOutcome = ENTRY_OUTCOME::NOT_OPENED;
  bool bDoneByOpener = false;  // extracted and printed at its turn by the opener
};

// What the loop prints for an entry before its file is opened.
void PrintGetting(const MEMBER& m) {
  std::printf("Getting File %s\n", m.pEntry->szFileName);
  if (m.pszData == nullptr) std::printf("Error Reading file.\n");
}

// How many files may stand open at once: a few, and well inside the process's limit.
std::size_t OpenAheadLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return MAX_OPEN_AHEAD;
  return std::clamp<std::size_t>(static_cast<std::size_t>(lim.rlim_cur / 4), 1, MAX_OPEN_AHEAD);
}

class OVERLAPPED_EXTRACT {
 public:
  OVERLAPPED_EXTRACT(PZIMOL_INFO pbiInfo, std::vector<MEMBER>& members)
      : m_pbiInfo(pbiInfo), m_members(members), m_cOpenAhead(OpenAheadLimit()) {}

  // False, with nothing done, when the threads cannot be started.
  bool Run() {
    // Member buffers come from the one heap, as they do with no other thread about, so
    // that running short of memory shows where it would show there.
    ShareDataHeap();
    SMALL_THREAD writer;
    SMALL_THREAD opener;
    if (!writer.Start([](void* pv) { static_cast<OVERLAPPED_EXTRACT*>(pv)->WriteAll(); }, this)) return false;
    // Without a thread of its own, the opening is done here, after each read.
    const bool bOpenHere = !opener.Start([](void* pv) { static_cast<OVERLAPPED_EXTRACT*>(pv)->OpenAll(); }, this);
    for (std::size_t i = 0; i < m_members.size(); ++i) {
      m_members[i].pszData = LoadFileFromArchive(m_pbiInfo, m_members[i].pEntry);
      m_read.Publish(i + 1);
      if (bOpenHere) Open(i);
    }
    return true;  // the threads are joined here
  }

 private:
  void OpenAll() {
    for (std::size_t i = 0; i < m_members.size(); ++i) {
      m_read.Await(i + 1, i + 1, &m_opened);
      Open(i);
    }
  }

  void Open(std::size_t i) {
    if (i >= m_cOpenAhead) m_written.Await(i + 1 - m_cOpenAhead, 0, &m_opened);
    MEMBER& m = m_members[i];
    m.eOutcome = OpenEntryFile(m_pbiInfo, m.pEntry, true, &m.fd);
    if (m.eOutcome == ENTRY_OUTCOME::NOT_CREATED) {
      // Every earlier entry written and printed first; then this one is done here, at
      // its turn and whole, as the loop does it: a file already there may be one that
      // standard output goes to. A run of such entries waits only once.
      if (m_cSettled < i) m_written.Await(i, 0, &m_opened);
      PrintGetting(m);
      ExtractFile(m_pbiInfo, m.pEntry, m.pszData);
      m.bDoneByOpener = true;
      m_cSettled = i + 1;
    }
    m_opened.Publish(i + 1);
  }

  void WriteAll() {
    const std::size_t cMembers = m_members.size();
    for (std::size_t i = 0; i < cMembers; ++i) {
      m_opened.Await(i + 1, std::min(i + WAKE_BATCH, cMembers), &m_written);
      MEMBER& m = m_members[i];
      if (!m.bDoneByOpener) {
        PrintGetting(m);
        const ENTRY_OUTCOME eOutcome =
            m.eOutcome == ENTRY_OUTCOME::OPENED ? WriteEntryFile(m.fd, m.pEntry, m.pszData) : m.eOutcome;
        PrintEntryOutcome(eOutcome, m.pEntry);
      }
      m_written.Publish(i + 1);
    }
  }

  PZIMOL_INFO m_pbiInfo;
  std::vector<MEMBER>& m_members;
  std::size_t m_cOpenAhead;
  PROGRESS m_read;
  PROGRESS m_opened;
  PROGRESS m_written;  // counts the entries done and printed
  // The opener's own: every entry before this one is done and printed.
  std::size_t m_cSettled = 0;
};

// True when standard output goes to the archive itself: what is printed then changes
// what later reads find, so the reads cannot run ahead.
bool PrintsIntoArchive(PZIMOL_INFO pbiInfo) {
  std::uint64_t ullDevice = 0;
  std::uint64_t ullInode = 0;
  return QueryStreamIdentity(stdout, &ullDevice, &ullInode) && ullDevice == pbiInfo->ullArchiveDevice &&
         ullInode == pbiInfo->ullArchiveInode;
}

}  // namespace

void ExtractAllFiles(PZIMOL_INFO pbiInfo, EXTRACT_MODE eMode) {
  // The identity is taken once, before any thread can ask for it.
  if (eMode != EXTRACT_MODE::ONE_AT_A_TIME && KnowArchiveIdentity(pbiInfo) && pbiInfo->ullArchiveInode != 0 &&
      !PrintsIntoArchive(pbiInfo)) {
    std::vector<MEMBER> members;
    std::uint64_t cbData = 0;  // as the table gives it: it only decides the way
    try {
      for (PZIMOL_FILE_LIST p = pbiInfo->pBegEntry; p != nullptr; p = p->pNextNode) {
        members.push_back(MEMBER{p});
        cbData += p->ulSize;
      }
    } catch (const std::bad_alloc&) {
      members.clear();
    }
    const bool bPays = UsableProcessors() >= 2 && members.size() >= 2 &&
                       (members.size() >= MIN_OVERLAPPED_ENTRIES || cbData >= MIN_OVERLAPPED_BYTES);
    if (!members.empty() && (eMode == EXTRACT_MODE::OVERLAPPED || bPays)) {
      OVERLAPPED_EXTRACT extract(pbiInfo, members);
      if (extract.Run()) return;
    }
  }
  ExtractOneAtATime(pbiInfo);
}
