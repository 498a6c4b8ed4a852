// An archive written to a stream (standard output, a pipe, a device), which cannot be
// gone back to: the header and the whole file table go out first, from the sizes the
// files had when they were gathered, then each member's data in table order. A file
// whose size has changed by the time it is copied cannot be told in the table any more:
// its promised bytes are sent all the same (cut, or padded with zeros), so that every
// member after it still lies where the table says, and the outcome tells the archive is
// unsound. Nothing here prints.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "archive_writer.h"
#include "fileio.h"
#include "zimol_list.h"

namespace zimol {

struct StreamMember {
  const char* storedName;
  const char* path;
  std::uint64_t size;  // as it was gathered: what the table says
};

struct [[nodiscard]] StreamOutcome {
  enum Status {
    kWritten,      // its bytes went out as the table says
    kCannotOpen,   // it could not be opened: zeros went out in its place (error tells why)
    kChangedSize,  // it yielded more or fewer bytes than its size (error: of a read, or 0)
  } status = kWritten;
  int error = 0;
  std::uint64_t size = 0;
};
using StreamReport = std::function<void(std::size_t index, const StreamOutcome& outcome)>;

// Writes the archive of `members`, with the header fields of `info` (its count and
// entries unused), to fd. Reports each member's outcome in order. Returns 0, or the
// errno of a write to fd that failed (which ends the archive there: the member under
// way then is not reported, nor any after it).
int WriteArchiveStream(int fd, const ZIMOL_INFO& info, std::span<const StreamMember> members,
                       const StreamReport& report);

// Puts a member's data to fd where it stands, every byte of it, from wherever it is kept.
using CarriedCopy = std::function<CopyResult(const CarriedMember& member, int fd)>;
struct [[nodiscard]] CarryOutcome {
  int writeError = 0;  // the errno of a write to fd that failed, which ends the archive there
  CopyResult copy;     // a copy that failed, which ends the archive there
  ZIMOL_HEADER record{};  // with a copy that failed: that member's record
};
// Writes the archive of members carried over from another one to fd, as append and
// delete would build it in a file: the header fields of `info` (its count and entries
// unused), a record for each of the `count` members `records` gives, then the data of
// each member `data` gives (the same ones again, in the same order, so that the table
// is read twice rather than held), as `copy` puts it. Memory stays a buffer, whatever
// the count. A source that gives another number of members than `count` ends the
// archive with EINVAL.
CarryOutcome WriteCarriedStream(int fd, const ZIMOL_INFO& info, std::uint64_t count, const CarriedSource& records,
                                const CarriedSource& data, const CarriedCopy& copy);

}  // namespace zimol
