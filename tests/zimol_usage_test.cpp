// zimol's words about itself, run for real: its help and each command's, its version, and
// what it says of a command line it cannot take, byte for byte as kept in fixtures/usage/,
// with the exit status. And each command on the list of `zimol --help` runs its own job.
//
// Where a command's options or words change on purpose, the fixtures are written anew by
// running this test with ZIMOL_WRITE_USAGE=1 in the environment, and the difference read
// before it is committed.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support.h"

namespace {

namespace fs = std::filesystem;

enum class Stream { kOut, kErr };

struct UsageCase {
  std::vector<std::string> args;
  int status;
  Stream stream;        // where the words go; the other stream stays empty
  std::string fixture;  // its file in fixtures/usage/
};

// The commands in the order `zimol --help` lists them.
const std::vector<std::string>& Commands() {
  static const std::vector<std::string> commands = {"list", "extract", "create",  "append", "delete",
                                                    "check", "diff",   "convert", "mount",  "umount"};
  return commands;
}

std::vector<UsageCase> Cases() {
  std::vector<UsageCase> cases = {
      {{"--help"}, 0, Stream::kOut, "zimol.help"},
      {{"-h"}, 0, Stream::kOut, "zimol.help"},
      {{"--version"}, 0, Stream::kOut, "zimol.version"},
      {{}, 2, Stream::kErr, "zimol.no-command"},
      {{"bogus"}, 2, Stream::kErr, "zimol.unknown-command"},
      {{"--bogus"}, 2, Stream::kErr, "zimol.unknown-option"},
      // The checks on values that commands share, and those between a command's options.
      {{"create", "--version", "070000", "x.zim"}, 2, Stream::kErr, "create.version-too-large"},
      {{"create", "--version", "0x10", "x.zim"}, 2, Stream::kErr, "create.version-not-decimal"},
      {{"create", "--name", std::string(50, 'n'), "x.zim"}, 2, Stream::kErr, "create.name-too-long"},
      {{"create", "--null", "x.zim"}, 2, Stream::kErr, "create.null-without-list"},
      {{"append", "--product-number", "-1", "x.zim"}, 2, Stream::kErr, "append.product-number-not-decimal"},
      {{"delete", "--description", std::string(255, 'd'), "x.zim", "m"}, 2, Stream::kErr,
       "delete.description-too-long"},
      {{"extract", "--strip-components", "260", "x.zim"}, 2, Stream::kErr, "extract.strip-too-large"},
      {{"extract", "-k", "--skip-old-files", "x.zim"}, 2, Stream::kErr, "extract.keep-and-skip"},
      {{"list", "-l", "--json", "x.zim"}, 2, Stream::kErr, "list.long-and-json"},
      {{"list", "-0", "--json", "x.zim"}, 2, Stream::kErr, "list.null-and-json"},
      {{"list", "--exclude", "x.zim"}, 2, Stream::kErr, "list.exclude-without-archive"},
      {{"delete", "x.zim"}, 2, Stream::kErr, "delete.no-member"},
      {{"mount", "x.zim"}, 2, Stream::kErr, "mount.no-mountpoint"},
      {{"check", "x.zim", "y"}, 2, Stream::kErr, "check.extra-argument"},
      {{"convert", "-h", "x.zim"}, 2, Stream::kErr, "convert.no-target"},
  };
  for (const std::string& command : Commands()) {
    cases.push_back({{command, "--help"}, 0, Stream::kOut, command + ".help"});
    // convert's -h is --dereference, as bsdtar's is.
    if (command != "convert") cases.push_back({{command, "-h"}, 0, Stream::kOut, command + ".help"});
    cases.push_back({{command}, 2, Stream::kErr, command + ".no-arguments"});
    cases.push_back({{command, "--bogus"}, 2, Stream::kErr, command + ".unknown-option"});
  }
  return cases;
}

std::string Shown(const std::vector<std::string>& args) {
  std::string line = "zimol";
  for (const std::string& a : args) line += " " + a;
  return line;
}

class ZimolUsage : public zt::ScratchDir {};

TEST_F(ZimolUsage, WordsAsKept) {
  const fs::path folder = ZIMOL_USAGE_DIR;
  const bool write = std::getenv("ZIMOL_WRITE_USAGE") != nullptr;
  for (const UsageCase& c : Cases()) {
    SCOPED_TRACE(Shown(c.args));
    const zt::RunResult r = zt::Run(ZIMOL_PATH, c.args);
    const std::string& words = c.stream == Stream::kOut ? r.out : r.err;
    const std::string& other = c.stream == Stream::kOut ? r.err : r.out;
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(other, "");
    if (write) zt::WriteFile(folder / c.fixture, words);
    ASSERT_TRUE(zt::Exists(folder / c.fixture)) << c.fixture;
    EXPECT_EQ(words, zt::ReadFile(folder / c.fixture)) << c.fixture;
  }
}

// `zimol --help` lists exactly the commands above, in that order, so that the cases cover
// every command there is.
TEST_F(ZimolUsage, HelpListsEveryCommand) {
  const zt::RunResult r = zt::Run(ZIMOL_PATH, {"--help"});
  ASSERT_EQ(r.status, 0);
  const std::string::size_type at = r.out.find("\nSubcommands:\n");
  ASSERT_NE(at, std::string::npos);
  std::vector<std::string> listed;
  std::string::size_type line = at + 14;
  while (line < r.out.size() && r.out.compare(line, 2, "  ") == 0) {
    const std::string::size_type end = r.out.find(' ', line + 2);
    listed.push_back(r.out.substr(line + 2, end - line - 2));
    line = r.out.find('\n', line) + 1;
  }
  EXPECT_EQ(listed, Commands());
}

// Each command does its own job and no other's: given what it takes, each says or makes
// what only it does.
TEST_F(ZimolUsage, EachCommandRunsItsOwnJob) {
  zt::ArchiveSpec layout;
  layout.archiveName = "a.zim";
  layout.members = {{"f", "hello\n"}, {"g", "bye\n"}};
  const zt::Bytes archive = zt::BuildArchive(layout);
  zt::WriteFile("a.zim", archive);
  zt::WriteFile("h", "new\n");
  fs::create_directory("empty");

  const zt::RunResult list = zt::Run(ZIMOL_PATH, {"list", "a.zim"});
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(list.out, "f\ng\n");

  const zt::RunResult extract = zt::Run(ZIMOL_PATH, {"extract", "-O", "a.zim", "g"});
  EXPECT_EQ(extract.status, 0);
  EXPECT_EQ(extract.out, "bye\n");

  const zt::RunResult check = zt::Run(ZIMOL_PATH, {"check", "-v", "a.zim"});
  EXPECT_EQ(check.status, 0);
  EXPECT_NE(check.out, "");
  EXPECT_EQ(check.err, "");

  const zt::RunResult create = zt::Run(ZIMOL_PATH, {"create", "-v", "c.zim", "h"});
  EXPECT_EQ(create.status, 0);
  EXPECT_EQ(create.out, "h\n");
  EXPECT_EQ(zt::Run(ZIMOL_PATH, {"list", "c.zim"}).out, "h\n");

  fs::copy_file("a.zim", "b.zim");
  const zt::RunResult append = zt::Run(ZIMOL_PATH, {"append", "-v", "b.zim", "h"});
  EXPECT_EQ(append.status, 0);
  EXPECT_EQ(append.out, "h\n");
  EXPECT_EQ(zt::Run(ZIMOL_PATH, {"list", "b.zim"}).out, "f\ng\nh\n");

  const zt::RunResult remove = zt::Run(ZIMOL_PATH, {"delete", "-v", "b.zim", "f"});
  EXPECT_EQ(remove.status, 0);
  EXPECT_EQ(remove.out, "f\n");
  EXPECT_EQ(zt::Run(ZIMOL_PATH, {"list", "b.zim"}).out, "g\nh\n");

  // Neither asks FUSE for anything here: a mount point that is not there, and a folder
  // that holds no mount.
  const zt::RunResult mount = zt::Run(ZIMOL_PATH, {"mount", "a.zim", "nowhere"});
  EXPECT_EQ(mount.status, 1);
  EXPECT_EQ(mount.out, "");
  EXPECT_EQ(mount.err, "zimol: cannot mount on nowhere: No such file or directory\n");
  const zt::RunResult umount = zt::Run(ZIMOL_PATH, {"umount", "empty"});
  EXPECT_EQ(umount.status, 2);
  EXPECT_EQ(umount.out, "");
  EXPECT_EQ(umount.err, "zimol: empty: no archive is mounted there\n");

  EXPECT_EQ(zt::ReadFile("a.zim"), archive);
}

}  // namespace
