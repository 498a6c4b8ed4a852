// zimolw: packs the files named in a list file into a ZIMOL archive.
#include <cstdio>

#include "builder.h"
#include "listfile.h"
#include "platform.h"

int main(int argc, char* argv[]) {
  BufferStandardOutput();
  std::printf("ZIMOL (flat file archive) V%u.00\n", 1u);
  if (argc < 2) {
    std::printf("ZIMOLW [ListFile]\n");
    return 1;
  }
  const char* szFileName = argv[1];
  if (!ProcessListFile(szFileName)) return 0;

  const PZIMOL_INFO pbiInfo = OpenArchiveForWrite(g_szArchiveName);
  if (pbiInfo != nullptr) {
    std::printf("File Opened: %s\n", g_szArchiveName);
    for (PFILE_LIST pCur = pBegFileList; pCur != nullptr; pCur = pCur->pNextNode) {
      ArchiveFile(pbiInfo, pCur->szFileName);
    }
  }
  CloseArchiveForWrite(pbiInfo);
  return 0;
}
