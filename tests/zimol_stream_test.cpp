// zimol list, extract and check on an archive that comes through a pipe ("-" as ARCHIVE,
// or a FIFO named): what they print and write is what they print and write for the same
// archive as a file; a member whose data comes before data already read cannot be read
// from a stream and is reported as such, the rest still done.
#include <sys/stat.h>

#include <csignal>

#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace {

namespace fs = std::filesystem;
using zt::ArchiveSpec;
using zt::Bytes;
using zt::MemberSpec;

Bytes Data(std::size_t i, std::size_t n) {
  Bytes b(n, '\0');
  for (std::size_t k = 0; k < n; ++k) b[k] = static_cast<char>((i * 31 + k * 7) % 251);
  return b;
}

ArchiveSpec Sound() {
  ArchiveSpec a;
  a.members = {{"a.txt", "alpha"}, {"dir/b.bin", Data(1, 300000)}, {"empty", ""}, {"DOCS\\R.TXT", "r"}};
  for (std::size_t i = 0; i < 40; ++i) a.members.push_back({"many/m" + std::to_string(i), Data(i, i * 97)});
  return a;
}

class Stream : public zt::ScratchDir {};

// Each command, with the archive as a file and through a pipe: the same status, output
// and files.
TEST_F(Stream, SameAsTheFile) {
  const Bytes archive = zt::BuildArchive(Sound());
  zt::WriteFile("a.zim", archive);
  const std::vector<std::vector<std::string>> commands = {
      {"list"}, {"list", "-l"}, {"list", "--json"}, {"list", "-0"}, {"check", "-v"},
      {"extract", "-v"}, {"extract", "-O"}, {"extract", "-v", "--wildcards", "many/m1*"},
  };
  for (const auto& command : commands) {
    std::string label;
    for (const std::string& w : command) label += w + " ";
    SCOPED_TRACE(label);
    const bool extracting = command[0] == "extract" && command[1] != "-O";
    const auto run = [&](bool piped) {
      const fs::path out = dir_ / (piped ? "piped" : "file");
      fs::remove_all(out);
      fs::create_directory(out);
      std::vector<std::string> args(command.begin(), command.begin() + 1);
      if (extracting) args.insert(args.end(), {"-C", out.string()});
      args.insert(args.end(), command.begin() + 1, command.end());
      // The archive's name goes before the MEMBERs.
      auto at = std::find_if(args.begin() + 1, args.end(), [](const std::string& a) { return a.find('*') != std::string::npos; });
      at = args.insert(at, piped ? "-" : "a.zim");
      zt::RunResult r = piped ? zt::RunWithPipes(ZIMOL_PATH, args, archive, true) : zt::Run(ZIMOL_PATH, args);
      // check names what it read.
      if (command[0] == "check" && !piped) r.out.replace(0, 5, "-");
      return std::make_tuple(r.status, r.out, r.err, zt::Snapshot(out, out));
    };
    EXPECT_EQ(run(true), run(false));
  }
}

// A FIFO named as the archive is read the same way.
TEST_F(Stream, FifoNamed) {
  const Bytes archive = zt::BuildArchive(Sound());
  ASSERT_EQ(::mkfifo("a.fifo", 0600), 0);
  // The reader may be done before the writer: what it has not read is no concern here.
  const auto saved = ::signal(SIGPIPE, SIG_IGN);
  std::thread writer([&] { zt::WriteFile("a.fifo", archive); });
  const zt::RunResult r = zt::Run(ZIMOL_PATH, {"extract", "-C", ".", "a.fifo", "dir"});
  writer.join();
  ::signal(SIGPIPE, saved);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(zt::ReadFile("dir/b.bin"), Data(1, 300000));
}

// Members of a megabyte and more, taken from the stream a buffer's fill at a time, each
// cut at its own end: to files, and to standard output, the same as from the file.
TEST_F(Stream, LargeMembersSameAsTheFile) {
  ArchiveSpec a;
  a.members = {{"under", Data(2, (std::size_t{1} << 20) - 1)},
               {"exactly", Data(3, std::size_t{1} << 20)},
               {"small", "s"},
               {"over", Data(4, (std::size_t{3} << 20) + 5)}};
  const Bytes archive = zt::BuildArchive(a);
  zt::WriteFile("a.zim", archive);
  for (const bool toOutput : {true, false}) {
    SCOPED_TRACE(toOutput ? "-O" : "to files");
    const auto run = [&](bool piped) {
      const fs::path out = dir_ / (piped ? "piped" : "file");
      fs::remove_all(out);
      fs::create_directory(out);
      std::vector<std::string> args = {"extract", "-C", out.string()};
      if (toOutput) args.push_back("-O");
      args.push_back(piped ? "-" : "a.zim");
      const zt::RunResult r = piped ? zt::RunWithPipes(ZIMOL_PATH, args, archive, true) : zt::Run(ZIMOL_PATH, args);
      return std::make_tuple(r.status, r.out, r.err, zt::Snapshot(out, out));
    };
    const auto piped = run(true);
    EXPECT_EQ(std::get<0>(piped), 0) << std::get<2>(piped);
    EXPECT_EQ(piped, run(false));
  }
  EXPECT_TRUE(zt::ReadFile(dir_ / "piped" / "over") == a.members[3].data);
}

// From a stream the members are taken in the order their data comes, so a table out of
// that order extracts whole; data that overlaps another's, or lies inside the table,
// cannot be read from a stream, and the rest is still done. Gaps are skipped.
TEST_F(Stream, DataOutOfOrderOrOverlapping) {
  ArchiveSpec a;
  // Offsets by hand: "late" after "early" in the file, before it in the table; a gap of
  // 3 bytes; "inner" overlaps "late".
  a.members = {{"late", "LATE", 1, 7, 4}, {"early", "EARLY", 1, 0, 5}, {"inner", "", 1, 8, 2}, {"last", "", 1, 14, 3}};
  Bytes bytes = zt::BuildArchive(a);
  const std::size_t data = 368 + 272 * 4;
  bytes.resize(data);
  bytes += "EARLY" "gg" "LATE" "xyz" "END";
  const zt::RunResult r = zt::RunWithPipes(ZIMOL_PATH, {"extract", "-v", "-"}, bytes);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "early\nlate\nlast\n");
  EXPECT_EQ(r.err, "zimol: inner: cannot be read from a stream: its data lies before data read already\n");
  EXPECT_EQ(zt::ReadFile("early"), "EARLY");
  EXPECT_EQ(zt::ReadFile("late"), "LATE");
  EXPECT_EQ(zt::ReadFile("last"), "END");
  EXPECT_FALSE(zt::Exists("inner"));
}

// Data past 4 GiB lies past the end of a stream as of a file, in the same words, where 32
// bits of its position would come round into the table that the stream keeps.
TEST_F(Stream, DataPastFourGiB) {
  ArchiveSpec a;
  a.members = {{"ok", "ok"}, {"wrap", std::string(600, 'w'), 1, 0xFFFFFF00, 512}, {"late", "late", 1, 602}};
  const Bytes archive = zt::BuildArchive(a);
  for (const bool toStdout : {false, true}) {
    SCOPED_TRACE(toStdout ? "-O" : "to files");
    const std::vector<std::string> args = toStdout ? std::vector<std::string>{"extract", "-O", "-"}
                                                   : std::vector<std::string>{"extract", "-v", "-"};
    const zt::RunResult r = zt::RunWithPipes(ZIMOL_PATH, args, archive);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, toStdout ? "oklate" : "ok\nlate\n");
    EXPECT_EQ(r.err, "zimol: wrap: its data runs past the end of the archive\n");
    EXPECT_FALSE(zt::Exists("wrap"));
  }
  EXPECT_EQ(zt::ReadFile("late"), "late");
}

// A stream that ends early: the table as far as it goes, members whose data does not come
// reported, as for a file cut short.
TEST_F(Stream, CutShort) {
  const Bytes archive = zt::BuildArchive(Sound());
  for (const std::size_t keep : {std::size_t{200}, std::size_t{368 + 272 * 10}, archive.size() - 10}) {
    SCOPED_TRACE(keep);
    zt::WriteFile("cut.zim", archive.substr(0, keep));
    fs::remove_all("f");
    fs::remove_all("p");
    fs::create_directory("f");
    fs::create_directory("p");
    const zt::RunResult file = zt::Run(ZIMOL_PATH, {"extract", "-C", "f", "cut.zim"});
    const zt::RunResult piped = zt::RunWithPipes(ZIMOL_PATH, {"extract", "-C", "p", "-"}, archive.substr(0, keep));
    EXPECT_EQ(piped.status, file.status);
    EXPECT_NE(piped.status, 0);
    EXPECT_EQ(zt::Snapshot("p", "p"), zt::Snapshot("f", "f"));
  }
}

// Read from a stream, the header and the table are kept in $TMPDIR to be read again. Where
// they cannot be (no such folder, no room, a limit on file sizes), that is said in its own
// words, not blamed on the archive, before any member is listed or written: exit 2.
TEST_F(Stream, TableThatCannotBeKeptIsNoFaultOfTheArchive) {
  ArchiveSpec a;
  for (std::size_t i = 0; i < 400; ++i) a.members.push_back({"d/m" + std::to_string(i), Data(i, 10)});
  const Bytes archive = zt::BuildArchive(a);
  fs::create_directory("tmp");
  fs::create_directory("small");
  const std::string tmp = (dir_ / "tmp").string();
  const std::string small = (dir_ / "small").string();
  struct Case {
    const char* label;
    std::string folder;
    const char* mount;  // tmpfs options for "small", or null
    std::uint64_t fileSizeLimit;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"NoSuchFolder", "/nonexistent", nullptr, 0, "No such file or directory"},
      {"FileSizeLimit", tmp, nullptr, 16384, "File too large"},
      // The table of 400 members takes 106 KiB.
      {"NoRoom", small, "size=64k", 0, "No space left on device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::optional<zt::TmpfsMount> mount;
    if (c.mount != nullptr) {
      mount.emplace(small, c.mount);
      if (!mount->Error().empty()) {
        std::cout << "[  SKIPPED ] " << c.label << ": " << mount->Error() << "\n";
        continue;
      }
    }
    zt::RunSetting setting;
    setting.env = {"TMPDIR=" + c.folder};
    setting.fileSizeLimit = c.fileSizeLimit;
    for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
             {"list", "-"}, {"extract", "-C", "out", "-"}, {"extract", "-O", "-"}, {"check", "-"}}) {
      SCOPED_TRACE(command[0] + " " + command[1]);
      fs::remove_all("out");
      fs::create_directory("out");
      const zt::RunResult r = zt::RunWithPipes(ZIMOL_PATH, command, archive, false, setting);
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "zimol: cannot keep the file table in $TMPDIR (" + c.folder + "): " + c.reason + "\n");
      EXPECT_TRUE(fs::is_empty("out"));
    }
  }
  // check keeps the whole archive: the table fits under the limit, the rest does not.
  a.members.push_back({"large", Data(7, 100000)});
  zt::RunSetting setting;
  setting.env = {"TMPDIR=" + tmp};
  setting.fileSizeLimit = 131072;
  const zt::RunResult r = zt::RunWithPipes(ZIMOL_PATH, {"check", "-"}, zt::BuildArchive(a), false, setting);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "zimol: cannot keep the archive in $TMPDIR (" + tmp + "): File too large\n");
}

}  // namespace
