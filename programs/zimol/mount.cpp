// zimol mount and zimol umount: an archive, or several over one another, shown read-only
// as a tree of folders and files through FUSE, each member's bytes read in place from its
// archive. The tree, the volume and the session are the mount library's (mount/); here
// are the command's options, its words and its exit statuses.
//
// Without -f the command returns once the mount answers: it builds the tree, then a child
// makes the mount, serves it, and tells the command when the kernel has shaken hands
// with it; until then the child's words are the command's.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "opened.h"
#include "commands.h"
#include "fileio.h"
#include "member_names.h"
#include "mount_index.h"
#include "mount_options.h"
#include "mount_session.h"
#include "options.h"
#include "zimol.h"

namespace zimol::cli {

namespace {

using mount::LayerId;
using mount::NodeId;

// Each member the tree leaves out, and each earlier archive's file or folder a later
// archive's member takes the place of, named on standard error; with several archives,
// after the archive it comes from.
void SayLeftOut(const mount::LeftOut& member, const Charset* charset, const std::vector<std::string>& archives) {
  const auto from = [&archives](LayerId layer) {
    return archives.size() > 1 ? ShowName(archives.at(layer)) + ": " : std::string();
  };
  const Placed& p = member.placed;
  if (!p.covered.empty()) {
    Complain("%s%s: left out: %s has a %s of that name", from(p.coveredLayer).c_str(), ShowName(p.covered).c_str(),
             ShowName(archives.at(member.layer)).c_str(), p.coveredFolder ? "file" : "folder");
  }
  if (!member.left()) return;
  const std::string why = member.unconverted ? Unconverted(*charset) : DescribePlaced(p);
  Complain("%s%s: left out: %s", from(member.layer).c_str(), ShowName(member.name).c_str(), why.c_str());
}

// A file whose versions are not shown, named on standard error.
void SayNotShown(const mount::Index& index, NodeId file, mount::Versions::NotShown why) {
  const std::string path = mount::PathOf(index, file);
  const std::string folder = path + ".versions";
  std::string reason;
  switch (why) {
    case mount::Versions::kTaken: reason = ShowName(folder) + " is there"; break;
    case mount::Versions::kTooLong:
      reason = ShowName(std::string(index.Name(file)) + ".versions") + " is longer than " +
               std::to_string(kLongestPart) + " bytes";
      break;
    case mount::Versions::kFull: {
      Placed full;
      full.status = Placed::kFull;
      reason = DescribePlaced(full);
      break;
    }
  }
  Complain("%s: versions not shown: %s", ShowName(path).c_str(), reason.c_str());
}

// libfuse's own words go out as zimol's.
void SayLibfuse(std::string_view line) {
  if (line.rfind("fuse: ", 0) == 0) line.remove_prefix(6);
  Complain("%.*s", static_cast<int>(line.size()), line.data());
}

// The volume of the open archives, each a layer over the ones before it: its tree, each
// member left out and each table cut short named, the archives' times and the owner.
// kExitOk, or the status after saying why it cannot be had.
int MakeVolume(const MountOptions& options, const std::vector<ArchivePtr>& archives, const Charset* charset,
               const NameTransform* transform, const mount::MountWords& words, mount::Volume& v) {
  mount::Versions versions;
  const auto sink = [&options, charset](const mount::LeftOut& member) {
    SayLeftOut(member, charset, options.archives);
  };
  for (std::size_t layer = 0; layer < archives.size(); ++layer) {
    const std::string& name = options.archives[layer];
    PZIMOL_INFO info = archives[layer].get();
    mount::Source source;
    source.archive = ::fileno(info->fpZimolFile);
    const mount::TableRead table = mount::AddLayer(info, charset, static_cast<LayerId>(layer), v.index,
                                                   options.versions ? &versions : nullptr, sink, transform);
    if (table.status == mount::TableRead::kNoMemory) {
      Complain("%s: not enough memory for the index of its members", ShowName(name).c_str());
      return kExitFailed;
    }
    if (table.status == mount::TableRead::kCutShort) {
      SayTableCutShort(name, TableEnd{table.read, table.members, table.error});
    }
    if (::fstat(source.archive, &source.times) != 0) {
      Complain("cannot read %s: %s", ShowName(name).c_str(), std::strerror(errno));
      return kExitUsage;
    }
    v.layers.push_back(source);
  }
  try {
    versions.Show(v.index, [&v](NodeId file, mount::Versions::NotShown why) { SayNotShown(v.index, file, why); });
    v.index.Seal();
  } catch (const std::bad_alloc&) {
    Complain("%s: not enough memory for the index of its members", ShowName(options.archives.back()).c_str());
    return kExitFailed;
  }
  v.uid = words.uid.value_or(::getuid());
  v.gid = words.gid.value_or(::getgid());
  return kExitOk;
}

// The words and status of how the mount went, in the process it went in.
int Told(const mount::MountOutcome& outcome, const MountOptions& options) {
  switch (outcome.status) {
    case mount::MountOutcome::kServed:
    case mount::MountOutcome::kAnswered:
      return kExitOk;
    case mount::MountOutcome::kOptionRefused:
      return kExitUsage;  // libfuse said which option it does not take
    case mount::MountOutcome::kCannotMount:
      Complain("cannot mount %s on %s", ShowName(options.archives.front()).c_str(),
               ShowName(options.mountpoint).c_str());
      return kExitFailed;
    case mount::MountOutcome::kCannotStart:
      Complain("cannot serve the mount: %s", std::strerror(outcome.error));
      return kExitFailed;
    case mount::MountOutcome::kChildFailed:
      return outcome.exitStatus;  // the child said why
    case mount::MountOutcome::kUnanswered:
      break;
  }
  Complain("the mount on %s ended before it answered", ShowName(options.mountpoint).c_str());
  return kExitFailed;
}

}  // namespace

int RunMount(const MountOptions& options, const CommonOptions&) {
  const mount::MountWords words = mount::TakeMountWords(options.fuseOptions);
  if (words.bad != mount::MountWords::kNone) {
    Complain("mount: -o %s: a decimal number from 0 to 4294967294, '%s' given",
             words.bad == mount::MountWords::kBadUid ? "uid" : "gid", ShowName(words.badValue).c_str());
    return kExitUsage;
  }
  const std::string shownPoint = ShowName(options.mountpoint);
  struct stat point {};
  if (::stat(options.mountpoint.c_str(), &point) != 0 || !S_ISDIR(point.st_mode)) {
    Complain("cannot mount on %s: %s", shownPoint.c_str(), std::strerror(point.st_mode == 0 ? errno : ENOTDIR));
    return kExitFailed;
  }
  if (options.archives.size() > kMostLayers) {
    Complain("mount: at most %zu archives, %zu given", kMostLayers, options.archives.size());
    return kExitUsage;
  }
  std::unique_ptr<Charset> charset;
  if (!OpenCharsetOrSay(options.charset, &charset)) return kExitUsage;
  NameTransform transform;
  if (!OpenTransformOrSay(options.transforms, &transform)) return kExitUsage;
  // Every archive open, and sound enough to be read, before any goes into the tree.
  std::vector<ArchivePtr> archives;
  for (const std::string& name : options.archives) {
    OpenStatus status = OpenStatus::kCannotOpen;
    archives.push_back(OpenArchiveOrSay(name, &status, true));
    if (!archives.back()) return kExitUsage;
  }
  const auto volume = std::make_unique<mount::Volume>();
  if (const int made = MakeVolume(options, archives, charset.get(), &transform, words, *volume); made != kExitOk) return made;
  // The mount table shows the first archive's path.
  return Told(mount::Mount(*volume, {options.archives.front(), options.mountpoint, words.lists, options.foreground,
                                     SayLibfuse}),
              options);
}

int RunUmount(const UmountOptions& options, const CommonOptions&) {
  const std::string shown = ShowName(options.mountpoint);
  const mount::UnmountOutcome outcome = mount::Unmount(options.mountpoint, options.lazy);
  switch (outcome.status) {
    case mount::UnmountOutcome::kUnmounted:
      return kExitOk;
    case mount::UnmountOutcome::kNotMounted:
      Complain("%s: no archive is mounted there", shown.c_str());
      return kExitUsage;
    case mount::UnmountOutcome::kRefused:
      Complain("cannot unmount %s: %s", shown.c_str(), std::strerror(outcome.error));
      return kExitFailed;
    case mount::UnmountOutcome::kNoHelper:
      Complain("cannot unmount %s: cannot run fusermount3: %s", shown.c_str(), std::strerror(outcome.error));
      return kExitFailed;
    case mount::UnmountOutcome::kHelperFailed:
      break;
  }
  Complain("cannot unmount %s", shown.c_str());
  return kExitFailed;
}

// mount's options and words on the command line, and the run bound to them.
Command MountCommand(CLI::App& cmd) {
  const auto mount = std::make_shared<MountOptions>();
  cmd.description("Show an archive, or several over one another, read-only as a folder, through FUSE");
  cmd.add_flag("-f", mount->foreground, "Serve in the foreground until unmounted");
  cmd.add_flag("--versions", mount->versions, "Show every member of a repeated name too, in NAME.versions/1, 2, ...");
  cmd.add_option("-o", mount->fuseOptions, "Mount options, comma-separated (allow_other, ...)")
      ->option_text("OPTIONS")
      ->expected(1)
      ->take_all();
  AddTransform(&cmd, &mount->transforms, "the names shown");
  AddCharset(&cmd, &mount->charset);
  cmd.footer("Examples:\n  zimol mount game.zim /mnt/game && ls /mnt/game && zimol umount /mnt/game\n  zimol mount --versions game.zim patch1.zim patch2.zim /mnt/game");
  // The mount point is the last word, whatever number of archives come before it.
  cmd.positionals_at_end(true);
  cmd.add_option("ARCHIVE", mount->archives, "The archives, each over the ones before it")->required();
  cmd.add_option("MOUNTPOINT", mount->mountpoint, "The folder to mount them on")->required();
  return [mount](const CommonOptions& common) { return RunMount(*mount, common); };
}

// umount's options and words on the command line, and the run bound to them.
Command UmountCommand(CLI::App& cmd) {
  const auto umount = std::make_shared<UmountOptions>();
  cmd.description("Unmount an archive mounted by zimol mount");
  cmd.add_flag("-z", umount->lazy, "Detach now, even while files are in use; unmount once they are not");
  cmd.add_option("MOUNTPOINT", umount->mountpoint, "Where the archive is mounted")->required();
  return [umount](const CommonOptions& common) { return RunUmount(*umount, common); };
}

}  // namespace zimol::cli
