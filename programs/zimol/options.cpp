// The options that several commands take.
#include "options.h"

#include <algorithm>
#include <optional>
#include <string>

#include "member_names.h"
#include "transform.h"

namespace zimol::cli {

CLI::Validator AtMost(std::size_t limit) {
  return CLI::Validator(
      [limit](std::string& value) -> std::string {
        if (value.size() <= limit) return {};
        return "at most " + std::to_string(limit) + " bytes, " + std::to_string(value.size()) + " given";
      },
      "TEXT of at most " + std::to_string(limit) + " bytes");
}

CLI::Validator Decimal(unsigned long max) {
  return CLI::Validator(
      [max](std::string& value) -> std::string {
        if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) {
          return "a decimal number from 0 to " + std::to_string(max) + ", '" + value + "' given";
        }
        const std::size_t first = std::min(value.find_first_not_of('0'), value.size() - 1);
        value.erase(0, first);
        if (value.size() > 10 || std::stoul(value) > max) {
          return "a decimal number from 0 to " + std::to_string(max) + ", " + value + " given";
        }
        return {};
      },
      "0 to " + std::to_string(max));
}

void AddHeader(CLI::App* cmd, HeaderOptions* header) {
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
  cmd->add_option("--charset", *charset, "Names are stored in this code page (CP850, CP437, IBM852...)")
      ->option_text("NAME");
}

void AddSelection(CLI::App* cmd, SelectOptions* select, const std::string& what) {
  cmd->add_flag("--wildcards", select->wildcards, "MEMBERs are fnmatch patterns (* matches / too)");
  cmd->add_option("--exclude", select->excludes, "Leave out " + what + " matching PATTERN (repeatable)")
      ->option_text("PATTERN")
      ->take_all()
      ->expected(1)
      ->allow_extra_args(false);
}

void AddTransform(CLI::App* cmd, std::vector<std::string>* expressions, const std::string& what) {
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
  cmd->add_option("-C", pack->directory, "Take the paths relative to DIR")->option_text("DIR");
  CLI::Option* listOpt =
      cmd->add_option("-T", pack->listFile, "Also take the paths in FILE, one a line (- for standard input)")
          ->option_text("FILE");
  cmd->add_flag("--null", pack->nullList, "The paths in -T FILE end with NUL, not with a line end")->needs(listOpt);
  cmd->add_option("--exclude", pack->excludes, "Leave out files and folders matching PATTERN (repeatable)")
      ->option_text("PATTERN")
      ->take_all()
      ->expected(1)
      ->allow_extra_args(false);
  AddTransform(cmd, &pack->transforms, "the names stored");
  AddCharset(cmd, &pack->charset);
  AddHeader(cmd, &pack->header);
  cmd->add_flag("-v", pack->verbose, "Name each member as it is packed");
}

}  // namespace zimol::cli
