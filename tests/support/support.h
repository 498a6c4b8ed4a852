// Helpers shared by the tests: a scratch folder per test, capture of what the code under
// test prints, running the real programs, and building archives byte by byte.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "zimol_records.h"

// Under AddressSanitizer or ThreadSanitizer a program reserves far more address space
// than it uses, so tests that limit address space cannot run there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZT_SANITIZER_SHADOW 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZT_SANITIZER_SHADOW 1
#endif
#endif

namespace zt {

#ifdef ZT_SANITIZER_SHADOW
inline constexpr bool kSanitizerShadow = true;
#else
inline constexpr bool kSanitizerShadow = false;
#endif
inline constexpr const char* kSanitizerSkip = "the sanitizer reserves more address space than the limit allows";

using Bytes = std::string;  // file contents, any byte values

// Makes a fresh folder, enters it for the test's length, and removes it afterwards.
class ScratchDir : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::filesystem::path dir_;

 private:
  std::filesystem::path old_;
};

// Runs fn and returns what it wrote to standard output (printf included).
std::string CaptureStdout(const std::function<void()>& fn);

struct RunResult {
  int status = -1;     // exit status, or -1 when the program did not exit normally
  std::string out;     // standard output
  std::string err;     // standard error
  std::string skipped; // RunUnprivileged: why the program could not be run so; empty when it ran
};
// Runs a program in the current folder, standard input reading nothing (/dev/null).
RunResult Run(const std::string& program, const std::vector<std::string>& args = {});
// As Run, with standard input reading `input`.
RunResult RunWithInput(const std::string& program, const std::vector<std::string>& args, const std::string& input);
// As Run, with the program's address space limited to limitBytes (RLIMIT_AS, set in the
// child before the program starts), so that its large allocations fail; 0 sets no limit.
// With bOneProcessor the program may run on one processor only, so that it does its
// work one file at a time.
RunResult RunWithMemoryLimit(const std::string& program, const std::vector<std::string>& args,
                             std::uint64_t limitBytes, bool bOneProcessor = false);

// As Run, with a limit on the size of the files the program writes (RLIMIT_FSIZE, set in
// the child before the program starts, SIGXFSZ left at its default so that a program
// which does not ignore it is ended by it).
RunResult RunWithFileSizeLimit(const std::string& program, const std::vector<std::string>& args,
                               std::uint64_t limitBytes);
// As Run, with standard output going to stdoutPath (opened for writing, created or cut):
// `out` stays empty.
RunResult RunWithStdoutTo(const std::string& program, const std::vector<std::string>& args,
                          const std::string& stdoutPath);

// As Run, as a user without privileges: under root, the current folder's tree is given
// to uid and gid 65534 and the program runs in a child that drops to them, so that file
// permissions hold for it; run by another user, the program runs as that user. When root
// cannot give up its rights here, nothing runs and `skipped` says why: a test then
// skips with GTEST_SKIP() << r.skipped.
RunResult RunUnprivileged(const std::string& program, const std::vector<std::string>& args = {});
inline constexpr unsigned kUnprivilegedId = 65534;

// What a program is run under beyond its arguments: variables set in its environment,
// and limits set in the child before it starts.
struct RunSetting {
  std::vector<std::string> env;     // NAME=VALUE, each replacing the variable of that name
  std::uint64_t fileSizeLimit = 0;  // RLIMIT_FSIZE (SIGXFSZ at its default); 0: none
  unsigned openFiles = 0;           // RLIMIT_NOFILE; 0: none
};

// As Run, with standard input a pipe that `input` is written into (by another process,
// so that the program reads it as a stream), and, with bStdoutPipe, standard output a
// pipe too, read as the program writes.
RunResult RunWithPipes(const std::string& program, const std::vector<std::string>& args, const std::string& input,
                       bool bStdoutPipe = false, const RunSetting& setting = {});

// As Run, with standard output and standard error each on a pseudo-terminal of its own
// (80 columns, raw, so the bytes arrive as written) where asked, else on a file.
RunResult RunOnTerminal(const std::string& program, const std::vector<std::string>& args, bool stdoutOnTerminal,
                        bool stderrOnTerminal);

// Every entry under root, keyed by its path relative to base (lexically: links are not
// followed): a file's bytes, "<dir>" for a folder, "-> target" for a symbolic link.
using Tree = std::map<std::string, Bytes>;
Tree Snapshot(const std::filesystem::path& root, const std::filesystem::path& base);
// The tree without the hidden names new files have while they are written, when the
// suite runs with them (ZIMOL_NEW_FILES=hidden): a killed run may leave one there, as it
// may not with unnamed files. Unchanged otherwise.
Tree WithoutHiddenLeftovers(Tree tree);

// Runs fn in a fork of this process, with standard output going to stdoutPath (created
// or cut) through a 512-byte buffer, so that what is printed reaches the file many times
// during a run. The child ends with status 0 after fn. For a test that changes a limit
// of the whole process, or that must say where standard output goes. Returns the
// child's exit status, or -1 when it did not exit normally.
int InChild(const std::function<void()>& fn, const std::filesystem::path& stdoutPath);

// The lowest descriptor number not in use.
int LowestFreeDescriptor();

Bytes ReadFile(const std::filesystem::path& p);
void WriteFile(const std::filesystem::path& p, std::string_view data);
bool Exists(const std::filesystem::path& p);

// A tree of many empty files under `root`: `folders` folders dNNN, each holding `each`
// files file-with-a-longer-name-NNNNN.txt numbered on through the tree.
void WriteManyEmptyFiles(const std::filesystem::path& root, int folders, int each);

// A regular file whose reported size is more than it yields: what the writer sees when a
// file shrinks between the size query and the read. Kernel attribute files report a
// whole page and yield a few bytes. Empty when this system has none.
std::string ShrinkingFile();

// Makes p a sparse file of `size` bytes (zeros, costing no disk), replacing what was there.
void MakeSparse(const std::filesystem::path& p, std::uint64_t size);

// Runs the same job one way once and the other way (threads at work) three times, as
// run(false, 0) and run(true, round), and expects every overlapped result to be the
// first: overlapped runs depend on timing, so a few rounds meet other interleavings.
template <class Result>
void ExpectSameBothWays(const std::function<Result(bool bOverlapped, int round)>& run) {
  const Result one = run(false, 0);
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(run(true, round), one) << "round " << round;
  }
}

// What zimolw prints: its banner, a file added, and everything from "Writting Archive"
// on when the header could be written.
inline constexpr const char* kWriterBanner = "ZIMOL (flat file archive) V1.00\n";
std::string WriterAdded(std::string_view name, std::uint64_t size);
std::string WriterClosing(std::string_view archive, unsigned version, unsigned product, unsigned long files,
                          std::string_view productName, std::string_view desc);

// The archive information block as the programs print it.
std::string InfoBlock(std::string_view name, unsigned version, unsigned product, unsigned long files,
                      std::string_view productName, std::string_view desc);

// Builds archive bytes. Every field is set explicitly; text fields are copied byte for
// byte, so a field may be left without a terminator.
struct MemberSpec {
  std::string name;   // copied into the 260-byte field, up to 260 bytes
  std::string data;
  std::uint16_t fileId = 1;
  // Left unset, offsets follow one another and the size is data.size().
  std::int64_t offset = -1;
  std::int64_t size = -1;
};
struct ArchiveSpec {
  std::uint16_t signature = ZIMOL_SIGNATURE;
  std::int64_t files = -1;  // unset: the number of members
  std::uint16_t version = 1;
  std::uint16_t product = 2;
  std::string archiveName = "test.zim";
  std::string productName = "product";
  std::string desc = "description";
  std::vector<MemberSpec> members;
};
Bytes BuildArchive(const ArchiveSpec& layout);

// Little-endian readers for checking archive bytes.
std::uint16_t U16At(const Bytes& b, std::size_t pos);
std::uint32_t U32At(const Bytes& b, std::size_t pos);

// A tmpfs of its own at `at` (an empty folder) while it lives, for a file system that is
// full or read-only; only root may mount one. Error() tells why it is not there, and is
// empty once it is mounted.
class TmpfsMount {
 public:
  TmpfsMount(const std::filesystem::path& at, const std::string& options);
  ~TmpfsMount();
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;
  const std::string& Error() const { return error_; }
  // Remounts it read-only: false when that cannot be done.
  bool MakeReadOnly();

 private:
  std::filesystem::path at_;
  std::string error_;
  bool mounted_ = false;
};

// An archive path that a writer may not replace whole, with an earlier archive there that
// must stay as it was: the file itself read-only, or its folder taking no new file.
struct UnwritableArchive {
  const char* label;
  const char* archive;  // the path to give the writer, from the scratch folder
  const char* mount;    // tmpfs options for a file system of its own at "small", or null
  bool readOnlyMount;   // that file system made read-only once set up
  bool readOnlyFile;    // the archive's own permission refuses it (not its folder's)
  const char* reason;   // the system's words for why
  std::function<void()> setup;  // makes the earlier archive (inside the mount, if any)
};
std::vector<UnwritableArchive> UnwritableArchives();
void PrintTo(const UnwritableArchive& c, std::ostream* os);

}  // namespace zt
