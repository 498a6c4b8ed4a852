#include "zimol_list.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "member_names.h"

zimol::FileId ArchiveIdentity(PZIMOL_INFO pbiInfo) {
  // The opens take the archive's identity; a handle made otherwise asks its stream once.
  if (pbiInfo->ullArchiveInode == 0) {
    const zimol::FileId id = zimol::IdOfStream(pbiInfo->fpZimolFile);
    pbiInfo->ullArchiveDevice = id.device;
    pbiInfo->ullArchiveInode = id.inode;
  }
  return zimol::FileId{pbiInfo->ullArchiveDevice, pbiInfo->ullArchiveInode};
}

PZIMOL_INFO NewArchiveInfo(const char* szFileName, const char* pszMode) {
  auto* pbiInfo = static_cast<PZIMOL_INFO>(std::calloc(1, sizeof(ZIMOL_INFO)));
  if (pbiInfo == nullptr) return nullptr;
  pbiInfo->fpZimolFile = std::fopen(szFileName, pszMode);
  if (pbiInfo->fpZimolFile == nullptr) {
    const int err = errno;
    std::free(pbiInfo);
    errno = err;
    return nullptr;
  }
  ArchiveIdentity(pbiInfo);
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
  auto* pNew = static_cast<PZIMOL_FILE_LIST>(std::calloc(1, sizeof(ZIMOL_FILE_LIST)));
  if (pNew == nullptr) {
    std::free(szCopy);
    return nullptr;
  }
  pNew->szData = szCopy;
  return AppendFileEntry(pbiInfo, pEntry, pNew);
}

PZIMOL_FILE_LIST AppendFileEntry(PZIMOL_INFO pbiInfo, PZIMOL_HEADER pEntry, PZIMOL_FILE_LIST pNew) {
  pNew->usFileID = pEntry->usFileID;
  pNew->ulOffset = pEntry->ulOffset;
  pNew->ulSize = pEntry->ulSize;
  CopyField(pNew->szFileName, pEntry->szFileName);

  if (pbiInfo->pBegEntry == nullptr) {
    pbiInfo->pBegEntry = pNew;
  } else {
    pNew->pPrevNode = pbiInfo->pEndEntry;
    pbiInfo->pEndEntry->pNextNode = pNew;
  }
  pbiInfo->pEndEntry = pNew;
  return pNew;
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

void InfoToHeader(const ZIMOL_INFO& info, ZIMOL_FILE_HEADER& header) {
  std::memset(&header, 0, sizeof header);
  header.usSignature = ZIMOL_SIGNATURE;
  header.ulFiles = info.ulFiles;
  header.usArchiveVersion = info.usArchiveVersion;
  header.usProductNumber = info.usProductNumber;
  CopyField(header.szArchiveName, info.szArchiveName);
  CopyField(header.szProductName, info.szProductName);
  CopyField(header.szArchiveDesc, info.szArchiveDesc);
}

bool IsUnsafeFileName(const char* pszName) {
  const zimol::NameProblem problem = zimol::CheckMemberName(pszName);
  return problem == zimol::NameProblem::kAbsolute || problem == zimol::NameProblem::kDrive ||
         problem == zimol::NameProblem::kParent;
}

ENTRY_OUTCOME OpenEntryFile(PZIMOL_INFO pbiArchive, PZIMOL_FILE_LIST pbhEntry, int* pfd) {
  *pfd = -1;
  if (IsUnsafeFileName(pbhEntry->szFileName)) return ENTRY_OUTCOME::UNSAFE_NAME;
  // What mode "wb+" opens, without a stream: the data goes out in large writes, and a
  // stream would only add a buffer to allocate and a status query per file.
  bool bIsArchive = false;
  const zimol::FileId archive = pbiArchive != nullptr ? ArchiveIdentity(pbiArchive) : zimol::FileId{};
  *pfd = zimol::OpenForWrite(pbhEntry->szFileName, archive, &bIsArchive);
  if (bIsArchive) return ENTRY_OUTCOME::IS_ARCHIVE;
  return *pfd >= 0 ? ENTRY_OUTCOME::OPENED : ENTRY_OUTCOME::NOT_OPENED;
}

ENTRY_OUTCOME WriteEntryFile(int fd, PZIMOL_FILE_LIST pbhEntry, PSZ pszData) {
  bool bOk = pszData != nullptr || pbhEntry->ulSize == 0;
  if (bOk && pbhEntry->ulSize > 0) bOk = zimol::WriteAll(fd, pszData, pbhEntry->ulSize);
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
    case ENTRY_OUTCOME::NOT_OPENED:
      break;
  }
}

ENTRY_OUTCOME ExtractEntry(PZIMOL_INFO pbiArchive, PZIMOL_FILE_LIST pbhEntry, PSZ pszData, int* piError) {
  int fd = -1;
  ENTRY_OUTCOME eOutcome = OpenEntryFile(pbiArchive, pbhEntry, &fd);
  *piError = eOutcome == ENTRY_OUTCOME::NOT_OPENED ? errno : 0;
  if (eOutcome == ENTRY_OUTCOME::OPENED) eOutcome = WriteEntryFile(fd, pbhEntry, pszData);
  PrintEntryOutcome(eOutcome, pbhEntry);
  return eOutcome;
}

BOOL WriteFile(PZIMOL_FILE_LIST pbhEntry, PSZ pszData) {
  int iError = 0;
  return ExtractEntry(nullptr, pbhEntry, pszData, &iError) == ENTRY_OUTCOME::WRITTEN ? TRUE : FALSE;
}

BOOL ExtractFile(PZIMOL_INFO pbiInfo, PZIMOL_FILE_LIST pbhEntry, PSZ pszData) {
  int iError = 0;
  return ExtractEntry(pbiInfo, pbhEntry, pszData, &iError) == ENTRY_OUTCOME::WRITTEN ? TRUE : FALSE;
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
