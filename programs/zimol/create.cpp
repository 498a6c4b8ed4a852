// zimol create: packs files and folders into a new archive through the writer engine
// zimolw uses, so that the same files and header settings give the same bytes.
//
// The run has three steps. First every input is gathered: the PATHs, then the lines of
// -T FILE, each folder walked, each stored name checked and each size taken. Then, when
// nothing failed, the sizes are summed against the format's limit. Only then is the
// archive built, beside its path, and put in place once every member is in it. Any
// input that cannot be packed leaves no archive behind, and an earlier one as it was.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "archive_writer.h"
#include "commands.h"
#include "member_names.h"
#include "threads.h"
#include "zimol_list.h"

namespace zimol::cli {

namespace {

namespace fs = std::filesystem;

// The longest stored name a file-table record holds, its terminator aside.
constexpr std::size_t kMaxStoredName = sizeof(ZIMOL_HEADER::szFileName) - 1;
// As zimolw: more copying workers than this only wait for one another in the folder.
constexpr unsigned kMaxWorkers = 4;

// One file to pack.
struct Member {
  std::string stored;   // the name in the archive
  std::string path;     // where it is read from (-C applied)
  std::string shown;    // the path as the user gave it, for messages
  std::uint64_t size = 0;
};

// Everything the gathering step finds out, and whether anything failed.
class Gatherer {
 public:
  Gatherer(std::string directory, std::optional<FileId> archive)
      : directory_(std::move(directory)), archive_(archive) {}

  // One path as the user gave it, from the command line or a list file.
  void Add(const std::string& given) {
    if (given.empty()) {
      Complain("an empty path, cannot pack");
      failed_ = true;
      return;
    }
    if (given.find('\0') != std::string::npos) {
      Complain("%s: a name with a NUL byte, cannot pack", Printable(given).c_str());
      failed_ = true;
      return;
    }
    const std::string base = StoredBase(given);
    // Refused before it is looked at: ".." would walk a folder above the one meant.
    if (CheckMemberName(base) == NameProblem::kParent) {
      Complain("%s: %s, cannot pack", given.c_str(), DescribeNameProblem(NameProblem::kParent));
      failed_ = true;
      return;
    }
    const std::string path = PathOf(given);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      Complain("%s: cannot pack: %s", given.c_str(), std::strerror(errno));
      failed_ = true;
      return;
    }
    if (S_ISREG(st.st_mode)) {
      AddFile(base, path, given, st);
    } else if (S_ISDIR(st.st_mode)) {
      Walk(base, path, given);
    } else {
      Complain("%s: not a regular file or a folder, cannot pack", given.c_str());
      failed_ = true;
    }
  }

  const std::vector<Member>& Members() const { return members_; }
  bool Failed() const { return failed_; }

 private:
  static std::string Printable(const std::string& s) {
    std::string out;
    for (char c : s) {
      if (c == '\0') {
        out += "\\0";
      } else {
        out += c;
      }
    }
    return out;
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

  bool IsArchive(const struct stat& st) const { return archive_ && IdOfStatus(st) == archive_; }

  void AddFile(const std::string& stored, const std::string& path, const std::string& shown, const struct stat& st) {
    if (IsArchive(st)) {
      Complain("%s: is the archive itself, left out", shown.c_str());
      return;
    }
    const NameProblem problem = CheckMemberName(stored);
    if (problem != NameProblem::kNone) {
      Complain("%s: %s, cannot pack", shown.c_str(), DescribeNameProblem(problem));
      failed_ = true;
      return;
    }
    if (stored.size() > kMaxStoredName) {
      Complain("%s: a stored name of %zu bytes, at most %zu, cannot pack", shown.c_str(), stored.size(),
               kMaxStoredName);
      failed_ = true;
      return;
    }
    members_.push_back(Member{stored, path, shown, static_cast<std::uint64_t>(st.st_size)});
  }

  // Every regular file under a folder, in the byte order of the stored names. Symbolic
  // links are followed to regular files only; a link to a folder is not walked, so a
  // walk never loops. Other kinds (sockets, pipes, devices) are left out with a warning.
  void Walk(const std::string& storedRoot, const std::string& pathRoot, const std::string& shownRoot) {
    struct Folder {
      std::string stored, path, shown;
    };
    std::vector<Folder> pending{{storedRoot, pathRoot, shownRoot}};
    const std::size_t before = members_.size();
    while (!pending.empty()) {
      const Folder folder = std::move(pending.back());
      pending.pop_back();
      std::error_code ec;
      fs::directory_iterator it(folder.path, ec);
      for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const std::string stored = Join(folder.stored, name);
        const std::string path = Join(folder.path, name);
        const std::string shown = Join(folder.shown, name);
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
          Complain("%s: cannot pack: %s", shown.c_str(), std::strerror(errno));
          failed_ = true;
          continue;
        }
        if (S_ISDIR(st.st_mode)) {
          pending.push_back({stored, path, shown});
          continue;
        }
        if (S_ISLNK(st.st_mode)) {
          if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            Complain("%s: a symbolic link to no regular file, left out", shown.c_str());
            continue;
          }
        }
        if (!S_ISREG(st.st_mode)) {
          Complain("%s: not a regular file, left out", shown.c_str());
          continue;
        }
        AddFile(stored, path, shown, st);
      }
      if (ec) {
        Complain("%s: cannot read the folder: %s", folder.shown.c_str(), ec.message().c_str());
        failed_ = true;
      }
    }
    std::sort(members_.begin() + static_cast<std::ptrdiff_t>(before), members_.end(),
              [](const Member& a, const Member& b) { return a.stored < b.stored; });
  }

  std::string directory_;
  std::optional<FileId> archive_;
  std::vector<Member> members_;
  bool warnedAbsolute_ = false;
  bool failed_ = false;
};

// Reads the paths of a list file, one a line; "-" is standard input. A line is a path
// as it stands, blanks and all; only its end ("\n" or "\r\n") goes, and an empty line
// names nothing. False, after saying why, when the file cannot be read whole.
bool ReadListFile(const std::string& listFile, std::vector<std::string>* pPaths) {
  std::ifstream file;
  std::istream* in = &std::cin;
  if (listFile != "-") {
    file.open(listFile, std::ios::binary);
    if (!file) {
      Complain("cannot read the list %s: %s", listFile.c_str(), std::strerror(errno));
      return false;
    }
    in = &file;
  }
  const char* shown = listFile == "-" ? "from standard input" : listFile.c_str();
  std::string line;
  while (std::getline(*in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) pPaths->push_back(line);
  }
  if (in->bad()) {
    Complain("cannot read the list %s: %s", shown, std::strerror(errno));
    return false;
  }
  return true;
}

// The archive's file name without its folder.
std::string BaseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

struct DiscardHandle {
  void operator()(PZIMOL_INFO p) const { DiscardArchive(p); }
};
using ArchiveHandle = std::unique_ptr<ZIMOL_INFO, DiscardHandle>;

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

}  // namespace

int RunCreate(const CreateOptions& options, const CommonOptions& common) {
  if (options.archive.empty()) {
    Complain("create: an empty ARCHIVE path");
    return kExitUsage;
  }
  if (options.paths.empty() && options.listFile.empty()) {
    Complain("create: no PATH and no -T FILE, nothing to pack");
    return kExitUsage;
  }
  const std::string archiveName = options.nameGiven ? options.name : BaseName(options.archive);
  if (archiveName.size() > sizeof(ZIMOL_INFO::szArchiveName) - 1) {
    Complain("create: the archive's file name %s is longer than %zu characters: give --name", archiveName.c_str(),
             sizeof(ZIMOL_INFO::szArchiveName) - 1);
    return kExitUsage;
  }
  if (!options.directory.empty()) {
    struct stat st {};
    if (::stat(options.directory.c_str(), &st) != 0) {
      Complain("%s: cannot take paths from it: %s", options.directory.c_str(), std::strerror(errno));
      return kExitFailed;
    }
    if (!S_ISDIR(st.st_mode)) {
      Complain("%s: cannot take paths from it: %s", options.directory.c_str(), std::strerror(ENOTDIR));
      return kExitFailed;
    }
  }

  // The earlier file at the archive's path is never packed.
  std::optional<FileId> earlier;
  if (struct stat st {}; ::stat(options.archive.c_str(), &st) == 0) earlier = IdOfStatus(st);

  std::vector<std::string> listed;
  if (!options.listFile.empty() && !ReadListFile(options.listFile, &listed)) return kExitFailed;

  Gatherer gatherer(options.directory, earlier);
  for (const std::string& path : options.paths) gatherer.Add(path);
  for (const std::string& path : listed) gatherer.Add(path);
  const std::vector<Member>& members = gatherer.Members();
  if (gatherer.Failed()) {
    Complain("%s: not written", options.archive.c_str());
    return kExitFailed;
  }
  if (members.empty()) {
    Complain("%s: nothing to pack, not written", options.archive.c_str());
    return kExitFailed;
  }

  // The whole archive's length, before any byte is copied.
  std::uint64_t total = ZIMOL_TABLE_POS + std::uint64_t{ZIMOL_RECORD_SIZE} * members.size();
  std::uint64_t dataBytes = 0;
  for (const Member& m : members) {
    dataBytes += m.size;
    if (dataBytes > ZIMOL_MAX_ARCHIVE_SIZE) break;  // no sum of file sizes wraps
  }
  total += dataBytes;
  if (total > ZIMOL_MAX_ARCHIVE_SIZE) {
    Complain("%s: %zu members of %llu bytes would pass the archive's limit of 4294967295 bytes, not written",
             options.archive.c_str(), members.size(), static_cast<unsigned long long>(dataBytes));
    return kExitFailed;
  }

  ArchiveHandle info(CreateArchive(options.archive.c_str(), members.size()));
  if (!info) {
    Complain("cannot create %s: %s", options.archive.c_str(), std::strerror(errno));
    return kExitFailed;
  }
  info->ulFiles = 0;
  info->usArchiveVersion = static_cast<USHORT>(options.version);
  info->usProductNumber = static_cast<USHORT>(options.productNumber);
  CopyString(info->szArchiveName, archiveName.c_str());
  CopyString(info->szProductName, options.productName.c_str());
  CopyString(info->szArchiveDesc, options.description.c_str());

  std::vector<PackInput> inputs;
  inputs.reserve(members.size());
  for (const Member& m : members) inputs.push_back({m.stored.c_str(), m.path.c_str()});

  Progress progress(!common.noProgress, members.size(), dataBytes);
  std::size_t added = 0;
  bool failed = false;
  const unsigned workers = std::min(kMaxWorkers, UsableProcessors() - 1);
  info->pWriter->Pack(info.get(), inputs, workers, [&](std::size_t i, const PackOutcome& outcome) {
    const Member& m = members[i];
    if (outcome.status == PackOutcome::kAdded) {
      ++added;
      if (options.verbose) {
        std::fputs(m.stored.c_str(), stdout);
        std::fputc('\n', stdout);
      }
    } else if (!ReportLeftOut(m, outcome)) {
      failed = true;
    }
    progress.Advance(outcome.size);
  });
  progress.Finish();

  if (failed || added == 0) {
    if (failed) {
      Complain("%s: not written", options.archive.c_str());
    } else {
      Complain("%s: nothing to pack, not written", options.archive.c_str());
    }
    return kExitFailed;
  }
  if (const int err = FinishArchive(info.get()); err != 0) {
    Complain("cannot write %s: %s", options.archive.c_str(), std::strerror(err));
    return kExitFailed;
  }
  return FlushStandardOutput() ? kExitOk : kExitFailed;
}

}  // namespace zimol::cli
