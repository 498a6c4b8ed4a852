#include "fuzz_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <vector>

namespace zf {

namespace fs = std::filesystem;

namespace {
std::string* g_pDir = nullptr;

void RemoveDir() {
  std::error_code ec;
  if (g_pDir != nullptr) fs::remove_all(*g_pDir, ec);
}
}  // namespace

const std::string& PrivateDir() {
  if (g_pDir == nullptr) {
    const char* pszTmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(pszTmp != nullptr && *pszTmp != '\0' ? pszTmp : "/tmp") + "/zimol-fuzz-XXXXXX";
    Check(::mkdtemp(tmpl.data()) != nullptr, "cannot create the private folder");
    g_pDir = new std::string(tmpl);
    std::atexit(RemoveDir);
  }
  return *g_pDir;
}

void SilenceStdout() { Check(std::freopen("/dev/null", "w", stdout) != nullptr, "cannot silence stdout"); }

void WriteBytes(const std::string& path, const std::uint8_t* data, std::size_t size) {
  std::FILE* fp = std::fopen(path.c_str(), "wb");
  Check(fp != nullptr, "cannot create the input file");
  Check(size == 0 || std::fwrite(data, 1, size, fp) == size, "cannot write the input file");
  Check(std::fclose(fp) == 0, "cannot close the input file");
}

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "CHECK FAILED: %s\n", what);
  std::abort();
}

void RemoveFilesBelow(const std::string& path, std::initializer_list<const char*> keep) {
  std::error_code ec;
  std::vector<fs::path> doomed;
  for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path rel = it->path().lexically_relative(path);
    bool bKeep = false;
    for (const char* k : keep) bKeep = bKeep || rel == fs::path(k);
    if (bKeep) continue;
    if (it->is_directory() && !it->is_symlink()) {
      it.disable_recursion_pending();
    }
    doomed.push_back(it->path());
  }
  for (const fs::path& p : doomed) fs::remove_all(p, ec);
}

}  // namespace zf
