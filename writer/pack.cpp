#include "pack.h"

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <new>
#include <exception>
#include <thread>
#include <vector>

#include "builder.h"
#include "platform.h"

// Loading many small files is mostly the system's work of finding, opening and reading
// them, and that work goes on in parallel for different files. So the overlapped way has
// loader threads take the names in list order, each querying and reading the next file
// not yet taken, while this thread adds the files to the archive in list order.
//
// Why that builds what the one-at-a-time loop builds:
// - Between the archive's open and its close nothing is written, so a file read early
//   is the file the loop would read at its turn. The archive's own identity is known
//   before the loaders start: a loader never reads the archive.
// - The loaders print nothing and decide nothing. Every check against the archive so
//   far (the archive itself, its size) and every message comes from ArchiveInputFile,
//   in list order, here; a file read ahead and then left out is released.
// - The loaders reserve what they read against the largest archive, so everything read
//   ahead fits together and none of it is read for nothing because of the size check.
// - When a loader cannot have a file's buffer, or its reservation does not fit, the
//   loaders stop. Once the files before that one are added, everything read ahead after
//   it is released, and it and the rest go one at a time: memory is then what the loop
//   would hold, and an allocation fails or succeeds as it would there.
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
        m_cbReserved(std::uint64_t{ZIMOL_TABLE_POS} + std::uint64_t{ZIMOL_RECORD_SIZE} * inputs.size()) {}

  ~OVERLAPPED_PACK() { StopLoaders(); }

  // False, with nothing done, when no loader can be started.
  bool Run(unsigned cLoaders) {
    ShareDataHeap();
    try {
      m_loaders.reserve(cLoaders);
      while (m_loaders.size() < cLoaders) m_loaders.emplace_back([this] { LoadAll(); });
    } catch (const std::exception&) {
      // As many loaders as could be started.
    }
    if (m_loaders.empty()) return false;
    bool bLoading = true;
    for (std::size_t i = 0; i < m_inputs.size(); ++i) {
      if (bLoading && !AwaitInput(i)) {
        StopLoaders();
        ReleaseFrom(m_iStop);
        bLoading = false;
      }
      ArchiveInputFile(m_pbiInfo, m_inputs[i].pszName, &m_inputs[i].file);
    }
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
    // Left queried only, a file the archive leaves out anyway is not read.
    if (QueryInputFile(m_inputs[i].pszName, &file) && !IsArchiveFile(m_pbiInfo, file.fs) && !IsTooLargeAlone(file)) {
      if (Reserve(file.fs.cbFile)) {
        LoadInputFile(m_inputs[i].pszName, &file);
        bLeftToItsTurn = file.eState == INPUT_STATE::NO_MEMORY;
      } else {
        bLeftToItsTurn = true;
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
    m_loaders.clear();  // joins them; each finishes the file it has
  }

  // Everything read ahead from input i on is released; those files go at their turn.
  void ReleaseFrom(std::size_t i) {
    for (; i < m_inputs.size(); ++i) {
      ReleaseInputFile(&m_inputs[i].file);
      m_inputs[i].file = INPUT_FILE{};
    }
  }

  PZIMOL_INFO m_pbiInfo;
  std::vector<INPUT>& m_inputs;
  std::vector<std::jthread> m_loaders;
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
  if (bOverlap && pBegFileList != nullptr && pBegFileList->pNextNode != nullptr && KnowArchiveIdentity(pbiInfo)) {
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
