// How the commands' words go out: complaints on standard error, output lines on standard
// output, each clearing the progress line first where it would be in their way.
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <string_view>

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

}  // namespace zimol::cli
