#include "listfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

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

// The list's nodes are had a block at a time (one allocation for many names, none of
// them given back before the whole list goes); each block points to the one before it.
struct NodeBlock {
  static constexpr std::size_t kNodes = 240;  // about 64 KiB
  NodeBlock* pPrev;
  std::size_t cUsed;
  FILE_LIST aNodes[kNodes];
};
NodeBlock* s_pBlock = nullptr;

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

// The list file's lines, as fgets with a buffer of LINE_SIZE bytes cuts them: at most
// LINE_SIZE - 1 bytes each, through the newline when there is one. Read in large blocks.
class ListLines {
 public:
  // The list file, opened read only; an open that a signal interrupts is tried again.
  explicit ListLines(const char* szProfileFile) : fd_(zimol::OpenAt(AT_FDCWD, szProfileFile, O_RDONLY | O_CLOEXEC)) {}
  ~ListLines() {
    if (fd_ >= 0) ::close(fd_);
  }
  ListLines(const ListLines&) = delete;
  ListLines& operator=(const ListLines&) = delete;

  bool Opened() const { return fd_ >= 0; }
  // The next line into szLine (LINE_SIZE bytes), terminated: its length up to the first
  // NUL it holds. False at the end of the file or when it cannot be read.
  bool Next(char* szLine, std::size_t* pcch) {
    std::size_t cch = 0;
    while (cch < LINE_SIZE - 1) {
      if (at_ == held_ && !Fill()) break;
      const std::size_t want = std::min(LINE_SIZE - 1 - cch, held_ - at_);
      const char* pchFrom = block_.get() + at_;
      const auto* pchNewline = static_cast<const char*>(std::memchr(pchFrom, '\n', want));
      const std::size_t take = pchNewline != nullptr ? static_cast<std::size_t>(pchNewline - pchFrom) + 1 : want;
      std::memcpy(szLine + cch, pchFrom, take);
      cch += take;
      at_ += take;
      if (pchNewline != nullptr) break;
    }
    if (cch == 0) return false;
    szLine[cch] = '\0';
    const void* pNul = std::memchr(szLine, '\0', cch);
    *pcch = pNul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(pNul) - szLine) : cch;
    return true;
  }

 private:
  static constexpr std::size_t kBlock = std::size_t{64} << 10;
  bool Fill() {
    if (!block_) block_.reset(new char[kBlock]);
    at_ = 0;
    held_ = zimol::ReadAll(fd_, block_.get(), kBlock);
    return held_ > 0;
  }

  int fd_;
  std::unique_ptr<char[]> block_;
  std::size_t at_ = 0;
  std::size_t held_ = 0;
};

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
  if (s_pBlock == nullptr || s_pBlock->cUsed == NodeBlock::kNodes) {
    auto* pBlock = static_cast<NodeBlock*>(std::malloc(sizeof(NodeBlock)));
    if (pBlock == nullptr) return nullptr;
    pBlock->pPrev = s_pBlock;
    pBlock->cUsed = 0;
    s_pBlock = pBlock;
  }
  PFILE_LIST pNew = &s_pBlock->aNodes[s_pBlock->cUsed++];
  CopyString(pNew->szFileName, szFileName);
  pNew->pNextNode = nullptr;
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
  ListLines lines(szProfileFile);
  if (!lines.Opened()) {
    std::printf("Unable to open profile file: %s", szProfileFile);
    bRet = FALSE;
  } else {
    char szInput[LINE_SIZE];
    char szParm[LINE_SIZE];
    bool bComplete = true;
    std::size_t cch = 0;
    while (bComplete && lines.Next(szInput, &cch)) {
      if (szInput[0] == '#') continue;
      // Every control character is a blank (the line's end too), up to the line's first NUL.
      for (std::size_t i = 0; i < cch; ++i) {
        const auto c = static_cast<unsigned char>(szInput[i]);
        szInput[i] = c < 0x20 ? ' ' : static_cast<char>(c);
      }
      // A longer key matches none, however many of its characters are blanks.
      const void* pEquals = std::memchr(szInput, '=', cch);
      const std::size_t cchKey = pEquals != nullptr ? static_cast<std::size_t>(static_cast<const char*>(pEquals) - szInput) : cch;
      if (cchKey > KEY_MAX) continue;
      GetParm(szParm, szInput, 1, '=');
      strupr(szParm);
      for (const KEY& key : g_aKeys) {
        if (std::strcmp(szParm, key.pszKey) == 0) {
          bComplete = ApplyKey(key, szInput);
          break;
        }
      }
    }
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
  while (s_pBlock != nullptr) std::free(std::exchange(s_pBlock, s_pBlock->pPrev));
  pBegFileList = nullptr;
  s_pEndFileList = nullptr;
  CopyField(g_szArchiveName, "\n");
  CopyField(g_szProductName, "\n");
  CopyField(g_szArchiveDesc, "\n");
  g_usArchiveVersion = 0;
  g_usProductNumber = 0;
}
