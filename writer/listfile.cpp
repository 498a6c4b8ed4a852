#include "listfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "fileio.h"
#include "platform.h"
#include "zimol_list.h"

PFILE_LIST pBegFileList = nullptr;
char g_szArchiveName[50] = "\n";
char g_szProductName[50] = "\n";
char g_szArchiveDesc[255] = "\n";
USHORT g_usArchiveVersion = 0;
USHORT g_usProductNumber = 0;

namespace {

PFILE_LIST s_pEndFileList = nullptr;

// A line as fgets delivers it: at most 999 characters and the terminator.
constexpr std::size_t LINE_SIZE = 1000;
// Room for a number's digits, as for a file name.
constexpr std::size_t TMP_SIZE = 255;
// The longest key text, blanks included, that can name a key.
constexpr std::size_t KEY_MAX = 199;

// Converts like atoi, but defined for every input: the low 16 bits of the value the
// digits spell, whatever their number.
USHORT ToUShort(const char* psz) {
  while (*psz == ' ' || (*psz >= '\t' && *psz <= '\r')) ++psz;
  const bool bNegative = *psz == '-';
  if (*psz == '-' || *psz == '+') ++psz;
  ULONG ulValue = 0;
  for (; *psz >= '0' && *psz <= '9'; ++psz) ulValue = ulValue * 10u + static_cast<ULONG>(*psz - '0');
  if (bNegative) ulValue = 0u - ulValue;
  return static_cast<USHORT>(ulValue);
}

// The list file, as mode "r" opens it; an open that a signal interrupts is tried again.
std::FILE* OpenListFile(const char* szProfileFile) {
  const int fd = zimol::OpenAt(AT_FDCWD, szProfileFile, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  std::FILE* fp = ::fdopen(fd, "r");
  if (fp == nullptr) ::close(fd);
  return fp;
}

enum class Target { FileName, ArchiveName, Version, ProductName, ProductNumber, Description };

struct KEY {
  const char* pszKey;
  Target target;
  char* pchDest;           // the setting, for the three text keys
  std::size_t cbDest;      // its room, terminator included
};

const KEY g_aKeys[] = {
    {"FILE_NAME", Target::FileName, nullptr, TMP_SIZE},
    {"ARCHIVE_FILENAME", Target::ArchiveName, g_szArchiveName, sizeof g_szArchiveName},
    {"ARCHIVE_VERSION", Target::Version, nullptr, TMP_SIZE},
    {"PRODUCT_NAME", Target::ProductName, g_szProductName, sizeof g_szProductName},
    {"PRODUCT_NUMBER", Target::ProductNumber, nullptr, TMP_SIZE},
    {"ARCHIVE_DESC", Target::Description, g_szArchiveDesc, sizeof g_szArchiveDesc},
};

// Handles one line with a known key. Returns false when the value is too long for its
// target, after saying so; the caller then stops reading.
bool ApplyKey(const KEY& key, PCHAR szInput) {
  char szValue[LINE_SIZE];
  // A line that names a key but has no "=" holds no value: nothing changes.
  if (std::strchr(szInput, '=') == nullptr) return true;
  GetParm(szValue, szInput, 2, '=');

  const std::size_t cchMax = key.cbDest - 1;
  if (std::strlen(szValue) > cchMax) {
    std::printf("Value too long for %s: at most %u characters.\n", key.pszKey, static_cast<unsigned>(cchMax));
    return false;
  }
  switch (key.target) {
    case Target::FileName:
      if (AddNewFile(szValue) == nullptr) {
        std::printf("Not enough memory for file: %s\n", szValue);
        return false;
      }
      break;
    case Target::Version:
      g_usArchiveVersion = ToUShort(szValue);
      break;
    case Target::ProductNumber:
      g_usProductNumber = ToUShort(szValue);
      break;
    case Target::ArchiveName:
    case Target::ProductName:
    case Target::Description:
      std::memcpy(key.pchDest, szValue, std::strlen(szValue) + 1);
      break;
  }
  return true;
}

}  // namespace

BOOL GetParm(PCHAR pchBuf, PCHAR pchLine, USHORT iParam, UCHAR cParmTolken) {
  const char cTok = static_cast<char>(cParmTolken);
  const char* pchStart = pchLine;
  for (USHORT i = 1; i < iParam; ++i) {
    pchStart = std::strchr(pchStart, cTok);
    if (pchStart == nullptr || cTok == '\0') return FALSE;
    ++pchStart;
  }
  const char* pchEnd = std::strchr(pchStart, cTok);
  std::size_t cch = (pchEnd != nullptr && cTok != '\0') ? static_cast<std::size_t>(pchEnd - pchStart)
                                                         : std::strlen(pchStart);
  std::memmove(pchBuf, pchStart, cch);
  pchBuf[cch] = '\0';

  // The first run of blanks goes, wherever it stands.
  if (char* pchBlank = static_cast<char*>(std::memchr(pchBuf, ' ', cch))) {
    char* pchAfter = pchBlank;
    while (*pchAfter == ' ') ++pchAfter;
    const std::size_t cchRest = cch - static_cast<std::size_t>(pchAfter - pchBuf);
    std::memmove(pchBlank, pchAfter, cchRest + 1);
    cch -= static_cast<std::size_t>(pchAfter - pchBlank);
  }
  // Then the blanks at the end.
  while (cch > 0 && pchBuf[cch - 1] == ' ') --cch;
  pchBuf[cch] = '\0';
  return cch > 0 ? TRUE : FALSE;
}

BOOL LoadParm(PSZ* ppszDest, PSZ szInput, USHORT usParmNumber, UCHAR cParmTolken) {
  constexpr std::size_t cchMax = 259;
  const std::size_t cbLine = std::strlen(szInput) + 1;
  std::unique_ptr<char[]> szReturn(new (std::nothrow) char[cbLine]);
  if (!szReturn || !GetParm(szReturn.get(), szInput, usParmNumber, cParmTolken)) return FALSE;
  const std::size_t cch = std::strlen(szReturn.get());
  if (cch > cchMax) return FALSE;
  auto* pszNew = static_cast<PSZ>(std::malloc(cch + 1));
  if (pszNew == nullptr) return FALSE;
  std::memcpy(pszNew, szReturn.get(), cch + 1);
  *ppszDest = pszNew;
  return TRUE;
}

PFILE_LIST AddNewFile(const char* szFileName) {
  auto* pNew = static_cast<PFILE_LIST>(std::calloc(1, sizeof(FILE_LIST)));
  if (pNew == nullptr) return nullptr;
  CopyString(pNew->szFileName, szFileName);
  if (pBegFileList == nullptr) {
    pBegFileList = pNew;
  } else {
    s_pEndFileList->pNextNode = pNew;
  }
  s_pEndFileList = pNew;
  return pNew;
}

UCHAR ProcessListFile(const char* szProfileFile) {
  BOOL bRet = TRUE;
  std::FILE* fhIniFile = OpenListFile(szProfileFile);
  if (fhIniFile == nullptr) {
    std::printf("Unable to open profile file: %s", szProfileFile);
    bRet = FALSE;
  } else {
    char szInput[LINE_SIZE];
    char szParm[LINE_SIZE];
    bool bComplete = true;
    while (bComplete && std::fgets(szInput, sizeof szInput, fhIniFile) != nullptr) {
      if (szInput[0] == '#') continue;
      for (char* p = szInput; *p != '\0'; ++p) {
        if (static_cast<unsigned char>(*p) < 0x20) *p = ' ';
      }
      // A longer key matches none, however many of its characters are blanks.
      if (std::strcspn(szInput, "=") > KEY_MAX) continue;
      GetParm(szParm, szInput, 1, '=');
      strupr(szParm);
      for (const KEY& key : g_aKeys) {
        if (std::strcmp(szParm, key.pszKey) == 0) {
          bComplete = ApplyKey(key, szInput);
          break;
        }
      }
    }
    std::fclose(fhIniFile);
    // A value too long for its setting: the list file is refused as a whole.
    if (!bComplete) return 0;
  }

  if (g_szArchiveName[0] == '\0' || std::strcmp(g_szArchiveName, "\n") == 0) {
    bRet = FALSE;
    std::printf("The Name of the Archive must be entered.\n");
  } else if (pBegFileList == nullptr) {
    bRet = FALSE;
    std::printf("At least one file name must be entered.\n");
  }
  return bRet ? 1 : 0;
}

void ResetListFile() {
  for (PFILE_LIST p = pBegFileList; p != nullptr;) {
    PFILE_LIST pNext = p->pNextNode;
    std::free(p);
    p = pNext;
  }
  pBegFileList = nullptr;
  s_pEndFileList = nullptr;
  CopyField(g_szArchiveName, "\n");
  CopyField(g_szProductName, "\n");
  CopyField(g_szArchiveDesc, "\n");
  g_usArchiveVersion = 0;
  g_usProductNumber = 0;
}
