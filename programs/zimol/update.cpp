// What zimol append and zimol delete share (update.h): the earlier archive opened, the
// members kept carried over from it, and the new archive built of them, in a file or on
// standard output.
#include "update.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fileio.h"
#include "member_names.h"
#include "stream_writer.h"

namespace zimol::cli {

namespace {

// Said from both checks in OpenEarlier, the one before opening and the one after, so that either
// refusal reads the same.
void NotAFile(const std::string& path) {
  Complain("%s: not a file: members can be added to or taken from a file only", ShowName(path).c_str());
}

// Rebuild hands these fields to FieldsOf as the base, which is how a field that no option gives
// keeps the earlier archive's value.
HeaderFields FieldsOfArchive(const ZIMOL_INFO& info) {
  HeaderFields f;
  f.name = std::string(FieldText(info.szArchiveName));
  f.version = info.usArchiveVersion;
  f.productNumber = info.usProductNumber;
  f.productName = std::string(FieldText(info.szProductName));
  f.description = std::string(FieldText(info.szArchiveDesc));
  return f;
}

// The members carried over, to standard output, as Rebuild would build them in a file:
// the header and the table first, the table read once for the records and once more for
// the data, in table order. The exit status.
int CarryToStandardOutput(PZIMOL_INFO info, const HeaderFields& header, Carried& carried) {
  ZIMOL_INFO head{};
  SetHeader(header, &head);
  const CopyBuffer buf;
  // This has to be the first Source call on `carried`: the first is numbered kCarry, and the keep
  // rule tells the passes apart by that. The data's own read is begun only when its first member
  // is asked for, and so comes second, as kAgain.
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
  // A failed write is looked at before the copy's outcome, since it concerns the output and no
  // single member is to blame.
  if (o.writeError != 0) {
    Complain("cannot write standard output: %s", std::strerror(o.writeError));
    return kExitFailed;
  }
  if (o.copy.ok()) return kExitOk;
  // From a stream, data that is not there is found only at its turn: the archive
  // written ends there.
  const std::string why = o.copy.status == CopyResult::kBehind ? std::string(kBehindInStream)
                          : o.copy.status == CopyResult::kReadError
                              ? CannotReadData(o.copy.error)
                              : std::string("its data runs past the end of the archive");
  Complain("%s: %s: the archive written to standard output is cut short", ShowName(carried.NameOf(o.record)).c_str(),
           why.c_str());
  return kExitFailed;
}

}  // namespace

ArchivePtr OpenEarlier(const std::string& path) {
  const bool bStdin = path == "-";
  // A path that stat fails on, or a folder, passes this check, so that OpenArchiveOrSay reports it
  // in its own words.
  if (struct stat st {}; !bStdin && ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    NotAFile(path);
    return nullptr;
  }
  OpenStatus status = OpenStatus::kCannotOpen;
  ArchivePtr archive = OpenArchiveOrSay(path, &status, false);
  // The path may name something else by the time it is opened, so the opened archive is asked
  // again whether it is a stream.
  if (archive && IsStream(archive.get()) && !bStdin) {
    NotAFile(path);
    return nullptr;
  }
  return archive;
}

// The totals are added to and never reset, so this is run once, before Rebuild uses them. A member
// whose data is not there does not end the loop: each such member is named, and false is returned
// at the end.
bool Carried::Count(const std::string& archive) {
  MemberCursor cursor(info_, Setup(Pass::kCount));
  zimol::Member m;
  bool ok = true;
  while (cursor.Next(&m)) {
    ++count_;
    bytes_ += m.record.ulSize;
    if (!DataInArchive(info_, m.record.ulOffset, m.record.ulSize)) {
      Complain("%s: its data runs past the end of the archive: it cannot be carried over",
               ShowName(m.Name()).c_str());
      ok = false;
    }
  }
  missing_ = cursor.Missing();
  if (const TableEnd end = cursor.End(); !end.Complete()) {
    SayTableCutShort(archive, end);
    ok = false;
  }
  return ok;
}

// The function returned points back to this object and its handle, so both must outlive it. The
// cursor is shared, so that copies of the function go on with one read of the table.
CarriedSource Carried::Source() {
  const Pass pass = sources_++ == 0 ? Pass::kCarry : Pass::kAgain;
  auto cursor = std::make_shared<MemberCursor>(info_, Setup(pass));
  return [this, cursor, m = zimol::Member()](CarriedMember* next) mutable {
    if (!cursor->Next(&m)) return false;
    next->record = m.record;
    // The record's offset is turned into a position in the earlier archive's file, which takes the
    // number of entries in that archive's table, not the number kept.
    next->from = DataPosition(info_->ulFiles, m.record.ulOffset);
    return true;
  };
}

// Each pass selects with the same charset and MEMBERs; only the pass told to the keep rule
// differs, so the rule can speak in one pass and stay silent in the others.
CursorSetup Carried::Setup(Pass pass) const {
  CursorSetup setup;
  setup.charset = charset_;
  setup.select = select_;
  setup.choose = [this, pass](const zimol::Member& m, bool taken) { return keep_(m, taken, pass); };
  return setup;
}

// Needs Carried::Count(archive) to have succeeded, for the totals used here. With "-" only carried
// members are written: `members` and `foreign` are not used.
int Rebuild(const std::string& archive, PZIMOL_INFO info, const HeaderOptions& options, Carried& carried,
            MemberList members, std::vector<convert::ForeignSource> foreign, bool verbose,
            const CommonOptions& common) {
  const HeaderFields base = FieldsOfArchive(*info);
  const std::optional<HeaderFields> header = FieldsOf(options, archive, &base);
  if (!header) return kExitUsage;
  if (archive == "-") {
    // The limit is checked before the first byte goes out, since what standard output has taken
    // cannot be withdrawn.
    if (!DataBytes(carried.Count(), carried.Bytes(), MemberList(), archive)) return kExitFailed;
    return CarryToStandardOutput(info, *header, carried);
  }
  Contents contents;
  contents.carried = carried.Count();
  // The descriptor still belongs to the handle's FILE, so `info` must stay open until BuildArchive
  // returns.
  contents.carriedFd = ::fileno(info->fpZimolFile);
  contents.source = carried.Source();
  contents.members = std::move(members);
  contents.foreign = std::move(foreign);
  // Both kinds of member count towards the limit: 3 carried over and 2 new files are checked as 5
  // entries.
  const std::optional<std::uint64_t> data =
      DataBytes(contents.carried + contents.members.size(), carried.Bytes(), contents.members, archive);
  if (!data) return kExitFailed;
  contents.dataBytes = *data;
  return BuildArchive(archive, *header, contents, verbose, common);
}

}  // namespace zimol::cli
