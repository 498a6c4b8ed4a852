// zimolr: extracts every member of the archive test.zim in the current directory.
#include <cstdio>

#include "platform.h"
#include "zimol.h"

int main() {
  BufferStandardOutput();
  const PZIMOL_INFO pbiInfo = OpenArchiveForRead("test.zim");
  if (pbiInfo == nullptr) return 0;
  std::printf("File Opened.\n");
  for (PZIMOL_FILE_LIST pCurEntry = pbiInfo->pBegEntry; pCurEntry != nullptr; pCurEntry = pCurEntry->pNextNode) {
    std::printf("Getting File %s\n", pCurEntry->szFileName);
    const PSZ pszData = ReadFileFromArchive(pbiInfo, pCurEntry);
    ExtractFile(pbiInfo, pCurEntry, pszData);
  }
  CloseArchiveForRead(pbiInfo);
  return 0;
}
