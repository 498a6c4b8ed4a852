// Packing a list's files one at a time and overlapped. From the same list and the same
// folder, both ways must print the same bytes and write the same archive: files left
// out for every reason, small and large files side by side, the archive under other
// names, a file too large for what is already packed, one that yields less than its
// size, a large one under a memory limit, an open interrupted by signals; and so must
// every way of making the new archive's file.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "builder.h"
#include "listfile.h"
#include "archive_writer.h"
#include "new_file.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using zt::Bytes;

Bytes Data(std::size_t i, std::size_t n) {
  Bytes b(n, '\0');
  for (std::size_t k = 0; k < n; ++k) b[k] = static_cast<char>('a' + (i * 5 + k) % 26);
  return b;
}

// Files g000, g001, ... written into the folder and named in the list.
void AddFillers(std::vector<std::string>& names, std::size_t count, std::size_t size) {
  static std::size_t s_next = 0;
  for (std::size_t i = 0; i < count; ++i, ++s_next) {
    char name[32];  // room for any size_t
    std::snprintf(name, sizeof name, "g%03zu", s_next % 1000);
    zt::WriteFile(name, Data(s_next, size + s_next % 5));
    names.push_back(name);
  }
}

struct PackCase {
  const char* label;
  // Fills the folder and returns the names for the list, in order.
  std::function<std::vector<std::string>()> prepare;
  // Runs before every pack: puts back what a pack changes (it replaces out.zim).
  std::function<void()> before = [] {};
};

void PrintTo(const PackCase& c, std::ostream* os) { *os << c.label; }

std::vector<PackCase> Cases() {
  return {
      {"ManyFiles",
       [] {
         std::vector<std::string> names;
         for (std::size_t i = 0; i < 300; ++i) {
           names.push_back("in" + std::to_string(i));
           zt::WriteFile(names.back(), Data(i, (i * 37) % 3000 * (i % 13 != 0)));
         }
         return names;
       }},
      {"LeftOutForEveryReason",
       [] {
         std::vector<std::string> names;
         fs::create_directory("adir");
         ::mkfifo("fifo", 0644);  // never opened: the query turns it down
         fs::create_symlink("out.zim", "soft");
         for (const char* n : {"missing", "adir", "fifo", "out.zim", "hard", "soft", "./out.zim"}) {
           AddFillers(names, 7, 300);
           names.push_back(n);
         }
         names.push_back(names.front());  // a file named twice goes in twice
         return names;
       },
       [] {
         // An earlier archive, with a second name: both are the archive itself.
         fs::remove("out.zim");
         fs::remove("hard");
         zt::WriteFile("out.zim", "old archive");
         fs::create_hard_link("out.zim", "hard");
       }},
      {"TooLargeForWhatCameBefore",
       [] {
         // Fits behind the header and one record, not behind what comes before it.
         std::vector<std::string> names;
         AddFillers(names, 20, 100);
         zt::MakeSparse("big.bin", 4294967295ull - 368 - 2 * 272 - 10 + 1);
         names.push_back("big.bin");
         AddFillers(names, 20, 100);
         return names;
       }},
      {"SmallAndLargeSideBySide",
       [] {
         // Files read whole before they go in and files copied in through a buffer, one
         // next to the other, sizes on both sides of 64 KiB, more of the small ones than
         // a batch can hold before they are written, over more than one batch, and files
         // left out among them.
         std::vector<std::string> names;
         const std::string shrinking = zt::ShrinkingFile();
         fs::create_directory("adir");
         for (std::size_t i = 0; i < 300; ++i) {
           if (i == 30) names.push_back("missing");
           if (i % 100 == 61 && !shrinking.empty()) names.push_back(shrinking);
           if (i == 90) names.push_back("adir");
           const std::size_t sizes[] = {std::size_t{64} << 10, 100 + i, 3000 + i, (std::size_t{64} << 10) + 1, 7};
           names.push_back("m" + std::to_string(i));
           zt::WriteFile(names.back(), Data(i, sizes[i % 5] * (i % 7 != 5)));
         }
         return names;
       }},
      {"ManyBatchesUnderWay",
       [] {
         // More batches than are under way at once, small files that fill a batch's half
         // of the staging buffer before its length, and files left out or yielding less
         // than their size in batches placed while the ones before are still copied.
         std::vector<std::string> names;
         const std::string shrinking = zt::ShrinkingFile();
         fs::create_directory("adir");
         for (std::size_t i = 0; i < 1500; ++i) {
           if (i % 211 == 7) names.push_back("missing");
           if (i % 307 == 100) names.push_back("adir");
           if (i % 401 == 250 && !shrinking.empty()) names.push_back(shrinking);
           names.push_back("b" + std::to_string(i));
           const std::size_t sizes[] = {40000 + i, 100 + i % 50, 7, (std::size_t{64} << 10) + 1 + i % 3};
           zt::WriteFile(names.back(), Data(i, i % 97 == 0 ? sizes[3] : sizes[i % 3] * (i % 11 != 4)));
         }
         return names;
       }},
      {"YieldsLessThanItsSize",
       [] {
         std::vector<std::string> names;
         AddFillers(names, 10, 50);
         const std::string shrinking = zt::ShrinkingFile();
         if (!shrinking.empty()) names.push_back(shrinking);
         AddFillers(names, 10, 50);
         return names;
       }},
  };
}

struct Packed {
  std::string out;
  Bytes archive;
  bool operator==(const Packed&) const = default;
};
void PrintTo(const Packed& p, std::ostream* os) {
  *os << "printed:\n" << p.out << "\narchive of " << p.archive.size() << " bytes";
}

// Packs the names the way given, in the current folder, as zimolw's main does.
void PackHere(const std::vector<std::string>& names, PACK_MODE mode) {
  std::string list = "ARCHIVE_FILENAME=out.zim\nARCHIVE_VERSION=2\nPRODUCT_NAME=p\nARCHIVE_DESC=d\n";
  for (const std::string& n : names) list += "FILE_NAME=" + n + "\n";
  zt::WriteFile("list.lst", list);
  ResetListFile();
  if (!ProcessListFile("list.lst")) return;
  const PZIMOL_INFO info = OpenArchiveForWrite(g_szArchiveName);
  if (info == nullptr) return;
  ArchiveAllFiles(info, pBegFileList, nullptr, mode);
  CloseArchiveForWrite(info);
  ReleaseArchiveInfo(info);
  ResetListFile();
}

// PackHere, returning what it printed and the archive.
Packed Pack(const std::vector<std::string>& names, PACK_MODE mode) {
  Packed p;
  p.out = zt::CaptureStdout([&] { PackHere(names, mode); });
  p.archive = zt::ReadFile("out.zim");
  return p;
}

class PackWays : public zt::ScratchDir, public ::testing::WithParamInterface<PackCase> {};

TEST_P(PackWays, OverlappedPrintsAndWritesWhatOneAtATimeDoes) {
  const std::vector<std::string> names = GetParam().prepare();
  GetParam().before();
  const Packed one = Pack(names, PACK_MODE::ONE_AT_A_TIME);
  ASSERT_NE(one.out.find("File Header written."), std::string::npos) << one.out;
  // Overlapped runs are timing-dependent: a few rounds give the loaders other interleavings.
  for (int round = 0; round < 3; ++round) {
    GetParam().before();
    const auto t0 = std::chrono::steady_clock::now();
    const Packed over = Pack(names, PACK_MODE::OVERLAPPED);
    EXPECT_EQ(over.out, one.out) << "round " << round;
    EXPECT_EQ(over.archive, one.archive) << "round " << round;
    // Nothing too large is read: that would take far longer.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  }
}

// The names in the folder, in order.
std::vector<std::string> NamesHere() {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(".")) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Every way of making the new archive's file (an unnamed file linked by its descriptor,
// one linked through /proc, a hidden name renamed into place) prints and writes the
// same, and leaves nothing else in the folder.
TEST_P(PackWays, EveryWayOfMakingTheNewFileWritesTheSame) {
  const std::vector<std::string> names = GetParam().prepare();
  GetParam().before();
  const Packed all = Pack(names, PACK_MODE::OVERLAPPED);
  ASSERT_NE(all.out.find("File Header written."), std::string::npos) << all.out;
  const std::vector<std::string> here = NamesHere();
  for (const zimol::NewFileWays ways : {zimol::NewFileWays::kThroughProc, zimol::NewFileWays::kHiddenNames}) {
    SCOPED_TRACE(ways == zimol::NewFileWays::kHiddenNames ? "hidden names" : "through /proc");
    GetParam().before();
    zimol::SetNewFileWays(ways);
    const Packed p = Pack(names, PACK_MODE::OVERLAPPED);
    zimol::SetNewFileWays(zimol::NewFileWays::kAll);
    EXPECT_EQ(p, all);
    EXPECT_EQ(NamesHere(), here);
  }
}

INSTANTIATE_TEST_SUITE_P(, PackWays, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<PackCase>& i) { return std::string(i.param.label); });

// What the table above cannot set up, in a child process each: where standard output
// goes, and limits on memory and open files.
class PackInChild : public zt::ScratchDir {
 protected:
  // Packs the names the given way in a child, setup first; standard output goes to
  // stdoutName. Returns what that file and the archive hold afterwards.
  Packed PackThere(const std::vector<std::string>& names, PACK_MODE mode, const char* stdoutName,
                   const std::function<void()>& setup) {
    const int status = zt::InChild(
        [&] {
          setup();
          PackHere(names, mode);
        },
        stdoutName);
    EXPECT_EQ(status, 0);
    return {zt::ReadFile(stdoutName), zt::ReadFile("out.zim")};
  }

  void ExpectSameBothWays(const std::vector<std::string>& names, const char* stdoutName,
                          const std::function<void()>& setup) {
    zt::ExpectSameBothWays<Packed>([&](bool bOverlapped, int) {
      const Packed p =
          PackThere(names, bOverlapped ? PACK_MODE::OVERLAPPED : PACK_MODE::ONE_AT_A_TIME, stdoutName, setup);
      EXPECT_NE(p.out.find("File Header written."), std::string::npos) << p.out;
      return p;
    });
  }
};

TEST_F(PackInChild, StandardOutputIntoAnInput) {
  // Standard output goes to log.txt, which is named every tenth line (and, over more
  // batches than are under way at once, every 331st): each time it is packed as long as
  // what was printed by its turn.
  const struct {
    std::size_t fillers;
    int times;
  } kCases[] = {{9, 20}, {330, 4}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.fillers);
    std::vector<std::string> names;
    for (int i = 0; i < c.times; ++i) {
      AddFillers(names, c.fillers, 20);
      names.push_back("log.txt");
    }
    ExpectSameBothWays(names, "log.txt", [] {});
  }
}

// Unbuffered, everything printed before its turn is in the file when it is packed: each
// time exactly as long as the output before the line that tells of it, over batches
// still being copied when its turn comes.
TEST_F(PackInChild, StandardOutputUnbufferedHoldsAllPrintedBeforeItsTurn) {
  std::vector<std::string> names;
  for (int i = 0; i < 4; ++i) {
    AddFillers(names, 330, 20);
    names.push_back("log.txt");
  }
  for (const PACK_MODE mode : {PACK_MODE::ONE_AT_A_TIME, PACK_MODE::OVERLAPPED}) {
    const Packed p = PackThere(names, mode, "log.txt", [] { std::setvbuf(stdout, nullptr, _IONBF, 0); });
    const std::string told = "File Name: log.txt\n     Size: ";
    std::size_t found = 0;
    for (std::size_t at = p.out.find(told); at != std::string::npos; at = p.out.find(told, at + 1), ++found) {
      EXPECT_EQ(std::stoull(p.out.substr(at + told.size())), at) << "occurrence " << found;
    }
    EXPECT_EQ(found, 4u);
  }
}

TEST_F(PackInChild, FewDescriptorsLeft) {
  // Room for the archive and one input: loaders holding inputs open at once would fail.
  std::vector<std::string> names;
  AddFillers(names, 200, 30);
  ExpectSameBothWays(names, "out.txt", [] {
    const auto lim = static_cast<rlim_t>(zt::LowestFreeDescriptor() + 2);
    const rlimit r{lim, lim};
    ::setrlimit(RLIMIT_NOFILE, &r);
  });
}

// A report that throws while the workers are at later files: the exception comes out of
// Pack once they have stopped, nothing after that file is reported, and the archive
// dropped leaves no file behind. The next run packs them all.
class PackStops : public zt::ScratchDir {};

TEST_F(PackStops, ReportThrowingMidwayStopsTheWorkers) {
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < 3000; ++i) {
    paths.push_back("t" + std::to_string(i));
    zt::WriteFile(paths.back(), Data(i, i % 7 == 0 ? 70000 : 300));
  }
  std::vector<zimol::PackInput> inputs;
  for (const std::string& p : paths) inputs.push_back({p.c_str(), p.c_str()});
  for (const unsigned workers : {0u, 1u, 7u}) {
    SCOPED_TRACE(workers);
    const PZIMOL_INFO info = zimol::CreateArchive("out.zim", inputs.size());
    ASSERT_NE(info, nullptr);
    std::size_t told = 0;
    const zimol::PackReport report = [&](std::size_t index, const zimol::PackOutcome& outcome) {
      EXPECT_EQ(index, told);
      EXPECT_EQ(outcome.status, zimol::PackOutcome::kAdded);
      if (index == 1000) throw std::runtime_error("stop");
      ++told;
    };
    EXPECT_THROW(zimol::WriterOf(info)->Pack(info, inputs, workers, report), std::runtime_error);
    EXPECT_EQ(told, 1000u);
    zimol::DiscardArchive(info);
    EXPECT_FALSE(fs::exists("out.zim"));
    EXPECT_EQ(NamesHere().size(), paths.size());
  }
  const PZIMOL_INFO info = zimol::CreateArchive("out.zim", inputs.size());
  ASSERT_NE(info, nullptr);
  std::size_t told = 0;
  zimol::WriterOf(info)->Pack(info, inputs, 7, [&](std::size_t, const zimol::PackOutcome& o) {
    told += o.status == zimol::PackOutcome::kAdded ? 1 : 0;
  });
  EXPECT_EQ(told, inputs.size());
  EXPECT_EQ(zimol::FinishArchive(info), 0);
  ReleaseArchiveInfo(info);
  EXPECT_EQ(zt::U32At(zt::ReadFile("out.zim"), 4), 3000u);
}

// Holds a lease on a file from another process while it lives, for about `hold`: an open
// of the file by anyone else waits until the lease is given up. Error() says why there is
// none (a file system without leases); empty while it is held.
class LeaseHolder {
 public:
  LeaseHolder(const char* path, std::chrono::milliseconds hold) {
    int ready[2];
    if (::pipe(ready) != 0) {
      error_ = "no pipe";
      return;
    }
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      // The lease is broken by the signal SIGIO, which would end this process.
      ::signal(SIGIO, SIG_IGN);
      const int fd = ::open(path, O_RDONLY);
      const bool held = fd >= 0 && ::fcntl(fd, F_SETLEASE, F_WRLCK) == 0;
      const char c = held ? 'R' : 'E';
      if (::write(ready[1], &c, 1) != 1 || !held) ::_exit(1);
      ::usleep(static_cast<useconds_t>(std::chrono::microseconds(hold).count()));
      ::fcntl(fd, F_SETLEASE, F_UNLCK);
      ::_exit(0);
    }
    ::close(ready[1]);
    char c = 'E';
    if (pid_ < 0 || ::read(ready[0], &c, 1) != 1 || c != 'R') error_ = "no lease can be held on a file here";
    ::close(ready[0]);
  }
  ~LeaseHolder() {
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  LeaseHolder(const LeaseHolder&) = delete;
  LeaseHolder& operator=(const LeaseHolder&) = delete;
  const std::string& Error() const { return error_; }

 private:
  pid_t pid_ = -1;
  std::string error_;
};

// Has SIGALRM caught every millisecond by a handler that interrupts the call it meets
// (no SA_RESTART): a call that waits fails with EINTR unless it is tried again.
void InterruptEveryMillisecond() {
  struct sigaction sa {};
  sa.sa_handler = [](int) {};
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  ::sigaction(SIGALRM, &sa, nullptr);
  const itimerval every{{0, 1000}, {0, 1000}};
  ::setitimer(ITIMER_REAL, &every, nullptr);
}

// An open that a signal interrupts is tried again: the input is under another process's
// lease, so that opening it waits, a few hundred milliseconds, while signals keep
// interrupting the wait. Both ways pack what a calm run packs.
TEST_F(PackInChild, OpenInterruptedBySignalsIsTriedAgain) {
  std::vector<std::string> names;
  AddFillers(names, 5, 100);
  zt::WriteFile("leased.bin", "held under a lease");
  names.push_back("leased.bin");
  AddFillers(names, 5, 100);
  const Packed calm = PackThere(names, PACK_MODE::ONE_AT_A_TIME, "out.txt", [] {});
  ASSERT_NE(calm.out.find(zt::WriterAdded("leased.bin", 18)), std::string::npos) << calm.out;
  for (const PACK_MODE mode : {PACK_MODE::ONE_AT_A_TIME, PACK_MODE::OVERLAPPED}) {
    const auto t0 = std::chrono::steady_clock::now();
    const LeaseHolder lease("leased.bin", std::chrono::milliseconds(300));
    if (!lease.Error().empty()) GTEST_SKIP() << lease.Error();
    EXPECT_EQ(PackThere(names, mode, "out.txt", InterruptEveryMillisecond), calm);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(250)) << "the open waited";
  }
}

// Under a limit on address space far below a large input, both ways pack it whole: its
// bytes pass through the copy buffers and are never held. The limit is the child's
// present address space and some headroom.
TEST_F(PackInChild, LargeInputUnderAMemoryLimit) {
  if (zt::kSanitizerShadow) GTEST_SKIP() << zt::kSanitizerSkip;
  std::vector<std::string> names;
  AddFillers(names, 30, 1000);
  zt::MakeSparse("big.bin", 96ull << 20);  // sparse: costs no disk to make
  names.push_back("big.bin");
  AddFillers(names, 30, 1000);
  const auto limit = [] {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    statm >> pages;
    const rlim_t lim = pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) + (32ull << 20);
    const rlimit r{lim, lim};
    ::setrlimit(RLIMIT_AS, &r);
  };
  const Packed one = PackThere(names, PACK_MODE::ONE_AT_A_TIME, "out.txt", limit);
  ASSERT_NE(one.out.find("File Name: big.bin\n     Size: 100663296\n"), std::string::npos) << one.out;
  EXPECT_EQ(zt::U32At(one.archive, 4), 61u);
  ExpectSameBothWays(names, "out.txt", limit);
}

}  // namespace
