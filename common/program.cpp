/*
 * Runs a program's body between its setup and a last flush of standard output, whose failure turns
 * any status into 1. The failure flag outlives each flush, so a body that flushes for itself and
 * fails still ends with status 1 and a single message.
 */
#include "program.h"

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>

#include "fileio.h"

namespace zimol {

namespace {
bool g_stdoutFailed = false;  // said once: a later flush finds the same failure
}  // namespace

bool FlushStandardOutput(const char* pszProgram) {
  if (g_stdoutFailed) return false;
  // Cleared so that no stale errno is reported: when only ferror tells of an earlier failed write,
  // the message falls back to EIO.
  errno = 0;
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return true;
  std::fprintf(stderr, "%s: cannot write standard output: %s\n", pszProgram, std::strerror(errno != 0 ? errno : EIO));
  g_stdoutFailed = true;
  return false;
}

const char* ProgramVersion() { return ZIMOL_VERSION; }

Asked AskedBy(const char* pszArg) {
  const std::string_view arg(pszArg);
  if (arg == "-h" || arg == "--help") return Asked::kUsage;
  if (arg == "--version") return Asked::kVersion;
  return Asked::kNothing;
}

Asked AskedByAny(int argc, char* argv[]) {
  for (int i = 1; i < argc; ++i) {
    if (const Asked asked = AskedBy(argv[i]); asked != Asked::kNothing) return asked;
  }
  return Asked::kNothing;
}

void Answer(const char* pszProgram, Asked asked, const char* pszUsage) {
  if (asked == Asked::kVersion) {
    std::printf("%s %s\n", pszProgram, ProgramVersion());
    return;
  }
  std::printf("%s\n  -h, --help  print this help and exit\n  --version   print the version and exit\n", pszUsage);
}

int RunProgram(const char* pszProgram, const std::function<int()>& body) {
  ::signal(SIGXFSZ, SIG_IGN);
  BufferStandardOutput();
  int status = 1;
  try {
    status = body();
  } catch (const std::bad_alloc&) {
    // What was printed goes out ahead of the message; a failure here stays in ferror for the last
    // flush to report.
    std::fflush(stdout);
    std::fprintf(stderr, "%s: out of memory\n", pszProgram);
    status = 1;
  }
  if (!FlushStandardOutput(pszProgram)) status = 1;
  return status;
}

}  // namespace zimol
