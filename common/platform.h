// The few services of the original platform that this one lacks: the path information
// query the writer uses to learn a file's size before opening it, in-place upper-casing
// and case-insensitive comparison (ASCII letters only, as in the C locale).
#pragma once

#include <cstdint>

#include "zimol_types.h"

#include "platform_names_begin.h"

inline constexpr ULONG FIL_STANDARD = 1;

inline constexpr APIRET NO_ERROR = 0;
inline constexpr APIRET ERROR_FILE_NOT_FOUND = 2;    // nothing by that name, or no access
inline constexpr APIRET ERROR_INVALID_LEVEL = 124;   // unknown information level
inline constexpr APIRET ERROR_BUFFER_OVERFLOW = 111; // the record given is too small
inline constexpr APIRET ERROR_NOT_REGULAR_FILE = 1;  // a directory, device, socket...

// What FIL_STANDARD reports on a file. The size is 64 bits wide so that a file larger
// than the format can hold is seen as such instead of wrapping.
struct FILESTATUS3 {
  std::uint64_t cbFile;
  std::uint64_t cbFileAlloc;
  std::int64_t ftimeLastWrite;  // seconds since the epoch
  // Which file it is, so that a path can be told to name an open file without asking
  // the system again.
  std::uint64_t ullDevice;
  std::uint64_t ullInode;
};
using PFILESTATUS3 = FILESTATUS3*;

// Fills *pInfoBuf for the regular file that pszPathName names (symbolic links followed).
// Anything but a regular file fails the query; errno tells why.
APIRET DosQueryPathInfo(const char* pszPathName, ULONG ulInfoLevel, PVOID pInfoBuf, ULONG cbInfoBuf);

// The one case rule of names: ASCII letters alone have two cases, as in the C locale;
// every other byte is itself. strupr and stricmp, and whatever matches names without
// regard to case, go by it.
constexpr char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

char* strupr(char* psz);
int stricmp(const char* psz1, const char* psz2);

#include "platform_names_end.h"
