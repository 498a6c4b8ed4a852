// zimol mount and zimol umount: an archive shown read-only as a tree of folders and
// files through FUSE, each member's bytes read in place from the archive. The tree, the
// volume and the session are the mount library's (mount/); here are the command's
// options, its words and its exit statuses.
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

#include "archive.h"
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

// Each member the tree leaves out, named on standard error.
void SayLeftOut(const mount::LeftOut& member, const Charset* charset) {
  if (member.unconverted) {
    Complain("%s: left out: %s", ShowName(member.name).c_str(), Unconverted(*charset).c_str());
  } else {
    Complain("%s: left out: %s", ShowName(member.name).c_str(), DescribePlaced(member.placed).c_str());
  }
}

// libfuse's own words go out as zimol's.
void SayLibfuse(std::string_view line) {
  if (line.rfind("fuse: ", 0) == 0) line.remove_prefix(6);
  Complain("%.*s", static_cast<int>(line.size()), line.data());
}

// The volume of the open archive: its tree, each member left out and a table cut short
// named, its times and owner. kExitOk, or the status after saying why it cannot be had.
int MakeVolume(const MountOptions& options, PZIMOL_INFO info, const Charset* charset, const NameTransform* transform,
               const mount::MountWords& words, mount::Volume& v) {
  v.archive = ::fileno(info->fpZimolFile);
  const mount::TableRead table = mount::BuildIndex(
      info, charset, v.index, [charset](const mount::LeftOut& member) { SayLeftOut(member, charset); }, transform);
  if (table.status == mount::TableRead::kNoMemory) {
    Complain("%s: not enough memory for the index of its members", ShowName(options.archive).c_str());
    return kExitFailed;
  }
  if (table.status == mount::TableRead::kCutShort) {
    SayTableCutShort(options.archive, TableEnd{table.read, table.members, table.error});
  }
  if (::fstat(v.archive, &v.times) != 0) {
    Complain("cannot read %s: %s", ShowName(options.archive).c_str(), std::strerror(errno));
    return kExitUsage;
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
      Complain("cannot mount %s on %s", ShowName(options.archive).c_str(), ShowName(options.mountpoint).c_str());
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
  std::unique_ptr<Charset> charset;
  if (!OpenCharsetOrSay(options.charset, &charset)) return kExitUsage;
  NameTransform transform;
  if (!OpenTransformOrSay(options.transforms, &transform)) return kExitUsage;
  OpenStatus status = OpenStatus::kCannotOpen;
  const ArchivePtr archive = OpenArchiveOrSay(options.archive, &status, true);
  if (!archive) return kExitUsage;
  const auto volume = std::make_unique<mount::Volume>();
  if (const int made = MakeVolume(options, archive.get(), charset.get(), &transform, words, *volume); made != kExitOk) return made;
  return Told(mount::Mount(*volume, {options.archive, options.mountpoint, words.lists, options.foreground, SayLibfuse}),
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
  cmd.description("Show the archive read-only as a folder, through FUSE");
  cmd.add_flag("-f", mount->foreground, "Serve in the foreground until unmounted");
  cmd.add_option("-o", mount->fuseOptions, "Mount options, comma-separated (allow_other, ...)")
      ->option_text("OPTIONS")
      ->expected(1)
      ->take_all();
  AddTransform(&cmd, &mount->transforms, "the names shown");
  AddCharset(&cmd, &mount->charset);
  cmd.footer("Example:\n  zimol mount game.zim /mnt/game && ls /mnt/game && zimol umount /mnt/game");
  cmd.add_option("ARCHIVE", mount->archive, "The archive")->required();
  cmd.add_option("MOUNTPOINT", mount->mountpoint, "The folder to mount it on")->required();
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
