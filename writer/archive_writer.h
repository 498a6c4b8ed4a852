// Where an archive is built: a new file in the archive's folder (new_file.h), put in place
// under the archive's path only once every byte of it is written. The members are copied
// from their files straight into places reserved for them, through bounded buffers; no
// member is held in memory. The batching rules live in pack_plan.h; Pack applies them.
//
// Nothing here prints: every outcome is told as a value, and the finish tells its steps
// to a sink, so that zimolw and zimol each say them in their own words. The first failure
// is kept (a sticky error): every later step still runs where it can, and the end
// reports that first failure.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "fileio.h"
#include "new_file.h"
#include "path_file.h"
#include "pack_plan.h"
#include "zimol_list.h"

namespace zimol {

// One input to pack: the name stored for it, and the path it is read from. A caller that
// has just found a regular file there says which file and its size, and it is not asked
// for again.
struct PackInput {
  const char* storedName;
  const char* path;
  FileId known{};
  std::uint64_t size = 0;
};
using PackReport = std::function<void(std::size_t index, const PackOutcome& outcome)>;

// A member of another archive to carry over as it is: its record, and where its data
// lies in that archive's file (known to be there whole).
struct CarriedMember {
  ZIMOL_HEADER record;  // its name, as stored, and its size
  std::uint64_t from;
};
using CarriedSource = std::function<bool(CarriedMember* next)>;
// How far carrying has come: the members whose data is all copied, and the bytes copied,
// from the start. Told as it goes, a large run of data in pieces.
using CarryReport = std::function<void(std::uint64_t members, std::uint64_t bytes)>;
// The record a member carried over has in the new archive: its stored name and size, its
// data at `offset` of the data area.
ZIMOL_HEADER CarriedRecord(const ZIMOL_HEADER& record, ULONG offset);

// What the finish tells at each step, for a program that prints it: a step left null
// tells nothing, and the default tells nothing at all.
struct FinishSink {
  // The stream stands at the header, which is written next.
  void (*atHeader)(const ZIMOL_INFO& info) = nullptr;
  void (*header)(const ZIMOL_INFO& info, bool bWritten) = nullptr;
  // Each entry whose record the stream did not take, in list order, once the header is told.
  void (*unwritten)(const ZIMOL_INFO& info, const ZIMOL_FILE_LIST& entry) = nullptr;
};

// Packing workers at most. Querying and reading small files, more workers go faster
// (40,000 x 16 B: 127 ms with four, 98 with seven); of them, at most kMaxStraightCopies
// copy files straight into the archive at once. The system takes one write into a file at
// a time, and a writer that finds it taken spins while it waits: with two, one reads its
// next piece while the other writes. (16 x 16 MiB on 15 processors: the same wall time
// with two as with five, and half the processor time; the headers, a fifth less.)
inline constexpr unsigned kMaxPackWorkers = 7;
inline constexpr std::ptrdiff_t kMaxStraightCopies = 2;
// The packing workers worth having on this machine: none on one processor (ZIMOL_WORKERS
// sets the number instead).
unsigned PackWorkers();

// The writer's owner of a handle (see ArchiveOwner in zimol_list.h): the archive it builds.
class ArchiveWriter : public ArchiveOwner {
 public:
  // Begins an archive at path, with the file table reserved for `reserve` members. Null,
  // with *pFailure set, when it cannot be: a file there that this user may not write, a
  // folder that takes no new file (no permission, no room, a read-only file system).
  static std::unique_ptr<ArchiveWriter> Create(const char* path, std::uint64_t reserve, CreateFailure* pFailure);
  // Begins an archive for fd, which is no file (standard output): built in a scratch file
  // and written to fd whole at the finish. fd stays the caller's.
  static std::unique_ptr<ArchiveWriter> CreateOver(int fd, std::uint64_t reserve, CreateFailure* pFailure);
  // Anything not yet put in place is discarded: an earlier archive stays as it was.
  ~ArchiveWriter();
  ArchiveWriter(const ArchiveWriter&) = delete;
  ArchiveWriter& operator=(const ArchiveWriter&) = delete;

  // The stream on the new file, through which the header and the table are written. The
  // new file is the handle's archive (Identity).
  std::FILE* Stream() const { return stream_; }

  // Packs the inputs in order, appending an entry to pbiInfo for each one added, and
  // reports each outcome in order. With workers, files are queried and copied several at
  // a time; the outcomes, entries and bytes are those of one file at a time.
  void Pack(PZIMOL_INFO pbiInfo, std::span<const PackInput> inputs, unsigned workers, const PackReport& report);
  // Adds the members the source gives, in its order, each a new entry of the same name
  // and size, their data copied from the file srcFd a run of back-to-back members at a
  // time, told to `report` as it goes. 0, or the errno of the first failure (kept for the
  // finish too).
  int Carry(PZIMOL_INFO pbiInfo, int srcFd, const CarriedSource& source, const CarryReport& report = {});

  // A member whose bytes the caller writes itself (a member converted from another kind
  // of archive): an entry of that stored name (cut to the record's field) and size added
  // behind the others, and where its bytes go in the new file. Null entry when no node
  // could be had. Whether the archive stays within its limit is the caller's to ask.
  struct Slot {
    bool placed = false;  // false: no node could be had
    std::uint64_t pos = 0;
  };
  Slot Add(PZIMOL_INFO pbiInfo, const char* storedName, ULONG size);
  // The new file, for the bytes of the members Add placed: read and write it only within them.
  int DataFd() const { return Fd(); }

  // From now on each member's record goes to its place in the file table as the member is
  // added (a run of them through the stream at a time), not from the entries at the finish,
  // which then writes only the header and the last run. The entries are kept as before: for
  // a program that changes none of them before the finish. Before any member is added.
  void PlaceRecords() { placeRecords_ = true; }
  // The same, and no entry is kept: the handle's entry list stays empty (the outcomes'
  // entry is null). For a program that needs no list of its own, so that memory does not
  // grow by a node a member. The room for what is kept of each member (its data's place
  // and size) is taken at once for the count reserved, so that it is never copied as it
  // grows.
  void WriteRecordsAsPlaced() {
    placeRecords_ = true;
    keepEntries_ = false;
    positions_.reserve(reserve_);
    sizes_.reserve(reserve_);
  }

 private:
  class Packer;
  friend class Packer;
  friend int FinishArchive(PZIMOL_INFO pbiInfo, const FinishSink& sink);

  ArchiveWriter() : ArchiveOwner(Way::kWrite) {}
  // Keeps the first failure: the one the finish reports.
  void Fail(int error) {
    if (error_ == 0) error_ = error != 0 ? error : EIO;
  }
  int Begin(const char* path, int overFd, std::uint64_t reserve, CreateFailure* pFailure);
  int Fd() const { return file_.fd(); }
  // What is known of the file at path before it is checked (pack_plan.h).
  QueriedFile Query(const PackInput& input) const;
  bool IsArchive(const FileId& id) const;
  // The steps of the finish, in order.
  void Compact(PZIMOL_INFO pbiInfo);
  void MoveMember(std::uint64_t to, ULONG size, const CopyBuffer& buf, std::uint64_t* pPos);
  void WriteTable(PZIMOL_INFO pbiInfo, const FinishSink& sink);
  int Publish(std::uint64_t length);
  // A new member of `record`'s name, number and size, its data at pos in the new file,
  // at the next offset: counted, its entry kept (in `node` when one is given, else a new
  // one; *pEntry then set) and/or its record put in the table. False when no node could
  // be had.
  bool Keep(PZIMOL_INFO pbiInfo, const ZIMOL_HEADER& record, std::uint64_t pos, PZIMOL_FILE_LIST node = nullptr,
            PZIMOL_FILE_LIST* pEntry = nullptr);
  // The data-area offset of the next member.
  ULONG NextOffset(PZIMOL_INFO pbiInfo) const;
  // Writes the records put in the table and not yet written.
  void FlushRecords();
  // Tells the sink of each entry whose record was placed and not written.
  void TellUnwritten(PZIMOL_INFO pbiInfo, const FinishSink& sink) const;
  // Where the finished archive ends.
  std::uint64_t Length(PZIMOL_INFO pbiInfo) const;

  PathFile file_;  // the new archive, put in place under its path when finished
  int streamFd_ = -1;            // Fd(), for the stream
  std::FILE* stream_ = nullptr;  // writes through Fd() and leaves it open
  std::unique_ptr<char[]> streamBuffer_;  // the stream's; outlives it
  FileId stdout_;
  std::uint64_t cursor_ = 0;  // where the next member's data goes in the new file
  // Each member's data: its place in the new file and its size, list order.
  std::vector<std::uint64_t> positions_;
  std::vector<ULONG> sizes_;
  bool keepEntries_ = true;
  bool placeRecords_ = false;
  // Without entries, the offset of the next member.
  ULONG nextOffset_ = 0;
  // Records placed as they go: those not yet written, from record number pendingFirst_ on,
  // and the runs of record numbers [first, last) that the stream did not take.
  std::vector<ZIMOL_HEADER> pending_;
  std::uint64_t pendingFirst_ = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> unwritten_;
  std::uint64_t reserve_ = 0;  // the records the table has room for before the data
  int error_ = 0;
};

// The writer of a handle CreateArchive made, until it is finished or discarded; null for
// any other handle.
ArchiveWriter* WriterOf(PZIMOL_INFO pbiInfo);
// A writer's handle on a new archive at path, its table reserved for `reserve` members,
// every header field zero. Null, with errno (and *pFailure, when given) set, when it
// cannot be begun.
PZIMOL_INFO CreateArchive(const char* path, std::uint64_t reserve, CreateFailure* pFailure = nullptr);
// The same for an archive written whole to fd (ArchiveWriter::CreateOver).
PZIMOL_INFO CreateArchiveOver(int fd, std::uint64_t reserve, CreateFailure* pFailure = nullptr);
// Finishes the archive: moves the data into place behind the table, writes the header
// and the table (telling sink each step), and puts the archive in place: 0, or the errno
// of the first failure since it was begun. The handle's writer is gone afterwards.
int FinishArchive(PZIMOL_INFO pbiInfo, const FinishSink& sink = {});
// Drops the archive being built and the handle: an earlier archive stays as it was.
void DiscardArchive(PZIMOL_INFO pbiInfo);
// The header and one file-table record, written where the stream stands: false when the
// stream did not take them.
bool PutHeader(std::FILE* fp, const ZIMOL_INFO& info);
bool PutRecord(std::FILE* fp, const ZIMOL_FILE_LIST& entry);
// Where the archive of pbiInfo's entries ends.
std::uint64_t ArchiveLength(PZIMOL_INFO pbiInfo);

}  // namespace zimol
