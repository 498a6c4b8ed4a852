// The reader library: opens an archive, checks and shows its header, loads its file
// table into the handle's entry list, and hands out members by entry or by stored name.
// It never writes to the archive, and opens it for reading only. Every archive is taken
// as hostile: counts, sizes, offsets and text fields are checked before they are used.
//
// Beneath the documented functions, namespace zimol holds the same steps without a word
// printed, each telling its outcome as a value, for programs that report in words of
// their own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "zimol_io.h"
#include "zimol_list.h"

#include "platform_names_begin.h"

// Opens the archive, prints its information block and loads the file table. Null when
// the file cannot be opened (silently, errno set) or its header is refused.
PZIMOL_INFO OpenArchiveForRead(const char* szFileName);

// Reads a member's ulSize bytes into a new buffer, also stored in the entry's szData.
// Null, after "Error Reading file.\n", when the data cannot be had whole.
PSZ ReadFileFromArchive(PZIMOL_INFO pbiInfo, PZIMOL_FILE_LIST pbhEntry);

// The first entry, in table order, whose stored name matches regardless of case.
PSZ GetFileFromArchive(PZIMOL_INFO pbiInfo, const char* szFileName);
ULONG GetFileSizeFromArchive(PZIMOL_INFO pbiInfo, const char* szFileName);

BOOL CloseArchiveForRead(PZIMOL_INFO pbiInfo);

// The two steps of the open.
ULONG ReadFileHeader(PZIMOL_INFO pbiInfo);
BOOL ReadFileList(PZIMOL_INFO pbiInfo);

namespace zimol {

class ArchiveSource;

// How far opening an archive got.
enum class [[nodiscard]] OpenStatus {
  kOpened,        // header accepted; the table is loaded as far as the file holds it
  kCannotOpen,    // the file cannot be opened for reading (error tells why)
  kShortHeader,   // fewer than 368 bytes
  kBadSignature,  // the first 16 bits are not the signature
  kNoMembers,     // the header counts no member
};
struct [[nodiscard]] OpenOutcome {
  OpenStatus status = OpenStatus::kCannotOpen;
  int error = 0;
  // With kOpened: every record the header counts was loaded; else the table ends early.
  bool tableComplete = false;
  int tableStreamError = 0;  // the stream's error indicator when it ended early: 2 or 0
};

// Why a header is refused, in the words every program uses: "shorter than its header",
// "no ZIMOL signature", "its header counts no members".
const char* DescribeOpenStatus(OpenStatus status);

// A handle on the archive, opened read-only, nothing read. Null with errno set. "-" is
// standard input; an archive that is not a regular file (standard input, a pipe, a FIFO,
// a device) is read as a stream: see archive_stream.h.
PZIMOL_INFO OpenArchiveHandle(const char* path);
// Where the handle's archive is read from (archive_source.h): every read below goes
// through it. A handle that is not a reader's open one (made otherwise, a writer's, or
// closed) has a source of no file.
ArchiveSource& SourceOf(PZIMOL_INFO pbiInfo);
// True for a handle on an archive read as a stream.
bool IsStream(PZIMOL_INFO pbiInfo);
// The archive's length, no member may reach beyond: a file's when it was opened;
// kUnknownSize for a stream, whose end is known only once it comes.
std::uint64_t ArchiveSize(PZIMOL_INFO pbiInfo);
// Makes a handle on a stream a handle on a file, to be read at any position: the whole
// rest of the stream kept in a scratch file of its own. False, errno set, when it cannot
// (StreamKeepError tells whether keeping it failed).
bool KeepWholeStream(PZIMOL_INFO pbiInfo);
// For a stream whose header is loaded: takes its whole table now, kept to be read again,
// so that a table that cannot be kept is known before anything is done with it. False
// when it cannot be kept (StreamKeepError tells why); a stream that ends within it is no
// failure here. True for a file.
bool KeepStreamTable(PZIMOL_INFO pbiInfo);
// Why a stream's bytes could not be kept: the errno, with *pFolder the folder of the
// scratch file they go to, or were to go to; 0 when nothing failed, and for a file.
int StreamKeepError(PZIMOL_INFO pbiInfo, std::string* pFolder);
// Reads and checks the header into the handle's fields: kOpened, kShortHeader,
// kBadSignature or kNoMembers. The handle's fields are left alone unless the signature fits.
OpenStatus LoadHeader(PZIMOL_INFO pbiInfo);
// Loads the file table into the entry list, through a TableReader: true when every record
// was loaded; else *pStreamError is the stream's error indicator (2 after a failed read
// or with no memory for an entry, 0 where the archive ends) and the entries before the
// failed record stay.
bool LoadTable(PZIMOL_INFO pbiInfo, int* pStreamError);
// All three, silently. The handle, or null when the header is refused or the file
// cannot be opened.
PZIMOL_INFO OpenArchive(const char* path, OpenOutcome* pOutcome);
// ReadFileHeader, telling why a header is refused.
ULONG ShowHeader(PZIMOL_INFO pbiInfo, OpenStatus* pStatus);
// OpenArchiveForRead, printing what it prints, and telling how far the open got. With
// pszProgram, a file that cannot be opened also gets "PROGRAM: cannot open PATH: REASON"
// on standard error.
PZIMOL_INFO OpenAndShow(const char* path, OpenOutcome* pOutcome, const char* pszProgram = nullptr);
// Releases a handle of OpenArchive, its entries and any data they hold.
void CloseArchive(PZIMOL_INFO pbiInfo);

// The header and record i of the file table as they lie in the archive, in host byte
// order, text fields unchanged: false when the archive does not hold them whole.
bool ReadRawHeader(PZIMOL_INFO pbiInfo, ZIMOL_FILE_HEADER* pHeader);
bool ReadRawRecord(PZIMOL_INFO pbiInfo, ULONG ulIndex, ZIMOL_HEADER* pRecord);

// The file table read a block of records at a time, in table order: memory stays a
// block whatever the count. The count is the header's word; reading ends at the first
// record the archive does not hold whole. The entry list is loaded through it.
class TableReader {
 public:
  explicit TableReader(PZIMOL_INFO pbiInfo);
  // The next record, in host byte order, its text fields as they lie in the file; false
  // at the end of the table, or where the file ends or fails before it.
  bool Next(ZIMOL_HEADER* pRecord);
  // How many records Next gave.
  ULONG Read() const { return next_; }
  // Every record the header counts was read.
  bool Complete() const { return next_ == info_->ulFiles; }
  // The errno of a failed read, or 0 when the file just ends.
  int Error() const { return error_; }

 private:
  static constexpr std::size_t kBlock = 240;  // records read at once: 63 KiB
  PZIMOL_INFO info_;
  ULONG next_ = 0;
  std::unique_ptr<ZIMOL_HEADER[]> block_;
  std::size_t have_ = 0;
  std::size_t at_ = 0;
  bool ended_ = false;
  int error_ = 0;
};

// Where a member's data starts in the file, by the header's count (see DataPosition).
std::uint64_t MemberPosition(PZIMOL_INFO pbiInfo, PZIMOL_FILE_LIST pbhEntry);
// True when data of ulSize bytes at ulOffset lies in the archive: the one rule every
// program reads a member's data by. Its position and its last byte lie below 4 GiB
// (DataAddressable), and it lies inside the file as it was opened; for a stream, whose
// end is known only once it comes, the first alone. A member of no bytes needs only a
// position below 4 GiB.
bool DataInArchive(PZIMOL_INFO pbiInfo, ULONG ulOffset, ULONG ulSize);
bool MemberInArchive(PZIMOL_INFO pbiInfo, PZIMOL_FILE_LIST pbhEntry);
// Copies ulSize bytes of data at ulOffset into fdOut at outPos, or where fdOut stands
// (kAtCurrent), through buf. kShortRead when the file no longer holds it all.
CopyResult CopyData(PZIMOL_INFO pbiInfo, ULONG ulOffset, ULONG ulSize, int fdOut, std::uint64_t outPos,
                    const CopyBuffer& buf);
// What a buffer holds of an archive's file, for small members read a run at a time:
// the bytes from `from` on, `have` of them. Nothing while `have` is 0.
struct ReadWindow {
  std::uint64_t from = 0;
  std::size_t have = 0;
  std::size_t next = 0;  // how much the next read takes
};
// CopyData of a member to where fdOut stands, for members copied one after another
// through buf: from a file, a small one is taken from what buf holds when it is there,
// else read with what follows it, up to the buffer's size, so that a run of members
// costs one read (see ArchiveSource::CopyThrough). A buffer used for anything else is
// told so by a window emptied (have = 0).
CopyResult CopyDataThrough(PZIMOL_INFO pbiInfo, ULONG ulOffset, ULONG ulSize, int fdOut, const CopyBuffer& buf,
                           ReadWindow* pWindow);
// Copies the archive as it is, every byte from its first to its end (for a file, its
// length when it was opened), to fdOut where it stands.
CopyResult CopyArchive(PZIMOL_INFO pbiInfo, int fdOut, const CopyBuffer& buf);
// Reads ulSize bytes of data at ulOffset into pv, as CopyData copies them.
CopyResult ReadData(PZIMOL_INFO pbiInfo, ULONG ulOffset, ULONG ulSize, void* pv);
// ReadFileFromArchive without the message: null when the data cannot be had whole.
PSZ LoadMember(PZIMOL_INFO pbiInfo, PZIMOL_FILE_LIST pbhEntry);
// The first entry, in table order, whose stored name matches regardless of case; null
// when none does.
PZIMOL_FILE_LIST FindEntry(PZIMOL_INFO pbiInfo, const char* szFileName);

}  // namespace zimol

#include "platform_names_end.h"
