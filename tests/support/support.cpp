/*
 * Gives the tests their working ground: a scratch folder for each test, ways to run a program or
 * function in a child process and collect what it prints, and builders for archive bytes and
 * expected text. The run functions prepare argument lists and descriptors before forking, then
 * wait for the child and hand back its exit status and output in a RunResult. Captured output
 * mostly goes through nameless temporary files, which ScratchFile opens and ReadBack reads and
 * closes. Paths are often relative, so much of this relies on the scratch folder being the current
 * one. BuildArchive takes sizes, counts and offsets as given, even where they contradict the data,
 * so that damaged archives can be made.
 */
#include "support.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace zt {

namespace fs = std::filesystem;

// Parameterized tests have slashes in their names, which would make nested folders:
// "Headers/OpenTable" becomes "Headers_OpenTable". The random number keeps runs of the same test
// apart.
void ScratchDir::SetUp() {
  old_ = fs::current_path();
  std::random_device rd;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  dir_ = fs::temp_directory_path() / ("zimol-" + name + "-" + std::to_string(rd()));
  fs::create_directories(dir_);
  fs::current_path(dir_);
}

// Leaves the folder before deleting it. A test may have taken away the folder's write permission,
// without which its entries could not be removed, so the owner's rights are added back first.
// Errors go to ec, so a failed cleanup throws nothing.
void ScratchDir::TearDown() {
  fs::current_path(old_);
  std::error_code ec;
  fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(dir_, ec);
}

// Swaps descriptor 1 itself, so whatever fn writes to standard output in this process is caught,
// through stdio or not. The flush before the swap sends earlier text to its old place; the one
// after fn pushes its text into the file before descriptor 1 is put back. A file, unlike a pipe,
// needs no reader while fn runs.
std::string CaptureStdout(const std::function<void()>& fn) {
  std::fflush(stdout);
  char path[] = "/tmp/zimol-stdout-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) throw std::runtime_error("mkstemp");
  ::unlink(path);
  const int saved = ::dup(1);
  ::dup2(fd, 1);
  fn();
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  std::string out;
  ::lseek(fd, 0, SEEK_SET);
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

namespace {

// The name is removed at once, so the file lives only as long as a descriptor to it is open and
// nothing is left behind, even after a crash. The caller owns the descriptor; ReadBack closes it.
int ScratchFile() {
  char path[] = "/tmp/zimol-run-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) throw std::runtime_error("mkstemp");
  ::unlink(path);
  return fd;
}

// A child writing through a duplicate of fd moves the shared file position, which then stands at
// the end of its output; hence the seek to the start. This closes fd, so it can be called once for
// each descriptor.
std::string ReadBack(int fd) {
  std::string text;
  ::lseek(fd, 0, SEEK_SET);
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

// The exit status of a child that could not drop to the unprivileged user.
constexpr int kCannotDrop = 125;

// Runs the program to its end with standard input from a file or /dev/null. A limit of 0 means no
// limit, and a null input or stdoutPath means none was given. The status is the exit code, 127 if
// the child could not be set up or the program not started, and -1 if a signal ended it.
RunResult RunProcess(const std::string& program, const std::vector<std::string>& args, std::uint64_t limitBytes,
                     bool bOneProcessor, const std::string* input, bool bUnprivileged = false,
                     std::uint64_t fileSizeLimit = 0, const char* stdoutPath = nullptr) {
  // The argument array holds pointers into these strings, so the vector must not change once they
  // are taken. Both are built before the fork because the child may not allocate memory.
  std::vector<std::string> argvStore{program};
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  const int out = stdoutPath != nullptr ? ::open(stdoutPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)
                                         : ScratchFile();
  if (out < 0) throw std::runtime_error(std::string("open ") + stdoutPath);
  const int err = ScratchFile();
  int in = -1;
  // The whole input is in the file before the child starts, so nobody has to feed it meanwhile.
  // The child shares the file position, which must therefore go back to the start first.
  if (input != nullptr) {
    in = ScratchFile();
    if (::write(in, input->data(), input->size()) != static_cast<ssize_t>(input->size())) {
      throw std::runtime_error("write");
    }
    ::lseek(in, 0, SEEK_SET);
  }

  RunResult r;
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    const struct rlimit limit = {static_cast<rlim_t>(limitBytes), static_cast<rlim_t>(limitBytes)};
    const int stdinFd = in >= 0 ? in : ::open("/dev/null", O_RDONLY);
    if (stdinFd < 0 || ::dup2(stdinFd, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(127);
    if (limitBytes > 0 && ::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(127);
    // SIGXFSZ as a program finds it by default: it ends the program, unless the program
    // itself ignores it.
    const struct rlimit fsize = {static_cast<rlim_t>(fileSizeLimit), static_cast<rlim_t>(fileSizeLimit)};
    if (fileSizeLimit > 0 && (::signal(SIGXFSZ, SIG_DFL) == SIG_ERR || ::setrlimit(RLIMIT_FSIZE, &fsize) != 0)) {
      ::_exit(127);
    }
    // The order matters: once the user id is given up, the process may no longer change its
    // groups. The last check makes sure root is really gone. A caller that is not root runs the
    // program as itself.
    if (bUnprivileged && ::geteuid() == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(kUnprivilegedId) != 0 || ::setuid(kUnprivilegedId) != 0 ||
          ::geteuid() == 0) {
        ::_exit(kCannotDrop);
      }
    }
    cpu_set_t cpus;
    // Picks the first processor this process is allowed to use, since processor 0 may not be among
    // them: with 2 and 3 allowed, the child is tied to 2. The setting survives the exec.
    if (bOneProcessor && ::sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
      int first = 0;
      while (first < CPU_SETSIZE && !CPU_ISSET(first, &cpus)) ++first;
      CPU_ZERO(&cpus);
      CPU_SET(first, &cpus);
      if (::sched_setaffinity(0, sizeof cpus, &cpus) != 0) ::_exit(127);
    }
    ::execve(program.c_str(), argv.data(), environ);
    ::_exit(127);
  }
  if (pid > 0) {
    int st = 0;
    ::waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  if (in >= 0) ::close(in);
  // With a stdoutPath the output stays in that file and r.out is left empty.
  if (stdoutPath != nullptr) {
    ::close(out);
  } else {
    r.out = ReadBack(out);
  }
  r.err = ReadBack(err);
  return r;
}

}  // namespace

RunResult Run(const std::string& program, const std::vector<std::string>& args) {
  return RunProcess(program, args, 0, false, nullptr);
}

// Any caller but root runs the program directly. Root hands over the scratch tree, copies the
// program and drops to kUnprivilegedId in the child. Where one of these steps is not possible, the
// result carries the reason in skipped rather than a program's outcome.
RunResult RunUnprivileged(const std::string& program, const std::vector<std::string>& args) {
  if (::geteuid() != 0) return RunProcess(program, args, 0, false, nullptr);
  // The scratch tree becomes the user's, so that it may create and replace files there
  // as their owner would; the modes stay as the test set them.
  std::error_code ec;
  const fs::path here = fs::current_path();
  // Changes the owner of a symbolic link itself, not of the file it points to, which may lie
  // outside the scratch tree.
  const auto give = [](const fs::path& p) { return ::lchown(p.c_str(), kUnprivilegedId, kUnprivilegedId) == 0; };
  bool given = give(here);
  for (auto it = fs::recursive_directory_iterator(here, ec); given && !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    given = give(it->path());
  }
  RunResult r;
  if (!given || ec) {
    r.skipped = "cannot give the scratch folder to uid " + std::to_string(kUnprivilegedId) + ": " +
                (ec ? ec.message() : std::string(std::strerror(errno)));
    return r;
  }
  // The program runs from a copy in a folder anyone may enter: the build tree may lie
  // under a private home.
  char binDir[] = "/tmp/zimol-bin-XXXXXX";
  if (::mkdtemp(binDir) == nullptr || ::chmod(binDir, 0755) != 0) {
    r.skipped = std::string("cannot make a folder for the program: ") + std::strerror(errno);
    return r;
  }
  // Keeping the file name leaves the last part of argv[0] as it was.
  const fs::path copy = fs::path(binDir) / fs::path(program).filename();
  fs::copy_file(program, copy, ec);
  if (!ec) fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec, ec);
  if (!ec) r = RunProcess(copy.string(), args, 0, false, nullptr, true);
  fs::remove_all(binDir);
  if (ec) {
    r = RunResult{};
    r.skipped = "cannot copy the program where the user may run it: " + ec.message();
    return r;
  }
  // A program might end with 125 on its own account, so the code alone is not enough: a child that
  // fails to drop exits before the exec and has printed nothing.
  if (r.status == kCannotDrop && r.out.empty() && r.err.empty()) {
    r = RunResult{};
    r.skipped = "cannot drop from root to uid " + std::to_string(kUnprivilegedId) + " here";
  }
  return r;
}

// Standard input is always a pipe here, and standard output a pipe or a file. A separate process
// feeds the input, so the parent is free to drain the output; one process doing both could block
// on a full input pipe while the program blocks on a full output pipe.
RunResult RunWithPipes(const std::string& program, const std::vector<std::string>& args, const std::string& input,
                       bool bStdoutPipe, const RunSetting& setting) {
  std::vector<std::string> argvStore{program};
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The environment, each variable the setting gives in place of one of the same name.
  std::vector<std::string> envStore = setting.env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view var(*e);
    // Compares names up to and including the equals sign, so that "A=1" replaces "A=5" but leaves
    // "AB=5" alone. Each entry of setting.env must contain an equals sign: without one, eq + 1
    // comes round to 0 and the empty prefixes match every variable.
    const bool replaced = std::any_of(setting.env.begin(), setting.env.end(), [&](const std::string& s) {
      const std::size_t eq = s.find('=');
      return var.substr(0, eq + 1) == std::string_view(s).substr(0, eq + 1);
    });
    if (!replaced) envStore.emplace_back(var);
  }
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  const struct rlimit fsize = {static_cast<rlim_t>(setting.fileSizeLimit), static_cast<rlim_t>(setting.fileSizeLimit)};
  // The limit is one more than the highest descriptor number allowed: 8 leaves the program 3 to 7
  // beside its standard three.
  const struct rlimit files = {static_cast<rlim_t>(setting.openFiles), static_cast<rlim_t>(setting.openFiles)};
  int in[2];
  int out[2] = {-1, -1};
  if (::pipe2(in, O_CLOEXEC) != 0 || (bStdoutPipe && ::pipe2(out, O_CLOEXEC) != 0)) throw std::runtime_error("pipe");
  const int outFile = bStdoutPipe ? -1 : ScratchFile();
  const int err = ScratchFile();
  std::fflush(stdout);
  const pid_t writer = ::fork();
  if (writer == 0) {
    ::close(in[0]);
    // A pipe may take only part of a write, so this goes on from where the last one stopped. The
    // writer has closed its own reading end, so once the program is gone a write fails instead of
    // waiting forever. Its exit status is not looked at.
    std::size_t done = 0;
    while (done < input.size()) {
      const ssize_t n = ::write(in[1], input.data() + done, input.size() - done);
      if (n <= 0) ::_exit(n < 0 && errno == EPIPE ? 0 : 1);
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  RunResult r;
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::dup2(in[0], 0) < 0 || ::dup2(bStdoutPipe ? out[1] : outFile, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(127);
    if (setting.fileSizeLimit > 0 && (::signal(SIGXFSZ, SIG_DFL) == SIG_ERR || ::setrlimit(RLIMIT_FSIZE, &fsize) != 0)) {
      ::_exit(127);
    }
    // Under a limit on descriptors, the program has only its three: none of the test's.
    if (setting.openFiles > 0 && (::close_range(3, ~0u, 0) != 0 || ::setrlimit(RLIMIT_NOFILE, &files) != 0)) {
      ::_exit(127);
    }
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(in[1]);
  // The parent has to close its writing end first, or the read would never see the end of the
  // output. The writer process inherited a copy too, so the end comes only after both it and the
  // program have finished.
  if (bStdoutPipe) {
    ::close(out[1]);
    char buf[65536];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  ::waitpid(writer, nullptr, 0);
  if (!bStdoutPipe) r.out = ReadBack(outFile);
  r.err = ReadBack(err);
  return r;
}

// The limit holds for each file the program writes, including the ones that catch its output here.
// Going over it raises SIGXFSZ and gives status -1; a program that ignores the signal sees its
// write fail instead.
RunResult RunWithFileSizeLimit(const std::string& program, const std::vector<std::string>& args,
                               std::uint64_t limitBytes) {
  return RunProcess(program, args, 0, false, nullptr, false, limitBytes);
}

// The file is created or emptied before the program starts, and r.out stays empty.
RunResult RunWithStdoutTo(const std::string& program, const std::vector<std::string>& args,
                          const std::string& stdoutPath) {
  return RunProcess(program, args, 0, false, nullptr, false, 0, stdoutPath.c_str());
}

// The program finds a regular file on standard input, which it can seek in; RunWithPipes gives it
// a pipe, which it cannot.
RunResult RunWithInput(const std::string& program, const std::vector<std::string>& args, const std::string& input) {
  return RunProcess(program, args, 0, false, &input);
}

// Either stream can be a terminal or a file, independently of the other. Two terminals are read in
// turn as data arrives, so that the program cannot get stuck on one while the parent waits on the
// other.
RunResult RunOnTerminal(const std::string& program, const std::vector<std::string>& args, bool stdoutOnTerminal,
                        bool stderrOnTerminal) {
  std::vector<std::string> argvStore{program};
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  // For standard output and standard error: the descriptor the child gets, and where
  // the parent reads what it wrote (a terminal's other side, or the file).
  int child[2] = {-1, -1};
  int readBack[2] = {-1, -1};
  const bool onTerminal[2] = {stdoutOnTerminal, stderrOnTerminal};
  for (int i = 0; i < 2; ++i) {
    if (onTerminal[i]) {
      // Raw mode turns off output processing, so a newline arrives as written and not as carriage
      // return plus newline.
      termios raw{};
      ::cfmakeraw(&raw);
      winsize size{24, 80, 0, 0};
      if (::openpty(&readBack[i], &child[i], nullptr, &raw, &size) != 0) throw std::runtime_error("openpty");
    } else {
      child[i] = ScratchFile();
    }
  }
  RunResult r;
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    if (in < 0 || ::dup2(in, 0) < 0 || ::dup2(child[0], 1) < 0 || ::dup2(child[1], 2) < 0) ::_exit(127);
    ::execve(program.c_str(), argv.data(), environ);
    ::_exit(127);
  }
  std::string* text[2] = {&r.out, &r.err};
  for (int i = 0; i < 2; ++i) {
    // While the parent held this side open, the terminal would never report that the program had
    // finished.
    if (onTerminal[i]) ::close(child[i]);
  }
  // A terminal's other side reads until the program has closed its side (EIO).
  for (;;) {
    // Only open terminals are polled, so a slot's number need not be the stream's. With only
    // standard error on a terminal, slot 0 has which[0] = 1, and its text goes to r.err.
    pollfd fds[2];
    nfds_t n = 0;
    int which[2];
    for (int i = 0; i < 2; ++i) {
      if (readBack[i] >= 0) {
        fds[n] = {readBack[i], POLLIN, 0};
        which[n++] = i;
      }
    }
    if (n == 0) break;
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t k = 0; k < n; ++k) {
      // Any event leads to a read, a hang-up included, so output still waiting after the program
      // ends is collected. The stream is dropped only when the read itself finds the end.
      if (fds[k].revents == 0) continue;
      char buf[4096];
      const ssize_t got = ::read(fds[k].fd, buf, sizeof buf);
      if (got > 0) {
        text[which[k]]->append(buf, static_cast<std::size_t>(got));
      } else if (got < 0 && errno == EINTR) {
        continue;
      } else {
        ::close(readBack[which[k]]);
        readBack[which[k]] = -1;
      }
    }
  }
  // Waiting comes after the draining: a program blocked on a full terminal would never exit.
  if (pid > 0) {
    int st = 0;
    ::waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  for (int i = 0; i < 2; ++i) {
    if (!onTerminal[i]) *text[i] = ReadBack(child[i]);
  }
  return r;
}

// The limit is on address space, so reserved mappings and thread stacks count even if never
// touched.
RunResult RunWithMemoryLimit(const std::string& program, const std::vector<std::string>& args,
                             std::uint64_t limitBytes, bool bOneProcessor) {
  return RunProcess(program, args, limitBytes, bOneProcessor, nullptr);
}

// Keys are relative to base, not root: with root /a/b and base /a, the file /a/b/c is "b/c". The
// root has no entry of its own.
Tree Snapshot(const fs::path& root, const fs::path& base) {
  Tree t;
  for (const auto& de : fs::recursive_directory_iterator(root)) {
    const std::string key = de.path().lexically_relative(base).generic_string();
    // Links are tested first because is_directory follows them and would record a link to a folder
    // as a folder.
    if (de.is_symlink()) {
      t[key] = "-> " + fs::read_symlink(de.path()).string();
    } else if (de.is_directory()) {
      t[key] = "<dir>";
    } else {
      t[key] = ReadFile(de.path());
    }
  }
  return t;
}

// Filters only when the environment variable says "hidden"; otherwise the tree comes back whole.
// Just the last part of a path counts, so an entry inside a folder named that way is kept.
Tree WithoutHiddenLeftovers(Tree tree) {
  const char* ways = std::getenv("ZIMOL_NEW_FILES");
  if (ways == nullptr || std::string_view(ways) != "hidden") return tree;
  for (auto it = tree.begin(); it != tree.end();) {
    const std::string leaf = fs::path(it->first).filename().string();
    it = leaf.rfind(".zimol-", 0) == 0 ? tree.erase(it) : std::next(it);
  }
  return tree;
}

// Runs fn in a forked copy of this process, with no exec, so it sees the memory as it stands but
// its changes are lost. Returns 0 when fn comes back, and -1 if the fork failed or a signal ended
// the child.
int InChild(const std::function<void()>& fn, const fs::path& stdoutPath) {
  // Text still buffered here would be copied into the child and flushed there into its output
  // file.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::dup2(fd, 1) < 0) ::_exit(127);
    ::close(fd);
    // With so small a buffer, longer output reaches the file while fn is still running and not
    // only at the final flush.
    static char s_achBuffer[512];
    std::setvbuf(stdout, s_achBuffer, _IOFBF, sizeof s_achBuffer);
    fn();
    std::fflush(nullptr);
    ::_exit(0);
  }
  if (pid < 0) return -1;
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// dup takes the lowest free number, so comparing two calls shows whether a descriptor was left
// open in between: with 0 to 4 open it returns 5, and 6 once another stays open. Descriptor 0 must
// be open, otherwise the result is -1.
int LowestFreeDescriptor() {
  const int fd = ::dup(0);
  if (fd >= 0) ::close(fd);
  return fd;
}

// A file that cannot be opened gives an empty string, just like an empty file.
Bytes ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

void WriteManyEmptyFiles(const fs::path& root, int folders, int each) {
  char name[64];
  for (int d = 0; d < folders; ++d) {
    std::snprintf(name, sizeof name, "d%03d", d);
    fs::create_directories(root / name);
    for (int f = 0; f < each; ++f) {
      // Numbers run on across folders: with each = 3, d000 holds 0 to 2 and d001 holds 3 to 5, so
      // no file name occurs twice.
      std::snprintf(name, sizeof name, "d%03d/file-with-a-longer-name-%05d.txt", d, d * each + f);
      WriteFile(root / name, "");
    }
  }
}

// Does not follow links, so a link whose target is gone still counts as existing.
bool Exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

std::string InfoBlock(std::string_view name, unsigned version, unsigned product, unsigned long files,
                      std::string_view productName, std::string_view desc) {
  std::ostringstream s;
  s << "Archive Information:\n"
    << "       Archive Name: " << name << "\n"
    << "    Archive Version: " << version << "\n"
    << "     Product Number: " << product << "\n"
    << "        Total Files: " << files << "\n"
    << "       Product Name: " << productName << "\n"
    << "        Description: " << desc << "\n";
  return s.str();
}

namespace {
// Low byte first whatever the host's order: 0xBEEF is stored as EF BE. The bytes must already
// exist in b.
void Put16(Bytes& b, std::size_t pos, std::uint16_t v) {
  b[pos] = static_cast<char>(v & 0xFF);
  b[pos + 1] = static_cast<char>(v >> 8);
}
void Put32(Bytes& b, std::size_t pos, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[pos + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
// Replaces as many bytes as it writes, so b keeps its length and later fields stay in place.
// Longer text is cut at width and then has no terminating zero; after shorter text the zeros
// already there remain.
void PutText(Bytes& b, std::size_t pos, std::size_t width, const std::string& s) {
  b.replace(pos, std::min(width, s.size()), s.substr(0, width));
}
}  // namespace

// Lays out a 368-byte header, a 272-byte record for each member, then the data. Offsets count from
// the start of the data: members of 10 and 5 bytes get offsets 0 and 10, their data starts at 912,
// and the archive is 927 bytes long.
Bytes BuildArchive(const ArchiveSpec& layout) {
  const std::size_t n = layout.members.size();
  Bytes b(368 + 272 * n, '\0');
  Put16(b, 0, layout.signature);
  // A count given in the layout changes this field only; the table still has one record for each
  // member. A negative value means the true count.
  Put32(b, 4, static_cast<std::uint32_t>(layout.files >= 0 ? layout.files : static_cast<std::int64_t>(n)));
  Put16(b, 8, layout.version);
  Put16(b, 10, layout.product);
  PutText(b, 12, 50, layout.archiveName);
  PutText(b, 62, 50, layout.productName);
  PutText(b, 112, 255, layout.desc);
  std::uint32_t next = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const MemberSpec& m = layout.members[i];
    const std::size_t rec = 368 + 272 * i;
    PutText(b, rec, 260, m.name);
    Put16(b, rec + 260, m.fileId);
    const auto off = static_cast<std::uint32_t>(m.offset >= 0 ? m.offset : next);
    const auto size = static_cast<std::uint32_t>(m.size >= 0 ? m.size : static_cast<std::int64_t>(m.data.size()));
    Put32(b, rec + 264, off);
    Put32(b, rec + 268, size);
    // Goes on from the offset just recorded, by the real data length and not the recorded size.
    // After a one-byte member placed at 100000, the next would get 100001, so a member following a
    // false offset needs its own.
    next = off + static_cast<std::uint32_t>(m.data.size());
  }
  // The data is joined in member order whatever the offsets say, so a false offset moves no bytes.
  for (const MemberSpec& m : layout.members) b += m.data;
  return b;
}

// The casts keep bytes from 0x80 up from turning negative where char is signed. A position past
// the end throws.
std::uint16_t U16At(const Bytes& b, std::size_t pos) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b.at(pos)) |
                                    (static_cast<unsigned char>(b.at(pos + 1)) << 8));
}
// Starts at the highest byte and shifts it up: 78 56 34 12 gives 0x12, 0x1234, 0x123456 and then
// 0x12345678.
std::uint32_t U32At(const Bytes& b, std::size_t pos) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b.at(pos + static_cast<std::size_t>(i)));
  return v;
}

// Looks for a file that yields fewer bytes than its stat size promises, as sysfs files do when
// they report a whole page for a short text. Returns an empty string if none of the candidates
// serves here.
std::string ShrinkingFile() {
  for (const char* path : {"/sys/devices/system/cpu/online", "/sys/kernel/mm/transparent_hugepage/enabled",
                           "/sys/power/state"}) {
    struct stat st {};
    if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const Bytes content = ReadFile(path);
    if (!content.empty() && content.size() < static_cast<std::size_t>(st.st_size)) return path;
  }
  return "";
}

// Growing an empty file leaves a hole that reads as zeros, so even more than 4 GiB takes up almost
// no disk space where the file system supports it. Removing the old file first makes sure no
// earlier content remains.
void MakeSparse(const std::filesystem::path& p, std::uint64_t size) {
  std::filesystem::remove(p);
  std::ofstream(p).close();
  std::filesystem::resize_file(p, size);
}

std::string WriterAdded(std::string_view name, std::uint64_t size) {
  return "File Name: " + std::string(name) + "\n     Size: " + std::to_string(size) + "\n";
}

std::string WriterClosing(std::string_view archive, unsigned version, unsigned product, unsigned long files,
                          std::string_view productName, std::string_view desc) {
  return "Writting Archive... \n    Total Files: " + std::to_string(files) + "\nFile Header written.\n" +
         InfoBlock(archive, version, product, files, productName, desc);
}

// Does not throw: on failure the reason is in error_ and mounted_ stays false, which makes
// MakeReadOnly return false and the destructor do nothing.
TmpfsMount::TmpfsMount(const fs::path& at, const std::string& options) : at_(at) {
  if (::geteuid() != 0) {
    error_ = "only root can mount a file system of its own";
  } else if (::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    error_ = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
  } else {
    mounted_ = true;
  }
}

TmpfsMount::~TmpfsMount() {
  // Detaches the mount even while something in it is in use. It has to be gone before the scratch
  // folder is deleted, since a mount point cannot be removed.
  if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
}

// Files that should be in the mount must be written before this call.
bool TmpfsMount::MakeReadOnly() {
  return mounted_ && ::mount("tmpfs", at_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

// The steps run later, after this function has returned, so they hold their own copies of the
// text. Their paths are relative to the folder current at that time. Permission bits alone do not
// hold root back.
std::vector<UnwritableArchive> UnwritableArchives() {
  namespace p = std::filesystem;
  const std::string earlier = "an earlier archive, which must stay whole";
  return {
      {"ReadOnlyArchive", "out.zim", nullptr, false, true, "Permission denied",
       [=] {
         WriteFile("out.zim", earlier);
         p::permissions("out.zim", p::perms::owner_read | p::perms::group_read | p::perms::others_read);
       }},
      {"ReadOnlyArchiveThroughLink", "link.zim", nullptr, false, true, "Permission denied",
       [=] {
         p::create_directory("real");
         WriteFile("real/out.zim", earlier);
         p::permissions("real/out.zim", p::perms::owner_read);
         p::create_symlink("real/out.zim", "link.zim");
       }},
      {"FolderTakesNoNewFile", "ro/out.zim", nullptr, false, false, "Permission denied",
       [=] {
         p::create_directory("ro");
         WriteFile("ro/out.zim", earlier);
         // Without write permission the folder takes no new names and gives none up, while the
         // archive in it keeps its own mode.
         p::permissions("ro", p::perms::owner_read | p::perms::owner_exec | p::perms::group_read |
                                  p::perms::group_exec | p::perms::others_read | p::perms::others_exec);
       }},
      {"ReadOnlyFileSystem", "small/out.zim", "size=64k", true, false, "Read-only file system",
       [=] { WriteFile("small/out.zim", earlier); }},
      // The root folder and the earlier archive take both inodes there are.
      {"NoFreeInode", "small/out.zim", "size=1m,nr_inodes=2", false, false, "No space left on device",
       [=] { WriteFile("small/out.zim", earlier); }},
  };
}

void PrintTo(const UnwritableArchive& c, std::ostream* os) { *os << c.label; }

}  // namespace zt
