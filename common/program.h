// What every program owes its user, at its start and its end: a write past the limit on
// file sizes fails with EFBIG and is reported like any write error (SIGXFSZ is ignored
// instead of killing the program unheard), memory that runs out is a message and not an
// abort, and standard output that did not take everything is a message and status 1.
// Each program's main runs its body through RunProgram.
#pragma once

#include <functional>

namespace zimol {

// Runs body and returns its exit status, or 1 when memory ran out or standard output
// failed, after "PROGRAM: ..." on standard error. Standard output gets a large buffer
// when it is not a terminal.
int RunProgram(const char* pszProgram, const std::function<int()>& body);

// Flushes standard output: false, after "PROGRAM: cannot write standard output: REASON",
// when not all that was printed got out (a full disk, a closed pipe). Said once a run.
bool FlushStandardOutput(const char* pszProgram);

// The version of the tools, the project's, which every program tells: "1.0".
const char* ProgramVersion();

// What an argument asks of a program that has no options of its own: -h and --help its
// usage, --version its version. Only those words, exactly; any other asks nothing.
enum class Asked { kNothing, kUsage, kVersion };
Asked AskedBy(const char* pszArg);
// What the first argument that asks for something asks, of argv[1] to argv[argc - 1].
Asked AskedByAny(int argc, char* argv[]);
// Prints the answer on standard output: the usage text, then the lines for -h, --help and
// --version; or "PROGRAM VERSION".
void Answer(const char* pszProgram, Asked asked, const char* pszUsage);

}  // namespace zimol
