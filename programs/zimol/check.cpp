// zimol check: the verifier (verify.h) run on the archive, each finding told as one line
// on standard output:
//   archive: <what>                  a problem of the header, the table or the whole file
//   member N "<name>": <what>        a problem of member N (1 is the first in the table)
// in the verifier's order; or all of them as one JSON object (--json). Names are shown as
// every command shows them (ShowName).
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "opened.h"
#include "commands.h"
#include "member_names.h"
#include "options.h"
#include "verify.h"

namespace zimol::cli {

namespace {

std::string Bytes(std::uint64_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }
// Widened before the addition, because index 4294967295 would otherwise wrap to 0 instead of
// giving 4294967296.
std::string Ordinal(std::uint32_t index) { return std::to_string(std::uint64_t{index} + 1); }
std::string Quoted(std::string_view name) { return "\"" + ShowName(name) + "\""; }

// What a finding says, after "archive: " or "member N "NAME": ".
std::string Words(const Finding& f, const Charset* charset) {
  // Each case reads just the fields of the finding that belong to its kind. With no default, a
  // compiler that warns about unhandled enumerators points here when a kind is added; KindId needs
  // the same addition, and Json too if the kind carries values.
  switch (f.kind) {
    case Finding::kNoMembers: return "the header counts no members";
    case Finding::kArchiveNameUnterminated: return "the archive name has no terminator";
    case Finding::kProductNameUnterminated: return "the product name has no terminator";
    case Finding::kDescriptionUnterminated: return "the description has no terminator";
    case Finding::kTableRunsPastEnd:
      return "the file table runs past the end of the archive: " + std::to_string(f.held) + " of " +
             std::to_string(f.counted) + " records present";
    case Finding::kTableUnreadable:
      // An error of 0 means that no system error was recorded, so the words blame the length of
      // the file instead of passing 0 to strerror.
      return "the file table cannot be read at member " + Ordinal(f.record) + ": " +
             (f.error != 0 ? std::strerror(f.error) : "the file ends early");
    case Finding::kNameUnterminated: return "the name has no terminator";
    case Finding::kNameUnconverted: return charset != nullptr ? Unconverted(*charset) : "its name does not convert";
    case Finding::kUnsafeName: return std::string("unsafe name: ") + DescribeNameProblem(f.problem);
    case Finding::kNameStoredTwice: return "name stored twice, first as member " + Ordinal(f.other);
    case Finding::kCannotExtract: return "cannot be extracted: " + DescribePlaced(f.placed);
    case Finding::kPositionWraps: return "data position wraps past 4 GiB";
    // Both kinds read the same to a person; KindId keeps them apart as data-past-end and
    // data-cut-short.
    case Finding::kDataPastEnd:
    case Finding::kDataCutShort: return "data runs past the end of the archive";
    case Finding::kOutOfTableOrder: return "data out of table order, before that of member " + Ordinal(f.other);
    case Finding::kGap: return Bytes(f.bytes) + " unused before its data";
    case Finding::kOverlap: return "data overlaps member " + Ordinal(f.other) + " " + Quoted(f.otherName);
    case Finding::kDataUnreadable: return std::string("data cannot be read: ") + std::strerror(f.error);
    case Finding::kBytesAfterHeader: return Bytes(f.bytes) + " after the header";
    case Finding::kBytesAfterLastMember: return Bytes(f.bytes) + " after the last member";
  }
  return "a problem";
}

// A finding's line, without its line end.
std::string Line(const Finding& f, const Charset* charset) {
  const std::string what = Words(f, charset);
  // This tests whether a member is present, not its value, so a finding about index 0 is still
  // told as one of member 1.
  if (!f.member) return "archive: " + what;
  return "member " + Ordinal(*f.member) + " " + Quoted(f.name) + ": " + what;
}

// The kind of a finding as --json names it.
const char* KindId(Finding::Kind kind) {
  // These strings are what a script reading --json can match on, so changing one breaks such
  // scripts even when the wording in Words stays the same.
  switch (kind) {
    case Finding::kNoMembers: return "no-members";
    case Finding::kArchiveNameUnterminated: return "archive-name-unterminated";
    case Finding::kProductNameUnterminated: return "product-name-unterminated";
    case Finding::kDescriptionUnterminated: return "description-unterminated";
    case Finding::kTableRunsPastEnd: return "table-past-end";
    case Finding::kTableUnreadable: return "table-unreadable";
    case Finding::kNameUnterminated: return "name-unterminated";
    case Finding::kNameUnconverted: return "name-unconverted";
    case Finding::kUnsafeName: return "unsafe-name";
    case Finding::kNameStoredTwice: return "name-stored-twice";
    case Finding::kCannotExtract: return "cannot-extract";
    case Finding::kPositionWraps: return "position-wraps";
    case Finding::kDataPastEnd: return "data-past-end";
    case Finding::kOutOfTableOrder: return "out-of-table-order";
    case Finding::kGap: return "gap";
    case Finding::kOverlap: return "overlap";
    case Finding::kDataUnreadable: return "data-unreadable";
    case Finding::kDataCutShort: return "data-cut-short";
    case Finding::kBytesAfterHeader: return "bytes-after-header";
    case Finding::kBytesAfterLastMember: return "bytes-after-last-member";
  }
  return "unknown";
}

const char* ProblemId(NameProblem problem) {
  switch (problem) {
    case NameProblem::kEmpty: return "empty";
    case NameProblem::kAbsolute: return "absolute";
    case NameProblem::kDrive: return "drive";
    case NameProblem::kParent: return "parent";
    case NameProblem::kEndsInSeparator: return "ends-in-separator";
    case NameProblem::kNamesFolder: return "names-folder";
    // Json asks for an id only for kUnsafeName findings. kNone shares the fallback after the
    // switch.
    case NameProblem::kNone: break;
  }
  return "none";
}

const char* PlacedId(Placed::Status status) {
  switch (status) {
    case Placed::kNotFolder: return "not-a-folder";
    case Placed::kFolderThere: return "folder-there";
    case Placed::kTooLong: return "too-long";
    // Statuses without an id of their own still produce a reason field, so a kCannotExtract object
    // has one whatever its status.
    default: return "other";
  }
}

// A finding as a JSON object: its member (from 1) and name when it is a member's, its
// kind, its line's words, and the values they hold.
std::string Json(const Finding& f, const Charset* charset) {
  std::string out = "{";
  // The member fields end with a comma because kind always follows them. The fields after kind
  // each bring their own leading comma, so a kind with no values leaves no stray one.
  if (f.member) out += "\"member\":" + Ordinal(*f.member) + "," + JsonNameFields("name", f.name, f.stored) + ",";
  out += "\"kind\":" + JsonString(KindId(f.kind));
  out += ",\"text\":" + JsonString(Words(f, charset));
  // Appends an unquoted number. The key goes in unescaped, so it must be a plain literal.
  const auto number = [&](const char* key, std::uint64_t value) {
    out += ",\"" + std::string(key) + "\":" + std::to_string(value);
  };
  switch (f.kind) {
    case Finding::kTableRunsPastEnd:
      number("present", f.held);
      number("counted", f.counted);
      break;
    case Finding::kTableUnreadable:
      number("record", std::uint64_t{f.record} + 1);
      // Left out when the table merely ended early, so a reader can tell that from a failed read
      // by the key being absent.
      if (f.error != 0) number("errno", static_cast<std::uint64_t>(f.error));
      break;
    case Finding::kNameUnconverted:
      if (charset != nullptr) out += ",\"charset\":" + JsonString(charset->Name());
      break;
    case Finding::kUnsafeName: out += ",\"problem\":" + JsonString(ProblemId(f.problem)); break;
    case Finding::kNameStoredTwice: number("first", std::uint64_t{f.other} + 1); break;
    case Finding::kCannotExtract:
      out += ",\"reason\":" + JsonString(PlacedId(f.placed.status));
      // The path is added for this status alone; the other reasons go out without one.
      if (f.placed.status == Placed::kNotFolder) out += "," + JsonNameFields("at", f.placed.at, f.placed.at);
      break;
    case Finding::kOutOfTableOrder: number("before", std::uint64_t{f.other} + 1); break;
    case Finding::kOverlap:
      number("other", std::uint64_t{f.other} + 1);
      // The finding carries a single form of the other member's name, so it is passed for both
      // arguments, unlike the finding's own name above.
      out += "," + JsonNameFields("other_name", f.otherName, f.otherName);
      break;
    case Finding::kDataUnreadable: number("errno", static_cast<std::uint64_t>(f.error)); break;
    case Finding::kGap:
    case Finding::kBytesAfterHeader:
    case Finding::kBytesAfterLastMember: number("bytes", f.bytes); break;
    // Kinds such as kNoMembers or kDataPastEnd are told fully by kind and text.
    default: break;
  }
  return out + "}";
}

// Written by length, so a NUL inside the text does not end it. The results are not tested here;
// RunCheck learns of a failed write from FlushStandardOutput at its end.
void PrintText(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
}

}  // namespace

// Runs in three stages: open the charset and archive, let Verify call back for each finding and
// step, then print the closing summary. A failure in the first stage exits with 2; problems found,
// or a check that could not finish, exit with 1.
int RunCheck(const CheckOptions& options, const CommonOptions& common) {
  OpenStatus status = OpenStatus::kCannotOpen;
  std::unique_ptr<Charset> charset;
  if (!OpenCharsetOrSay(options.charset, &charset)) return kExitUsage;
  const ArchivePtr archive = OpenArchiveOrSay(options.archive, &status, false);
  if (!archive) return kExitUsage;
  // Every byte is looked at, some more than once: a stream is kept whole first.
  if (!KeepWholeStream(archive.get())) {
    // SaidCannotKeep has the first chance to explain the failure; the general message with errno
    // is printed only when it returns false.
    if (!SaidCannotKeep(archive.get(), "the archive")) {
      Complain("cannot read %s: %s", ShowName(options.archive).c_str(), std::strerror(errno));
    }
    return kExitUsage;
  }

  // The findings of --json, each an object, joined by commas.
  std::string findings;
  // Empty until the kBegin step, because the totals that Progress needs arrive with that step.
  std::optional<Progress> progress;
  VerifySink sink;
  // Text lines go out as findings arrive. The JSON object also holds totals known only after
  // Verify returns, so its findings are gathered first. Both callbacks capture locals by reference
  // and must not be called once this function has returned.
  sink.found = [&](const Finding& f) {
    if (!options.json) {
      PrintText(Line(f, charset.get()));
      return;
    }
    if (!findings.empty()) findings += ',';
    findings += Json(f, charset.get());
  };
  sink.progress = [&](const VerifyStep& step) {
    if (step.kind == VerifyStep::kBegin) progress.emplace(!common.noProgress, step.members, step.bytes);
    // Steps arriving before kBegin are dropped, as there is no Progress object to give them to.
    if (!progress) return;
    switch (step.kind) {
      case VerifyStep::kBegin: break;
      case VerifyStep::kPartial: progress->Partial(step.bytes); break;
      case VerifyStep::kMember: progress->Advance(step.bytes); break;
      case VerifyStep::kEnd: progress->Finish(); break;
    }
  };
  const VerifySummary summary = Verify(archive.get(), charset.get(), sink);
  // Text lines already printed stay, but under --json the gathered findings are dropped and no
  // object is written, so a partial check cannot pass for a complete one.
  if (summary.outcome != VerifySummary::kDone) {
    if (summary.outcome == VerifySummary::kNoBuffer) Complain("no memory for a read buffer");
    Complain("%s: the check could not be done", ShowName(options.archive).c_str());
    return kExitFailed;
  }
  const std::uint64_t problems = summary.findings;
  if (options.json) {
    // The findings are already joined by commas, so the brackets around them give a valid array,
    // [] when there are none. The whole object goes out as one line.
    PrintText("{" + JsonNameFields("archive", options.archive, options.archive) + ",\"header\":{" +
              JsonHeaderFields(archive.get()) + "},\"members\":" + std::to_string(summary.counted) +
              ",\"data_bytes\":" + std::to_string(summary.dataBytes) +
              ",\"sound\":" + (problems == 0 ? "true" : "false") + ",\"findings\":[" + findings + "]}");
  } else if (options.verbose) {
    // Printed for a faulty archive as well, after its findings: three members, 1200 bytes and one
    // finding give "3 members, 1200 bytes of data, 1 problem".
    const std::string found = problems == 0   ? std::string("no problems")
                              : problems == 1 ? std::string("1 problem")
                                              : std::to_string(problems) + " problems";
    std::printf("%s: %" PRIu32 " %s, %" PRIu64 " bytes of data, %s\n", ShowName(options.archive).c_str(),
                summary.counted, summary.counted == 1 ? "member" : "members", summary.dataBytes, found.c_str());
  }
  const int result = problems == 0 ? kExitOk : kExitFailed;
  // A sound archive still exits with 1 when the output could not be written in full, since the
  // caller may have lost part of the report.
  return FlushStandardOutput() ? result : kExitFailed;
}

// check's options and words on the command line, and the run bound to them.
Command CheckCommand(CLI::App& cmd) {
  // The parser keeps references to these fields and fills them in after this function has
  // returned. The returned Command shares ownership, so it must be kept until parsing is over.
  const auto check = std::make_shared<CheckOptions>();
  cmd.description("Read the whole archive and report every problem found");
  cmd.add_flag("-v", check->verbose, "A summary line for a sound archive");
  cmd.add_flag("--json", check->json, "The header and every problem found as one JSON object");
  // RunCheck ignores verbose when json is set, so the pair is refused while parsing. Both flags
  // are looked up by name and have to be added before this line.
  cmd.get_option("-v")->excludes("--json");
  AddCharset(&cmd, &check->charset);
  cmd.footer("Examples:\n  zimol check -v game.zim\n  zimol check --json game.zim | jq '.findings[].text'");
  cmd.add_option("ARCHIVE", check->archive, "The archive (- for standard input)")->required();
  return [check](const CommonOptions& common) { return RunCheck(*check, common); };
}

}  // namespace zimol::cli
