// Loading every input file of a list into the archive, as zimolw does: ArchiveFile for
// each name in list order, with the same messages and the same entries.
#pragma once

#include "listfile.h"
#include "zimol_list.h"

enum class PACK_MODE {
  AUTO,           // OVERLAPPED where it pays: three processors or more, two names or more
  ONE_AT_A_TIME,  // query, read and add one file, then the next
  OVERLAPPED,     // other threads query and read files ahead while they are added in order
};

// Adds the files named from pBegFileList on to the writer's handle. The overlapped way
// prints the same bytes in the same order and builds the same entries; it falls back to
// one at a time where it cannot promise that (the archive's identity unknown) or cannot
// start its threads.
void ArchiveAllFiles(PZIMOL_INFO pbiInfo, PFILE_LIST pBegFileList, PACK_MODE eMode = PACK_MODE::AUTO);
