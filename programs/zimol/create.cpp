// zimol create: packs files and folders into a new archive through the writer engine
// zimolw uses, so that the same files and header settings give the same bytes.
//
// The run has three steps. First every input is gathered: the PATHs, then the entries
// of -T FILE, each folder walked, each stored name checked against the rules extraction
// keeps (member_names.h), each file's size taken and its right to be read. Then, when
// nothing failed, a name given twice is kept once and the sizes are summed against the
// format's limit. Only then is the archive built, beside its path, and put in place once
// every member is in it. Any input that cannot be packed leaves no archive behind, and an
// earlier one as it was.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "archive.h"
#include "archive_writer.h"
#include "commands.h"
#include "packing.h"
#include "stream_writer.h"
#include "threads.h"
#include "member_names.h"
#include "member_tree.h"
#include "zimol_list.h"

namespace zimol::cli {

namespace {

namespace fs = std::filesystem;

// The longest stored name a file-table record holds, its terminator aside.
constexpr std::size_t kMaxStoredName = sizeof(ZIMOL_HEADER::szFileName) - 1;

// Why a stored name cannot be packed: it would not come back from extraction under the
// same name. Empty for a name that would.
std::string WhyNotStored(std::string_view stored) {
  if (ExtractsAsStored(stored)) return {};
  const NameProblem problem = CheckMemberName(stored);
  if (problem != NameProblem::kNone) return DescribeNameProblem(problem);
  if (stored.find('\\') != std::string_view::npos) return "a name with '\\' that extraction would take as folders";
  return "a name that extraction would give back as '" + ShowName(MemberPath(stored)) + "'";
}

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
// what gathering costs. What is done with each is done afterwards, in order.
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

// Whether this user may read the file found at path. Its owner may when the owner's read
// bit is set, whatever access list it has (the owner's entry is those bits): no need to ask
// the system again. Anyone else asks. A file that still cannot be opened when it is packed
// fails the run there.
bool MayRead(const std::string& path, const Found& found) {
  static const uid_t user = ::geteuid();
  if (found.uid == user && (found.mode & S_IRUSR) != 0) return true;
  return ::faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) == 0;
}

// Everything the gathering step finds out, and whether anything failed.
class Gatherer {
 public:
  Gatherer(std::string directory, std::optional<FileId> archive, const std::vector<std::string>& excludes,
           const Charset* charset)
      : directory_(std::move(directory)), archive_(archive), excluded_(SelectOptions{{}, excludes, false}),
        charset_(charset) {}

  // The paths as the user gave them, from the command line or a list file, in order.
  void AddAll(const std::vector<std::string>& given) {
    const std::vector<Found> found = LookAll(given.size(), [&](std::size_t i) {
      return given[i].empty() ? Missed(ENOENT) : Look(PathOf(given[i]), true);
    });
    for (std::size_t i = 0; i < given.size(); ++i) Add(given[i], found[i]);
  }

  std::vector<Member>& Members() { return members_; }
  bool Failed() const { return failed_; }

 private:
  // One path as the user gave it, and what a look at it found.
  void Add(const std::string& given, const Found& found) {
    const std::string shown = ShowName(given);
    if (given.empty()) return Fail("an empty path, cannot pack");
    if (given.find('\0') != std::string::npos) return Fail(shown + ": a name with a NUL byte, cannot pack");
    const std::string base = StoredBase(given);
    if (!base.empty() && excluded_.Excluded(base)) return;
    // Refused whatever is there: a folder of such a name gives only such names, and ".."
    // would walk a folder above the one meant. An empty name is the folder given.
    if (const std::string why = base.empty() ? "" : WhyNotStored(base); !why.empty()) {
      return Fail(shown + ": " + why + ", cannot pack");
    }
    std::string path = PathOf(given);
    if (found.error != 0) return Fail(shown + ": cannot pack: " + std::strerror(found.error));
    if (S_ISREG(found.mode)) {
      AddFile(base, std::move(path), shown, found);
    } else if (S_ISDIR(found.mode)) {
      Walk(base, path, shown);
    } else {
      Fail(shown + ": not a regular file or a folder, cannot pack");
    }
  }

  // Says what cannot be packed; the run writes nothing.
  void Fail(const std::string& text) {
    Complain("%s", text.c_str());
    failed_ = true;
  }

  // Where a path the user gave is read from: under -C DIR unless it is absolute.
  std::string PathOf(const std::string& given) const {
    if (directory_.empty() || given.front() == '/') return given;
    return directory_ + "/" + given;
  }

  // The stored name of a path as given: "/" between its folders, empty and "."
  // components dropped, a leading "/" removed with one warning for the run.
  std::string StoredBase(const std::string& given) {
    std::size_t i = 0;
    while (i < given.size() && given[i] == '/') ++i;
    if (i > 0 && !warnedAbsolute_) {
      Complain("removing leading '/' from member names");
      warnedAbsolute_ = true;
    }
    std::string stored;
    while (i < given.size()) {
      std::size_t end = given.find('/', i);
      if (end == std::string::npos) end = given.size();
      const std::string_view part(given.data() + i, end - i);
      if (!part.empty() && part != ".") {
        if (!stored.empty()) stored += '/';
        stored += part;
      }
      i = end + 1;
    }
    return stored;
  }

  static std::string Join(const std::string& folder, std::string_view name) {
    if (folder.empty()) return std::string(name);
    if (folder.back() == '/') return folder + std::string(name);
    return folder + "/" + std::string(name);
  }

  bool IsArchive(const Found& found) const { return archive_ && found.id == archive_; }

  void AddFile(const std::string& name, std::string path, const std::string& shown, const Found& found) {
    if (IsArchive(found)) {
      Complain("%s: is the archive itself, left out", shown.c_str());
      return;
    }
    if (const std::string why = WhyNotStored(name); !why.empty()) {
      return Fail(shown + ": " + why + ", cannot pack");
    }
    // In the code page, with --charset: the rules hold for the name as it will be read back.
    std::string stored = name;
    if (charset_ != nullptr) {
      const std::optional<std::string> converted = charset_->FromUtf8(name);
      if (!converted) return Fail(shown + ": a character " + charset_->Name() + " lacks, cannot pack");
      const std::optional<std::string> back = charset_->ToUtf8(*converted);
      if (!back || !ExtractsAsStored(*back) || *back != name) {
        return Fail(shown + ": a name " + charset_->Name() + " gives back otherwise, cannot pack");
      }
      stored = *converted;
    }
    if (stored.size() > kMaxStoredName) {
      return Fail(shown + ": a stored name of " + std::to_string(stored.size()) + " bytes, at most " +
                  std::to_string(kMaxStoredName) + ", cannot pack");
    }
    // Found now, so that every file that cannot be read is named before anything is made.
    if (!MayRead(path, found)) {
      return Fail(shown + ": cannot open: " + std::strerror(errno));
    }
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
        if (excluded_.Excluded(entry.stored)) continue;
        // The type the folder gives, when it gives one: no look at the entry needed.
        std::error_code typeEc;
        const bool isFolder = !it->is_symlink(typeEc) && it->is_directory(typeEc) && !typeEc;
        (isFolder ? pending : *pEntries).push_back(std::move(entry));
      }
      if (ec) Fail(folder.shown + ": cannot read the folder: " + ec.message());
    }
  }

  void WalkEntry(Folder entry, Found found) {
    if (found.error != 0) return Fail(entry.shown + ": cannot pack: " + std::strerror(found.error));
    if (S_ISDIR(found.mode)) return Walk(entry.stored, entry.path, entry.shown);
    if (S_ISLNK(found.mode)) {
      found = Look(entry.path, true);
      if (found.error != 0 || !S_ISREG(found.mode)) {
        Complain("%s: a symbolic link to no regular file, left out", entry.shown.c_str());
        return;
      }
    }
    if (!S_ISREG(found.mode)) {
      Complain("%s: not a regular file, left out", entry.shown.c_str());
      return;
    }
    AddFile(entry.stored, std::move(entry.path), entry.shown, found);
  }

  std::string directory_;
  std::optional<FileId> archive_;
  Selection excluded_;
  const Charset* charset_;
  std::vector<Member> members_;
  bool warnedAbsolute_ = false;
  bool failed_ = false;
};

// A name given twice (the same stored name, as "x x" or "dir dir/a") is stored once, at
// its first place, with one warning: extraction would give back only one of them.
std::vector<Member> StoredOnce(std::vector<Member>& members) {
  std::unordered_map<std::string_view, bool> warned;  // every name seen: warned of yet?
  warned.reserve(members.size());
  std::vector<bool> repeated(members.size(), false);
  for (std::size_t i = 0; i < members.size(); ++i) {
    const auto [it, fresh] = warned.try_emplace(members[i].stored, false);
    if (fresh) continue;
    repeated[i] = true;
    if (!std::exchange(it->second, true)) Complain("%s: given twice, stored once", ShowName(it->first).c_str());
  }
  std::vector<Member> once;
  once.reserve(members.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (!repeated[i]) once.push_back(std::move(members[i]));
  }
  return once;
}

// Every member placed in the tree extraction makes, in order: false, after naming each,
// when one would not come back (a file where another's path needs a folder, a folder of
// the other's name, a part too long for the system).
bool TreeSound(const std::vector<Member>& members, const Charset* charset) {
  MemberTree tree;
  bool sound = true;
  for (const Member& m : members) {
    const Placed placed = tree.Add(ExtractedName(m, charset), 0, 0, true);
    if (placed.ok()) continue;
    Complain("%s: %s, cannot pack", m.shown.c_str(), DescribePlaced(placed).c_str());
    sound = false;
  }
  return sound;
}

// An entry of a list file, ended: without bNull, a carriage return before the line end
// goes with it. An empty entry names nothing.
void TakeEntry(std::string& entry, bool bNull, std::vector<std::string>* pPaths) {
  if (!bNull && !entry.empty() && entry.back() == '\r') entry.pop_back();
  if (!entry.empty()) pPaths->push_back(std::move(entry));
  entry.clear();
}

// Reads the paths of a list file; "-" is standard input. An entry is a path as it stands,
// blanks and all, ended by a line end ("\n" or "\r\n") or, with bNull, by a NUL byte; an
// empty entry names nothing. False, after saying why, when the file cannot be read whole.
bool ReadListFile(const std::string& listFile, bool bNull, std::vector<std::string>* pPaths) {
  const bool bStdin = listFile == "-";
  const std::string shown = bStdin ? "from standard input" : ShowName(listFile);
  const int fd = bStdin ? STDIN_FILENO : OpenAt(AT_FDCWD, listFile.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Complain("cannot read the list %s: %s", shown.c_str(), std::strerror(errno));
    return false;
  }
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
  if (err != 0) {
    Complain("cannot read the list %s: %s", shown.c_str(), std::strerror(err));
    return false;
  }
  TakeEntry(entry, bNull, pPaths);
  return true;
}

// The archive's file name without its folder.
std::string BaseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The longest text the header's name field holds, its terminator aside.
constexpr std::size_t kMaxHeaderName = sizeof(ZIMOL_INFO::szArchiveName) - 1;

// The text cut to at most `limit` bytes at the end of a character: a UTF-8 sequence is
// never cut in two (a byte that is no part of one counts as one).
std::string CutAtCharacter(std::string_view text, std::size_t limit) {
  std::size_t end = 0;
  while (end < text.size()) {
    const std::size_t next = end + DecodeUtf8(text, end).length;
    if (next > limit) break;
    end = next;
  }
  return std::string(text.substr(0, end));
}

const char* Reason(int error, const char* otherwise) { return error != 0 ? std::strerror(error) : otherwise; }

// Says why an input was not packed; false for an input left out without failing.
bool ReportLeftOut(const Member& m, const PackOutcome& outcome) {
  const char* shown = m.shown.c_str();
  switch (outcome.status) {
    case PackOutcome::kAdded:
      return true;
    case PackOutcome::kIsArchive:
      Complain("%s: is the archive itself, left out", shown);
      return true;
    case PackOutcome::kTooLarge:
      Complain("%s: the archive would pass 4294967295 bytes: cannot pack", shown);
      break;
    case PackOutcome::kCannotOpen:
      Complain("%s: cannot open: %s", shown, Reason(outcome.error, "not a regular file"));
      break;
    case PackOutcome::kShortRead:
      Complain("%s: cannot read: %s", shown, Reason(outcome.error, "it yields fewer bytes than its size"));
      break;
    case PackOutcome::kNoMemory:
      Complain("%s: not enough memory", shown);
      break;
  }
  return false;
}

// What packing tells, member by member: -v lines, complaints and the progress line.
class CreateReport {
 public:
  CreateReport(const std::vector<Member>& members, bool verbose, Progress& progress)
      : members_(members), verbose_(verbose), progress_(progress) {}

  void operator()(std::size_t i, const PackOutcome& outcome) {
    const Member& m = members_[i];
    if (outcome.status == PackOutcome::kAdded) {
      ++added_;
      if (verbose_) PrintLine(ShowName(m.stored));
    } else if (!ReportLeftOut(m, outcome)) {
      failed_ = true;
    }
    progress_.Advance(outcome.size);
  }
  bool Failed() const { return failed_; }
  std::size_t Added() const { return added_; }

 private:
  const std::vector<Member>& members_;
  bool verbose_;
  Progress& progress_;
  std::size_t added_ = 0;
  bool failed_ = false;
};

struct DiscardHandle {
  void operator()(PZIMOL_INFO p) const { DiscardArchive(p); }
};
using ArchiveHandle = std::unique_ptr<ZIMOL_INFO, DiscardHandle>;

bool CheckDirectory(const std::string& directory) {
  if (directory.empty()) return true;
  struct stat st {};
  const int err = ::stat(directory.c_str(), &st) != 0 ? errno : S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (err == 0) return true;
  Complain("%s: cannot take paths from it: %s", ShowName(directory).c_str(), std::strerror(err));
  return false;
}

// True for an archive that is written as a stream: "-" (standard output), a pipe, a
// FIFO, a device.
bool IsStreamTarget(const std::string& archive) {
  if (archive == "-") return true;
  struct stat st {};
  return ::stat(archive.c_str(), &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISSOCK(st.st_mode));
}

// The archive of the members to a stream: header and table first, then the data. The
// exit status.
int BuildStream(const std::string& archive, const HeaderFields& header, const std::vector<Member>& members,
                bool verbose, Progress& progress) {
  const bool toStdout = archive == "-";
  const std::string shown = toStdout ? std::string("standard output") : ShowName(archive);
  const int fd = toStdout ? STDOUT_FILENO : OpenAt(AT_FDCWD, archive.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    Complain("cannot write %s: %s", shown.c_str(), std::strerror(errno));
    return kExitFailed;
  }
  ZIMOL_INFO info{};
  SetHeader(header, &info);
  std::vector<StreamMember> stream;
  stream.reserve(members.size());
  for (const Member& m : members) stream.push_back({m.stored.c_str(), m.path.c_str(), m.size});
  bool unsound = false;
  // Standard output holds the archive: -v names the members on standard error.
  const int err = WriteArchiveStream(fd, info, stream, [&](std::size_t i, const StreamOutcome& o) {
    const Member& m = members[i];
    progress.Advance(o.size);
    if (o.status == StreamOutcome::kWritten) {
      if (verbose) Complain("%s", ShowName(m.stored).c_str());
      return;
    }
    unsound = true;
    const std::string why = o.status == StreamOutcome::kCannotOpen ? std::string("it cannot be opened any more: ") +
                                                                         std::strerror(o.error)
                                                                   : std::string("its size changed while it was packed");
    Complain("%s: %s: the archive written to %s is unsound", m.shown.c_str(), why.c_str(), shown.c_str());
  });
  if (!toStdout && ::close(fd) != 0 && err == 0) {
    Complain("cannot write %s: %s", shown.c_str(), std::strerror(errno));
    return kExitFailed;
  }
  if (err != 0) {
    Complain("cannot write %s: %s", shown.c_str(), std::strerror(err));
    return kExitFailed;
  }
  return unsound ? kExitFailed : kExitOk;
}

}  // namespace

void SetHeader(const HeaderFields& header, ZIMOL_INFO* pInfo) {
  pInfo->usArchiveVersion = header.version;
  pInfo->usProductNumber = header.productNumber;
  CopyString(pInfo->szArchiveName, header.name.c_str());
  CopyString(pInfo->szProductName, header.productName.c_str());
  CopyString(pInfo->szArchiveDesc, header.description.c_str());
}

bool RefusedTerminal(const std::string& archive) {
  if (archive != "-" || ::isatty(STDOUT_FILENO) != 1) return false;
  Complain("refusing to write the archive to a terminal");
  return true;
}

std::optional<std::vector<Member>> GatherMembers(const CreateOptions& options, const Charset* charset,
                                                 std::optional<FileId> archive) {
  if (!CheckDirectory(options.directory)) return std::nullopt;
  std::vector<std::string> listed;
  const bool listRead = options.listFile.empty() || ReadListFile(options.listFile, options.nullList, &listed);

  Gatherer gatherer(options.directory, archive, options.excludes, charset);
  gatherer.AddAll(options.paths);
  gatherer.AddAll(listed);
  if (gatherer.Failed() || !listRead) {
    Complain("%s: not written", ShowName(options.archive).c_str());
    return std::nullopt;
  }
  std::vector<Member> members = StoredOnce(gatherer.Members());
  if (!TreeSound(members, charset)) {
    Complain("%s: not written", ShowName(options.archive).c_str());
    return std::nullopt;
  }
  return members;
}

std::string ExtractedName(const Member& member, const Charset* charset) {
  if (charset == nullptr) return member.stored;
  const std::optional<std::string> name = charset->ToUtf8(member.stored);
  return name ? *name : member.stored;
}

std::optional<std::uint64_t> DataBytes(std::uint64_t count, std::uint64_t carried, const std::vector<Member>& members,
                                       const std::string& archive) {
  std::uint64_t data = carried;
  for (const Member& m : members) data = m.size > UINT64_MAX - data ? UINT64_MAX : data + m.size;
  const std::uint64_t table = ZIMOL_TABLE_POS + std::uint64_t{ZIMOL_RECORD_SIZE} * count;
  if (data <= ZIMOL_MAX_ARCHIVE_SIZE && table + data <= ZIMOL_MAX_ARCHIVE_SIZE) return data;
  Complain("%s: %llu member%s of %llu bytes would pass the archive's limit of 4294967295 bytes, not written",
           ShowName(archive).c_str(), static_cast<unsigned long long>(count), count == 1 ? "" : "s",
           static_cast<unsigned long long>(data));
  return std::nullopt;
}

std::optional<HeaderFields> FieldsOf(const HeaderOptions& options, const std::string& archive,
                                     const HeaderFields* base) {
  HeaderFields f;
  if (base != nullptr) f = *base;
  if (options.nameGiven) {
    f.name = options.name;
  } else if (base == nullptr && archive != "-") {
    // The header's name is only a label: a file name too long for it is cut, with a note.
    f.name = BaseName(archive);
    if (f.name.size() > kMaxHeaderName) {
      f.name = CutAtCharacter(f.name, kMaxHeaderName);
      Complain("the archive's name is cut to %zu bytes for its header: %s", kMaxHeaderName, ShowName(f.name).c_str());
    }
  }
  if (options.versionGiven) f.version = static_cast<USHORT>(options.version);
  if (options.productNumberGiven) f.productNumber = static_cast<USHORT>(options.productNumber);
  if (options.productNameGiven) f.productName = options.productName;
  if (options.descriptionGiven) f.description = options.description;
  if (f.name.size() > kMaxHeaderName) {
    Complain("the archive's name %s is longer than %zu bytes", ShowName(f.name).c_str(), kMaxHeaderName);
    return std::nullopt;
  }
  return f;
}

int BuildArchive(const std::string& archive, const HeaderFields& header, Contents& contents, bool verbose,
                 const CommonOptions& common) {
  const std::string shown = ShowName(archive);
  if (contents.carried + contents.members.size() == 0) {
    Complain("%s: nothing to pack, not written", shown.c_str());
    return kExitFailed;
  }
  // The members carried over and the files packed after them make one job.
  Progress progress(!common.noProgress, contents.carried + contents.members.size(), contents.dataBytes);
  if (contents.carried == 0 && IsStreamTarget(archive)) {
    return BuildStream(archive, header, contents.members, verbose, progress);
  }
  CreateFailure failure;
  ArchiveHandle info(CreateArchive(archive.c_str(), contents.carried + contents.members.size(), &failure));
  if (!info) {
    // A file there that may not be written cannot be opened as the archive: as tar has it.
    Complain("cannot %s %s: %s", failure.readOnly ? "write" : "create", shown.c_str(), std::strerror(failure.error));
    return failure.readOnly ? kExitUsage : kExitFailed;
  }
  SetHeader(header, info.get());
  if (contents.source) {
    const CarryReport told = [&progress](std::uint64_t members, std::uint64_t bytes) {
      progress.Reach(members, bytes);
    };
    if (const int err = WriterOf(info.get())->Carry(info.get(), contents.carriedFd, contents.source, told); err != 0) {
      Complain("cannot write %s: %s", shown.c_str(), std::strerror(err));
      return kExitFailed;
    }
  }

  std::vector<PackInput> inputs;
  inputs.reserve(contents.members.size());
  for (const Member& m : contents.members) inputs.push_back({m.stored.c_str(), m.path.c_str(), m.id, m.size});
  CreateReport report(contents.members, verbose, progress);
  WriterOf(info.get())->Pack(info.get(), inputs, PackWorkers(), std::ref(report));
  progress.Finish();
  if (report.Failed()) {
    Complain("%s: not written", shown.c_str());
    return kExitFailed;
  }
  if (const int err = FinishArchive(info.get()); err != 0) {
    Complain("cannot write %s: %s", shown.c_str(), std::strerror(err));
    return kExitFailed;
  }
  return kExitOk;
}

int RunCreate(const CreateOptions& options, const CommonOptions& common) {
  if (options.archive.empty()) {
    Complain("create: an empty ARCHIVE path");
    return kExitUsage;
  }
  if (options.paths.empty() && options.listFile.empty()) {
    Complain("create: no PATH and no -T FILE, nothing to pack");
    return kExitUsage;
  }
  if (RefusedTerminal(options.archive)) return kExitUsage;
  const std::optional<HeaderFields> header = FieldsOf(options.header, options.archive, nullptr);
  if (!header) return kExitUsage;
  std::unique_ptr<Charset> charset;
  if (!OpenCharsetOrSay(options.charset, &charset)) return kExitUsage;
  // The earlier file at the archive's path is never packed.
  std::optional<FileId> earlier;
  if (struct stat st {}; options.archive != "-" && ::stat(options.archive.c_str(), &st) == 0) earlier = IdOfStatus(st);
  std::optional<std::vector<Member>> members = GatherMembers(options, charset.get(), earlier);
  if (!members) return kExitFailed;
  Contents contents;
  contents.members = std::move(*members);
  const std::optional<std::uint64_t> data = DataBytes(contents.members.size(), 0, contents.members, options.archive);
  if (!data) return kExitFailed;
  contents.dataBytes = *data;
  return BuildArchive(options.archive, *header, contents, options.verbose, common);
}

}  // namespace zimol::cli
