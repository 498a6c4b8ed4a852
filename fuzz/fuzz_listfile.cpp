// The list file parser on arbitrary bytes: the bytes as a list file through
// ProcessListFile (the writer's globals put back between inputs), and the bytes as one
// line through GetParm and LoadParm. No value may be cut silently or overrun its
// setting; the result must agree with the settings left behind.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "listfile.h"

namespace {

std::string g_listFile;

template <std::size_t N>
bool Terminated(const char (&sz)[N]) {
  return ::strnlen(sz, N) < N;
}

void CheckListFile() {
  const UCHAR ucRet = ProcessListFile(g_listFile.c_str());
  zf::Check(Terminated(g_szArchiveName) && Terminated(g_szProductName) && Terminated(g_szArchiveDesc),
            "a setting is unterminated");
  for (PFILE_LIST p = pBegFileList; p != nullptr; p = p->pNextNode) {
    // A file name comes through a 255-character buffer: at most 254 characters.
    zf::Check(::strnlen(p->szFileName, sizeof p->szFileName) <= 254, "a file name longer than a value can be");
  }
  if (ucRet != 0) {
    zf::Check(ucRet == 1, "the result is neither 0 nor 1");
    zf::Check(g_szArchiveName[0] != '\0' && std::strcmp(g_szArchiveName, "\n") != 0,
              "accepted without an archive name");
    zf::Check(pBegFileList != nullptr, "accepted without a file name");
  }
  ResetListFile();
}

void CheckParm(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return;
  const auto iParam = static_cast<USHORT>(data[0] % 4);  // 0 included: no such parameter
  const auto cTok = static_cast<UCHAR>(data[1]);
  // The line ends at its first NUL, as a line in memory does.
  std::vector<char> line(data + 2, data + size);
  line.push_back('\0');
  const std::size_t cchLine = std::strlen(line.data());

  // Exactly the room GetParm asks for, so that the sanitizer sees any byte beyond it.
  std::vector<char> buf(cchLine + 1, 'x');
  const BOOL bFound = GetParm(buf.data(), line.data(), iParam, cTok);
  const std::size_t cch = ::strnlen(buf.data(), buf.size());
  if (bFound) {
    zf::Check(cch > 0 && cch < buf.size(), "GetParm returned TRUE for no text");
    zf::Check(buf[cch - 1] != ' ', "GetParm left a trailing blank");
  }

  PSZ pszLoaded = nullptr;
  if (LoadParm(&pszLoaded, line.data(), iParam, cTok)) {
    zf::Check(pszLoaded != nullptr, "LoadParm returned TRUE without a string");
    zf::Check(bFound && std::strcmp(pszLoaded, buf.data()) == 0, "LoadParm and GetParm disagree");
    zf::Check(std::strlen(pszLoaded) <= 259, "LoadParm returned more than 259 characters");
    std::free(pszLoaded);
  } else {
    zf::Check(pszLoaded == nullptr, "LoadParm stored a string and returned FALSE");
    zf::Check(!bFound || cch > 259, "LoadParm refused what GetParm found");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zf::SilenceStdout();
  g_listFile = zf::PrivateDir() + "/list.lst";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zf::WriteBytes(g_listFile, data, size);
  CheckListFile();
  CheckParm(data, size);
  return 0;
}
