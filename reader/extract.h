// Extracting a whole archive, as zimolr does: for every entry in table order it prints
// "Getting File %s\n", then what ReadFileFromArchive and ExtractFile print for it, and
// leaves the same files behind as that loop does.
#pragma once

#include "zimol_list.h"

enum class EXTRACT_MODE {
  AUTO,           // OVERLAPPED where it pays: two processors or more, and many entries or much data
  ONE_AT_A_TIME,  // read, write and close one entry, then the next
  OVERLAPPED,     // reads, opens and writes run at once on different entries
};

// Extracts every entry of the open archive. The overlapped way prints the same bytes in
// the same order and leaves the same files, with every open made in table order; it falls
// back to one at a time where it cannot promise that (the archive's identity unknown)
// or cannot start its threads.
void ExtractAllFiles(PZIMOL_INFO pbiInfo, EXTRACT_MODE eMode = EXTRACT_MODE::AUTO);
