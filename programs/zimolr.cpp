// zimolr: extracts every member of the archive test.zim in the current directory.
// Arguments are ignored, but for -h, --help and --version, which are answered alone.
// Exit status 0 when the archive opened and every member was written, 1 otherwise.
#include <cstdio>

#include "extract.h"
#include "program.h"
#include "zimol.h"

namespace {

constexpr const char* kUsage =
    "Usage: zimolr\n"
    "Extracts every member of the ZIMOL archive test.zim in the current folder to a file of\n"
    "its stored name. Other arguments are ignored.";

}  // namespace

int main(int argc, char* argv[]) {
  return zimol::RunProgram("zimolr", [argc, argv] {
    if (const zimol::Asked asked = zimol::AskedByAny(argc, argv); asked != zimol::Asked::kNothing) {
      zimol::Answer("zimolr", asked, kUsage);
      return 0;
    }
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
