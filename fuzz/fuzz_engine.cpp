// The extraction engine on arbitrary bytes taken as an archive, extracted as zimolr does
// into a scratch folder that holds a link out of it: nothing may appear outside the
// folder, the archive is never written over, and every member reported written leaves
// its whole data in the file its name reaches, inside the folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <map>
#include <string>

#include "extract.h"
#include "fuzz_support.h"
#include "member_names.h"
#include "zimol.h"

namespace {

// The scratch tree; sub/ in its work folder gives names with folders something to land
// in, and out/ is a link to l1, which no member may be written through.
zf::ScratchTree g_tree;
unsigned g_cInputs = 0;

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
    const std::uint64_t pos = DataPosition(info_->ulFiles, m.record.ulOffset);
    zf::Check(pos <= ZIMOL_MAX_ARCHIVE_SIZE, "a member whose position is past 4 GiB was written");
    zf::Check(m.record.ulSize == 0 || pos + m.record.ulSize <= size_,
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
  g_tree = zf::MakeScratchTree();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zf::RemoveFilesBelow(g_tree.work, {});
  zf::MakeFolder(g_tree.work + "/sub");
  zf::Check(::symlink((g_tree.root + "/l1").c_str(), (g_tree.work + "/out").c_str()) == 0, "cannot make the link");
  zf::WriteBytes(g_tree.work + "/test.zim", data, size);
  zf::Check(::chdir(g_tree.work.c_str()) == 0, "cannot enter the scratch folder");

  zimol::OpenOutcome outcome;
  const PZIMOL_INFO info = zimol::OpenArchive("test.zim", &outcome);
  Witness witness(data, size, info);
  if (info != nullptr) {
    const zimol::ExtractSink sink = witness.Sink();
    ExtractAllFiles(info, nullptr, EXTRACT_MODE::ONE_AT_A_TIME, &sink);
    zimol::CloseArchive(info);
  }
  zf::Check(::chdir(g_tree.home.c_str()) == 0, "cannot go back");

  zf::Check(zf::NothingOutside(g_tree), "something appeared outside the scratch folder");
  zf::Check(zf::Slurp(g_tree.work + "/test.zim") == std::string(reinterpret_cast<const char*>(data), size),
            "the archive was written over");
  for (const auto& [path, bytes] : witness.Written()) {
    const std::string full = g_tree.work + "/" + path;
    struct stat st {};
    zf::Check(::lstat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode), "a member written is not a file there");
    char szReal[PATH_MAX];
    zf::Check(::realpath(full.c_str(), szReal) != nullptr &&
                  std::strncmp(szReal, (g_tree.work + "/").c_str(), g_tree.work.size() + 1) == 0,
              "a member written lies outside the scratch folder");
    zf::Check(zf::Slurp(full) == bytes, "a member's file differs from its data");
  }
  ++g_cInputs;
  return 0;
}
