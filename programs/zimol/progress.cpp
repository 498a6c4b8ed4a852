#include "commands.h"

namespace zimol::cli {

Progress::Progress(bool enabled, std::uint64_t totalMembers, std::uint64_t totalBytes)
    : enabled_(enabled), totalMembers_(totalMembers), totalBytes_(totalBytes) {}
Progress::~Progress() { Finish(); }
void Progress::Advance(std::uint64_t bytes) {
  ++members_;
  bytes_ += bytes;
}
void Progress::Finish() { enabled_ = false; }

}  // namespace zimol::cli
