// zimol append: files and folders added at the end of an archive, as one new archive
// made of its members and the files after them (update.h). A file added under a name
// stored already replaces that member, and so does one added in its way. Where there is
// no archive yet, the files make a new one, as create makes it.
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "opened.h"
#include "commands.h"
#include "member_names.h"
#include "member_tree.h"
#include "options.h"
#include "packing.h"
#include "update.h"
#include "zimol.h"

namespace zimol::cli {

namespace {

// What replaces a member of the earlier archive that meets the files added as `placed`
// says, in words; empty when it stays. A member the earlier archive could not give back
// itself (an unsafe name, a part too long) stays as it was.
std::string ReplacedBy(const Placed& placed) {
  switch (placed.status) {
    case Placed::kReplaced: return "the file added under its name";
    case Placed::kNotFolder: return "the file '" + ShowName(placed.at) + "' added where its path needs a folder";
    case Placed::kFolderThere: return "the folder of the files added under its name";
    default: return {};
  }
}

}  // namespace

int RunAppend(const CreateOptions& options, const CommonOptions& common) {
  // As tar and bsdtar have it: there is no file to add to.
  if (options.archive == "-") {
    Complain("cannot append to standard input: members are added to an archive file");
    return kExitUsage;
  }
  if (options.paths.empty() && options.listFile.empty()) {
    Complain("append: no PATH and no -T FILE, nothing to add");
    return kExitUsage;
  }
  // No archive there yet: the files make a new one, as tar has it.
  if (struct stat st {}; ::stat(options.archive.c_str(), &st) != 0 && errno == ENOENT) {
    return RunCreate(options, common);
  }
  std::unique_ptr<Charset> charset;
  if (!OpenCharsetOrSay(options.charset, &charset)) return kExitUsage;
  NameTransform transform;
  if (!OpenTransformOrSay(options.transforms, &transform)) return kExitUsage;
  const ArchivePtr archive = OpenEarlier(options.archive);
  if (!archive) return kExitUsage;
  std::optional<Gathered> gathered =
      GatherMembers(options, charset.get(), &transform, ArchiveIdentity(archive.get()));
  if (!gathered) return kExitFailed;
  const MemberList& members = gathered->members;
  // A file added under a name stored already replaces that member, and so does one added
  // in its way (a file where its path needs a folder, a folder of its name): extraction
  // would give back only the later of the two.
  // Only the tree is wanted here: what it makes of each carried name is looked at below,
  // as the members are carried over, before any member added is let go.
  const MemberTree added = ops::TreeOfMembers(members, charset.get(), {});
  Carried carried(archive.get(), charset.get(), {}, [&added](const zimol::Member& m, bool, Carried::Pass pass) {
    const Placed placed = added.Look(m.Name());
    const std::string why = ReplacedBy(placed);
    if (why.empty()) return true;
    if (pass == Carried::Pass::kCarry) Complain("%s: replaced by %s", ShowName(m.Name()).c_str(), why.c_str());
    return false;
  });
  if (!carried.Count(options.archive)) {
    Complain("%s: not written", ShowName(options.archive).c_str());
    return kExitFailed;
  }
  return Rebuild(options.archive, archive.get(), options.header, carried, std::move(gathered->members),
                 gathered->foreign, options.verbose, common);
}

// append's options and words on the command line, and the run bound to them.
Command AppendCommand(CLI::App& cmd) {
  const auto append = std::make_shared<CreateOptions>();
  cmd.description("Add files and folders at the end of an archive, as one new archive");
  AddPacking(&cmd, append.get());
  cmd.footer("Example:\n  zimol append game.zim patch/level9.dat");
  cmd.add_option("ARCHIVE", append->archive, "The archive to add to (made when it is not there)")->required();
  cmd.add_option("PATH", append->paths, "Files and folders to add");
  return [append](const CommonOptions& common) { return RunAppend(*append, common); };
}

}  // namespace zimol::cli
