// zimolr: extracts every member of the archive test.zim in the current directory.
#include <cstdio>

#include "extract.h"
#include "platform.h"
#include "zimol.h"

int main() {
  BufferStandardOutput();
  const PZIMOL_INFO pbiInfo = OpenArchiveForRead("test.zim");
  if (pbiInfo == nullptr) return 0;
  std::printf("File Opened.\n");
  // For every entry: "Getting File", its read, its extraction.
  ExtractAllFiles(pbiInfo);
  CloseArchiveForRead(pbiInfo);
  return 0;
}
