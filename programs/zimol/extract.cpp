// zimol extract: every member of an archive, or the members named, into the current
// folder or another one (folders made as needed), or their bytes to standard output.
// The members go through the extraction engine every program shares (see
// extract_engine.h); this file chooses them and says what became of each. The file
// table is read as a stream: memory does not grow with the number of members.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "archive.h"
#include "commands.h"
#include "extract_engine.h"
#include "fileio.h"
#include "member_names.h"
#include "zimol.h"

namespace zimol::cli {

namespace {

// The members to take: every one, or those whose stored names are given, in table order.
// Remembers which names given were found.
class Selection {
 public:
  explicit Selection(const std::vector<std::string>& names) : all_(names.empty()) {
    for (const std::string& n : names) {
      if (found_.emplace(n, false).second) order_.push_back(n);
    }
  }
  bool Take(std::string_view stored) {
    if (all_) return true;
    const auto it = found_.find(stored);
    if (it == found_.end()) return false;
    it->second = true;
    return true;
  }
  // The names given that no member has, in the order given.
  std::vector<std::string> Missing() const {
    std::vector<std::string> v;
    for (const std::string& n : order_) {
      if (!found_.at(n)) v.push_back(n);
    }
    return v;
  }

 private:
  bool all_;
  std::map<std::string, bool, std::less<>> found_;
  std::vector<std::string> order_;
};

// What became of a member that was not written, in words.
std::string Failure(const MemberOutcome& o) {
  switch (o.status) {
    case MemberOutcome::kRefused: return std::string("refused: ") + DescribeNameProblem(o.problem);
    case MemberOutcome::kIsArchive: return "refused: it is the archive itself";
    case MemberOutcome::kNoFolder: return "refused: " + o.why;
    case MemberOutcome::kCannotCreate:
      return std::string("cannot create a file in its folder: ") + std::strerror(o.error);
    case MemberOutcome::kNotInArchive: return "its data runs past the end of the archive";
    case MemberOutcome::kReadFailed:
      return std::string("cannot read it from the archive: ") +
             (o.error != 0 ? std::strerror(o.error) : "the archive ends before its data does");
    case MemberOutcome::kWriteFailed: return std::string("cannot write it: ") + std::strerror(o.error);
    case MemberOutcome::kCannotPlace: return std::string("cannot put it in place: ") + std::strerror(o.error);
    case MemberOutcome::kKept: return "kept: a file of that name is there";
    case MemberOutcome::kWritten: break;
  }
  return "written";
}

// Names each member written with -v, tells each failure, and moves the progress line on.
class CommandSink : public ExtractSink {
 public:
  CommandSink(bool verbose, Progress& progress) : verbose_(verbose), progress_(progress) {}
  void End(const Member& m, const MemberOutcome& o) override {
    if (o.ok()) {
      if (verbose_) PrintLine(ShowName(m.Name()));
    } else {
      Complain("%s: %s", ShowName(m.Name()).c_str(), Failure(o).c_str());
    }
    progress_.Advance(m.record.ulSize);
  }

 private:
  bool verbose_;
  Progress& progress_;
};

// The members the selection takes, from the table read as a stream; each name ends
// within its field as the entry list has it.
MemberSource Chosen(TableReader& table, Selection& selection) {
  return [&table, &selection](Member* m) {
    ZIMOL_HEADER record;
    while (table.Next(&record)) {
      m->index = table.Read() - 1;
      m->record = record;
      m->record.szFileName[sizeof m->record.szFileName - 1] = '\0';  // as StoredName has it
      if (selection.Take(m->Name())) return true;
    }
    return false;
  };
}

// The members' count and bytes for the progress line: one more read of the table.
void Totals(PZIMOL_INFO info, const std::vector<std::string>& names, std::uint64_t* members, std::uint64_t* bytes) {
  TableReader table(info);
  Selection selection(names);
  const MemberSource source = Chosen(table, selection);
  Member m;
  while (source(&m)) {
    ++*members;
    *bytes += m.record.ulSize;
  }
}

// -O: the members' bytes one after another on standard output. False once standard
// output takes no more.
bool ToStandardOutput(PZIMOL_INFO info, const Member& m, const CopyBuffer& buf, bool* failed) {
  const std::string shown = ShowName(m.Name());
  const ZIMOL_HEADER& r = m.record;
  if (!DataInArchive(info, r.ulOffset, r.ulSize)) {
    Complain("%s: its data runs past the end of the archive", shown.c_str());
    *failed = true;
    return true;
  }
  const CopyResult c = CopyData(info, r.ulOffset, r.ulSize, STDOUT_FILENO, kAtCurrent, buf);
  if (c.ok()) return true;
  *failed = true;
  if (c.status == CopyResult::kShortRead || c.status == CopyResult::kReadError) {
    Complain("%s: cannot read it from the archive: %s", shown.c_str(),
             c.status == CopyResult::kReadError ? std::strerror(c.error) : "the archive ends before its data does");
    return true;
  }
  Complain("cannot write standard output: %s", std::strerror(c.error));
  return false;
}

}  // namespace

int RunExtract(const ExtractOptions& options, const CommonOptions& common) {
  OpenStatus status = OpenStatus::kCannotOpen;
  const ArchivePtr archive = OpenArchiveOrSay(options.archive, &status, true);
  if (!archive) return kExitUsage;
  PZIMOL_INFO info = archive.get();

  std::uint64_t members = 0;
  std::uint64_t bytes = 0;
  const bool progressWanted = !common.noProgress && !options.toStdout && ::isatty(STDERR_FILENO) == 1;
  if (progressWanted) Totals(info, options.members, &members, &bytes);
  Progress progress(progressWanted, members, bytes);

  TableReader table(info);
  Selection selection(options.members);
  const MemberSource source = Chosen(table, selection);
  bool failed = false;
  if (options.toStdout) {
    // Standard output holds the members' bytes alone: -v names them on standard error.
    std::fflush(stdout);
    const CopyBuffer buf;
    Member m;
    while (source(&m)) {
      if (options.verbose) Complain("%s", ShowName(m.Name()).c_str());
      if (!ToStandardOutput(info, m, buf, &failed)) break;
    }
  } else {
    const char* where = options.directory.empty() ? "." : options.directory.c_str();
    const int root = OpenAt(AT_FDCWD, where, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) {
      Complain("cannot open the folder %s: %s", ShowName(where).c_str(), std::strerror(errno));
      return kExitUsage;
    }
    ExtractPolicy policy;
    policy.root = root;
    policy.makeFolders = true;
    policy.workers = ExtractWorkers();
    CommandSink sink(options.verbose, progress);
    failed = ExtractMembers(info, source, policy, sink) > 0;
    ::close(root);
  }
  progress.Finish();
  if (!table.Complete() && table.Read() < info->ulFiles) {
    Complain("%s: the file table is cut short: %lu of %lu members %s", ShowName(options.archive).c_str(),
             static_cast<unsigned long>(table.Read()), static_cast<unsigned long>(info->ulFiles),
             table.Error() != 0 ? "read" : "there");
    failed = true;
  }
  for (const std::string& name : selection.Missing()) {
    Complain("%s: not in the archive", ShowName(name).c_str());
    failed = true;
  }
  if (!FlushStandardOutput()) failed = true;
  return failed ? kExitFailed : kExitOk;
}

}  // namespace zimol::cli
