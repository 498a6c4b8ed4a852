// The archive builder: creates the archive, adds the input files one entry each, and
// writes header and file table when the archive is closed. Called by zimolw's main in
// this order: OpenArchiveForWrite once, ArchiveFile once per input name (or
// ArchiveAllFiles for the whole list), CloseArchiveForWrite once.
//
// Each file's bytes are copied from the file into the archive as it is added: nothing is
// held in memory. The archive is built as a new file and put in place under its name
// only when it is whole, so a run that fails leaves an earlier archive as it was.
#pragma once

#include "listfile.h"
#include "zimol_list.h"

#include "platform_names_begin.h"

// A handle on a new archive at szFileName holding the writer settings, with room in its
// table for every name of the input list. Null, silently and with errno set, when no
// file can be made there, or when a file there may not be written (EACCES).
PZIMOL_INFO OpenArchiveForWrite(const char* szFileName);

// Adds one input file as a new entry. FALSE when the file was left out (after saying
// why, except for a file that yields fewer bytes than its size).
BOOL ArchiveFile(PZIMOL_INFO pbiInfo, const char* szFileName);

enum class PACK_MODE {
  AUTO,           // several files at once where processors are to spare
  ONE_AT_A_TIME,  // query, copy and add one file, then the next
  OVERLAPPED,     // workers query and copy files at once; they are added in list order
};
// ArchiveFile for every name from pBegFileList on, in list order, printing the same bytes
// and building the same archive whatever the mode. Returns the number of names left out;
// with pszProgram, a file that yields fewer bytes than its size also gets
// "PROGRAM: NAME: REASON" on standard error.
ULONG ArchiveAllFiles(PZIMOL_INFO pbiInfo, PFILE_LIST pBegFileList, const char* pszProgram = nullptr,
                      PACK_MODE eMode = PACK_MODE::AUTO);

// The data-area offset of the next entry: where the last entry's data ends.
ULONG GetNextOffset(PZIMOL_INFO pbiInfo);

// Writes header and file table, puts the archive in place and closes it, by the one
// finish every writer runs (zimol::FinishArchive), printing its steps as it goes:
// "    Total Files: N", then "File Header written." and the information block (or
// "ERROR: Can't write file header: N."), and "   ERROR writting File Header node: N."
// for a record not written. FALSE when there is no handle or anything could not be
// written, after "ERROR: Can't write archive.\n"; errno then tells the first failure.
BOOL CloseArchiveForWrite(PZIMOL_INFO pbiInfo);

// The header, and one file-table record, written as one item each where the archive's
// stream stands, with what the finish prints for them: TRUE when written.
BOOL WriteFileHeader(PZIMOL_INFO pbiInfo);
BOOL WriteHeader(PZIMOL_INFO pbiInfo, PZIMOL_FILE_LIST pCurEntry);

#include "platform_names_end.h"
