// test: a sample client of the reader library. Walks test.zim like zimolr and, for every
// entry, also looks test3.txt up by name. Exit status 0 when the archive opened and every
// member was written, 1 otherwise.
#include <cstdio>

#include "extract.h"
#include "program.h"
#include "zimol.h"

namespace {

// zimolr's lines, the lookup's after each "Getting File", and "Got Data! " for each
// member read.
class SampleSink : public zimol::ClassicSink {
 public:
  explicit SampleSink(PZIMOL_INFO pbiInfo)
      : ClassicSink("test", true), info_(pbiInfo), test3_(zimol::FindEntry(pbiInfo, "test3.txt")) {}

 private:
  void AfterGetting(const zimol::Member&) override {
    // The member found by name, as GetFileFromArchive finds it; its data is only looked
    // for, not held.
    if (test3_ == nullptr) return;
    if (zimol::MemberInArchive(info_, test3_)) {
      std::printf("get test3.txt by reference.\n");
    } else {
      std::printf("Error Reading file.\n");
    }
  }

  PZIMOL_INFO info_;
  PZIMOL_FILE_LIST test3_;
};

}  // namespace

int main() {
  return zimol::RunProgram("test", [] {
    zimol::OpenOutcome outcome;
    const PZIMOL_INFO pbiInfo = zimol::OpenAndShow("test.zim", &outcome, "test");
    if (pbiInfo == nullptr) return 1;
    SampleSink sink(pbiInfo);
    const ULONG ulFailed = ExtractAllFiles(pbiInfo, "test", EXTRACT_MODE::AUTO, &sink);
    CloseArchiveForRead(pbiInfo);
    return outcome.tableComplete && ulFailed == 0 ? 0 : 1;
  });
}
