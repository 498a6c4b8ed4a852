// zimol extract: every member of an archive, or the members named, into the current
// folder or another one, or their bytes to standard output.
//
// A member's file is built out of sight and put in place only once whole: an unnamed
// file in its folder (O_TMPFILE), linked under the member's name when that name is free,
// or under a hidden name first and then renamed over what is there. Where the folder's
// file system has no unnamed files, a hidden named file takes its place. A run that
// fails or is killed never leaves a partial file under a member's name, and a file that
// was there is replaced by a whole member or not at all.
//
// The folders on a member's path are walked from the destination's descriptor one at a
// time and never through a symbolic link, so a link planted in the way cannot send a
// member outside the destination. A link in the member's own place is replaced, not
// followed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands.h"
#include "fileio.h"
#include "member_names.h"
#include "threads.h"
#include "zimol.h"

namespace zimol::cli {

namespace {

// A descriptor closed when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Close(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes now: 0, or -1 with errno set when the close reports an error.
  int Close() {
    if (fd_ < 0) return 0;
    return ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
};

// A stored name fit for a terminal: control bytes show as '?'.
std::string Shown(std::string_view name) {
  std::string s(name);
  for (char& c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = '?';
  }
  return s;
}

// The text in single quotes, for a message.
std::string InQuotes(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted += '\'';
  quoted += text;
  quoted += '\'';
  return quoted;
}

bool IsReadFailure(const CopyResult& r) {
  return r.status == CopyResult::kShortRead || r.status == CopyResult::kReadError;
}

// Why the archive does not give a member's data whole.
std::string ReadFailure(const CopyResult& r) {
  if (r.status == CopyResult::kReadError) return std::strerror(r.error);
  return "the archive ends before its data does";
}

// The members to take: every one, or those whose stored names are given, in table order.
// Remembers which names given were found.
class Selection {
 public:
  explicit Selection(const std::vector<std::string>& names) : all_(names.empty()) {
    for (const std::string& n : names) {
      if (found_.emplace(n, false).second) order_.push_back(n);
    }
  }
  bool Take(const char* stored) {
    if (all_) return true;
    const auto it = found_.find(stored);
    if (it == found_.end()) return false;
    it->second = true;
    return true;
  }
  // The names given that no member has, in the order given.
  std::vector<std::string> Missing() const {
    std::vector<std::string> v;
    for (const std::string& n : order_) {
      if (!found_.at(n)) v.push_back(n);
    }
    return v;
  }

 private:
  bool all_;
  std::map<std::string, bool, std::less<>> found_;
  std::vector<std::string> order_;
};

// The destination folder, and the folders below it that members need.
class Folders {
 public:
  explicit Folders(UniqueFd root) : root_(std::move(root)) {}

  // The descriptor of the folder `path` ("a/b", "" for the destination itself), each
  // folder created as needed and none reached through a symbolic link. -1, with *why
  // set, when it cannot be had. The descriptor stays valid until the next call.
  int Open(const std::string& path, std::string* why) {
    if (path.empty()) return root_.get();
    if (cached_ && path == cachedPath_) return cached_.get();
    cached_ = UniqueFd();
    UniqueFd current;
    int at = root_.get();
    std::size_t begin = 0;
    while (begin <= path.size()) {
      std::size_t end = path.find('/', begin);
      if (end == std::string::npos) end = path.size();
      const std::string component = path.substr(begin, end - begin);
      const std::string sofar = path.substr(0, end);
      begin = end + 1;
      if (component.empty() || component == ".") continue;
      UniqueFd next = OpenOne(at, component, sofar, why);
      if (!next) return -1;
      current = std::move(next);
      at = current.get();
    }
    if (!current) return root_.get();  // only "." and empty components
    cached_ = std::move(current);
    cachedPath_ = path;
    return cached_.get();
  }

 private:
  static UniqueFd OpenOne(int at, const std::string& component, const std::string& sofar, std::string* why) {
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(at, component.c_str(), kFlags);
    if (fd < 0 && errno == ENOENT) {
      if (::mkdirat(at, component.c_str(), 0777) != 0 && errno != EEXIST) {
        *why = "cannot create the folder " + InQuotes(Shown(sofar)) + ": " + std::strerror(errno);
        return UniqueFd();
      }
      fd = ::openat(at, component.c_str(), kFlags);
    }
    if (fd >= 0) return UniqueFd(fd);
    const int err = errno;
    struct stat st {};
    if (::fstatat(at, component.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) {
        *why = InQuotes(Shown(sofar)) + " on its path is a symbolic link";
        return UniqueFd();
      }
      if (!S_ISDIR(st.st_mode)) {
        *why = InQuotes(Shown(sofar)) + " on its path is not a folder";
        return UniqueFd();
      }
    }
    *why = "cannot open the folder " + InQuotes(Shown(sofar)) + ": " + std::strerror(err);
    return UniqueFd();
  }

  UniqueFd root_;
  UniqueFd cached_;
  std::string cachedPath_;
};

// A member's new file while it is written: unnamed (O_TMPFILE), or under a hidden name
// in the member's folder. Removed when it goes without being put in place.
class NewFile {
 public:
  NewFile() = default;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile() { Discard(); }

  // Takes the file: fd in the folder, under the hidden name, or unnamed when it is empty.
  void Hold(int folder, int fd, std::string hidden) {
    Discard();
    folder_ = folder;
    fd_ = UniqueFd(fd);
    hidden_ = std::move(hidden);
  }
  int fd() const { return fd_.get(); }
  int Folder() const { return folder_; }
  bool Unnamed() const { return hidden_.empty(); }
  const std::string& Hidden() const { return hidden_; }
  // The unnamed file has been linked under a hidden name.
  void Named(std::string hidden) { hidden_ = std::move(hidden); }
  // Closes it: 0, or -1 with errno set.
  int Close() { return fd_.Close(); }
  // It is in place under the member's name: nothing is left to remove.
  void Placed() { hidden_.clear(); }
  void Discard() {
    fd_.Close();
    if (!hidden_.empty()) ::unlinkat(folder_, hidden_.c_str(), 0);
    hidden_.clear();
  }

 private:
  int folder_ = -1;
  UniqueFd fd_;
  std::string hidden_;
};

// Writes members into files under a destination folder, in table order as far as
// anything can be seen: folders are made, files put in place, and every outcome told in
// that order. What runs at once is the writing of the unnamed files of a run of members
// that share a folder: the workers and this thread each create and fill some of them,
// whole, and this thread then puts them in place one by one. Nothing of a member shows
// under its name before every earlier member is done. Small members are bound by the
// creation of files in their folder, and a run of them is written by a few threads;
// large ones are bound by moving pages, and a run of them by every worker, each member
// to a file of its own.
class FileWriter {
 public:
  FileWriter(PZIMOL_INFO info, UniqueFd root, FileId archive)
      : info_(info),
        folders_(std::move(root)),
        archive_(archive),
        pool_(Workers()),
        hiddenBase_(std::random_device{}()) {
    // Linking an unnamed file through its /proc entry is the way open to any user; where
    // /proc is missing, unnamed files cannot be given a name.
    unnamedFiles_ = ::access("/proc/self/fd", X_OK) == 0;
  }

  // Extracts the members in their order; `done` hears of each, in that order, whether
  // its file is in place. True when every one is.
  bool ExtractAll(const std::vector<PZIMOL_FILE_LIST>& members,
                  const std::function<void(PZIMOL_FILE_LIST, bool)>& done) {
    bool all = true;
    std::size_t next = 0;
    Run run[2];
    run[0].base = 0;
    run[1].base = kBatch;
    Run* current = &run[0];
    Run* following = &run[1];
    Start(*current, members, &next, false);
    while (current->count > 0) {
      pool_.Finish();
      // The next run is written while this one is put in place, when it needs no other
      // folder: nothing of it shows before this run is done.
      Start(*following, members, &next, true);
      for (std::size_t i = 0; i < current->count; ++i) {
        Job& job = jobs_[current->base + i];
        // Out of descriptors: the files written ahead of this member may be what holds
        // them, those of this run and of the next.
        if (!job.prepared && (job.createError == EMFILE || job.createError == ENFILE)) {
          Drop(*current, i + 1);
          Drop(*following, 0);
        }
        const bool ok = Finish(job);
        all = all && ok;
        done(job.entry, ok);
        job.file.Discard();
      }
      if (following->count == 0) Start(*following, members, &next, false);
      std::swap(current, following);
    }
    return all;
  }

 private:
  // A run of members is written at once: up to kBatch small ones by up to kSmallLanes
  // threads, or members of at least kLarge bytes by every worker, up to kBatch / 2 of
  // them and until they hold kLargeBatchBytes.
  static constexpr std::uint64_t kLarge = std::uint64_t{1} << 20;
  static constexpr std::size_t kBatch = 32;
  static constexpr std::uint64_t kLargeBatchBytes = std::uint64_t{1} << 30;
  static constexpr std::size_t kSmallLanes = 4;

  static unsigned Workers() {
    const unsigned processors = UsableProcessors();
    return processors < 2 ? 0 : std::min(7u, processors - 1);
  }

  // A run of members, in jobs_ from base on, and the task that writes their files.
  struct Run {
    std::size_t base = 0;
    std::size_t count = 0;
    std::atomic<std::size_t> taken{0};
    WorkerPool::Task task;
  };

  // Gathers the next run and hands it to the workers; with bSameFolder only members in
  // the folder of the run before, so that no folder is made ahead.
  void Start(Run& run, const std::vector<PZIMOL_FILE_LIST>& members, std::size_t* next, bool bSameFolder) {
    bool large = false;
    run.count = Gather(members, next, &large, run.base, bSameFolder);
    if (run.count == 0) return;
    // Each lane takes the run's next member until none is left.
    const std::size_t lanes = large ? run.count : std::min(run.count, kSmallLanes);
    run.taken = 0;
    run.task = [this, &run](std::size_t, const CopyBuffer& buf) {
      for (std::size_t i = run.taken++; i < run.count; i = run.taken++) {
        Job& job = jobs_[run.base + i];
        if (job.message.empty()) Prepare(job, buf);
      }
    };
    pool_.Post(lanes, run.task);
  }

  // Closes the files the run holds for its members from the first on, once it is
  // written: each of them is then written again alone, at its turn.
  void Drop(Run& run, std::size_t first) {
    pool_.Finish();
    for (std::size_t i = first; i < run.count; ++i) {
      Job& job = jobs_[run.base + i];
      if (!job.message.empty() || (!job.prepared && job.createError == EMFILE)) continue;
      job.file.Discard();
      job.prepared = false;
      job.createError = EMFILE;
      job.copy = CopyResult{};
    }
  }

  struct Job {
    PZIMOL_FILE_LIST entry = nullptr;
    std::string shown;
    std::string leaf;
    std::string message;  // set: the member fails, with this said of it
    int folder = -1;
    bool prepared = false;  // the file holds the member's data, or `copy` tells why not
    int createError = 0;
    CopyResult copy;
    NewFile file;
  };

  // Takes the next members into jobs_: a run of small ones or of large ones in one
  // folder, with the members that fail before anything is written among them. Advances
  // *next past them; returns how many, *large telling which run it is.
  std::size_t Gather(const std::vector<PZIMOL_FILE_LIST>& members, std::size_t* next, bool* large,
                     std::size_t base, bool bSameFolder) {
    std::size_t count = 0;
    std::uint64_t bytes = 0;
    *large = false;
    bool haveFolder = false;
    std::string batchFolder;
    int batchFd = -1;
    while (*next < members.size() && count < kBatch) {
      const PZIMOL_FILE_LIST entry = members[*next];
      Job& job = jobs_[base + count];
      job.entry = entry;
      job.shown = Shown(entry->szFileName);
      job.message.clear();
      job.prepared = false;
      job.createError = 0;
      job.copy = CopyResult{};
      std::string folder;
      if (Check(job, &folder)) {
        const bool isLarge = entry->ulSize >= kLarge;
        // A member of the other kind, or in another folder, starts the next run.
        if (haveFolder && (isLarge != *large || folder != batchFolder)) break;
        if (isLarge && (count >= kBatch / 2 || bytes >= kLargeBatchBytes)) break;
        if (!haveFolder && bSameFolder && (!haveLastFolder_ || folder != lastFolder_)) break;
        std::string why;
        const int fd = haveFolder ? batchFd : folders_.Open(folder, &why);
        if (fd < 0) {
          job.message = "refused: " + why;
          haveLastFolder_ = false;
          ++count;
          ++*next;
          break;  // the folders are looked at again for the next member
        }
        job.folder = fd;
        bytes += entry->ulSize;
        *large = isLarge;
        haveFolder = true;
        batchFolder = std::move(folder);
        batchFd = fd;
        lastFolder_ = batchFolder;
        haveLastFolder_ = true;
        ++count;
        ++*next;
        continue;
      }
      ++count;
      ++*next;
    }
    return count;
  }

  // The checks that need nothing written: false, with job.message set, when the member
  // fails them. Else *folder is the folder of its path and job.leaf its file's name.
  bool Check(Job& job, std::string* folder) {
    const NameProblem problem = CheckMemberName(job.entry->szFileName);
    if (problem != NameProblem::kNone) {
      job.message = std::string("refused: ") + DescribeNameProblem(problem);
      return false;
    }
    const std::string path = MemberPath(job.entry->szFileName);
    const std::size_t slash = path.rfind('/');
    *folder = slash == std::string::npos ? std::string() : path.substr(0, slash);
    job.leaf = slash == std::string::npos ? path : path.substr(slash + 1);
    if (job.leaf == ".") {
      job.message = "refused: a name that names a folder";
      return false;
    }
    if (!MemberInArchive(info_, job.entry)) {
      job.message = "its data runs past the end of the archive";
      return false;
    }
    return true;
  }

  // Creates the member's new file and copies its data in, on any thread.
  void Prepare(Job& job, const CopyBuffer& buf) {
    if (!Create(job.folder, &job.file)) {
      job.createError = errno;
      return;
    }
    job.copy = CopyMember(info_, job.entry, job.file.fd(), kAtCurrent, buf);
    job.prepared = true;
  }

  // What is left of a member once its file is written, on this thread: its failure told,
  // or its file put in place. True when it is.
  bool Finish(Job& job) {
    if (!job.message.empty()) return Fail(job, job.message);
    for (;;) {
      if (!job.prepared && (job.createError == EMFILE || job.createError == ENFILE)) {
        // Out of descriptors while the others of the run were open: again, alone.
        Prepare(job, pool_.Buffer());
      }
      std::optional<bool> placed = Complete(job);
      if (placed.has_value()) return *placed;
      // Unnamed files cannot be linked here after all: again, with a named one.
      unnamedFiles_ = false;
      job.file.Discard();
      job.prepared = false;
      job.createError = 0;
      Prepare(job, pool_.Buffer());
    }
  }

  bool Fail(const Job& job, const std::string& why) {
    Complain("%s: %s", job.shown.c_str(), why.c_str());
    return false;
  }

  // True or false as Finish; nothing when an unnamed file turned out impossible to link.
  std::optional<bool> Complete(Job& job) {
    if (!job.prepared) {
      return Fail(job, std::string("cannot create a file in its folder: ") + std::strerror(job.createError));
    }
    const CopyResult& r = job.copy;
    if (!r.ok()) {
      if (IsReadFailure(r)) return Fail(job, "cannot read it from the archive: " + ReadFailure(r));
      return Fail(job, std::string("cannot write it: ") + std::strerror(r.error));
    }
    NewFile& file = job.file;
    if (!file.Unnamed() && file.Close() != 0) return Fail(job, std::string("cannot write it: ") + std::strerror(errno));
    const Placement placed = Place(file, job.leaf);
    if (placed == Placement::kUnlinkable) return std::nullopt;
    if (placed == Placement::kIsArchive) return Fail(job, "refused: it is the archive itself");
    if (placed == Placement::kFailed) {
      return Fail(job, std::string("cannot put it in place: ") + std::strerror(errno));
    }
    // On file systems that write back late, the close is where a lost write shows.
    if (file.Close() != 0) return Fail(job, std::string("cannot write it: ") + std::strerror(errno));
    return true;
  }

  // A new file in the folder, unnamed where the file system has them; on any thread.
  bool Create(int folderFd, NewFile* file) {
    if (unnamedFiles_.load(std::memory_order_relaxed)) {
      const int fd = ::openat(folderFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
      if (fd >= 0) {
        file->Hold(folderFd, fd, {});
        return true;
      }
      // A file system without unnamed files; any other error is the folder's.
      if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return false;
      unnamedFiles_ = false;
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string hidden = HiddenName();
      const int fd = ::openat(folderFd, hidden.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (fd >= 0) {
        file->Hold(folderFd, fd, std::move(hidden));
        return true;
      }
      if (errno != EEXIST) return false;
    }
    return false;
  }

  // A hidden name no other run is likely to pick; on any thread.
  std::string HiddenName() {
    char name[32];
    const std::uint64_t n = hiddenBase_ + hiddenCount_.fetch_add(0x9E3779B97F4A7C15u, std::memory_order_relaxed);
    std::snprintf(name, sizeof name, ".zimol-%016llx", static_cast<unsigned long long>(n));
    return name;
  }

  enum class Placement { kPlaced, kIsArchive, kFailed, kUnlinkable };

  // True when the name in the folder is the archive, or a link to it.
  bool IsArchive(int folderFd, const std::string& leaf) const {
    if (!archive_.Known()) return false;
    struct stat st {};
    for (const int flags : {AT_SYMLINK_NOFOLLOW, 0}) {
      if (::fstatat(folderFd, leaf.c_str(), &st, flags) == 0 && IdOfStatus(st) == archive_) return true;
    }
    return false;
  }

  // Gives the unnamed file the name `name` in its folder; false with errno set.
  bool Link(const NewFile& file, const std::string& name) {
    if (linkByEmptyPath_) {
      if (::linkat(file.fd(), "", file.Folder(), name.c_str(), AT_EMPTY_PATH) == 0) return true;
      // Without the capability to link by descriptor the call reports ENOENT.
      if (errno != ENOENT && errno != EPERM) return false;
      linkByEmptyPath_ = false;
    }
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", file.fd());
    return ::linkat(AT_FDCWD, proc, file.Folder(), name.c_str(), AT_SYMLINK_FOLLOW) == 0;
  }

  Placement Place(NewFile& file, const std::string& leaf) {
    const int folderFd = file.Folder();
    if (file.Unnamed()) {
      // The name free: one link and the file is there.
      if (Link(file, leaf)) return Placement::kPlaced;
      if (errno != EEXIST) return linkByEmptyPath_ || errno != ENOENT ? Placement::kFailed : Placement::kUnlinkable;
      if (IsArchive(folderFd, leaf)) return Placement::kIsArchive;
      // Something is there: a hidden name first, then a rename over it.
      std::string hidden;
      bool linked = false;
      for (int attempt = 0; attempt < 100 && !linked; ++attempt) {
        hidden = HiddenName();
        linked = Link(file, hidden);
        if (!linked && errno != EEXIST) return Placement::kFailed;
      }
      if (!linked) return Placement::kFailed;
      file.Named(std::move(hidden));
    } else if (IsArchive(folderFd, leaf)) {
      return Placement::kIsArchive;
    }
    if (::renameat(folderFd, file.Hidden().c_str(), folderFd, leaf.c_str()) != 0) {
      const int err = errno;
      file.Discard();
      errno = err;
      return Placement::kFailed;
    }
    file.Placed();
    return Placement::kPlaced;
  }

  PZIMOL_INFO info_;
  Folders folders_;
  FileId archive_;
  WorkerPool pool_;
  std::vector<Job> jobs_ = std::vector<Job>(2 * kBatch);  // two runs'
  std::string lastFolder_;  // of the last run gathered
  bool haveLastFolder_ = false;
  std::atomic<bool> unnamedFiles_{true};
  bool linkByEmptyPath_ = true;
  const std::uint64_t hiddenBase_;
  std::atomic<std::uint64_t> hiddenCount_{0};
};

// Opens the archive, or says why not: the handle, or null with the exit status in *status.
PZIMOL_INFO OpenOrSay(const std::string& archive, OpenOutcome* outcome) {
  const PZIMOL_INFO info = OpenArchive(archive.c_str(), outcome);
  if (info != nullptr) return info;
  const char* path = archive.c_str();
  switch (outcome->status) {
    case OpenStatus::kCannotOpen:
      Complain("cannot open %s: %s", path, std::strerror(outcome->error));
      break;
    case OpenStatus::kShortHeader: {
      struct stat st {};
      if (::stat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
        Complain("cannot read %s: %s", path, std::strerror(EISDIR));
      } else {
        Complain("%s: not a ZIMOL archive: shorter than the archive header", path);
      }
      break;
    }
    case OpenStatus::kBadSignature:
      Complain("%s: not a ZIMOL archive: no ZIMOL signature", path);
      break;
    case OpenStatus::kNoMembers:
      Complain("%s: not a ZIMOL archive: its header counts no member", path);
      break;
    case OpenStatus::kOpened:
      break;
  }
  return nullptr;
}

std::uint64_t EntriesLoaded(PZIMOL_INFO info) {
  std::uint64_t n = 0;
  for (PZIMOL_FILE_LIST p = info->pBegEntry; p != nullptr; p = p->pNextNode) ++n;
  return n;
}

// An archive handle closed when it goes.
struct ArchiveCloser {
  PZIMOL_INFO info;
  ~ArchiveCloser() { CloseArchive(info); }
};

// -O: the members' bytes one after another on standard output. False once standard
// output takes no more.
bool ToStandardOutput(PZIMOL_INFO info, PZIMOL_FILE_LIST entry, const CopyBuffer& buf, bool* failed) {
  const std::string shown = Shown(entry->szFileName);
  if (!MemberInArchive(info, entry)) {
    Complain("%s: its data runs past the end of the archive", shown.c_str());
    *failed = true;
    return true;
  }
  const CopyResult r = CopyMember(info, entry, STDOUT_FILENO, kAtCurrent, buf);
  if (r.ok()) return true;
  *failed = true;
  if (IsReadFailure(r)) {
    Complain("%s: cannot read it from the archive: %s", shown.c_str(), ReadFailure(r).c_str());
    return true;
  }
  Complain("standard output: %s", std::strerror(r.error));
  return false;
}

}  // namespace

int RunExtract(const ExtractOptions& options, const CommonOptions& common) {
  BufferStandardOutput();
  OpenOutcome outcome;
  const PZIMOL_INFO info = OpenOrSay(options.archive, &outcome);
  if (info == nullptr) return kExitUsage;
  const ArchiveCloser closer{info};
  bool failed = false;
  if (!outcome.tableComplete) {
    Complain("%s: the file table is cut short: %llu of %lu members%s", options.archive.c_str(),
             static_cast<unsigned long long>(EntriesLoaded(info)), static_cast<unsigned long>(info->ulFiles),
             outcome.tableStreamError != 0 ? " read" : " there");
    failed = true;
  }

  Selection selection(options.members);
  std::vector<PZIMOL_FILE_LIST> chosen;
  std::uint64_t totalBytes = 0;
  for (PZIMOL_FILE_LIST p = info->pBegEntry; p != nullptr; p = p->pNextNode) {
    if (!selection.Take(p->szFileName)) continue;
    chosen.push_back(p);
    totalBytes += p->ulSize;
  }

  Progress progress(!common.noProgress && !options.toStdout, chosen.size(), totalBytes);
  if (options.toStdout) {
    // Standard output holds the members' bytes alone: -v names them on standard error.
    std::fflush(stdout);
    const CopyBuffer buf;
    for (const PZIMOL_FILE_LIST p : chosen) {
      if (options.verbose) std::fprintf(stderr, "%s\n", Shown(p->szFileName).c_str());
      if (!ToStandardOutput(info, p, buf, &failed)) break;
    }
  } else {
    const char* where = options.directory.empty() ? "." : options.directory.c_str();
    UniqueFd root(::open(where, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) {
      Complain("cannot open the folder %s: %s", where, std::strerror(errno));
      return kExitUsage;
    }
    FileWriter writer(info, std::move(root), ArchiveIdentity(info));
    const bool all = writer.ExtractAll(chosen, [&](PZIMOL_FILE_LIST p, bool ok) {
      if (ok && options.verbose) std::printf("%s\n", Shown(p->szFileName).c_str());
      progress.Advance(p->ulSize);
    });
    failed = failed || !all;
  }
  progress.Finish();
  for (const std::string& name : selection.Missing()) {
    Complain("%s: not in the archive", Shown(name).c_str());
    failed = true;
  }
  if (!FlushStandardOutput()) failed = true;
  return failed ? kExitFailed : kExitOk;
}

}  // namespace zimol::cli
