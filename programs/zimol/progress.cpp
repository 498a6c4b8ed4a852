// The progress line: drawn on standard error only when it is a terminal, first after a
// second of work, then at most five times a second, each time over the last with "\r"
// and a clear to the end of the line.
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "commands.h"

namespace zimol::cli {

namespace {

constexpr std::int64_t kDelayNs = 1'000'000'000;    // nothing drawn for a job shorter than this
constexpr std::int64_t kIntervalNs = 200'000'000;   // between two redraws
constexpr char kClear[] = "\r\033[K";

// The object whose line is on the terminal now.
Progress* g_drawing = nullptr;

std::int64_t NowNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

void WriteError(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a terminal that is gone: the line is only a courtesy
    done += static_cast<std::size_t>(n);
  }
}

// A byte count in the unit that keeps it short: "512 B", "1.5 KiB", "30.0 MiB".
std::string Amount(double bytes) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  std::size_t unit = 0;
  while (bytes >= 1024 && unit + 1 < std::size(kUnits)) {
    bytes /= 1024;
    ++unit;
  }
  char text[32];
  if (unit == 0) {
    std::snprintf(text, sizeof text, "%.0f B", bytes);
  } else {
    std::snprintf(text, sizeof text, "%.1f %s", bytes, kUnits[unit]);
  }
  return text;
}

std::size_t TerminalColumns() {
  winsize ws{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

// The delay before the first draw: a second, or the milliseconds that
// ZIMOL_PROGRESS_DELAY_MS gives, so that the tests can see the line on a job of no length.
std::int64_t DelayNs() {
  const char* text = std::getenv("ZIMOL_PROGRESS_DELAY_MS");
  if (text == nullptr || *text == '\0') return kDelayNs;
  char* end = nullptr;
  errno = 0;
  const unsigned long long ms = std::strtoull(text, &end, 10);
  if (*end != '\0' || errno != 0 || ms > 3'600'000) return kDelayNs;
  return static_cast<std::int64_t>(ms) * 1'000'000;
}

}  // namespace

Progress::Progress(bool enabled, std::uint64_t totalMembers, std::uint64_t totalBytes)
    : enabled_(enabled && ::isatty(STDERR_FILENO) == 1), totalMembers_(totalMembers), totalBytes_(totalBytes) {
  if (enabled_) {
    startNs_ = NowNs();
    delayNs_ = DelayNs();
  }
}

Progress::~Progress() { Finish(); }

void Progress::Advance(std::uint64_t bytes) {
  ++members_;
  bytes_ += bytes;
  partial_ = 0;
  Tick();
}

void Progress::Partial(std::uint64_t bytesSoFar) {
  partial_ = bytesSoFar;
  Tick();
}

void Progress::Reach(std::uint64_t members, std::uint64_t bytes) {
  members_ = members;
  bytes_ = bytes;
  partial_ = 0;
  Tick();
}

void Progress::Finish() {
  if (drawn_) WriteError(kClear);
  drawn_ = false;
  enabled_ = false;
  if (g_drawing == this) g_drawing = nullptr;
}

void Progress::Interrupt() {
  if (g_drawing == nullptr || !g_drawing->drawn_) return;
  WriteError(kClear);
  g_drawing->drawn_ = false;
}

void Progress::Tick() {
  if (!enabled_) return;
  const std::int64_t now = NowNs();
  if (now - startNs_ < delayNs_) return;
  if (lastDrawNs_ != 0 && now - lastDrawNs_ < kIntervalNs) return;
  Draw(now);
}

void Progress::Draw(std::int64_t nowNs) {
  const std::uint64_t done = bytes_ + partial_;
  const double seconds = static_cast<double>(nowNs - startNs_) / 1e9;
  const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
  char counts[64];
  std::snprintf(counts, sizeof counts, "%" PRIu64 "/%" PRIu64 " members", members_, totalMembers_);
  std::string line = std::string(counts) + ", " + Amount(static_cast<double>(done)) + " of " +
                     Amount(static_cast<double>(totalBytes_)) + ", " + Amount(rate) + "/s";
  // One column short of the width, so that the terminal never wraps the line.
  const std::size_t columns = TerminalColumns();
  if (line.size() >= columns) line.resize(columns - 1);
  WriteError("\r" + line + "\033[K");
  drawn_ = true;
  lastDrawNs_ = nowNs;
  g_drawing = this;
}

}  // namespace zimol::cli
