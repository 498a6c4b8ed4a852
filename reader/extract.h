// Extracting a whole archive, as zimolr does: for every entry in table order it prints
// "Getting File %s\n", then what ReadFileFromArchive and ExtractFile print for it, and
// leaves the same files behind as that loop does. The members are streamed from the
// archive to their files through a bounded buffer per thread: none is held whole in
// memory.
#pragma once

#include "fileio.h"
#include "zimol_list.h"

enum class EXTRACT_MODE {
  AUTO,           // members copied ahead by workers, where processors are to spare
  ONE_AT_A_TIME,  // every byte copied by this thread, every file opened in its turn
  OVERLAPPED,     // members copied ahead by workers, on any machine
};

// Extracts every entry of the open archive, each in its turn: a member's file gets its
// name only once every earlier member is done. Ahead of their turn, workers may copy the
// next members whole into unnamed files in their folders; at its turn such a file is
// linked under the member's name when that name is free, and dropped otherwise, the
// member then written as the one-at-a-time loop writes it. Returns the number of entries
// not written.
// With pszProgram, a member whose file cannot be created also gets
// "PROGRAM: cannot create NAME: REASON" on standard error.
ULONG ExtractAllFiles(PZIMOL_INFO pbiInfo, const char* pszProgram = nullptr,
                      EXTRACT_MODE eMode = EXTRACT_MODE::AUTO);
