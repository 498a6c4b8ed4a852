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

}  // namespace zimol
