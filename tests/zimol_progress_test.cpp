// The progress line of the zimol command, linked in and drawn on a pseudo-terminal, a
// pipe or nowhere in place of standard error: when it appears, what it looks like, how
// often it is redrawn and that it is cleared.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "commands.h"
#include "support.h"

namespace {

using zimol::cli::Progress;
using namespace std::chrono_literals;

enum class Target { kTerminal, kPipe };

// Standard error on a pseudo-terminal of `columns` columns, or a pipe, for the object's
// life; Take() returns what was written to it.
class StderrOn {
 public:
  StderrOn(Target target, unsigned short columns = 80) {
    saved_ = ::dup(2);
    int writeEnd = -1;
    if (target == Target::kTerminal) {
      termios raw{};
      ::cfmakeraw(&raw);
      winsize size{24, columns, 0, 0};
      if (::openpty(&read_, &writeEnd, nullptr, &raw, &size) != 0) ADD_FAILURE() << "openpty";
    } else {
      int fds[2];
      if (::pipe(fds) != 0) ADD_FAILURE() << "pipe";
      read_ = fds[0];
      writeEnd = fds[1];
    }
    ::dup2(writeEnd, 2);
    ::close(writeEnd);
  }
  ~StderrOn() {
    Restore();
    ::close(read_);
  }
  void Restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  // Everything written so far; call after Restore.
  std::string Take() {
    std::string text;
    char buf[4096];
    pollfd p{read_, POLLIN, 0};
    while (::poll(&p, 1, 50) > 0 && (p.revents & POLLIN) != 0) {
      const ssize_t n = ::read(read_, buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
  }

 private:
  int saved_ = -1;
  int read_ = -1;
};

struct ShownCase {
  const char* label;
  Target target;
  bool enabled;
  bool pastTheDelay;  // the job runs past a second
  bool shown;
};

void PrintTo(const ShownCase& c, std::ostream* os) { *os << c.label; }

class ProgressShown : public ::testing::TestWithParam<ShownCase> {};

// Drawn only on a terminal, for a job past a second, when it is not turned off; and
// whenever drawn, cleared at the end with nothing else left on the line.
TEST_P(ProgressShown, OnlyOnATerminalPastASecond) {
  const ShownCase& c = GetParam();
  StderrOn err(c.target);
  {
    Progress progress(c.enabled, 4, 4096);
    progress.Advance(1024);
    if (c.pastTheDelay) std::this_thread::sleep_for(1100ms);
    progress.Advance(1024);
    progress.Finish();
  }
  err.Restore();
  const std::string text = err.Take();
  if (!c.shown) {
    EXPECT_EQ(text, "");
    return;
  }
  EXPECT_EQ(text.rfind("\r2/4 members, 2.0 KiB of 4.0 KiB, ", 0), 0u) << text;
  const std::string clear = "\r\033[K";
  ASSERT_GE(text.size(), clear.size());
  EXPECT_EQ(text.substr(text.size() - clear.size()), clear);
  EXPECT_EQ(text.find('\n'), std::string::npos);
}

const ShownCase kShownCases[] = {
    {"TerminalPastASecond", Target::kTerminal, true, true, true},
    {"TerminalQuickJob", Target::kTerminal, true, false, false},
    {"TerminalTurnedOff", Target::kTerminal, false, true, false},
    {"PipePastASecond", Target::kPipe, true, true, false},
};
INSTANTIATE_TEST_SUITE_P(, ProgressShown, ::testing::ValuesIn(kShownCases),
                         [](const ::testing::TestParamInfo<ShownCase>& i) { return std::string(i.param.label); });

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size())) ++n;
  return n;
}

TEST(Progress, RedrawnAFewTimesASecondWithinTheWidth) {
  StderrOn err(Target::kTerminal, 30);
  {
    Progress progress(true, 1000000, 1000000000);
    std::this_thread::sleep_for(1050ms);
    // Half a second of members as fast as they come: a handful of redraws, not thousands.
    const auto until = std::chrono::steady_clock::now() + 500ms;
    while (std::chrono::steady_clock::now() < until) progress.Advance(100);
    // A large member under way shows its bytes so far.
    std::this_thread::sleep_for(250ms);
    progress.Partial(1u << 30);
  }  // cleared when it goes
  err.Restore();
  const std::string text = err.Take();
  const std::size_t draws = Count(text, "\033[K") - 1;
  EXPECT_GE(draws, 2u) << text;
  EXPECT_LE(draws, 5u) << text;
  EXPECT_EQ(text.substr(text.size() - 4), "\r\033[K");
  // Each line fits in 29 columns: the terminal never wraps it, so "\r" returns over it.
  for (std::size_t pos = 0; (pos = text.find('\r', pos)) != std::string::npos; ++pos) {
    const std::size_t end = text.find("\033[K", pos);
    ASSERT_NE(end, std::string::npos);
    EXPECT_LE(end - pos - 1, 29u) << text;
  }
  EXPECT_EQ(text.find('\n'), std::string::npos);
}

TEST(Progress, InterruptClearsTheLineForAMessage) {
  StderrOn err(Target::kTerminal);
  {
    Progress progress(true, 2, 10);
    std::this_thread::sleep_for(1050ms);
    progress.Advance(5);
    Progress::Interrupt();
    // Nothing drawn now: the object's own clearing writes nothing more.
    progress.Finish();
  }
  err.Restore();
  const std::string text = err.Take();
  EXPECT_EQ(text.rfind("\r1/2 members, 5 B of 10 B, ", 0), 0u) << text;
  EXPECT_EQ(Count(text, "\r\033[K"), 1u) << text;
  EXPECT_EQ(text.substr(text.size() - 4), "\r\033[K");
}

}  // namespace
