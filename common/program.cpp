#include "program.h"

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "fileio.h"

namespace zimol {

bool FlushStandardOutput(const char* pszProgram) {
  errno = 0;
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return true;
  std::fprintf(stderr, "%s: cannot write standard output: %s\n", pszProgram, std::strerror(errno != 0 ? errno : EIO));
  return false;
}

int RunProgram(const char* pszProgram, const std::function<int()>& body) {
  ::signal(SIGXFSZ, SIG_IGN);
  BufferStandardOutput();
  int status = 1;
  try {
    status = body();
  } catch (const std::bad_alloc&) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: out of memory\n", pszProgram);
    status = 1;
  }
  if (!FlushStandardOutput(pszProgram)) status = 1;
  return status;
}

}  // namespace zimol
