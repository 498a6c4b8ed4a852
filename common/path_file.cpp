#include "path_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zimol {

namespace {

// The path with every symbolic link along its last component followed, so that the file
// a link names is replaced and the link kept. A name that is not there stays.
std::string FollowLinks(std::string path) {
  for (int i = 0; i < 40; ++i) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<std::size_t>(n) >= target.size()) return path;
    target.resize(static_cast<std::size_t>(n));
    if (target.front() == '/') {
      path = target;
    } else {
      const std::size_t slash = path.rfind('/');
      path = slash == std::string::npos ? target : path.substr(0, slash + 1) + target;
    }
  }
  return path;
}

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

int PathFile::Begin(const char* path, CreateFailure* pFailure) {
  *pFailure = CreateFailure{};
  target_ = FollowLinks(path);
  struct stat st {};
  const bool there = ::stat(target_.c_str(), &st) == 0;
  if (there) {
    earlier_ = IdOfStatus(st);
    // As the shell and tar have it: a file this user may not write is not replaced
    // either (root may). A read-only file system is the folder's to tell.
    if (::faccessat(AT_FDCWD, target_.c_str(), W_OK, AT_EACCESS) != 0 && (errno == EACCES || errno == EPERM)) {
      pFailure->readOnly = true;
      pFailure->error = errno;
      return pFailure->error;
    }
  }
  // A file there is replaced by a new one beside it, and never written over in place:
  // that is only for what is no regular file (a device, a pipe), which cannot be replaced.
  inPlace_ = there && !S_ISREG(st.st_mode);
  pFailure->error = inPlace_ ? BeginInPlace() : BeginBeside();
  return pFailure->error;
}

int PathFile::BeginBeside() {
  // The current folder needs no descriptor of its own.
  const std::string folder = FolderOf(target_);
  if (folder != ".") {
    folderFd_.reset(OpenAt(AT_FDCWD, folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folderFd_) return errno;
  }
  const int dirFd = folderFd_ ? folderFd_.get() : AT_FDCWD;
  struct stat st {};
  if (::fstatat(dirFd, ".", &st, 0) != 0) return errno;
  folder_ = IdOfStatus(st);
  // The folder may hold many names (the files being packed): they are read beside the
  // writing, and the new file made there sweeps nothing itself.
  sweep_.Begin(dirFd);
  return file_.Make(dirFd);
}

int PathFile::BeginInPlace() {
  targetFd_.reset(OpenAt(AT_FDCWD, target_.c_str(), O_RDWR | O_CLOEXEC));
  if (!targetFd_) return errno;
  overFd_ = targetFd_.get();
  return BeginScratch();
}

int PathFile::BeginOver(int fd) {
  inPlace_ = true;
  overFd_ = fd;
  earlier_ = IdOfDescriptor(fd);
  return BeginScratch();
}

int PathFile::BeginScratch() {
  // Room to build it first, as it is written over its own file only at the end.
  const ScratchFile scratch = MakeScratchFile();
  scratch_.reset(scratch.fd);
  return scratch.error;
}

bool PathFile::NamesPath(const char* other) const {
  const std::string resolved = FollowLinks(other);
  if (!folder_.Known() || BaseOf(resolved) != BaseOf(target_)) return false;
  struct stat st {};
  return ::stat(FolderOf(resolved).c_str(), &st) == 0 && IdOfStatus(st) == folder_;
}

int PathFile::Commit(std::uint64_t length) {
  if (::ftruncate(fd(), static_cast<off_t>(length)) != 0) return errno;
  if (!inPlace_) {
    const Placement placed = file_.Publish(BaseOf(target_), Replace::kAlways);
    if (placed.replacedFd >= 0) ::close(placed.replacedFd);
    sweep_.Finish();
    if (placed.status != Placement::kPlaced) return placed.error != 0 ? placed.error : EEXIST;
    // The close is where a write that did not reach the disk shows: too late to keep the
    // earlier file, but the run must not say that it is whole.
    return file_.Close();
  }
  const CopyBuffer buf;
  const CopyResult r = CopyFromPosition(scratch_.get(), 0, overFd_, kAtCurrent, length, buf);
  if (!r.ok()) return r.error != 0 ? r.error : EIO;
  if (!targetFd_) return 0;
  return ::close(targetFd_.release()) == 0 ? 0 : errno;
}

}  // namespace zimol
