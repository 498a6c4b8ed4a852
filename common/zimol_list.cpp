#include "zimol_list.h"

#include <cstdlib>

namespace {

PZIMOL_FILE_LIST AppendNode(PZIMOL_INFO pbiInfo, PZIMOL_HEADER pEntry, PSZ szData) {
  auto* pNew = static_cast<PZIMOL_FILE_LIST>(std::calloc(1, sizeof(ZIMOL_FILE_LIST)));
  if (pNew == nullptr) return nullptr;

  pNew->usFileID = pEntry->usFileID;
  pNew->ulOffset = pEntry->ulOffset;
  pNew->ulSize = pEntry->ulSize;
  CopyField(pNew->szFileName, pEntry->szFileName);
  pNew->szData = szData;

  if (pbiInfo->pBegEntry == nullptr) {
    pbiInfo->pBegEntry = pNew;
  } else {
    pNew->pPrevNode = pbiInfo->pEndEntry;
    pbiInfo->pEndEntry->pNextNode = pNew;
  }
  pbiInfo->pEndEntry = pNew;
  return pNew;
}

bool IsSeparator(char c) { return c == '/' || c == '\\'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

PZIMOL_FILE_LIST AddNewFileEntry(PZIMOL_INFO pbiInfo, PZIMOL_HEADER pEntry, PCHAR szData) {
  PSZ szCopy = nullptr;
  if (szData != nullptr) {
    // One byte at least, so that an empty member's buffer is a real allocation.
    szCopy = static_cast<PSZ>(std::malloc(pEntry->ulSize > 0 ? pEntry->ulSize : 1));
    if (szCopy == nullptr) return nullptr;
    std::memcpy(szCopy, szData, pEntry->ulSize);
  }
  PZIMOL_FILE_LIST pNew = AppendNode(pbiInfo, pEntry, szCopy);
  if (pNew == nullptr) std::free(szCopy);
  return pNew;
}

PZIMOL_FILE_LIST AdoptFileEntry(PZIMOL_INFO pbiInfo, PZIMOL_HEADER pEntry, PSZ szData) {
  return AppendNode(pbiInfo, pEntry, szData);
}

void EntryToRecord(const ZIMOL_FILE_LIST& entry, ZIMOL_HEADER& record) {
  std::memset(&record, 0, sizeof record);
  CopyField(record.szFileName, entry.szFileName);
  record.usFileID = entry.usFileID;
  record.ulOffset = entry.ulOffset;
  record.ulSize = entry.ulSize;
}

bool IsUnsafeFileName(const char* pszName) {
  if (IsSeparator(pszName[0])) return true;
  if (IsLetter(pszName[0]) && pszName[1] == ':') return true;
  for (const char* p = pszName; *p != '\0';) {
    const char* pEnd = p;
    while (*pEnd != '\0' && !IsSeparator(*pEnd)) ++pEnd;
    if (pEnd - p == 2 && p[0] == '.' && p[1] == '.') return true;
    p = (*pEnd == '\0') ? pEnd : pEnd + 1;
  }
  return false;
}

BOOL WriteFile(PZIMOL_FILE_LIST pbhEntry, PSZ pszData) {
  if (IsUnsafeFileName(pbhEntry->szFileName)) {
    std::printf("ERROR: Unsafe file name: %s\n", pbhEntry->szFileName);
    return FALSE;
  }
  std::FILE* fp = std::fopen(pbhEntry->szFileName, "wb+");
  if (fp == nullptr) return FALSE;

  bool bOk = pszData != nullptr || pbhEntry->ulSize == 0;
  if (bOk && pbhEntry->ulSize > 0) bOk = std::fwrite(pszData, 1, pbhEntry->ulSize, fp) == pbhEntry->ulSize;
  if (bOk) bOk = std::fflush(fp) == 0;
  // The stream is closed on every path; a failed close means the data may not be there.
  const bool bClosed = std::fclose(fp) == 0;
  if (!bOk || !bClosed) {
    std::printf("ERROR: Can't write file.\n");
    return FALSE;
  }
  std::printf("File written.\n");
  return TRUE;
}

void PrintArchiveInfo(const char* pszArchiveName, USHORT usArchiveVersion, USHORT usProductNumber,
                      ULONG ulFiles, const char* pszProductName, const char* pszArchiveDesc) {
  std::printf("Archive Information:\n");
  std::printf("       Archive Name: %s\n", pszArchiveName);
  std::printf("    Archive Version: %u\n", static_cast<unsigned>(usArchiveVersion));
  std::printf("     Product Number: %u\n", static_cast<unsigned>(usProductNumber));
  std::printf("        Total Files: %lu\n", static_cast<unsigned long>(ulFiles));
  std::printf("       Product Name: %s\n", pszProductName);
  std::printf("        Description: %s\n", pszArchiveDesc);
}
