// zimolw: packs the files named in a list file into a ZIMOL archive. A first argument of
// -h, --help or --version is answered alone (a list file of that name is given as ./NAME).
// Exit status 0 when the archive was written whole with every listed file in it, 1
// otherwise (memory that ran out and standard output that failed included).
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "archive_writer.h"
#include "builder.h"
#include "listfile.h"
#include "program.h"

namespace {

constexpr const char* kUsage =
    "Usage: zimolw LISTFILE\n"
    "Packs the files that the list file LISTFILE names into the ZIMOL archive it names.\n"
    "A list file called -h, --help or --version is given as ./-h, ./--help or ./--version.";

// A handle not finished when the run ends early (memory ran out on the way) takes the
// archive being built with it: nothing of it is left, and an earlier archive stays. A
// finished one lives until the program ends, as every handle does.
struct Unfinished {
  PZIMOL_INFO pbiInfo;
  ~Unfinished() {
    if (pbiInfo != nullptr && zimol::WriterOf(pbiInfo) != nullptr) zimol::DiscardArchive(pbiInfo);
  }
};

int Pack(int argc, char* argv[]) {
  if (argc >= 2) {
    if (const zimol::Asked asked = zimol::AskedBy(argv[1]); asked != zimol::Asked::kNothing) {
      zimol::Answer("zimolw", asked, kUsage);
      return 0;
    }
  }
  std::printf("ZIMOL (flat file archive) V%u.00\n", 1u);
  if (argc < 2) {
    std::printf("ZIMOLW [ListFile]\n");
    return 1;
  }
  const char* szFileName = argv[1];
  if (!ProcessListFile(szFileName)) return 1;

  const PZIMOL_INFO pbiInfo = OpenArchiveForWrite(g_szArchiveName);
  const Unfinished unfinished{pbiInfo};
  ULONG ulLeftOut = 0;
  if (pbiInfo != nullptr) {
    std::printf("File Opened: %s\n", g_szArchiveName);
    // No entry changes once it is added: each record goes to the table as its file is added.
    zimol::WriterOf(pbiInfo)->PlaceRecords();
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

}  // namespace

int main(int argc, char* argv[]) {
  return zimol::RunProgram("zimolw", [argc, argv] { return Pack(argc, argv); });
}
