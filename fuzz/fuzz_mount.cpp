// The tree zimol mount shows, built from arbitrary bytes taken as an archive file exactly
// as the mount builds it. Besides the sanitizers' checks: every node is reached once from
// the root and found again under its name in its folder, no name is empty, ".", "..",
// longer than the system takes or holds a separator, and every file's data lies inside
// the archive.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "mount_index.h"
#include "zimol.h"

namespace {

using zimol::mount::Index;
using zimol::mount::NodeId;

std::string g_archive;

void CheckTree(const Index& index, std::size_t archiveSize) {
  std::size_t reached = 1;  // the root
  std::vector<NodeId> folders{zimol::mount::kRoot};
  while (!folders.empty()) {
    const NodeId folder = folders.back();
    folders.pop_back();
    for (NodeId id = index.FirstChild(folder); id != zimol::mount::kNoNode; id = index.Next(id)) {
      zf::Check(index.Has(id), "a child that is no node");
      zf::Check(++reached <= index.Count(), "a node reached twice");
      zf::Check(index.Parent(id) == folder, "a child of another folder");
      const std::string_view name = index.Name(id);
      zf::Check(!name.empty() && name != "." && name != "..", "a name that names no file");
      zf::Check(name.size() <= zimol::kLongestPart, "a name longer than the system takes");
      zf::Check(name.find_first_of("/\\") == std::string_view::npos, "a separator in a name");
      zf::Check(index.Find(folder, name) == id, "a name not found again");
      if (index.IsFolder(id)) {
        folders.push_back(id);
      } else if (index.Size(id) > 0) {
        zf::Check(std::uint64_t{index.Position(id)} + index.Size(id) <= archiveSize, "a file past the archive");
      }
    }
  }
  zf::Check(reached == index.Count(), "a node the root does not reach");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zf::SilenceStdout();
  g_archive = zf::PrivateDir() + "/mount.zim";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zf::WriteBytes(g_archive, data, size);
  const PZIMOL_INFO info = zimol::OpenArchiveHandle(g_archive.c_str());
  if (info == nullptr) return 0;
  if (zimol::LoadHeader(info) == zimol::OpenStatus::kOpened) {
    Index index;
    zimol::TableReader table(info);
    ZIMOL_HEADER record;
    // Whatever became of each record, the tree they make is checked whole below.
    while (table.Next(&record)) static_cast<void>(zimol::mount::AddRecord(index, info, record, StoredName(record)));
    index.Seal();
    CheckTree(index, size);
  }
  zimol::CloseArchive(info);
  return 0;
}
