// The rules by which the writer packs files in batches, apart from the loop that applies
// them (ArchiveWriter::Pack): plain types and functions over what the size queries found,
// with no file and no thread, so that each rule can be tried alone.
//
// A batch is checked and placed in list order, copied (by workers, where there are some,
// while the next batches are placed), then added in list order. Every check must come out
// as it would one file at a time, so a batch ends before
//  - the file standard output goes to: it is done alone at its turn, once everything
//    before it is printed, since what is printed changes it;
//  - a file whose fit under the archive's 4 GiB limit depends on how the files before it,
//    in the batch or in the batches not yet in, turn out;
//  - a small file that finds the batch's half of the staging buffer full.
// A small file is read into the batch's half of a staging buffer, and a run of staged
// files that lie back to back in the archive goes in with one write; the other files are
// copied straight into their places. Workers that write into the archive at once wait
// for one another on it, so small files go in staged runs only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

struct ZIMOL_FILE_LIST;

namespace zimol {

// Files are queried and copied this many at a time.
inline constexpr std::size_t kPackBatch = 256;
// A file this small is staged while its batch's half of the staging buffer has room.
inline constexpr std::uint64_t kStageMax = std::uint64_t{64} << 10;
// The staging buffer: two halves of 2 MiB, which batches take in turn, so that one batch
// reads into its half while the last one's is written out.
inline constexpr std::size_t kStageSize = 64 * kStageMax;

// How one input went.
struct [[nodiscard]] PackOutcome {
  enum Status {
    kAdded,       // a new entry; its data is in the archive (unless a write failed, see error)
    kCannotOpen,  // the size query or the open failed: missing, no access, not a regular file
    kIsArchive,   // the archive at the path, or the file being built
    kTooLarge,    // the archive would pass 4,294,967,295 bytes; nothing was read
    kShortRead,   // it yields fewer bytes than its size (error: errno of a read error, or 0)
    kNoMemory,    // no entry node could be had
  } status = kCannotOpen;
  int error = 0;           // errno of the failure; for kAdded, of a failed write of the archive
  std::uint64_t size = 0;  // as the size query gave it
  ZIMOL_FILE_LIST* entry = nullptr;
};

// What is known of one input before it is checked: its size query, and what the writer
// tells of the file it found.
struct [[nodiscard]] QueriedFile {
  bool found = false;  // a regular file of `size` bytes
  int error = 0;       // errno of a query that failed
  std::uint64_t size = 0;
  bool isArchive = false;         // the archive, earlier or being built, under any name
  bool isStandardOutput = false;  // the file standard output goes to
};

// Where the archive stands before a batch.
struct PackState {
  std::uint64_t files = 0;   // entries so far
  std::uint64_t offset = 0;  // the data-area offset of the next entry
  std::uint64_t cursor = 0;  // where in the new file the next entry's bytes go
};

// True when a file of `size` bytes, added behind what `state` holds, leaves the whole
// archive (header, table and data) within 4,294,967,295 bytes.
bool FitsBehind(const PackState& state, std::uint64_t size);

// The part [begin, end) of the staging buffer a batch may read into; empty without one.
struct StageRoom {
  std::size_t begin = 0;
  std::size_t end = 0;
};
// The half a batch takes: the batches take the halves in turn.
StageRoom StageHalf(std::size_t stageSize, std::size_t batchNumber);

// One file of a batch: its outcome so far and its place.
struct [[nodiscard]] FilePlan {
  // kAdded while it is to be copied, and once it is in; the copy may turn it into
  // kCannotOpen or kShortRead. Any other status leaves it out before it is opened.
  PackOutcome::Status status = PackOutcome::kCannotOpen;
  std::uint64_t size = 0;
  std::uint64_t pos = 0;     // kAdded: where its bytes go in the new file
  bool staged = false;       // read into the staging buffer at stageAt, written by a run
  std::size_t stageAt = 0;
};

// Checks and places the files of one batch, one at a time in list order.
class BatchPlanner {
 public:
  // `state` is where the archive will stand once the files placed before the batch are in;
  // `pendingBefore` says some of them are yet to be copied, so may yet be left out.
  BatchPlanner(const PackState& state, StageRoom stage, bool pendingBefore = false)
      : state_(state), stage_(stage), stageNext_(stage.begin), pendingBefore_(pendingBefore) {}

  // The plan of the next file, or nothing when the batch ends before it: that file then
  // starts the next batch, and this one takes no more.
  std::optional<FilePlan> Next(const QueriedFile& file);

  std::size_t Count() const { return count_; }    // files taken
  std::size_t Placed() const { return placed_; }  // of them, to be copied
  // The batch is its first file alone, the file standard output goes to: it is to be
  // queried again, once what comes before it is printed, and planned anew.
  bool StandardOutputAlone() const { return alone_; }
  // Where the archive will stand once every file placed so far is in.
  const PackState& State() const { return state_; }

 private:
  bool EndsBefore(const QueriedFile& file) const;
  FilePlan Place(std::uint64_t size);

  PackState state_;
  StageRoom stage_;
  std::size_t stageNext_;
  std::size_t count_ = 0;
  std::size_t placed_ = 0;
  bool pendingBefore_ = false;
  bool alone_ = false;
  bool ended_ = false;
};

// True when a file that could not be opened gets its turn again, alone, once the others of
// its batch are closed: it failed for lack of descriptors, which they held.
bool RetriesAlone(int openError, std::size_t batchCount);

// A run of staged files goes into the archive with one write: it starts with a staged
// file that was added, and goes on with each such file that lies right behind it, in the
// archive as in the staging buffer.
bool StartsRun(const FilePlan& file);
bool ExtendsRun(const FilePlan& head, std::uint64_t runBytes, const FilePlan& next);

}  // namespace zimol
