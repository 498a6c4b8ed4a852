// zimolw: packs the files named in a list file into a ZIMOL archive.
#include <cstdio>

#include "builder.h"
#include "listfile.h"
#include "pack.h"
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
    // ArchiveFile for every name, in list order.
    ArchiveAllFiles(pbiInfo, pBegFileList);
  }
  CloseArchiveForWrite(pbiInfo);
  return 0;
}
