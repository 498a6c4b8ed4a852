// zimol create: packs files and folders into a new archive through the writer engine
// zimolw uses, so that the same files and header settings give the same bytes.
//
// The run has three steps. First every input is gathered (ops/gather.h): the PATHs, then
// the entries of -T FILE, each folder walked, each stored name checked against the rules
// extraction keeps, each file's size taken and its right to be read; when nothing failed,
// a name given twice is kept once and the tree they make checked. What gathering finds is
// said here. Then the sizes are summed against the format's limit. Only then is the
// archive built, beside its path, and put in place once every member is in it. Any input
// that cannot be packed leaves no archive behind, and an earlier one as it was.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "opened.h"
#include "archive_writer.h"
#include "commands.h"
#include "gather.h"
#include "member_names.h"
#include "member_tree.h"
#include "options.h"
#include "packing.h"
#include "select.h"
#include "stream_writer.h"
#include "zimol_list.h"

namespace zimol::cli {

namespace {

// Why a stored name cannot be packed, in words.
std::string Refusal(const ops::StoredRefusal& why) {
  switch (why.kind) {
    case ops::StoredRefusal::kName: return DescribeNameProblem(why.problem);
    case ops::StoredRefusal::kBackslash: return "a name with '\\' that extraction would take as folders";
    case ops::StoredRefusal::kOtherwise:
      return "a name that extraction would give back as '" + ShowName(why.back) + "'";
    case ops::StoredRefusal::kNone: break;
  }
  return {};
}

}  // namespace

void SayGathered(const ops::GatherEvent& e, const std::string& listFile, const Charset* charset) {
  using Event = ops::GatherEvent;
  const char* shown = e.shown.c_str();
  switch (e.kind) {
    case Event::kLeadingSlash:
      Complain("removing leading '/' from member names");
      break;
    case Event::kIsArchive:
      Complain("%s: is the archive itself, left out", shown);
      break;
    case Event::kLinkToNoFile:
      Complain("%s: a symbolic link to no regular file, left out", shown);
      break;
    case Event::kNotRegular:
      Complain("%s: not a regular file, left out", shown);
      break;
    case Event::kGivenTwice:
      Complain("%s: given twice, stored once", shown);
      break;
    case Event::kRepeated:
      Complain("%s: more than one member of that name, the last one stored", shown);
      break;
    case Event::kSymbolicLink:
      Complain("%s: a symbolic link, left out (-h stores a copy of what it names)", shown);
      break;
    case Event::kLinkToNoMember:
      Complain("%s: a hard link to no regular member, left out", shown);
      break;
    case Event::kCannotReadList:
      Complain("cannot read the list %s: %s", listFile == "-" ? "from standard input" : shown,
               std::strerror(e.error));
      break;
    case Event::kEmptyPath:
      Complain("an empty path, cannot pack");
      break;
    case Event::kNulByte:
      Complain("%s: a name with a NUL byte, cannot pack", shown);
      break;
    case Event::kRefused:
      Complain("%s: %s, cannot pack", shown, Refusal(e.refusal).c_str());
      break;
    case Event::kCannotLook:
      Complain("%s: cannot pack: %s", shown, std::strerror(e.error));
      break;
    case Event::kNotFileOrFolder:
      Complain("%s: not a regular file or a folder, cannot pack", shown);
      break;
    case Event::kCharsetLacks:
      Complain("%s: a character %s lacks, cannot pack", shown, charset->Name().c_str());
      break;
    case Event::kCharsetOtherwise:
      Complain("%s: a name %s gives back otherwise, cannot pack", shown, charset->Name().c_str());
      break;
    case Event::kNameTooLong:
      Complain("%s: a stored name of %zu bytes, at most %zu, cannot pack", shown, e.bytes, ops::kMaxStoredName);
      break;
    case Event::kCannotRead:
      Complain("%s: cannot open: %s", shown, std::strerror(e.error));
      break;
    case Event::kCannotReadFolder:
      Complain("%s: cannot read the folder: %s", shown, std::strerror(e.error));
      break;
    case Event::kInTheWay:
      Complain("%s: %s, cannot pack", shown, DescribePlaced(e.placed).c_str());
      break;
    case Event::kUnreadable:
      Complain("%s: %s", shown, e.detail.c_str());
      break;
    case Event::kChanged:
      Complain("%s: changed while it was read, cannot pack", shown);
      break;
  }
}

namespace {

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

// The files packed in one call of the writer at most: their inputs are made for it.
constexpr std::size_t kPackPiece = 16384;

// Says why an input was not packed; false for an input left out without failing.
bool ReportLeftOut(const Member& m, const PackOutcome& outcome) {
  if (outcome.status == PackOutcome::kAdded) return true;
  const std::string named = m.Shown();
  const char* shown = named.c_str();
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
  // With `toStderr`, standard output holds the archive, and -v names go to standard error.
  CreateReport(const MemberList& members, bool verbose, bool toStderr, Progress& progress)
      : members_(members), verbose_(verbose), toStderr_(toStderr), progress_(progress) {}

  void operator()(std::size_t i, const PackOutcome& outcome) {
    const Member& m = members_[i];
    if (outcome.status == PackOutcome::kAdded) {
      ++added_;
      if (verbose_ && toStderr_) Complain("%s", ShowName(m.Stored()).c_str());
      if (verbose_ && !toStderr_) PrintLine(ShowName(m.Stored()));
    } else if (!ReportLeftOut(m, outcome)) {
      failed_ = true;
    }
    progress_.Advance(outcome.size);
  }
  bool Failed() const { return failed_; }
  std::size_t Added() const { return added_; }

 private:
  const MemberList& members_;
  bool verbose_;
  bool toStderr_;
  Progress& progress_;
  std::size_t added_ = 0;
  bool failed_ = false;
};

struct DiscardHandle {
  void operator()(PZIMOL_INFO p) const { DiscardArchive(p); }
};
using ArchiveHandle = std::unique_ptr<ZIMOL_INFO, DiscardHandle>;

// True for an archive that is written as a stream: "-" (standard output), a pipe, a
// FIFO, a device.
bool IsStreamTarget(const std::string& archive) {
  if (archive == "-") return true;
  struct stat st {};
  return ::stat(archive.c_str(), &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISSOCK(st.st_mode));
}

// The archive of the members to a stream: header and table first, then the data. The
// exit status.
int BuildStream(const std::string& archive, const HeaderFields& header, const MemberList& members,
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
  for (const Member& m : members) stream.push_back({m.StoredText(), m.Path(), m.size});
  bool unsound = false;
  // Standard output holds the archive: -v names the members on standard error.
  const int err = WriteArchiveStream(fd, info, stream, [&](std::size_t i, const StreamOutcome& o) {
    const Member& m = members[i];
    progress.Advance(o.size);
    if (o.status == StreamOutcome::kWritten) {
      if (verbose) Complain("%s", ShowName(m.Stored()).c_str());
      return;
    }
    unsound = true;
    const std::string why = o.status == StreamOutcome::kCannotOpen ? std::string("it cannot be opened any more: ") +
                                                                         std::strerror(o.error)
                                                                   : std::string("its size changed while it was packed");
    Complain("%s: %s: the archive written to %s is unsound", m.Shown().c_str(), why.c_str(), shown.c_str());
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

// The members [first, end) of one archive of another kind, placed in the archive and
// their data filled in from it: false, after saying why, when that failed (the archive is
// then not to be written).
bool FillRun(PZIMOL_INFO info, const convert::ForeignSource& source, const MemberList& members,
             std::size_t first, std::size_t end, CreateReport& report) {
  ArchiveWriter* writer = WriterOf(info);
  std::vector<const Member*> run;
  std::vector<std::uint64_t> positions;
  run.reserve(end - first);
  positions.reserve(end - first);
  for (std::size_t i = first; i < end; ++i) {
    const ArchiveWriter::Slot slot = writer->Add(info, members[i].StoredText(), static_cast<ULONG>(members[i].size));
    if (!slot.placed) {
      Complain("%s: not enough memory", members[i].Shown().c_str());
      return false;
    }
    run.push_back(&members[i]);
    positions.push_back(slot.pos);
  }
  const convert::FillOutcome filled =
      convert::FillForeign(source, run, positions, writer->DataFd(), [&](std::size_t i, std::uint64_t bytes) {
        PackOutcome o;
        o.status = PackOutcome::kAdded;
        o.size = bytes;
        report(first + i, o);
      });
  if (filled.failure) {
    SayGathered(*filled.failure, {}, nullptr);
  } else if (filled.writeError != 0) {
    Complain("cannot write the archive: %s", std::strerror(filled.writeError));
  }
  return filled.ok();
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

std::optional<Gathered> GatherMembers(const CreateOptions& options, const Charset* charset,
                                      const NameTransform* transform, std::optional<FileId> archive) {
  // The folder of each -C, a relative one under the one before, each checked first.
  std::vector<std::string> folders;
  bool badFolder = false;
  for (const DirectoryGiven& given : options.directories) {
    const std::string before = folders.empty() ? std::string() : folders.back();
    folders.push_back(given.directory.empty() ? before : ops::PathUnder(before, given.directory));
    if (const int err = ops::DirectoryError(folders.back()); err != 0) {
      Complain("%s: cannot take paths from it: %s", ShowName(folders.back()).c_str(), std::strerror(err));
      badFolder = true;
    }
  }
  if (badFolder) return std::nullopt;
  const Selection excluded(SelectOptions{{}, options.excludes, false});
  bool saidLeadingSlash = false;
  const ops::GatherReport say = [&](const ops::GatherEvent& e) {
    // Once a run, however many parts gathering takes.
    if (e.kind == ops::GatherEvent::kLeadingSlash && std::exchange(saidLeadingSlash, true)) return;
    SayGathered(e, options.listFile, charset);
  };
  Gathered gathered;
  bool failed = false;
  // The paths in runs, each "@ARCHIVE" between them one of its own, and a new one at each
  // -C; the list file's entries with the last run, under the last -C.
  std::vector<std::string> run;
  std::string folder;    // the -C in force
  std::size_t next = 0;  // the next -C
  const auto gatherRun = [&](bool last) {
    if (run.empty() && !(last && !options.listFile.empty())) return;
    ops::GatherRequest request;
    request.paths = std::move(run);
    run.clear();
    request.directory = folder;
    if (last) {
      request.listFile = options.listFile;
      request.nullList = options.nullList;
    }
    request.excluded = [&excluded](std::string_view stored) { return excluded.Excluded(stored); };
    request.charset = charset;
    request.transform = transform;
    request.archive = archive;
    request.finalChecks = false;
    std::optional<MemberList> members = ops::GatherMembers(request, say);
    if (!members) {
      failed = true;
      return;
    }
    gathered.members.Append(std::move(*members));
  };
  // Moves to the -C in force from the PATH numbered `at` on.
  const auto reach = [&](std::size_t at) {
    if (next >= options.directories.size() || options.directories[next].first > at) return;
    gatherRun(false);
    while (next < options.directories.size() && options.directories[next].first <= at) folder = folders[next++];
  };
  for (std::size_t at = 0; at < options.paths.size(); ++at) {
    reach(at);
    const std::string& path = options.paths[at];
    if (path.size() < 2 || path.front() != '@') {
      run.push_back(path);
      continue;
    }
    gatherRun(false);
    const std::string name = path.substr(1);
    // Relative to -C, as the paths are.
    const std::string where = name == "-" ? name : ops::PathUnder(folder, name);
    std::optional<OpenedSource> source = OpenAnyArchive(where);
    if (!source) {
      failed = true;
      continue;
    }
    if (source->isZimol) {
      Complain("%s: a ZIMOL archive: @ takes archives of other kinds (zimol append adds to a ZIMOL archive)",
               ShowName(name).c_str());
      failed = true;
      continue;
    }
    convert::ForeignSource from;
    from.fd = source->foreignFd;
    from.shown = name == "-" ? std::string("standard input") : ShowName(name);
    from.number = static_cast<std::uint32_t>(gathered.foreign.size() + 1);
    convert::ScanRules rules;
    rules.charset = charset;
    // As files are packed: a link to a regular file is packed as that file.
    rules.dereference = true;
    rules.taken = [&excluded](std::string_view stored) { return !excluded.Excluded(stored); };
    rules.transform = transform;
    std::optional<MemberList> members = convert::ScanForeign(from, rules, say);
    gathered.opened.push_back(std::move(*source));
    gathered.foreign.push_back(std::move(from));
    if (!members) {
      failed = true;
      continue;
    }
    gathered.members.Append(std::move(*members));
  }
  reach(SIZE_MAX);
  gatherRun(true);
  if (!failed) {
    ops::StoredOnce(gathered.members, say);
    failed = !ops::TreeSound(gathered.members, charset, say);
  }
  if (failed) {
    Complain("%s: not written", ShowName(options.archive).c_str());
    return std::nullopt;
  }
  return gathered;
}

std::optional<std::uint64_t> DataBytes(std::uint64_t count, std::uint64_t carried, const MemberList& members,
                                       const std::string& archive) {
  const std::uint64_t data = ops::DataBytes(carried, members);
  if (ops::WithinLimit(count, data)) return data;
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
  // Members of other archives are filled in wherever they were placed: a stream gets the
  // archive once it is whole.
  const bool foreign = !contents.foreign.empty();
  if (contents.carried == 0 && !foreign && IsStreamTarget(archive)) {
    return BuildStream(archive, header, contents.members, verbose, progress);
  }
  const std::uint64_t count = contents.carried + contents.members.size();
  CreateFailure failure;
  ArchiveHandle info(archive == "-" ? CreateArchiveOver(STDOUT_FILENO, count, &failure)
                                    : CreateArchive(archive.c_str(), count, &failure));
  if (!info) {
    // A file there that may not be written cannot be opened as the archive: as tar has it.
    Complain("cannot %s %s: %s", failure.readOnly ? "write" : "create", shown.c_str(), std::strerror(failure.error));
    return failure.readOnly ? kExitUsage : kExitFailed;
  }
  SetHeader(header, info.get());
  ArchiveWriter* writer = WriterOf(info.get());
  // No list of entries is needed here: each record goes to the table as it is placed.
  writer->WriteRecordsAsPlaced();
  if (contents.source) {
    const CarryReport told = [&progress](std::uint64_t members, std::uint64_t bytes) {
      progress.Reach(members, bytes);
    };
    if (const int err = writer->Carry(info.get(), contents.carriedFd, contents.source, told); err != 0) {
      Complain("cannot write %s: %s", shown.c_str(), std::strerror(err));
      return kExitFailed;
    }
  }

  // The members in runs: files packed together, each other archive's members filled in
  // from one more read of it.
  CreateReport report(contents.members, verbose, archive == "-", progress);
  const MemberList& members = contents.members;
  std::vector<PackInput> inputs;
  for (std::size_t first = 0; first < members.size();) {
    std::size_t end = first;
    while (end < members.size() && members[end].foreign == members[first].foreign) ++end;
    if (members[first].foreign == 0) {
      // The writer's inputs made a piece at a time, so that they take no room a member.
      for (std::size_t piece = first; piece < end; piece += kPackPiece) {
        const std::size_t pieceEnd = std::min(end, piece + kPackPiece);
        inputs.clear();
        for (std::size_t i = piece; i < pieceEnd; ++i) {
          inputs.push_back({members[i].StoredText(), members[i].Path(), members[i].Id(), members[i].size});
        }
        writer->Pack(info.get(), inputs, PackWorkers(),
                     [&report, piece](std::size_t i, const PackOutcome& o) { report(piece + i, o); });
      }
    } else if (!FillRun(info.get(), contents.foreign.at(members[first].foreign - 1), members, first, end, report)) {
      Complain("%s: not written", shown.c_str());
      return kExitFailed;
    }
    first = end;
  }
  progress.Finish();
  if (report.Failed()) {
    Complain("%s: not written", shown.c_str());
    return kExitFailed;
  }
  // Every member is in: their list is not needed while the archive is finished.
  contents.members.Clear();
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
  NameTransform transform;
  if (!OpenTransformOrSay(options.transforms, &transform)) return kExitUsage;
  // The earlier file at the archive's path is never packed.
  std::optional<FileId> earlier;
  if (struct stat st {}; options.archive != "-" && ::stat(options.archive.c_str(), &st) == 0) earlier = IdOfStatus(st);
  std::optional<Gathered> gathered = GatherMembers(options, charset.get(), &transform, earlier);
  if (!gathered) return kExitFailed;
  Contents contents;
  contents.members = std::move(gathered->members);
  contents.foreign = gathered->foreign;
  const std::optional<std::uint64_t> data = DataBytes(contents.members.size(), 0, contents.members, options.archive);
  if (!data) return kExitFailed;
  contents.dataBytes = *data;
  return BuildArchive(options.archive, *header, contents, options.verbose, common);
}

// create's options and words on the command line, and the run bound to them.
Command CreateCommand(CLI::App& cmd) {
  const auto create = std::make_shared<CreateOptions>();
  cmd.description("Create an archive from files and folders");
  AddPacking(&cmd, create.get());
  cmd.footer("Examples:\n  zimol create --product-name Game --version 2 game.zim data readme.txt\n  zimol create --exclude '*.o' game.zim src\n  zimol create --exclude-vcs game.zim -C build bin -C ../assets maps\n  zimol create --transform 's,^build/,game/,' game.zim build\n  find data -type f -print0 | zimol create -T - --null game.zim\n  zimol create - data | ssh host zimol extract -");
  cmd.add_option("ARCHIVE", create->archive, "The archive to write (- for standard output)")->required();
  cmd.add_option("PATH", create->paths, "Files and folders to pack");
  return [create](const CommonOptions& common) { return RunCreate(*create, common); };
}

}  // namespace zimol::cli
