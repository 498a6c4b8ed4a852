#include "gather.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <cerrno>
#include <new>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "archive_writer.h"
#include "record_text.h"
#include "threads.h"

namespace zimol::ops {

namespace {

// What a look at one path found: what gathering needs of its status.
struct Found {
  int error = 0;  // errno of a look that failed
  mode_t mode = 0;
  uid_t uid = 0;
  std::uint64_t size = 0;
  FileId id;
};

Found Missed(int error) {
  Found found;
  found.error = error;
  return found;
}

Found Look(const char* path, bool followLinks) {
  struct stat st {};
  if (::fstatat(AT_FDCWD, path, &st, followLinks ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return Missed(errno);
  return Found{0, st.st_mode, st.st_uid, static_cast<std::uint64_t>(st.st_size), IdOfStatus(st)};
}

// Fewer paths than this are looked at on this thread alone.
constexpr std::size_t kLookTogether = 64;

// What look(i) finds for every i below count, told to put(i, found), several looked at a
// time by as many workers as packing takes: each path's lookup is a system call of its
// own, the most of what gathering costs. What is done with each is done afterwards, in
// order, on the calling thread.
template <class Look, class Put>
void LookAll(std::size_t count, const Look& look, const Put& put) {
  WorkerPool pool(count >= kLookTogether ? PackWorkers() : 0, PageSize());
  pool.Run(count, [&](std::size_t i, const CopyBuffer&) {
    Found found;
    try {
      found = look(i);
    } catch (const std::bad_alloc&) {
      found = Missed(ENOMEM);
    }
    put(i, found);
  });
}

// Tells put(name, type) of each entry of the folder at path but "." and "..", in the
// order the folder gives them, with the type it gives (DT_UNKNOWN where it gives none).
// 0, or the errno of an open or read that failed.
template <class Put>
int ReadFolder(const std::string& path, const Put& put) {
  const int fd = OpenAt(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd), ::closedir);
  if (!dir) {
    const int err = errno;
    ::close(fd);
    return err;
  }
  int err = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      err = errno;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    put(name, entry->d_type);
  }
  return err;
}

// 0 when this user may read the file found at path, else why not. Its owner may when the
// owner's read bit is set, whatever access list it has (the owner's entry is those bits):
// no need to ask the system again. Anyone else asks. A file that still cannot be opened
// when it is packed fails the run there.
int ReadError(const char* path, const Found& found) {
  static const uid_t user = ::geteuid();
  if (found.uid == user && (found.mode & S_IRUSR) != 0) return 0;
  return ::faccessat(AT_FDCWD, path, R_OK, AT_EACCESS) == 0 ? 0 : errno;
}

GatherEvent Event(GatherEvent::Kind kind, std::string shown, int error = 0) {
  GatherEvent event;
  event.kind = kind;
  event.shown = std::move(shown);
  event.error = error;
  return event;
}

// Everything the gathering step finds out, and whether anything failed.
class Gatherer {
 public:
  Gatherer(const GatherRequest& request, const GatherReport& report) : request_(request), report_(report) {}

  // The paths as the user gave them, from the command line or a list file, in order.
  void AddAll(const std::vector<std::string>& given) {
    std::vector<Found> found(given.size());
    LookAll(
        given.size(),
        [&](std::size_t i) { return given[i].empty() ? Missed(ENOENT) : Look(PathOf(given[i]).c_str(), true); },
        [&](std::size_t i, const Found& f) { found[i] = f; });
    for (std::size_t i = 0; i < given.size(); ++i) Add(given[i], found[i]);
  }

  MemberList& Members() { return members_; }
  bool Failed() const { return failed_; }
  // Tells of a failure found elsewhere, as of one of its own.
  void Fail(GatherEvent event) {
    report_(event);
    failed_ = true;
  }

 private:
  // One path as the user gave it, and what a look at it found.
  void Add(const std::string& given, const Found& found) {
    // The path as shown, made only for what is told of it.
    const auto shown = [&given] { return ShowName(given); };
    if (given.empty()) return Fail(Event(GatherEvent::kEmptyPath, shown()));
    if (given.find('\0') != std::string::npos) return Fail(Event(GatherEvent::kNulByte, shown()));
    const std::string base = StoredBase(given);
    if (!base.empty() && Excluded(base)) return;
    // Refused whatever is there: a folder of such a name gives only such names, and ".."
    // would walk a folder above the one meant. An empty name is the folder given.
    if (!base.empty()) {
      if (StoredRefusal why = WhyNotStored(base)) return Refuse(shown(), std::move(why));
    }
    const std::string path = PathOf(given);
    // The path ends with the part given (PathUnder).
    const Root root{base, path.size() - given.size()};
    if (found.error != 0) return Fail(Event(GatherEvent::kCannotLook, shown(), found.error));
    if (S_ISREG(found.mode)) {
      AddFile(base, members_.KeepText(path), root, found, !base.empty());
    } else if (S_ISDIR(found.mode)) {
      Walk(root, path);
    } else {
      Fail(Event(GatherEvent::kNotFileOrFolder, shown()));
    }
  }

  // What the entries under one path given share: its stored name, and where in their
  // paths the part the user gave begins.
  struct Root {
    std::string_view stored;
    std::size_t givenAt;
  };

  // The path as shown: the part of it the user gave.
  static std::string Shown(std::string_view path, const Root& root) { return ShowName(path.substr(root.givenAt)); }

  void Warn(GatherEvent::Kind kind, std::string shown) { report_(Event(kind, std::move(shown))); }

  void Refuse(std::string shown, StoredRefusal why) {
    GatherEvent event = Event(GatherEvent::kRefused, std::move(shown));
    event.refusal = std::move(why);
    Fail(std::move(event));
  }

  bool Excluded(const std::string& stored) const { return request_.excluded && request_.excluded(stored); }

  std::string PathOf(const std::string& given) const { return PathUnder(request_.directory, given); }

  std::string StoredBase(const std::string& given) {
    bool leading = false;
    std::string stored = StoredPath(given, &leading);
    if (leading && !warnedAbsolute_) {
      report_(Event(GatherEvent::kLeadingSlash, {}));
      warnedAbsolute_ = true;
    }
    return stored;
  }

  static std::string Join(std::string_view folder, std::string_view name) {
    std::string joined;
    joined.reserve(folder.size() + 1 + name.size());
    joined.append(folder);
    if (!folder.empty() && folder.back() != '/') joined += '/';
    joined.append(name);
    return joined;
  }

  bool IsArchive(const Found& found) const { return request_.archive && found.id == request_.archive; }

  // A regular file found at `path` (text of the member list) under the stored name
  // `name`, before any transform; `nameSound` when WhyNotStored found nothing against it.
  void AddFile(const std::string& name, const char* path, const Root& root, const Found& found,
               bool nameSound = false) {
    if (IsArchive(found)) return Warn(GatherEvent::kIsArchive, Shown(path, root));
    std::string stored;
    std::string transformed;
    const std::string* named = &name;
    if (request_.transform != nullptr && !request_.transform->Empty()) {
      transformed = request_.transform->Apply(name);
      named = &transformed;
      nameSound = false;
    }
    if (std::optional<GatherEvent> refused = StoreName(*named, request_.charset, &stored, nameSound)) {
      refused->shown = Shown(path, root);
      return Fail(std::move(*refused));
    }
    // Found now, so that every file that cannot be read is named before anything is made.
    if (const int err = ReadError(path, found); err != 0) {
      return Fail(Event(GatherEvent::kCannotRead, Shown(path, root), err));
    }
    members_.AddFile(stored, path, root.givenAt, found.size, found.id);
  }

  // An entry of a folder walked, no folder by the type its folder gives: its path (text
  // of the member list), and what a look at it found.
  struct Entry {
    const char* path;
    Found found;
  };

  // The stored name of an entry under a folder walked, before any transform: the root's,
  // then the parts of its path below the root's.
  static std::string StoredOf(std::string_view path, const Root& root, std::size_t below) {
    return Join(root.stored, path.substr(below));
  }

  // Every regular file under a folder, in the byte order of the stored names. Symbolic
  // links are followed to regular files only; a link to a folder is not walked, so a
  // walk never loops. Other kinds (sockets, pipes, devices) are left out with a warning.
  // The folders are read first, each entry that is no folder by the type its folder
  // gives kept aside, its path kept once in the member list; those are looked at
  // together, then taken in the order found.
  void Walk(const Root& root, const std::string& pathRoot) {
    const std::size_t before = members_.size();
    // Where, in the paths under the root, the parts below it begin.
    const std::size_t below = pathRoot.size() + (pathRoot.back() == '/' ? 0 : 1);
    std::deque<Entry> entries;
    ReadTree(root, pathRoot, below, &entries);
    LookAll(
        entries.size(), [&](std::size_t i) { return Look(entries[i].path, false); },
        [&](std::size_t i, const Found& f) { entries[i].found = f; });
    // Each entry goes once it is taken.
    while (!entries.empty()) {
      const Entry entry = entries.front();
      entries.pop_front();
      WalkEntry(entry, root, below);
    }
    members_.SortFrom(before);
  }

  // Reads every folder under the root: its entries that are not excluded and not folders
  // go to *pEntries. An entry whose type the folder does not give is looked at with them.
  void ReadTree(const Root& root, const std::string& pathRoot, std::size_t below, std::deque<Entry>* pEntries) {
    std::vector<std::string> pending{pathRoot};
    while (!pending.empty()) {
      const std::string folder = std::move(pending.back());
      pending.pop_back();
      const int err = ReadFolder(folder, [&](std::string_view name, unsigned char type) {
        std::string path = Join(folder, name);
        if (Excluded(StoredOf(path, root, below))) return;
        // The type the folder gives; where it gives none, the entry is looked at here.
        bool isFolder = type == DT_DIR;
        if (type == DT_UNKNOWN) {
          struct stat st {};
          isFolder = ::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        if (isFolder) {
          pending.push_back(std::move(path));
        } else {
          pEntries->push_back(Entry{members_.KeepText(path), {}});
        }
      });
      if (err != 0) Fail(Event(GatherEvent::kCannotReadFolder, Shown(folder, root), err));
    }
  }

  void WalkEntry(const Entry& entry, const Root& root, std::size_t below) {
    Found found = entry.found;
    if (found.error != 0) return Fail(Event(GatherEvent::kCannotLook, Shown(entry.path, root), found.error));
    if (S_ISDIR(found.mode)) {
      const std::string stored = StoredOf(entry.path, root, below);
      return Walk(Root{stored, root.givenAt}, entry.path);
    }
    if (S_ISLNK(found.mode)) {
      found = Look(entry.path, true);
      if (found.error != 0 || !S_ISREG(found.mode)) return Warn(GatherEvent::kLinkToNoFile, Shown(entry.path, root));
    }
    if (!S_ISREG(found.mode)) return Warn(GatherEvent::kNotRegular, Shown(entry.path, root));
    AddFile(StoredOf(entry.path, root, below), entry.path, root, found);
  }

  const GatherRequest& request_;
  const GatherReport& report_;
  MemberList members_;
  bool warnedAbsolute_ = false;
  bool failed_ = false;
};

}  // namespace

StoredRefusal WhyNotStored(std::string_view stored) {
  StoredRefusal why;
  if (ExtractsAsStored(stored)) return why;
  why.problem = CheckMemberName(stored);
  if (why.problem != NameProblem::kNone) {
    why.kind = StoredRefusal::kName;
  } else if (stored.find('\\') != std::string_view::npos) {
    why.kind = StoredRefusal::kBackslash;
  } else {
    why.kind = StoredRefusal::kOtherwise;
    why.back = MemberPath(stored);
  }
  return why;
}

std::string PathUnder(const std::string& directory, const std::string& given) {
  if (directory.empty() || given.empty() || given.front() == '/') return given;
  return directory + "/" + given;
}

std::string StoredPath(std::string_view given, bool* pLeadingSlash) {
  std::size_t i = 0;
  while (i < given.size() && given[i] == '/') ++i;
  *pLeadingSlash = i > 0;
  std::string stored;
  while (i < given.size()) {
    std::size_t end = given.find('/', i);
    if (end == std::string_view::npos) end = given.size();
    const std::string_view part = given.substr(i, end - i);
    if (!part.empty() && part != ".") {
      if (!stored.empty()) stored += '/';
      stored += part;
    }
    i = end + 1;
  }
  return stored;
}

std::optional<GatherEvent> StoreName(const std::string& name, const Charset* charset, std::string* pStored,
                                     bool nameSound) {
  if (StoredRefusal why = nameSound ? StoredRefusal{} : WhyNotStored(name)) {
    GatherEvent event = Event(GatherEvent::kRefused, {});
    event.refusal = std::move(why);
    return event;
  }
  // In the code page, with one: the rules hold for the name as it will be read back.
  std::string stored = name;
  if (charset != nullptr) {
    const std::optional<std::string> converted = charset->FromUtf8(name);
    if (!converted) return Event(GatherEvent::kCharsetLacks, {});
    const std::optional<std::string> back = charset->ToUtf8(*converted);
    if (!back || !ExtractsAsStored(*back) || *back != name) return Event(GatherEvent::kCharsetOtherwise, {});
    stored = *converted;
  }
  if (stored.size() > kMaxStoredName) {
    GatherEvent event = Event(GatherEvent::kNameTooLong, {});
    event.bytes = stored.size();
    return event;
  }
  *pStored = std::move(stored);
  return std::nullopt;
}

std::optional<MemberList> GatherMembers(const GatherRequest& request, const GatherReport& report) {
  Gatherer gatherer(request, report);
  std::vector<std::string> listed;
  if (!request.listFile.empty()) {
    if (const int err = ReadListFile(request.listFile, request.nullList, &listed); err != 0) {
      gatherer.Fail(Event(GatherEvent::kCannotReadList, ShowName(request.listFile), err));
    }
  }
  gatherer.AddAll(request.paths);
  gatherer.AddAll(listed);
  if (gatherer.Failed()) return std::nullopt;
  MemberList members = std::move(gatherer.Members());
  if (!request.finalChecks) return members;
  StoredOnce(members, report);
  if (!TreeSound(members, request.charset, report)) return std::nullopt;
  return members;
}

int DirectoryError(const std::string& directory) {
  if (directory.empty()) return 0;
  struct stat st {};
  if (::stat(directory.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

void TakeEntry(std::string& entry, bool bNull, std::vector<std::string>* pPaths) {
  if (!bNull && !entry.empty() && entry.back() == '\r') entry.pop_back();
  if (!entry.empty()) pPaths->push_back(std::move(entry));
  entry.clear();
}

int ReadListFile(const std::string& listFile, bool bNull, std::vector<std::string>* pPaths) {
  const bool bStdin = listFile == "-";
  const int fd = bStdin ? STDIN_FILENO : OpenAt(AT_FDCWD, listFile.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  const char end = bNull ? '\0' : '\n';
  std::string entry;
  std::vector<char> buf(std::size_t{64} << 10);
  std::size_t n = 0;
  do {
    errno = 0;
    n = ReadAll(fd, buf.data(), buf.size());
    // Each entry's bytes are taken a run at a time, up to the next end.
    for (const char* p = buf.data(); p < buf.data() + n;) {
      const std::size_t left = static_cast<std::size_t>(buf.data() + n - p);
      const auto* pEnd = static_cast<const char*>(std::memchr(p, end, left));
      if (pEnd == nullptr) {
        entry.append(p, left);
        break;
      }
      entry.append(p, static_cast<std::size_t>(pEnd - p));
      TakeEntry(entry, bNull, pPaths);
      p = pEnd + 1;
    }
  } while (n == buf.size());
  const int err = errno;
  if (!bStdin) ::close(fd);
  if (err != 0) return err;
  TakeEntry(entry, bNull, pPaths);
  return 0;
}

void StoredOnce(MemberList& members, const GatherReport& report) {
  // Every name seen, by its first member's number + 1 in a table of open addressing,
  // at most half of it taken; whether it was told given twice yet.
  if (members.size() >= UINT32_MAX) throw std::bad_alloc();
  std::size_t slotCount = 16;
  while (slotCount < 2 * members.size()) slotCount *= 2;
  std::vector<std::uint32_t> slots(slotCount, 0);
  std::vector<bool> repeated(members.size(), false);
  std::vector<bool> told(members.size(), false);
  const std::size_t mask = slotCount - 1;
  bool any = false;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const std::string_view stored = members[i].Stored();
    for (std::size_t at = std::hash<std::string_view>{}(stored) & mask;; at = (at + 1) & mask) {
      if (slots[at] == 0) {
        slots[at] = static_cast<std::uint32_t>(i + 1);
        break;
      }
      const std::size_t first = slots[at] - 1;
      if (members[first].Stored() != stored) continue;
      repeated[i] = true;
      any = true;
      if (!told[first]) {
        told[first] = true;
        report(Event(GatherEvent::kGivenTwice, ShowName(stored)));
      }
      break;
    }
  }
  if (any) members.KeepIf([&repeated](std::size_t i) { return !repeated[i]; });
}

MemberTree TreeOfMembers(const MemberList& members, const Charset* charset,
                         const std::function<void(std::size_t i, const Placed& placed)>& told) {
  // Without a code page each name is taken as stored: the tree views it in the list.
  MemberTree tree(charset == nullptr ? MemberTree::Names::kKept : MemberTree::Names::kCopied, members.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    const Placed placed = charset == nullptr ? tree.Add(members[i].Stored(), 0, 0, true)
                                             : tree.Add(ExtractedName(members[i], charset), 0, 0, true);
    if (told) told(i, placed);
  }
  return tree;
}

bool TreeSound(const MemberList& members, const Charset* charset, const GatherReport& report) {
  bool sound = true;
  static_cast<void>(TreeOfMembers(members, charset, [&](std::size_t i, const Placed& placed) {
    if (placed.ok()) return;
    GatherEvent event = Event(GatherEvent::kInTheWay, members[i].Shown());
    event.placed = placed;
    report(event);
    sound = false;
  }));
  return sound;
}

bool WithinLimit(std::uint64_t count, std::uint64_t data) {
  const std::uint64_t table = RecordPosition(count);
  return data <= ZIMOL_MAX_ARCHIVE_SIZE && table + data <= ZIMOL_MAX_ARCHIVE_SIZE;
}

}  // namespace zimol::ops
