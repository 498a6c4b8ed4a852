// test: a sample client of the reader library. Walks test.zim like zimolr and, for every
// entry, also looks test3.txt up by name. Exit status 0 when the archive opened and every
// member was written, 1 otherwise.
#include <cstdio>
#include <cstring>

#include "fileio.h"
#include "zimol.h"

int main() {
  zimol::BufferStandardOutput();
  zimol::OpenOutcome outcome;
  const PZIMOL_INFO pbiInfo = zimol::OpenAndShow("test.zim", &outcome, "test");
  if (pbiInfo == nullptr) return 1;
  bool bAllWritten = outcome.tableComplete;
  for (PZIMOL_FILE_LIST pCurEntry = pbiInfo->pBegEntry; pCurEntry != nullptr; pCurEntry = pCurEntry->pNextNode) {
    std::printf("Getting File %s\n", pCurEntry->szFileName);
    PSZ pszData = GetFileFromArchive(pbiInfo, "test3.txt");
    if (pszData != nullptr) std::printf("get test3.txt by reference.\n");
    pszData = ReadFileFromArchive(pbiInfo, pCurEntry);
    if (pszData != nullptr) std::printf("Got Data! \n");
    int iError = 0;
    const ENTRY_OUTCOME eOutcome = ExtractEntry(pbiInfo, pCurEntry, pszData, &iError);
    if (eOutcome != ENTRY_OUTCOME::WRITTEN) bAllWritten = false;
    if (eOutcome == ENTRY_OUTCOME::NOT_OPENED) {
      std::fprintf(stderr, "test: cannot create %s: %s\n", pCurEntry->szFileName, std::strerror(iError));
    }
  }
  CloseArchiveForRead(pbiInfo);
  return bAllWritten ? 0 : 1;
}
