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

// --wildcards and --exclude, for a command that takes members.
void AddSelection(CLI::App* cmd, SelectOptions* select, const std::string& what);

// -s/--transform EXPR, for a command that takes names: each one an expression (or several,
// separated by ";") as ops/transform.h has them, checked as it is parsed: one that cannot
// be taken is a usage error naming it. `what` names the names changed.
void AddTransform(CLI::App* cmd, std::vector<std::string>* expressions, const std::string& what);

// What create and append take: the files, and how their names are stored.
void AddPacking(CLI::App* cmd, CreateOptions* pack);

}  // namespace zimol::cli
