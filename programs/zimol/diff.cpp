// zimol diff: each member of an archive, or each member named, against the file at the
// path extract would write it to, under the current folder or another one (the
// comparison is compare.h's). One line on standard output for each member whose file
// differs, nothing for those that match:
//   NAME: contents differ | size differs | missing | not a regular file
//   NAME: is a symbolic link | cannot read: REASON | 'FOLDER' on its path is ...
// With -v, every member has its line: "NAME: matches" for those that do, and "NAME: not
// compared: WHY" for those extract would not leave at their paths. What keeps a member
// from being compared at all (its data, its name) is a complaint on standard error.
// Exit status: 0 when every member matches, 1 when any does not, 2 on a usage error or
// an archive that cannot be opened.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "opened.h"
#include "commands.h"
#include "compare.h"
#include "member_names.h"
#include "options.h"
#include "select.h"
#include "zimol.h"

namespace zimol::cli {

namespace {

// What is said of a member's file, after "NAME: ", or nothing where the member itself is
// the trouble (Trouble).
std::string Verdict(const Comparison& c) {
  switch (c.verdict) {
    case Comparison::kSame: return "matches";
    case Comparison::kContentsDiffer: return "contents differ";
    case Comparison::kSizeDiffers: return "size differs";
    case Comparison::kMissing: return "missing";
    case Comparison::kNotRegular: return "not a regular file";
    case Comparison::kSymbolicLink: return "is a symbolic link";
    case Comparison::kCannotRead: return std::string("cannot read: ") + std::strerror(c.error);
    case Comparison::kNoFolder: return DescribeFolderFailure(c.folder);
    case Comparison::kReplaced: return "not compared: a later member of that name replaces it";
    case Comparison::kLeftOut: return "not compared: " + DescribePlaced(c.placed);
    case Comparison::kUnconverted:
    case Comparison::kNotInArchive:
    case Comparison::kArchiveUnreadable:
    case Comparison::kBehind: break;
  }
  return {};
}

// Why a member could not be compared, for its complaint: empty for a member that was.
std::string Trouble(const Comparison& c, const Charset* charset) {
  switch (c.verdict) {
    case Comparison::kUnconverted: return "refused: " + Unconverted(*charset);
    case Comparison::kNotInArchive: return "its data runs past the end of the archive";
    case Comparison::kArchiveUnreadable:
      return CannotReadData(c.error);
    case Comparison::kBehind: return kBehindInStream;
    default: return {};
  }
}

}  // namespace

int RunDiff(const DiffOptions& options, const CommonOptions& common) {
  std::unique_ptr<Charset> charset;
  if (!OpenCharsetOrSay(options.charset, &charset)) return kExitUsage;
  OpenStatus status = OpenStatus::kCannotOpen;
  const ArchivePtr archive = OpenArchiveOrSay(options.archive, &status, true);
  if (!archive) return kExitUsage;
  const char* where = options.directory.empty() ? "." : options.directory.c_str();
  const Fd root(OpenAt(AT_FDCWD, where, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) {
    Complain("cannot open the folder %s: %s", ShowName(where).c_str(), std::strerror(errno));
    return kExitUsage;
  }

  CompareSetup setup;
  setup.root = root.get();
  setup.charset = charset.get();
  setup.select = options.select;
  setup.workers = ExtractWorkers();
  const bool progressWanted = !common.noProgress && ::isatty(STDERR_FILENO) == 1;
  std::optional<Progress> progress;
  bool differs = false;
  CompareSink sink;
  sink.counted = [&](std::uint64_t members, std::uint64_t bytes) { progress.emplace(progressWanted, members, bytes); };
  sink.member = [&](const Member& m, const Comparison& c) {
    if (c.Differs()) differs = true;
    if (const std::string trouble = Trouble(c, charset.get()); !trouble.empty()) {
      Complain("%s: %s", ShowName(m.Name()).c_str(), trouble.c_str());
    } else if (c.Differs() || options.verbose) {
      PrintLine(ShowName(m.Name()) + ": " + Verdict(c));
    }
    progress->Advance(m.record.ulSize);
  };
  const CompareEnd end = CompareMembers(archive.get(), setup, sink);
  if (progress) progress->Finish();
  if (!end.table.Complete()) {
    SayTableCutShort(options.archive, end.table);
    differs = true;
  }
  if (SaidMissing(end.missing)) differs = true;
  if (!FlushStandardOutput()) return kExitFailed;
  return differs ? kExitFailed : kExitOk;
}

// diff's options and words on the command line, and the run bound to them.
Command DiffCommand(CLI::App& cmd) {
  const auto diff = std::make_shared<DiffOptions>();
  cmd.description("Compare the members with the files extract would write, and name those that differ");
  cmd.add_option("-C", diff->directory, "Compare with the files under DIR")->option_text("DIR");
  cmd.add_flag("-v", diff->verbose, "Name each member with its verdict, those that match too");
  AddSelection(&cmd, &diff->select, "members to compare");
  AddCharset(&cmd, &diff->charset);
  cmd.footer(
      "Exit status: 0 when every member matches, 1 when any differs, 2 on a usage error or an\n"
      "archive that cannot be opened.\n"
      "Examples:\n  zimol diff -C /opt/game game.zim\n  zimol diff game.zim maps\n"
      "  ssh host cat game.zim | zimol diff -C /srv -");
  cmd.add_option("ARCHIVE", diff->archive, "The archive (- for standard input)")->required();
  cmd.add_option("MEMBER", diff->select.members, "Members or folders to compare (default: all)");
  return [diff](const CommonOptions& common) { return RunDiff(*diff, common); };
}

}  // namespace zimol::cli
