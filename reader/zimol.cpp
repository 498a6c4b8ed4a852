#include "zimol.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "archive_stream.h"
#include "platform.h"

namespace {

// The archive's length when it is opened: no member may reach beyond it.
std::uint64_t StreamLength(std::FILE* fp) {
  struct stat st {};
  if (::fstat(::fileno(fp), &st) != 0 || st.st_size < 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

namespace zimol {

namespace {

// Reads cb bytes at pos of the header or the table, from a file or from what a stream kept.
std::size_t ReadHeadAt(PZIMOL_INFO pbiInfo, void* pv, std::size_t cb, std::uint64_t pos) {
  if (pbiInfo->pStream != nullptr) return pbiInfo->pStream->ReadKept(pv, cb, pos);
  return ReadAllAt(::fileno(pbiInfo->fpZimolFile), pv, cb, pos);
}

}  // namespace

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
    const std::uint64_t pos = std::uint64_t{ZIMOL_TABLE_POS} + std::uint64_t{ZIMOL_RECORD_SIZE} * next_;
    errno = 0;
    const std::size_t got = ReadHeadAt(info_, block_.get(), want * sizeof(ZIMOL_HEADER), pos);
    have_ = got / sizeof(ZIMOL_HEADER);
    at_ = 0;
    if (have_ < want) {
      ended_ = true;
      error_ = errno;
    }
    if (have_ == 0) return false;
  }
  *pRecord = block_[at_++];
  RecordByteOrder(*pRecord);
  ++next_;
  return true;
}

PZIMOL_INFO OpenArchiveHandle(const char* path) {
  // Read only: nothing is ever written, and an archive on a read-only medium, or another
  // user's, opens.
  const bool bStdin = std::strcmp(path, "-") == 0;
  const PZIMOL_INFO pbiInfo = NewArchiveInfo(bStdin ? "/dev/stdin" : path, "rb");
  if (pbiInfo == nullptr) return nullptr;
  // A folder opens for reading; it is no archive, and is refused as the update mode
  // refuses it.
  struct stat st {};
  const int fd = ::fileno(pbiInfo->fpZimolFile);
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    CloseArchive(pbiInfo);
    errno = EISDIR;
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) {
    pbiInfo->pStream = new (std::nothrow) ArchiveStream(fd);
    if (pbiInfo->pStream == nullptr) {
      CloseArchive(pbiInfo);
      errno = ENOMEM;
      return nullptr;
    }
    return pbiInfo;
  }
  pbiInfo->cbArchive = StreamLength(pbiInfo->fpZimolFile);
  return pbiInfo;
}

bool KeepWholeStream(PZIMOL_INFO pbiInfo) {
  if (pbiInfo->pStream == nullptr) return true;
  const int fd = pbiInfo->pStream->KeepAll();
  if (fd < 0) return false;
  std::FILE* fp = ::fdopen(fd, "rb");
  if (fp == nullptr) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return false;
  }
  delete pbiInfo->pStream;
  pbiInfo->pStream = nullptr;
  std::fclose(pbiInfo->fpZimolFile);
  pbiInfo->fpZimolFile = fp;
  pbiInfo->cbArchive = StreamLength(fp);
  return true;
}

bool KeepStreamTable(PZIMOL_INFO pbiInfo) { return pbiInfo->pStream == nullptr || pbiInfo->pStream->TakeKept(); }

int StreamKeepError(PZIMOL_INFO pbiInfo, std::string* pFolder) {
  if (pbiInfo->pStream == nullptr) return 0;
  *pFolder = pbiInfo->pStream->KeepFolder();
  return pbiInfo->pStream->KeepError();
}

bool ReadRawHeader(PZIMOL_INFO pbiInfo, ZIMOL_FILE_HEADER* pHeader) {
  if (ReadHeadAt(pbiInfo, pHeader, sizeof *pHeader, 0) != sizeof *pHeader) return false;
  RecordByteOrder(*pHeader);
  return true;
}

bool ReadRawRecord(PZIMOL_INFO pbiInfo, ULONG ulIndex, ZIMOL_HEADER* pRecord) {
  const std::uint64_t pos = std::uint64_t{ZIMOL_TABLE_POS} + std::uint64_t{ZIMOL_RECORD_SIZE} * ulIndex;
  if (ReadHeadAt(pbiInfo, pRecord, sizeof *pRecord, pos) != sizeof *pRecord) return false;
  RecordByteOrder(*pRecord);
  return true;
}

OpenStatus LoadHeader(PZIMOL_INFO pbiInfo) {
  ZIMOL_FILE_HEADER bfhFile;
  if (!ReadRawHeader(pbiInfo, &bfhFile)) return OpenStatus::kShortHeader;
  if (bfhFile.usSignature != ZIMOL_SIGNATURE) return OpenStatus::kBadSignature;
  pbiInfo->ulFiles = bfhFile.ulFiles;
  // A stream keeps its table as it comes, to be read again.
  if (pbiInfo->pStream != nullptr) {
    pbiInfo->pStream->KeepUntil(std::uint64_t{ZIMOL_TABLE_POS} + std::uint64_t{ZIMOL_RECORD_SIZE} * bfhFile.ulFiles);
  }
  pbiInfo->usArchiveVersion = bfhFile.usArchiveVersion;
  pbiInfo->usProductNumber = bfhFile.usProductNumber;
  // A field with no terminator is cut to its width less one.
  CopyField(pbiInfo->szArchiveName, bfhFile.szArchiveName);
  CopyField(pbiInfo->szProductName, bfhFile.szProductName);
  CopyField(pbiInfo->szArchiveDesc, bfhFile.szArchiveDesc);
  return bfhFile.ulFiles == 0 ? OpenStatus::kNoMembers : OpenStatus::kOpened;
}

bool LoadTable(PZIMOL_INFO pbiInfo, int* pStreamError) {
  std::FILE* fp = pbiInfo->fpZimolFile;
  *pStreamError = 0;
  if (pbiInfo->pStream != nullptr) {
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
  if (std::fseek(fp, static_cast<long>(ZIMOL_TABLE_POS), SEEK_SET) != 0) {
    *pStreamError = StreamError(fp);
    return false;
  }
  ZIMOL_HEADER bhNewEntry;
  // The count is the header's word; the loop ends at the first record the file does not
  // hold, so a hostile count costs nothing.
  for (ULONG j = 0; j < pbiInfo->ulFiles; ++j) {
    if (std::fread(&bhNewEntry, sizeof bhNewEntry, 1, fp) != 1) {
      *pStreamError = StreamError(fp);
      return false;
    }
    RecordByteOrder(bhNewEntry);
    if (AddNewFileEntry(pbiInfo, &bhNewEntry, nullptr) == nullptr) {
      *pStreamError = 2;
      return false;
    }
  }
  return true;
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
  delete pbiInfo->pStream;
  pbiInfo->pStream = nullptr;
  if (pbiInfo->fpZimolFile != nullptr) std::fclose(pbiInfo->fpZimolFile);
  ReleaseArchiveInfo(pbiInfo);
}

std::uint64_t MemberPosition(PZIMOL_INFO pbiInfo, PZIMOL_FILE_LIST pbhEntry) {
  return DataPosition(pbiInfo->ulFiles, pbhEntry->ulOffset);
}

bool DataInArchive(PZIMOL_INFO pbiInfo, ULONG ulOffset, ULONG ulSize) {
  // Past 4 GiB lies nothing of any archive. Within it, data of no bytes reads wherever
  // its offset points.
  if (!DataAddressable(pbiInfo->ulFiles, ulOffset, ulSize)) return false;
  if (ulSize == 0 || pbiInfo->pStream != nullptr) return true;
  return DataPosition(pbiInfo->ulFiles, ulOffset) + ulSize <= pbiInfo->cbArchive;
}

bool MemberInArchive(PZIMOL_INFO pbiInfo, PZIMOL_FILE_LIST pbhEntry) {
  return DataInArchive(pbiInfo, pbhEntry->ulOffset, pbhEntry->ulSize);
}

CopyResult CopyData(PZIMOL_INFO pbiInfo, ULONG ulOffset, ULONG ulSize, int fdOut, std::uint64_t outPos,
                    const CopyBuffer& buf) {
  if (!DataInArchive(pbiInfo, ulOffset, ulSize)) return CopyResult{CopyResult::kShortRead, 0};
  if (pbiInfo->pStream != nullptr) {
    return pbiInfo->pStream->Copy(DataPosition(pbiInfo->ulFiles, ulOffset), ulSize, fdOut, outPos, buf);
  }
  return CopyFromPosition(::fileno(pbiInfo->fpZimolFile), DataPosition(pbiInfo->ulFiles, ulOffset), fdOut, outPos,
                          ulSize, buf);
}

CopyResult CopyDataThrough(PZIMOL_INFO pbiInfo, ULONG ulOffset, ULONG ulSize, int fdOut, const CopyBuffer& buf,
                           ReadWindow* pWindow) {
  // The first read of a run is small, as the members may not follow one another; each
  // read that follows on from the last takes twice as much, up to the whole buffer.
  constexpr std::size_t kFirstRead = std::size_t{16} << 10;
  ReadWindow& w = *pWindow;
  const std::size_t page = PageSize();
  if (pbiInfo->pStream != nullptr || buf.size() <= page || ulSize > buf.size() - page) {
    w.have = 0;
    return CopyData(pbiInfo, ulOffset, ulSize, fdOut, kAtCurrent, buf);
  }
  if (!DataInArchive(pbiInfo, ulOffset, ulSize)) return CopyResult{CopyResult::kShortRead, 0};
  if (ulSize == 0) return {};
  const std::uint64_t pos = DataPosition(pbiInfo->ulFiles, ulOffset);
  if (w.have == 0 || pos < w.from || pos + ulSize > w.from + w.have) {
    const bool follows = w.have > 0 && pos >= w.from + w.have - std::min<std::size_t>(w.have, page) &&
                         pos <= w.from + w.have + page;
    w.next = follows ? std::min(buf.size(), 2 * w.next) : kFirstRead;
    const std::uint64_t from = pos - pos % page;
    const std::size_t want = std::max<std::size_t>(w.next, static_cast<std::size_t>(pos - from) + ulSize);
    errno = 0;
    w.from = from;
    w.have = ReadAllAt(::fileno(pbiInfo->fpZimolFile), buf.data(), std::min(want, buf.size()), from);
    if (pos + ulSize > w.from + w.have) {
      const int err = errno;
      w.have = 0;
      return CopyResult{err != 0 ? CopyResult::kReadError : CopyResult::kShortRead, err};
    }
  }
  if (!WriteAll(fdOut, buf.data() + (pos - w.from), ulSize)) return CopyResult{CopyResult::kWriteError, errno};
  return {};
}

CopyResult CopyArchive(PZIMOL_INFO pbiInfo, int fdOut, const CopyBuffer& buf) {
  if (pbiInfo->pStream != nullptr) return pbiInfo->pStream->CopyAll(fdOut, buf);
  return CopyFromPosition(::fileno(pbiInfo->fpZimolFile), 0, fdOut, kAtCurrent, pbiInfo->cbArchive, buf);
}

CopyResult ReadData(PZIMOL_INFO pbiInfo, ULONG ulOffset, ULONG ulSize, void* pv) {
  if (!DataInArchive(pbiInfo, ulOffset, ulSize)) return CopyResult{CopyResult::kShortRead, 0};
  const std::uint64_t pos = DataPosition(pbiInfo->ulFiles, ulOffset);
  if (pbiInfo->pStream != nullptr) return pbiInfo->pStream->Read(pos, ulSize, pv);
  errno = 0;
  if (ReadAllAt(::fileno(pbiInfo->fpZimolFile), pv, ulSize, pos) == ulSize) return {};
  return CopyResult{errno != 0 ? CopyResult::kReadError : CopyResult::kShortRead, errno};
}

PSZ LoadMember(PZIMOL_INFO pbiInfo, PZIMOL_FILE_LIST pbhEntry) {
  const ULONG ulSize = pbhEntry->ulSize;
  // The member must lie inside the file before a byte is allocated for it; a stream
  // cannot be read at a member's place.
  if (pbiInfo->pStream != nullptr || !MemberInArchive(pbiInfo, pbhEntry)) return nullptr;
  auto* pszData = static_cast<PSZ>(std::malloc(ulSize > 0 ? ulSize : 1));
  if (pszData == nullptr) return nullptr;
  pbhEntry->szData = pszData;
  // A read at an absolute position: the member comes from the file as it is now, and the
  // stream's buffer and position are not involved.
  if (ReadAllAt(::fileno(pbiInfo->fpZimolFile), pszData, ulSize, MemberPosition(pbiInfo, pbhEntry)) != ulSize) {
    return nullptr;
  }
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
  delete pbiInfo->pStream;
  pbiInfo->pStream = nullptr;
  std::fclose(pbiInfo->fpZimolFile);
  pbiInfo->fpZimolFile = nullptr;
  return TRUE;
}
