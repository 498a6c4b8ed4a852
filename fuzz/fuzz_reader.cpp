// The reader library on arbitrary bytes taken as an archive file: open it, walk the entry
// list, read every member, look names up, close. Besides the sanitizers' checks, every
// member handed out must be exactly the bytes at its place in the file.
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "platform.h"
#include "zimol.h"

namespace {

std::string g_archive;

void CheckMember(const std::uint8_t* data, std::size_t size, PZIMOL_INFO pbiInfo, PZIMOL_FILE_LIST pEntry, PSZ pszData) {
  // A member of no bytes lies nowhere; it is handed out wherever its offset points.
  if (pszData == nullptr || pEntry->ulSize == 0) return;
  const std::uint64_t pos = DataPosition(pbiInfo->ulFiles, pEntry->ulOffset);
  zf::Check(pos + pEntry->ulSize <= size, "a member past the end of the file was handed out");
  zf::Check(std::memcmp(pszData, data + pos, pEntry->ulSize) == 0, "a member's bytes differ from the file's");
}

// The first entry whose name matches, regardless of case, as the lookups must find it.
PZIMOL_FILE_LIST FirstMatch(PZIMOL_INFO pbiInfo, const char* pszName) {
  for (PZIMOL_FILE_LIST p = pbiInfo->pBegEntry; p != nullptr; p = p->pNextNode) {
    if (stricmp(p->szFileName, pszName) == 0) return p;
  }
  return nullptr;
}

void LookUp(const std::uint8_t* data, std::size_t size, PZIMOL_INFO pbiInfo, const char* pszName) {
  const PZIMOL_FILE_LIST pMatch = FirstMatch(pbiInfo, pszName);
  const ULONG ulSize = GetFileSizeFromArchive(pbiInfo, pszName);
  zf::Check(ulSize == (pMatch != nullptr ? pMatch->ulSize : 0), "GetFileSizeFromArchive took the wrong entry");
  const PSZ pszData = GetFileFromArchive(pbiInfo, pszName);
  zf::Check(pMatch != nullptr || pszData == nullptr, "GetFileFromArchive found a name that is not there");
  if (pMatch != nullptr) {
    zf::Check(pszData == nullptr || pMatch->szData == pszData, "GetFileFromArchive read another entry");
    CheckMember(data, size, pbiInfo, pMatch, pszData);
  }
  ReleaseEntryData(pbiInfo);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zf::SilenceStdout();
  g_archive = zf::PrivateDir() + "/test.zim";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zf::WriteBytes(g_archive, data, size);
  const PZIMOL_INFO pbiInfo = OpenArchiveForRead(g_archive.c_str());
  if (pbiInfo == nullptr) return 0;

  zf::Check(size >= sizeof(ZIMOL_FILE_HEADER), "a file shorter than the header was opened");
  zf::Check(pbiInfo->ulFiles > 0, "a header that counts no files was accepted");
  zf::Check(::strnlen(pbiInfo->szArchiveName, sizeof pbiInfo->szArchiveName) < sizeof pbiInfo->szArchiveName &&
                ::strnlen(pbiInfo->szProductName, sizeof pbiInfo->szProductName) < sizeof pbiInfo->szProductName &&
                ::strnlen(pbiInfo->szArchiveDesc, sizeof pbiInfo->szArchiveDesc) < sizeof pbiInfo->szArchiveDesc,
            "a header text field is unterminated in the handle");
  std::size_t cEntries = 0;
  for (PZIMOL_FILE_LIST p = pbiInfo->pBegEntry; p != nullptr; p = p->pNextNode) {
    ++cEntries;
    zf::Check(::strnlen(p->szFileName, sizeof p->szFileName) < sizeof p->szFileName, "an entry name is unterminated");
    zf::Check(p->szData == nullptr, "an entry holds data before it was read");
  }
  zf::Check(cEntries <= pbiInfo->ulFiles, "more entries than the header counts");
  zf::Check(cEntries <= (size - sizeof(ZIMOL_FILE_HEADER)) / sizeof(ZIMOL_HEADER), "more entries than the file holds");

  for (PZIMOL_FILE_LIST p = pbiInfo->pBegEntry; p != nullptr; p = p->pNextNode) {
    CheckMember(data, size, pbiInfo, p, ReadFileFromArchive(pbiInfo, p));
    ReleaseEntryData(pbiInfo);
  }
  if (pbiInfo->pBegEntry != nullptr) {
    // A copy: the lookup compares against the entries' own names.
    char szFirst[sizeof pbiInfo->pBegEntry->szFileName];
    std::memcpy(szFirst, pbiInfo->pBegEntry->szFileName, sizeof szFirst);
    LookUp(data, size, pbiInfo, szFirst);
  }
  LookUp(data, size, pbiInfo, "test3.txt");
  LookUp(data, size, pbiInfo, "");

  zf::Check(CloseArchiveForRead(pbiInfo) == TRUE, "the close failed");
  ReleaseArchiveInfo(pbiInfo);
  return 0;
}
