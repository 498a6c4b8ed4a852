/*
 * Fills a file record from one stat call, and folds case one byte at a time through UpperAscii.
 */
#include "platform.h"

#include <sys/stat.h>

#include <cerrno>

APIRET DosQueryPathInfo(const char* pszPathName, ULONG ulInfoLevel, PVOID pInfoBuf, ULONG cbInfoBuf) {
  if (ulInfoLevel != FIL_STANDARD) return ERROR_INVALID_LEVEL;
  if (pInfoBuf == nullptr || cbInfoBuf < sizeof(FILESTATUS3)) return ERROR_BUFFER_OVERFLOW;
  struct stat st {};
  if (pszPathName == nullptr || ::stat(pszPathName, &st) != 0) return ERROR_FILE_NOT_FOUND;
  if (!S_ISREG(st.st_mode)) {
    // stat succeeded and left no errno, so the reason is stored by hand.
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return ERROR_NOT_REGULAR_FILE;
  }
  auto* pfs = static_cast<PFILESTATUS3>(pInfoBuf);
  pfs->cbFile = static_cast<std::uint64_t>(st.st_size);
  // st_blocks counts 512-byte units whatever the file system's block size: 8 of them make 4096
  // bytes.
  pfs->cbFileAlloc = static_cast<std::uint64_t>(st.st_blocks) * 512u;
  pfs->ftimeLastWrite = static_cast<std::int64_t>(st.st_mtime);
  pfs->ullDevice = static_cast<std::uint64_t>(st.st_dev);
  pfs->ullInode = static_cast<std::uint64_t>(st.st_ino);
  return NO_ERROR;
}

char* strupr(char* psz) {
  for (char* p = psz; *p != '\0'; ++p) *p = UpperAscii(*p);
  return psz;
}

int stricmp(const char* psz1, const char* psz2) {
  for (;; ++psz1, ++psz2) {
    const auto c1 = static_cast<unsigned char>(UpperAscii(*psz1));
    const auto c2 = static_cast<unsigned char>(UpperAscii(*psz2));
    if (c1 != c2) return c1 < c2 ? -1 : 1;
    // The bytes are equal here, so one test ends both strings; "ab" against "abc" has already
    // returned -1, 0 being below 'C'.
    if (c1 == '\0') return 0;
  }
}
