#include "compare.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string_view>
#include <utility>

#include "fileio.h"
#include "member_names.h"
#include "threads.h"

namespace zimol {

namespace {

// The members compared at once, at most: enough that every thread has some, few enough
// that the batch's records and names stay small.
constexpr std::size_t kBatch = 512;
// The folders a batch may hold open; with those kept from the batch before, twice that
// many descriptors at most.
constexpr std::size_t kFoldersAtOnce = 64;

// The folders the members lie in, by their paths, each walked once from the nearest one
// open already; one that cannot be had is kept too, with why, for the members after it.
// Used on the calling thread only; the workers read the descriptors it hands out, which
// stay open until the batch that uses them is done (Trim).
class FolderCache {
 public:
  explicit FolderCache(int root) : root_(root) {}

  // The folder at a member's folder path ("" is the root): ok(), with its descriptor, or why not.
  FolderResult Get(const std::string& path) {
    if (path.empty()) {
      FolderResult r;
      r.fd = root_;
      return r;
    }
    if (const auto it = open_.find(path); it != open_.end()) return Touch(it->second).result;
    int from = root_;
    FolderStart start;
    for (std::size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0;
         slash = path.rfind('/', slash - 1)) {
      const auto near = open_.find(std::string_view(path).substr(0, slash));
      if (near == open_.end()) continue;
      // Under a folder that cannot be had, nothing can, for the same reason.
      if (!near->second.result.ok()) return Keep(path, near->second.result).result;
      from = near->second.result.fd;
      start.walked = slash + 1;
      break;
    }
    const FolderResult r = OpenFolder(from, path, false, start);
    return Keep(path, r).result;
  }
  // The folders got since the last Trim.
  std::size_t Touched() const { return touched_; }
  // Once the members that use them are done: lets go of the folders the last batch did
  // not use, when more than a batch's worth are kept.
  void Trim() {
    if (open_.size() > kFoldersAtOnce) {
      for (auto it = open_.begin(); it != open_.end();) it = it->second.batch != batch_ ? open_.erase(it) : ++it;
    }
    ++batch_;
    touched_ = 0;
  }

 private:
  struct Entry {
    FolderResult result;
    Fd own;  // result.fd, where it is not the root
    std::uint64_t batch = 0;
  };
  Entry& Touch(Entry& e) {
    if (e.batch != batch_) {
      e.batch = batch_;
      ++touched_;
    }
    return e;
  }
  Entry& Keep(const std::string& path, FolderResult r) {
    Entry& e = open_[path];
    if (r.ok()) {
      if (r.fd != root_) e.own.reset(r.fd);
    } else {
      r.fd = -1;
    }
    e.result = std::move(r);
    return Touch(e);
  }

  int root_;
  std::map<std::string, Entry, std::less<>> open_;
  std::uint64_t batch_ = 1;
  std::size_t touched_ = 0;
};

Comparison Found(Comparison::Verdict verdict, int error = 0) {
  Comparison c;
  c.verdict = verdict;
  c.error = error;
  return c;
}

// A chunk of the member's data could not be had.
Comparison ArchiveFailed(const CopyResult& r) {
  if (r.status == CopyResult::kBehind) return Found(Comparison::kBehind);
  return Found(Comparison::kArchiveUnreadable, r.status == CopyResult::kReadError ? r.error : 0);
}

// One member on its way: what the calling thread found of it, and, where its file is to
// be read, where that is.
struct Job {
  Member member;
  Comparison result;
  bool read = false;  // its file is compared by CompareFile
  int dirFd = -1;
  std::string leaf;
};

class Comparer {
 public:
  Comparer(PZIMOL_INFO info, const CompareSetup& setup) : info_(info), setup_(setup), folders_(setup.root) {}

  CompareEnd Run(const CompareSink& sink) {
    std::uint64_t members = 0;
    std::uint64_t bytes = 0;
    BuildTree(&members, &bytes);
    if (sink.counted) sink.counted(members, bytes);

    MemberCursor cursor(info_, Setup());
    // A stream gives its data once, in order: its members are read on this thread.
    WorkerPool pool(IsStream(info_) ? 0 : setup_.workers);
    std::vector<Job> jobs(kBatch);
    std::uint32_t turn = 0;
    for (bool more = true; more;) {
      std::size_t n = 0;
      while (n < kBatch && folders_.Touched() < kFoldersAtOnce) {
        if (!cursor.Next(&jobs[n].member)) {
          more = false;
          break;
        }
        Prepare(&jobs[n], turn++);
        ++n;
      }
      pool.Run(n, [&](std::size_t i, const CopyBuffer& buf) {
        Job& job = jobs[i];
        if (job.read) job.result = CompareFile(info_, job.member.record, job.dirFd, job.leaf, buf);
      });
      if (sink.member) {
        for (std::size_t i = 0; i < n; ++i) sink.member(jobs[i].member, jobs[i].result);
      }
      folders_.Trim();
    }
    return {cursor.End(), cursor.Missing()};
  }

 private:
  CursorSetup Setup() const {
    CursorSetup s;
    s.charset = setup_.charset;
    s.select = setup_.select;
    s.order = MemberOrder::kAsRead;
    return s;
  }

  // The tree of the members selected, each placed under its turn in the order they are
  // given, so that the one kept at a path is known by it.
  void BuildTree(std::uint64_t* members, std::uint64_t* bytes) {
    MemberCursor cursor(info_, Setup());
    Member m;
    for (std::uint32_t turn = 0; cursor.Next(&m); ++turn) {
      ++*members;
      *bytes += m.record.ulSize;
      if (m.unconverted) continue;
      static_cast<void>(tree_.Add(m.Name(), turn, 0, DataInArchive(info_, m.record.ulOffset, m.record.ulSize)));
    }
    tree_.Seal();
  }

  // What can be told of a member before its file is read; where it is to be read, its
  // folder opened.
  void Prepare(Job* job, std::uint32_t turn) {
    const Member& m = job->member;
    job->result = Comparison{};
    job->read = false;
    if (m.unconverted) {
      job->result.verdict = Comparison::kUnconverted;
      return;
    }
    Placed kept = tree_.Kept(m.Name(), turn);
    if (kept.status == Placed::kRefused || kept.status == Placed::kNotFolder) {
      job->result.verdict = Comparison::kLeftOut;
      job->result.placed = std::move(kept);
      return;
    }
    if (!DataInArchive(info_, m.record.ulOffset, m.record.ulSize)) {
      job->result.verdict = Comparison::kNotInArchive;
      return;
    }
    if (kept.status == Placed::kReplaced) {
      job->result.verdict = Comparison::kReplaced;
      return;
    }
    if (kept.status != Placed::kAdded) {
      job->result.verdict = Comparison::kLeftOut;
      job->result.placed = std::move(kept);
      return;
    }
    const std::string path = MemberPath(m.Name());
    const PathParts parts = SplitPath(path);
    FolderResult folder = folders_.Get(std::string(parts.folder));
    if (!folder.ok()) {
      if (folder.why == FolderResult::kCannotOpen && folder.error == ENOENT) {
        job->result.verdict = Comparison::kMissing;
      } else {
        job->result.verdict = Comparison::kNoFolder;
        job->result.folder = std::move(folder);
      }
      return;
    }
    job->read = true;
    job->dirFd = folder.fd;
    job->leaf.assign(parts.leaf);
  }

  PZIMOL_INFO info_;
  const CompareSetup& setup_;
  MemberTree tree_;
  FolderCache folders_;
};

}  // namespace

Comparison CompareFile(PZIMOL_INFO info, const ZIMOL_HEADER& record, int dirFd, const std::string& leaf,
                       const CopyBuffer& buf) {
  // Looked at first, without opening: a pipe or a device in its place is never opened.
  struct stat st {};
  if (::fstatat(dirFd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Found(Comparison::kMissing) : Found(Comparison::kCannotRead, errno);
  }
  if (S_ISLNK(st.st_mode)) return Found(Comparison::kSymbolicLink);
  if (!S_ISREG(st.st_mode)) return Found(Comparison::kNotRegular);
  const std::uint64_t size = record.ulSize;
  if (static_cast<std::uint64_t>(st.st_size) != size) return Found(Comparison::kSizeDiffers);
  if (!buf) return Found(Comparison::kCannotRead, ENOMEM);
  // What is opened is what was looked at, or the difference shows: never through a link,
  // never waiting on a pipe that took its place meanwhile.
  const Fd fd(OpenAt(dirFd, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP) return Found(Comparison::kSymbolicLink);
    return errno == ENOENT ? Found(Comparison::kMissing) : Found(Comparison::kCannotRead, errno);
  }
  if (::fstat(fd.get(), &st) != 0) return Found(Comparison::kCannotRead, errno);
  if (!S_ISREG(st.st_mode)) return Found(Comparison::kNotRegular);
  if (static_cast<std::uint64_t>(st.st_size) != size) return Found(Comparison::kSizeDiffers);

  const std::size_t half = buf.size() / 2;
  char* const file = buf.data();
  char* const data = buf.data() + half;
  for (std::uint64_t done = 0; done < size;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, half));
    errno = 0;
    if (ReadAll(fd.get(), file, want) < want) {
      // Shorter now than it was a moment ago, or unreadable.
      return errno != 0 ? Found(Comparison::kCannotRead, errno) : Found(Comparison::kSizeDiffers);
    }
    // Inside the member's data, which DataInArchive found to end below 4 GiB: the offset
    // of the chunk is a 32-bit one.
    const auto offset = static_cast<ULONG>(record.ulOffset + done);
    if (const CopyResult r = ReadData(info, offset, static_cast<ULONG>(want), data); !r.ok()) return ArchiveFailed(r);
    if (std::memcmp(file, data, want) != 0) return Found(Comparison::kContentsDiffer);
    done += want;
  }
  return Found(Comparison::kSame);
}

CompareEnd CompareMembers(PZIMOL_INFO info, const CompareSetup& setup, const CompareSink& sink) {
  Comparer comparer(info, setup);
  return comparer.Run(sink);
}

}  // namespace zimol
