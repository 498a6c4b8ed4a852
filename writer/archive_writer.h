// Where an archive is built: a new file beside the archive's path, put in place under
// that path only once every byte of it is written. The members are copied from their
// files straight into places reserved for them, through bounded buffers; no member is
// held in memory. Nothing here prints: every outcome is told as a value, and the writer
// program and zimol each say it in their own words.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "fileio.h"
#include "platform.h"
#include "zimol_list.h"

namespace zimol {

// One input to pack: the name stored for it, and the path it is read from.
struct PackInput {
  const char* storedName;
  const char* path;
};

// How one input went.
struct PackOutcome {
  enum Status {
    kAdded,      // a new entry; its data is in the archive (unless a write failed, see Error)
    kNotFound,   // the size query failed: missing, not a regular file, no access
    kIsArchive,  // the archive at the path, or the file being built
    kTooLarge,   // the archive would pass 4,294,967,295 bytes; nothing was read
    kCannotOpen, // the file cannot be opened for reading
    kShortRead,  // it yields fewer bytes than its size (error: errno of a read error, or 0)
    kNoMemory,   // no entry node could be had
  } status = kNotFound;
  int error = 0;
  std::uint64_t size = 0;  // as the size query gave it
  PZIMOL_FILE_LIST entry = nullptr;
};
using PackReport = std::function<void(std::size_t index, const PackOutcome& outcome)>;

class ArchiveWriter {
 public:
  // Makes the new file for an archive at path, with the file table reserved for
  // `reserve` members. Null, with *pError set, when no file can be made there.
  static std::unique_ptr<ArchiveWriter> Create(const char* path, std::uint64_t reserve, int* pError);
  // Anything not yet put in place is discarded: an earlier archive stays as it was.
  ~ArchiveWriter();
  ArchiveWriter(const ArchiveWriter&) = delete;
  ArchiveWriter& operator=(const ArchiveWriter&) = delete;

  // The stream on the new file, through which the header and the table are written.
  std::FILE* Stream() const { return stream_; }
  FileId NewFileId() const { return working_; }
  // True for the archive that was at the path when we started, and for the new file.
  bool IsArchive(const FileId& id) const;
  // True for a path that names the archive's path (through links, by any spelling of its
  // folder): the place where the new file will be once it is whole.
  bool NamesArchivePath(const char* path) const;

  // Packs the inputs in order, appending an entry to pbiInfo for each one added, and
  // reports each outcome in order. With workers, files are queried and copied several at
  // a time; the outcomes, entries and bytes are those of one file at a time.
  void Pack(PZIMOL_INFO pbiInfo, std::span<const PackInput> inputs, unsigned workers, const PackReport& report);

  // Moves every entry's data to its place in the finished archive, right behind the table
  // of pbiInfo->ulFiles records, back to back in list order.
  void Compact(PZIMOL_INFO pbiInfo);
  // Cuts the new file to `length` bytes and puts it in place under the path; closes the
  // stream. Returns 0, or the errno of the first failure since Create.
  int Publish(std::uint64_t length);

  // The errno of the first failed write, or 0.
  int Error() const { return error_; }
  void Fail(int error) {
    if (error_ == 0) error_ = error != 0 ? error : EIO;
  }

 private:
  enum class Mode {
    kUnnamed,  // an unnamed file in the archive's folder, linked in at the end
    kNamed,    // a hidden temporary name in the archive's folder, renamed at the end
    kInPlace,  // built elsewhere, then written over the archive's own file
  };
  ArchiveWriter() = default;
  bool Copy(int fdIn, std::uint64_t pos, std::uint64_t size, const CopyBuffer& buf, PackOutcome* pOutcome);
  int PutInPlace();

  Mode mode_ = Mode::kUnnamed;
  std::string target_;     // the archive's path, symbolic links followed
  std::string tempName_;   // kNamed: the hidden name; kUnnamed: the name linked at the end
  int fd_ = -1;            // the new file
  int targetFd_ = -1;      // kInPlace: the archive's own file
  std::FILE* stream_ = nullptr;
  std::unique_ptr<char[]> streamBuffer_;  // the stream's; outlives it
  FileId working_;
  FileId earlier_;
  std::uint64_t dataStart_ = 0;  // where the reserved table ends in the new file
  std::uint64_t cursor_ = 0;     // where the next member's data goes in the new file
  std::vector<std::uint64_t> positions_;  // each entry's data in the new file, list order
  FileId stdout_;
  bool published_ = false;
  int error_ = 0;
};

// A writer's handle on a new archive at path, its table reserved for `reserve` members,
// every header field zero. Null, with errno set, when no file can be made there.
PZIMOL_INFO CreateArchive(const char* path, std::uint64_t reserve);
// Writes the header and the table, moves the data into place and puts the archive in
// place: 0, or the errno of the first failure. The handle's writer is gone afterwards.
int FinishArchive(PZIMOL_INFO pbiInfo);
// Drops the archive being built and the handle: an earlier archive stays as it was.
void DiscardArchive(PZIMOL_INFO pbiInfo);
// The header and one file-table record, written where the stream stands: false when the
// stream did not take them.
bool PutHeader(std::FILE* fp, const ZIMOL_INFO& info);
bool PutRecord(std::FILE* fp, const ZIMOL_FILE_LIST& entry);
// Where the archive of pbiInfo's entries ends.
std::uint64_t ArchiveLength(PZIMOL_INFO pbiInfo);

}  // namespace zimol
