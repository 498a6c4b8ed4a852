// The hidden files that a killed run may leave beside the files it was writing: their
// names tell which host and process made them, and the next run that puts a file in
// such a folder removes those of this host whose process is gone, and nothing else.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "new_file.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using zt::ArchiveSpec;
using zt::Bytes;

// When a process started, as the system tells it: field 22 of /proc/PID/stat.
std::string StartOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  std::istringstream rest(line.substr(line.rfind(')') + 1));
  std::string field;
  for (int i = 3; i <= 22; ++i) rest >> field;
  return field;
}

// The host's name as a file name holds it.
std::string HostHere() {
  char buf[256] = {};
  ::gethostname(buf, sizeof buf - 1);
  std::string host;
  for (const char* c = buf; *c != '\0'; ++c) {
    if (std::isalnum(static_cast<unsigned char>(*c)) != 0 || *c == '.' || *c == '-') host += *c;
  }
  return host.substr(0, 64);
}

// A process id that no process has: a child's, once it has ended and been reaped.
pid_t DeadPid() {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

zimol::HiddenOwner Me() {
  const std::optional<zimol::HiddenOwner> me = zimol::ThisProcess();
  EXPECT_TRUE(me.has_value()) << "this system tells no process's start";
  return me.value_or(zimol::HiddenOwner{});
}

// The name tells the host, the process and when it started, each as the system tells it.
TEST(HiddenNames, TellHostProcessAndStart) {
  const zimol::HiddenOwner me = Me();
  const std::string name = zimol::HiddenNameOf(me, 0x0123456789abcdefULL);
  const std::string head = ".zimol-" + HostHere() + "-";
  const std::string tail = "-" + std::to_string(::getpid()) + "-" + StartOf(::getpid()) + "-0123456789abcdef";
  ASSERT_EQ(name.size(), head.size() + 16 + tail.size()) << name;
  EXPECT_EQ(name.substr(0, head.size()), head);
  EXPECT_EQ(name.substr(head.size() + 16), tail);
  const std::string space = name.substr(head.size(), 16);
  EXPECT_EQ(space.find_first_not_of("0123456789abcdef"), std::string::npos) << space;
  EXPECT_EQ(zimol::OwnerOfHiddenName(name), me);
  // The longest there is stays far below the 255 bytes of a name.
  const zimol::HiddenOwner longest{std::string(64, 'h'), ~0ULL, 0x7fffffff, ~0ULL};
  EXPECT_EQ(zimol::OwnerOfHiddenName(zimol::HiddenNameOf(longest, ~0ULL)), longest);
  EXPECT_EQ(zimol::HiddenNameOf(longest, ~0ULL).size(), 137u);
}

// Only a name exactly as made is taken for one: anything like it is someone else's.
TEST(HiddenNames, OnlyAnExactNameIsOurs) {
  const zimol::HiddenOwner owner{"a-b.c", 0x00000000000000ffULL, 1234, 56789};
  const std::string good = zimol::HiddenNameOf(owner, 0xfedcba9876543210ULL);
  ASSERT_EQ(good, ".zimol-a-b.c-00000000000000ff-1234-56789-fedcba9876543210");
  EXPECT_EQ(zimol::OwnerOfHiddenName(good), owner);
  const std::string space = "-00000000000000ff";
  const std::string random = "-fedcba9876543210";
  for (const std::string& name : {
           std::string(".zimol-fedcba9876543210"),  // the name of a process that tells no maker
           good + "x",
           good + ".tmp",
           "x" + good,
           ".zimol" + good.substr(6, 1) + "_" + good.substr(7),
           ".zimol-a_b.c" + space + "-1234-56789" + random,
           ".zimol-" + space + "-1234-56789" + random,
           ".zimol-" + std::string(65, 'h') + space + "-1234-56789" + random,
           ".zimol-a-b.c-00000000000000FF-1234-56789" + random,
           ".zimol-a-b.c-0ff-1234-56789" + random,
           ".zimol-a-b.c" + space + "-01234-56789" + random,
           ".zimol-a-b.c" + space + "-0-56789" + random,
           ".zimol-a-b.c" + space + "--1234-56789" + random,
           ".zimol-a-b.c" + space + "-+1234-56789" + random,
           ".zimol-a-b.c" + space + "-4294968530-56789" + random,
           ".zimol-a-b.c" + space + "-1234-056789" + random,
           ".zimol-a-b.c" + space + "-1234-" + random,
           ".zimol-a-b.c" + space + "-1234-56789-fedcba987654321",
           ".zimol-a-b.c" + space + "-1234-56789-FEDCBA9876543210",
           ".zimol-a-b.c" + space + "-1234" + random,
       }) {
    EXPECT_EQ(zimol::OwnerOfHiddenName(name), std::nullopt) << name;
  }
}

// The environment variable set while it lives, unset afterwards; "" sets nothing.
class NewFileWays {
 public:
  explicit NewFileWays(const std::string& ways) {
    if (!ways.empty()) ::setenv("ZIMOL_NEW_FILES", ways.c_str(), 1);
  }
  ~NewFileWays() { ::unsetenv("ZIMOL_NEW_FILES"); }
  NewFileWays(const NewFileWays&) = delete;
  NewFileWays& operator=(const NewFileWays&) = delete;
};

// A program that puts files in "out" (and, extracting, in "out/sub"), and those files.
struct Putter {
  const char* label;
  std::function<zt::RunResult()> run;
  std::vector<std::string> folders;      // under "out", where leftovers are planted
  std::map<std::string, Bytes> written;  // under "out", afterwards
};

const Bytes kA = "alpha";
const Bytes kB = "beta";

std::vector<Putter> Putters() {
  ArchiveSpec a;
  a.members = {{"a.txt", kA}, {"sub/b.txt", kB}};
  const Bytes archive = zt::BuildArchive(a);
  ArchiveSpec packed;
  packed.members = {{"a.txt", kA}};
  const auto header = [](ArchiveSpec layout, const std::string& name) {
    layout.version = 0;
    layout.product = 0;
    layout.productName.assign(1, '\n');
    layout.desc.assign(1, '\n');
    layout.archiveName = name;
    return zt::BuildArchive(layout);
  };
  return {
      {"ZimolExtract",
       [archive] {
         zt::WriteFile("test.zim", archive);
         return zt::Run(ZIMOL_PATH, {"extract", "-C", "out", "test.zim"});
       },
       {"", "sub"},
       {{"a.txt", kA}, {"sub/b.txt", kB}}},
      {"Zimolr",
       [archive] {
         zt::WriteFile("out/test.zim", archive);
         fs::current_path("out");
         zt::RunResult r = zt::Run(ZIMOLR_PATH);
         fs::current_path("..");
         return r;
       },
       {"", "sub"},
       {{"a.txt", kA}, {"sub/b.txt", kB}, {"test.zim", archive}}},
      {"Zimolw",
       [] {
         zt::WriteFile("a.txt", kA);
         zt::WriteFile("list.lst", "ARCHIVE_FILENAME=out/new.zim\nFILE_NAME=a.txt\n");
         return zt::Run(ZIMOLW_PATH, {"list.lst"});
       },
       {""},
       {{"new.zim", header(packed, "out/new.zim")}}},
      {"ZimolCreate",
       [] {
         zt::WriteFile("a.txt", kA);
         return zt::Run(ZIMOL_PATH, {"create", "out/new.zim", "a.txt"});
       },
       {""},
       {}},  // its header is zimol_create_test's; only its being there is checked
  };
}

class Leftovers : public zt::ScratchDir,
                  public ::testing::WithParamInterface<std::tuple<Putter, std::string>> {};

void PrintTo(const Putter& p, std::ostream* os) { *os << p.label; }

// Planted in each folder the program puts a file in: hidden files as processes would
// leave them, of this host and gone (removed), of a live process, of another host or
// another machine of this host's name, and names only like them (all kept); the symbolic
// link and the folder under a name that parses are kept too.
TEST_P(Leftovers, RemovedOnlyWhereTheirProcessIsGone) {
  const auto& [putter, ways] = GetParam();
  const zimol::HiddenOwner me = Me();
  zimol::HiddenOwner dead = me;
  dead.pid = DeadPid();
  zimol::HiddenOwner reused = me;  // a live process's id, taken by one that started later
  reused.start = me.start + 1;
  zimol::HiddenOwner elsewhere = dead;
  elsewhere.host = me.host == "elsewhere" ? "somewhere" : "elsewhere";
  zimol::HiddenOwner sameName = dead;
  sameName.space = ~me.space;
  zt::WriteFile("target", "the link's target");

  fs::create_directories("out/sub");
  std::set<std::string> kept;
  std::set<std::string> gone;
  std::uint64_t random = 1;
  for (const std::string& folder : putter.folders) {
    const fs::path at = fs::path("out") / folder;
    const auto plant = [&](const zimol::HiddenOwner& owner, const std::string& suffix, bool removed) {
      const std::string name = zimol::HiddenNameOf(owner, ++random) + suffix;
      zt::WriteFile(at / name, "left by a run, " + name);
      (removed ? gone : kept).insert((at / name).string());
    };
    plant(dead, "", true);
    plant(reused, "", true);
    plant(me, "", false);
    plant(elsewhere, "", false);
    plant(sameName, "", false);
    plant(dead, "~", false);
    const std::string link = (at / zimol::HiddenNameOf(dead, ++random)).string();
    fs::create_symlink(fs::absolute("target"), link);
    kept.insert(link);
    const std::string folderNamed = (at / zimol::HiddenNameOf(dead, ++random)).string();
    fs::create_directory(folderNamed);
    kept.insert(folderNamed);
    const std::string old = (at / ".zimol-0123456789abcdef").string();
    zt::WriteFile(old, "a hidden name that tells no maker");
    kept.insert(old);
  }
  const zt::Tree before = zt::Snapshot("out", "out");

  zt::RunResult r;
  {
    const NewFileWays set(ways);
    r = putter.run();
  }
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");

  zt::Tree expected = before;
  for (const std::string& path : gone) expected.erase(fs::relative(path, "out").string());
  for (const auto& [name, data] : putter.written) expected[name] = data;
  zt::Tree after = zt::Snapshot("out", "out");
  if (putter.written.empty()) {
    EXPECT_TRUE(after.count("new.zim"));
    expected["new.zim"] = after["new.zim"];
  }
  EXPECT_EQ(after, expected);
  EXPECT_EQ(zt::ReadFile("target"), "the link's target");
}

INSTANTIATE_TEST_SUITE_P(EveryProgram, Leftovers,
                         ::testing::Combine(::testing::ValuesIn(Putters()), ::testing::Values("", "hidden")),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).label) +
                                  (std::get<1>(info.param).empty() ? "" : "Hidden");
                         });

class SweepAside : public zt::ScratchDir {};

// The sweep beside the writing of an archive removes what a gone process left and keeps
// this process's files, whatever is made in the folder meanwhile; the folder is then swept
// for this process, and a file made there afterwards reads it no more.
TEST_F(SweepAside, RemovesWhatGoneProcessesLeftOnce) {
  const zimol::HiddenOwner me = Me();
  zimol::HiddenOwner dead = me;
  dead.pid = DeadPid();
  fs::create_directory("out");
  const std::string gone = zimol::HiddenNameOf(dead, 1);
  const std::string mine = zimol::HiddenNameOf(me, 2);
  const std::string later = zimol::HiddenNameOf(dead, 3);
  zt::WriteFile("out/" + gone, "left by a run");
  zt::WriteFile("out/" + mine, "this process's");
  zt::WriteFile("out/keep.txt", "kept");
  const int dirFd = ::open("out", O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirFd, 0);
  {
    zimol::LeftoverSweep sweep;
    sweep.Begin(dirFd);
    zimol::NewFile file;
    ASSERT_EQ(file.Make(dirFd), 0);
    ASSERT_EQ(::write(file.fd(), "new", 3), 3);
    EXPECT_EQ(file.Publish("new.txt", zimol::Replace::kNever).status, zimol::Placement::kPlaced);
    sweep.Finish();
    EXPECT_FALSE(fs::exists("out/" + gone));
    zt::WriteFile("out/" + later, "left after the sweep");
    zimol::NewFile again;
    ASSERT_EQ(again.Make(dirFd), 0);
  }
  zimol::LeftoverSweep second;  // begun on a folder swept already: reads nothing
  second.Begin(dirFd);
  second.Finish();
  ::close(dirFd);
  const zt::Tree expected{{mine, "this process's"}, {later, "left after the sweep"}, {"keep.txt", "kept"}, {"new.txt", "new"}};
  EXPECT_EQ(zt::Snapshot("out", "out"), expected);
}

class KilledRun : public zt::ScratchDir {};

// An extraction killed while a member's file is under its hidden name (made so, and the
// data it waits for in a pipe) leaves that file, named for the process; the next run
// that extracts into the folder removes it.
TEST_F(KilledRun, LeftoverOutlivesItOnlyUntilTheNextRun) {
  ArchiveSpec a;
  a.members = {{"first", "1"}, {"big", Bytes(std::size_t{4} << 20, 'b')}};
  const Bytes archive = zt::BuildArchive(a);
  ArchiveSpec next;
  next.members = {{"next", "the next run"}};
  zt::WriteFile("next.zim", zt::BuildArchive(next));
  fs::create_directory("out");

  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    if (null < 0 || ::dup2(pipeFds[0], STDIN_FILENO) < 0 || ::dup2(null, STDOUT_FILENO) < 0) ::_exit(3);
    ::close(pipeFds[1]);
    ::setenv("ZIMOL_NEW_FILES", "hidden", 1);
    ::execl(ZIMOL_PATH, ZIMOL_PATH, "extract", "-C", "out", "-", static_cast<char*>(nullptr));
    ::_exit(4);
  }
  ::close(pipeFds[0]);
  const std::string start = StartOf(pid);
  // All but the second half of the large member: the run waits for it. A run that ended
  // early is a failed write here, not a signal.
  const std::size_t given = archive.size() - (std::size_t{2} << 20);
  const auto oldPipe = std::signal(SIGPIPE, SIG_IGN);
  const ssize_t wrote = ::write(pipeFds[1], archive.data(), given);
  std::signal(SIGPIPE, oldPipe);
  EXPECT_EQ(wrote, static_cast<ssize_t>(given));
  const auto hidden = [] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator("out")) {
      const std::string name = e.path().filename().string();
      if (name.rfind(".zimol-", 0) == 0) names.push_back(name);
    }
    return names;
  };
  // Killed once the large member's file holds all it was given.
  const auto waiting = [&] {
    const std::vector<std::string> names = hidden();
    std::error_code ec;
    const std::uintmax_t bigGiven = given - (archive.size() - a.members[1].data.size());
    return names.size() == 1 && fs::file_size(fs::path("out") / names[0], ec) == bigGiven;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!waiting() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(pipeFds[1]);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the run ended before it was killed";

  const std::vector<std::string> left = hidden();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(zt::ReadFile(fs::path("out") / left[0]), Bytes(std::size_t{2} << 20, 'b'));
  const std::optional<zimol::HiddenOwner> owner = zimol::OwnerOfHiddenName(left[0]);
  ASSERT_TRUE(owner.has_value()) << left[0];
  EXPECT_EQ(owner->host, Me().host);
  EXPECT_EQ(owner->space, Me().space);
  EXPECT_EQ(owner->pid, pid);
  EXPECT_EQ(std::to_string(owner->start), start);

  const zt::RunResult r = zt::Run(ZIMOL_PATH, {"extract", "-C", "out", "next.zim"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(zt::Snapshot("out", "out"), (zt::Tree{{"first", "1"}, {"next", "the next run"}}));
}

}  // namespace
