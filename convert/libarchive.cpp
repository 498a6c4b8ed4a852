/*
 * Loads libarchive at run time and fills one shared table of its function pointers, whole or not
 * at all. LoadLibArchive must have returned true before the pointers Lib gives are called.
 */
#include "libarchive.h"

#include <dlfcn.h>

#include <mutex>

namespace zimol::convert {

namespace {

LibArchive g_lib;
std::once_flag g_once;
std::string g_error;  // why it could not be loaded; empty once it is

void Load() {
  void* handle = ::dlopen(ZIMOL_LIBARCHIVE_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    g_error = why != nullptr ? why : "it cannot be loaded";
    return;
  }
  // Filled aside, so that a library lacking one function leaves g_lib untouched; where several are
  // lacking, g_error names the last one looked up.
  LibArchive lib;
  bool whole = true;
#define ZIMOL_LIBARCHIVE_LOOKUP(name)                                              \
  lib.name = reinterpret_cast<decltype(lib.name)>(::dlsym(handle, #name));        \
  if (lib.name == nullptr) {                                                       \
    whole = false;                                                                 \
    g_error = std::string(ZIMOL_LIBARCHIVE_SONAME) + " has no " + #name;         \
  }
  ZIMOL_LIBARCHIVE_FUNCTIONS(ZIMOL_LIBARCHIVE_LOOKUP)
#undef ZIMOL_LIBARCHIVE_LOOKUP
  // Kept loaded for the rest of the run.
  if (whole) g_lib = lib;
}

}  // namespace

bool LoadLibArchive(std::string* pError) {
  std::call_once(g_once, Load);
  // A failed load is remembered in g_error: later calls give the same words without trying again.
  if (g_error.empty()) return true;
  *pError = "libarchive cannot be loaded: " + g_error;
  return false;
}

const LibArchive& Lib() { return g_lib; }

}  // namespace zimol::convert
