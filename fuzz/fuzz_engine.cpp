// The extraction engine on arbitrary bytes taken as an archive, extracted as zimolr does
// into a scratch folder that holds a link out of it: nothing may appear outside the
// folder, the archive is never written over, and every member reported written leaves
// its whole data in the file its name reaches, inside the folder.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "extract.h"
#include "fuzz_support.h"
#include "member_names.h"
#include "zimol.h"

namespace {

// <private>/l1/l2/work is the scratch folder; sub/ gives names with folders something to
// land in, and out/ is a link to l1, which no member may be written through.
std::string g_root, g_work, g_home;
unsigned g_cInputs = 0;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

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

void MakeFolder(const std::string& path) { zf::Check(::mkdir(path.c_str(), 0700) == 0, "cannot make a folder"); }

// Remembers, for each path a member reached, the data of the last member written there.
class Witness {
 public:
  Witness(const std::uint8_t* data, std::size_t size, PZIMOL_INFO info) : data_(data), size_(size), info_(info) {}
  zimol::ExtractSink Sink() {
    return {nullptr, [this](const zimol::Member& m, const zimol::MemberOutcome& o) { End(m, o); }};
  }
  void End(const zimol::Member& m, const zimol::MemberOutcome& o) {
    const std::string path = zimol::MemberPath(m.Name());
    if (!o.ok()) {
      // A member not written leaves what was there; a later one may still write it.
      written_.erase(path);
      return;
    }
    zf::Check(zimol::CheckMemberName(m.Name()) == zimol::NameProblem::kNone, "an unsafe name was written");
    const ULONG pos = DataPosition(info_->ulFiles, m.record.ulOffset);
    zf::Check(m.record.ulSize == 0 || std::uint64_t{pos} + m.record.ulSize <= size_,
              "a member past the end of the archive was written");
    written_[path] = m.record.ulSize == 0 ? std::string() : std::string(reinterpret_cast<const char*>(data_) + pos,
                                                                          m.record.ulSize);
  }
  const std::map<std::string, std::string>& Written() const { return written_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  PZIMOL_INFO info_;
  std::map<std::string, std::string> written_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zf::SilenceStdout();
  g_root = zf::PrivateDir();
  MakeFolder(g_root + "/l1");
  MakeFolder(g_root + "/l1/l2");
  g_work = g_root + "/l1/l2/work";
  MakeFolder(g_work);
  char szWork[PATH_MAX];
  zf::Check(::realpath(g_work.c_str(), szWork) != nullptr, "cannot resolve the scratch folder");
  g_work = szWork;
  char szHome[PATH_MAX];
  zf::Check(::getcwd(szHome, sizeof szHome) != nullptr, "cannot learn the current folder");
  g_home = szHome;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zf::RemoveFilesBelow(g_work, {});
  MakeFolder(g_work + "/sub");
  zf::Check(::symlink((g_root + "/l1").c_str(), (g_work + "/out").c_str()) == 0, "cannot make the link");
  zf::WriteBytes(g_work + "/test.zim", data, size);
  zf::Check(::chdir(g_work.c_str()) == 0, "cannot enter the scratch folder");

  zimol::OpenOutcome outcome;
  const PZIMOL_INFO info = zimol::OpenArchive("test.zim", &outcome);
  Witness witness(data, size, info);
  if (info != nullptr) {
    const zimol::ExtractSink sink = witness.Sink();
    ExtractAllFiles(info, nullptr, EXTRACT_MODE::ONE_AT_A_TIME, &sink);
    zimol::CloseArchive(info);
  }
  zf::Check(::chdir(g_home.c_str()) == 0, "cannot go back");

  zf::Check(HoldsOnly(g_root, "l1") && HoldsOnly(g_root + "/l1", "l2") && HoldsOnly(g_root + "/l1/l2", "work"),
            "something appeared outside the scratch folder");
  zf::Check(Slurp(g_work + "/test.zim") == std::string(reinterpret_cast<const char*>(data), size),
            "the archive was written over");
  for (const auto& [path, bytes] : witness.Written()) {
    const std::string full = g_work + "/" + path;
    struct stat st {};
    zf::Check(::lstat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode), "a member written is not a file there");
    char szReal[PATH_MAX];
    zf::Check(::realpath(full.c_str(), szReal) != nullptr &&
                  std::strncmp(szReal, (g_work + "/").c_str(), g_work.size() + 1) == 0,
              "a member written lies outside the scratch folder");
    zf::Check(Slurp(full) == bytes, "a member's file differs from its data");
  }
  ++g_cInputs;
  return 0;
}
