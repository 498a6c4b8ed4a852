// test: a sample client of the reader library. Walks test.zim like zimolr and, for every
// entry, also looks test3.txt up by name. Arguments are ignored, but for -h, --help and
// --version, which are answered alone. Exit status 0 when the archive opened and every
// member was written, 1 otherwise.
#include <cstdio>

#include "extract.h"
#include "program.h"
#include "zimol.h"

namespace {

constexpr const char* kUsage =
    "Usage: test\n"
    "A sample client of the ZIMOL reader library: extracts every member of the archive\n"
    "test.zim in the current folder as zimolr does, and looks test3.txt up by name for each.\n"
    "Other arguments are ignored.";

// After each "Getting File": the lookup of test3.txt, as GetFileFromArchive finds it; its
// data is only looked for, not held.
void LookUpTest3(PZIMOL_INFO pbiInfo, PZIMOL_FILE_LIST test3) {
  if (test3 == nullptr) return;
  if (zimol::MemberInArchive(pbiInfo, test3)) {
    std::printf("get test3.txt by reference.\n");
  } else {
    std::printf("Error Reading file.\n");
  }
}

}  // namespace

int main(int argc, char* argv[]) {
  return zimol::RunProgram("test", [argc, argv] {
    if (const zimol::Asked asked = zimol::AskedByAny(argc, argv); asked != zimol::Asked::kNothing) {
      zimol::Answer("test", asked, kUsage);
      return 0;
    }
    zimol::OpenOutcome outcome;
    const PZIMOL_INFO pbiInfo = zimol::OpenAndShow("test.zim", &outcome, "test");
    if (pbiInfo == nullptr) return 1;
    // zimolr's lines, the lookup's, and "Got Data! " for each member read.
    const PZIMOL_FILE_LIST test3 = zimol::FindEntry(pbiInfo, "test3.txt");
    zimol::ClassicSink classic("test", true, [pbiInfo, test3](const zimol::Member&) { LookUpTest3(pbiInfo, test3); });
    const zimol::ExtractSink sink = classic.Sink();
    const ULONG ulFailed = ExtractAllFiles(pbiInfo, "test", EXTRACT_MODE::AUTO, &sink);
    CloseArchiveForRead(pbiInfo);
    return outcome.tableComplete && ulFailed == 0 ? 0 : 1;
  });
}
