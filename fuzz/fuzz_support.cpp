/*
 * Gives fuzz targets a temporary folder to write in and a check that aborts the process. The
 * folder is made on the first call of PrivateDir and its path kept in one global; MakeScratchTree
 * nests a work folder inside it, which NothingOutside inspects and RemoveFilesBelow can empty.
 * Setup steps go through Check, so a failed one ends the run instead of passing for a result of
 * the code under test.
 */
#include "fuzz_support.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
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
    // Abort runs no exit handlers, so after a failed Check the folder stays on disk.
    std::atexit(RemoveDir);
  }
  return *g_pDir;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

namespace {
// True when the folder holds one name besides "." and "..": pszChild.
bool HoldsOnly(const std::string& dir, const char* pszChild) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  bool ok = true;
  while (const dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    if (std::strcmp(e->d_name, pszChild) != 0) ok = false;
  }
  ::closedir(d);
  return ok;
}

}  // namespace

void MakeFolder(const std::string& path) { Check(::mkdir(path.c_str(), 0700) == 0, "cannot make a folder"); }

// Works once per process, since MakeFolder aborts on a folder that exists. The levels above work/
// catch names that climb: ../x lands in l2, ../../x in l1 and ../../../x in the root, the three
// folders NothingOutside lists.
ScratchTree MakeScratchTree() {
  ScratchTree tree;
  tree.root = PrivateDir();
  MakeFolder(tree.root + "/l1");
  MakeFolder(tree.root + "/l1/l2");
  MakeFolder(tree.root + "/l1/l2/work");
  char szPath[PATH_MAX];
  Check(::realpath((tree.root + "/l1/l2/work").c_str(), szPath) != nullptr, "cannot resolve the scratch folder");
  tree.work = szPath;
  Check(::getcwd(szPath, sizeof szPath) != nullptr, "cannot learn the current folder");
  tree.home = szPath;
  return tree;
}

bool NothingOutside(const ScratchTree& tree) {
  return HoldsOnly(tree.root, "l1") && HoldsOnly(tree.root + "/l1", "l2") && HoldsOnly(tree.root + "/l1/l2", "work");
}

void SilenceStdout() { Check(std::freopen("/dev/null", "w", stdout) != nullptr, "cannot silence stdout"); }

void WriteBytes(const std::string& path, const std::uint8_t* data, std::size_t size) {
  std::FILE* fp = std::fopen(path.c_str(), "wb");
  Check(fp != nullptr, "cannot create the input file");
  Check(size == 0 || std::fwrite(data, 1, size, fp) == size, "cannot write the input file");
  // Bytes may still sit in the stream's buffer after fwrite, so a full disk can show only here.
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
      // A doomed folder is removed whole, so the walk need not enter it. A kept name therefore
      // needs its parents kept too: sub/deeper survives only if sub is listed.
      it.disable_recursion_pending();
    }
    doomed.push_back(it->path());
  }
  // Removing only after the walk keeps the iterator from stepping through folders that are
  // changing.
  for (const fs::path& p : doomed) fs::remove_all(p, ec);
}

}  // namespace zf
