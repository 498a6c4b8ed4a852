#include "pack.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <new>
#include <vector>

#include "builder.h"
#include "platform.h"

// Loading many small files is mostly the system's work of finding, opening and reading
// them, and that work goes on in parallel for different files. So the overlapped way has
// loader threads take the names in list order, each querying and reading the next file
// not yet taken, while this thread adds the files to the archive in list order.
//
// Why that builds what the one-at-a-time loop builds:
// - Between the archive's open and its close nothing is written but standard output, so
//   any other file read early is the file the loop would read at its turn. The file
//   standard output goes to is left to its turn, query and all; the loaders stop there.
//   The archive's identity is known before the loaders start: a loader never reads it.
// - The loaders print nothing and decide nothing. Every check against the archive so
//   far (the archive itself, its size) and every message comes from ArchiveInputFile,
//   in list order, here; a file read ahead and then left out is released.
// - The loaders reserve what they read against the largest archive, so everything read
//   ahead fits together and none of it is read for nothing because of the size check.
// - When a loader cannot have a file's buffer or a descriptor, or its reservation does
//   not fit, the loaders stop. Once the files before that one are added, everything
//   read ahead after it is released, and it and the rest go one at a time, with the
//   data the loop would hold at that point and no file held open. So it goes when an
//   allocation here fails: the loaders stop, what they read after the file at hand is
//   released, and the allocation is tried again.
namespace {

// More loaders than this only wait for one another in the directory.
constexpr unsigned MAX_LOADERS = 3;
// While the loaders are busy, this thread is woken once for this many files.
constexpr std::size_t WAKE_BATCH = 16;

void ArchiveOneAtATime(PZIMOL_INFO pbiInfo, PFILE_LIST pBegFileList) {
  for (PFILE_LIST pCur = pBegFileList; pCur != nullptr; pCur = pCur->pNextNode) {
    ArchiveFile(pbiInfo, pCur->szFileName);
  }
}

// One name of the list on its way.
struct INPUT {
  const char* pszName;
  INPUT_FILE file{};
  bool bDone = false;  // the loader that took it is through; under the mutex
};

class OVERLAPPED_PACK {
 public:
  OVERLAPPED_PACK(PZIMOL_INFO pbiInfo, std::vector<INPUT>& inputs)
      : m_pbiInfo(pbiInfo),
        m_inputs(inputs),
        m_cbReserved(std::uint64_t{ZIMOL_TABLE_POS} + std::uint64_t{ZIMOL_RECORD_SIZE} * inputs.size()) {
    m_bStdoutKnown = QueryStreamIdentity(stdout, &m_ullStdoutDevice, &m_ullStdoutInode);
  }

  ~OVERLAPPED_PACK() { StopLoaders(); }

  // False, with nothing done, when no loader can be started.
  bool Run(unsigned cLoaders) {
    ShareDataHeap();
    // Short of memory here, what was read ahead goes first; a loader short of memory
    // only stops.
    SetMemoryReleaser([](void* pv) { return static_cast<OVERLAPPED_PACK*>(pv)->LetGoOfReadAhead(); }, this);
    // As many loaders as can be started.
    for (SMALL_THREAD& loader : m_aLoaders) {
      if (m_cLoaders == cLoaders) break;
      if (!loader.Start([](void* pv) { static_cast<OVERLAPPED_PACK*>(pv)->LoadAll(); }, this)) break;
      ++m_cLoaders;
    }
    if (m_cLoaders == 0) {
      SetMemoryReleaser(nullptr, nullptr);
      return false;
    }
    for (m_iCurrent = 0; m_iCurrent < m_inputs.size(); ++m_iCurrent) {
      const std::size_t i = m_iCurrent;
      if (m_bLoading && !AwaitInput(i)) StopLoading(m_iStop);
      // An input left to its turn is done here as the loop does it, with nothing read
      // ahead and no loader holding a descriptor.
      if (m_bLoading && m_inputs[i].file.eState == INPUT_STATE::NOT_TAKEN) LetGoOfReadAhead();
      ArchiveInputFile(m_pbiInfo, m_inputs[i].pszName, &m_inputs[i].file);
    }
    StopLoaders();
    SetMemoryReleaser(nullptr, nullptr);
    return true;
  }

 private:
  void LoadAll() {
    for (;;) {
      std::size_t i;
      {
        const std::lock_guard lock(m_mutex);
        if (m_bStop || m_iNext >= m_inputs.size()) return;
        i = m_iNext++;
      }
      Load(i);
    }
  }

  void Load(std::size_t i) {
    INPUT_FILE& file = m_inputs[i].file;
    bool bLeftToItsTurn = false;
    if (QueryInputFile(m_inputs[i].pszName, &file)) {
      if (IsStandardOutput(file.fs)) {
        // What is printed until its turn changes it: it is queried and read then.
        file = INPUT_FILE{};
      } else if (IsArchiveFile(m_pbiInfo, file.fs) || IsTooLargeAlone(file)) {
        // Left queried only: the archive leaves it out anyway, unread.
      } else if (!Reserve(file.fs.cbFile)) {
        bLeftToItsTurn = true;
      } else {
        LoadInputFile(m_inputs[i].pszName, &file);
        // Short of memory or descriptors because of what is read ahead: not this file's fault.
        bLeftToItsTurn = file.eState == INPUT_STATE::NO_MEMORY ||
                         (file.eState == INPUT_STATE::OPEN_FAILED &&
                          (file.iOpenError == EMFILE || file.iOpenError == ENFILE));
      }
    }
    std::unique_lock lock(m_mutex);
    if (bLeftToItsTurn) {
      file = INPUT_FILE{};
      m_bStop = true;
      m_iStop = std::min(m_iStop, i);
    }
    m_inputs[i].bDone = true;
    const bool bWake = m_bWaiting && Ready();
    lock.unlock();
    if (bWake) m_cv.notify_one();
  }

  bool IsStandardOutput(const FILESTATUS3& fs) const {
    return m_bStdoutKnown && fs.ullDevice == m_ullStdoutDevice && fs.ullInode == m_ullStdoutInode;
  }

  bool Reserve(std::uint64_t cb) {
    const std::lock_guard lock(m_mutex);
    if (m_bStop || m_cbReserved + cb > ZIMOL_MAX_ARCHIVE_SIZE) return false;
    m_cbReserved += cb;
    return true;
  }

  // Under the mutex: what this thread waits for is there.
  bool Ready() const { return m_bStop || (m_inputs[m_iNeed].bDone && m_inputs[m_iWant].bDone); }

  // Waits until input i is through its loader: true, or false once the loaders stop.
  bool AwaitInput(std::size_t i) {
    std::unique_lock lock(m_mutex);
    if (!m_bStop && m_inputs[i].bDone) return true;
    m_iNeed = i;
    m_iWant = std::min(i + WAKE_BATCH, m_inputs.size()) - 1;
    m_bWaiting = true;
    m_cv.wait(lock, [this] { return Ready(); });
    m_bWaiting = false;
    return !m_bStop;
  }

  void StopLoaders() {
    {
      const std::lock_guard lock(m_mutex);
      m_bStop = true;
    }
    for (SMALL_THREAD& loader : m_aLoaders) loader.Join();  // each finishes the file it has
  }

  // An allocation here failed while the loaders hold files read ahead: they stop, and
  // what they read after the file at hand is released, as the loop would not hold it yet.
  bool LetGoOfReadAhead() {
    if (!m_bLoading) return false;
    StopLoading(m_iCurrent + 1);
    return true;
  }

  // The loaders stop, and everything read ahead from input i on is released: those
  // files go at their turn, one at a time.
  void StopLoading(std::size_t i) {
    StopLoaders();
    for (; i < m_inputs.size(); ++i) {
      ReleaseInputFile(&m_inputs[i].file);
      m_inputs[i].file = INPUT_FILE{};
    }
    m_bLoading = false;
  }

  PZIMOL_INFO m_pbiInfo;
  std::vector<INPUT>& m_inputs;
  // The file standard output goes to, if any: it grows while the files are added.
  bool m_bStdoutKnown = false;
  std::uint64_t m_ullStdoutDevice = 0;
  std::uint64_t m_ullStdoutInode = 0;
  std::array<SMALL_THREAD, MAX_LOADERS> m_aLoaders;
  unsigned m_cLoaders = 0;
  // This thread's own: the input being added, and whether the loaders still run.
  std::size_t m_iCurrent = 0;
  bool m_bLoading = true;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  // Under the mutex:
  std::size_t m_iNext = 0;  // the next input no loader has taken
  bool m_bStop = false;
  std::size_t m_iStop = std::numeric_limits<std::size_t>::max();  // first input left to its turn
  std::uint64_t m_cbReserved;  // header, every record, and all read ahead
  bool m_bWaiting = false;
  std::size_t m_iNeed = 0;
  std::size_t m_iWant = 0;
};

}  // namespace

void ArchiveAllFiles(PZIMOL_INFO pbiInfo, PFILE_LIST pBegFileList, PACK_MODE eMode) {
  const unsigned cProcessors = UsableProcessors();
  const bool bOverlap = eMode == PACK_MODE::OVERLAPPED || (eMode == PACK_MODE::AUTO && cProcessors >= 3);
  if (bOverlap && pBegFileList != nullptr && pBegFileList->pNextNode != nullptr &&
      KnowArchiveIdentity(pbiInfo) && pbiInfo->ullArchiveInode != 0) {
    std::vector<INPUT> inputs;
    try {
      for (PFILE_LIST p = pBegFileList; p != nullptr; p = p->pNextNode) inputs.push_back(INPUT{p->szFileName});
    } catch (const std::bad_alloc&) {
      inputs.clear();
    }
    if (!inputs.empty()) {
      OVERLAPPED_PACK pack(pbiInfo, inputs);
      if (pack.Run(std::clamp(cProcessors - 1, 2u, MAX_LOADERS))) return;
    }
  }
  ArchiveOneAtATime(pbiInfo, pBegFileList);
}
