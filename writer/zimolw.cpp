// zimolw: packs the files named in a list file into a ZIMOL archive.
// Exit status 0 when the archive was written whole with every listed file in it, 1
// otherwise.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "builder.h"
#include "fileio.h"
#include "listfile.h"

int main(int argc, char* argv[]) {
  zimol::BufferStandardOutput();
  std::printf("ZIMOL (flat file archive) V%u.00\n", 1u);
  if (argc < 2) {
    std::printf("ZIMOLW [ListFile]\n");
    return 1;
  }
  const char* szFileName = argv[1];
  if (!ProcessListFile(szFileName)) return 1;

  const PZIMOL_INFO pbiInfo = OpenArchiveForWrite(g_szArchiveName);
  ULONG ulLeftOut = 0;
  if (pbiInfo != nullptr) {
    std::printf("File Opened: %s\n", g_szArchiveName);
    // ArchiveFile for every name, in list order.
    ulLeftOut = ArchiveAllFiles(pbiInfo, pBegFileList, "zimolw");
  } else {
    std::fprintf(stderr, "zimolw: cannot create %s: %s\n", g_szArchiveName, std::strerror(errno));
  }
  const BOOL bWritten = CloseArchiveForWrite(pbiInfo);
  if (pbiInfo != nullptr && !bWritten) {
    std::fprintf(stderr, "zimolw: cannot write %s: %s\n", g_szArchiveName, std::strerror(errno));
  }
  return pbiInfo != nullptr && bWritten && ulLeftOut == 0 ? 0 : 1;
}
