#include "archive_writer.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <random>
#include <utility>

#include "threads.h"

namespace zimol {

namespace {

// The archive's path with every symbolic link along its last component followed, so that
// the file a link names is replaced and the link kept. A name that is not there stays.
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

// A hidden name beside the archive that is not there yet.
std::string TempNameFor(const std::string& target) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device rd;
  std::string name = FolderOf(target) + "/." + BaseOf(target) + ".";
  for (int i = 0; i < 8; ++i) name += kChars[rd() % (sizeof kChars - 1)];
  return name;
}

// A new file in folder that has no name and goes when it is closed; -1 where the file
// system cannot make one.
int OpenUnnamed(const std::string& folder) {
#ifdef O_TMPFILE
  // Without /proc an unnamed file may get no name at the end on older kernels: a named
  // temporary then, which always can.
  if (::access("/proc/self/fd", F_OK) != 0) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
#else
  errno = EOPNOTSUPP;
  return -1;
#endif
}

// A new file under a hidden name beside target, created with mode 0666 less the umask as
// "wb+" creates one; *pName is its name.
int OpenNamed(const std::string& target, std::string* pName) {
  for (int i = 0; i < 100; ++i) {
    *pName = TempNameFor(target);
    const int fd = ::open(pName->c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Scratch room for an archive that is written over its own file at the end.
int OpenScratch() {
  const char* tmp = std::getenv("TMPDIR");
  const std::string folder = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  int fd = OpenUnnamed(folder);
  if (fd >= 0) return fd;
  std::string name;
  fd = OpenNamed(folder + "/zimol", &name);
  if (fd >= 0) ::unlink(name.c_str());
  return fd;
}

// Links the unnamed file fd under name.
bool LinkUnnamed(int fd, const std::string& name) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
#ifdef AT_EMPTY_PATH
  if (errno == ENOENT && ::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0) return true;
#endif
  return false;
}

constexpr std::uint64_t kTableStart = ZIMOL_TABLE_POS;
constexpr std::uint64_t kRecordSize = ZIMOL_RECORD_SIZE;
constexpr std::size_t kStreamBuffer = std::size_t{64} << 10;
// Files are queried and copied this many at a time when workers help.
constexpr std::size_t kBatch = 256;
// A file this small is read into the batch's staging buffer while it has room; the rest
// are copied straight into their places.
constexpr std::uint64_t kStageMax = std::uint64_t{64} << 10;
constexpr std::size_t kStageSize = 64 * kStageMax;  // two halves of 2 MiB

}  // namespace

std::unique_ptr<ArchiveWriter> ArchiveWriter::Create(const char* path, std::uint64_t reserve, int* pError) {
  std::unique_ptr<ArchiveWriter> w(new ArchiveWriter);
  w->target_ = FollowLinks(path);
  struct stat st {};
  const bool there = ::stat(w->target_.c_str(), &st) == 0;
  if (there) w->earlier_ = IdOfStatus(st);

  if (!there || S_ISREG(st.st_mode)) {
    const std::string folder = FolderOf(w->target_);
    w->fd_ = OpenUnnamed(folder);
    w->mode_ = Mode::kUnnamed;
    if (w->fd_ < 0 && errno != EACCES && errno != EROFS && errno != ENOENT && errno != ENOTDIR) {
      w->fd_ = OpenNamed(w->target_, &w->tempName_);
      w->mode_ = Mode::kNamed;
    }
    // The earlier archive's mode goes to the new file that replaces it.
    if (w->fd_ >= 0 && there) static_cast<void>(::fchmod(w->fd_, st.st_mode & 07777));
  }
  if (w->fd_ < 0) {
    // No new file beside it, or not a regular file (a device, a pipe): it is written in
    // place, once it is built elsewhere. Never renamed over.
    const int err = errno;
    if (there) w->targetFd_ = ::open(w->target_.c_str(), O_RDWR | O_CLOEXEC);
    if (w->targetFd_ < 0) {
      *pError = there ? errno : err;
      return nullptr;
    }
    w->fd_ = OpenScratch();
    w->mode_ = Mode::kInPlace;
    if (w->fd_ < 0) {
      *pError = errno;
      return nullptr;
    }
  }
  w->working_ = IdOfDescriptor(w->fd_);
  w->stream_ = ::fdopen(w->fd_, "wb+");
  if (w->stream_ == nullptr) {
    *pError = errno;
    return nullptr;
  }
  // The table goes through the stream a record at a time: in writes of 64 KiB, not of a page.
  w->streamBuffer_.reset(new (std::nothrow) char[kStreamBuffer]);
  if (w->streamBuffer_) std::setvbuf(w->stream_, w->streamBuffer_.get(), _IOFBF, kStreamBuffer);
  w->dataStart_ = kTableStart + kRecordSize * reserve;
  w->cursor_ = w->dataStart_;
  w->stdout_ = IdOfStream(stdout);
  return w;
}

ArchiveWriter::~ArchiveWriter() {
  if (stream_ != nullptr) {
    std::fclose(stream_);
  } else if (fd_ >= 0) {
    ::close(fd_);
  }
  if (targetFd_ >= 0) ::close(targetFd_);
  if (!published_ && mode_ == Mode::kNamed && !tempName_.empty()) ::unlink(tempName_.c_str());
}

bool ArchiveWriter::IsArchive(const FileId& id) const { return id == working_ || (earlier_.Known() && id == earlier_); }

bool ArchiveWriter::NamesArchivePath(const char* path) const {
  // The folder by its identity, so that any spelling of it matches; the last name as it is.
  const std::string resolved = FollowLinks(path);
  if (BaseOf(resolved) != BaseOf(target_)) return false;
  struct stat a {};
  struct stat b {};
  return ::stat(FolderOf(resolved).c_str(), &a) == 0 && ::stat(FolderOf(target_).c_str(), &b) == 0 &&
         IdOfStatus(a) == IdOfStatus(b);
}

bool ArchiveWriter::Copy(int fdIn, std::uint64_t pos, std::uint64_t size, const CopyBuffer& buf,
                         PackOutcome* pOutcome) {
  const CopyResult r = CopyToPosition(fdIn, fd_, pos, size, buf);
  if (r.status == CopyResult::kShortRead || r.status == CopyResult::kReadError) {
    pOutcome->status = PackOutcome::kShortRead;
    pOutcome->error = r.status == CopyResult::kReadError ? r.error : 0;
    return false;
  }
  // A failed write of the archive does not leave the file out: it is reported at the close.
  if (r.status == CopyResult::kWriteError) pOutcome->error = r.error;
  return true;
}

void ArchiveWriter::Pack(PZIMOL_INFO pbiInfo, std::span<const PackInput> inputs, unsigned workers,
                         const PackReport& report) {
  // Each batch: in list order, each file checked and given its place; then the files
  // that passed read or copied into their places while the workers query the sizes of
  // the next batch's files; then, in list order, each one added; its reports are made
  // while the workers start on the next batch (at once, one at a time). A batch
  // ends before a file whose check depends on how the files before it in the batch turn
  // out, so every check is the one-at-a-time loop's, and before the file standard output
  // goes to, which is done alone: what is printed until its turn changes it. No file is
  // opened before its check is made.
  //
  // A small file is read into the batch's staging buffer at its turn, and the files that
  // lie back to back in the archive go in with one write: a write per file into the one
  // archive file would have the workers wait for one another on it. A large file is
  // copied straight into its place by the worker that has it.
  WorkerPool pool(inputs.size() > 1 ? workers : 0);
  const bool overlapped = pool.Workers() > 0;
  const std::size_t batchMax = overlapped ? kBatch : 1;
  // Taken once for the whole run; without it, every file is copied straight in.
  std::optional<CopyBuffer> stagePages;
  if (overlapped) stagePages.emplace(kStageSize);
  const CopyBuffer* const stage = stagePages && *stagePages ? &*stagePages : nullptr;
  struct Item {
    PackOutcome outcome;
    FILESTATUS3 fs{};
    bool found = false;
    bool planned = false;
    bool retry = false;
    bool staged = false;    // read into stage at stageAt, written by this thread
    std::uint64_t pos = 0;
    std::size_t stageAt = 0;
  };
  // The batch whose reports are pending, the one being packed and the next one, whose
  // sizes are queried meanwhile.
  std::vector<Item> ring(std::min(3 * batchMax, inputs.size()));
  const auto at = [&](std::size_t index) -> Item& { return ring[index % ring.size()]; };
  const auto query = [&](std::size_t index) {
    Item& it = at(index);
    it = Item{};
    errno = 0;
    it.found = DosQueryPathInfo(inputs[index].path, FIL_STANDARD, &it.fs, sizeof it.fs) == NO_ERROR;
    it.outcome.error = it.found ? 0 : errno;
  };
  // A file that cannot be opened while the others are held open (no descriptor left)
  // gets its turn alone once they are closed, as one at a time would.
  const auto copyOne = [&](Item& it, const char* path, const CopyBuffer& buf, bool bMayRetry) {
    it.outcome.error = 0;
    // Read only, as mode "rb" opens it.
    const int fdIn = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fdIn < 0) {
      it.retry = bMayRetry && (errno == EMFILE || errno == ENFILE);
      it.outcome.status = PackOutcome::kCannotOpen;
      it.outcome.error = errno;
      return;
    }
    if (it.staged) {
      errno = 0;
      if (ReadAll(fdIn, stage->data() + it.stageAt, it.fs.cbFile) < it.fs.cbFile) {
        it.outcome.status = PackOutcome::kShortRead;
        it.outcome.error = errno;
      } else {
        it.outcome.status = PackOutcome::kAdded;
      }
    } else {
      if (it.fs.cbFile > buf.size()) static_cast<void>(::posix_fadvise(fdIn, 0, 0, POSIX_FADV_SEQUENTIAL));
      if (Copy(fdIn, it.pos, it.fs.cbFile, buf, &it.outcome)) it.outcome.status = PackOutcome::kAdded;
    }
    ::close(fdIn);
  };

  // The reports of the last batch are made while the workers start on the next one.
  std::size_t reportFrom = 0;
  std::size_t reportTo = 0;
  // The last batch's staged files go into the archive then, too: one write for each run
  // of them back to back. The batches take turns with the two halves of stage.
  const auto reportPending = [&] {
    for (std::size_t k = reportFrom; k < reportTo;) {
      const Item& head = at(k);
      if (!head.staged || head.outcome.status != PackOutcome::kAdded) {
        ++k;
        continue;
      }
      std::size_t end = k + 1;
      std::uint64_t bytes = head.fs.cbFile;
      for (; end < reportTo; ++end) {
        const Item& it = at(end);
        if (!it.staged || it.outcome.status != PackOutcome::kAdded || it.pos != head.pos + bytes) break;
        bytes += it.fs.cbFile;
      }
      if (!WriteAllAt(fd_, stage->data() + head.stageAt, static_cast<std::size_t>(bytes), head.pos)) {
        const int err = errno;
        for (std::size_t j = k; j < end; ++j) at(j).outcome.error = err;
      }
      k = end;
    }
    for (; reportFrom < reportTo; ++reportFrom) {
      const Item& it = at(reportFrom);
      // A failed write of the archive does not leave the file out: it is told at the close.
      if (it.outcome.status == PackOutcome::kAdded && it.outcome.error != 0) Fail(it.outcome.error);
      report(reportFrom, it.outcome);
    }
  };
  std::size_t half = 0;  // the half of stage this batch reads into
  // Entry nodes had while the workers copy, so that adding a batch's entries afterwards
  // costs no allocation (and no fresh pages) while they wait. A node not had then is
  // asked for when its entry is added, as AddNewFileEntry does.
  std::vector<PZIMOL_FILE_LIST> nodes;
  if (overlapped) nodes.reserve(batchMax);
  const auto getNodes = [&](std::size_t want) {
    while (nodes.size() < want) {
      auto* p = static_cast<PZIMOL_FILE_LIST>(std::calloc(1, sizeof(ZIMOL_FILE_LIST)));
      if (p == nullptr) break;
      nodes.push_back(p);
    }
  };

  std::size_t queried = 0;  // every input below this one has been queried
  for (std::size_t first = 0; first < inputs.size();) {
    if (queried <= first) {
      const std::size_t end = std::min(inputs.size(), first + batchMax);
      pool.Run(end - first, [&](std::size_t k, const CopyBuffer&) { query(first + k); });
      queried = end;
    }
    std::size_t count = std::min(batchMax, queried - first);

    // Checks and places, in list order.
    std::uint64_t files = pbiInfo->ulFiles;
    std::uint64_t offset = pbiInfo->pEndEntry == nullptr ? 0
                                                         : std::uint64_t{pbiInfo->pEndEntry->ulOffset} +
                                                               pbiInfo->pEndEntry->ulSize;
    std::uint64_t cursor = cursor_;
    std::size_t planned = 0;
    const std::size_t halfSize = stage != nullptr ? stage->size() / 2 : 0;
    std::size_t staged = half * halfSize;  // where in stage the next staged file goes
    const std::size_t stageEnd = staged + halfSize;
    half ^= 1;
    for (std::size_t k = 0; k < count; ++k) {
      Item& it = at(first + k);
      const FileId id{it.fs.ullDevice, it.fs.ullInode};
      if (it.found && stdout_.Known() && id == stdout_) {
        if (k > 0) {
          count = k;
          break;
        }
        // Alone, at its turn: queried again now that everything before it is printed.
        reportPending();
        it.found = DosQueryPathInfo(inputs[first].path, FIL_STANDARD, &it.fs, sizeof it.fs) == NO_ERROR;
        it.outcome.error = it.found ? 0 : errno;
        count = 1;
      }
      it.outcome.size = it.fs.cbFile;
      if (!it.found) {
        // The new archive has no name until it is whole; a name that will be its own is
        // the archive all the same.
        it.outcome.status = !earlier_.Known() && mode_ != Mode::kInPlace && NamesArchivePath(inputs[first + k].path)
                                ? PackOutcome::kIsArchive
                                : PackOutcome::kNotFound;
        continue;
      }
      if (IsArchive(FileId{it.fs.ullDevice, it.fs.ullInode})) {
        it.outcome.status = PackOutcome::kIsArchive;
        continue;
      }
      // Everything the archive would hold with this file added, in 64 bits so nothing wraps.
      const std::uint64_t length = kTableStart + kRecordSize * (files + 1) + offset + it.fs.cbFile;
      if (it.fs.cbFile > ZIMOL_MAX_ARCHIVE_SIZE || length > ZIMOL_MAX_ARCHIVE_SIZE) {
        if (planned > 0) {
          // Whether it fits depends on the files before it: it starts the next batch.
          count = k;
          break;
        }
        it.outcome.status = PackOutcome::kTooLarge;
        continue;
      }
      it.planned = true;
      it.pos = cursor;
      if (stage != nullptr && it.fs.cbFile <= kStageMax && it.fs.cbFile <= stageEnd - staged) {
        it.staged = true;
        it.stageAt = staged;
        staged += static_cast<std::size_t>(it.fs.cbFile);
      }
      cursor += it.fs.cbFile;
      offset += it.fs.cbFile;
      ++files;
      ++planned;
    }

    // The copies, and meanwhile the queries of the next batch.
    const std::size_t copies = count;
    const std::size_t ahead = overlapped ? std::min(inputs.size(), first + count + batchMax) : queried;
    const std::size_t queries = std::max(ahead, queried) - queried;
    const WorkerPool::Task task = [&](std::size_t t, const CopyBuffer& buf) {
      if (t >= copies) {
        query(queried + (t - copies));
        return;
      }
      Item& it = at(first + t);
      if (it.planned) copyOne(it, inputs[first + t].path, buf, count > 1);
    };
    pool.Post(copies + queries, task);
    reportPending();  // the last batch's, which are not this one's places nor its half of stage
    if (overlapped) getNodes(planned);
    pool.Finish();
    queried += queries;
    for (std::size_t k = 0; k < count; ++k) {
      Item& it = at(first + k);
      if (it.retry) copyOne(it, inputs[first + k].path, pool.Buffer(), false);
    }

    // The entries, in list order; their reports come while the next batch is copied. A
    // place left by a file that was not added is taken by the next batch when nothing
    // after it in this one was.
    std::uint64_t used = cursor_;
    for (std::size_t k = 0; k < count; ++k) {
      Item& it = at(first + k);
      if (it.outcome.status == PackOutcome::kAdded) {
        ZIMOL_HEADER bhNew{};
        CopyString(bhNew.szFileName, inputs[first + k].storedName);
        bhNew.usFileID = 1;
        bhNew.ulOffset = pbiInfo->pEndEntry == nullptr
                             ? 0
                             : static_cast<ULONG>(pbiInfo->pEndEntry->ulOffset + pbiInfo->pEndEntry->ulSize);
        bhNew.ulSize = static_cast<ULONG>(it.fs.cbFile);
        if (nodes.empty()) {
          it.outcome.entry = AddNewFileEntry(pbiInfo, &bhNew, nullptr);
        } else {
          it.outcome.entry = AppendFileEntry(pbiInfo, &bhNew, nodes.back());
          nodes.pop_back();
        }
        if (it.outcome.entry == nullptr) {
          it.outcome.status = PackOutcome::kNoMemory;
        } else {
          positions_.push_back(it.pos);
          ++pbiInfo->ulFiles;
          used = it.pos + it.fs.cbFile;
        }
      }
    }
    reportTo = first + count;
    // One at a time, each file is reported before the next one is looked at.
    if (!overlapped) reportPending();
    cursor_ = used;
    first += count;
  }
  reportPending();
  for (PZIMOL_FILE_LIST p : nodes) std::free(p);
}

void ArchiveWriter::Compact(PZIMOL_INFO pbiInfo) {
  // Each entry's data moves from where it was copied to where the finished archive has
  // it. Both orders are the list's, so the entries that move down are moved front to
  // back and those that move up back to front, and nothing is overwritten before it has
  // moved. Usually nothing moves: every listed file was added.
  const std::uint64_t start = kTableStart + kRecordSize * pbiInfo->ulFiles;
  std::vector<PZIMOL_FILE_LIST> entries;
  entries.reserve(positions_.size());
  for (PZIMOL_FILE_LIST p = pbiInfo->pBegEntry; p != nullptr; p = p->pNextNode) entries.push_back(p);
  if (entries.size() != positions_.size()) {
    Fail(EINVAL);
    return;
  }
  bool moves = false;
  for (std::size_t i = 0; i < entries.size() && !moves; ++i) moves = positions_[i] != start + entries[i]->ulOffset;
  if (!moves) return;
  const CopyBuffer buf;
  const auto move = [&](std::size_t i) {
    const std::uint64_t to = start + entries[i]->ulOffset;
    const CopyResult r = MoveWithin(fd_, positions_[i], to, entries[i]->ulSize, buf);
    if (!r.ok()) Fail(r.error);
    positions_[i] = to;
  };
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (start + entries[i]->ulOffset <= positions_[i]) move(i);
  }
  for (std::size_t i = entries.size(); i-- > 0;) {
    if (start + entries[i]->ulOffset > positions_[i]) move(i);
  }
}

int ArchiveWriter::PutInPlace() {
  switch (mode_) {
    case Mode::kUnnamed: {
      // Linked under a hidden name first: a name cannot be linked over one that is there.
      tempName_ = TempNameFor(target_);
      if (!LinkUnnamed(fd_, tempName_)) return errno;
      mode_ = Mode::kNamed;
      [[fallthrough]];
    }
    case Mode::kNamed:
      if (::rename(tempName_.c_str(), target_.c_str()) != 0) return errno;
      return 0;
    case Mode::kInPlace: {
      struct stat st {};
      if (::fstat(targetFd_, &st) != 0) return errno;
      const std::uint64_t length = static_cast<std::uint64_t>(::lseek(fd_, 0, SEEK_END));
      const bool bRegular = S_ISREG(st.st_mode);
      if (bRegular) {
        // An earlier archive is written over, so whatever can be known to fail is found
        // out before its first byte changes: the room is reserved, and a limit on the
        // size of files is checked.
        struct rlimit lim {};
        if (::getrlimit(RLIMIT_FSIZE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY && length > lim.rlim_cur) {
          return EFBIG;
        }
        if (length > 0 && ::fallocate(targetFd_, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(length)) != 0 &&
            errno != EOPNOTSUPP && errno != ENOSYS) {
          return errno;
        }
      }
      const CopyBuffer buf;
      const CopyResult r = CopyFromPosition(fd_, 0, targetFd_, bRegular ? 0 : kAtCurrent, length, buf);
      if (!r.ok()) return r.error != 0 ? r.error : EIO;
      if (bRegular && ::ftruncate(targetFd_, static_cast<off_t>(length)) != 0) return errno;
      const int fd = std::exchange(targetFd_, -1);
      if (::close(fd) != 0) return errno;
      return 0;
    }
  }
  return EINVAL;
}

int ArchiveWriter::Publish(std::uint64_t length) {
  if (std::fflush(stream_) != 0 || std::ferror(stream_)) Fail(errno);
  if (error_ == 0 && ::ftruncate(fd_, static_cast<off_t>(length)) != 0) Fail(errno);
  if (error_ == 0) {
    const int err = PutInPlace();
    if (err != 0) {
      Fail(err);
    } else {
      published_ = true;
    }
  }
  if (std::fclose(std::exchange(stream_, nullptr)) != 0 && error_ == 0 && mode_ != Mode::kInPlace) {
    // Too late to keep the old archive, but the close tells the data may not be there.
    Fail(errno);
  }
  fd_ = -1;
  // A name linked but not renamed goes.
  if (!published_ && mode_ == Mode::kNamed && !tempName_.empty()) {
    ::unlink(tempName_.c_str());
    tempName_.clear();
  }
  return error_;
}

bool PutHeader(std::FILE* fp, const ZIMOL_INFO& info) {
  ZIMOL_FILE_HEADER bfhFile;
  InfoToHeader(info, bfhFile);
  RecordByteOrder(bfhFile);
  return std::fwrite(&bfhFile, sizeof bfhFile, 1, fp) == 1;
}

bool PutRecord(std::FILE* fp, const ZIMOL_FILE_LIST& entry) {
  ZIMOL_HEADER bhCur;
  EntryToRecord(entry, bhCur);
  RecordByteOrder(bhCur);
  return std::fwrite(&bhCur, sizeof bhCur, 1, fp) == 1;
}

std::uint64_t ArchiveLength(PZIMOL_INFO pbiInfo) {
  const PZIMOL_FILE_LIST pLast = pbiInfo->pEndEntry;
  const std::uint64_t data = pLast == nullptr ? 0 : std::uint64_t{pLast->ulOffset} + pLast->ulSize;
  return kTableStart + kRecordSize * pbiInfo->ulFiles + data;
}

PZIMOL_INFO CreateArchive(const char* path, std::uint64_t reserve) {
  auto* pbiInfo = static_cast<PZIMOL_INFO>(std::calloc(1, sizeof(ZIMOL_INFO)));
  if (pbiInfo == nullptr) return nullptr;
  int err = 0;
  std::unique_ptr<ArchiveWriter> writer = ArchiveWriter::Create(path, reserve, &err);
  if (!writer) {
    std::free(pbiInfo);
    errno = err;
    return nullptr;
  }
  pbiInfo->fpZimolFile = writer->Stream();
  pbiInfo->ullArchiveDevice = writer->NewFileId().device;
  pbiInfo->ullArchiveInode = writer->NewFileId().inode;
  pbiInfo->pWriter = writer.release();
  return pbiInfo;
}

int FinishArchive(PZIMOL_INFO pbiInfo) {
  ArchiveWriter* writer = pbiInfo->pWriter;
  writer->Compact(pbiInfo);
  std::FILE* fp = pbiInfo->fpZimolFile;
  if (std::fseek(fp, 0, SEEK_SET) != 0 || !PutHeader(fp, *pbiInfo)) writer->Fail(errno);
  for (PZIMOL_FILE_LIST p = pbiInfo->pBegEntry; p != nullptr; p = p->pNextNode) {
    if (!PutRecord(fp, *p)) writer->Fail(errno);
  }
  const int err = writer->Publish(ArchiveLength(pbiInfo));
  delete writer;
  pbiInfo->pWriter = nullptr;
  pbiInfo->fpZimolFile = nullptr;
  return err;
}

void DiscardArchive(PZIMOL_INFO pbiInfo) {
  if (pbiInfo == nullptr) return;
  delete pbiInfo->pWriter;
  pbiInfo->pWriter = nullptr;
  pbiInfo->fpZimolFile = nullptr;
  ReleaseArchiveInfo(pbiInfo);
}

}  // namespace zimol
