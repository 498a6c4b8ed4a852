#include "new_file.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <utility>

#include "member_names.h"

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

std::string HiddenName() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  char name[32];
  std::snprintf(name, sizeof name, ".zimol-%016llx", static_cast<unsigned long long>(rng()));
  return name;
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

int NewFile::Make(int dirFd) {
  Discard();
  dir_ = dirFd;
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
  if (!likelyFree || !hidden_.empty()) {
    held = LookAt(leaf, &there);
    if (held < 0 && errno != ENOENT) {
      result.error = errno;
      return result;
    }
  }
  if (held < 0 && hidden_.empty()) {
    if (LinkUnnamed(leaf.c_str())) {
      result.status = Placement::kPlaced;
      return result;
    }
    // Taken (since the look, where there was one): looked at now.
    if (errno != EEXIST || (held = LookAt(leaf, &there)) < 0) {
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
  if (held >= 0) {
    struct stat target {};
    const bool isProtected =
        protect.Known() && (IdOfStatus(there) == protect ||
                            (S_ISLNK(there.st_mode) && ::fstatat(dir_, leaf.c_str(), &target, 0) == 0 &&
                             IdOfStatus(target) == protect));
    if (isProtected) return letGo(Placement::kProtected, 0);
    if (replace == Replace::kNever) return letGo(Placement::kTaken, 0);
    if (S_ISDIR(there.st_mode)) return letGo(Placement::kFailed, EISDIR);
  }
  if (!Publishing(leaf, held >= 0 ? &there : nullptr, replace, &result) || !result.replaced) {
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
    if (::linkat(dir_, hidden_.c_str(), dir_, leaf.c_str(), 0) == 0) {
      ::unlinkat(dir_, hidden_.c_str(), 0);
      hidden_.clear();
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
