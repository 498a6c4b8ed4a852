// The reader library: opens an archive, checks and shows its header, loads its file
// table into the handle's entry list, and hands out members by entry or by stored name.
// It never writes to the archive. Every archive is taken as hostile: counts, sizes,
// offsets and text fields are checked before they are used.
#pragma once

#include "zimol_list.h"

// Opens the archive (mode "rb+"), prints its information block and loads the file table.
// Null when the file cannot be opened (silently) or its header is refused.
PZIMOL_INFO OpenArchiveForRead(const char* szFileName);

// Reads a member's ulSize bytes into a new buffer, also stored in the entry's szData.
// Null, after "Error Reading file.\n", when the data cannot be had whole.
PSZ ReadFileFromArchive(PZIMOL_INFO pbiInfo, PZIMOL_FILE_LIST pbhEntry);
// ReadFileFromArchive without the message: null when the data cannot be had whole.
PSZ LoadFileFromArchive(PZIMOL_INFO pbiInfo, PZIMOL_FILE_LIST pbhEntry);

// The first entry, in table order, whose stored name matches regardless of case.
PSZ GetFileFromArchive(PZIMOL_INFO pbiInfo, const char* szFileName);
ULONG GetFileSizeFromArchive(PZIMOL_INFO pbiInfo, const char* szFileName);

BOOL CloseArchiveForRead(PZIMOL_INFO pbiInfo);

// The two steps of the open.
ULONG ReadFileHeader(PZIMOL_INFO pbiInfo);
BOOL ReadFileList(PZIMOL_INFO pbiInfo);
