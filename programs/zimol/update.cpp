// zimol append and zimol delete: a new archive made of the members of an earlier one,
// with files added at the end or members taken out, built beside it and put in its place
// only once whole, as create builds one. The members kept are carried over as they are,
// their bytes copied archive to archive; the result is byte for byte what create writes
// for the same members in the same order. The header keeps its fields unless options
// give others.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive.h"
#include "commands.h"
#include "fileio.h"
#include "member_names.h"
#include "member_tree.h"
#include "packing.h"
#include "stream_writer.h"
#include "zimol.h"

namespace zimol::cli {

namespace {

void NotAFile(const std::string& path) {
  Complain("%s: not a file: members can be added to or taken from a file only", ShowName(path).c_str());
}

// The earlier archive, opened to be carried over: a file, to be replaced by the new one,
// or "-", standard input, which delete reads once, front to back, for standard output.
// Anything else that is no file (a pipe, a FIFO, a device) is refused before it is
// opened: a FIFO would wait for a writer, and none can be replaced.
ArchivePtr OpenEarlier(const std::string& path) {
  const bool bStdin = path == "-";
  if (struct stat st {}; !bStdin && ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    NotAFile(path);
    return nullptr;
  }
  OpenStatus status = OpenStatus::kCannotOpen;
  ArchivePtr archive = OpenArchiveOrSay(path, &status, false);
  if (archive && IsStream(archive.get()) && !bStdin) {
    NotAFile(path);
    return nullptr;
  }
  return archive;
}

// Whether the data of every member comes after the table and after the data of every
// member before it, as in every archive create writes: then a stream gives each member's
// data at its turn in table order. The table is read from what the stream keeps.
bool InDataOrder(PZIMOL_INFO info) {
  TableReader table(info);
  ZIMOL_HEADER r;
  std::uint64_t end = std::uint64_t{ZIMOL_TABLE_POS} + std::uint64_t{ZIMOL_RECORD_SIZE} * info->ulFiles;
  while (table.Next(&r)) {
    if (r.ulSize == 0) continue;
    const std::uint64_t pos = DataPosition(info->ulFiles, r.ulOffset);
    if (pos < end) return false;
    end = pos + r.ulSize;
  }
  return true;
}

HeaderFields FieldsOfArchive(const ZIMOL_INFO& info) {
  HeaderFields f;
  f.name = std::string(FieldText(info.szArchiveName));
  f.version = info.usArchiveVersion;
  f.productNumber = info.usProductNumber;
  f.productName = std::string(FieldText(info.szProductName));
  f.description = std::string(FieldText(info.szArchiveDesc));
  return f;
}

// Which members of the earlier archive go over: the rule is asked of each name, once in a
// first read of the table (to count them and check that their data is there) and again as
// they are carried, once the new archive is begun: what is said of a member left out is
// said then, and not at all when no new archive can be begun.
class Carried {
 public:
  // Which read of the table asks: the first, that counts; the one that carries the members
  // over (the first of Source); one more, for a stream's data after its table.
  enum class Pass { kCount, kCarry, kAgain };
  using Keep = std::function<bool(const std::string& name, Pass pass)>;
  Carried(PZIMOL_INFO info, const Charset* charset, Keep keep) : info_(info), charset_(charset), keep_(std::move(keep)) {}

  // The first read: false, after saying why, when a member cannot be carried over.
  bool Count(const std::string& archive) {
    TableReader table(info_);
    ZIMOL_HEADER r;
    bool ok = true;
    while (table.Next(&r)) {
      if (!keep_(NameOf(r), Pass::kCount)) continue;
      ++count_;
      bytes_ += r.ulSize;
      if (!DataInArchive(info_, r.ulOffset, r.ulSize)) {
        Complain("%s: its data runs past the end of the archive: it cannot be carried over",
                 ShowName(NameOf(r)).c_str());
        ok = false;
      }
    }
    if (!table.Complete()) {
      Complain("%s: the file table is cut short: %lu of %lu members", ShowName(archive).c_str(),
               static_cast<unsigned long>(table.Read()), static_cast<unsigned long>(info_->ulFiles));
      ok = false;
    }
    return ok;
  }
  std::uint64_t Count() const { return count_; }
  std::uint64_t Bytes() const { return bytes_; }

  // The members kept, for the writer, from another read of the table (each call starts
  // one afresh, to be done with before the next).
  CarriedSource Source() {
    table_ = std::make_unique<TableReader>(info_);
    const Pass pass = sources_++ == 0 ? Pass::kCarry : Pass::kAgain;
    return [this, pass](CarriedMember* m) {
      while (table_->Next(&m->record)) {
        if (!keep_(NameOf(m->record), pass)) continue;
        m->from = DataPosition(info_->ulFiles, m->record.ulOffset);
        return true;
      }
      return false;
    };
  }

  // A member's name as messages show it.
  std::string NameOf(const ZIMOL_HEADER& r) const {
    const std::optional<std::string> name = cli::NameOf(r, charset_);
    return name ? *name : std::string(StoredName(r));
  }

 private:
  PZIMOL_INFO info_;
  const Charset* charset_;
  Keep keep_;
  std::uint64_t count_ = 0;
  std::uint64_t bytes_ = 0;
  std::unique_ptr<TableReader> table_;
  unsigned sources_ = 0;
};

// What replaces a member of the earlier archive that meets the files added as `placed`
// says, in words; empty when it stays. A member the earlier archive could not give back
// itself (an unsafe name, a part too long) stays as it was.
std::string ReplacedBy(const Placed& placed) {
  switch (placed.status) {
    case Placed::kReplaced: return "the file added under its name";
    case Placed::kNotFolder: return "the file '" + ShowName(placed.at) + "' added where its path needs a folder";
    case Placed::kFolderThere: return "the folder of the files added under its name";
    default: return {};
  }
}

// The members carried over, to standard output, as Rebuild would build them in a file:
// the header and the table first, the table read once for the records and once more for
// the data, in table order. The exit status.
int CarryToStandardOutput(PZIMOL_INFO info, const HeaderFields& header, Carried& carried) {
  ZIMOL_INFO head{};
  SetHeader(header, &head);
  const CopyBuffer buf;
  const CarriedSource records = carried.Source();
  const CarriedSource data = [&carried, again = CarriedSource()](CarriedMember* m) mutable {
    if (!again) again = carried.Source();
    return again(m);
  };
  const CarryOutcome o = WriteCarriedStream(STDOUT_FILENO, head, carried.Count(), records, data,
                                            [&](const CarriedMember& m, int fd) {
                                              return CopyData(info, m.record.ulOffset, m.record.ulSize, fd,
                                                              kAtCurrent, buf);
                                            });
  if (o.writeError != 0) {
    Complain("cannot write standard output: %s", std::strerror(o.writeError));
    return kExitFailed;
  }
  if (o.copy.ok()) return kExitOk;
  // From a stream, data that is not there is found only at its turn: the archive
  // written ends there.
  const std::string why = o.copy.status == CopyResult::kBehind ? std::string(kBehindInStream)
                          : o.copy.status == CopyResult::kReadError
                              ? std::string("cannot read it from the archive: ") + std::strerror(o.copy.error)
                              : std::string("its data runs past the end of the archive");
  Complain("%s: %s: the archive written to standard output is cut short", ShowName(carried.NameOf(o.record)).c_str(),
           why.c_str());
  return kExitFailed;
}

int Rebuild(const std::string& archive, PZIMOL_INFO info, const HeaderOptions& options, Carried& carried,
            std::vector<Member> members, bool verbose, const CommonOptions& common) {
  const HeaderFields base = FieldsOfArchive(*info);
  const std::optional<HeaderFields> header = FieldsOf(options, archive, &base);
  if (!header) return kExitUsage;
  if (archive == "-") {
    if (!DataBytes(carried.Count(), carried.Bytes(), {}, archive)) return kExitFailed;
    return CarryToStandardOutput(info, *header, carried);
  }
  Contents contents;
  contents.carried = carried.Count();
  contents.carriedFd = ::fileno(info->fpZimolFile);
  contents.source = carried.Source();
  contents.members = std::move(members);
  const std::optional<std::uint64_t> data =
      DataBytes(contents.carried + contents.members.size(), carried.Bytes(), contents.members, archive);
  if (!data) return kExitFailed;
  contents.dataBytes = *data;
  return BuildArchive(archive, *header, contents, verbose, common);
}

// The archive as it is, every byte, to standard output: false after saying why not.
bool PassOn(PZIMOL_INFO info) {
  const CopyBuffer buf;
  const CopyResult r = CopyArchive(info, STDOUT_FILENO, buf);
  if (r.ok()) return true;
  if (r.status == CopyResult::kWriteError) {
    Complain("cannot write standard output: %s", std::strerror(r.error));
  } else {
    Complain("cannot read -: %s", r.error != 0 ? std::strerror(r.error) : "it ends before its data does");
  }
  return false;
}

}  // namespace

int RunAppend(const CreateOptions& options, const CommonOptions& common) {
  // As tar and bsdtar have it: there is no file to add to.
  if (options.archive == "-") {
    Complain("cannot append to standard input: members are added to an archive file");
    return kExitUsage;
  }
  if (options.paths.empty() && options.listFile.empty()) {
    Complain("append: no PATH and no -T FILE, nothing to add");
    return kExitUsage;
  }
  // No archive there yet: the files make a new one, as tar has it.
  if (struct stat st {}; ::stat(options.archive.c_str(), &st) != 0 && errno == ENOENT) {
    return RunCreate(options, common);
  }
  std::unique_ptr<Charset> charset;
  if (!OpenCharsetOrSay(options.charset, &charset)) return kExitUsage;
  const ArchivePtr archive = OpenEarlier(options.archive);
  if (!archive) return kExitUsage;
  std::optional<std::vector<Member>> members = GatherMembers(options, charset.get(), ArchiveIdentity(archive.get()));
  if (!members) return kExitFailed;
  // A file added under a name stored already replaces that member, and so does one added
  // in its way (a file where its path needs a folder, a folder of its name): extraction
  // would give back only the later of the two.
  MemberTree added;
  // Only the tree is wanted here: what it makes of each carried name is looked at below.
  for (const Member& m : *members) static_cast<void>(added.Add(ExtractedName(m, charset.get()), 0, 0, true));
  Carried carried(archive.get(), charset.get(), [&added](const std::string& name, Carried::Pass pass) {
    const Placed placed = added.Look(name);
    const std::string why = ReplacedBy(placed);
    if (why.empty()) return true;
    if (pass == Carried::Pass::kCarry) Complain("%s: replaced by %s", ShowName(name).c_str(), why.c_str());
    return false;
  });
  if (!carried.Count(options.archive)) {
    Complain("%s: not written", ShowName(options.archive).c_str());
    return kExitFailed;
  }
  return Rebuild(options.archive, archive.get(), options.header, carried, std::move(*members), options.verbose, common);
}

int RunDelete(const DeleteOptions& options, const CommonOptions& common) {
  // "-" is a filter, as tar's --delete -f - is: the archive from standard input, the
  // result to standard output, byte for byte what delete of the same file leaves.
  const bool filter = options.archive == "-";
  if (RefusedTerminal(options.archive)) return kExitUsage;
  std::unique_ptr<Charset> charset;
  if (!OpenCharsetOrSay(options.charset, &charset)) return kExitUsage;
  const ArchivePtr archive = OpenEarlier(options.archive);
  if (!archive) return kExitUsage;
  // A stream is read once, and the data goes out in table order: where it does not come
  // in that order, the whole stream is kept first.
  if (IsStream(archive.get()) && !InDataOrder(archive.get()) && !KeepWholeStream(archive.get())) {
    if (!SaidCannotKeep(archive.get(), "the archive")) {
      Complain("cannot read %s: %s", ShowName(options.archive).c_str(), std::strerror(errno));
    }
    return kExitUsage;
  }
  Selection selection(options.select);
  std::uint64_t taken = 0;
  Carried carried(archive.get(), charset.get(), [&](const std::string& name, Carried::Pass pass) {
    if (!selection.Take(name)) return true;
    if (pass == Carried::Pass::kCount) {
      ++taken;
    } else if (pass == Carried::Pass::kCarry && options.verbose) {
      // Standard output holds the archive, with "-": the names go to standard error.
      if (filter) Complain("%s", ShowName(name).c_str());
      else PrintLine(ShowName(name));
    }
    return false;
  });
  if (!carried.Count(options.archive)) {
    Complain("%s: not written", ShowName(options.archive).c_str());
    return kExitFailed;
  }
  bool failed = false;
  for (const std::string& name : selection.Missing()) {
    Complain("%s: not in the archive", ShowName(name).c_str());
    failed = true;
  }
  // Nothing to take out: the archive stays as it is, and a filter passes it on so.
  if (taken == 0) {
    if (filter && !PassOn(archive.get())) return kExitFailed;
    return failed ? kExitFailed : kExitOk;
  }
  if (carried.Count() == 0) {
    Complain("%s: no member would be left, and an archive of none is no archive: not written",
             ShowName(options.archive).c_str());
    return kExitFailed;
  }
  const int status = Rebuild(options.archive, archive.get(), options.header, carried, {}, false, common);
  return status != kExitOk ? status : failed ? kExitFailed : kExitOk;
}

}  // namespace zimol::cli
