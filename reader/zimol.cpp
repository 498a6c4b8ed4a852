#include "zimol.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "archive_source.h"
#include "fileio.h"
#include "platform.h"

namespace zimol {

namespace {

// The reader's owner of a handle: the archive's source, and which file it is.
class ArchiveReader : public ArchiveOwner {
 public:
  ArchiveReader(FileId identity, int fd, const struct stat& st)
      : ArchiveOwner(Way::kRead, identity), source(ArchiveSource::Of(fd, st)) {}
  ArchiveSource source;
};

ArchiveReader* ReaderOf(PZIMOL_INFO pbiInfo) {
  ArchiveOwner* owner = pbiInfo->pOwner;
  if (owner == nullptr || owner->WayOf() != ArchiveOwner::Way::kRead) return nullptr;
  return static_cast<ArchiveReader*>(owner);
}

// The reader's part of a close: its owner let go of, and the archive's stream closed.
void CloseReader(PZIMOL_INFO pbiInfo) {
  if (ArchiveReader* reader = ReaderOf(pbiInfo); reader != nullptr) {
    delete reader;
    pbiInfo->pOwner = nullptr;
  }
  if (pbiInfo->fpZimolFile != nullptr) std::fclose(pbiInfo->fpZimolFile);
  pbiInfo->fpZimolFile = nullptr;
}

// Every read of the file table: up to `count` records from record `first` on, in host
// byte order, their text fields as they lie in the archive. The number of whole records
// read; fewer where the archive ends or fails first (errno then set).
std::size_t ReadRecords(PZIMOL_INFO pbiInfo, std::uint64_t first, std::size_t count, ZIMOL_HEADER* pRecords) {
  const std::size_t got =
      SourceOf(pbiInfo).ReadHead(RecordPosition(first), pRecords, count * sizeof(ZIMOL_HEADER)) / sizeof(ZIMOL_HEADER);
  for (std::size_t i = 0; i < got; ++i) RecordByteOrder(pRecords[i]);
  return got;
}

}  // namespace

ArchiveSource& SourceOf(PZIMOL_INFO pbiInfo) {
  if (ArchiveReader* reader = ReaderOf(pbiInfo); reader != nullptr) return reader->source;
  // Of no file: every read fails at once (EBADF), and nothing is kept.
  static ArchiveSource none = ArchiveSource::OfFile(-1, 0);
  return none;
}

bool IsStream(PZIMOL_INFO pbiInfo) { return !SourceOf(pbiInfo).Seekable(); }

std::uint64_t ArchiveSize(PZIMOL_INFO pbiInfo) { return SourceOf(pbiInfo).Size(); }

PZIMOL_FILE_LIST FindEntry(PZIMOL_INFO pbiInfo, const char* szFileName) {
  for (PZIMOL_FILE_LIST p = pbiInfo->pBegEntry; p != nullptr; p = p->pNextNode) {
    if (stricmp(p->szFileName, szFileName) == 0) return p;
  }
  return nullptr;
}

const char* DescribeOpenStatus(OpenStatus status) {
  switch (status) {
    case OpenStatus::kShortHeader: return "shorter than its header";
    case OpenStatus::kBadSignature: return "no ZIMOL signature";
    case OpenStatus::kNoMembers: return "its header counts no members";
    case OpenStatus::kOpened:
    case OpenStatus::kCannotOpen: break;
  }
  return "cannot be opened";
}

TableReader::TableReader(PZIMOL_INFO pbiInfo) : info_(pbiInfo) {}

bool TableReader::Next(ZIMOL_HEADER* pRecord) {
  if (next_ >= info_->ulFiles) return false;
  if (at_ == have_) {
    if (ended_) return false;
    if (!block_) {
      block_.reset(new (std::nothrow) ZIMOL_HEADER[kBlock]);
      if (!block_) {
        error_ = ENOMEM;
        ended_ = true;
        return false;
      }
    }
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, info_->ulFiles - next_));
    errno = 0;
    have_ = ReadRecords(info_, next_, want, block_.get());
    at_ = 0;
    if (have_ < want) {
      ended_ = true;
      error_ = errno;
    }
    if (have_ == 0) return false;
  }
  *pRecord = block_[at_++];
  ++next_;
  return true;
}

PZIMOL_INFO OpenArchiveHandle(const char* path) {
  auto* pbiInfo = static_cast<PZIMOL_INFO>(std::calloc(1, sizeof(ZIMOL_INFO)));
  if (pbiInfo == nullptr) return nullptr;
  // Read only: nothing is ever written, and an archive on a read-only medium, or another
  // user's, opens.
  const bool bStdin = std::strcmp(path, "-") == 0;
  pbiInfo->fpZimolFile = std::fopen(bStdin ? "/dev/stdin" : path, "rb");
  if (pbiInfo->fpZimolFile == nullptr) {
    const int err = errno;
    std::free(pbiInfo);
    errno = err;
    return nullptr;
  }
  const int fd = ::fileno(pbiInfo->fpZimolFile);
  struct stat st {};
  const bool bKnown = ::fstat(fd, &st) == 0;
  // A folder opens for reading; it is no archive, and is refused as the update mode
  // refuses it.
  if (bKnown && S_ISDIR(st.st_mode)) {
    CloseArchive(pbiInfo);
    errno = EISDIR;
    return nullptr;
  }
  pbiInfo->pOwner = new (std::nothrow) ArchiveReader(bKnown ? IdOfStatus(st) : FileId{}, fd, st);
  if (pbiInfo->pOwner == nullptr) {
    CloseArchive(pbiInfo);
    errno = ENOMEM;
    return nullptr;
  }
  return pbiInfo;
}

bool KeepWholeStream(PZIMOL_INFO pbiInfo) {
  std::FILE* fp = SourceOf(pbiInfo).KeepWhole(pbiInfo->fpZimolFile);
  if (fp == nullptr) return false;
  pbiInfo->fpZimolFile = fp;
  return true;
}

bool KeepStreamTable(PZIMOL_INFO pbiInfo) { return SourceOf(pbiInfo).TakeKept(); }

int StreamKeepError(PZIMOL_INFO pbiInfo, std::string* pFolder) {
  const ArchiveSource& source = SourceOf(pbiInfo);
  *pFolder = source.KeepFolder();
  return source.KeepError();
}

bool ReadRawHeader(PZIMOL_INFO pbiInfo, ZIMOL_FILE_HEADER* pHeader) {
  if (SourceOf(pbiInfo).ReadHead(0, pHeader, sizeof *pHeader) != sizeof *pHeader) return false;
  RecordByteOrder(*pHeader);
  return true;
}

bool ReadRawRecord(PZIMOL_INFO pbiInfo, ULONG ulIndex, ZIMOL_HEADER* pRecord) {
  return ReadRecords(pbiInfo, ulIndex, 1, pRecord) == 1;
}

OpenStatus LoadHeader(PZIMOL_INFO pbiInfo) {
  ZIMOL_FILE_HEADER bfhFile;
  if (!ReadRawHeader(pbiInfo, &bfhFile)) return OpenStatus::kShortHeader;
  if (bfhFile.usSignature != ZIMOL_SIGNATURE) return OpenStatus::kBadSignature;
  pbiInfo->ulFiles = bfhFile.ulFiles;
  // A stream keeps its table as it comes, to be read again.
  SourceOf(pbiInfo).KeepUntil(RecordPosition(bfhFile.ulFiles));
  pbiInfo->usArchiveVersion = bfhFile.usArchiveVersion;
  pbiInfo->usProductNumber = bfhFile.usProductNumber;
  // A field with no terminator is cut to its width less one.
  CopyField(pbiInfo->szArchiveName, bfhFile.szArchiveName);
  CopyField(pbiInfo->szProductName, bfhFile.szProductName);
  CopyField(pbiInfo->szArchiveDesc, bfhFile.szArchiveDesc);
  return bfhFile.ulFiles == 0 ? OpenStatus::kNoMembers : OpenStatus::kOpened;
}

bool LoadTable(PZIMOL_INFO pbiInfo, int* pStreamError) {
  *pStreamError = 0;
  // The count is the header's word; the loading ends at the first record the archive
  // does not hold, so a hostile count costs nothing.
  TableReader table(pbiInfo);
  ZIMOL_HEADER record;
  while (table.Next(&record)) {
    if (AddNewFileEntry(pbiInfo, &record, nullptr) == nullptr) {
      *pStreamError = 2;
      return false;
    }
  }
  *pStreamError = table.Error() != 0 ? 2 : 0;
  return table.Complete();
}

PZIMOL_INFO OpenArchive(const char* path, OpenOutcome* pOutcome) {
  *pOutcome = OpenOutcome{};
  const PZIMOL_INFO pbiInfo = OpenArchiveHandle(path);
  if (pbiInfo == nullptr) {
    pOutcome->error = errno;
    return nullptr;
  }
  pOutcome->status = LoadHeader(pbiInfo);
  if (pOutcome->status != OpenStatus::kOpened) {
    CloseArchive(pbiInfo);
    return nullptr;
  }
  pOutcome->tableComplete = LoadTable(pbiInfo, &pOutcome->tableStreamError);
  return pbiInfo;
}

void CloseArchive(PZIMOL_INFO pbiInfo) {
  if (pbiInfo == nullptr) return;
  CloseReader(pbiInfo);
  ReleaseArchiveInfo(pbiInfo);
}

std::uint64_t MemberPosition(PZIMOL_INFO pbiInfo, PZIMOL_FILE_LIST pbhEntry) {
  return DataPosition(pbiInfo->ulFiles, pbhEntry->ulOffset);
}

bool DataInArchive(PZIMOL_INFO pbiInfo, ULONG ulOffset, ULONG ulSize) {
  // Past 4 GiB lies nothing of any archive. Within it, data of no bytes reads wherever
  // its offset points; a stream's end is not known before it comes.
  if (!DataAddressable(pbiInfo->ulFiles, ulOffset, ulSize)) return false;
  return ulSize == 0 || DataPosition(pbiInfo->ulFiles, ulOffset) + ulSize <= SourceOf(pbiInfo).Size();
}

bool MemberInArchive(PZIMOL_INFO pbiInfo, PZIMOL_FILE_LIST pbhEntry) {
  return DataInArchive(pbiInfo, pbhEntry->ulOffset, pbhEntry->ulSize);
}

CopyResult CopyData(PZIMOL_INFO pbiInfo, ULONG ulOffset, ULONG ulSize, int fdOut, std::uint64_t outPos,
                    const CopyBuffer& buf) {
  if (!DataInArchive(pbiInfo, ulOffset, ulSize)) return CopyResult{CopyResult::kShortRead, 0};
  return SourceOf(pbiInfo).CopyTo(DataPosition(pbiInfo->ulFiles, ulOffset), ulSize, fdOut, outPos, buf);
}

CopyResult CopyDataThrough(PZIMOL_INFO pbiInfo, ULONG ulOffset, ULONG ulSize, int fdOut, const CopyBuffer& buf,
                           ReadWindow* pWindow) {
  if (!DataInArchive(pbiInfo, ulOffset, ulSize)) return CopyResult{CopyResult::kShortRead, 0};
  return SourceOf(pbiInfo).CopyThrough(DataPosition(pbiInfo->ulFiles, ulOffset), ulSize, fdOut, buf, pWindow);
}

CopyResult CopyArchive(PZIMOL_INFO pbiInfo, int fdOut, const CopyBuffer& buf) {
  return SourceOf(pbiInfo).CopyAll(fdOut, buf);
}

CopyResult ReadData(PZIMOL_INFO pbiInfo, ULONG ulOffset, ULONG ulSize, void* pv) {
  if (!DataInArchive(pbiInfo, ulOffset, ulSize)) return CopyResult{CopyResult::kShortRead, 0};
  return SourceOf(pbiInfo).ReadAt(DataPosition(pbiInfo->ulFiles, ulOffset), pv, ulSize);
}

PSZ LoadMember(PZIMOL_INFO pbiInfo, PZIMOL_FILE_LIST pbhEntry) {
  const ULONG ulSize = pbhEntry->ulSize;
  ArchiveSource& source = SourceOf(pbiInfo);
  // The member must lie inside the archive before a byte is allocated for it; a member
  // is held whole only from an archive read at any position, as a stream gives its data
  // only at its turn.
  if (!source.Seekable() || !MemberInArchive(pbiInfo, pbhEntry)) return nullptr;
  auto* pszData = static_cast<PSZ>(std::malloc(ulSize > 0 ? ulSize : 1));
  if (pszData == nullptr) return nullptr;
  pbhEntry->szData = pszData;
  // A read at an absolute position: the member comes from the file as it is now, and the
  // stream's buffer and position are not involved.
  if (!source.ReadAt(MemberPosition(pbiInfo, pbhEntry), pszData, ulSize).ok()) return nullptr;
  return pszData;
}

// ReadFileHeader, telling why a header is refused.
ULONG ShowHeader(PZIMOL_INFO pbiInfo, OpenStatus* pStatus) {
  *pStatus = LoadHeader(pbiInfo);
  if (*pStatus == OpenStatus::kShortHeader) return 0;
  if (*pStatus == OpenStatus::kBadSignature) {
    std::printf("Invalid signature in file header.\n");
    return 0;
  }
  PrintArchiveInfo(pbiInfo->szArchiveName, pbiInfo->usArchiveVersion, pbiInfo->usProductNumber, pbiInfo->ulFiles,
                   pbiInfo->szProductName, pbiInfo->szArchiveDesc);
  return pbiInfo->ulFiles;
}

}  // namespace zimol

PZIMOL_INFO zimol::OpenAndShow(const char* path, OpenOutcome* pOutcome, const char* pszProgram) {
  *pOutcome = OpenOutcome{};
  const PZIMOL_INFO pbiInfo = OpenArchiveHandle(path);
  if (pbiInfo == nullptr) {
    pOutcome->error = errno;
    if (pszProgram != nullptr) std::fprintf(stderr, "%s: cannot open %s: %s\n", pszProgram, path, std::strerror(errno));
    return nullptr;
  }
  if (ShowHeader(pbiInfo, &pOutcome->status) == 0) {
    std::printf("Invalid file: %s", path);
    CloseArchive(pbiInfo);
    return nullptr;
  }
  pOutcome->tableComplete = ReadFileList(pbiInfo) != FALSE;
  return pbiInfo;
}

PZIMOL_INFO OpenArchiveForRead(const char* szFileName) {
  zimol::OpenOutcome outcome;
  return zimol::OpenAndShow(szFileName, &outcome);
}

ULONG ReadFileHeader(PZIMOL_INFO pbiInfo) {
  zimol::OpenStatus status;
  return zimol::ShowHeader(pbiInfo, &status);
}

BOOL ReadFileList(PZIMOL_INFO pbiInfo) {
  int iStreamError = 0;
  if (zimol::LoadTable(pbiInfo, &iStreamError)) return TRUE;
  std::printf("Error Reading File Table: %i\n", iStreamError);
  return FALSE;
}

PSZ ReadFileFromArchive(PZIMOL_INFO pbiInfo, PZIMOL_FILE_LIST pbhEntry) {
  const PSZ pszData = zimol::LoadMember(pbiInfo, pbhEntry);
  if (pszData == nullptr) std::printf("Error Reading file.\n");
  return pszData;
}

PSZ GetFileFromArchive(PZIMOL_INFO pbiInfo, const char* szFileName) {
  const PZIMOL_FILE_LIST p = zimol::FindEntry(pbiInfo, szFileName);
  return p == nullptr ? nullptr : ReadFileFromArchive(pbiInfo, p);
}

ULONG GetFileSizeFromArchive(PZIMOL_INFO pbiInfo, const char* szFileName) {
  const PZIMOL_FILE_LIST p = zimol::FindEntry(pbiInfo, szFileName);
  return p == nullptr ? 0 : p->ulSize;
}

BOOL CloseArchiveForRead(PZIMOL_INFO pbiInfo) {
  zimol::CloseReader(pbiInfo);
  return TRUE;
}
