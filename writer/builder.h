// The archive builder: creates the archive file, loads every input file whole into the
// handle's entry list, and writes header, file table and data area in one go when the
// archive is closed. Called by zimolw's main in this order: OpenArchiveForWrite once,
// ArchiveFile once per input name, CloseArchiveForWrite once.
#pragma once

#include <cstdio>

#include "platform.h"
#include "zimol_list.h"

// Creates (or empties) the archive file and a handle holding the writer settings. Null,
// silently, when the file cannot be created.
PZIMOL_INFO OpenArchiveForWrite(const char* szFileName);

// Loads one input file into a new entry. FALSE when the file was left out (after saying
// why, except for a file that yields fewer bytes than its size).
BOOL ArchiveFile(PZIMOL_INFO pbiInfo, const char* szFileName);

// The steps of ArchiveFile, for a caller that queries and reads input files ahead of
// their turn. Only ArchiveInputFile prints, and it takes the files in list order.
enum class INPUT_STATE {
  NOT_TAKEN,     // nothing done yet
  QUERY_FAILED,  // the size query failed
  QUERIED,       // fs holds the query's answer; nothing read
  OPEN_FAILED,   // queried, then the open failed
  NO_MEMORY,     // queried and opened, but no buffer for the data
  READ_SHORT,    // the file gave fewer bytes than its size
  LOADED,        // szData holds the file's fs.cbFile bytes
};
struct INPUT_FILE {
  INPUT_STATE eState = INPUT_STATE::NOT_TAKEN;
  FILESTATUS3 fs{};
  PSZ szData = nullptr;  // a data buffer (AllocDataBuffer) while LOADED
  int iOpenError = 0;    // errno of the failed open while OPEN_FAILED
};
// The size query. Prints nothing; true when it succeeded.
bool QueryInputFile(const char* szFileName, INPUT_FILE* pInput);
// True for a queried file that no archive could hold.
bool IsTooLargeAlone(const INPUT_FILE& input);
// The open and the whole read of a QUERIED file. Prints nothing.
void LoadInputFile(const char* szFileName, INPUT_FILE* pInput);
// ArchiveFile, taking over what was done ahead: the rest of the steps, every check
// against the archive so far, and every message. A buffer it leaves out is released.
BOOL ArchiveInputFile(PZIMOL_INFO pbiInfo, const char* szFileName, INPUT_FILE* pInput);
// Releases a buffer read ahead that will not be used.
void ReleaseInputFile(INPUT_FILE* pInput);

// The data-area offset of the next entry: where the last entry's data ends.
ULONG GetNextOffset(PZIMOL_INFO pbiInfo);

// Writes the whole archive and closes it. FALSE when there is no handle or anything
// could not be written; a write failure is reported with "ERROR: Can't write archive.\n".
BOOL CloseArchiveForWrite(PZIMOL_INFO pbiInfo);

BOOL WriteFileHeader(PZIMOL_INFO pbiInfo);
BOOL WriteHeader(PZIMOL_INFO pbiInfo, PZIMOL_FILE_LIST pCurEntry);
BOOL WriteDataFile(std::FILE* fpArchive, PSZ pvData, ULONG ulFileSize, ULONG ulVirtualOffset, ULONG ulTotFiles);
