// A mount made, served and undone. Without the foreground, the mount is made and served
// by a child, which tells the caller through a pipe once the kernel has shaken hands
// with it, so that the caller returns only once the mount answers. The server ends,
// unmounting, on SIGTERM, SIGINT or SIGHUP, and when the mount goes.
//
// Nothing here prints: each outcome is returned, and libfuse's own words go to the sink
// the caller gives.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "mount_volume.h"

namespace zimol::mount {

// Requests are served by so many threads at most.
inline constexpr unsigned kMostThreads = 16;
// The threads that serve requests on a machine of so many processors (0: not known):
// one a processor, at least two.
unsigned ServeThreads(unsigned processors);

// Takes each line libfuse says, as it says it (its "fuse: " prefix included, the line end
// left off), one at a time whatever thread it comes from.
using LogSink = std::function<void(std::string_view line)>;

// Text that comes in pieces made into lines: each whole line goes to the sink, its end
// left off, once its end has come.
class Lines {
 public:
  void Add(std::string_view text, const LogSink& sink);

 private:
  std::string pending_;
};

struct MountRequest {
  std::string archive;     // the archive's path, as given; the mount table shows its absolute path
  std::string mountpoint;  // the folder mounted on, as given
  std::vector<std::string> lists;  // -o lists for libfuse (MountWords::lists)
  bool foreground = false;  // served by this process; else by a child, this process going on once it answers
  LogSink log;              // libfuse's words, from now on
};

// How a mount went, told in the process it went in: without the foreground, the child
// that serves tells kServed, kOptionRefused or kCannotMount as a process in the
// foreground does, and the caller the rest.
struct MountOutcome {
  enum Status {
    kServed,         // mounted and served until it went or a signal ended it; unmounted
    kAnswered,       // the child's mount answered; the child serves on
    kOptionRefused,  // libfuse takes not an option (it said which)
    kCannotMount,    // the mount could not be made (libfuse said why)
    kCannotStart,    // no child could be started to serve it: see error
    kChildFailed,    // the child ended with a status other than 0 before the mount answered: see exitStatus
    kUnanswered,     // the child ended otherwise before the mount answered; nothing stays mounted
  } status = kServed;
  int error = 0;
  int exitStatus = 0;
};

// Mounts the volume and serves it as the request says. A child that serves leaves the
// folder it was started in, so as not to hold it, and a session of its own.
MountOutcome Mount(Volume& v, const MountRequest& request);

// How an unmount went.
struct UnmountOutcome {
  enum Status {
    kUnmounted,
    kNotMounted,    // no zimol mount stands there
    kRefused,       // the system refused it: see error (EBUSY while a file is open)
    kNoHelper,      // fusermount3, which unmounts for a user without privileges, cannot run: see error
    kHelperFailed,  // fusermount3 did not unmount it (it said why)
  } status = kUnmounted;
  int error = 0;
};

// Undoes the zimol mount at `mountpoint`, at once or, `lazy`, detached now and undone
// once no file in it is open: by the system call under root, through fusermount3 for
// anyone else. Another file system mounted there is left alone.
UnmountOutcome Unmount(const std::string& mountpoint, bool lazy);

}  // namespace zimol::mount
