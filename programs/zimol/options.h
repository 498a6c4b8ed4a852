// What a command's file uses to give the command its options: the options that several
// commands take, each added the same way, and the checks on their values.
#pragma once

#include <CLI/CLI.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"

namespace zimol::cli {

// A text option of at most `limit` bytes, checked and never cut.
CLI::Validator AtMost(std::size_t limit);

// A number written in decimal only, as the list file takes it: "010" is ten, not eight
// (the parser would read a leading 0 as octal and 0x as hex). Leading zeros go before it
// is converted.
CLI::Validator Decimal(unsigned long max);

// The header's fields, for the commands that write an archive; each one known as given or not.
void AddHeader(CLI::App* cmd, HeaderOptions* header);

// --charset NAME, for a command that reads or stores names.
void AddCharset(CLI::App* cmd, std::string* charset);

// --wildcards and -i (--ignore-case), for a command that takes MEMBERs.
void AddMatching(CLI::App* cmd, SelectOptions* select);

// AddMatching, --exclude, -X FILE (--exclude-from) and --exclude-vcs, for a command that
// takes members. The patterns of -X and --exclude-vcs are read into select->excludes once
// the command line is parsed, through the command's final callback (which the command
// then must not set itself); a file that cannot be read is said, and the command does not
// run.
void AddSelection(CLI::App* cmd, SelectOptions* select, const std::string& what);

// -s/--transform EXPR, for a command that takes names: each one an expression (or several,
// separated by ";") as ops/transform.h has them, checked as it is parsed: one that cannot
// be taken is a usage error naming it. `what` names the names changed.
void AddTransform(CLI::App* cmd, std::vector<std::string>* expressions, const std::string& what);

// What create and append take: the files (-C DIR among the PATHs, each for those after it),
// --exclude, -X and --exclude-vcs as AddSelection has them (-X's entries NUL-ended with
// --null), and how the names are stored.
void AddPacking(CLI::App* cmd, CreateOptions* pack);

}  // namespace zimol::cli
