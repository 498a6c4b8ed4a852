// zimol convert: a ZIMOL archive to an archive of another kind, or one of those to a ZIMOL
// archive, through libarchive (convert/). The source's kind is read from its bytes, the
// target's from its name or --format. The target is put in place only once whole, and
// any failure of the source (damaged, encrypted, cut short) leaves it unwritten.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "opened.h"
#include "commands.h"
#include "fileio.h"
#include "foreign.h"
#include "from_foreign.h"
#include "options.h"
#include "packing.h"
#include "path_file.h"
#include "to_foreign.h"

namespace zimol::cli {

namespace {

// Why a member is left out of the archive written, in words.
std::string LeftOut(const convert::ToForeignEvent& e, const Charset* charset) {
  // The kUnconverted case dereferences charset, so that event may come only when a charset was
  // opened. kWritten yields an empty string, and ToForeign does not ask for words about it.
  switch (e.kind) {
    case convert::ToForeignEvent::kUnconverted: return "refused: " + Unconverted(*charset);
    case convert::ToForeignEvent::kLeftOut:
      if (e.placed.status == Placed::kRefused) return std::string("refused: ") + DescribeNameProblem(e.placed.problem);
      if (e.placed.status == Placed::kNotInArchive) return "its data runs past the end of the archive";
      return "cannot be extracted: " + DescribePlaced(e.placed);
    case convert::ToForeignEvent::kNotHeld: return "cannot be written: " + e.detail;
    case convert::ToForeignEvent::kWritten: break;
  }
  return {};
}

std::string StoppedWords(const convert::Stopped& s) {
  // A failed read of the source takes precedence over the words recorded with the stop. Only
  // kReadError passes its error number on; other statuses pass 0.
  if (!s.read.ok()) {
    if (s.read.status == CopyResult::kBehind) return kBehindInStream;
    return CannotReadData(s.read.status == CopyResult::kReadError ? s.read.error : 0);
  }
  return s.words;
}

// Writes the foreign archive straight to a descriptor while events report each member. With a path
// as target, nothing is put in place until Commit near the end, so each earlier return leaves it
// unwritten. A member that fails alone does not prevent the commit; it only makes the exit status
// 1.
int ToForeign(const ConvertOptions& options, const convert::ForeignKind& kind, OpenedSource& source, const Charset* charset,
              const NameTransform* transform, const CommonOptions& common) {
  const bool toStdout = options.target == "-";
  const std::string shown = toStdout ? std::string("standard output") : ShowName(options.target);
  PathFile target;
  int fd = STDOUT_FILENO;
  if (!toStdout) {
    CreateFailure failure;
    if (target.Begin(options.target.c_str(), &failure) != 0) {
      Complain("cannot %s %s: %s", failure.readOnly ? "write" : "create", shown.c_str(), std::strerror(failure.error));
      return failure.readOnly ? kExitUsage : kExitFailed;
    }
    fd = target.fd();
  } else {
    // The converter writes to the descriptor directly, so whatever stdio still holds has to go out
    // first or it would land after the archive's bytes.
    std::fflush(stdout);
  }
  PZIMOL_INFO info = source.zimol.get();
  // The totals for the progress line: one more read of the table.
  const bool progressWanted = !common.noProgress && ::isatty(STDERR_FILENO) == 1;
  std::uint64_t members = 0;
  std::uint64_t bytes = 0;
  // Counting the totals costs a walk over the table, so it is skipped when no progress line could
  // be shown. The walk uses the same charset and selection as the request below, to keep the
  // totals in step with the members reported.
  if (progressWanted) {
    CursorSetup setup;
    setup.charset = charset;
    setup.select = options.select;
    MemberCursor all(info, setup);
    zimol::Member m;
    while (all.Next(&m)) {
      ++members;
      bytes += m.record.ulSize;
    }
  }
  Progress progress(progressWanted, members, bytes);
  convert::ToForeignRequest request;
  request.kind = &kind;
  request.fd = fd;
  request.charset = charset;
  request.select = options.select;
  request.transform = transform;
  request.time = source.time;
  std::uint64_t written = 0;
  const convert::ToForeignOutcome outcome = convert::ConvertToForeign(info, request, [&](const convert::ToForeignEvent& e) {
    const zimol::Member& m = *e.member;
    if (e.kind == convert::ToForeignEvent::kWritten) {
      ++written;
      if (options.verbose) {
        // Standard output carries the archive itself here, and a name printed there would corrupt
        // it, so names go to standard error.
        if (toStdout) {
          Complain("%s", ShowName(e.path).c_str());
        } else {
          PrintLine(ShowName(e.path));
        }
      }
    } else {
      Complain("%s: %s", ShowName(NamedAs(m)).c_str(), LeftOut(e, charset).c_str());
    }
    // Members left out are advanced over too, because the totals counted above include them.
    progress.Advance(m.record.ulSize);
  });
  progress.Finish();
  bool failed = outcome.memberFailed;
  // The tests run from worst to mildest: a fatal stop and a table cut short both give up the
  // target, while names that matched nothing only turn the exit status to 1.
  if (outcome.fatal) {
    const std::string at = outcome.fatal.at.empty() ? std::string() : ShowName(outcome.fatal.at) + ": ";
    Complain("%s%s", at.c_str(), StoppedWords(outcome.fatal).c_str());
    if (!toStdout) Complain("%s: not written", shown.c_str());
    return kExitFailed;
  }
  if (!outcome.end.Complete()) {
    SayTableCutShort(options.source, outcome.end);
    if (!toStdout) Complain("%s: not written", shown.c_str());
    return kExitFailed;
  }
  if (SaidMissing(outcome.missing)) failed = true;
  // As create has it: an archive of nothing does not replace the file there.
  if (!toStdout && written == 0) {
    Complain("%s: nothing to pack, not written", shown.c_str());
    return kExitFailed;
  }
  if (!toStdout) {
    // The descriptor's offset is taken as the archive's length, which holds only if the converter
    // leaves it at the end of what it wrote. errno is read before another call can change it.
    const off_t length = ::lseek(fd, 0, SEEK_CUR);
    const int err = length < 0 ? errno : target.Commit(static_cast<std::uint64_t>(length));
    if (err != 0) {
      Complain("cannot write %s: %s", shown.c_str(), std::strerror(err));
      return kExitFailed;
    }
  }
  if (!FlushStandardOutput()) failed = true;
  return failed ? kExitFailed : kExitOk;
}

// Scans the foreign archive into a member list, checks that list as a whole, and only then hands
// it to BuildArchive. Scan or tree failures therefore come before any of the target is built.
int ToZimol(const ConvertOptions& options, OpenedSource& source, const Charset* charset,
            const NameTransform* transform, const CommonOptions& common) {
  // Settled before the scan, so that unusable header options end the command without reading
  // through the source.
  const std::optional<HeaderFields> header = FieldsOf(options.header, options.target, nullptr);
  if (!header) return kExitUsage;
  convert::ForeignSource from;
  from.fd = source.foreignFd;
  from.shown = options.source == "-" ? std::string("standard input") : ShowName(options.source);
  from.number = 1;
  Selection selection(options.select);
  const bool all = options.select.members.empty() && options.select.excludes.empty();
  convert::ScanRules rules;
  rules.charset = charset;
  rules.dereference = options.dereference;
  rules.transform = transform;
  // With no members or excludes given, taken stays unset and no filter applies. Otherwise the
  // callback refers to the local selection, which has to outlive the scan.
  if (!all) rules.taken = [&selection](std::string_view path) { return selection.Take(path); };
  std::optional<MemberList> members = convert::ScanForeign(from, rules, [&](const ops::GatherEvent& e) {
    SayGathered(e, {}, charset);
  });
  // Asked only after the scan, since Take has to see the paths before the selection can tell which
  // names matched nothing.
  const bool failed = SaidMissing(selection.Missing());
  const std::string shown = ShowName(options.target);
  // The tree is checked only when the scan gave a list, and an unsound tree stops the conversion
  // just as a failed scan does.
  if (!members || !ops::TreeSound(*members, charset, [&](const ops::GatherEvent& e) { SayGathered(e, {}, charset); })) {
    Complain("%s: not written", options.target == "-" ? "standard output" : shown.c_str());
    return kExitFailed;
  }
  Contents contents;
  // The list is moved from here on, so later steps must read contents.members.
  contents.members = std::move(*members);
  const std::optional<std::uint64_t> data = DataBytes(contents.members.size(), 0, contents.members, options.target);
  if (!data) return kExitFailed;
  contents.dataBytes = *data;
  contents.foreign.push_back(from);
  const int status = BuildArchive(options.target, *header, contents, options.verbose, common);
  // Missing names change success only: 0 becomes 1, while a 2 from BuildArchive stays 2.
  return status == kExitOk && failed ? kExitFailed : status;
}

}  // namespace

// Settles everything the options alone can decide before opening the source, so a usage mistake
// does not consume standard input. Then the source's kind, read from its contents, and the
// target's kind choose the direction.
int RunConvert(const ConvertOptions& options, const CommonOptions& common) {
  if (options.source.empty() || options.target.empty()) {
    Complain("convert: an empty path");
    return kExitUsage;
  }
  std::optional<convert::TargetKind> kind;
  // --format wins over the target's suffix. Standard output has no name to read a kind from, so
  // there the option is required.
  if (!options.format.empty()) {
    kind = convert::KindNamed(options.format);
    if (!kind) {
      Complain("convert: no kind '%s' is known: one of %s", ShowName(options.format).c_str(),
               convert::KindNames().c_str());
      return kExitUsage;
    }
  } else if (options.target == "-") {
    Complain("convert: the kind of standard output is given by --format (one of %s)", convert::KindNames().c_str());
    return kExitUsage;
  } else {
    kind = convert::KindOfPath(options.target);
    if (!kind) {
      Complain("convert: %s: its name tells no kind; --format gives one of %s", ShowName(options.target).c_str(),
               convert::KindNames().c_str());
      return kExitUsage;
    }
  }
  if (RefusedTerminal(options.target)) return kExitUsage;
  std::unique_ptr<Charset> charset;
  if (!OpenCharsetOrSay(options.charset, &charset)) return kExitUsage;
  NameTransform transform;
  if (!OpenTransformOrSay(options.transforms, &transform)) return kExitUsage;
  std::optional<OpenedSource> source = OpenAnyArchive(options.source);
  if (!source) return kExitUsage;
  const std::string shown = options.source == "-" ? std::string("standard input") : ShowName(options.source);
  // Equal flags mean both sides are ZIMOL or neither is. Past this test exactly one is, which the
  // two calls below rely on.
  if (source->isZimol == kind->zimol) {
    // Both formats take the same single string; a change to one must keep its arguments matching
    // the other.
    Complain(source->isZimol ? "convert: %s and the target are both ZIMOL archives: nothing to convert"
                             : "convert: neither %s nor the target is a ZIMOL archive: one side must be",
             shown.c_str());
    return kExitUsage;
  }
  // A ZIMOL source implies a foreign target here, so foreign must be set for each kind whose zimol
  // flag is false.
  if (source->isZimol) return ToForeign(options, *kind->foreign, *source, charset.get(), &transform, common);
  return ToZimol(options, *source, charset.get(), &transform, common);
}

// convert's options and words on the command line, and the run bound to them.
Command ConvertCommand(CLI::App& cmd) {
  // Shared with the returned Command, which keeps the fields alive while the parser writes into
  // them.
  const auto convert = std::make_shared<ConvertOptions>();
  cmd.description("Convert a ZIMOL archive to another kind (tar, zip, 7z, cpio...), or one of those to a ZIMOL archive");
  // The parser's default help flag also claims -h, so help is cut down to --help before -h is
  // added for --dereference; in the other order the two would clash.
  cmd.set_help_flag("--help", "Print this help message and exit");
  cmd.add_flag("-v", convert->verbose, "Name each member as it is written");
  cmd.add_flag("-h,--dereference", convert->dereference,
               "Store a symbolic link to a regular member as a copy of it (else it is left out)");
  cmd.add_option("--format", convert->format, "The target's kind, one of {" + convert::KindNames() + "} (default: its name's suffix)")
      ->option_text("FORMAT");
  AddSelection(&cmd, &convert->select, "members");
  AddTransform(&cmd, &convert->transforms, "the names written");
  AddCharset(&cmd, &convert->charset);
  AddHeader(&cmd, &convert->header);
  cmd.footer("Examples:\n  zimol convert game.zim game.tar.xz\n  zimol convert release.tar.gz release.zim\n  zimol convert --format zip game.zim - | ssh host 'cat > game.zip'\n  curl -s URL | zimol convert --product-name Game - game.zim");
  // Positionals are filled in the order they are added: "a.zim b.tar docs" gives the source, the
  // target and one member. MEMBER takes any number of words, so it comes last.
  cmd.add_option("SOURCE", convert->source, "The archive to convert (- for standard input)")->required();
  cmd.add_option("TARGET", convert->target, "The archive to write (- for standard output, with --format)")->required();
  cmd.add_option("MEMBER", convert->select.members, "Members or folders to convert (default: all)");
  return [convert](const CommonOptions& common) { return RunConvert(*convert, common); };
}

}  // namespace zimol::cli
