#include "mount_session.h"

#include <sys/mount.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "mount_fuse.h"
#include "mount_options.h"
#include "mount_table.h"

extern char** environ;

namespace zimol::mount {

namespace {

LogSink& TheLog() {
  static LogSink sink;
  return sink;
}

// libfuse's own words, a line at a time: it may give one in pieces.
void Log(fuse_log_level, const char* format, va_list args) {
  static std::mutex mutex;
  static Lines lines;
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  const std::lock_guard lock(mutex);
  lines.Add(text, TheLog());
}

struct SessionCloser {
  void operator()(fuse_session* se) const { fuse_session_destroy(se); }
};
using SessionPtr = std::unique_ptr<fuse_session, SessionCloser>;

// Serves the mount until it goes or a signal ends it, then unmounts.
void Serve(fuse_session* se) {
  fuse_set_signal_handlers(se);
  fuse_loop_config* config = fuse_loop_cfg_create();
  const unsigned threads = ServeThreads(std::thread::hardware_concurrency());
  if (config != nullptr) {
    fuse_loop_cfg_set_max_threads(config, threads);
    fuse_loop_cfg_set_idle_threads(config, threads);
    fuse_loop_cfg_set_clone_fd(config, 1);
  }
  fuse_session_loop_mt(se, config);
  if (config != nullptr) fuse_loop_cfg_destroy(config);
  fuse_remove_signal_handlers(se);
  fuse_session_unmount(se);
}

// Makes the session and the mount, and serves it.
MountOutcome MountAndServe(Volume& v, const MountRequest& request, bool daemon) {
  std::vector<std::string> words = SessionWords(AbsolutePath(request.archive), request.lists);
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
  const fuse_lowlevel_ops& ops = Operations();
  SessionPtr se(fuse_session_new(&args, &ops, sizeof ops, &v));
  fuse_opt_free_args(&args);
  if (!se) return {MountOutcome::kOptionRefused};
  v.session = se.get();
  if (fuse_session_mount(se.get(), AbsolutePath(request.mountpoint).c_str()) != 0) {
    return {MountOutcome::kCannotMount};
  }
  if (daemon && ::chdir("/") != 0) {
    // Only a folder held busy; the mount serves all the same.
  }
  Serve(se.get());
  return {MountOutcome::kServed};
}

// Waits for the child `pid` to end: its wait status.
int WaitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

void Lines::Add(std::string_view text, const LogSink& sink) {
  pending_ += text;
  for (std::size_t end; (end = pending_.find('\n')) != std::string::npos; pending_.erase(0, end + 1)) {
    if (sink) sink(std::string_view(pending_).substr(0, end));
  }
}

unsigned ServeThreads(unsigned processors) { return std::clamp<unsigned>(processors, 2, kMostThreads); }

MountOutcome Mount(Volume& v, const MountRequest& request) {
  TheLog() = request.log;
  fuse_set_log_func(Log);
  if (request.foreground) return MountAndServe(v, request, false);

  // Until the child tells through the pipe, what it says goes to the caller's output.
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return {MountOutcome::kCannotStart, errno};
  Fd readEnd(ends[0]);
  Fd writeEnd(ends[1]);
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t child = ::fork();
  if (child < 0) return {MountOutcome::kCannotStart, errno};
  if (child == 0) {
    readEnd.reset();
    v.ready = std::move(writeEnd);
    ::setsid();
    return MountAndServe(v, request, true);
  }
  writeEnd.reset();
  char byte = 0;
  ssize_t got = 0;
  do {
    got = ::read(readEnd.get(), &byte, 1);
  } while (got < 0 && errno == EINTR);
  if (got == 1) return {MountOutcome::kAnswered};
  const int status = WaitFor(child);
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) return {MountOutcome::kChildFailed, 0, WEXITSTATUS(status)};
  // It ended before the mount answered, without a word: nothing may stay mounted.
  const std::string where = AbsolutePath(request.mountpoint);
  if (IsZimolMount(where)) ::umount2(where.c_str(), MNT_DETACH);
  return {MountOutcome::kUnanswered};
}

UnmountOutcome Unmount(const std::string& mountpoint, bool lazy) {
  const std::string where = AbsolutePath(mountpoint);
  if (!IsZimolMount(where)) return {UnmountOutcome::kNotMounted};
  if (::geteuid() == 0) {
    if (::umount2(where.c_str(), lazy ? MNT_DETACH : 0) == 0) return {UnmountOutcome::kUnmounted};
    return {UnmountOutcome::kRefused, errno};
  }
  // Anyone else unmounts through the helper that mounted it.
  std::vector<std::string> words{"fusermount3", "-u"};
  if (lazy) words.push_back("-z");
  words.push_back("--");
  words.push_back(where);
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (const int err = ::posix_spawnp(&pid, "fusermount3", nullptr, nullptr, argv.data(), environ); err != 0) {
    return {UnmountOutcome::kNoHelper, err};
  }
  const int status = WaitFor(pid);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {UnmountOutcome::kUnmounted};
  return {UnmountOutcome::kHelperFailed};
}

}  // namespace zimol::mount
