// zimolr: extracts every member of the archive test.zim in the current directory.
// Exit status 0 when the archive opened and every member was written, 1 otherwise.
#include <cstdio>

#include "extract.h"
#include "program.h"
#include "zimol.h"

int main() {
  return zimol::RunProgram("zimolr", [] {
    zimol::OpenOutcome outcome;
    const PZIMOL_INFO pbiInfo = zimol::OpenAndShow("test.zim", &outcome, "zimolr");
    if (pbiInfo == nullptr) return 1;
    std::printf("File Opened.\n");
    // For every entry: "Getting File", its read, its extraction.
    const ULONG ulFailed = ExtractAllFiles(pbiInfo, "zimolr");
    CloseArchiveForRead(pbiInfo);
    return outcome.tableComplete && ulFailed == 0 ? 0 : 1;
  });
}
