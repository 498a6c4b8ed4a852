#include "zimol.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "platform.h"

namespace {

// The archive's length when it is opened: no member may reach beyond it.
std::uint64_t StreamLength(std::FILE* fp) {
  struct stat st {};
  if (::fstat(fileno(fp), &st) != 0 || st.st_size < 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

PZIMOL_FILE_LIST FindEntry(PZIMOL_INFO pbiInfo, const char* szFileName) {
  for (PZIMOL_FILE_LIST p = pbiInfo->pBegEntry; p != nullptr; p = p->pNextNode) {
    if (stricmp(p->szFileName, szFileName) == 0) return p;
  }
  return nullptr;
}

}  // namespace

PZIMOL_INFO OpenArchiveForRead(const char* szFileName) {
  const PZIMOL_INFO pbiInfo = NewArchiveInfo(szFileName, "rb+");
  if (pbiInfo == nullptr) return nullptr;
  pbiInfo->cbArchive = StreamLength(pbiInfo->fpZimolFile);
  if (ReadFileHeader(pbiInfo) == 0) {
    std::printf("Invalid file: %s", szFileName);
    std::fclose(pbiInfo->fpZimolFile);
    std::free(pbiInfo);
    return nullptr;
  }
  ReadFileList(pbiInfo);
  return pbiInfo;
}

ULONG ReadFileHeader(PZIMOL_INFO pbiInfo) {
  ZIMOL_FILE_HEADER bfhFile;
  if (std::fseek(pbiInfo->fpZimolFile, 0, SEEK_SET) != 0) return 0;
  if (std::fread(&bfhFile, sizeof bfhFile, 1, pbiInfo->fpZimolFile) != 1) return 0;
  RecordByteOrder(bfhFile);
  if (bfhFile.usSignature != ZIMOL_SIGNATURE) {
    std::printf("Invalid signature in file header.\n");
    return 0;
  }
  pbiInfo->ulFiles = bfhFile.ulFiles;
  pbiInfo->usArchiveVersion = bfhFile.usArchiveVersion;
  pbiInfo->usProductNumber = bfhFile.usProductNumber;
  // A field with no terminator is cut to its width less one.
  CopyField(pbiInfo->szArchiveName, bfhFile.szArchiveName);
  CopyField(pbiInfo->szProductName, bfhFile.szProductName);
  CopyField(pbiInfo->szArchiveDesc, bfhFile.szArchiveDesc);
  PrintArchiveInfo(pbiInfo->szArchiveName, pbiInfo->usArchiveVersion, pbiInfo->usProductNumber, pbiInfo->ulFiles,
                   pbiInfo->szProductName, pbiInfo->szArchiveDesc);
  return bfhFile.ulFiles;
}

BOOL ReadFileList(PZIMOL_INFO pbiInfo) {
  std::FILE* fp = pbiInfo->fpZimolFile;
  if (std::fseek(fp, static_cast<long>(ZIMOL_TABLE_POS), SEEK_SET) != 0) return FALSE;
  ZIMOL_HEADER bhNewEntry;
  // The count is the header's word; the loop ends at the first record the file does not
  // hold, so a hostile count costs nothing.
  for (ULONG j = 0; j < pbiInfo->ulFiles; ++j) {
    if (std::fread(&bhNewEntry, sizeof bhNewEntry, 1, fp) != 1) {
      std::printf("Error Reading File Table: %i\n", StreamError(fp));
      return FALSE;
    }
    RecordByteOrder(bhNewEntry);
    if (AddNewFileEntry(pbiInfo, &bhNewEntry, nullptr) == nullptr) return FALSE;
  }
  return TRUE;
}

PSZ LoadFileFromArchive(PZIMOL_INFO pbiInfo, PZIMOL_FILE_LIST pbhEntry) {
  const ULONG ulRealPos = DataPosition(pbiInfo->ulFiles, pbhEntry->ulOffset);
  const ULONG ulSize = pbhEntry->ulSize;
  // The member must lie inside the file before a byte is allocated for it.
  if (ulSize > 0 && std::uint64_t{ulRealPos} + ulSize > pbiInfo->cbArchive) return nullptr;
  auto* pszData = static_cast<PSZ>(AllocDataBuffer(ulSize));
  if (pszData == nullptr) return nullptr;
  pbhEntry->szData = pszData;
  // A read at an absolute position: the member comes from the file as it is now, and the
  // stream's buffer and position are not involved.
  if (ReadAllAt(fileno(pbiInfo->fpZimolFile), pszData, ulSize, ulRealPos) != ulSize) return nullptr;
  return pszData;
}

PSZ ReadFileFromArchive(PZIMOL_INFO pbiInfo, PZIMOL_FILE_LIST pbhEntry) {
  const PSZ pszData = LoadFileFromArchive(pbiInfo, pbhEntry);
  if (pszData == nullptr) std::printf("Error Reading file.\n");
  return pszData;
}

PSZ GetFileFromArchive(PZIMOL_INFO pbiInfo, const char* szFileName) {
  const PZIMOL_FILE_LIST p = FindEntry(pbiInfo, szFileName);
  return p == nullptr ? nullptr : ReadFileFromArchive(pbiInfo, p);
}

ULONG GetFileSizeFromArchive(PZIMOL_INFO pbiInfo, const char* szFileName) {
  const PZIMOL_FILE_LIST p = FindEntry(pbiInfo, szFileName);
  return p == nullptr ? 0 : p->ulSize;
}

BOOL CloseArchiveForRead(PZIMOL_INFO pbiInfo) {
  std::fclose(pbiInfo->fpZimolFile);
  pbiInfo->fpZimolFile = nullptr;
  return TRUE;
}
