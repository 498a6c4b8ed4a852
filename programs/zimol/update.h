// What zimol append and zimol delete share: a new archive made of the members of an
// earlier one, built beside it and put in its place only once whole, as create builds
// one. The members kept are carried over as they are, their bytes copied archive to
// archive; the result is byte for byte what create writes for the same members in the
// same order. The header keeps its fields unless options give others.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "opened.h"
#include "commands.h"
#include "packing.h"
#include "select.h"
#include "zimol.h"

namespace zimol::cli {

// The earlier archive, opened to be carried over: a file, to be replaced by the new one,
// or "-", standard input, which delete reads once, front to back, for standard output.
// Anything else that is no file (a pipe, a FIFO, a device) is refused before it is
// opened: a FIFO would wait for a writer, and none can be replaced.
ArchivePtr OpenEarlier(const std::string& path);

// Which members of the earlier archive go over: the rule is asked of each member, once in
// a first read of the table (to count them and check that their data is there) and again
// as they are carried, once the new archive is begun: what is said of a member left out
// is said then, and not at all when no new archive can be begun.
class Carried {
 public:
  // Which read of the table asks: the first, that counts; the one that carries the members
  // over (the first of Source); one more, for a stream's data after its table.
  enum class Pass { kCount, kCarry, kAgain };
  // True when the member goes over; `taken` whether the MEMBERs given take it.
  using Keep = std::function<bool(const zimol::Member& member, bool taken, Pass pass)>;
  Carried(PZIMOL_INFO info, const Charset* charset, SelectOptions select, Keep keep)
      : info_(info), charset_(charset), select_(std::move(select)), keep_(std::move(keep)) {}

  // The first read: false, after saying why, when a member cannot be carried over.
  bool Count(const std::string& archive);
  std::uint64_t Count() const { return count_; }
  std::uint64_t Bytes() const { return bytes_; }
  // The MEMBERs given that took no member, once counted.
  const std::vector<std::string>& Missing() const { return missing_; }

  // The members kept, for the writer, from another read of the table (each call starts
  // one afresh).
  CarriedSource Source();

  // A member's name as messages show it.
  std::string NameOf(const ZIMOL_HEADER& r) const { return MemberName(r, charset_); }

 private:
  CursorSetup Setup(Pass pass) const;

  PZIMOL_INFO info_;
  const Charset* charset_;
  SelectOptions select_;
  Keep keep_;
  std::uint64_t count_ = 0;
  std::uint64_t bytes_ = 0;
  std::vector<std::string> missing_;
  unsigned sources_ = 0;
};

// The new archive of the members `carried` keeps of the earlier one at `archive`, then
// `members`, under the header's fields `options` gives, else the earlier archive's: built
// beside it and put in its place, or for "-" written to standard output. The exit status.
int Rebuild(const std::string& archive, PZIMOL_INFO info, const HeaderOptions& options, Carried& carried,
            MemberList members, std::vector<convert::ForeignSource> foreign, bool verbose,
            const CommonOptions& common);

}  // namespace zimol::cli
