// zimol: list, extract, create and check ZIMOL archives.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdarg>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>

#include "commands.h"
#include "program.h"

namespace zimol::cli {

void Complain(const char* format, ...) {
  std::fflush(stdout);
  Progress::Interrupt();
  std::fputs("zimol: ", stderr);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
}

void PrintLine(std::string_view text) {
  if (::isatty(STDOUT_FILENO) == 1) Progress::Interrupt();
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
}

bool FlushStandardOutput() {
  Progress::Interrupt();
  return zimol::FlushStandardOutput("zimol");
}

namespace {

// A text option of at most `limit` bytes, checked and never cut.
CLI::Validator AtMost(std::size_t limit) {
  return CLI::Validator(
      [limit](std::string& value) -> std::string {
        if (value.size() <= limit) return {};
        return "at most " + std::to_string(limit) + " bytes, " + std::to_string(value.size()) + " given";
      },
      "TEXT of at most " + std::to_string(limit) + " bytes");
}

// A number written in decimal only, as the list file takes it: "010" is ten, not eight
// (the parser would read a leading 0 as octal and 0x as hex). Leading zeros go before it
// is converted.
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

// The header's fields, for the commands that write an archive; each one known as given or not.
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

// --charset NAME, for a command that reads or stores names.
void AddCharset(CLI::App* cmd, std::string* charset) {
  cmd->add_option("--charset", *charset, "Names are stored in this code page (CP850, CP437, IBM852...)")
      ->option_text("NAME");
}

// --wildcards and --exclude, for a command that takes members.
void AddSelection(CLI::App* cmd, SelectOptions* select, const std::string& what) {
  cmd->add_flag("--wildcards", select->wildcards, "MEMBERs are fnmatch patterns (* matches / too)");
  cmd->add_option("--exclude", select->excludes, "Leave out " + what + " matching PATTERN (repeatable)")
      ->option_text("PATTERN")
      ->take_all()
      ->expected(1)
      ->allow_extra_args(false);
}

// What create and append take: the files, and how their names are stored.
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
  AddCharset(cmd, &pack->charset);
  AddHeader(cmd, &pack->header);
  cmd->add_flag("-v", pack->verbose, "Name each member as it is packed");
}

// The first argument the command line cannot take, said in words, before the parser
// says it less plainly: an unknown command, or an option that the command it stands
// after does not have. Empty when there is none.
std::string Unexpected(CLI::App& app, int argc, char** argv) {
  CLI::App* at = &app;
  // The command's own options, then those every command takes.
  const auto find = [&](const std::string& name) -> const CLI::Option* {
    const CLI::Option* opt = at->get_option_no_throw(name);
    return opt != nullptr ? opt : app.get_option_no_throw(name);
  };
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") return {};
    if (arg == "-h" || arg == "--help") return {};
    const std::string where = at == &app ? std::string() : at->get_name() + ": ";
    if (arg.size() > 1 && arg[0] == '-') {
      const std::string name = arg.substr(0, arg.find('='));
      if (name.size() > 2 && name[1] != '-') {
        // Short flags run together, "-lv": each is looked up until one takes a value.
        for (std::size_t k = 1; k < name.size(); ++k) {
          const std::string flag = std::string("-") + name[k];
          const CLI::Option* opt = find(flag);
          if (opt == nullptr) return "zimol: " + where + "unknown option '" + flag + "'";
          if (opt->get_expected_min() > 0) break;
        }
        continue;
      }
      const CLI::Option* opt = find(name);
      if (opt == nullptr) return "zimol: " + where + "unknown option '" + name + "'";
      if (opt->get_expected_min() > 0 && name.size() == arg.size()) ++i;  // its value follows
      continue;
    }
    if (at == &app) {
      CLI::App* sub = nullptr;
      for (CLI::App* candidate : app.get_subcommands({})) {
        if (candidate->check_name(arg)) sub = candidate;
      }
      if (sub == nullptr) return "zimol: unknown command '" + arg + "'";
      at = sub;
    }
  }
  return {};
}

int Main(int argc, char** argv) {
  CLI::App app{"zimol: list, extract, create, append to, delete from, check and mount ZIMOL archives.", "zimol"};
  app.set_version_flag("--version", std::string("zimol ") + zimol::ProgramVersion());
  app.require_subcommand(1);
  app.fallthrough();
  app.failure_message([](const CLI::App*, const CLI::Error& e) {
    return std::string("zimol: ") + e.what() + "\nRun 'zimol --help' or 'zimol COMMAND --help' for more.\n";
  });

  CommonOptions common;
  app.add_flag("--no-progress", common.noProgress, "Never draw the progress line");

  ListOptions list;
  CLI::App* listCmd = app.add_subcommand("list", "List the members, one stored name a line, in table order");
  listCmd->add_flag("-l", list.longFormat, "Each member's size before its name, and a total line");
  listCmd->add_flag("--json", list.json, "The header and the members as one JSON object");
  listCmd->add_flag("-0,--null", list.null, "Each stored name exactly as it is, ended by NUL, for scripts");
  AddSelection(listCmd, &list.select, "members to list");
  AddCharset(listCmd, &list.charset);
  listCmd->footer("Examples:\n  zimol list -l game.zim\n  zimol list --wildcards game.zim 'docs/*.txt'\n  zimol list -0 game.zim | xargs -0 ls -l\n  cat game.zim | zimol list -");
  listCmd->add_option("ARCHIVE", list.archive, "The archive (- for standard input)")->required();
  listCmd->add_option("MEMBER", list.select.members, "Members or folders to list (default: all)");
  listCmd->get_option("-l")->excludes("--json");
  listCmd->get_option("--null")->excludes("--json");

  ExtractOptions extract;
  CLI::App* extractCmd = app.add_subcommand("extract", "Extract every member, or the members named");
  extractCmd->add_option("-C", extract.directory, "Extract into DIR")->option_text("DIR");
  extractCmd->add_flag("-O", extract.toStdout, "Write the members' bytes to standard output, no file");
  extractCmd->add_flag("-v", extract.verbose, "Name each member on standard output as it is written");
  CLI::Option* keepOpt =
      extractCmd->add_flag("-k,--keep-old-files", extract.keepOld, "Never replace a file; each one there is an error");
  CLI::Option* skipOpt = extractCmd->add_flag("--skip-old-files", extract.skipOld, "Never replace a file, silently");
  keepOpt->excludes(skipOpt);
  extractCmd->add_option("--strip-components", extract.stripComponents, "Drop the first N folders of each name")
      ->option_text("N")
      ->transform(Decimal(259));
  AddSelection(extractCmd, &extract.select, "members to extract");
  AddCharset(extractCmd, &extract.charset);
  extractCmd->footer("Examples:\n  zimol extract -C out game.zim maps/level1.dat\n  zimol extract --skip-old-files --strip-components 1 game.zim docs\n  zimol create - data | ssh host zimol extract -C /srv -\n  zimol extract --charset CP850 old.zim");
  extractCmd->add_option("ARCHIVE", extract.archive, "The archive (- for standard input)")->required();
  extractCmd->add_option("MEMBER", extract.select.members, "Members or folders to extract (default: all)");

  CreateOptions create;
  CLI::App* createCmd = app.add_subcommand("create", "Create an archive from files and folders");
  AddPacking(createCmd, &create);
  createCmd->footer("Examples:\n  zimol create --product-name Game --version 2 game.zim data readme.txt\n  zimol create --exclude '*.o' game.zim src\n  find data -type f -print0 | zimol create -T - --null game.zim\n  zimol create - data | ssh host zimol extract -");
  createCmd->add_option("ARCHIVE", create.archive, "The archive to write (- for standard output)")->required();
  createCmd->add_option("PATH", create.paths, "Files and folders to pack");

  CreateOptions append;
  CLI::App* appendCmd =
      app.add_subcommand("append", "Add files and folders at the end of an archive, as one new archive");
  AddPacking(appendCmd, &append);
  appendCmd->footer("Example:\n  zimol append game.zim patch/level9.dat");
  appendCmd->add_option("ARCHIVE", append.archive, "The archive to add to (made when it is not there)")->required();
  appendCmd->add_option("PATH", append.paths, "Files and folders to add");

  DeleteOptions remove;
  CLI::App* deleteCmd = app.add_subcommand("delete", "Take members out of an archive, as one new archive");
  deleteCmd->add_flag("--wildcards", remove.select.wildcards, "MEMBERs are fnmatch patterns (* matches / too)");
  AddCharset(deleteCmd, &remove.charset);
  AddHeader(deleteCmd, &remove.header);
  deleteCmd->add_flag("-v", remove.verbose, "Name each member taken out on standard output");
  deleteCmd->footer("Examples:\n  zimol delete game.zim maps/old\n  zimol delete --wildcards game.zim '*.bak'");
  deleteCmd->add_option("ARCHIVE", remove.archive, "The archive")->required();
  deleteCmd->add_option("MEMBER", remove.select.members, "Members or folders to take out")->required();

  CheckOptions check;
  CLI::App* checkCmd = app.add_subcommand("check", "Read the whole archive and report every problem found");
  checkCmd->add_flag("-v", check.verbose, "A summary line for a sound archive");
  checkCmd->add_flag("--json", check.json, "The header and every problem found as one JSON object");
  checkCmd->get_option("-v")->excludes("--json");
  AddCharset(checkCmd, &check.charset);
  checkCmd->footer("Examples:\n  zimol check -v game.zim\n  zimol check --json game.zim | jq '.findings[].text'");
  checkCmd->add_option("ARCHIVE", check.archive, "The archive (- for standard input)")->required();

  MountOptions mount;
  CLI::App* mountCmd = app.add_subcommand("mount", "Show the archive read-only as a folder, through FUSE");
  mountCmd->add_flag("-f", mount.foreground, "Serve in the foreground until unmounted");
  mountCmd->add_option("-o", mount.fuseOptions, "Mount options, comma-separated (allow_other, ...)")
      ->option_text("OPTIONS")
      ->expected(1)
      ->take_all();
  AddCharset(mountCmd, &mount.charset);
  mountCmd->footer("Example:\n  zimol mount game.zim /mnt/game && ls /mnt/game && zimol umount /mnt/game");
  mountCmd->add_option("ARCHIVE", mount.archive, "The archive")->required();
  mountCmd->add_option("MOUNTPOINT", mount.mountpoint, "The folder to mount it on")->required();

  UmountOptions umount;
  CLI::App* umountCmd = app.add_subcommand("umount", "Unmount an archive mounted by zimol mount");
  umountCmd->add_flag("-z", umount.lazy, "Detach now, even while files are in use; unmount once they are not");
  umountCmd->add_option("MOUNTPOINT", umount.mountpoint, "Where the archive is mounted")->required();

  if (const std::string unexpected = Unexpected(app, argc, argv); !unexpected.empty()) {
    std::fprintf(stderr, "%s\nRun 'zimol --help' or 'zimol COMMAND --help' for more.\n", unexpected.c_str());
    return kExitUsage;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // The parser's words (help, the version, a usage error) go out through stdio like all
    // else: std::cout flushes at a line's end, and a flush that fails there keeps only
    // that it failed, not why, for the flush at the end to tell.
    std::ostringstream out;
    std::ostringstream err;
    const int status = app.exit(e, out, err);
    std::fputs(out.str().c_str(), stdout);
    std::fputs(err.str().c_str(), stderr);
    return status == 0 ? kExitOk : kExitUsage;
  }

  if (listCmd->parsed()) return RunList(list, common);
  if (extractCmd->parsed()) return RunExtract(extract, common);
  if (createCmd->parsed()) return RunCreate(create, common);
  if (appendCmd->parsed()) return RunAppend(append, common);
  if (deleteCmd->parsed()) return RunDelete(remove, common);
  if (mountCmd->parsed()) return RunMount(mount, common);
  if (umountCmd->parsed()) return RunUmount(umount, common);
  return RunCheck(check, common);
}

}  // namespace
}  // namespace zimol::cli

int main(int argc, char** argv) {
  return zimol::RunProgram("zimol", [&] { return zimol::cli::Main(argc, argv); });
}
