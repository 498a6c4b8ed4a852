// The archive builder: creates the archive file, loads every input file whole into the
// handle's entry list, and writes header, file table and data area in one go when the
// archive is closed. Called by zimolw's main in this order: OpenArchiveForWrite once,
// ArchiveFile once per input name, CloseArchiveForWrite once.
#pragma once

#include <cstdio>

#include "zimol_list.h"

// Creates (or empties) the archive file and a handle holding the writer settings. Null,
// silently, when the file cannot be created.
PZIMOL_INFO OpenArchiveForWrite(const char* szFileName);

// Loads one input file into a new entry. FALSE when the file was left out (after saying
// why, except for a file that yields fewer bytes than its size).
BOOL ArchiveFile(PZIMOL_INFO pbiInfo, const char* szFileName);

// The data-area offset of the next entry: where the last entry's data ends.
ULONG GetNextOffset(PZIMOL_INFO pbiInfo);

// Writes the whole archive and closes it. FALSE when there is no handle or anything
// could not be written; a write failure is reported with "ERROR: Can't write archive.\n".
BOOL CloseArchiveForWrite(PZIMOL_INFO pbiInfo);

BOOL WriteFileHeader(PZIMOL_INFO pbiInfo);
BOOL WriteHeader(PZIMOL_INFO pbiInfo, PZIMOL_FILE_LIST pCurEntry);
BOOL WriteDataFile(std::FILE* fpArchive, PSZ pvData, ULONG ulFileSize, ULONG ulVirtualOffset, ULONG ulTotFiles);
