// The options that several commands take.
#include "options.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gather.h"
#include "member_names.h"

#include "member_names.h"
#include "transform.h"

namespace zimol::cli {

namespace {

// -X FILE... and --exclude-vcs as the command line gives them.
struct ExcludeLists {
  // Only gathered while parsing; the files are read in this order in the final callback.
  std::vector<std::string> files;
  bool vcs = false;
};

// -X FILE (-X -: standard input) and --exclude-vcs. The patterns they stand for join
// `excludes` once the command line is parsed, when whether the files' entries end with
// NUL (nullEnded) is known: a file that cannot be read is said, and the command does not
// run (status 2). Sets the command's final callback.
void AddExcludeLists(CLI::App* cmd, std::function<bool()> nullEnded, std::vector<std::string>* excludes) {
  // Shared with the callback, because the options write into it and the callback reads it after
  // this function has returned.
  const auto lists = std::make_shared<ExcludeLists>();
  // Each -X takes exactly one word, so a positional word after it is not swallowed as a second
  // file.
  cmd->add_option("-X,--exclude-from", lists->files, "--exclude each pattern in FILE, one a line (repeatable)")
      ->option_text("FILE")
      ->take_all()
      ->expected(1)
      ->allow_extra_args(false);
  cmd->add_flag("--exclude-vcs", lists->vcs, "Leave out version control's folders and files (.git, .svn, CVS...)");
  // CLI11 keeps one final callback for a command, so setting another on cmd would drop this one.
  // `excludes` is held as a plain pointer and must outlive the parse.
  cmd->final_callback([lists, nullEnded = std::move(nullEnded), excludes] {
    // Asked even when no -X was given, and before any list is read: AddPacking's check of --null
    // relies on being run here.
    const bool null = nullEnded();
    for (const std::string& file : lists->files) {
      if (const int err = ops::ReadListFile(file, null, excludes); err != 0) {
        Complain("cannot read the exclude list %s: %s",
                 file == "-" ? "from standard input" : ShowName(file).c_str(), std::strerror(err));
        // The complaint is already out; CLI11 prints nothing more for a RuntimeError and just
        // passes on its exit status.
        throw CLI::RuntimeError(kExitUsage);
      }
    }
    if (lists->vcs) excludes->insert(excludes->end(), std::begin(kVersionControlNames), std::end(kVersionControlNames));
  });
}

}  // namespace

CLI::Validator AtMost(std::size_t limit) {
  // A validator answers with an empty string to accept and with the reason to refuse. The limit is
  // in bytes, not characters: with 49, a text of 49 bytes passes, while 25 two-byte letters make
  // 50 and are refused.
  return CLI::Validator(
      [limit](std::string& value) -> std::string {
        if (value.size() <= limit) return {};
        return "at most " + std::to_string(limit) + " bytes, " + std::to_string(value.size()) + " given";
      },
      "TEXT of at most " + std::to_string(limit) + " bytes");
}

CLI::Validator Decimal(unsigned long max) {
  // The value is rewritten without its leading zeros, which reaches the option only through
  // transform(); check() would throw the change away.
  return CLI::Validator(
      [max](std::string& value) -> std::string {
        // Signs, spaces and the empty string are refused here, which also lets the size() - 1
        // below count on at least one digit.
        if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) {
          return "a decimal number from 0 to " + std::to_string(max) + ", '" + value + "' given";
        }
        // "007" has its first other digit at 2 and becomes "7". "000" has none, so npos is cut
        // down to the last position, 2, and one "0" remains.
        const std::size_t first = std::min(value.find_first_not_of('0'), value.size() - 1);
        value.erase(0, first);
        // The length is tested first, so std::stoul is not handed an endless run of digits, for
        // which it would throw. With max 65535, "0065535" passes as 65535 and "65536" is refused.
        if (value.size() > 10 || std::stoul(value) > max) {
          return "a decimal number from 0 to " + std::to_string(max) + ", " + value + " given";
        }
        return {};
      },
      "0 to " + std::to_string(max));
}

void AddHeader(CLI::App* cmd, HeaderOptions* header) {
  // The given flag tells an empty name asked for on the command line from no --name at all; the
  // other fields keep such a flag too.
  cmd->add_option("--name", header->name, "The archive's name (default: its file name)")->check(AtMost(49))
      ->each([header](const std::string&) { header->nameGiven = true; });
  cmd->add_option("--version", header->version, "The archive's version, a decimal number")
      ->transform(Decimal(65535))
      ->each([header](const std::string&) { header->versionGiven = true; });
  cmd->add_option("--product-number", header->productNumber, "The product number, a decimal number")
      ->transform(Decimal(65535))
      ->each([header](const std::string&) { header->productNumberGiven = true; });
  cmd->add_option("--product-name", header->productName, "The product's name")
      ->check(AtMost(49))
      ->each([header](const std::string&) { header->productNameGiven = true; });
  cmd->add_option("--description", header->description, "The archive's description")
      ->check(AtMost(254))
      ->each([header](const std::string&) { header->descriptionGiven = true; });
}

void AddCharset(CLI::App* cmd, std::string* charset) {
  // The name is not looked up while parsing; an unknown one is told by OpenCharsetOrSay when the
  // command runs.
  cmd->add_option("--charset", *charset, "Names are stored in this code page (CP850, CP437, IBM852...)")
      ->option_text("NAME");
}

void AddMatching(CLI::App* cmd, SelectOptions* select) {
  cmd->add_flag("--wildcards", select->wildcards, "MEMBERs are fnmatch patterns (* matches / too)");
  cmd->add_flag("-i,--ignore-case", select->ignoreCase, "MEMBERs and patterns match ASCII letters in either case");
}

void AddSelection(CLI::App* cmd, SelectOptions* select, const std::string& what) {
  AddMatching(cmd, select);
  cmd->add_option("--exclude", select->excludes, "Leave out " + what + " matching PATTERN (repeatable)")
      ->option_text("PATTERN")
      ->take_all()
      ->expected(1)
      ->allow_extra_args(false);
  // The command's own --null, if any, is how it writes names, not how it reads patterns.
  AddExcludeLists(cmd, [] { return false; }, &select->excludes);
}

void AddTransform(CLI::App* cmd, std::vector<std::string>* expressions, const std::string& what) {
  // Each expression is tried on a transform of its own that is then dropped, so a bad one stops
  // the parse. The text itself is kept, and OpenTransformOrSay builds the real transform from it.
  const CLI::Validator taken(
      [](std::string& value) -> std::string {
        NameTransform transform;
        if (const std::optional<TransformError> error = transform.Add(value)) {
          return "'" + ShowName(error->expression) + "': " + error->why;
        }
        return {};
      },
      "");
  cmd->add_option("-s,--transform", *expressions, "Change " + what + " by s/REGEX/REPLACEMENT/FLAGS (repeatable)")
      ->option_text("EXPR")
      ->check(taken)
      ->take_all()
      ->expected(1)
      ->allow_extra_args(false);
}

void AddPacking(CLI::App* cmd, CreateOptions* pack) {
  // Each -C for the PATHs after it: the number of PATHs before it is noted as it is parsed.
  cmd->add_option_function<std::string>(
         "-C",
         [cmd, pack](const std::string& directory) {
           // Looked up when a -C is met, so PATH may be added to the command after this function.
           // For "a -C d b c" the count is 1, so d holds from the second PATH on; with no PATH
           // option it is 0. This needs trigger_on_parse: run after the parse, every -C would see
           // the full count.
           const CLI::Option* paths = cmd->get_option_no_throw("PATH");
           pack->directories.push_back({paths != nullptr ? paths->count() : 0, directory});
         },
         "Take the PATHs after it relative to DIR (repeatable)")
      ->option_text("DIR")
      ->trigger_on_parse();
  cmd->add_option("-T", pack->listFile,
                  "Also take the paths in FILE, one a line (- for standard input), relative to the last -C")
      ->option_text("FILE");
  cmd->add_flag("--null", pack->nullList, "The entries of -T FILE and -X FILE end with NUL, not with a line end");
  cmd->add_option("--exclude", pack->excludes, "Leave out files and folders matching PATTERN (repeatable)")
      ->option_text("PATTERN")
      ->take_all()
      ->expected(1)
      ->allow_extra_args(false);
  // Runs in the final callback, when -T and -X have been parsed wherever they stood relative to
  // --null. It throws before any list is read. The -X it looks up is added by AddExcludeLists just
  // below.
  const auto nullEnded = [cmd, pack] {
    // --null is for the entries of a file: -T or -X.
    if (pack->nullList && pack->listFile.empty() && cmd->get_option("-X")->count() == 0) {
      throw CLI::RequiresError("--null", "-T or -X");
    }
    return pack->nullList;
  };
  // The patterns from -X files are added after those given by --exclude, in the same
  // pack->excludes.
  AddExcludeLists(cmd, nullEnded, &pack->excludes);
  AddTransform(cmd, &pack->transforms, "the names stored");
  AddCharset(cmd, &pack->charset);
  AddHeader(cmd, &pack->header);
  cmd->add_flag("-v", pack->verbose, "Name each member as it is packed");
}

}  // namespace zimol::cli
