// The writer's list file: KEY=value lines that name the archive, give its descriptive
// values and list the files to pack. ProcessListFile reads it once into the writer
// settings below and the list of input names headed by pBegFileList; the archive builder
// only reads them afterwards.
#pragma once

#include "zimol_types.h"

#include "platform_names_begin.h"

struct FILE_LIST;
using PFILE_LIST = FILE_LIST*;

struct FILE_LIST {
  char szFileName[260];
  PFILE_LIST pNextNode;
};

extern PFILE_LIST pBegFileList;
extern char g_szArchiveName[50];
extern char g_szProductName[50];
extern char g_szArchiveDesc[255];
extern USHORT g_usArchiveVersion;
extern USHORT g_usProductNumber;

// Reads the list file. Returns 1 when an archive name and at least one file name were
// given, 0 otherwise (after printing why).
UCHAR ProcessListFile(const char* szProfileFile);

// Cuts parameter iParam (from 1) of pchLine, delimited by cParmTolken, into pchBuf and
// strips its first run of blanks and its trailing blanks. pchBuf needs room for
// strlen(pchLine) + 1 characters. TRUE when the text left is not empty.
BOOL GetParm(PCHAR pchBuf, PCHAR pchLine, USHORT iParam, UCHAR cParmTolken);

// As GetParm, into a new heap string of exactly the text's length; at most 259
// characters, a longer parameter is refused. TRUE when a string was stored at *ppszDest.
BOOL LoadParm(PSZ* ppszDest, PSZ szInput, USHORT usParmNumber, UCHAR cParmTolken);

// Appends a copy of szFileName (at most 259 characters) to the input list. Null when
// memory for the node cannot be had.
PFILE_LIST AddNewFile(const char* szFileName);

// Puts the settings and the input list back to their values at program start. The
// list's nodes are released.
void ResetListFile();

#include "platform_names_end.h"
