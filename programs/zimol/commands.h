// zimol: the everyday command on ZIMOL archives. Each command lives in a file of its own
// with its options, its words and its exit status (DefineCommand below), and has a row
// in main.cpp's table. A command returns the exit status:
//   0  everything asked was done
//   1  some member or file failed (the rest was still done), check found problems, or
//      diff found a file that differs
//   2  a usage error, or an archive that cannot be opened or is not a ZIMOL archive
// Errors and warnings go to standard error as "zimol: ..."; standard output holds only
// what the command produces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "select.h"

namespace CLI {
class App;
}

namespace zimol::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

struct CommonOptions {
  bool noProgress = false;
};

struct ListOptions {
  std::string archive;
  SelectOptions select;     // MEMBER..., --wildcards, -i, --exclude, -X, --exclude-vcs
  std::string charset;      // --charset: the code page names are stored in
  std::vector<std::string> transforms;  // --transform EXPR...: the names shown
  bool longFormat = false;  // -l
  bool json = false;        // --json
  bool null = false;        // --null: each name exactly as stored, ended by NUL
};

struct ExtractOptions {
  std::string archive;
  SelectOptions select;              // MEMBER... (none: every member), --wildcards, -i, --exclude, -X...
  std::string charset;               // --charset: the code page names are stored in
  std::vector<std::string> transforms;  // --transform EXPR...: the paths written
  std::string directory;             // -C; empty: the current folder
  bool toStdout = false;             // -O
  bool verbose = false;              // -v
  bool keepOld = false;              // -k: a file there is never replaced, and each is an error
  bool skipOld = false;              // --skip-old-files: the same, without a word
  unsigned stripComponents = 0;      // --strip-components N
};

// The header's fields as options give them: each one given or not, so that append and
// delete keep what the archive holds where none is given.
struct HeaderOptions {
  std::string name;            // --name; default for create: the archive's file name
  unsigned version = 0;        // --version, 0..65535
  unsigned productNumber = 0;  // --product-number, 0..65535
  std::string productName;     // --product-name
  std::string description;     // --description
  bool nameGiven = false;
  bool versionGiven = false;
  bool productNumberGiven = false;
  bool productNameGiven = false;
  bool descriptionGiven = false;
};

// A -C DIR among create's and append's PATHs: the folder the PATHs from number `first`
// on are read from (those given after it), up to the next -C.
struct DirectoryGiven {
  std::size_t first = 0;
  std::string directory;
};

// create and append.
struct CreateOptions {
  std::string archive;               // "-" for standard output (create)
  std::vector<std::string> paths;
  std::vector<DirectoryGiven> directories;  // -C DIR..., in the order given
  std::string listFile;              // -T; "-" is standard input
  bool nullList = false;             // --null: the entries of -T and -X end with NUL, not with a line end
  std::vector<std::string> excludes; // --exclude PATTERN..., those of -X FILE and --exclude-vcs
  std::vector<std::string> transforms;  // --transform EXPR...: the names stored
  std::string charset;               // --charset: the code page names are stored in
  HeaderOptions header;
  bool verbose = false;              // -v
};

struct DeleteOptions {
  std::string archive;
  SelectOptions select;  // MEMBER..., --wildcards, -i
  std::string charset;   // --charset
  HeaderOptions header;
  bool verbose = false;  // -v: each member deleted, named
};

struct CheckOptions {
  std::string archive;
  std::string charset;   // --charset: the code page names are stored in
  bool verbose = false;  // -v
  bool json = false;     // --json
};

struct DiffOptions {
  std::string archive;
  SelectOptions select;   // MEMBER... (none: every member), --wildcards, --exclude
  std::string charset;    // --charset: the code page names are stored in
  std::string directory;  // -C; empty: the current folder
  bool verbose = false;   // -v: each member named with its verdict
};

struct ConvertOptions {
  std::string source;       // "-" for standard input
  std::string target;       // "-" for standard output
  std::string format;       // --format: the target's kind, else its suffix tells it
  SelectOptions select;     // MEMBER..., --wildcards, -i, --exclude, -X, --exclude-vcs
  std::string charset;      // --charset: the code page the ZIMOL side's names are in
  std::vector<std::string> transforms;  // --transform EXPR...: the names written
  HeaderOptions header;     // a ZIMOL target's header
  bool dereference = false; // -h: symbolic links to regular members become copies
  bool verbose = false;     // -v
};

struct MountOptions {
  std::vector<std::string> archives;  // each over the ones before it
  std::string mountpoint;
  std::vector<std::string> fuseOptions;  // -o, each a comma-separated list
  std::string charset;                   // --charset: the code page names are stored in
  std::vector<std::string> transforms;   // --transform EXPR...: the names shown
  bool foreground = false;               // -f
  bool versions = false;                 // --versions: every member of a repeated name shown
};

struct UmountOptions {
  std::string mountpoint;
  bool lazy = false;  // -z
};

// A command, its options parsed: runs it and returns the exit status.
using Command = std::function<int(const CommonOptions& common)>;
// What each command's file defines: adds the command's options, words and examples to
// `cmd` (the command main made under its name) and returns the Command that runs it on
// them. For example, list.cpp has
//   Command ListCommand(CLI::App& cmd);
using DefineCommand = Command (*)(CLI::App& cmd);

// create runs for append where there is no archive yet.
int RunCreate(const CreateOptions& options, const CommonOptions& common);

// "zimol: " + the formatted text + a new line, on standard error.
[[gnu::format(printf, 1, 2)]] void Complain(const char* format, ...);
// Flushes standard output: false, after a complaint, when not all that was printed got out
// (a full disk, a closed pipe).
bool FlushStandardOutput();
// One line of the command's output on standard output, the progress line cleared first
// when both go to a terminal.
void PrintLine(std::string_view text);

// One line of progress on standard error, redrawn while a job runs, when standard error
// is a terminal, the job has run past about a second, and it is not turned off: members
// and bytes done of the total, and the rate. Redrawn a few times a second at most, and
// cleared when the job ends (or the object goes). Used from one thread.
class Progress {
 public:
  Progress(bool enabled, std::uint64_t totalMembers, std::uint64_t totalBytes);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  // Counts one more member done, of `bytes` bytes, and redraws when it is time.
  void Advance(std::uint64_t bytes);
  // The member under way has `bytesSoFar` bytes done: for a large member, between the
  // Advance calls. Advance then counts the member whole.
  void Partial(std::uint64_t bytesSoFar);
  // The job stands at `members` members and `bytes` bytes done, counted from its start:
  // for work told in totals (members carried archive to archive). Advance counts on from there.
  void Reach(std::uint64_t members, std::uint64_t bytes);
  // Clears the line; nothing more is drawn.
  void Finish();
  // Clears the line being drawn, if any, so that a message can be printed on standard
  // error; the line comes back at the next redraw. Complain calls it.
  static void Interrupt();

 private:
  void Tick();
  void Draw(std::int64_t nowNs);

  bool enabled_;
  std::uint64_t totalMembers_;
  std::uint64_t totalBytes_;
  std::uint64_t members_ = 0;
  std::uint64_t bytes_ = 0;
  std::uint64_t partial_ = 0;
  std::int64_t startNs_ = 0;
  std::int64_t delayNs_ = 0;
  std::int64_t lastDrawNs_ = 0;
  bool drawn_ = false;
};

}  // namespace zimol::cli
