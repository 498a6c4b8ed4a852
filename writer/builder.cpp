#include "builder.h"

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "listfile.h"
#include "platform.h"

namespace {

// The archive stream's buffer. The file table and small members are gathered into writes
// of this size; a large member goes out from its node in one write.
constexpr std::size_t ARCHIVE_BUFFER = std::size_t{1} << 20;

struct InputFile {
  int fd;
  ~InputFile() {
    if (fd >= 0) ::close(fd);
  }
};

// Positions the archive stream at ulPos. When the stream already stands there it is left
// alone: the C library's fseek would flush the buffer and, on an update stream, read a
// block back, for every member of the data pass, although the members lie back to back.
bool PositionArchive(std::FILE* fp, ULONG ulPos) {
  if (::ftello(fp) == static_cast<off_t>(ulPos)) return true;
  return ::fseeko(fp, static_cast<off_t>(ulPos), SEEK_SET) == 0;
}

}  // namespace

PZIMOL_INFO OpenArchiveForWrite(const char* szFileName) {
  const PZIMOL_INFO pbiInfo = NewArchiveInfo(szFileName, "wb+");
  if (pbiInfo == nullptr) return nullptr;
  pbiInfo->pchArchiveBuffer = BufferStream(pbiInfo->fpZimolFile, ARCHIVE_BUFFER);
  pbiInfo->ulFiles = 0;
  pbiInfo->usArchiveVersion = g_usArchiveVersion;
  pbiInfo->usProductNumber = g_usProductNumber;
  CopyField(pbiInfo->szArchiveName, g_szArchiveName);
  CopyField(pbiInfo->szProductName, g_szProductName);
  CopyField(pbiInfo->szArchiveDesc, g_szArchiveDesc);
  return pbiInfo;
}

ULONG GetNextOffset(PZIMOL_INFO pbiInfo) {
  const PZIMOL_FILE_LIST pLast = pbiInfo->pEndEntry;
  return pLast == nullptr ? 0 : static_cast<ULONG>(pLast->ulOffset + pLast->ulSize);
}

bool QueryInputFile(const char* szFileName, INPUT_FILE* pInput) {
  const bool bFound = DosQueryPathInfo(szFileName, FIL_STANDARD, &pInput->fs, sizeof pInput->fs) == NO_ERROR;
  pInput->eState = bFound ? INPUT_STATE::QUERIED : INPUT_STATE::QUERY_FAILED;
  return bFound;
}

bool IsTooLargeAlone(const INPUT_FILE& input) { return input.fs.cbFile > ZIMOL_MAX_ARCHIVE_SIZE; }

void LoadInputFile(const char* szFileName, INPUT_FILE* pInput) {
  const auto ulFileSize = static_cast<ULONG>(pInput->fs.cbFile);
  // Read only, as mode "rb" opens it. The file is read whole in one go straight into
  // its buffer, so a stream would only add a buffer and a copy.
  InputFile in{::open(szFileName, O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) {
    pInput->eState = INPUT_STATE::OPEN_FAILED;
    pInput->iOpenError = errno;
    return;
  }
  // The buffer goes to the entry as it is, so each packed byte is held once.
  auto* szData = static_cast<PSZ>(AllocDataBuffer(ulFileSize));
  if (szData == nullptr) {
    pInput->eState = INPUT_STATE::NO_MEMORY;
    return;
  }
  if (ReadAll(in.fd, szData, ulFileSize) != ulFileSize) {
    std::free(szData);
    pInput->eState = INPUT_STATE::READ_SHORT;
    return;
  }
  pInput->szData = szData;
  pInput->eState = INPUT_STATE::LOADED;
}

BOOL ArchiveInputFile(PZIMOL_INFO pbiInfo, const char* szFileName, INPUT_FILE* pInput) {
  if (pInput->eState == INPUT_STATE::NOT_TAKEN) QueryInputFile(szFileName, pInput);
  if (pInput->eState == INPUT_STATE::QUERY_FAILED) {
    std::printf("Unable to open file: %s\n", szFileName);
    return FALSE;
  }
  const FILESTATUS3& fs = pInput->fs;
  // A file read ahead of its turn that is left out here was read for nothing; it goes.
  if (IsArchiveFile(pbiInfo, fs)) {
    ReleaseInputFile(pInput);
    std::printf("File is the archive itself, left out: %s\n", szFileName);
    return FALSE;
  }
  // Everything the archive would hold with this file added, in 64 bits so nothing wraps.
  const std::uint64_t cbArchive = std::uint64_t{ZIMOL_TABLE_POS} +
                                  std::uint64_t{ZIMOL_RECORD_SIZE} * (std::uint64_t{pbiInfo->ulFiles} + 1) +
                                  GetNextOffset(pbiInfo) + fs.cbFile;
  if (IsTooLargeAlone(*pInput) || cbArchive > ZIMOL_MAX_ARCHIVE_SIZE) {
    ReleaseInputFile(pInput);
    std::printf("File too large for archive: %s\n", szFileName);
    return FALSE;
  }
  if (pInput->eState == INPUT_STATE::QUERIED) LoadInputFile(szFileName, pInput);
  switch (pInput->eState) {
    case INPUT_STATE::OPEN_FAILED:
      std::printf("Unable to open file: %s\n", szFileName);
      return FALSE;
    case INPUT_STATE::NO_MEMORY:
      std::printf("Not enough memory for file: %s\n", szFileName);
      return FALSE;
    case INPUT_STATE::LOADED:
      break;
    default:  // READ_SHORT: left out without a message
      return FALSE;
  }

  ZIMOL_HEADER bhNew{};
  CopyString(bhNew.szFileName, szFileName);
  bhNew.usFileID = 1;
  bhNew.ulOffset = GetNextOffset(pbiInfo);
  bhNew.ulSize = static_cast<ULONG>(fs.cbFile);
  const PZIMOL_FILE_LIST pblNew = AdoptFileEntry(pbiInfo, &bhNew, pInput->szData);
  if (pblNew == nullptr) {
    ReleaseInputFile(pInput);
    std::printf("Not enough memory for file: %s\n", szFileName);
    return FALSE;
  }
  pInput->szData = nullptr;  // the entry's now
  ++pbiInfo->ulFiles;
  std::printf("File Name: %s\n", pblNew->szFileName);
  std::printf("     Size: %lu\n", static_cast<unsigned long>(pblNew->ulSize));
  return TRUE;
}

void ReleaseInputFile(INPUT_FILE* pInput) {
  std::free(pInput->szData);
  pInput->szData = nullptr;
}

BOOL ArchiveFile(PZIMOL_INFO pbiInfo, const char* szFileName) {
  INPUT_FILE input;
  return ArchiveInputFile(pbiInfo, szFileName, &input);
}

BOOL WriteFileHeader(PZIMOL_INFO pbiInfo) {
  ZIMOL_FILE_HEADER bfhFile;
  std::memset(&bfhFile, 0, sizeof bfhFile);
  bfhFile.ulFiles = pbiInfo->ulFiles;
  bfhFile.usSignature = ZIMOL_SIGNATURE;
  bfhFile.usArchiveVersion = g_usArchiveVersion;
  bfhFile.usProductNumber = g_usProductNumber;
  CopyField(bfhFile.szArchiveName, g_szArchiveName);
  CopyField(bfhFile.szProductName, g_szProductName);
  CopyField(bfhFile.szArchiveDesc, g_szArchiveDesc);

  ZIMOL_FILE_HEADER bfhDisk = bfhFile;
  RecordByteOrder(bfhDisk);
  if (std::fwrite(&bfhDisk, sizeof bfhDisk, 1, pbiInfo->fpZimolFile) != 1) {
    std::printf("ERROR: Can't write file header: %i.\n", StreamError(pbiInfo->fpZimolFile));
    return FALSE;
  }
  std::printf("File Header written.\n");
  PrintArchiveInfo(bfhFile.szArchiveName, bfhFile.usArchiveVersion, bfhFile.usProductNumber, bfhFile.ulFiles,
                   bfhFile.szProductName, bfhFile.szArchiveDesc);
  return TRUE;
}

BOOL WriteHeader(PZIMOL_INFO pbiInfo, PZIMOL_FILE_LIST pCurEntry) {
  ZIMOL_HEADER bhCur;
  EntryToRecord(*pCurEntry, bhCur);
  RecordByteOrder(bhCur);
  if (std::fwrite(&bhCur, sizeof bhCur, 1, pbiInfo->fpZimolFile) != 1) {
    std::printf("   ERROR writting File Header node: %i.\n", StreamError(pbiInfo->fpZimolFile));
    return FALSE;
  }
  return TRUE;
}

BOOL WriteDataFile(std::FILE* fpArchive, PSZ pvData, ULONG ulFileSize, ULONG ulVirtualOffset, ULONG ulTotFiles) {
  const ULONG ulRealOffset = DataPosition(ulTotFiles, ulVirtualOffset);
  if (!PositionArchive(fpArchive, ulRealOffset)) return FALSE;
  if (ulFileSize == 0) return TRUE;
  return std::fwrite(pvData, 1, ulFileSize, fpArchive) == ulFileSize ? TRUE : FALSE;
}

BOOL CloseArchiveForWrite(PZIMOL_INFO pbiInfo) {
  std::printf("Writting Archive... \n");
  if (pbiInfo == nullptr) return FALSE;
  std::FILE* fp = pbiInfo->fpZimolFile;
  bool bWritten = true;

  if (std::fseek(fp, 0, SEEK_SET) == 0) {
    std::printf("    Total Files: %lu\n", static_cast<unsigned long>(pbiInfo->ulFiles));
    WriteFileHeader(pbiInfo);
    // Positioning flushes what the header left in the stream's buffer, so a full disk
    // can show up here first.
    if (std::fseek(fp, static_cast<long>(ZIMOL_TABLE_POS), SEEK_SET) == 0) {
      for (PZIMOL_FILE_LIST p = pbiInfo->pBegEntry; p != nullptr; p = p->pNextNode) {
        if (!WriteHeader(pbiInfo, p)) bWritten = false;
      }
      for (PZIMOL_FILE_LIST p = pbiInfo->pBegEntry; p != nullptr; p = p->pNextNode) {
        if (!WriteDataFile(fp, p->szData, p->ulSize, p->ulOffset, pbiInfo->ulFiles)) bWritten = false;
      }
    } else {
      bWritten = false;
    }
  } else {
    bWritten = false;
  }
  if (std::fflush(fp) != 0 || std::ferror(fp)) bWritten = false;
  if (std::fclose(fp) != 0) bWritten = false;
  pbiInfo->fpZimolFile = nullptr;
  std::free(pbiInfo->pchArchiveBuffer);
  pbiInfo->pchArchiveBuffer = nullptr;

  if (!bWritten) {
    std::printf("ERROR: Can't write archive.\n");
    return FALSE;
  }
  return TRUE;
}
