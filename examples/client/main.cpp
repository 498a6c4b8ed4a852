// zimol_list: shows how a program outside this tree uses the installed reader library
// (find_package(zimol), zimol::zimol, #include <zimol/zimol.h>). It opens the archive
// named on its command line, prints the size and stored name of every member in table
// order, and closes it.
// Exit status 2 when the archive cannot be opened or is refused, 1 when its file table
// ends before the count the header gives, 0 otherwise.
#include <cstdio>
#include <cstring>

#include <zimol/zimol.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zimol_list ARCHIVE\n");
    return 2;
  }
  zimol::OpenOutcome outcome;
  const PZIMOL_INFO pbiInfo = zimol::OpenArchive(argv[1], &outcome);
  if (pbiInfo == nullptr) {
    if (outcome.status == zimol::OpenStatus::kCannotOpen) {
      std::fprintf(stderr, "zimol_list: cannot open %s: %s\n", argv[1], std::strerror(outcome.error));
    } else {
      std::fprintf(stderr, "zimol_list: %s is not a usable archive\n", argv[1]);
    }
    return 2;
  }
  for (PZIMOL_FILE_LIST pEntry = pbiInfo->pBegEntry; pEntry != nullptr; pEntry = pEntry->pNextNode) {
    std::printf("%10lu  %.*s\n", static_cast<unsigned long>(pEntry->ulSize),
                static_cast<int>(sizeof pEntry->szFileName), pEntry->szFileName);
  }
  const bool bComplete = outcome.tableComplete;
  zimol::CloseArchive(pbiInfo);
  if (!bComplete) {
    std::fprintf(stderr, "zimol_list: %s: the file table ends early\n", argv[1]);
    return 1;
  }
  return 0;
}
