// test: a sample client of the reader library. Walks test.zim like zimolr and, for every
// entry, also looks test3.txt up by name.
#include <cstdio>

#include "platform.h"
#include "zimol.h"

int main() {
  BufferStandardOutput();
  const PZIMOL_INFO pbiInfo = OpenArchiveForRead("test.zim");
  if (pbiInfo == nullptr) return 0;
  for (PZIMOL_FILE_LIST pCurEntry = pbiInfo->pBegEntry; pCurEntry != nullptr; pCurEntry = pCurEntry->pNextNode) {
    std::printf("Getting File %s\n", pCurEntry->szFileName);
    PSZ pszData = GetFileFromArchive(pbiInfo, "test3.txt");
    if (pszData != nullptr) std::printf("get test3.txt by reference.\n");
    pszData = ReadFileFromArchive(pbiInfo, pCurEntry);
    if (pszData != nullptr) std::printf("Got Data! \n");
    ExtractFile(pbiInfo, pCurEntry, pszData);
  }
  CloseArchiveForRead(pbiInfo);
  return 0;
}
