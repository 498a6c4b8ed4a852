#include "gather.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <new>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "archive_writer.h"
#include "record_text.h"
#include "threads.h"

namespace zimol::ops {

namespace {

namespace fs = std::filesystem;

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

Found Look(const std::string& path, bool followLinks) {
  struct stat st {};
  if (::fstatat(AT_FDCWD, path.c_str(), &st, followLinks ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return Missed(errno);
  return Found{0, st.st_mode, st.st_uid, static_cast<std::uint64_t>(st.st_size), IdOfStatus(st)};
}

// Fewer paths than this are looked at on this thread alone.
constexpr std::size_t kLookTogether = 64;

// What look(i) finds for every i below count, several looked at a time by as many
// workers as packing takes: each path's lookup is a system call of its own, the most of
// what gathering costs. What is done with each is done afterwards, in order, on the
// calling thread.
std::vector<Found> LookAll(std::size_t count, const std::function<Found(std::size_t)>& look) {
  std::vector<Found> found(count);
  WorkerPool pool(count >= kLookTogether ? PackWorkers() : 0, PageSize());
  pool.Run(count, [&](std::size_t i, const CopyBuffer&) {
    try {
      found[i] = look(i);
    } catch (const std::bad_alloc&) {
      found[i] = Missed(ENOMEM);
    }
  });
  return found;
}

// 0 when this user may read the file found at path, else why not. Its owner may when the
// owner's read bit is set, whatever access list it has (the owner's entry is those bits):
// no need to ask the system again. Anyone else asks. A file that still cannot be opened
// when it is packed fails the run there.
int ReadError(const std::string& path, const Found& found) {
  static const uid_t user = ::geteuid();
  if (found.uid == user && (found.mode & S_IRUSR) != 0) return 0;
  return ::faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) == 0 ? 0 : errno;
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
    const std::vector<Found> found = LookAll(given.size(), [&](std::size_t i) {
      return given[i].empty() ? Missed(ENOENT) : Look(PathOf(given[i]), true);
    });
    for (std::size_t i = 0; i < given.size(); ++i) Add(given[i], found[i]);
  }

  std::vector<Member>& Members() { return members_; }
  bool Failed() const { return failed_; }
  // Tells of a failure found elsewhere, as of one of its own.
  void Fail(GatherEvent event) {
    report_(event);
    failed_ = true;
  }

 private:
  // One path as the user gave it, and what a look at it found.
  void Add(const std::string& given, const Found& found) {
    std::string shown = ShowName(given);
    if (given.empty()) return Fail(Event(GatherEvent::kEmptyPath, std::move(shown)));
    if (given.find('\0') != std::string::npos) return Fail(Event(GatherEvent::kNulByte, std::move(shown)));
    const std::string base = StoredBase(given);
    if (!base.empty() && Excluded(base)) return;
    // Refused whatever is there: a folder of such a name gives only such names, and ".."
    // would walk a folder above the one meant. An empty name is the folder given.
    if (!base.empty()) {
      if (StoredRefusal why = WhyNotStored(base)) return Refuse(std::move(shown), std::move(why));
    }
    std::string path = PathOf(given);
    if (found.error != 0) return Fail(Event(GatherEvent::kCannotLook, std::move(shown), found.error));
    if (S_ISREG(found.mode)) {
      AddFile(base, std::move(path), shown, found);
    } else if (S_ISDIR(found.mode)) {
      Walk(base, path, shown);
    } else {
      Fail(Event(GatherEvent::kNotFileOrFolder, std::move(shown)));
    }
  }

  void Warn(GatherEvent::Kind kind, const std::string& shown) { report_(Event(kind, shown)); }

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

  static std::string Join(const std::string& folder, std::string_view name) {
    if (folder.empty()) return std::string(name);
    if (folder.back() == '/') return folder + std::string(name);
    return folder + "/" + std::string(name);
  }

  bool IsArchive(const Found& found) const { return request_.archive && found.id == request_.archive; }

  void AddFile(const std::string& name, std::string path, const std::string& shown, const Found& found) {
    if (IsArchive(found)) return Warn(GatherEvent::kIsArchive, shown);
    std::string stored;
    std::string transformed;
    const std::string* named = &name;
    if (request_.transform != nullptr && !request_.transform->Empty()) {
      transformed = request_.transform->Apply(name);
      named = &transformed;
    }
    if (std::optional<GatherEvent> refused = StoreName(*named, request_.charset, &stored)) {
      refused->shown = shown;
      return Fail(std::move(*refused));
    }
    // Found now, so that every file that cannot be read is named before anything is made.
    if (const int err = ReadError(path, found); err != 0) return Fail(Event(GatherEvent::kCannotRead, shown, err));
    members_.push_back(Member{std::move(stored), std::move(path), shown, found.size, found.id});
  }

  struct Folder {
    std::string stored, path, shown;
  };
  // Every regular file under a folder, in the byte order of the stored names. Symbolic
  // links are followed to regular files only; a link to a folder is not walked, so a
  // walk never loops. Other kinds (sockets, pipes, devices) are left out with a warning.
  // The folders are read first, each entry that is no folder by the type its folder
  // gives kept aside; those are looked at together, then taken in the order found.
  void Walk(const std::string& storedRoot, const std::string& pathRoot, const std::string& shownRoot) {
    const std::size_t before = members_.size();
    std::vector<Folder> entries;
    ReadTree(Folder{storedRoot, pathRoot, shownRoot}, &entries);
    const std::vector<Found> found =
        LookAll(entries.size(), [&](std::size_t i) { return Look(entries[i].path, false); });
    for (std::size_t i = 0; i < entries.size(); ++i) WalkEntry(std::move(entries[i]), found[i]);
    std::sort(members_.begin() + static_cast<std::ptrdiff_t>(before), members_.end(),
              [](const Member& a, const Member& b) { return a.stored < b.stored; });
  }

  // Reads every folder under root: its entries that are not excluded and not folders go
  // to *pEntries. An entry whose type the folder does not give is looked at with them.
  void ReadTree(Folder root, std::vector<Folder>* pEntries) {
    std::vector<Folder> pending{std::move(root)};
    while (!pending.empty()) {
      const Folder folder = std::move(pending.back());
      pending.pop_back();
      std::error_code ec;
      fs::directory_iterator it(folder.path, ec);
      for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        Folder entry{Join(folder.stored, name), Join(folder.path, name), Join(folder.shown, ShowName(name))};
        if (Excluded(entry.stored)) continue;
        // The type the folder gives, when it gives one: no look at the entry needed.
        std::error_code typeEc;
        const bool isFolder = !it->is_symlink(typeEc) && it->is_directory(typeEc) && !typeEc;
        (isFolder ? pending : *pEntries).push_back(std::move(entry));
      }
      if (ec) Fail(Event(GatherEvent::kCannotReadFolder, folder.shown, ec.value()));
    }
  }

  void WalkEntry(Folder entry, Found found) {
    if (found.error != 0) return Fail(Event(GatherEvent::kCannotLook, entry.shown, found.error));
    if (S_ISDIR(found.mode)) return Walk(entry.stored, entry.path, entry.shown);
    if (S_ISLNK(found.mode)) {
      found = Look(entry.path, true);
      if (found.error != 0 || !S_ISREG(found.mode)) return Warn(GatherEvent::kLinkToNoFile, entry.shown);
    }
    if (!S_ISREG(found.mode)) return Warn(GatherEvent::kNotRegular, entry.shown);
    AddFile(entry.stored, std::move(entry.path), entry.shown, found);
  }

  const GatherRequest& request_;
  const GatherReport& report_;
  std::vector<Member> members_;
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

std::optional<GatherEvent> StoreName(const std::string& name, const Charset* charset, std::string* pStored) {
  if (StoredRefusal why = WhyNotStored(name)) {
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

std::optional<std::vector<Member>> GatherMembers(const GatherRequest& request, const GatherReport& report) {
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
  if (!request.finalChecks) return std::move(gatherer.Members());
  std::vector<Member> members = StoredOnce(gatherer.Members(), report);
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
    for (const char c : std::string_view(buf.data(), n)) {
      if (c == end) {
        TakeEntry(entry, bNull, pPaths);
      } else {
        entry += c;
      }
    }
  } while (n == buf.size());
  const int err = errno;
  if (!bStdin) ::close(fd);
  if (err != 0) return err;
  TakeEntry(entry, bNull, pPaths);
  return 0;
}

std::vector<Member> StoredOnce(std::vector<Member>& members, const GatherReport& report) {
  std::unordered_map<std::string_view, bool> warned;  // every name seen: warned of yet?
  warned.reserve(members.size());
  std::vector<bool> repeated(members.size(), false);
  for (std::size_t i = 0; i < members.size(); ++i) {
    const auto [it, fresh] = warned.try_emplace(members[i].stored, false);
    if (fresh) continue;
    repeated[i] = true;
    if (!std::exchange(it->second, true)) report(Event(GatherEvent::kGivenTwice, ShowName(it->first)));
  }
  std::vector<Member> once;
  once.reserve(members.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (!repeated[i]) once.push_back(std::move(members[i]));
  }
  return once;
}

std::string ExtractedName(const Member& member, const Charset* charset) {
  return TakenName(member.stored, charset).value_or(member.stored);
}

bool TreeSound(const std::vector<Member>& members, const Charset* charset, const GatherReport& report) {
  MemberTree tree;
  bool sound = true;
  for (const Member& m : members) {
    const Placed placed = tree.Add(ExtractedName(m, charset), 0, 0, true);
    if (placed.ok()) continue;
    GatherEvent event = Event(GatherEvent::kInTheWay, m.shown);
    event.placed = placed;
    report(event);
    sound = false;
  }
  return sound;
}

std::uint64_t DataBytes(std::uint64_t carried, const std::vector<Member>& members) {
  std::uint64_t data = carried;
  for (const Member& m : members) data = m.size > UINT64_MAX - data ? UINT64_MAX : data + m.size;
  return data;
}

bool WithinLimit(std::uint64_t count, std::uint64_t data) {
  const std::uint64_t table = RecordPosition(count);
  return data <= ZIMOL_MAX_ARCHIVE_SIZE && table + data <= ZIMOL_MAX_ARCHIVE_SIZE;
}

}  // namespace zimol::ops
