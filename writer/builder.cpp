#include "builder.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "archive_writer.h"
#include "threads.h"

namespace {

// More workers than this only wait for one another in the directory.
constexpr unsigned kMaxWorkers = 4;

// What ArchiveFile prints for an input's outcome.
void PrintOutcome(const char* szFileName, const zimol::PackOutcome& outcome) {
  switch (outcome.status) {
    case zimol::PackOutcome::kAdded:
      std::printf("File Name: %s\n", outcome.entry->szFileName);
      std::printf("     Size: %lu\n", static_cast<unsigned long>(outcome.entry->ulSize));
      break;
    case zimol::PackOutcome::kNotFound:
    case zimol::PackOutcome::kCannotOpen:
      std::printf("Unable to open file: %s\n", szFileName);
      break;
    case zimol::PackOutcome::kIsArchive:
      std::printf("File is the archive itself, left out: %s\n", szFileName);
      break;
    case zimol::PackOutcome::kTooLarge:
      std::printf("File too large for archive: %s\n", szFileName);
      break;
    case zimol::PackOutcome::kNoMemory:
      std::printf("Not enough memory for file: %s\n", szFileName);
      break;
    case zimol::PackOutcome::kShortRead:  // left out without a message
      break;
  }
}

}  // namespace

PZIMOL_INFO OpenArchiveForWrite(const char* szFileName) {
  std::uint64_t ullNames = 0;
  for (PFILE_LIST p = pBegFileList; p != nullptr; p = p->pNextNode) ++ullNames;
  const PZIMOL_INFO pbiInfo = zimol::CreateArchive(szFileName, ullNames);
  if (pbiInfo == nullptr) return nullptr;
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

BOOL ArchiveFile(PZIMOL_INFO pbiInfo, const char* szFileName) {
  const zimol::PackInput input{szFileName, szFileName};
  BOOL bAdded = FALSE;
  pbiInfo->pWriter->Pack(pbiInfo, {&input, 1}, 0, [&](std::size_t, const zimol::PackOutcome& outcome) {
    PrintOutcome(szFileName, outcome);
    bAdded = outcome.status == zimol::PackOutcome::kAdded ? TRUE : FALSE;
  });
  return bAdded;
}

ULONG ArchiveAllFiles(PZIMOL_INFO pbiInfo, PFILE_LIST pBegFileList, const char* pszProgram, PACK_MODE eMode) {
  std::vector<zimol::PackInput> inputs;
  for (PFILE_LIST p = pBegFileList; p != nullptr; p = p->pNextNode) inputs.push_back({p->szFileName, p->szFileName});
  unsigned workers = 0;
  if (eMode == PACK_MODE::OVERLAPPED) workers = kMaxWorkers;
  if (eMode == PACK_MODE::AUTO) workers = std::min(kMaxWorkers, zimol::UsableProcessors() - 1);
  ULONG ulLeftOut = 0;
  pbiInfo->pWriter->Pack(pbiInfo, inputs, workers, [&](std::size_t i, const zimol::PackOutcome& outcome) {
    PrintOutcome(inputs[i].path, outcome);
    if (outcome.status == zimol::PackOutcome::kAdded) return;
    ++ulLeftOut;
    if (outcome.status == zimol::PackOutcome::kShortRead && pszProgram != nullptr) {
      const char* reason =
          outcome.error != 0 ? std::strerror(outcome.error) : "yields fewer bytes than its size, left out";
      std::fprintf(stderr, "%s: %s: %s\n", pszProgram, inputs[i].path, reason);
    }
  });
  return ulLeftOut;
}

BOOL WriteFileHeader(PZIMOL_INFO pbiInfo) {
  if (!zimol::PutHeader(pbiInfo->fpZimolFile, *pbiInfo)) {
    std::printf("ERROR: Can't write file header: %i.\n", StreamError(pbiInfo->fpZimolFile));
    return FALSE;
  }
  std::printf("File Header written.\n");
  PrintArchiveInfo(pbiInfo->szArchiveName, pbiInfo->usArchiveVersion, pbiInfo->usProductNumber, pbiInfo->ulFiles,
                   pbiInfo->szProductName, pbiInfo->szArchiveDesc);
  return TRUE;
}

BOOL WriteHeader(PZIMOL_INFO pbiInfo, PZIMOL_FILE_LIST pCurEntry) {
  if (!zimol::PutRecord(pbiInfo->fpZimolFile, *pCurEntry)) {
    std::printf("   ERROR writting File Header node: %i.\n", StreamError(pbiInfo->fpZimolFile));
    return FALSE;
  }
  return TRUE;
}

BOOL CloseArchiveForWrite(PZIMOL_INFO pbiInfo) {
  std::printf("Writting Archive... \n");
  if (pbiInfo == nullptr) return FALSE;
  zimol::ArchiveWriter* writer = pbiInfo->pWriter;
  std::FILE* fp = pbiInfo->fpZimolFile;

  // The data first: once it is in place, the table may take the room reserved for it.
  writer->Compact(pbiInfo);
  if (std::fseek(fp, 0, SEEK_SET) == 0) {
    std::printf("    Total Files: %lu\n", static_cast<unsigned long>(pbiInfo->ulFiles));
    if (!WriteFileHeader(pbiInfo)) writer->Fail(errno);
    if (std::fseek(fp, static_cast<long>(ZIMOL_TABLE_POS), SEEK_SET) == 0) {
      for (PZIMOL_FILE_LIST p = pbiInfo->pBegEntry; p != nullptr; p = p->pNextNode) {
        if (!WriteHeader(pbiInfo, p)) writer->Fail(errno);
      }
    } else {
      writer->Fail(errno);
    }
  } else {
    writer->Fail(errno);
  }
  const int err = writer->Publish(zimol::ArchiveLength(pbiInfo));
  delete writer;
  pbiInfo->pWriter = nullptr;
  pbiInfo->fpZimolFile = nullptr;

  if (err != 0) {
    std::printf("ERROR: Can't write archive.\n");
    errno = err;
    return FALSE;
  }
  return TRUE;
}
