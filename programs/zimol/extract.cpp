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
#include <string>

#include "opened.h"
#include "commands.h"
#include "extract_engine.h"
#include "fileio.h"
#include "member_names.h"
#include "options.h"
#include "select.h"
#include "zimol.h"

namespace zimol::cli {

namespace {

constexpr const char* kBehind = kBehindInStream;

// What became of a member that was not written, in words.
std::string Failure(const MemberOutcome& o, const Charset* charset) {
  switch (o.status) {
    case MemberOutcome::kUnconverted: return "refused: " + Unconverted(*charset);
    case MemberOutcome::kRefused: return std::string("refused: ") + DescribeNameProblem(o.problem);
    case MemberOutcome::kIsArchive: return "refused: it is the archive itself";
    case MemberOutcome::kNoFolder: return "refused: " + o.why;
    case MemberOutcome::kCannotCreate:
      return std::string("cannot create a file in its folder: ") + std::strerror(o.error);
    case MemberOutcome::kNotInArchive: return "its data runs past the end of the archive";
    case MemberOutcome::kReadFailed:
      return CannotReadData(o.error);
    case MemberOutcome::kWriteFailed: return std::string("cannot write it: ") + std::strerror(o.error);
    case MemberOutcome::kCannotPlace: return std::string("cannot put it in place: ") + std::strerror(o.error);
    case MemberOutcome::kBehind: return kBehind;
    case MemberOutcome::kKept: return "not replaced: a file of that name is there";
    case MemberOutcome::kWritten:
    case MemberOutcome::kSkipped: break;
  }
  return "written";
}

// True for a failure of the member's file, where it stands on disk, rather than of the
// member in the archive.
bool OfItsFile(MemberOutcome::Status status) {
  switch (status) {
    case MemberOutcome::kIsArchive:
    case MemberOutcome::kNoFolder:
    case MemberOutcome::kCannotCreate:
    case MemberOutcome::kWriteFailed:
    case MemberOutcome::kCannotPlace:
    case MemberOutcome::kKept:
      return true;
    default:
      return false;
  }
}

// Names each member written with -v, tells each failure, and moves the progress line on.
// With --strip-components, a failure of a member's file names the file, its path less
// the folders dropped, as it is on disk; -v and every other failure name the member as
// stored, as tar has it (with --transform, by the name it gives, or the one stored where
// it gives none).
class CommandSink {
 public:
  CommandSink(const ExtractOptions& options, const Charset* charset, Progress& progress)
      : options_(options), charset_(charset), progress_(progress) {}
  ExtractSink Sink() {
    return {nullptr, [this](const Member& m, const MemberOutcome& o) { End(m, o); }};
  }
  void End(const Member& m, const MemberOutcome& o) {
    if (o.status == MemberOutcome::kWritten) {
      if (options_.verbose) PrintLine(ShowName(m.Name()));
    } else if (o.status == MemberOutcome::kKept && options_.skipOld) {
      // Left as it is, as asked, without a word.
    } else if (!o.ok()) {
      const bool file = options_.stripComponents > 0 && !o.path.empty() && OfItsFile(o.status);
      Complain("%s: %s", ShowName(file ? std::string_view(o.path) : NamedAs(m)).c_str(), Failure(o, charset_).c_str());
      failed_ = true;
    }
    progress_.Advance(m.record.ulSize);
  }
  bool Failed() const { return failed_; }

 private:
  const ExtractOptions& options_;
  const Charset* charset_;
  Progress& progress_;
  bool failed_ = false;
};

// The members to extract: from a file in table order, the table read as a stream; from a
// stream in the order its data comes, so that each member's data is still to come at its
// turn (for a sound archive, the same order).
CursorSetup Chosen(const SelectOptions& select, const Charset* charset, const NameTransform* transform) {
  CursorSetup setup;
  setup.charset = charset;
  setup.transform = transform;
  setup.select = select;
  setup.order = MemberOrder::kAsRead;
  return setup;
}

// The members' count and bytes for the progress line: one more read of the table.
void Totals(PZIMOL_INFO info, const SelectOptions& select, const Charset* charset, std::uint64_t* members,
            std::uint64_t* bytes) {
  MemberCursor chosen(info, Chosen(select, charset, nullptr));
  Member m;
  while (chosen.Next(&m)) {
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
  if (c.status == CopyResult::kBehind) {
    Complain("%s: %s", shown.c_str(), kBehind);
    return true;
  }
  if (c.status == CopyResult::kShortRead || c.status == CopyResult::kReadError) {
    Complain("%s: %s", shown.c_str(), CannotReadData(c.status == CopyResult::kReadError ? c.error : 0).c_str());
    return true;
  }
  Complain("cannot write standard output: %s", std::strerror(c.error));
  return false;
}

}  // namespace

int RunExtract(const ExtractOptions& options, const CommonOptions& common) {
  OpenStatus status = OpenStatus::kCannotOpen;
  std::unique_ptr<Charset> charset;
  if (!OpenCharsetOrSay(options.charset, &charset)) return kExitUsage;
  NameTransform transform;
  if (!OpenTransformOrSay(options.transforms, &transform)) return kExitUsage;
  const ArchivePtr archive = OpenArchiveOrSay(options.archive, &status, true);
  if (!archive) return kExitUsage;
  PZIMOL_INFO info = archive.get();

  std::uint64_t members = 0;
  std::uint64_t bytes = 0;
  // Not over the members' bytes on the same terminal.
  const bool progressWanted = !common.noProgress && ::isatty(STDERR_FILENO) == 1 &&
                              !(options.toStdout && ::isatty(STDOUT_FILENO) == 1);
  if (progressWanted) Totals(info, options.select, charset.get(), &members, &bytes);
  Progress progress(progressWanted, members, bytes);

  MemberCursor chosen(info, Chosen(options.select, charset.get(), &transform));
  bool failed = false;
  bool stopped = false;  // standard output takes no more: the members after are not reached
  if (options.toStdout) {
    // Standard output holds the members' bytes alone: -v names them on standard error.
    std::fflush(stdout);
    const CopyBuffer buf;
    Member m;
    while (chosen.Next(&m)) {
      if (options.verbose) Complain("%s", ShowName(m.Name()).c_str());
      if (m.unconverted) {
        Complain("%s: refused: %s", ShowName(m.Name()).c_str(), Unconverted(*charset).c_str());
        failed = true;
      } else if (!ToStandardOutput(info, m, buf, &failed)) {
        stopped = true;
        break;
      }
      progress.Advance(m.record.ulSize);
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
    policy.replace = options.keepOld || options.skipOld ? Replace::kNever : Replace::kAlways;
    policy.stripComponents = options.stripComponents;
    policy.workers = ExtractWorkers();
    CommandSink sink(options, charset.get(), progress);
    ExtractMembers(info, [&chosen](Member* m) { return chosen.Next(m); }, policy, sink.Sink());
    failed = sink.Failed();
    ::close(root);
  }
  progress.Finish();
  // Said already; what was not reached is neither cut short nor missing.
  if (stopped) return kExitFailed;
  if (const TableEnd end = chosen.End(); !end.Complete()) {
    SayTableCutShort(options.archive, end);
    failed = true;
  }
  if (SaidMissing(chosen.Missing())) failed = true;
  if (!FlushStandardOutput()) failed = true;
  return failed ? kExitFailed : kExitOk;
}

// extract's options and words on the command line, and the run bound to them.
Command ExtractCommand(CLI::App& cmd) {
  const auto extract = std::make_shared<ExtractOptions>();
  cmd.description("Extract every member, or the members named");
  cmd.add_option("-C", extract->directory, "Extract into DIR")->option_text("DIR");
  cmd.add_flag("-O", extract->toStdout, "Write the members' bytes to standard output, no file");
  cmd.add_flag("-v", extract->verbose, "Name each member on standard output as it is written");
  CLI::Option* keepOpt =
      cmd.add_flag("-k,--keep-old-files", extract->keepOld, "Never replace a file; each one there is an error");
  CLI::Option* skipOpt = cmd.add_flag("--skip-old-files", extract->skipOld, "Never replace a file, silently");
  keepOpt->excludes(skipOpt);
  cmd.add_option("--strip-components", extract->stripComponents, "Drop the first N folders of each name")
      ->option_text("N")
      ->transform(Decimal(259));
  AddSelection(&cmd, &extract->select, "members to extract");
  AddTransform(&cmd, &extract->transforms, "the paths written");
  AddCharset(&cmd, &extract->charset);
  cmd.footer("Examples:\n  zimol extract -C out game.zim maps/level1.dat\n  zimol extract --skip-old-files --strip-components 1 game.zim docs\n  zimol create - data | ssh host zimol extract -C /srv -\n  zimol extract --charset CP850 old.zim");
  cmd.add_option("ARCHIVE", extract->archive, "The archive (- for standard input)")->required();
  cmd.add_option("MEMBER", extract->select.members, "Members or folders to extract (default: all)");
  return [extract](const CommonOptions& common) { return RunExtract(*extract, common); };
}

}  // namespace zimol::cli
