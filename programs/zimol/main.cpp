// zimol: list, extract, create and check ZIMOL archives.
#include <CLI/CLI.hpp>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "commands.h"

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
  errno = 0;
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return true;
  Complain("cannot write standard output: %s", std::strerror(errno != 0 ? errno : EIO));
  return false;
}

namespace {

// A text option of at most `limit` bytes, checked and never cut.
CLI::Validator AtMost(std::size_t limit) {
  return CLI::Validator(
      [limit](std::string& value) -> std::string {
        if (value.size() <= limit) return {};
        return "at most " + std::to_string(limit) + " characters, " + std::to_string(value.size()) + " given";
      },
      "TEXT of at most " + std::to_string(limit) + " characters");
}

int Main(int argc, char** argv) {
  CLI::App app{"zimol: list, extract, create and check ZIMOL archives.", "zimol"};
  app.set_version_flag("--version", "zimol 1.0");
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
  listCmd->add_option("ARCHIVE", list.archive, "The archive")->required();
  listCmd->get_option("-l")->excludes("--json");
  listCmd->get_option("--null")->excludes("--json");

  ExtractOptions extract;
  CLI::App* extractCmd = app.add_subcommand("extract", "Extract every member, or the members named");
  extractCmd->add_option("-C", extract.directory, "Extract into DIR")->option_text("DIR");
  extractCmd->add_flag("-O", extract.toStdout, "Write the members' bytes to standard output, no file");
  extractCmd->add_flag("-v", extract.verbose, "Name each member on standard output as it is written");
  extractCmd->add_option("ARCHIVE", extract.archive, "The archive")->required();
  extractCmd->add_option("MEMBER", extract.members, "Exact stored names of members to extract");

  CreateOptions create;
  CLI::App* createCmd = app.add_subcommand("create", "Create an archive from files and folders");
  createCmd->add_option("-C", create.directory, "Take the paths relative to DIR")->option_text("DIR");
  createCmd->add_option("-T", create.listFile, "Also take the paths in FILE, one a line (- for standard input)")
      ->option_text("FILE");
  CLI::Option* nameOpt =
      createCmd->add_option("--name", create.name, "The archive's name (default: its file name)")
          ->check(AtMost(49));
  createCmd->add_option("--version", create.version, "The archive's version, 0 to 65535")
      ->check(CLI::Range(0, 65535));
  createCmd->add_option("--product-number", create.productNumber, "The product number, 0 to 65535")
      ->check(CLI::Range(0, 65535));
  createCmd->add_option("--product-name", create.productName, "The product's name")->check(AtMost(49));
  createCmd->add_option("--description", create.description, "The archive's description")->check(AtMost(254));
  createCmd->add_flag("-v", create.verbose, "Name each member on standard output as it is packed");
  createCmd->add_option("ARCHIVE", create.archive, "The archive to write")->required();
  createCmd->add_option("PATH", create.paths, "Files and folders to pack");

  CheckOptions check;
  CLI::App* checkCmd = app.add_subcommand("check", "Read the whole archive and report every problem found");
  checkCmd->add_flag("-v", check.verbose, "A summary line for a sound archive");
  checkCmd->add_option("ARCHIVE", check.archive, "The archive")->required();

  MountOptions mount;
  CLI::App* mountCmd = app.add_subcommand("mount", "Show the archive read-only as a folder, through FUSE");
  mountCmd->add_flag("-f", mount.foreground, "Serve in the foreground until unmounted");
  mountCmd->add_option("-o", mount.fuseOptions, "Mount options, comma-separated (allow_other, ...)")
      ->option_text("OPTIONS")
      ->expected(1)
      ->take_all();
  mountCmd->add_option("ARCHIVE", mount.archive, "The archive")->required();
  mountCmd->add_option("MOUNTPOINT", mount.mountpoint, "The folder to mount it on")->required();

  UmountOptions umount;
  CLI::App* umountCmd = app.add_subcommand("umount", "Unmount an archive mounted by zimol mount");
  umountCmd->add_flag("-z", umount.lazy, "Detach now, even while files are in use; unmount once they are not");
  umountCmd->add_option("MOUNTPOINT", umount.mountpoint, "Where the archive is mounted")->required();

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int status = app.exit(e);
    return status == 0 ? kExitOk : kExitUsage;
  }
  create.nameGiven = nameOpt->count() > 0;

  if (listCmd->parsed()) return RunList(list, common);
  if (extractCmd->parsed()) return RunExtract(extract, common);
  if (createCmd->parsed()) return RunCreate(create, common);
  if (mountCmd->parsed()) return RunMount(mount, common);
  if (umountCmd->parsed()) return RunUmount(umount, common);
  return RunCheck(check, common);
}

}  // namespace
}  // namespace zimol::cli

int main(int argc, char** argv) { return zimol::cli::Main(argc, argv); }
