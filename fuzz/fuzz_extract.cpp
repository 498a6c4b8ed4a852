// The extractor's name check and WriteFile on arbitrary names and data, inside a scratch
// folder: nothing may appear outside it, the open archive is never written over, and a
// file reported written holds exactly the data.
//
// Input: one byte of flags (bit 0: no data, as after a failed read), the member's name up
// to the first NUL (at most 259 characters), then the member's data.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "member_names.h"
#include "zimol.h"

namespace {

// The scratch tree; sub/ and sub/deeper/ in its work folder give names with folders
// something to land in.
zf::ScratchTree g_tree;
PZIMOL_INFO g_pArchive = nullptr;
std::string g_archiveBytes;
unsigned g_cInputs = 0;

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Names the extractor must refuse: absolute, with a drive, or with a ".." component.
bool MustRefuse(const std::string& name) {
  if (!name.empty() && IsSeparator(name[0])) return true;
  if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) return true;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || IsSeparator(name[i])) {
      if (i - start == 2 && name.compare(start, 2, "..") == 0) return true;
      start = i + 1;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zf::SilenceStdout();
  g_tree = zf::MakeScratchTree();
  zf::MakeFolder(g_tree.work + "/sub");
  zf::MakeFolder(g_tree.work + "/sub/deeper");
  // The code under test works in the scratch folder; the fuzzer itself (corpus, crash
  // inputs) stays where it was started.
  zf::Check(::chdir(g_tree.work.c_str()) == 0, "cannot enter the scratch folder");

  // A sound one-member archive, open as the extractor holds it.
  ZIMOL_FILE_HEADER bfh{};
  bfh.usSignature = ZIMOL_SIGNATURE;
  bfh.ulFiles = 1;
  std::memcpy(bfh.szArchiveName, "test.zim", 9);
  ZIMOL_HEADER bh{};
  std::memcpy(bh.szFileName, "a.txt", 6);
  bh.ulSize = 3;
  RecordByteOrder(bfh);
  RecordByteOrder(bh);
  g_archiveBytes.assign(reinterpret_cast<const char*>(&bfh), sizeof bfh);
  g_archiveBytes.append(reinterpret_cast<const char*>(&bh), sizeof bh);
  g_archiveBytes += "abc";
  zf::WriteBytes("test.zim", reinterpret_cast<const std::uint8_t*>(g_archiveBytes.data()), g_archiveBytes.size());
  g_pArchive = OpenArchiveForRead("test.zim");
  zf::Check(g_pArchive != nullptr, "cannot open the scratch archive");
  zf::Check(::chdir(g_tree.home.c_str()) == 0, "cannot go back");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool bNoData = (data[0] & 1) != 0;
  const auto* pchName = reinterpret_cast<const char*>(data + 1);
  const auto* pNul = static_cast<const std::uint8_t*>(std::memchr(data + 1, 0, size - 1));
  const std::size_t cchRaw = static_cast<std::size_t>((pNul != nullptr ? pNul : data + size) - (data + 1));
  ZIMOL_FILE_LIST entry{};
  const std::size_t cchName = cchRaw < sizeof entry.szFileName - 1 ? cchRaw : sizeof entry.szFileName - 1;
  std::memcpy(entry.szFileName, pchName, cchName);
  const std::string name(entry.szFileName);

  std::vector<char> bytes;
  if (pNul != nullptr) bytes.assign(pNul + 1, data + size);
  entry.ulSize = static_cast<ULONG>(bytes.size());
  // An exact-size heap copy, so that a read past the data is seen.
  char* pszData = nullptr;
  if (!bNoData) {
    pszData = static_cast<char*>(std::malloc(bytes.size() > 0 ? bytes.size() : 1));
    if (!bytes.empty()) std::memcpy(pszData, bytes.data(), bytes.size());
  }

  zf::Check(::chdir(g_tree.work.c_str()) == 0, "cannot enter the scratch folder");
  const BOOL bWritten = ExtractFile(g_pArchive, &entry, pszData);
  zf::Check(::chdir(g_tree.home.c_str()) == 0, "cannot go back");
  std::free(pszData);

  zf::Check(zf::NothingOutside(g_tree), "something appeared outside the scratch folder");
  zf::Check(zf::Slurp(g_tree.work + "/test.zim") == g_archiveBytes, "the open archive was written over");
  if (MustRefuse(name)) zf::Check(bWritten == FALSE, "an unsafe name was written");
  if (bWritten) {
    zf::Check(!bNoData || bytes.empty(), "written without data");
    char szReal[PATH_MAX];
    // The name is relative (unsafe ones were refused), its folders split at "/" and "\\".
    const std::string path = g_tree.work + "/" + zimol::MemberPath(name);
    zf::Check(::realpath(path.c_str(), szReal) != nullptr, "a written file is not there");
    zf::Check(std::strncmp(szReal, (g_tree.work + "/").c_str(), g_tree.work.size() + 1) == 0,
              "a written file lies outside the scratch folder");
    zf::Check(zf::Slurp(path) == std::string(bytes.begin(), bytes.end()), "a written file differs from the data");
  }

  if (++g_cInputs % 512 == 0) zf::RemoveFilesBelow(g_tree.work, {"test.zim", "sub", "sub/deeper"});
  return 0;
}
