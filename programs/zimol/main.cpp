// zimol: list, extract, create, append to, delete from, check, compare with files,
// convert and mount ZIMOL archives.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>

#include "commands.h"
#include "program.h"

namespace zimol::cli {

// The commands, each defined in its own file (see commands.h).
Command ListCommand(CLI::App& cmd);
Command ExtractCommand(CLI::App& cmd);
Command CreateCommand(CLI::App& cmd);
Command AppendCommand(CLI::App& cmd);
Command DeleteCommand(CLI::App& cmd);
Command CheckCommand(CLI::App& cmd);
Command DiffCommand(CLI::App& cmd);
Command ConvertCommand(CLI::App& cmd);
Command MountCommand(CLI::App& cmd);
Command UmountCommand(CLI::App& cmd);

namespace {

// A command's name on the command line, and the function that gives it its options.
struct CommandRow {
  const char* name;
  DefineCommand define;
};

// Every command zimol has, in the order `zimol --help` lists them.
constexpr CommandRow kCommands[] = {
    {"list", ListCommand},     {"extract", ExtractCommand}, {"create", CreateCommand},
    {"append", AppendCommand}, {"delete", DeleteCommand},   {"check", CheckCommand},
    {"diff", DiffCommand},     {"convert", ConvertCommand}, {"mount", MountCommand},
    {"umount", UmountCommand},
};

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
  CLI::App app{"zimol: list, extract, create, append to, delete from, check, compare with files, convert and mount ZIMOL archives.", "zimol"};
  app.set_version_flag("--version", std::string("zimol ") + zimol::ProgramVersion());
  app.require_subcommand(1);
  app.fallthrough();
  app.failure_message([](const CLI::App*, const CLI::Error& e) {
    return std::string("zimol: ") + e.what() + "\nRun 'zimol --help' or 'zimol COMMAND --help' for more.\n";
  });

  CommonOptions common;
  app.add_flag("--no-progress", common.noProgress, "Never draw the progress line");

  // Each command under its name, in the order the help lists them, each bound to what runs it.
  std::map<const CLI::App*, Command> commands;
  for (const CommandRow& row : kCommands) {
    CLI::App* cmd = app.add_subcommand(row.name);
    commands.emplace(cmd, row.define(*cmd));
  }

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

  // The parser took exactly one command (require_subcommand): it runs, and only it.
  return commands.at(app.get_subcommands().at(0))(common);
}

}  // namespace
}  // namespace zimol::cli

int main(int argc, char** argv) {
  return zimol::RunProgram("zimol", [&] { return zimol::cli::Main(argc, argv); });
}
