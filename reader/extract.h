// Extracting a whole archive, as zimolr does: for every entry in table order it prints
// "Getting File %s\n", then what ReadFileFromArchive and ExtractFile print for it, and
// leaves the same files behind as that loop does. The members are streamed from the
// archive to their files through a bounded buffer: none is held whole in memory.
#pragma once

#include "zimol_list.h"

enum class EXTRACT_MODE {
  AUTO,           // parts of a large member copied at once, where processors are to spare
  ONE_AT_A_TIME,  // every byte copied by this thread
  OVERLAPPED,     // parts of every member but the smallest copied at once, by workers
};

// Extracts every entry of the open archive, each in its turn: a member's file is created
// only once every earlier member is done. Returns the number of entries not written.
// With pszProgram, a member whose file cannot be created also gets
// "PROGRAM: cannot create NAME: REASON" on standard error.
ULONG ExtractAllFiles(PZIMOL_INFO pbiInfo, const char* pszProgram = nullptr,
                      EXTRACT_MODE eMode = EXTRACT_MODE::AUTO);
