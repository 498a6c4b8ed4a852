#include "extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fileio.h"
#include "threads.h"
#include "zimol.h"

// Each member is done in its turn: "Getting File", the check that its data lies in the
// archive, its file put under its name, and the line that tells how it went. No file is
// named ahead of its turn, so a run that is stopped partway leaves what the
// one-at-a-time loop leaves.
//
// What runs ahead is the copying. Copying a member is bound by moving pages, and writes
// to one file serialize on it, so the speed is in copying several members to files of
// their own at once. A few workers take the next members in table order and copy each
// whole into an unnamed file (O_TMPFILE) in its folder. At a member's turn, when its name
// is still free, that file is linked under the name and the member is done; when the name
// is there by then (an older file, a link, a device, the archive itself, an earlier
// member of the same name), or anything else went otherwise, the unnamed file is dropped
// and the member goes exactly as in the one-at-a-time loop: its file opened as mode "wb+"
// opens it, in place. An unnamed file leaves nothing behind when the run is killed.
namespace {

bool IsRegular(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

bool IsReadFailure(const zimol::CopyResult& r) {
  return r.status == zimol::CopyResult::kShortRead || r.status == zimol::CopyResult::kReadError;
}

// Errors that files held ahead may have caused: descriptors or room they take.
bool IsResourceShortage(int err) { return err == EMFILE || err == ENFILE || err == ENOSPC || err == EDQUOT; }

// The folder of a stored name, relative to the current one: all up to its last '/', or
// "." for a name without one. Empty when the name has no last component a file could
// take, so that nothing is prepared for it.
std::string FolderOf(const char* pszName) {
  const std::string name(pszName);
  const std::size_t slash = name.rfind('/');
  const std::string leaf = slash == std::string::npos ? name : name.substr(slash + 1);
  if (leaf.empty() || leaf == "." || leaf == "..") return {};
  return slash == std::string::npos ? std::string(".") : name.substr(0, slash + 1);
}

// Below this size a member counts as small.
constexpr std::uint64_t kSmallMember = std::uint64_t{1} << 20;
// The workers that take small members.
constexpr unsigned kSmallWorkers = 1;
// Workers in all: copying large members to files of their own gains up to about eight
// threads at once, this one included.
constexpr unsigned kMaxAheadWorkers = 7;

// The members copied ahead of their turn, a window of them in table order.
class AheadFiles {
 public:
  AheadFiles(PZIMOL_INFO pbiInfo, unsigned workers, std::size_t window, std::uint64_t windowBytes)
      : info_(pbiInfo), next_(pbiInfo->pBegEntry), window_(window), windowBytes_(windowBytes) {
    buffers_.reserve(workers);
    threads_.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) {
      zimol::CopyBuffer buf;
      if (!buf) break;
      buffers_.push_back(std::move(buf));
      auto thread = std::make_unique<zimol::SmallThread>();
      const zimol::CopyBuffer* mine = &buffers_.back();
      if (!thread->Start([this, mine, i] { Work(*mine, i < kSmallWorkers); })) {
        buffers_.pop_back();
        break;
      }
      threads_.push_back(std::move(thread));
    }
  }

  ~AheadFiles() {
    {
      const std::lock_guard lock(mutex_);
      stop_ = true;
    }
    WakeAll();
    for (auto& thread : threads_) thread->Join();
    for (Slot& s : slots_) CloseFile(s);
  }
  AheadFiles(const AheadFiles&) = delete;
  AheadFiles& operator=(const AheadFiles&) = delete;

  bool Running() const { return !threads_.empty(); }

  // The member at its turn, which is the next in table order: the descriptor of an
  // unnamed file that holds its data whole, or -1 when there is none. Lets the window
  // move on.
  int Take(PZIMOL_FILE_LIST pEntry) {
    std::unique_lock lock(mutex_);
    Wake(Admit());
    if (slots_.empty() || slots_.front().entry != pEntry) return -1;
    Slot& s = slots_.front();
    // Not started yet: this thread does it in place, sooner than waiting for a worker.
    if (s.state == Slot::kWaiting) s.state = Slot::kDone;
    done_.wait(lock, [&] { return s.state == Slot::kDone; });
    const int fd = s.fd;
    bytes_ -= s.bytes;
    slots_.pop_front();
    const Admitted admitted = Admit();
    lock.unlock();
    Wake(admitted);
    return fd;
  }

  // Drops every file held ahead, once the workers are done with what they copy, and
  // takes no more until Resume: true when anything was held.
  bool Drop() {
    std::unique_lock lock(mutex_);
    paused_ = true;
    done_.wait(lock, [&] { return busy_ == 0; });
    bool held = false;
    for (Slot& s : slots_) {
      held = held || s.fd >= 0;
      CloseFile(s);
      s.state = Slot::kDone;
    }
    return held;
  }
  void Resume() {
    {
      const std::lock_guard lock(mutex_);
      paused_ = false;
    }
    WakeAll();
  }

  // Nothing more is copied ahead: the unnamed files cannot be given names here.
  void Stop() {
    Drop();
  }

 private:
  struct Slot {
    PZIMOL_FILE_LIST entry = nullptr;
    enum State { kWaiting, kTaken, kDone } state = kWaiting;
    std::uint64_t bytes = 0;
    bool small = false;
    int fd = -1;  // the unnamed file holding the member whole
  };

  static void CloseFile(Slot& s) {
    if (s.fd >= 0) ::close(s.fd);
    s.fd = -1;
  }

  // A member worth copying ahead: one whose file the loop would create, from data the
  // archive holds.
  bool Worth(PZIMOL_FILE_LIST p) const {
    return !IsUnsafeFileName(p->szFileName) && zimol::MemberInArchive(info_, p) && !FolderOf(p->szFileName).empty();
  }

  struct Admitted {
    unsigned small = 0;
    unsigned large = 0;
  };
  // Takes the next members into the window, as far as its bounds allow. Under the lock.
  Admitted Admit() {
    Admitted admitted;
    // The window is topped up a quarter at a time, so that the workers are woken once
    // for several members, not for each.
    if (slots_.size() + window_ / 4 > window_) return admitted;
    while (next_ != nullptr && !paused_ && slots_.size() < window_) {
      const bool worth = Worth(next_);
      const std::uint64_t size = worth ? next_->ulSize : 0;
      // A member beyond what the workers copy at once waits for room in the bytes ahead.
      if (worth && slots_.size() > threads_.size() && bytes_ + size > windowBytes_) break;
      Slot s;
      s.entry = next_;
      s.state = worth ? Slot::kWaiting : Slot::kDone;
      s.bytes = size;
      s.small = size < kSmallMember;
      bytes_ += size;
      slots_.push_back(s);
      next_ = next_->pNextNode;
      if (worth) ++(s.small ? admitted.small : admitted.large);
    }
    return admitted;
  }

  // Wakes the workers that the members admitted give work: a wakeup for nothing costs
  // the member at its turn a switch. The worker that takes small members waits apart.
  void Wake(const Admitted& admitted) {
    if (admitted.small + admitted.large > 0) smallWork_.notify_one();
    for (unsigned i = 0; i < admitted.large; ++i) largeWork_.notify_one();
  }
  void WakeAll() {
    smallWork_.notify_all();
    largeWork_.notify_all();
  }

  // The first member waiting for a worker, or null. Small members are bound by the
  // creation of files in their folder, which serializes: one worker takes them, always
  // the same, as a second one only slows the first. Under the lock.
  Slot* NextWaiting(bool bTakesSmall) {
    if (paused_) return nullptr;
    for (Slot& s : slots_) {
      if (s.state == Slot::kWaiting && (bTakesSmall || !s.small)) return &s;
    }
    return nullptr;
  }

  void Work(const zimol::CopyBuffer& buf, bool bTakesSmall) {
    std::unique_lock lock(mutex_);
    for (;;) {
      Slot* s = nullptr;
      (bTakesSmall ? smallWork_ : largeWork_).wait(lock, [&] {
        return stop_ || (s = NextWaiting(bTakesSmall)) != nullptr;
      });
      if (stop_) return;
      s->state = Slot::kTaken;
      ++busy_;
      lock.unlock();
      const int fd = Prepare(s->entry, buf);
      lock.lock();
      s->fd = fd;
      s->state = Slot::kDone;
      --busy_;
      // This thread waits for the member at its turn, or for the workers to be done.
      if (s == &slots_.front() || (paused_ && busy_ == 0)) done_.notify_all();
    }
  }

  // The member copied whole into a new unnamed file in its folder: its descriptor, or
  // -1 when it cannot be had so, or its name is taken already.
  int Prepare(PZIMOL_FILE_LIST p, const zimol::CopyBuffer& buf) const {
    struct stat st {};
    // A name already there makes the copy a waste. A small member is not worth the look:
    // lookups in its folder hold up the creation of the files before it.
    if (p->ulSize >= kSmallMember &&
        (::fstatat(AT_FDCWD, p->szFileName, &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)) {
      return -1;
    }
    const int fd = ::open(FolderOf(p->szFileName).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    if (!zimol::CopyMember(info_, p, fd, 0, buf).ok()) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  PZIMOL_INFO info_;
  PZIMOL_FILE_LIST next_;  // the next member to take into the window
  const std::size_t window_;
  const std::uint64_t windowBytes_;
  std::vector<zimol::CopyBuffer> buffers_;
  std::vector<std::unique_ptr<zimol::SmallThread>> threads_;
  std::mutex mutex_;
  std::condition_variable smallWork_;
  std::condition_variable largeWork_;
  std::condition_variable done_;
  std::deque<Slot> slots_;  // from the member at its turn on, in table order
  std::uint64_t bytes_ = 0;  // the data of the members in the window
  unsigned busy_ = 0;
  bool paused_ = false;
  bool stop_ = false;
};

// Gives an unnamed file a name; false with errno set. Linking by descriptor needs a
// capability on older systems; the /proc entry of the descriptor is the way open to any
// user.
class Linker {
 public:
  bool Link(int fd, const char* pszName) {
    if (byEmptyPath_) {
      if (::linkat(fd, "", AT_FDCWD, pszName, AT_EMPTY_PATH) == 0) return true;
      if (errno != ENOENT && errno != EPERM) return false;
      byEmptyPath_ = false;
    }
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    return ::linkat(AT_FDCWD, proc, AT_FDCWD, pszName, AT_SYMLINK_FOLLOW) == 0;
  }

 private:
  bool byEmptyPath_ = true;
};

// How many workers copy ahead, and how far.
struct AheadPlan {
  unsigned workers = 0;
  std::size_t window = 0;
  std::uint64_t windowBytes = 0;
};

AheadPlan PlanAhead(PZIMOL_INFO pbiInfo, EXTRACT_MODE eMode) {
  AheadPlan plan{0, 32, std::uint64_t{256} << 20};
  if (eMode == EXTRACT_MODE::ONE_AT_A_TIME) return plan;
  // Without /proc an unnamed file may have no way to a name.
  if (::access("/proc/self/fd", X_OK) != 0) return plan;
  if (eMode == EXTRACT_MODE::OVERLAPPED) {
    plan.workers = 3;
    return plan;
  }
  const unsigned processors = zimol::UsableProcessors();
  if (processors < 2) return plan;
  // Only small members: one worker is all they can use.
  bool larger = false;
  for (PZIMOL_FILE_LIST p = pbiInfo->pBegEntry; p != nullptr && !larger; p = p->pNextNode) {
    larger = p->ulSize >= kSmallMember;
  }
  plan.workers = std::min(larger ? kMaxAheadWorkers : kSmallWorkers, processors - 1);
  return plan;
}

}  // namespace

namespace {

// The loop's way for one member, once "Getting File" is out and its data is known to be
// in the archive: its file opened in place, the data copied, the file closed. Prints
// "Error Reading file." when the archive no longer holds the member whole, not the
// outcome. *pbShort: it failed for want of descriptors or room.
ENTRY_OUTCOME InPlace(PZIMOL_INFO pbiInfo, PZIMOL_FILE_LIST pEntry, const zimol::CopyBuffer& buf, int* piError,
                      bool* pbShort) {
  *piError = 0;
  *pbShort = false;
  int fd = -1;
  ENTRY_OUTCOME eOutcome = OpenEntryFile(pbiInfo, pEntry, &fd);
  if (eOutcome == ENTRY_OUTCOME::NOT_OPENED) {
    *piError = errno;
    *pbShort = IsResourceShortage(errno);
  }
  if (eOutcome != ENTRY_OUTCOME::OPENED) return eOutcome;
  const zimol::CopyResult r = zimol::CopyMember(pbiInfo, pEntry, fd, zimol::kAtCurrent, buf);
  if (IsReadFailure(r)) {
    // The archive no longer holds the member whole: its file is left empty, as it is
    // when the member cannot be read before its file is opened.
    std::printf("Error Reading file.\n");
    if (IsRegular(fd)) static_cast<void>(::ftruncate(fd, 0));
  } else if (r.status == zimol::CopyResult::kWriteError) {
    *pbShort = IsResourceShortage(r.error);
  }
  const bool bClosed = ::close(fd) == 0;
  if (!bClosed) *pbShort = *pbShort || IsResourceShortage(errno);
  return r.ok() && bClosed ? ENTRY_OUTCOME::WRITTEN : ENTRY_OUTCOME::NOT_WRITTEN;
}

// One entry, whole, as the loop of ReadFileFromArchive and ExtractFile does it; from its
// unnamed file when one was copied ahead and its name is free.
ENTRY_OUTCOME ExtractOne(PZIMOL_INFO pbiInfo, PZIMOL_FILE_LIST pEntry, AheadFiles* pAhead, Linker& linker,
                         const zimol::CopyBuffer& buf, int* piError) {
  std::printf("Getting File %s\n", pEntry->szFileName);
  *piError = 0;
  const int fdAhead = pAhead != nullptr ? pAhead->Take(pEntry) : -1;
  if (fdAhead >= 0) {
    if (linker.Link(fdAhead, pEntry->szFileName)) {
      // On file systems that write back late, the close is where a lost write shows.
      const ENTRY_OUTCOME eOutcome = ::close(fdAhead) == 0 ? ENTRY_OUTCOME::WRITTEN : ENTRY_OUTCOME::NOT_WRITTEN;
      PrintEntryOutcome(eOutcome, pEntry);
      return eOutcome;
    }
    const int err = errno;
    ::close(fdAhead);
    // Something is there by now: the loop's way finds it. Any other failure may come
    // back for every member: nothing more is copied ahead.
    if (err != EEXIST) pAhead->Stop();
  }
  if (!zimol::MemberInArchive(pbiInfo, pEntry)) {
    std::printf("Error Reading file.\n");
    return ExtractEntry(pbiInfo, pEntry, nullptr, piError);
  }
  bool bShort = false;
  ENTRY_OUTCOME eOutcome = InPlace(pbiInfo, pEntry, buf, piError, &bShort);
  if (bShort && pAhead != nullptr) {
    // The files held ahead may be what is missing: again, without them.
    if (pAhead->Drop()) eOutcome = InPlace(pbiInfo, pEntry, buf, piError, &bShort);
    pAhead->Resume();
  }
  PrintEntryOutcome(eOutcome, pEntry);
  return eOutcome;
}

}  // namespace

ULONG ExtractAllFiles(PZIMOL_INFO pbiInfo, const char* pszProgram, EXTRACT_MODE eMode) {
  // The archive's identity is taken once, before any member is opened.
  ArchiveIdentity(pbiInfo);
  const AheadPlan plan = PlanAhead(pbiInfo, eMode);
  std::optional<AheadFiles> ahead;
  if (plan.workers > 0) ahead.emplace(pbiInfo, plan.workers, plan.window, plan.windowBytes);
  AheadFiles* pAhead = ahead.has_value() && ahead->Running() ? &*ahead : nullptr;
  Linker linker;
  const zimol::CopyBuffer buf;
  ULONG ulFailed = 0;
  for (PZIMOL_FILE_LIST p = pbiInfo->pBegEntry; p != nullptr; p = p->pNextNode) {
    int iError = 0;
    const ENTRY_OUTCOME eOutcome = ExtractOne(pbiInfo, p, pAhead, linker, buf, &iError);
    if (eOutcome == ENTRY_OUTCOME::WRITTEN) continue;
    ++ulFailed;
    if (eOutcome == ENTRY_OUTCOME::NOT_OPENED && pszProgram != nullptr) {
      std::fprintf(stderr, "%s: cannot create %s: %s\n", pszProgram, p->szFileName, std::strerror(iError));
    }
  }
  return ulFailed;
}
