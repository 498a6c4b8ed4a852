#include "new_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <utility>

#include "member_names.h"
#include "threads.h"

namespace zimol {

namespace {

std::atomic<int> g_ways{-1};                // NewFileWays, or -1 until first asked
std::atomic<bool> g_linkByDescriptor{true};  // until the system says it takes a capability

NewFileWays Ways() {
  int ways = g_ways.load(std::memory_order_relaxed);
  if (ways < 0) {
    const char* env = std::getenv("ZIMOL_NEW_FILES");
    NewFileWays w = NewFileWays::kAll;
    if (env != nullptr && std::strcmp(env, "proc") == 0) w = NewFileWays::kThroughProc;
    if (env != nullptr && std::strcmp(env, "hidden") == 0) w = NewFileWays::kHiddenNames;
    ways = static_cast<int>(w);
    g_ways.store(ways, std::memory_order_relaxed);
  }
  return static_cast<NewFileWays>(ways);
}

// Unnamed files can always be given a name through /proc/self/fd; without it, only with
// a capability most users lack, so hidden names are taken from the start.
bool UnnamedFilesUsable() {
  static const bool proc = ::access("/proc/self/fd", X_OK) == 0;
  return proc && Ways() != NewFileWays::kHiddenNames;
}

// The permission bits a new file is made with: 0666 less the umask, as the system tells
// it (it cannot be read without being set otherwise); ~0 when it cannot be told.
unsigned CreationMode() {
  static const unsigned mode = [] {
    std::FILE* status = std::fopen("/proc/self/status", "re");
    if (status == nullptr) return ~0u;
    char line[128];
    unsigned umask = ~0u;
    while (std::fgets(line, sizeof line, status) != nullptr) {
      if (std::sscanf(line, "Umask: %o", &umask) == 1) break;
    }
    std::fclose(status);
    return umask == ~0u ? ~0u : 0666u & ~umask;
  }();
  return mode;
}

constexpr std::string_view kHiddenPrefix = ".zimol-";
constexpr std::size_t kHostMax = 64;

// A small file of /proc or /etc, whole: empty when it cannot be read.
std::string ReadSmall(const char* path) {
  const int fd = OpenAt(AT_FDCWD, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buf[4096];
  const std::size_t n = ReadAll(fd, buf, sizeof buf);
  ::close(fd);
  return std::string(buf, n);
}

std::string LinkOf(const char* path) {
  char buf[256];
  const ssize_t n = ::readlink(path, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// A process's id and when it started, from its line in /proc (fields 1 and 22; the
// second, the name, is in parentheses and may hold anything, ')' too).
struct ProcStat {
  std::int64_t pid = -1;
  std::uint64_t start = 0;
};
std::optional<ProcStat> ReadProcStat(const char* path) {
  const std::string line = ReadSmall(path);
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  ProcStat st;
  if (std::from_chars(line.data(), line.data() + line.size(), st.pid).ec != std::errc()) return std::nullopt;
  const char* p = line.data() + close + 1;
  const char* end = line.data() + line.size();
  if (p >= end) return std::nullopt;
  // From the third field, the state, to the 22nd.
  for (int field = 3; field < 22; ++field) {
    p = static_cast<const char*>(std::memchr(p + 1, ' ', static_cast<std::size_t>(end - p - 1)));
    if (p == nullptr || p + 1 >= end) return std::nullopt;
  }
  if (std::from_chars(p + 1, end, st.start).ec != std::errc()) return std::nullopt;
  return st;
}

bool HostCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}
bool HexDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<HiddenOwner> ReadThisProcess() {
  const std::optional<ProcStat> self = ReadProcStat("/proc/self/stat");
  // A /proc of another space of process ids tells of other processes than kill(2) reaches.
  if (!self || self->pid != ::getpid()) return std::nullopt;
  HiddenOwner me;
  me.pid = static_cast<std::int32_t>(self->pid);
  me.start = self->start;
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  for (const char* c = host; *c != '\0' && me.host.size() < kHostMax; ++c) {
    if (HostCharacter(*c)) me.host += *c;
  }
  if (me.host.empty()) me.host = "unnamed";
  // Two hosts of one name share a network folder now and then; two containers of one
  // host share a folder and its name more often, each seeing its own process ids (and
  // perhaps its own boot time): what they run is not told apart by a pid.
  std::uint64_t hash = 0xcbf29ce484222325ULL;  // FNV-1a
  const std::string parts[] = {ReadSmall("/etc/machine-id"), LinkOf("/proc/self/ns/pid"),
                               LinkOf("/proc/self/ns/time")};
  for (const std::string& part : parts) {
    for (const char c : part + '\n') hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
  }
  me.space = hash;
  return me;
}

std::string HiddenName() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  const std::optional<HiddenOwner> me = ThisProcess();
  if (me) return HiddenNameOf(*me, rng());
  char name[32];
  std::snprintf(name, sizeof name, ".zimol-%016llx", static_cast<unsigned long long>(rng()));
  return name;
}

// A process that made a hidden name is gone when no process has its id, or the one
// that has it started at another time. One whose start cannot be read is taken as live.
bool Gone(const HiddenOwner& owner, const HiddenOwner& me) {
  if (owner.pid == me.pid) return owner.start != me.start;
  if (::kill(owner.pid, 0) != 0 && errno == ESRCH) return true;
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(owner.pid));
  const std::optional<ProcStat> st = ReadProcStat(path);
  return st && st->pid == owner.pid && st->start != owner.start;
}

// The folders this process has made a file in, by identity: each has had its leftovers
// removed, once.
std::mutex g_sweptMutex;
std::set<std::pair<std::uint64_t, std::uint64_t>> g_swept;

// Marks the folder dirFd as swept: false when it was already, or its identity or the
// room for the mark cannot be had (then leftovers wait for another run, rather than the
// folder being read with each file made there).
bool MarkSwept(int dirFd, std::pair<std::uint64_t, std::uint64_t>* pId) {
  struct stat st {};
  if ((dirFd == AT_FDCWD ? ::fstatat(AT_FDCWD, ".", &st, 0) : ::fstat(dirFd, &st)) != 0) return false;
  *pId = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  try {
    const std::lock_guard lock(g_sweptMutex);
    return g_swept.insert(*pId).second;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// A folder that could not be read for want of descriptors or memory is tried again with
// the next file made there.
bool WorthAnotherTry(int err) { return err == EMFILE || err == ENFILE || err == ENOMEM; }

// A sweep beside the work holds two descriptors while it reads the folder; it is done so
// only where this many more are to spare above the lowest one free, so that a run short
// of descriptors meets the same shortage whenever the sweep runs: it sweeps first then.
constexpr rlim_t kSweepAsideSpare = 64;

bool DescriptorsToSpare(int fd) {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return false;
  const int lowest = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (lowest < 0) return false;
  ::close(lowest);
  return r.rlim_cur == RLIM_INFINITY || r.rlim_cur > static_cast<rlim_t>(lowest) + kSweepAsideSpare;
}

void Unmark(const std::pair<std::uint64_t, std::uint64_t>& id) {
  const std::lock_guard lock(g_sweptMutex);
  g_swept.erase(id);
}

void RemoveLeftoversOnce(int dirFd) {
  std::pair<std::uint64_t, std::uint64_t> id;
  if (!MarkSwept(dirFd, &id)) return;
  if (!RemoveLeftovers(dirFd) && WorthAnotherTry(errno)) Unmark(id);
}

// The signals that end a program from outside, held back while a file is between its
// hidden name and its own, so that neither name is left half done.
class HoldSignals {
 public:
  HoldSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2}) sigaddset(&set, sig);
    held_ = ::pthread_sigmask(SIG_BLOCK, &set, &old_) == 0;
  }
  ~HoldSignals() {
    if (held_) ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  HoldSignals(const HoldSignals&) = delete;
  HoldSignals& operator=(const HoldSignals&) = delete;

 private:
  sigset_t old_;
  bool held_ = false;
};

}  // namespace

void SetNewFileWays(NewFileWays ways) { g_ways.store(static_cast<int>(ways), std::memory_order_relaxed); }

std::optional<HiddenOwner> ThisProcess() {
  // Read again in a child of fork(2), which has an id and a start of its own.
  static std::mutex mutex;
  static std::optional<HiddenOwner> me;
  static pid_t read = -1;
  const pid_t pid = ::getpid();
  const std::lock_guard lock(mutex);
  if (read != pid) {
    me = ReadThisProcess();
    read = pid;
  }
  return me;
}

std::string HiddenNameOf(const HiddenOwner& owner, std::uint64_t random) {
  char fields[96];
  std::snprintf(fields, sizeof fields, "-%016llx-%d-%llu-%016llx", static_cast<unsigned long long>(owner.space),
                static_cast<int>(owner.pid), static_cast<unsigned long long>(owner.start),
                static_cast<unsigned long long>(random));
  return std::string(kHiddenPrefix) + owner.host + fields;
}

std::optional<HiddenOwner> OwnerOfHiddenName(std::string_view name) {
  if (name.substr(0, kHiddenPrefix.size()) != kHiddenPrefix) return std::nullopt;
  std::string_view rest = name.substr(kHiddenPrefix.size());
  // The fields from the end, as the host's name may hold '-': RANDOM, START, PID, SPACE.
  std::string_view fields[4];
  for (std::string_view& field : fields) {
    const std::size_t dash = rest.rfind('-');
    if (dash == std::string_view::npos) return std::nullopt;
    field = rest.substr(dash + 1);
    rest = rest.substr(0, dash);
  }
  const auto number = [](std::string_view s, int base, auto* value) {
    return !s.empty() && std::from_chars(s.data(), s.data() + s.size(), *value, base).ptr == s.data() + s.size();
  };
  HiddenOwner owner;
  owner.host = std::string(rest);
  std::uint64_t random = 0;
  if (fields[0].size() != 16 || !HexDigits(fields[0]) || !number(fields[0], 16, &random)) return std::nullopt;
  if (!number(fields[1], 10, &owner.start) || !number(fields[2], 10, &owner.pid) || owner.pid <= 0) return std::nullopt;
  if (fields[3].size() != 16 || !HexDigits(fields[3]) || !number(fields[3], 16, &owner.space)) return std::nullopt;
  if (rest.empty() || rest.size() > kHostMax || !std::all_of(rest.begin(), rest.end(), HostCharacter)) {
    return std::nullopt;
  }
  // Exactly as made: no sign, no leading zero.
  if (HiddenNameOf(owner, random) != name) return std::nullopt;
  return owner;
}

bool RemoveLeftovers(int dirFd) {
  const std::optional<HiddenOwner> me = ThisProcess();
  if (!me) return true;
  const int fd = OpenAt(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return false;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name.substr(0, kHiddenPrefix.size()) != kHiddenPrefix) continue;
    if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
    const std::optional<HiddenOwner> owner = OwnerOfHiddenName(name);
    if (!owner || owner->host != me->host || owner->space != me->space || !Gone(*owner, *me)) continue;
    struct stat st {};
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      ::unlinkat(fd, entry->d_name, 0);
    }
  }
  ::closedir(dir);
  return true;
}

LeftoverSweep::LeftoverSweep() = default;

LeftoverSweep::~LeftoverSweep() { Finish(); }

void LeftoverSweep::Begin(int dirFd) {
  Finish();
  if (!MarkSwept(dirFd, &id_)) return;
  fd_ = OpenAt(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ >= 0 && DescriptorsToSpare(fd_)) {
    failed_ = false;
    thread_ = SmallThread::Launch([this] {
      try {
        failed_ = !RemoveLeftovers(fd_) && WorthAnotherTry(errno);
      } catch (const std::bad_alloc&) {
        failed_ = true;
      }
    });
    if (thread_) return;
  }
  // No thread, or descriptors short: the sweep is done here, as NewFile::Make would.
  if (!RemoveLeftovers(fd_ >= 0 ? fd_ : dirFd) && WorthAnotherTry(errno)) Unmark(id_);
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

void LeftoverSweep::Finish() {
  if (!thread_) return;
  thread_->Join();  // the thread throws nothing: it keeps a failure in failed_
  thread_.reset();
  ::close(std::exchange(fd_, -1));
  if (failed_) Unmark(id_);
}

NewFile::NewFile(NewFile&& other) noexcept
    : dir_(other.dir_), fd_(std::exchange(other.fd_, -1)), hidden_(std::move(other.hidden_)) {
  other.hidden_.clear();
}

NewFile& NewFile::operator=(NewFile&& other) noexcept {
  if (this != &other) {
    Discard();
    dir_ = other.dir_;
    fd_ = std::exchange(other.fd_, -1);
    hidden_ = std::move(other.hidden_);
    other.hidden_.clear();
  }
  return *this;
}

int NewFile::Make(int dirFd, bool bNewFolder) {
  Discard();
  dir_ = dirFd;
  if (!bNewFolder) RemoveLeftoversOnce(dirFd);
  if (UnnamedFilesUsable()) {
    fd_ = OpenAt(dirFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (fd_ >= 0) return 0;
    // A file system without unnamed files; any other error is the folder's own.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
  }
  return MakeHidden(dirFd);
}

int NewFile::MakeHidden(int dirFd) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = HiddenName();
    fd_ = OpenAt(dirFd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd_ >= 0) {
      hidden_ = std::move(name);
      return 0;
    }
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

bool NewFile::LinkUnnamed(const char* name) const {
  if (Ways() == NewFileWays::kAll && g_linkByDescriptor.load(std::memory_order_relaxed)) {
    if (::linkat(fd_, "", dir_, name, AT_EMPTY_PATH) == 0) return true;
    // Without the capability to link by descriptor the call reports ENOENT.
    if (errno != ENOENT && errno != EPERM) return false;
    g_linkByDescriptor.store(false, std::memory_order_relaxed);
  }
  char proc[64];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd_);
  return ::linkat(AT_FDCWD, proc, dir_, name, AT_SYMLINK_FOLLOW) == 0;
}

// What is under the name: a descriptor on it (O_PATH, not followed) and its status, or
// -1 with errno set (ENOENT: nothing).
int NewFile::LookAt(const std::string& leaf, struct stat* there) const {
  const int fd = OpenAt(dir_, leaf.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  if (::fstat(fd, there) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

Placement NewFile::Publish(std::string_view leafView, Replace replace, FileId protect, bool likelyFree) {
  const std::string leaf(leafView);
  Placement result;
  // Free, one link and the file is there; taken, it is replaced by a rename. Where the
  // name is likely taken, one look at it first, as a look costs far less than a link
  // that fails; where it is likely free, the link is tried at once, and the look saved.
  // What is there is held while it is replaced, so that freeing it is not part of the
  // rename.
  struct stat there {};
  int held = -1;
  bool present = false;
  // False, with errno, where the name cannot be looked at. Without a descriptor to spare,
  // the name's status alone: what is there is then freed by the rename itself.
  const auto look = [&] {
    held = LookAt(leaf, &there);
    if (held >= 0) return present = true;
    if (errno == EMFILE || errno == ENFILE) {
      if (::fstatat(dir_, leaf.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) return present = true;
    }
    return errno == ENOENT;
  };
  if (!likelyFree || !hidden_.empty()) {
    if (!look()) {
      result.error = errno;
      return result;
    }
  }
  if (!present && hidden_.empty()) {
    if (LinkUnnamed(leaf.c_str())) {
      result.status = Placement::kPlaced;
      return result;
    }
    // Taken (since the look, where there was one): looked at now.
    if (errno != EEXIST || !look() || !present) {
      result.error = errno;
      return result;
    }
  }
  const auto letGo = [&](Placement::Status status, int error) {
    if (held >= 0) ::close(held);
    result.status = status;
    result.error = error;
    return result;
  };
  if (present) {
    struct stat target {};
    const bool isProtected =
        protect.Known() && (IdOfStatus(there) == protect ||
                            (S_ISLNK(there.st_mode) && ::fstatat(dir_, leaf.c_str(), &target, 0) == 0 &&
                             IdOfStatus(target) == protect));
    if (isProtected) return letGo(Placement::kProtected, 0);
    if (replace == Replace::kNever) return letGo(Placement::kTaken, 0);
    if (S_ISDIR(there.st_mode)) return letGo(Placement::kFailed, EISDIR);
  }
  if (!Publishing(leaf, present ? &there : nullptr, replace, &result) || !result.replaced) {
    if (held >= 0) ::close(held);
    return result;
  }
  result.replacedFd = held;
  return result;
}

// The file given a name beside `leaf` first when it has none, then renamed to it.
bool NewFile::Publishing(std::string_view leafView, const struct stat* there, Replace replace, Placement* result) {
  const std::string leaf(leafView);
  // A file replaced hands its permission bits on; set-id bits would make the new
  // content run with another user's rights.
  if (there != nullptr && S_ISREG(there->st_mode) && (there->st_mode & 0777) != CreationMode()) {
    static_cast<void>(::fchmod(fd_, there->st_mode & 0777));
  }
  const HoldSignals hold;
  if (hidden_.empty()) {
    std::string name;
    bool linked = false;
    for (int attempt = 0; attempt < 100 && !linked; ++attempt) {
      name = HiddenName();
      linked = LinkUnnamed(name.c_str());
      if (!linked && errno != EEXIST) break;
    }
    if (!linked) {
      result->error = errno;
      return false;
    }
    hidden_ = std::move(name);
  }
  if (there == nullptr) {
    // Free when it was looked at: a link, so that a name taken meanwhile stays as it is.
    if (LinkHidden(leaf.c_str())) {
      result->status = Placement::kPlaced;
      return true;
    }
    if (errno != EEXIST) {
      result->error = errno;
      return false;
    }
    if (replace == Replace::kNever) {
      result->status = Placement::kTaken;
      return false;
    }
  }
  if (::renameat(dir_, hidden_.c_str(), dir_, leaf.c_str()) != 0) {
    result->error = errno;
    return false;
  }
  hidden_.clear();
  result->status = Placement::kPlaced;
  result->replaced = true;
  return true;
}

// The hidden file given the name too, and its hidden name dropped: false, with errno, when
// the link fails (the hidden name kept). Signals are the caller's to hold back.
bool NewFile::LinkHidden(const char* name) {
  if (::linkat(dir_, hidden_.c_str(), dir_, name, 0) != 0) return false;
  ::unlinkat(dir_, hidden_.c_str(), 0);
  hidden_.clear();
  return true;
}

int NewFile::PlaceIfFree(std::string_view leafView) {
  const std::string leaf(leafView);
  if (hidden_.empty()) return LinkUnnamed(leaf.c_str()) ? 0 : errno;
  const HoldSignals hold;
  return LinkHidden(leaf.c_str()) ? 0 : errno;
}

int NewFile::Close() {
  if (fd_ < 0) return 0;
  return ::close(std::exchange(fd_, -1)) == 0 ? 0 : errno;
}

void NewFile::Discard() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (!hidden_.empty()) ::unlinkat(dir_, hidden_.c_str(), 0);
  hidden_.clear();
}

FolderResult OpenFolder(int root, std::string_view folder, bool bMake, FolderStart start) {
  FolderResult r;
  if (folder.size() <= start.walked) {
    r.fd = root;
    return r;
  }
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int at = root;
  std::size_t begin = start.walked;
  bool bNew = start.bNew;
  while (begin <= folder.size()) {
    std::size_t end = folder.find('/', begin);
    if (end == std::string_view::npos) end = folder.size();
    const std::string part(folder.substr(begin, end - begin));
    begin = end + 1;
    // Made first where it is likely new; where that fails (it is there after all, or
    // cannot be made), it is looked for and made as if it had not been tried.
    bool made = bMake && bNew && ::mkdirat(at, part.c_str(), 0777) == 0;
    int fd = OpenAt(at, part.c_str(), kFlags);
    if (fd < 0 && errno == ENOENT && bMake && !made) {
      if (::mkdirat(at, part.c_str(), 0777) != 0 && errno != EEXIST) {
        r.error = errno;
        r.why = FolderResult::kCannotMake;
      } else {
        made = true;
        fd = OpenAt(at, part.c_str(), kFlags);
      }
    }
    r.made = r.made || made;
    r.madeItself = made;
    bNew = r.made;
    if (fd < 0 && r.why == FolderResult::kNone) {
      r.error = errno;
      r.why = FolderResult::kCannotOpen;
      struct stat st {};
      if (::fstatat(at, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) {
          r.why = FolderResult::kLink;
        } else if (!S_ISDIR(st.st_mode)) {
          r.why = FolderResult::kNotFolder;
        }
      }
    }
    if (at != root) ::close(at);
    if (fd < 0) {
      r.failed = std::string(folder.substr(0, end));
      return r;
    }
    at = fd;
  }
  r.fd = at;
  return r;
}

std::string DescribeFolderFailure(const FolderResult& r) {
  std::string folder = "'";
  folder += ShowName(r.failed);
  folder += '\'';
  switch (r.why) {
    case FolderResult::kLink: return folder + " on its path is a symbolic link";
    case FolderResult::kNotFolder: return folder + " on its path is not a folder";
    case FolderResult::kCannotMake: return "cannot create the folder " + folder + ": " + std::strerror(r.error);
    case FolderResult::kCannotOpen:
    case FolderResult::kNone: break;
  }
  return "cannot open the folder " + folder + ": " + std::strerror(r.error);
}

ScratchFile MakeScratchFile() {
  ScratchFile scratch;
  const char* tmp = std::getenv("TMPDIR");
  scratch.folder = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  if (Ways() != NewFileWays::kHiddenNames) {
    scratch.fd = OpenAt(AT_FDCWD, scratch.folder.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
    if (scratch.fd >= 0) return scratch;
    // A file system without files of no name; any other error is the folder's own.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      scratch.error = errno;
      return scratch;
    }
  }
  std::string name = scratch.folder + "/zimol-XXXXXX";
  scratch.fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (scratch.fd < 0) {
    scratch.error = errno;
    return scratch;
  }
  ::unlink(name.c_str());
  return scratch;
}

}  // namespace zimol
