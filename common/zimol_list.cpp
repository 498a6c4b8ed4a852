#include "zimol_list.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform.h"

namespace {

PZIMOL_FILE_LIST AppendNode(PZIMOL_INFO pbiInfo, PZIMOL_HEADER pEntry, PSZ szData) {
  const auto NewNode = [] { return static_cast<PZIMOL_FILE_LIST>(std::calloc(1, sizeof(ZIMOL_FILE_LIST))); };
  PZIMOL_FILE_LIST pNew = NewNode();
  if (pNew == nullptr && RecoverMemory()) pNew = NewNode();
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

bool KnowArchiveIdentity(PZIMOL_INFO pbiInfo) {
  // The opens take the archive's identity; a handle made otherwise asks its stream once.
  return pbiInfo->ullArchiveInode != 0 ||
         QueryStreamIdentity(pbiInfo->fpZimolFile, &pbiInfo->ullArchiveDevice, &pbiInfo->ullArchiveInode);
}

PZIMOL_INFO NewArchiveInfo(const char* szFileName, const char* pszMode) {
  auto* pbiInfo = static_cast<PZIMOL_INFO>(std::calloc(1, sizeof(ZIMOL_INFO)));
  if (pbiInfo == nullptr) return nullptr;
  pbiInfo->fpZimolFile = std::fopen(szFileName, pszMode);
  if (pbiInfo->fpZimolFile == nullptr) {
    std::free(pbiInfo);
    return nullptr;
  }
  QueryStreamIdentity(pbiInfo->fpZimolFile, &pbiInfo->ullArchiveDevice, &pbiInfo->ullArchiveInode);
  return pbiInfo;
}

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

bool IsArchiveFile(PZIMOL_INFO pbiInfo, const FILESTATUS3& fs) {
  return KnowArchiveIdentity(pbiInfo) && fs.ullDevice == pbiInfo->ullArchiveDevice &&
         fs.ullInode == pbiInfo->ullArchiveInode;
}

void ReleaseEntryData(PZIMOL_INFO pbiInfo) {
  for (PZIMOL_FILE_LIST p = pbiInfo->pBegEntry; p != nullptr; p = p->pNextNode) {
    std::free(p->szData);
    p->szData = nullptr;
  }
}

void ReleaseArchiveInfo(PZIMOL_INFO pbiInfo) {
  for (PZIMOL_FILE_LIST p = pbiInfo->pBegEntry; p != nullptr;) {
    const PZIMOL_FILE_LIST pNext = p->pNextNode;
    std::free(p->szData);
    std::free(p);
    p = pNext;
  }
  std::free(pbiInfo);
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

ENTRY_OUTCOME OpenEntryFile(PZIMOL_INFO pbiArchive, PZIMOL_FILE_LIST pbhEntry, bool bNewOnly, int* pfd) {
  *pfd = -1;
  if (IsUnsafeFileName(pbhEntry->szFileName)) return ENTRY_OUTCOME::UNSAFE_NAME;
  if (bNewOnly) {
    *pfd = OpenNewForWrite(pbhEntry->szFileName);
    if (*pfd >= 0) return ENTRY_OUTCOME::OPENED;
    const bool bNotNow = errno == EEXIST || errno == EMFILE || errno == ENFILE;
    return bNotNow ? ENTRY_OUTCOME::NOT_CREATED : ENTRY_OUTCOME::NOT_OPENED;
  }
  // What mode "wb+" opens, without a stream: the data goes out in one write, and a
  // stream would only add a buffer to allocate and a status query per file.
  bool bIsArchive = false;
  const bool bGuard = pbiArchive != nullptr && KnowArchiveIdentity(pbiArchive);
  *pfd = OpenForWrite(pbhEntry->szFileName, bGuard ? pbiArchive->ullArchiveDevice : 0,
                      bGuard ? pbiArchive->ullArchiveInode : 0, bGuard ? &bIsArchive : nullptr);
  if (bIsArchive) return ENTRY_OUTCOME::IS_ARCHIVE;
  return *pfd >= 0 ? ENTRY_OUTCOME::OPENED : ENTRY_OUTCOME::NOT_OPENED;
}

ENTRY_OUTCOME WriteEntryFile(int fd, PZIMOL_FILE_LIST pbhEntry, PSZ pszData) {
  bool bOk = pszData != nullptr || pbhEntry->ulSize == 0;
  if (bOk && pbhEntry->ulSize > 0) bOk = WriteAll(fd, pszData, pbhEntry->ulSize);
  // The file is closed on every path; a failed close means the data may not be there.
  const bool bClosed = ::close(fd) == 0;
  return bOk && bClosed ? ENTRY_OUTCOME::WRITTEN : ENTRY_OUTCOME::NOT_WRITTEN;
}

void PrintEntryOutcome(ENTRY_OUTCOME eOutcome, PZIMOL_FILE_LIST pbhEntry) {
  switch (eOutcome) {
    case ENTRY_OUTCOME::WRITTEN:
      std::printf("File written.\n");
      break;
    case ENTRY_OUTCOME::NOT_WRITTEN:
      std::printf("ERROR: Can't write file.\n");
      break;
    case ENTRY_OUTCOME::UNSAFE_NAME:
      std::printf("ERROR: Unsafe file name: %s\n", pbhEntry->szFileName);
      break;
    case ENTRY_OUTCOME::IS_ARCHIVE:
      std::printf("ERROR: Can't write over the archive: %s\n", pbhEntry->szFileName);
      break;
    case ENTRY_OUTCOME::OPENED:
    case ENTRY_OUTCOME::NOT_CREATED:
    case ENTRY_OUTCOME::NOT_OPENED:
      break;
  }
}

namespace {

// WriteFile, and with pbiArchive the refusal to write over that archive.
BOOL WriteEntry(PZIMOL_FILE_LIST pbhEntry, PSZ pszData, PZIMOL_INFO pbiArchive) {
  int fd = -1;
  ENTRY_OUTCOME eOutcome = OpenEntryFile(pbiArchive, pbhEntry, false, &fd);
  if (eOutcome == ENTRY_OUTCOME::OPENED) eOutcome = WriteEntryFile(fd, pbhEntry, pszData);
  PrintEntryOutcome(eOutcome, pbhEntry);
  return eOutcome == ENTRY_OUTCOME::WRITTEN ? TRUE : FALSE;
}

}  // namespace

BOOL WriteFile(PZIMOL_FILE_LIST pbhEntry, PSZ pszData) { return WriteEntry(pbhEntry, pszData, nullptr); }

BOOL ExtractFile(PZIMOL_INFO pbiInfo, PZIMOL_FILE_LIST pbhEntry, PSZ pszData) {
  return WriteEntry(pbhEntry, pszData, pbiInfo);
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
