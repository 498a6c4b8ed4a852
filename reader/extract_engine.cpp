#include "extract_engine.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include "archive_source.h"
#include "platform.h"
#include "threads.h"
#include "zimol.h"

namespace zimol {

namespace {

// The members copied ahead of their turn, at most, and the bytes they hold: so many for
// each worker, that the folders ahead have work for theirs while this thread is at one
// folder's members; in all no more than kWindow, nor than a quarter of the descriptors
// this process may have, as each member copied ahead holds one. The bytes grow with the
// threads, so that each of them has a large member to copy, up to kWindowBytesMax.
constexpr std::size_t kWindowPerWorker = 64;
constexpr std::size_t kWindow = 256;
constexpr std::uint64_t kWindowBytesPerThread = std::uint64_t{128} << 20;
constexpr std::uint64_t kWindowBytesMax = std::uint64_t{1} << 30;
// More workers than this only wait for one another in the file system.
constexpr unsigned kMaxWorkers = 7;
// The workers a policy may ask for, at most (ZIMOL_WORKERS may ask for more than
// kMaxWorkers): each is a lane, a bit of Wakeups::lanes.
constexpr unsigned kMaxLanes = 32;
// Folders kept open for the members on their way.
constexpr std::size_t kFoldersKept = 64;
// Below this size a member is bound by making its file, which takes turns in its folder:
// the members of one folder go to one worker, as more would only wait for one another,
// and the folders are dealt out to the workers in turn. Larger members are bound by
// moving their pages, and every worker takes them.
constexpr std::uint32_t kSmallMember = std::uint32_t{1} << 20;
// Read as a stream, small members are read ahead into memory, in the order their data
// comes, for the workers to write out; this much at most is held so. A larger member is
// taken at its turn, and the stream waits there (with members of up to 64 KiB staged, a
// tree of headers through a pipe took 330 ms on all cores where it now takes 250).
constexpr std::uint32_t kStageMember = kSmallMember;
constexpr std::uint64_t kStageBytes = std::uint64_t{16} << 20;
// Files replaced waiting to be closed, at most: each holds a descriptor.
constexpr std::size_t kClosingMax = 64;

// Errors that files held ahead may have caused, by the descriptors, the room or the memory
// they take.
bool IsShortage(int err) {
  return err == EMFILE || err == ENFILE || err == ENOSPC || err == EDQUOT || err == ENOMEM;
}

// Whether the folder takes a file of this name, looked at without making it: ENAMETOOLONG
// for a name longer than it takes, EISDIR where a folder stands under it; else 0 (a file
// or a link there would be replaced).
int NameFits(int dirFd, std::string_view leaf) {
  const std::string name(leaf);
  struct stat st {};
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return S_ISDIR(st.st_mode) ? EISDIR : 0;
  return errno == ENAMETOOLONG ? ENAMETOOLONG : 0;
}

// A folder's descriptor, shared by the members that go to it, and how many hold it.
struct Folder {
  int fd = -1;
  Fd own;  // fd, where it is not the root given
  unsigned users = 0;
  bool made = false;  // made by this run: new files there need no look for leftovers
  unsigned lane = 0;  // the worker that makes its small members' files; no two folders open have one
};

// A member's hold on its folder, counted so that a folder no member holds may be closed.
// Taken and let go of on the engine's own thread only; the workers only read the
// descriptor. A plain count rather than a shared_ptr: no virtual call on the way, which
// under the sanitizers would need a descriptor of its own, and a run short of them must
// still go on.
class FolderRef {
 public:
  FolderRef() = default;
  explicit FolderRef(Folder* folder) : folder_(folder) {
    if (folder_ != nullptr) ++folder_->users;
  }
  FolderRef(const FolderRef& other) : FolderRef(other.folder_) {}
  FolderRef& operator=(const FolderRef& other) {
    if (this != &other) {
      Reset();
      folder_ = other.folder_;
      if (folder_ != nullptr) ++folder_->users;
    }
    return *this;
  }
  FolderRef& operator=(std::nullptr_t) {
    Reset();
    return *this;
  }
  ~FolderRef() { Reset(); }
  explicit operator bool() const { return folder_ != nullptr; }
  const Folder* operator->() const { return folder_; }

 private:
  void Reset() {
    if (folder_ != nullptr) --folder_->users;
    folder_ = nullptr;
  }
  Folder* folder_ = nullptr;
};

// The folders the members go to, by their paths, each opened once.
class Folders {
 public:
  Folders(int root, bool bMake) : root_(root), make_(bMake) {}

  // Lets go of the folders no member on its way holds, but for those on the way of
  // `keep` (the folder being walked to, whose members and neighbours come next).
  void Trim(std::string_view keep = {}) {
    for (auto it = open_.begin(); it != open_.end();) {
      const bool onTheWay = !keep.empty() && IsAtOrUnder(keep, it->first);
      it = it->second->users == 0 && !onTheWay ? open_.erase(it) : ++it;
    }
  }
  // The folder if it is there already; none otherwise.
  FolderRef Find(const std::string& path) {
    FolderResult r;
    return Walk(path, false, &r);
  }
  // The folder, made as the policy allows; none with *pResult telling why not.
  FolderRef Open(const std::string& path, FolderResult* pResult) { return Walk(path, make_, pResult); }

 private:
  // Walked from the nearest folder on its way that is open already, one folder at a
  // time, each kept open on the way: the next member's folder is most often beside this
  // one, and is then walked to from their common parent, not from the root again. The
  // folders of a tree come mostly all new (into an empty folder) or all there: whether
  // the last walk made one tells which to expect.
  FolderRef Walk(const std::string& path, bool bMake, FolderResult* pResult) {
    const auto it = open_.find(path);
    if (it != open_.end()) return FolderRef(it->second.get());
    int from = root_;
    FolderStart start{0, bMake && lastMade_};
    for (std::size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0;
         slash = path.rfind('/', slash - 1)) {
      const auto near = open_.find(std::string_view(path).substr(0, slash));
      if (near != open_.end()) {
        from = near->second->fd;
        start.walked = slash + 1;
        break;
      }
    }
    bool made = false;
    for (;;) {
      std::size_t end = path.find('/', start.walked);
      if (end == std::string::npos) end = path.size();
      const std::string_view way(std::string_view(path).substr(0, end));
      *pResult = OpenFolder(from, way, bMake, start);
      made = made || pResult->made;
      if (!pResult->ok()) break;
      if (end == path.size()) {
        pResult->made = made;
        if (bMake) lastMade_ = made;
        return Keep(path, pResult->fd, pResult->madeItself);
      }
      from = Keep(std::string(way), pResult->fd, pResult->madeItself, path)->fd;
      start = FolderStart{end + 1, bMake && made};
    }
    pResult->made = made;
    if (bMake) lastMade_ = made;
    return FolderRef();
  }

  // `walking`: the folder this one is on the way to, which no trim lets go of.
  FolderRef Keep(const std::string& path, int fd, bool made, std::string_view walking = {}) {
    if (open_.size() >= kFoldersKept) Trim(walking.empty() ? std::string_view(path) : walking);
    auto folder = std::make_unique<Folder>();
    folder->fd = fd;
    folder->made = made;
    if (fd != root_) folder->own.reset(fd);
    folder->lane = lanes_++;
    Folder* kept = folder.get();
    open_[path] = std::move(folder);
    return FolderRef(kept);
  }

  int root_;
  bool make_;
  bool lastMade_ = false;
  unsigned lanes_ = 0;  // folders opened so far, dealt out to the workers by this count
  std::map<std::string, std::unique_ptr<Folder>, std::less<>> open_;
};

// A thread's buffer, and what it holds of the archive from the last small member read.
struct ThreadBuffer {
  CopyBuffer buf;
  ReadWindow window;
};

// One member on its way, from when it is taken from the source to its turn. Its state is
// under the engine's lock; the rest is handed between the threads by the state. kAtTurn
// and kCopied: all of it is this thread's. kWaiting: it is offered, and this thread
// changes nothing of it but the state (it takes it back only while the workers are
// paused, or takes it to copy itself). kTaken: the thread that took it owns file,
// makeError, copy and resumeAt, and only reads the rest. `counted` is this thread's only.
struct Slot {
  enum State {
    kAtTurn,   // done at its turn by this thread: its folder is to be made, or nothing is copied
    kWaiting,  // for a worker
    kTaken,    // a worker (or this thread, sooner than waiting) copies it
    kCopied,   // its new file holds what the copy gave
  };
  State state = kAtTurn;
  // Set by this thread before it is offered; read by the thread that copies it.
  Member member;
  std::string path;  // where it goes, as MemberPath gives it
  NameProblem problem = NameProblem::kNone;
  bool inArchive = true;
  FolderRef folder;
  std::unique_ptr<char[]> staged;  // from a stream: its data, read ahead in its order
  CopyResult read;                 // how reading it ahead went, or what the program held
  bool counted = false;  // its bytes count among those copied ahead
  // Where no member before it can touch its name or its folders (see Touched): its copier
  // may put it in place ahead of its turn, where the name is free.
  bool ahead = false;
  // The copy's: the taker's while kTaken.
  NewFile file;
  int makeError = 0;
  CopyResult copy;
  bool placed = false;  // put under its free name ahead of its turn, and closed
  int closeError = 0;   // then: the close's errno, or 0
  std::uint64_t resumeAt = 0;  // from a stream, tried again: where its copy goes on from

  // Its data is in memory already: read ahead from a stream, or held by the program.
  bool InMemory() const { return staged || member.held; }
  const char* Data() const { return staged ? staged.get() : member.held.value_or(nullptr); }
  std::string_view Leaf() const { return SplitPath(path).leaf; }
  std::string FolderPath() const { return std::string(SplitPath(path).folder); }
};

class Engine {
 public:
  Engine(PZIMOL_INFO info, const ExtractPolicy& policy, const ExtractSink& sink)
      : info_(info),
        policy_(policy),
        archive_(info != nullptr ? ArchiveIdentity(info) : FileId{}),
        window_(Window(Workers(info, policy))),
        sink_(sink),
        folders_(policy.root, policy.makeFolders) {
    StartWorkers(Workers(info, policy));
  }
  ~Engine() {
    try {
      StopWorkers();
    } catch (...) {
      // Only on the way out with an exception already, this thread's or a worker's that
      // Run threw: another worker's is dropped.
    }
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  std::uint64_t Run(const MemberSource& source) {
    std::uint64_t failed = 0;
    for (;;) {
      Admit(source);
      if (slots_.empty()) {
        StopWorkers();
        return failed;
      }
      Slot& slot = slots_.front();
      if (sink_.begin) sink_.begin(slot.member);
      const MemberOutcome outcome = Turn(slot);
      if (!outcome.ok()) ++failed;
      if (sink_.end) sink_.end(slot.member, outcome);
      std::unique_lock lock(mutex_);
      if (slot.counted) bytes_ -= slot.member.record.ulSize;
      if (slot.staged) stagedBytes_ -= slot.member.record.ulSize;
      if (streamWaits_ == &slot) streamWaits_ = nullptr;
      slots_.pop_front();
      paths_.pop_front();
      turnFolder_ = slots_.empty() ? kNoFolder : FolderOf(slots_.front());
    }
  }

 private:
  static unsigned Workers(PZIMOL_INFO, const ExtractPolicy& policy) { return policy.workers; }
  // The members are read from a stream (none where every member's data is held).
  bool Stream() const { return info_ != nullptr && IsStream(info_); }
  static std::size_t Window(unsigned workers) {
    if (workers == 0) return 1;
    std::size_t window = std::min(kWindow, kWindowPerWorker * std::min(workers, kMaxWorkers));
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
      window = std::min<std::size_t>(window, std::max<rlim_t>(files.rlim_cur / 4, 16));
    }
    return window;
  }

  // This thread and the workers.
  std::uint64_t WindowBytes() const {
    return std::min(kWindowBytesMax, kWindowBytesPerThread * (threads_.size() + 1));
  }

  void StartWorkers(unsigned workers) {
    workers = std::min(workers, kMaxLanes);
    buffers_.reserve(workers);
    threads_.reserve(workers);
    // One for each worker, had before any starts; those of workers that could not be
    // started are dropped at the end.
    for (unsigned i = 0; i < workers; ++i) work_.push_back(std::make_unique<std::condition_variable>());
    // Once a worker runs, nothing may throw out of the constructor: the destructor that
    // stops the workers would not run. Memory that runs out leaves the ones there are.
    for (unsigned i = 0; i < workers; ++i) {
      std::unique_ptr<ThreadBuffer> buf(new (std::nothrow) ThreadBuffer);
      if (!buf || !buf->buf) break;
      buffers_.push_back(std::move(buf));  // reserved: no allocation
      ThreadBuffer* mine = buffers_.back().get();
      const auto lane = static_cast<unsigned>(threads_.size());
      std::unique_ptr<SmallThread> thread = SmallThread::Launch([this, mine, lane] {
        try {
          Work(*mine, lane);
        } catch (...) {
          WorkerFailed();
          throw;  // to this thread, at the join
        }
      });
      if (!thread) {
        buffers_.pop_back();
        break;
      }
      threads_.push_back(std::move(thread));  // reserved: no allocation
    }
    work_.resize(threads_.size());
  }

  // Which folder a member goes to, as far as this thread has had it: its lane, or kNoFolder.
  static constexpr unsigned kNoFolder = ~0u;
  static unsigned FolderOf(const Slot& slot) { return slot.folder ? slot.folder->lane : kNoFolder; }

  // The lane of a small member: its folder's worker.
  unsigned Lane(const Slot& slot) const { return slot.folder->lane % static_cast<unsigned>(threads_.size()); }
  bool Takes(unsigned lane, const Slot& slot) const {
    return slot.member.record.ulSize >= kSmallMember || Lane(slot) == lane;
  }

  // The workers that members just made ready give work to. A wakeup for nothing costs the
  // member at its turn a switch, so each is woken only for work it takes.
  struct Wakeups {
    std::uint32_t lanes = 0;  // a bit for each worker with small members to copy
    unsigned large = 0;
  };
  static_assert(kMaxLanes <= 32, "a lane is a bit of Wakeups::lanes");
  // Under the lock: the slot waits for a worker.
  void MakeReady(Slot& slot, Wakeups* wake) {
    slot.state = Slot::kWaiting;
    slot.counted = true;
    bytes_ += slot.member.record.ulSize;
    if (slot.member.record.ulSize >= kSmallMember) {
      ++wake->large;
    } else {
      wake->lanes |= std::uint32_t{1} << Lane(slot);
    }
  }
  void Wake(const Wakeups& wake) {
    for (std::size_t i = 0; i < work_.size(); ++i) {
      if (((wake.lanes >> i) & 1) != 0) work_[i]->notify_one();
    }
    // A large member goes to whichever worker is free first: all are woken, as one woken
    // while busy would leave it waiting; a copy of a megabyte or more is worth the wakeups.
    if (wake.large > 0) WakeAll();
  }
  void WakeAll() {
    for (auto& cv : work_) cv->notify_all();
  }

  // A worker ended by an exception, what it was at left as it was: this thread waits for
  // it no more, and stops at its next wait (ThrowIfFailed).
  void WorkerFailed() {
    const std::lock_guard lock(mutex_);
    failed_ = true;
    done_.notify_all();
  }
  // Under the lock, which it lets go of meanwhile: where a worker has failed, the workers
  // are stopped and its exception thrown here. Nothing more is put in place; the new
  // files held are dropped with the engine.
  void ThrowIfFailed(std::unique_lock<std::mutex>& lock) {
    if (!failed_) return;
    lock.unlock();
    StopWorkers();
    lock.lock();  // thrown already: this thread goes on alone
  }
  // Stops the workers and joins them: the first exception one of them ended with is
  // thrown here, the others' dropped.
  void StopWorkers() {
    {
      const std::lock_guard lock(mutex_);
      stop_ = true;
    }
    WakeAll();
    std::exception_ptr thrown;
    for (auto& thread : threads_) {
      try {
        thread->Join();
      } catch (...) {
        if (!thrown) thrown = std::current_exception();
      }
    }
    if (thrown) std::rethrow_exception(thrown);
  }

  // Takes members from the source into the window while it has room, a quarter of it at
  // a time so that the workers are woken once for several members: the first always,
  // the rest as far as its bounds allow.
  void Admit(const MemberSource& source) {
    if (!slots_.empty() && slots_.size() + window_ / 4 > window_) return;
    // The stream waits for a member that takes its data at its turn.
    if (streamWaits_ != nullptr) return;
    Wakeups wake;
    while (!sourceDone_ && slots_.size() < window_) {
      Member m;
      if (!source(&m)) {
        sourceDone_ = true;
        break;
      }
      std::unique_lock lock(mutex_);
      Slot& slot = slots_.emplace_back();
      lock.unlock();
      WindowPath& listed = paths_.emplace_back();
      slot.member = m;
      slot.problem = CheckMemberName(m.Name());
      slot.inArchive = m.held || DataInArchive(info_, m.record.ulOffset, m.record.ulSize);
      if (m.held && *m.held == nullptr && m.record.ulSize > 0) slot.read = CopyResult{CopyResult::kShortRead};
      if (m.unconverted || slot.problem != NameProblem::kNone) continue;
      slot.path = MemberPath(m.Name());
      if (policy_.stripComponents > 0) slot.path = StripComponents(slot.path, policy_.stripComponents);
      if (slot.path.empty()) continue;
      // A deque's elements stay where they are as it grows and shrinks at its ends.
      listed.path = slot.path;
      listed.ascii = std::all_of(slot.path.begin(), slot.path.end(), [](char c) { return (c & 0x80) == 0; });
      if (!slot.inArchive || threads_.empty()) continue;
      // A stream gives its members' data once, in order: a small member's is read now for
      // a worker to write out; a larger one is taken at its turn, and nothing after it
      // until then.
      if (Stream() && !slot.InMemory() && !Stage(slot)) {
        streamWaits_ = &slot;
        break;
      }
      const Touched touched = TouchedBefore();
      slot.ahead = !touched.name;
      slot.folder = FolderAhead(slot, touched);
      if (!slot.folder) continue;
      lock.lock();
      if (&slot == &slots_.front()) turnFolder_ = FolderOf(slot);
      MakeReady(slot, &wake);
      if (bytes_ > WindowBytes() && slots_.size() > 1) break;
    }
    Wake(wake);
  }

  // Whether `path` is `folder` itself or one of the folders on its way, as names are
  // taken by a file system that ignores case in ASCII letters, the most that any here may.
  static bool OnTheWay(std::string_view path, std::string_view folder) {
    if (path.size() > folder.size() || (path.size() < folder.size() && folder[path.size()] != '/')) return false;
    for (std::size_t i = path.size(); i-- > 0;) {
      if (::UpperAscii(path[i]) != ::UpperAscii(folder[i])) return false;
    }
    return true;
  }

  // How the members before a member just taken into the window bear on it, by their
  // paths: one in the way of its folder (it, or a folder on its way, is one of them), and
  // one that touches its name or its folders (the same path, one of its folders, or one
  // under it), where putting it in place ahead could change what one at a time leaves. A
  // path not all ASCII may be the same name as another to a file system that folds case
  // or forms by rules of its own: it is taken as touching every other.
  struct Touched {
    bool folder = false;
    bool name = false;
  };
  // Of the member last taken in, against those before it (kept apart from the slots, so
  // that the look at each is a look at a few bytes).
  Touched TouchedBefore() const {
    Touched t;
    const WindowPath& last = paths_.back();
    const std::string_view path = last.path;
    const std::string_view folder = SplitPath(path).folder;
    t.name = !last.ascii;
    for (const WindowPath& before : paths_) {
      if (&before == &last) break;
      const std::string_view p = before.path;
      if (p.empty()) continue;
      if (!folder.empty() && OnTheWay(p, folder)) {
        t.folder = true;
        t.name = true;
        break;
      }
      if (!t.name) t.name = !before.ascii || OnTheWay(p, path) || OnTheWay(path, p);
    }
    return t;
  }

  // The folder of a member taken into the window, for its copy ahead: made now where the
  // policy makes folders and no member before it on the way could stand in its place (a
  // file "a" before "a/b"), since then making it now changes nothing but the time; where
  // it cannot be had now, none, and it is made (or told why not) at the member's turn.
  FolderRef FolderAhead(const Slot& slot, const Touched& touched) {
    const std::string folder = slot.FolderPath();
    if (!policy_.makeFolders || folder.empty() || touched.folder) return folders_.Find(folder);
    FolderResult r;
    return folders_.Open(folder, &r);
  }

  // Its folder has just been made: the members after it that go there are copied ahead too.
  void Release(const Slot& made) {
    if (threads_.empty()) return;
    Wakeups wake;
    const std::string folder = made.FolderPath();
    std::unique_lock lock(mutex_);
    for (Slot& s : slots_) {
      if (&s == &made || s.state != Slot::kAtTurn || s.problem != NameProblem::kNone || !s.inArchive ||
          s.member.unconverted || (Stream() && !s.InMemory())) {
        continue;
      }
      if (s.path.empty() || s.FolderPath() != folder) continue;
      s.folder = made.folder;
      MakeReady(s, &wake);
    }
    lock.unlock();
    Wake(wake);
  }

  void Work(ThreadBuffer& buf, unsigned lane) {
    std::unique_lock lock(mutex_);
    for (;;) {
      Slot* slot = nullptr;
      work_[lane]->wait(lock, [&] {
        if (stop_ || !closing_.empty()) return true;
        if (paused_) return false;
        for (Slot& s : slots_) {
          if (s.state == Slot::kWaiting && Takes(lane, s)) {
            slot = &s;
            return true;
          }
        }
        return false;
      });
      if (stop_) return;
      if (!closing_.empty()) {
        CloseReplaced(lock);
        continue;
      }
      slot->state = Slot::kTaken;
      // Files go into the folder of the member at its turn one at a time, by this thread:
      // the folder takes one name at a time, and a worker linking there too would only
      // make both wait. Those of folders ahead are put in place here, beside it.
      const bool place = slot->ahead && FolderOf(*slot) != turnFolder_;
      ++busy_;
      lock.unlock();
      Copy(*slot, buf, place);
      lock.lock();
      slot->state = Slot::kCopied;
      --busy_;
      // This thread waits for the member at its turn, or for every copy to be done.
      if (slot == &slots_.front() || (paused_ && busy_ == 0)) done_.notify_all();
    }
  }

  // Files replaced are let go of here: freeing their storage is slow, and this thread is
  // the one the members wait for. A worker closes them; with none, or with many waiting,
  // this thread does.
  void LetGo(int fd) {
    if (fd < 0) return;
    Fd replaced(fd);
    if (threads_.empty()) return;
    std::unique_lock lock(mutex_);
    if (closing_.size() >= kClosingMax) CloseReplaced(lock);
    closing_.push_back(std::move(replaced));
    lock.unlock();
    work_.back()->notify_one();
  }
  // Under the lock, which it lets go of meanwhile: closes the files replaced so far. Until
  // they are closed they hold their room, so the closing counts as busy.
  void CloseReplaced(std::unique_lock<std::mutex>& lock) {
    if (closing_.empty()) return;
    std::vector<Fd> fds;
    fds.swap(closing_);
    ++busy_;
    lock.unlock();
    fds.clear();
    lock.lock();
    --busy_;
    if (paused_ && busy_ == 0) done_.notify_all();
  }

  // The member's new file made and its data copied in, on any thread; with `place`, for a
  // member that may go ahead of its turn, put in place and closed where its name is free
  // (so that the thread that puts the others in place need not).
  void Copy(Slot& slot, ThreadBuffer& buf, bool place) {
    CopyData(slot, buf);
    if (!place || !slot.ahead || !slot.file || slot.makeError != 0 || !slot.copy.ok()) return;
    if (slot.file.PlaceIfFree(slot.Leaf()) != 0) return;  // at its turn, as one at a time
    slot.placed = true;
    slot.closeError = slot.file.Close();
  }
  void CopyData(Slot& slot, ThreadBuffer& buf) {
    const ZIMOL_HEADER& r = slot.member.record;
    // Read from the stream already, or held by the program, and found wanting: no file is
    // made for it.
    if (slot.InMemory() && !slot.read.ok()) {
      slot.copy = slot.read;
      return;
    }
    // Taken up where the stream stands, in the file it began in.
    if (slot.resumeAt != 0) {
      const std::uint64_t end = std::uint64_t{DataPosition(info_->ulFiles, r.ulOffset)} + r.ulSize;
      slot.copy = SourceOf(info_).CopyTo(slot.resumeAt, end - slot.resumeAt, slot.file.fd(), kAtCurrent, buf.buf);
      slot.resumeAt = 0;
      return;
    }
    slot.makeError = slot.file.Make(slot.folder->fd, slot.folder->made);
    if (slot.makeError != 0) return;
    if (slot.InMemory()) {
      if (!WriteAll(slot.file.fd(), slot.Data(), r.ulSize)) slot.copy = CopyResult{CopyResult::kWriteError, errno};
      return;
    }
    slot.copy = CopyDataThrough(info_, r.ulOffset, r.ulSize, slot.file.fd(), buf.buf, &buf.window);
  }

  // From a stream, a small member's data read into memory while there is room: false
  // for a member that cannot be (the stream then waits for its turn).
  bool Stage(Slot& slot) {
    const ULONG size = slot.member.record.ulSize;
    if (size > kStageMember || stagedBytes_ + size > kStageBytes) return false;
    slot.staged.reset(new (std::nothrow) char[size > 0 ? size : 1]);
    if (!slot.staged) return false;
    stagedBytes_ += size;
    slot.read = ReadData(info_, slot.member.record.ulOffset, size, slot.staged.get());
    return true;
  }

  // Has the member's copy done, by a worker or here.
  void AwaitCopy(Slot& slot) {
    std::unique_lock lock(mutex_);
    if (slot.state == Slot::kTaken) done_.wait(lock, [&] { return slot.state == Slot::kCopied || failed_; });
    ThrowIfFailed(lock);
    if (slot.state == Slot::kCopied) return;
    slot.state = Slot::kTaken;  // not started: sooner here than waiting for a worker
    lock.unlock();
    Copy(slot, Buffer(), false);
    lock.lock();
    slot.state = Slot::kCopied;
  }

  // Had again where the last try found no memory for it: the member tried alone, once
  // what was held ahead is let go, may find it.
  ThreadBuffer& Buffer() {
    if (!own_ || !own_->buf) own_.emplace();
    return *own_;
  }

  // Everything held for the members ahead is let go, once the workers are done with what
  // they copy, and the workers wait until Resume: the descriptors and the room it takes
  // may be what the member at its turn lacks. Those members are done at their turns.
  void DropAhead() {
    std::unique_lock lock(mutex_);
    paused_ = true;
    done_.wait(lock, [&] { return busy_ == 0 || failed_; });
    ThrowIfFailed(lock);
    CloseReplaced(lock);
    for (std::size_t i = 1; i < slots_.size(); ++i) {
      Slot& s = slots_[i];
      if (s.placed) continue;  // in place already, holding nothing: told at its turn
      s.file.Discard();
      s.folder = nullptr;
      s.makeError = 0;
      s.copy = CopyResult{};
      s.state = Slot::kAtTurn;
    }
    lock.unlock();
    folders_.Trim();
  }
  void Resume() {
    {
      const std::lock_guard lock(mutex_);
      paused_ = false;
    }
    WakeAll();
  }

  MemberOutcome Turn(Slot& slot) {
    MemberOutcome o = Attempt(slot, false);
    if (!o.ok() && (IsShortage(o.error) || IsShortage(o.createError))) {
      // Tried once more alone, without what is held for the members ahead.
      DropAhead();
      if (!Spent(slot)) {
        slot.file.Discard();
        slot.makeError = 0;
        slot.copy = CopyResult{};
        slot.placed = false;
        slot.ahead = false;
        slot.state = Slot::kAtTurn;
        o = Attempt(slot, true);
      } else if (TakeUpCopied(slot)) {
        o = Attempt(slot, true);
      }
      Resume();
    }
    if (!o.ok()) slot.file.Discard();
    return o;
  }

  // Read from the stream at its turn, and gone by: its data cannot be had again but
  // from the new file it went to.
  bool Spent(const Slot& slot) const {
    if (!Stream() || slot.InMemory() || !slot.inArchive) return false;
    const ZIMOL_HEADER& r = slot.member.record;
    return !SourceOf(info_).Readable(DataPosition(info_->ulFiles, r.ulOffset), r.ulSize);
  }

  // A member spent from the stream is tried again with what its new file holds: put in
  // place as it is, when its data is all there (it was the placing that failed), or its
  // copy taken up where the stream stands, once what a failed write left is cut off.
  // False when nothing is left to try with (its file closed already, or not the writes
  // that failed): the first failure stands.
  bool TakeUpCopied(Slot& slot) {
    if (!slot.file || slot.makeError != 0) return false;
    if (slot.copy.ok()) return true;
    if (slot.copy.status != CopyResult::kWriteError) return false;
    const ZIMOL_HEADER& r = slot.member.record;
    const std::uint64_t pos = DataPosition(info_->ulFiles, r.ulOffset);
    const std::uint64_t at = SourceOf(info_).Position();
    if (at < pos || at - pos > r.ulSize) return false;
    const auto done = static_cast<off_t>(at - pos);
    if (::ftruncate(slot.file.fd(), done) != 0 || ::lseek(slot.file.fd(), done, SEEK_SET) != done) return false;
    slot.resumeAt = at;
    slot.copy = CopyResult{};
    slot.state = Slot::kAtTurn;
    return true;
  }

  // `alone`: tried again for want of descriptors or room, with the least it can take.
  MemberOutcome Attempt(Slot& slot, bool alone) {
    MemberOutcome o;
    o.dataInArchive = slot.inArchive;
    o.path = slot.path;
    if (slot.member.unconverted) {
      o.status = MemberOutcome::kUnconverted;
      return o;
    }
    if (slot.problem != NameProblem::kNone) {
      o.status = MemberOutcome::kRefused;
      o.problem = slot.problem;
      return o;
    }
    if (slot.path.empty()) {
      o.status = MemberOutcome::kSkipped;
      return o;
    }
    if (!slot.folder) {
      FolderResult r;
      slot.folder = folders_.Open(slot.FolderPath(), &r);
      if (!slot.folder) {
        o.status = MemberOutcome::kNoFolder;
        o.error = r.error;
        o.why = DescribeFolderFailure(r);
        o.folderWhy = r.why;
        return o;
      }
      Release(slot);
    }
    if (!slot.inArchive) {
      // Nothing to copy; whether its file could have been made is still told.
      o.status = MemberOutcome::kNotInArchive;
      o.createError = CouldMake(slot);
      o.created = o.createError == 0;
      return o;
    }
    AwaitCopy(slot);
    Finish(slot, alone, &o);
    return o;
  }

  // For a member whose data cannot be had, which leaves nothing: whether its file could
  // have been made, a new file in its folder (the one made already, or one made now) and
  // its name there. 0, or the errno of what stands in the way. The new file is dropped.
  int CouldMake(Slot& slot) {
    const int err = slot.file ? 0 : slot.file.Make(slot.folder->fd, slot.folder->made);
    slot.file.Discard();
    return err != 0 ? err : NameFits(slot.folder->fd, slot.Leaf());
  }

  // What is left once the member's data is copied: its file put in place, on this thread.
  // A file not put in place is left for the turn to drop, as it may be tried again.
  void Finish(Slot& slot, bool alone, MemberOutcome* o) {
    if (slot.makeError != 0) {
      o->status = MemberOutcome::kCannotCreate;
      o->error = slot.makeError;
      return;
    }
    const CopyResult& r = slot.copy;
    if (r.status == CopyResult::kBehind || r.status == CopyResult::kShortRead || r.status == CopyResult::kReadError) {
      o->status = r.status == CopyResult::kBehind ? MemberOutcome::kBehind : MemberOutcome::kReadFailed;
      o->error = r.status == CopyResult::kReadError ? r.error : 0;
      o->createError = CouldMake(slot);
      o->created = o->createError == 0;
      return;
    }
    o->created = true;
    if (!r.ok()) {
      o->status = MemberOutcome::kWriteFailed;
      o->error = r.error;
      return;
    }
    if (slot.placed) {
      // Put under its free name ahead of its turn: what Publish and Close would have done.
      lastTaken_ = false;
      if (slot.closeError != 0) {
        o->status = MemberOutcome::kWriteFailed;
        o->error = slot.closeError;
      }
      return;
    }
    // Names are mostly all free (a new tree) or all taken (the same one again): the last
    // one tells which to expect. Alone, the link is tried first: a look takes a descriptor.
    const Placement placed = slot.file.Publish(slot.Leaf(), policy_.replace, archive_, alone || !lastTaken_);
    lastTaken_ = placed.replaced || placed.status == Placement::kTaken || placed.status == Placement::kProtected;
    LetGo(placed.replacedFd);
    switch (placed.status) {
      case Placement::kPlaced:
        // On file systems that write back late, the close is where a lost write shows.
        if (const int err = slot.file.Close(); err != 0) {
          o->status = MemberOutcome::kWriteFailed;
          o->error = err;
        }
        return;
      case Placement::kTaken:
        o->status = MemberOutcome::kKept;
        break;
      case Placement::kProtected:
        o->status = MemberOutcome::kIsArchive;
        break;
      case Placement::kFailed:
        o->status = MemberOutcome::kCannotPlace;
        o->error = placed.error;
        break;
    }
  }

  // Who may touch what. Two kinds of threads share the engine: this one, which runs Run
  // (it takes the members, tells the sink, makes the folders and puts every file in
  // place), and the workers, which only copy members into their new files and close the
  // files replaced. Each field below is in one of four groups; a slot's own fields are
  // handed between the threads by its state (see Slot).

  // Set at the start, before any member is taken, and never changed after: any thread
  // reads them.
  PZIMOL_INFO info_;  // null where every member's data is held
  const ExtractPolicy& policy_;
  FileId archive_;  // never written over
  const std::size_t window_;  // the members taken ahead, at most
  // The workers; this thread joins them, and they read only how many there are.
  std::vector<std::unique_ptr<SmallThread>> threads_;
  // One for each worker, which it waits on for members of its lane, large members, and
  // files replaced to close.
  std::vector<std::unique_ptr<std::condition_variable>> work_;

  // The workers' own: each worker's buffer, touched by that worker alone.
  std::vector<std::unique_ptr<ThreadBuffer>> buffers_;

  // This thread's only: no worker touches them (the workers read only the descriptor and
  // lane of a folder a slot they copy holds, both set before the slot was handed over).
  const ExtractSink& sink_;
  Folders folders_;
  bool lastTaken_ = true;  // the last member's name was there already
  // The path of each slot, in the same order (empty for one that goes nowhere): views of
  // their own paths.
  struct WindowPath {
    std::string_view path;
    bool ascii = true;
  };
  std::deque<WindowPath> paths_;
  std::optional<ThreadBuffer> own_;  // this thread's buffer, had when first wanted
  bool sourceDone_ = false;
  std::uint64_t bytes_ = 0;  // of the members copied ahead; changed beside the slots, under the lock
  std::uint64_t stagedBytes_ = 0;  // held by the slots read ahead from a stream
  const Slot* streamWaits_ = nullptr;  // the member whose data the stream waits to give at its turn

  // Under mutex_, for every thread.
  std::mutex mutex_;
  std::condition_variable done_;  // this thread waits on it for a copy, or for the workers to be idle
  std::deque<Slot> slots_;  // the members from the one at its turn on; their states
  std::vector<Fd> closing_;  // files replaced, to be closed by a worker
  unsigned busy_ = 0;  // workers at a copy or closing files
  bool paused_ = false;  // the workers take no member (DropAhead)
  unsigned turnFolder_ = kNoFolder;  // FolderOf the member at its turn, as it was taken into the window
  bool stop_ = false;
  bool failed_ = false;  // a worker ended by an exception
};

}  // namespace

std::uint64_t ExtractMembers(PZIMOL_INFO pbiInfo, const MemberSource& source, const ExtractPolicy& policy,
                             const ExtractSink& sink) {
  Engine engine(pbiInfo, policy, sink);
  return engine.Run(source);
}

unsigned ExtractWorkers() {
  const unsigned processors = UsableProcessors();
  return WorkersWanted(processors < 2 ? 0 : std::min(kMaxWorkers, processors));
}

}  // namespace zimol
