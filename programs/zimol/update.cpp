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
#include "member_names.h"
#include "member_tree.h"
#include "packing.h"
#include "zimol.h"

namespace zimol::cli {

namespace {

// The earlier archive, opened to be carried over: a file (a stream cannot be read twice).
ArchivePtr OpenEarlier(const std::string& path) {
  OpenStatus status = OpenStatus::kCannotOpen;
  ArchivePtr archive = OpenArchiveOrSay(path, &status, false);
  if (archive && IsStream(archive.get())) {
    Complain("%s: not a file: members can be added to or taken from a file only", ShowName(path).c_str());
    return nullptr;
  }
  return archive;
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
  using Keep = std::function<bool(const std::string& name, bool counting)>;
  Carried(PZIMOL_INFO info, const Charset* charset, Keep keep) : info_(info), charset_(charset), keep_(std::move(keep)) {}

  // The first read: false, after saying why, when a member cannot be carried over.
  bool Count(const std::string& archive) {
    TableReader table(info_);
    ZIMOL_HEADER r;
    bool ok = true;
    while (table.Next(&r)) {
      if (!keep_(NameOf(r), true)) continue;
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

  // The members kept, for the writer, from a second read of the table.
  CarriedSource Source() {
    table_ = std::make_unique<TableReader>(info_);
    return [this](CarriedMember* m) {
      while (table_->Next(&m->record)) {
        if (!keep_(NameOf(m->record), false)) continue;
        m->from = DataPosition(info_->ulFiles, m->record.ulOffset);
        return true;
      }
      return false;
    };
  }

 private:
  std::string NameOf(const ZIMOL_HEADER& r) const {
    const std::optional<std::string> name = cli::NameOf(r, charset_);
    return name ? *name : std::string(StoredName(r));
  }

  PZIMOL_INFO info_;
  const Charset* charset_;
  Keep keep_;
  std::uint64_t count_ = 0;
  std::uint64_t bytes_ = 0;
  std::unique_ptr<TableReader> table_;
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

int Rebuild(const std::string& archive, PZIMOL_INFO info, const HeaderOptions& options, Carried& carried,
            std::vector<Member> members, bool verbose, const CommonOptions& common) {
  const HeaderFields base = FieldsOfArchive(*info);
  const std::optional<HeaderFields> header = FieldsOf(options, archive, &base);
  if (!header) return kExitUsage;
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

}  // namespace

int RunAppend(const CreateOptions& options, const CommonOptions& common) {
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
  for (const Member& m : *members) added.Add(ExtractedName(m, charset.get()), 0, 0, true);
  Carried carried(archive.get(), charset.get(), [&added](const std::string& name, bool counting) {
    const Placed placed = added.Look(name);
    const std::string why = ReplacedBy(placed);
    if (why.empty()) return true;
    if (!counting) Complain("%s: replaced by %s", ShowName(name).c_str(), why.c_str());
    return false;
  });
  if (!carried.Count(options.archive)) {
    Complain("%s: not written", ShowName(options.archive).c_str());
    return kExitFailed;
  }
  return Rebuild(options.archive, archive.get(), options.header, carried, std::move(*members), options.verbose, common);
}

int RunDelete(const DeleteOptions& options, const CommonOptions& common) {
  std::unique_ptr<Charset> charset;
  if (!OpenCharsetOrSay(options.charset, &charset)) return kExitUsage;
  const ArchivePtr archive = OpenEarlier(options.archive);
  if (!archive) return kExitUsage;
  Selection selection(options.select);
  std::uint64_t taken = 0;
  Carried carried(archive.get(), charset.get(), [&](const std::string& name, bool counting) {
    if (!selection.Take(name)) return true;
    if (counting) {
      ++taken;
    } else if (options.verbose) {
      PrintLine(ShowName(name));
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
  // Nothing to take out: the archive stays as it is.
  if (taken == 0) return failed ? kExitFailed : kExitOk;
  if (carried.Count() == 0) {
    Complain("%s: no member would be left, and an archive of none is no archive: not written",
             ShowName(options.archive).c_str());
    return kExitFailed;
  }
  const int status = Rebuild(options.archive, archive.get(), options.header, carried, {}, false, common);
  return status != kExitOk ? status : failed ? kExitFailed : kExitOk;
}

}  // namespace zimol::cli
