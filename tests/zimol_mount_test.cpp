// zimol mount and zimol umount, mounted for real through FUSE in a scratch folder: the
// tree and every byte against what zimol extract writes, the names left out, writes
// refused, a member at the 4 GiB edge, an archive cut short under the mount, and the
// ways a mount ends. A test that cannot mount fails and says why: these machines have
// /dev/fuse, and a mount that silently does not happen proves nothing.
#include <signal.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zt::ArchiveSpec;
using zt::Bytes;
using zt::MemberSpec;

// True when a zimol mount stands at the absolute path `where`.
bool IsMounted(const fs::path& where) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, dev, root, point, rest;
    fields >> id >> parent >> dev >> root >> point;
    if (point == where.string() && line.find(" - fuse.zimol ") != std::string::npos) return true;
  }
  return false;
}

// The command line of the process at `proc`; empty once it is gone.
std::string CmdlineOf(const fs::path& proc) {
  const int fd = ::open((proc / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

Bytes RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  Bytes b(n, '\0');
  for (char& c : b) c = static_cast<char>(gen());
  return b;
}

// What reading a whole file gives: its bytes, or the errno of the read that failed.
struct ReadBack {
  Bytes data;
  int error = 0;
};
ReadBack ReadWhole(const fs::path& p) {
  ReadBack r;
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    r.error = errno;
    return r;
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      r.error = errno;
      break;
    }
    if (n == 0) break;
    r.data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return r;
}

// A scratch folder with an archive mounted in it: every mount made is undone, and every
// server started is ended, whatever the test did.
class MountTest : public zt::ScratchDir {
 protected:
  void TearDown() override {
    for (const fs::path& p : points_) {
      if (IsMounted(p)) ::umount2(p.c_str(), MNT_DETACH);
    }
    for (const pid_t pid : std::vector<pid_t>(servers_)) {
      if (Ended(pid, 2s) < -1) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
    zt::ScratchDir::TearDown();
  }

  // Mounts `archive` on a new folder `point` with `zimol mount -f`, served by a child
  // this test holds, and waits for the mount to answer. Fails the test, with zimol's
  // words, when it does not.
  pid_t MountForeground(const std::string& archive, const std::string& point,
                        const std::vector<std::string>& more = {}) {
    return MountForeground(std::vector<std::string>{archive}, point, more);
  }
  // The same of several archives, over one another in order.
  pid_t MountForeground(const std::vector<std::string>& archives, const std::string& point,
                        const std::vector<std::string>& more = {}) {
    fs::create_directory(point);
    const fs::path where = fs::absolute(point);
    points_.push_back(where);
    std::vector<std::string> words{ZIMOL_PATH, "mount", "-f"};
    words.insert(words.end(), more.begin(), more.end());
    words.insert(words.end(), archives.begin(), archives.end());
    words.push_back(point);
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const std::string errPath = (dir_ / ("mount-" + point + ".err")).string();
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int null = ::open("/dev/null", O_RDWR);
      if (err < 0 || null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(127);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    servers_.push_back(pid);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!IsMounted(where)) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        servers_.pop_back();
        ADD_FAILURE() << "zimol mount ended (status " << status << ") without mounting: " << zt::ReadFile(errPath)
                      << (::access("/dev/fuse", R_OK | W_OK) != 0 ? "(/dev/fuse cannot be opened here)" : "");
        return -1;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "no mount on " << point << " after 10 s: " << zt::ReadFile(errPath);
        return pid;
      }
      std::this_thread::sleep_for(1ms);
    }
    // The mount is there; its first answer comes once the server has shaken hands.
    struct stat st {};
    EXPECT_EQ(::stat(point.c_str(), &st), 0) << std::strerror(errno);
    return pid;
  }

  // What `zimol mount -f` wrote on standard error for `point`.
  std::string MountErrors(const std::string& point) const {
    return zt::ReadFile(dir_ / ("mount-" + point + ".err"));
  }

  // Waits up to `wait` for a server to end: its exit status, -1 when it did not exit
  // normally, or -2 while it runs on.
  int Ended(pid_t pid, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      int status = 0;
      const pid_t got = ::waitpid(pid, &status, WNOHANG);
      if (got == pid || got < 0) {
        std::erase(servers_, pid);
        return got == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      if (std::chrono::steady_clock::now() > deadline) return -2;
      std::this_thread::sleep_for(2ms);
    }
  }

  std::vector<fs::path> points_;
  std::vector<pid_t> servers_;
};

// --- The tree and its bytes, against extract -------------------------------------------

struct TreeCase {
  const char* label;
  std::function<Bytes()> archive;
  // What zimol mount says on standard error, line by line, in table order.
  std::string errors;
};

ArchiveSpec Members(std::vector<MemberSpec> members) {
  ArchiveSpec a;
  a.members = std::move(members);
  return a;
}

const std::vector<TreeCase>& TreeCases() {
  static const std::vector<TreeCase> cases = {
      {"Nested",
       [] {
         return zt::BuildArchive(Members({{"top.txt", "top\n"},
                                          {"a/b/c.bin", RandomBytes(70000, 1)},
                                          {"a/empty", ""},
                                          {"a/b/d/e", RandomBytes(4097, 2)},
                                          {"z", RandomBytes(300000, 3)}}));
       },
       ""},
      // Small files, read one after another as a listing gives them, of every size up to
      // past the largest that goes to the kernel ahead of its read.
      {"ManySmallFiles",
       [] {
         std::vector<MemberSpec> members;
         std::mt19937 gen(5);
         for (int i = 0; i < 400; ++i) {
           const std::size_t size = i % 50 == 7 ? 70000 + gen() % 5000 : gen() % 9000;
           members.push_back({"d" + std::to_string(i % 3) + "/f" + std::to_string(i), RandomBytes(size, 100 + i)});
         }
         return zt::BuildArchive(Members(members));
       },
       ""},
      {"BackslashNames",
       [] {
         return zt::BuildArchive(Members({{"dir\\sub\\one", "1"}, {"dir\\two", "22"}, {"dir/sub\\three", "333"}}));
       },
       ""},
      // The last of the names that reach one file wins.
      {"RepeatedNames",
       [] {
         return zt::BuildArchive(
             Members({{"x", "first"}, {"d/y", "one"}, {"x", "second"}, {"d\\y", "two"}, {"./d//y", "three"}}));
       },
       ""},
      {"RefusedNames",
       [] {
         return zt::BuildArchive(Members({{"/abs", "a"},
                                          {"ok", "kept"},
                                          {"up/../../x", "b"},
                                          {"C:drive", "c"},
                                          {"/\x01" "ctl\x9b", "d"},
                                          {"\x01/ctl\x9b", "shown as it is"},
                                          {"folder/", "e"},
                                          {"folder/.", "f"}}));
       },
       "zimol: /abs: left out: an absolute name\n"
       "zimol: up/../../x: left out: a name with a '..' component\n"
       "zimol: C:drive: left out: a name with a drive\n"
       "zimol: /\\001ctl\\233: left out: an absolute name\n"
       "zimol: folder/: left out: a name that ends in a separator\n"
       "zimol: folder/.: left out: a name that names a folder\n"},
      // A file in the way of a folder, and a folder in the way of a file.
      {"FilesAndFoldersInTheWay",
       [] { return zt::BuildArchive(Members({{"a", "file a"}, {"a/b", "x"}, {"c/d", "in c"}, {"c", "file c"}})); },
       "zimol: a/b: left out: 'a' on its path is not a folder\n"
       "zimol: c: left out: a folder of that name is there\n"},
      {"DataPastTheEnd",
       [] {
         ArchiveSpec a = Members({{"kept", "kept"}, {"gone/far", "x"}, {"kept", "y"}});
         a.members[1].offset = 1000;
         a.members[2].size = 100;
         return zt::BuildArchive(a);
       },
       "zimol: gone/far: left out: its data runs past the end of the archive\n"
       "zimol: kept: left out: its data runs past the end of the archive\n"},
      // The header counts five members, the file holds two; the data area lies where the
      // table of five would end, past the end of the file, so only a member of no bytes
      // is there (offsets that 32 bits would bring round into the file lie past 4 GiB).
      {"TableCutShort",
       [] {
         ArchiveSpec a = Members({{"one", "1"}, {"empty", ""}, {"two", "2", 1, (std::int64_t{1} << 32) - 272 * 3}});
         a.files = 5;
         return zt::BuildArchive(a);
       },
       "zimol: one: left out: its data runs past the end of the archive\n"
       "zimol: two: left out: its data runs past the end of the archive\n"
       "zimol: t.zim: the file table is cut short: 3 of 5 members there\n"},
      // Positions past 4 GiB are past the end, where 32 bits of them would come round into
      // the file; a member of no bytes is shown up to the last 32-bit position.
      {"DataPastFourGiB",
       [] {
         constexpr std::int64_t kFourGiB = std::int64_t{1} << 32;
         constexpr std::int64_t kDataStart = 368 + 272 * 4;
         return zt::BuildArchive(Members({{"kept", "kept"},
                                          {"wrap", std::string(600, 'w'), 1, 0xFFFFFF00, 512},
                                          {"zero", "", 1, kFourGiB - kDataStart, 0},
                                          {"last", "", 1, kFourGiB - 1 - kDataStart, 0}}));
       },
       "zimol: wrap: left out: its data runs past the end of the archive\n"
       "zimol: zero: left out: its data runs past the end of the archive\n"},
  };
  return cases;
}

class MountTreeTest : public MountTest, public ::testing::WithParamInterface<TreeCase> {};

TEST_P(MountTreeTest, ShowsWhatExtractWrites) {
  const TreeCase& c = GetParam();
  zt::WriteFile("t.zim", c.archive());
  fs::create_directory("out");
  const zt::RunResult x = zt::Run(ZIMOL_PATH, {"extract", "-C", "out", "t.zim"});
  ASSERT_NE(x.status, 2) << x.err;
  if (MountForeground("t.zim", "m") < 0) return;
  EXPECT_EQ(MountErrors("m"), c.errors);
  EXPECT_EQ(zt::Snapshot("m", "m"), zt::Snapshot("out", "out"));

  struct stat archive {};
  ASSERT_EQ(::stat("t.zim", &archive), 0);
  for (const auto& de : fs::recursive_directory_iterator("m")) {
    struct stat st {};
    ASSERT_EQ(::lstat(de.path().c_str(), &st), 0) << de.path();
    EXPECT_EQ(st.st_mode, de.is_directory() ? (S_IFDIR | 0555u) : (S_IFREG | 0444u)) << de.path();
    EXPECT_EQ(st.st_uid, ::getuid()) << de.path();
    EXPECT_EQ(st.st_gid, ::getgid()) << de.path();
    EXPECT_EQ(st.st_mtim.tv_sec, archive.st_mtim.tv_sec) << de.path();
    EXPECT_EQ(st.st_mtim.tv_nsec, archive.st_mtim.tv_nsec) << de.path();
  }
}

INSTANTIATE_TEST_SUITE_P(Archives, MountTreeTest, ::testing::ValuesIn(TreeCases()),
                         [](const ::testing::TestParamInfo<TreeCase>& info) { return std::string(info.param.label); });

// With --charset the mount shows the names converted from the archive's code page, as
// extract writes them with the same option.
TEST_F(MountTest, NamesInTheArchivesCodePage) {
  zt::ArchiveSpec a;
  a.members = {{"CAF\x90.TXT", "cafe"}, {"DIR\\\x81" "BER", "uber"}, {"cut\x82", "x"}};
  zt::WriteFile("t.zim", zt::BuildArchive(a));
  fs::create_directory("out");
  const zt::RunResult x = zt::Run(ZIMOL_PATH, {"extract", "--charset", "CP850", "-C", "out", "t.zim"});
  ASSERT_EQ(x.status, 0) << x.err;
  if (MountForeground("t.zim", "m", {"--charset", "CP850"}) < 0) return;
  EXPECT_EQ(zt::Snapshot("m", "m"), zt::Snapshot("out", "out"));
  EXPECT_TRUE(zt::Exists("m/CAF\xC3\x89.TXT"));
  EXPECT_TRUE(zt::Exists("m/DIR/\xC3\xBC" "BER"));
}

// With --transform the mount shows the names extract writes with the same expressions,
// and leaves out in the same words a name they make unsafe or empty.
TEST_F(MountTest, NamesTransformed) {
  zt::WriteFile("t.zim", zt::BuildArchive(Members({{"a/one", "1"}, {"a/two", "22"}, {"b/three", "333"}, {"c", "4"}})));
  const std::vector<std::string> transforms = {"-s", "s,^a/,x/,", "--transform", "s,^b,..,;s,^c$,,"};
  fs::create_directory("out");
  std::vector<std::string> args = {"extract", "-C", "out"};
  args.insert(args.end(), transforms.begin(), transforms.end());
  args.push_back("t.zim");
  const zt::RunResult x = zt::Run(ZIMOL_PATH, args);
  EXPECT_EQ(x.status, 1);
  EXPECT_EQ(x.err, "zimol: ../three: refused: a name with a '..' component\nzimol: c: refused: an empty name\n");
  if (MountForeground("t.zim", "m", transforms) < 0) return;
  EXPECT_EQ(MountErrors("m"), "zimol: ../three: left out: a name with a '..' component\nzimol: c: left out: an empty name\n");
  EXPECT_EQ(zt::Snapshot("m", "m"), zt::Snapshot("out", "out"));
  EXPECT_EQ(zt::Snapshot("m", "m"), (zt::Tree{{"x", "<dir>"}, {"x/one", "1"}, {"x/two", "22"}}));
}

// Every hostile archive of the fuzzing corpus: the mount shows what extract writes, and
// refuses what extract refuses, in the same words; it never ends early.
TEST_F(MountTest, HostileArchivesShowWhatExtractWrites) {
  const fs::path corpus = fs::path(ZIMOL_SOURCE_DIR) / "fuzz" / "corpus" / "fuzz_reader";
  std::vector<fs::path> inputs;
  for (const auto& de : fs::directory_iterator(corpus)) inputs.push_back(de.path());
  ASSERT_FALSE(inputs.empty()) << corpus;
  std::sort(inputs.begin(), inputs.end());
  int n = 0;
  for (const fs::path& input : inputs) {
    SCOPED_TRACE(input.filename().string());
    const std::string archive = "a" + std::to_string(n) + ".zim";
    const std::string out = "out" + std::to_string(n);
    const std::string point = "m" + std::to_string(n++);
    fs::copy_file(input, archive);
    fs::create_directory(out);
    const zt::RunResult x = zt::Run(ZIMOL_PATH, {"extract", "-C", out, archive});
    if (x.status == 2) {
      fs::create_directory(point);
      const zt::RunResult m = zt::Run(ZIMOL_PATH, {"mount", archive, point});
      EXPECT_EQ(m.status, 2);
      EXPECT_EQ(m.err, x.err);
      EXPECT_FALSE(IsMounted(fs::absolute(point)));
      continue;
    }
    const pid_t server = MountForeground(archive, point);
    if (server < 0) continue;
    EXPECT_EQ(zt::Snapshot(point, point), zt::Snapshot(out, out));
    EXPECT_EQ(::umount2(point.c_str(), 0), 0) << std::strerror(errno);
    EXPECT_EQ(Ended(server, 5s), 0);
  }
}

// --- Several archives over one another ----------------------------------------------------

// Sets an archive's times, so that what each node shows tells its archive.
void SetTimes(const std::string& path, std::time_t seconds) {
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << std::strerror(errno);
}

// Three archives over one another, a file turning into a folder and back, folders of
// several archives one folder, files replaced: the tree that extracting them in order
// into one folder writes, each file's bytes read from its own archive, which its times
// are of; each earlier file or folder a later one takes the place of is named.
TEST_F(MountTest, ArchivesOverOneAnotherShowWhatExtractingThemInOrderWrites) {
  const std::vector<std::vector<MemberSpec>> layers = {
      {{"x", "the file x of the first"},
       {"d/a", RandomBytes(70000, 31)},
       {"d/b", "b of the first"},
       {"keep", RandomBytes(5000, 32)},
       {"r", "r of the first"}},
      {{"x/y", RandomBytes(9000, 33)},
       {"x/z/w", "deep in the folder x"},
       {"d\\b", RandomBytes(300000, 34)},
       {"d/c", "c of the second"},
       {"r", "r of the second, longer than the first"},
       {"n/new", RandomBytes(4097, 35)}},
      {{"x", "the file x again, of the third"}, {"d/c", ""}, {"r", "r"}, {"r", "r of the third, the last"}},
  };
  const std::vector<std::string> names = {"a.zim", "b.zim", "c.zim"};
  fs::create_directory("out");
  for (std::size_t i = 0; i < layers.size(); ++i) {
    zt::WriteFile(names[i], zt::BuildArchive(Members(layers[i])));
    const zt::RunResult x = zt::Run(ZIMOL_PATH, {"extract", "-C", "out", names[i]});
    ASSERT_NE(x.status, 2) << x.err;
    SetTimes(names[i], 1000000000 + 1000 * static_cast<std::time_t>(i));
  }
  if (MountForeground(names, "m") < 0) return;
  EXPECT_EQ(MountErrors("m"),
            "zimol: a.zim: x: left out: b.zim has a folder of that name\n"
            "zimol: b.zim: x: left out: c.zim has a file of that name\n");
  const zt::Tree tree = zt::Snapshot("m", "m");
  EXPECT_EQ(tree, zt::Snapshot("out", "out"));
  EXPECT_EQ(tree.at("x"), "the file x again, of the third");
  EXPECT_EQ(tree.count("x/y"), 0u);
  // Each node shows its archive's times: a folder, those of the last that put anything in it.
  const std::vector<std::pair<const char*, std::time_t>> times = {
      {"m/keep", 1000000000}, {"m/d/a", 1000000000}, {"m/d/b", 1000001000}, {"m/n", 1000001000},
      {"m/x", 1000002000},    {"m/d", 1000002000},   {"m/r", 1000002000}};
  for (const auto& [path, seconds] : times) {
    struct stat st {};
    ASSERT_EQ(::stat(path, &st), 0) << path;
    EXPECT_EQ(st.st_mtim.tv_sec, seconds) << path;
  }
  // The figures of all three.
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs("m", &vfs), 0);
  std::uint64_t bytes = 0;
  for (const std::string& name : names) bytes += fs::file_size(name);
  EXPECT_EQ(vfs.f_blocks, (bytes + 4095) / 4096);
}

// With --versions each name more than one member held, in one archive or across them,
// shows every one of them beside it, in the order they came; a name whose file went
// under a later folder, and a file whose versions' name a member holds, show none.
TEST_F(MountTest, VersionsOfEachRepeatedName) {
  const std::vector<std::vector<MemberSpec>> layers = {
      {{"f", "f one"}, {"s/g", "g one"}, {"f", "f two"}, {"v", "v one"}, {"v", "v two"}, {"t", "t one"},
       {"t", "t two"}, {"t.versions", "a member of its own"}},
      {{"f", "f three"}, {"h", "only once"}, {"v/w", "v is a folder now"}},
      {{"f", "f four, the last"}, {"s\\g", "g two"}},
  };
  const std::vector<std::string> names = {"a.zim", "b.zim", "c.zim"};
  for (std::size_t i = 0; i < layers.size(); ++i) zt::WriteFile(names[i], zt::BuildArchive(Members(layers[i])));
  // Without --versions, only the tree.
  if (MountForeground(names, "plain") < 0) return;
  zt::Tree expected = zt::Snapshot("plain", "plain");
  EXPECT_EQ(expected.count("f.versions"), 0u);
  if (MountForeground(names, "m", {"--versions"}) < 0) return;
  EXPECT_EQ(MountErrors("m"),
            "zimol: a.zim: v: left out: b.zim has a folder of that name\n"
            "zimol: t: versions not shown: t.versions is there\n");
  expected["f.versions"] = "<dir>";
  expected["f.versions/1"] = "f one";
  expected["f.versions/2"] = "f two";
  expected["f.versions/3"] = "f three";
  expected["f.versions/4"] = "f four, the last";
  expected["s/g.versions"] = "<dir>";
  expected["s/g.versions/1"] = "g one";
  expected["s/g.versions/2"] = "g two";
  EXPECT_EQ(zt::Snapshot("m", "m"), expected);
  EXPECT_EQ(zt::ReadFile("m/t.versions"), "a member of its own");
  struct stat st {};
  ASSERT_EQ(::stat("m/f.versions/1", &st), 0);
  EXPECT_EQ(st.st_mode, S_IFREG | 0444u);
  errno = 0;
  EXPECT_EQ(::open("m/f.versions/new", O_WRONLY | O_CREAT, 0644), -1);
  EXPECT_EQ(errno, EROFS);
}

// One archive with --versions: its repeated names.
TEST_F(MountTest, VersionsWithinOneArchive) {
  zt::WriteFile("t.zim", zt::BuildArchive(Members({{"x", "first"}, {"d/y", "one"}, {"x", "second"}, {"d\\y", "two"},
                                                   {"./d//y", "three"}, {"z", "once"}})));
  if (MountForeground("t.zim", "m", {"--versions"}) < 0) return;
  EXPECT_EQ(MountErrors("m"), "");
  EXPECT_EQ(zt::Snapshot("m", "m"), (zt::Tree{{"x", "second"},
                                              {"d", "<dir>"},
                                              {"d/y", "three"},
                                              {"z", "once"},
                                              {"x.versions", "<dir>"},
                                              {"x.versions/1", "first"},
                                              {"x.versions/2", "second"},
                                              {"d/y.versions", "<dir>"},
                                              {"d/y.versions/1", "one"},
                                              {"d/y.versions/2", "two"},
                                              {"d/y.versions/3", "three"}}));
}

// --- Writes ---------------------------------------------------------------------------

TEST_F(MountTest, EveryChangeIsRefusedAsReadOnly) {
  zt::WriteFile("t.zim", zt::BuildArchive(Members({{"f", "data"}, {"d/g", "more"}})));
  if (MountForeground("t.zim", "m") < 0) return;
  struct Change {
    const char* what;
    std::function<int()> attempt;  // -1 with errno, as the system call
  };
  const std::vector<Change> changes = {
      {"open for writing", [] { return ::open("m/f", O_WRONLY); }},
      {"open for reading and writing", [] { return ::open("m/f", O_RDWR); }},
      {"create", [] { return ::open("m/new", O_WRONLY | O_CREAT, 0644); }},
      {"truncate", [] { return ::truncate("m/f", 0); }},
      {"mkdir", [] { return ::mkdir("m/e", 0755); }},
      {"unlink", [] { return ::unlink("m/f"); }},
      {"rmdir", [] { return ::rmdir("m/d"); }},
      {"rename", [] { return ::rename("m/f", "m/h"); }},
      {"rename into another folder", [] { return ::rename("m/f", "m/d/f"); }},
      {"link", [] { return ::link("m/f", "m/h"); }},
      {"symlink", [] { return ::symlink("f", "m/h"); }},
      {"mknod", [] { return ::mknod("m/fifo", S_IFIFO | 0644, 0); }},
      {"chmod", [] { return ::chmod("m/f", 0644); }},
      {"chown", [] { return ::chown("m/f", 0, 0); }},
      {"utimes", [] { return ::utimensat(AT_FDCWD, "m/f", nullptr, 0); }},
      {"setxattr", [] { return ::setxattr("m/f", "user.x", "1", 1, 0); }},
      {"removexattr", [] { return ::removexattr("m/f", "user.x"); }},
  };
  for (const Change& c : changes) {
    errno = 0;
    const int r = c.attempt();
    EXPECT_EQ(r, -1) << c.what;
    EXPECT_EQ(errno, EROFS) << c.what << ": " << std::strerror(errno);
    if (r >= 0) ::close(r);
  }
  EXPECT_EQ(zt::ReadFile("m/f"), "data");
  EXPECT_EQ(zt::Snapshot("m", "m").size(), 3u);
}

// Options given pass to the mount, and it stays read-only whatever they say.
TEST_F(MountTest, OptionsPassButTheMountStaysReadOnly) {
  zt::WriteFile("t.zim", zt::BuildArchive(Members({{"f", "data"}})));
  if (MountForeground("t.zim", "m", {"-o", "allow_other", "-o", "rw,fsname=mine"}) < 0) return;
  std::ifstream in("/proc/self/mountinfo");
  std::string line, ours;
  while (std::getline(in, line)) {
    if (line.find(" " + fs::absolute("m").string() + " ") != std::string::npos) ours = line;
  }
  EXPECT_NE(ours.find(" ro,"), std::string::npos) << ours;
  EXPECT_NE(ours.find("allow_other"), std::string::npos) << ours;
  EXPECT_NE(ours.find(" - fuse.zimol mine "), std::string::npos) << ours;
  errno = 0;
  EXPECT_EQ(::open("m/f", O_WRONLY), -1);
  EXPECT_EQ(errno, EROFS);
}

// uid= and gid= set the owner every file and folder shows, beside the options squashfuse
// takes too; reads and the read-only mount are as without them.
TEST_F(MountTest, OwnerAsAsked) {
  zt::WriteFile("t.zim", zt::BuildArchive(Members({{"d/f", "data"}, {"g", "more"}})));
  if (MountForeground("t.zim", "m", {"-o", "uid=1234,gid=5678", "-o", "allow_other,default_permissions,ro"}) < 0) {
    return;
  }
  for (const char* path : {"m", "m/d", "m/d/f", "m/g"}) {
    struct stat st {};
    ASSERT_EQ(::stat(path, &st), 0) << path << ": " << std::strerror(errno);
    EXPECT_EQ(st.st_uid, 1234u) << path;
    EXPECT_EQ(st.st_gid, 5678u) << path;
  }
  EXPECT_EQ(zt::ReadFile("m/d/f"), "data");
  std::ifstream in("/proc/self/mountinfo");
  std::string line, ours;
  while (std::getline(in, line)) {
    if (line.find(" " + fs::absolute("m").string() + " ") != std::string::npos) ours = line;
  }
  EXPECT_NE(ours.find(" ro,"), std::string::npos) << ours;
  EXPECT_NE(ours.find("allow_other"), std::string::npos) << ours;
  EXPECT_NE(ours.find("default_permissions"), std::string::npos) << ours;
  EXPECT_EQ(MountErrors("m"), "");
}

// --- Large archives ---------------------------------------------------------------------

// A sparse archive past 4 GiB: a member of almost 4 GiB, one that ends at the 4 GiB line,
// read through the mount byte for byte as extract writes it, and one across the line,
// which the file holds but no position of the format reaches: left out by both.
TEST_F(MountTest, MembersAtTheFourGiBEdge) {
  constexpr std::uint64_t kFourGiB = std::uint64_t{1} << 32;
  constexpr std::uint64_t kDataStart = 368 + 272 * 3;
  constexpr std::uint32_t kEdgeSize = 4096;
  const auto bigSize = static_cast<std::uint32_t>(kFourGiB - kEdgeSize - kDataStart);
  ArchiveSpec a;
  a.members = {{"zeros", ""}, {"edge", ""}, {"across", ""}};
  a.members[0].offset = 0;
  a.members[0].size = bigSize;
  a.members[1].offset = bigSize;
  a.members[1].size = kEdgeSize;
  a.members[2].offset = bigSize;
  a.members[2].size = 2 * kEdgeSize;
  const Bytes front = zt::BuildArchive(a);
  ASSERT_EQ(front.size(), kDataStart);
  const Bytes edge = RandomBytes(2 * kEdgeSize, 7);
  zt::MakeSparse("t.zim", kFourGiB + kEdgeSize);
  {
    std::fstream f("t.zim", std::ios::in | std::ios::out | std::ios::binary);
    f.write(front.data(), static_cast<std::streamsize>(front.size()));
    f.seekp(static_cast<std::streamoff>(kFourGiB - kEdgeSize));
    f.write(edge.data(), static_cast<std::streamsize>(edge.size()));
    ASSERT_TRUE(f.good());
  }
  fs::create_directory("out");
  const zt::RunResult x = zt::Run(ZIMOL_PATH, {"extract", "-C", "out", "t.zim", "edge", "across"});
  EXPECT_EQ(x.status, 1);
  EXPECT_EQ(x.err, "zimol: across: its data runs past the end of the archive\n");
  ASSERT_EQ(zt::ReadFile("out/edge"), edge.substr(0, kEdgeSize));
  EXPECT_FALSE(zt::Exists("out/across"));

  if (MountForeground("t.zim", "m") < 0) return;
  EXPECT_EQ(MountErrors("m"), "zimol: across: left out: its data runs past the end of the archive\n");
  EXPECT_EQ(fs::file_size("m/zeros"), bigSize);
  EXPECT_EQ(zt::ReadFile("m/edge"), edge.substr(0, kEdgeSize));
  EXPECT_FALSE(zt::Exists("m/across"));
  // The last bytes of the large one, read where they lie, just below the edge member.
  const int fd = ::open("m/zeros", O_RDONLY);
  ASSERT_GE(fd, 0);
  Bytes tail(8192, 'x');
  EXPECT_EQ(::pread(fd, tail.data(), tail.size(), static_cast<off_t>(bigSize - 100)), 100);
  EXPECT_EQ(tail.substr(0, 100), Bytes(100, '\0'));
  ::close(fd);
}

// --- An archive that changes under the mount ------------------------------------------

TEST_F(MountTest, ReadsPastAnArchiveCutShortFail) {
  const std::vector<Bytes> data = {RandomBytes(200000, 11), RandomBytes(200000, 12), RandomBytes(200000, 13)};
  zt::WriteFile("t.zim", zt::BuildArchive(Members({{"one", data[0]}, {"two", data[1]}, {"three", data[2]}})));
  if (MountForeground("t.zim", "m") < 0) return;
  EXPECT_EQ(ReadWhole("m/one").data, data[0]);
  // Cut in the middle of the second member.
  const std::uint64_t start = 368 + 272 * 3;
  fs::resize_file("t.zim", start + 200000 + 100000);
  EXPECT_EQ(ReadWhole("m/one").data, data[0]);
  for (const char* name : {"m/two", "m/three"}) {
    const ReadBack r = ReadWhole(name);
    EXPECT_EQ(r.error, EIO) << name << ": " << std::strerror(r.error);
    // Nothing but the archive's own bytes before the failure, never zeros in its place.
    EXPECT_EQ(r.data, data[name == std::string("m/two") ? 1 : 2].substr(0, r.data.size())) << name;
  }
  // The archive grown again: its bytes read again.
  {
    std::fstream f("t.zim", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(start + 400000));
    f.write(data[2].data(), static_cast<std::streamsize>(data[2].size()));
  }
  EXPECT_EQ(ReadWhole("m/three").data, data[2]);
  EXPECT_TRUE(IsMounted(fs::absolute("m")));
}

// Small files read ahead of their turn, then the archive cut short: every read gives the
// member's own bytes, or fails; the files past the cut that were never read fail.
TEST_F(MountTest, SmallFilesPastAnArchiveCutShortFail) {
  constexpr int kFiles = 300;
  constexpr std::size_t kSize = 1000;
  std::vector<MemberSpec> members;
  for (int i = 0; i < kFiles; ++i) members.push_back({"f" + std::to_string(i), RandomBytes(kSize, 300 + i)});
  zt::WriteFile("t.zim", zt::BuildArchive(Members(members)));
  if (MountForeground("t.zim", "m") < 0) return;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(ReadWhole("m/f" + std::to_string(i)).data, members[i].data);
  const std::uint64_t start = 368 + 272 * kFiles;
  fs::resize_file("t.zim", start + kSize * (kFiles / 2) + kSize / 2);
  int failed = 0;
  for (int i = 0; i < kFiles; ++i) {
    const ReadBack r = ReadWhole("m/f" + std::to_string(i));
    if (r.error != 0) {
      EXPECT_EQ(r.error, EIO) << i;
      EXPECT_GE(i, kFiles / 2) << "before the cut";
      ++failed;
    } else {
      EXPECT_EQ(r.data, members[i].data) << i;
    }
  }
  EXPECT_GE(failed, kFiles / 4);
  EXPECT_EQ(ReadWhole("m/f" + std::to_string(kFiles - 1)).error, EIO);
}

// --- Standard error ---------------------------------------------------------------------

// A mount that serves every read without fault says nothing: files read by name in the
// archive's order, each before the kernel has looked up the files after it (which the
// mount hands to the kernel ahead of their reads, and the kernel refuses), small and
// large, several times over, then unmounted.
TEST_F(MountTest, ReadsWithoutFaultSayNothing) {
  std::vector<MemberSpec> members;
  for (int i = 0; i < 120; ++i) {
    const std::size_t size = 8192 + 457 * static_cast<std::size_t>(i);
    members.push_back({"d/f" + std::to_string(1000 + i), RandomBytes(size, 400 + static_cast<unsigned>(i))});
  }
  members.push_back({"d/large", RandomBytes(24 << 20, 9)});
  members.push_back({"e/mid", RandomBytes(3 << 20, 10)});
  zt::WriteFile("t.zim", zt::BuildArchive(Members(members)));
  const pid_t server = MountForeground("t.zim", "m");
  if (server < 0) return;
  for (int round = 0; round < 3; ++round) {
    for (const MemberSpec& m : members) {
      const ReadBack r = ReadWhole("m/" + m.name);
      EXPECT_EQ(r.error, 0) << m.name << ": " << std::strerror(r.error);
      EXPECT_TRUE(r.data == m.data) << m.name << " in round " << round;
    }
  }
  const zt::RunResult u = zt::Run(ZIMOL_PATH, {"umount", "m"});
  EXPECT_EQ(u.status, 0) << u.err;
  EXPECT_EQ(Ended(server, 5s), 0);
  EXPECT_EQ(MountErrors("m"), "");
}

// --- How a mount ends -------------------------------------------------------------------

// The command returns once the mount answers, and zimol umount undoes it: the server is
// gone and no mount stays.
TEST_F(MountTest, MountReturnsOnceTheMountAnswers) {
  zt::WriteFile("t.zim", zt::BuildArchive(Members({{"a/b", "bee"}, {"c", "sea"}})));
  // A name of its own, to find the server by among the processes.
  const std::string point = "m" + std::to_string(::getpid());
  fs::create_directory(point);
  points_.push_back(fs::absolute(point));
  const zt::RunResult r = zt::Run(ZIMOL_PATH, {"mount", "t.zim", point});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  ASSERT_TRUE(IsMounted(fs::absolute(point)));
  EXPECT_EQ(zt::ReadFile(point + "/a/b"), "bee");
  EXPECT_EQ(zt::ReadFile(point + "/c"), "sea");

  const auto servers = [&] {
    int found = 0;
    // Processes come and go while they are looked at: one that is gone is not counted.
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const std::string cmdline = CmdlineOf(it->path());
      std::error_code linkEc;
      if (cmdline.find(std::string("mount") + '\0' + "t.zim" + '\0' + point + '\0') != std::string::npos &&
          fs::read_symlink(it->path() / "cwd", linkEc) == "/" && !linkEc) {
        ++found;
      }
    }
    return found;
  };
  EXPECT_EQ(servers(), 1);
  const zt::RunResult u = zt::Run(ZIMOL_PATH, {"umount", point});
  EXPECT_EQ(u.status, 0) << u.err;
  EXPECT_FALSE(IsMounted(fs::absolute(point)));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (servers() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(servers(), 0);
}

struct EndCase {
  const char* label;
  std::function<void(pid_t server)> end;
};

class MountEndTest : public MountTest, public ::testing::WithParamInterface<EndCase> {};

// However it is ended, with a reader at work, the server ends with status 0 and
// leaves no mount; the reader has had the right bytes up to then.
TEST_P(MountEndTest, EndsCleanlyWhileAReaderIsBusy) {
  const Bytes big = RandomBytes(8 << 20, 21);
  zt::WriteFile("t.zim", zt::BuildArchive(Members({{"big", big}})));
  const pid_t server = MountForeground("t.zim", "m");
  if (server < 0) return;
  const int fd = ::open("m/big", O_RDONLY);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  Bytes got(1 << 20, '\0');
  ASSERT_EQ(::read(fd, got.data(), got.size()), static_cast<ssize_t>(got.size()));
  EXPECT_EQ(got, big.substr(0, got.size()));

  GetParam().end(server);

  // Whatever the reader gets now is the member's bytes, or an error: never others.
  std::uint64_t at = got.size();
  for (;;) {
    const ssize_t n = ::read(fd, got.data(), got.size());
    if (n <= 0) break;
    EXPECT_EQ(got.substr(0, static_cast<std::size_t>(n)), big.substr(at, static_cast<std::size_t>(n)));
    at += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  EXPECT_EQ(Ended(server, 5s), 0);
  EXPECT_FALSE(IsMounted(fs::absolute("m")));
}

INSTANTIATE_TEST_SUITE_P(
    Ways, MountEndTest,
    ::testing::Values(
        EndCase{"Sigterm", [](pid_t server) { ::kill(server, SIGTERM); }},
        EndCase{"Sigint", [](pid_t server) { ::kill(server, SIGINT); }},
        // Busy, the plain unmount is refused and the mount serves on; detached, the reader
        // reads to the end and the server ends after it closes.
        EndCase{"UmountBusyThenDetached",
                [](pid_t) {
                  const zt::RunResult busy = zt::Run(ZIMOL_PATH, {"umount", "m"});
                  EXPECT_EQ(busy.status, 1);
                  EXPECT_EQ(busy.err, "zimol: cannot unmount m: Device or resource busy\n");
                  EXPECT_TRUE(IsMounted(fs::absolute("m")));
                  const zt::RunResult lazy = zt::Run(ZIMOL_PATH, {"umount", "-z", "m"});
                  EXPECT_EQ(lazy.status, 0) << lazy.err;
                  EXPECT_FALSE(IsMounted(fs::absolute("m")));
                }},
        EndCase{"Fusermount", [](pid_t) {
                  const zt::RunResult r = zt::Run("/usr/bin/fusermount3", {"-u", "-z", "m"});
                  EXPECT_EQ(r.status, 0) << r.err;
                }}),
    [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.label); });

// --- What the commands refuse -----------------------------------------------------------

struct RefusalCase {
  const char* label;
  std::vector<std::string> args;
  int status;
  // Empty: the words and status of `zimol extract` for the same archive, which refuses
  // the same archives.
  std::string err;
};

class MountRefusalTest : public MountTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(MountRefusalTest, SaysWhyAndMountsNothing) {
  const RefusalCase& c = GetParam();
  zt::WriteFile("t.zim", zt::BuildArchive(Members({{"f", "x"}})));
  zt::WriteFile("empty.zim", zt::BuildArchive(Members({})));
  zt::WriteFile("plain", "not an archive at all, but long enough to hold a header of 368 bytes" + Bytes(400, ' '));
  fs::create_directory("m");
  points_.push_back(fs::absolute("m"));
  const zt::RunResult r = zt::Run(ZIMOL_PATH, c.args);
  if (c.err.empty()) {
    const zt::RunResult x = zt::Run(ZIMOL_PATH, {"extract", "-C", "m", c.args.at(c.args.size() - 2)});
    EXPECT_EQ(x.status, 2) << x.err;
    EXPECT_NE(x.err, "");
    EXPECT_EQ(r.status, x.status);
    EXPECT_EQ(r.err, x.err);
  } else {
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_FALSE(IsMounted(fs::absolute("m")));
}

INSTANTIATE_TEST_SUITE_P(
    Commands, MountRefusalTest,
    ::testing::Values(
        RefusalCase{"NoArchive", {"mount", "none.zim", "m"}, 2, ""},
        RefusalCase{"NotAnArchive", {"mount", "plain", "m"}, 2, ""},
        RefusalCase{"NoMembers", {"mount", "empty.zim", "m"}, 2, ""},
        // Of several archives, each is opened before any is mounted.
        RefusalCase{"SecondNotAnArchive", {"mount", "t.zim", "plain", "m"}, 2, ""},
        RefusalCase{"SecondMissing", {"mount", "t.zim", "none.zim", "m"}, 2, ""},
        RefusalCase{"LastOfThreeWithoutMembers", {"mount", "t.zim", "t.zim", "empty.zim", "m"}, 2, ""},
        RefusalCase{"NoMountPoint",
                    {"mount", "t.zim", "none"},
                    1,
                    "zimol: cannot mount on none: No such file or directory\n"},
        RefusalCase{"MountPointAFile", {"mount", "t.zim", "t.zim"}, 1, "zimol: cannot mount on t.zim: Not a directory\n"},
        RefusalCase{"UnknownOption",
                    {"mount", "-o", "bogus", "t.zim", "m"},
                    2,
                    "zimol: unknown option(s): `-o bogus'\n"},
        RefusalCase{"UidNoNumber",
                    {"mount", "-o", "allow_other,uid=x", "t.zim", "m"},
                    2,
                    "zimol: mount: -o uid: a decimal number from 0 to 4294967294, 'x' given\n"},
        RefusalCase{"UidNegative",
                    {"mount", "-o", "uid=-1", "t.zim", "m"},
                    2,
                    "zimol: mount: -o uid: a decimal number from 0 to 4294967294, '-1' given\n"},
        RefusalCase{"GidEmpty",
                    {"mount", "-o", "ro", "-o", "gid=", "t.zim", "m"},
                    2,
                    "zimol: mount: -o gid: a decimal number from 0 to 4294967294, '' given\n"},
        RefusalCase{"GidPastTheLast",
                    {"mount", "-o", "gid=4294967295", "t.zim", "m"},
                    2,
                    "zimol: mount: -o gid: a decimal number from 0 to 4294967294, '4294967295' given\n"},
        RefusalCase{"UmountNothingMounted", {"umount", "m"}, 2, "zimol: m: no archive is mounted there\n"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.label); });

// Another file system mounted there is not zimol's to unmount.
TEST_F(MountTest, UmountLeavesOtherMountsAlone) {
  fs::create_directory("m");
  ASSERT_EQ(::mount("tmpfs", "m", "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
  const zt::RunResult r = zt::Run(ZIMOL_PATH, {"umount", "m"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "zimol: m: no archive is mounted there\n");
  EXPECT_EQ(::umount2("m", 0), 0) << std::strerror(errno);
}

}  // namespace
