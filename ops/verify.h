// The verifier `zimol check` runs: reads the whole archive, its header, every record of
// its file table and every member's bytes, and tells each problem found as a Finding.
// The findings come in a fixed order: the header's and the table's first, then each
// member's in table order, then the bytes after the last member. A member's come in the
// order of their kinds below: its name, where its data lies, how it lies among the
// others, reading it. A name is taken as every command takes it (RecordName), and is
// unsafe exactly when extract refuses it; a member cannot be extracted exactly when the
// tree extraction makes leaves it out (member_tree.h).
//
// The table is read as a stream, three times; between the reads only what needs the
// whole table is kept: each name's path as a hash, each member's place in the file, and
// the tree the members make, a few tens of bytes a member. The findings are handed out
// as they are found, not kept. Nothing is printed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "charset.h"
#include "member_names.h"
#include "member_tree.h"
#include "zimol.h"

namespace zimol {

// One problem found, with what telling it needs.
struct Finding {
  enum Kind {
    // The archive's, from its header and its table.
    kNoMembers,                  // the header counts none
    kArchiveNameUnterminated,    // the header's text fields fill their widths
    kProductNameUnterminated,
    kDescriptionUnterminated,
    kTableRunsPastEnd,           // the file holds `held` of the `counted` records
    kTableUnreadable,            // record `record` cannot be read: `error`, or 0 when the file ends early
    // A member's, in this order within a member.
    kNameUnterminated,           // its name fills its field
    kNameUnconverted,            // its name does not convert from the code page
    kUnsafeName,                 // extract refuses it: `problem`
    kNameStoredTwice,            // member `other`, earlier, reaches the same file
    kCannotExtract,              // the tree leaves it out: `placed`
    kPositionWraps,              // its data starts or ends past 4 GiB
    kDataPastEnd,                // its data runs past the end of the file
    kOutOfTableOrder,            // its data lies before that of member `other`, before it in the table
    kGap,                        // `bytes` unused before its data
    kOverlap,                    // its data overlaps member `other`'s, named `otherName`
    kDataUnreadable,             // reading its data failed: `error`
    kDataCutShort,               // the file ended inside its data: it shrank since it was opened
    // The archive's, last.
    kBytesAfterHeader,           // `bytes` after the header, which counts no members
    kBytesAfterLastMember,       // `bytes` after the last member's data
  };
  Kind kind = kNoMembers;
  // A member's: its index in the table (0 is the first), its name as the commands take it
  // (as stored when it does not convert) and as stored. Nothing for the archive's.
  std::optional<std::uint32_t> member;
  std::string name;
  std::string stored;

  std::uint64_t bytes = 0;   // kGap, kBytesAfter...
  std::uint32_t other = 0;   // kNameStoredTwice, kOutOfTableOrder, kOverlap: the other member's index
  std::string otherName;     // kOverlap: as `name`; empty when its record cannot be read
  int error = 0;             // kTableUnreadable, kDataUnreadable: the errno
  std::uint32_t record = 0;  // kTableUnreadable: the index of the record
  std::uint64_t held = 0;    // kTableRunsPastEnd: the records the file holds
  std::uint32_t counted = 0; // kTableRunsPastEnd: the records the header counts
  NameProblem problem = NameProblem::kNone;  // kUnsafeName
  Placed placed;             // kCannotExtract: kNotFolder, kFolderThere or kTooLong
};

// How far the read of the members' data has come.
struct VerifyStep {
  enum Kind {
    kBegin,    // `members` and `bytes`: the records the file holds, the bytes of data to read
    kPartial,  // `bytes` done so far of the member under way
    kMember,   // one more member done, of `bytes` bytes
    kEnd,      // every member done (its progress line can go)
  } kind = kBegin;
  std::uint64_t members = 0;
  std::uint64_t bytes = 0;
};

// What the verifier hands out, as it goes, on the thread that runs it. Either may be left empty.
struct VerifySink {
  std::function<void(const Finding& finding)> found;
  std::function<void(const VerifyStep& step)> progress;
};

struct VerifySummary {
  enum Outcome {
    kDone,      // every check was made
    kNoHeader,  // the header cannot be read again
    kNoBuffer,  // no memory for a read buffer: the data was not read, nor the members told
  } outcome = kDone;
  std::uint32_t counted = 0;    // the members the header counts
  std::uint64_t dataBytes = 0;  // the bytes of data of the records the file holds
  std::uint64_t findings = 0;   // the findings handed out
};

// Verifies the archive of a handle that can be read at any position (a file, or a stream
// kept whole), its header loaded, converting names from `charset` when not null.
VerifySummary Verify(PZIMOL_INFO pbiInfo, const Charset* charset, const VerifySink& sink);

}  // namespace zimol
