/*
 * Keeps an archive's members as a doubly linked list hung from the handle, and turns nodes and
 * handles into on-disk records. An entry goes in through NewFileEntryNode and then
 * AppendFileEntry; AddNewFileEntry does both and gives the node a copy of the data. Nodes, data
 * and handle are released with free, so each has to come from malloc or calloc.
 */
#include "zimol_list.h"

#include <cerrno>
#include <cstdlib>

#include "fileio.h"

zimol::FileId ArchiveIdentity(PZIMOL_INFO pbiInfo) {
  // The opens take the archive's identity; a handle made otherwise asks its stream.
  if (pbiInfo->pOwner != nullptr && pbiInfo->pOwner->Identity().Known()) return pbiInfo->pOwner->Identity();
  return zimol::IdOfStream(pbiInfo->fpZimolFile);
}

PZIMOL_FILE_LIST AddNewFileEntry(PZIMOL_INFO pbiInfo, PZIMOL_HEADER pEntry, PCHAR szData) {
  PSZ szCopy = nullptr;
  if (szData != nullptr) {
    // One byte at least, so that an empty member's buffer is a real allocation.
    szCopy = static_cast<PSZ>(std::malloc(pEntry->ulSize > 0 ? pEntry->ulSize : 1));
    if (szCopy == nullptr) return nullptr;
    std::memcpy(szCopy, szData, pEntry->ulSize);
  }
  // Nothing is linked until both allocations are had, so a failure here has just szCopy to undo.
  const PZIMOL_FILE_LIST pNew = NewFileEntryNode();
  if (pNew == nullptr) {
    std::free(szCopy);
    return nullptr;
  }
  pNew->szData = szCopy;
  return AppendFileEntry(pbiInfo, pEntry, pNew);
}

PZIMOL_FILE_LIST NewFileEntryNode() {
  // Not zeroed as a whole: AppendFileEntry sets the number, offset, size and every byte
  // of the name, and the links are set here.
  auto* pNew = static_cast<PZIMOL_FILE_LIST>(std::malloc(sizeof(ZIMOL_FILE_LIST)));
  if (pNew == nullptr) return nullptr;
  pNew->szData = nullptr;
  pNew->pPrevNode = nullptr;
  pNew->pNextNode = nullptr;
  return pNew;
}

PZIMOL_FILE_LIST AppendFileEntry(PZIMOL_INFO pbiInfo, PZIMOL_HEADER pEntry, PZIMOL_FILE_LIST pNew) {
  pNew->usFileID = pEntry->usFileID;
  pNew->ulOffset = pEntry->ulOffset;
  pNew->ulSize = pEntry->ulSize;
  CopyField(pNew->szFileName, pEntry->szFileName);

  // pBegEntry alone tells an empty list; pEndEntry is read only when there is a first node.
  // ulFiles is not touched, though InfoToHeader takes the member count from it, so keeping the two
  // in step falls to the caller.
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
    // Cleared so that a later ReleaseArchiveInfo frees null, which does nothing, and not the same
    // buffer twice.
    p->szData = nullptr;
  }
}

void ReleaseArchiveInfo(PZIMOL_INFO pbiInfo) {
  for (PZIMOL_FILE_LIST p = pbiInfo->pBegEntry; p != nullptr;) {
    // Read before the node is freed, since the link lives in it.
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
  // Clears the padding as well: bytes 2 and 3 after the signature, and byte 367 after the
  // description's 255 bytes from 112. Values stay in host order until RecordByteOrder.
  std::memset(&header, 0, sizeof header);
  header.usSignature = ZIMOL_SIGNATURE;
  header.ulFiles = info.ulFiles;
  header.usArchiveVersion = info.usArchiveVersion;
  header.usProductNumber = info.usProductNumber;
  CopyField(header.szArchiveName, info.szArchiveName);
  CopyField(header.szProductName, info.szProductName);
  CopyField(header.szArchiveDesc, info.szArchiveDesc);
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
