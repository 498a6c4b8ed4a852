// zimol diff, run for real in a scratch folder: an archive is extracted by zimol extract
// into out/, the tree is changed, and what diff says of it (standard output and error,
// byte for byte, and the exit status) is checked; then diff against `diff -r` on a copy
// of a real tree changed at random.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support.h"

namespace {

namespace fs = std::filesystem;
using zt::ArchiveSpec;
using zt::Bytes;

// Larger than the halves of a comparison's buffer, so that a change at its end lies in
// a later chunk than the first.
Bytes Big() {
  Bytes b;
  for (std::size_t i = 0; i < (std::size_t{3} << 19) + 7; ++i) b += static_cast<char>((i * 7 + i / 251) & 0xFF);
  return b;
}

ArchiveSpec Layout() {
  ArchiveSpec s;
  s.members = {{"a/b/x", "hello\n"}, {"y", "world\n"}, {"big", Big()}, {"z", "zz"}, {"empty", ""}};
  return s;
}

void Extract(const std::string& archive, const std::string& into) {
  fs::create_directories(into);
  const zt::RunResult r = zt::Run(ZIMOL_PATH, {"extract", "-C", into, archive});
  ASSERT_EQ(r.status, 0) << r.err;
}

// Changes a file in place: byte `at` (counted from the end when negative) made another.
void FlipByte(const fs::path& p, long at) {
  Bytes b = zt::ReadFile(p);
  const std::size_t i = at < 0 ? b.size() - static_cast<std::size_t>(-at) : static_cast<std::size_t>(at);
  b[i] = static_cast<char>(b[i] ^ 0x20);
  zt::WriteFile(p, b);
}

std::string Joined(const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& a : args) line += (line.empty() ? "" : " ") + a;
  return line;
}

struct EditCase {
  const char* name;
  std::function<void()> edit;  // run in the scratch folder, on out/
  std::string out;             // what diff prints, exactly
  int status;
};
void PrintTo(const EditCase& c, std::ostream* os) { *os << c.name; }

std::vector<EditCase> Edits() {
  return {
      {"nothing changed", [] {}, "", 0},
      {"a file the archive does not hold", [] { zt::WriteFile("out/extra", "x"); }, "", 0},
      {"one byte changed at the end of a large file", [] { FlipByte("out/big", -1); }, "big: contents differ\n", 1},
      {"one byte changed at the end of a small file", [] { FlipByte("out/y", -1); }, "y: contents differ\n", 1},
      {"the first byte changed", [] { FlipByte("out/a/b/x", 0); }, "a/b/x: contents differ\n", 1},
      {"a file longer", [] { zt::WriteFile("out/y", "world\n!"); }, "y: size differs\n", 1},
      {"a file shorter", [] { fs::resize_file("out/big", 100); }, "big: size differs\n", 1},
      {"an empty file that is not", [] { zt::WriteFile("out/empty", "x"); }, "empty: size differs\n", 1},
      {"a file removed", [] { fs::remove("out/z"); }, "z: missing\n", 1},
      {"a folder removed", [] { fs::remove_all("out/a"); }, "a/b/x: missing\n", 1},
      {"a file replaced by a folder",
       [] {
         fs::remove("out/z");
         fs::create_directory("out/z");
       },
       "z: not a regular file\n", 1},
      {"a pipe in a member's place, never opened",
       [] {
         fs::remove("out/z");
         ASSERT_EQ(::mkfifo("out/z", 0644), 0);
       },
       "z: not a regular file\n", 1},
      {"a symbolic link in a member's place, to the same bytes",
       [] {
         zt::WriteFile("same", "zz");
         fs::remove("out/z");
         fs::create_symlink("../same", "out/z");
       },
       "z: is a symbolic link\n", 1},
      {"a symbolic link on a member's path, to the same tree",
       [] {
         fs::rename("out/a", "elsewhere");
         fs::create_directory_symlink("../elsewhere", "out/a");
       },
       "a/b/x: 'a' on its path is a symbolic link\n", 1},
      {"a file where a folder on a member's path was",
       [] {
         fs::remove_all("out/a");
         zt::WriteFile("out/a", "hello\n");
       },
       "a/b/x: 'a' on its path is not a folder\n", 1},
      {"several at once, told in the archive's order",
       [] {
         fs::remove("out/z");
         FlipByte("out/a/b/x", -1);
         fs::resize_file("out/big", 0);
       },
       "a/b/x: contents differ\nbig: size differs\nz: missing\n", 1},
  };
}

class ZimolDiffEdits : public zt::ScratchDir, public ::testing::WithParamInterface<EditCase> {};

TEST_P(ZimolDiffEdits, NamesEachMemberThatDiffers) {
  const EditCase& c = GetParam();
  zt::WriteFile("t.zim", zt::BuildArchive(Layout()));
  Extract("t.zim", "out");
  c.edit();
  const zt::RunResult r = zt::Run(ZIMOL_PATH, {"diff", "-C", "out", "t.zim"});
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, c.status);
  // The same from the folder itself, and from a stream.
  fs::current_path("out");
  EXPECT_EQ(zt::Run(ZIMOL_PATH, {"diff", "../t.zim"}).out, c.out);
  fs::current_path("..");
  const zt::RunResult s = zt::RunWithPipes(ZIMOL_PATH, {"diff", "-C", "out", "-"}, zt::ReadFile("t.zim"));
  EXPECT_EQ(s.out, c.out);
  EXPECT_EQ(s.err, "");
  EXPECT_EQ(s.status, c.status);
}

INSTANTIATE_TEST_SUITE_P(Edits, ZimolDiffEdits, ::testing::ValuesIn(Edits()));

class ZimolDiff : public zt::ScratchDir {
 protected:
  void SetUp() override {
    zt::ScratchDir::SetUp();
    zt::WriteFile("t.zim", zt::BuildArchive(Layout()));
    Extract("t.zim", "out");
  }
};

TEST_F(ZimolDiff, VerboseNamesEveryMemberWithItsVerdict) {
  fs::remove("out/z");
  const zt::RunResult r = zt::Run(ZIMOL_PATH, {"diff", "-v", "-C", "out", "t.zim"});
  EXPECT_EQ(r.out, "a/b/x: matches\ny: matches\nbig: matches\nz: missing\nempty: matches\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 1);
}

TEST_F(ZimolDiff, ComparesTheMembersSelected) {
  fs::remove_all("out/a");
  FlipByte("out/y", 0);
  struct Select {
    std::vector<std::string> before;  // between "diff -v -C out" and the archive
    std::vector<std::string> after;   // after the archive
    std::string out;
    std::string err;
    int status;
  };
  const std::vector<Select> cases = {
      {{}, {"y"}, "y: contents differ\n", "", 1},
      {{}, {"big", "z"}, "big: matches\nz: matches\n", "", 0},
      {{}, {"a"}, "a/b/x: missing\n", "", 1},
      {{}, {"a\\b"}, "a/b/x: missing\n", "", 1},
      {{}, {"z", "nothere"}, "z: matches\n", "zimol: nothere: not in the archive\n", 1},
      {{"--wildcards"}, {"b*"}, "big: matches\n", "", 0},
      {{"--exclude", "a", "--exclude", "y"}, {}, "big: matches\nz: matches\nempty: matches\n", "", 0},
  };
  for (const Select& c : cases) {
    std::vector<std::string> args = {"diff", "-v", "-C", "out"};
    args.insert(args.end(), c.before.begin(), c.before.end());
    args.push_back("t.zim");
    args.insert(args.end(), c.after.begin(), c.after.end());
    SCOPED_TRACE(Joined(args));
    const zt::RunResult r = zt::Run(ZIMOL_PATH, args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
  }
}

// A file its owner alone may read, compared by another user; under root, as one without
// privileges (the tree given to that user, the file's bits then taken away).
TEST_F(ZimolDiff, TellsAFileThatCannotBeRead) {
  ASSERT_EQ(::chmod("out/y", 0), 0);
  const zt::RunResult r = zt::RunUnprivileged(ZIMOL_PATH, {"diff", "-C", "out", "t.zim"});
  if (!r.skipped.empty()) GTEST_SKIP() << r.skipped;
  if (r.out.empty() && r.status == 0) GTEST_SKIP() << "this user reads the file whatever its permissions";
  EXPECT_EQ(r.out, "y: cannot read: Permission denied\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 1);
}

TEST_F(ZimolDiff, ComparesTheLastOfRepeatedNamesAndLeavesOutWhatExtractWould) {
  ArchiveSpec s;
  s.members = {{"r", "first\n"}, {"d/e", "in d\n"}, {"r", "second\n"}, {"d", "a file\n"},
               {"f", "file\n"},  {"f/g", "under a file\n"}, {"../up", "outside\n"}};
  zt::WriteFile("rep.zim", zt::BuildArchive(s));
  fs::create_directories("tree");
  // extract fails for the members it leaves out, and writes the rest.
  EXPECT_EQ(zt::Run(ZIMOL_PATH, {"extract", "-C", "tree", "rep.zim"}).status, 1);
  EXPECT_EQ(zt::ReadFile("tree/r"), "second\n");

  const std::string verbose =
      "r: not compared: a later member of that name replaces it\n"
      "d/e: matches\n"
      "r: matches\n"
      "d: not compared: a folder of that name is there\n"
      "f: matches\n"
      "f/g: not compared: 'f' on its path is not a folder\n"
      "../up: not compared: a name with a '..' component\n";
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "from a stream" : "from a file");
    const auto run = [&](const std::vector<std::string>& args) {
      return stream ? zt::RunWithPipes(ZIMOL_PATH, args, zt::ReadFile("rep.zim"))
                    : zt::Run(ZIMOL_PATH, args);
    };
    const std::string archive = stream ? "-" : "rep.zim";
    zt::WriteFile("tree/r", "second\n");
    zt::RunResult r = run({"diff", "-C", "tree", archive});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    r = run({"diff", "-v", "-C", "tree", archive});
    EXPECT_EQ(r.out, verbose);
    EXPECT_EQ(r.status, 0);
    // The earlier member's bytes are a difference: the last one is what extract leaves.
    zt::WriteFile("tree/r", "first\n");
    r = run({"diff", "-C", "tree", archive});
    EXPECT_EQ(r.out, "r: size differs\n");
    EXPECT_EQ(r.status, 1);
  }
}

TEST_F(ZimolDiff, ConvertsNamesFromTheirCodePage) {
  ArchiveSpec s;
  s.members = {{"caf\x82", "cafe\n"}};
  zt::WriteFile("cp.zim", zt::BuildArchive(s));
  fs::create_directories("cp");
  ASSERT_EQ(zt::Run(ZIMOL_PATH, {"extract", "--charset", "CP850", "-C", "cp", "cp.zim"}).status, 0);
  zt::RunResult r = zt::Run(ZIMOL_PATH, {"diff", "-v", "--charset", "CP850", "-C", "cp", "cp.zim"});
  EXPECT_EQ(r.out, "caf\xC3\xA9: matches\n");
  EXPECT_EQ(r.status, 0);
  r = zt::Run(ZIMOL_PATH, {"diff", "-C", "cp", "cp.zim"});
  EXPECT_EQ(r.out, "caf\\202: missing\n");
  EXPECT_EQ(r.status, 1);
}

// What keeps members from being compared is a complaint on standard error: exit status 1
// for a member's data, 2 for an archive or a folder that cannot be had at all.
TEST_F(ZimolDiff, ExitStatuses) {
  ArchiveSpec past = Layout();
  past.members[1].size = 1 << 30;
  zt::WriteFile("past.zim", zt::BuildArchive(past));
  ArchiveSpec cut;
  cut.members = {{"y", "world\n"}};
  cut.files = 3;
  zt::WriteFile("cut.zim", zt::BuildArchive(cut));
  zt::WriteFile("not.zim", "not an archive at all, but long enough to hold a header? no.");
  struct Status {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
  };
  const std::vector<Status> cases = {
      {{"diff", "-C", "out", "t.zim"}, "", "", 0},
      {{"diff", "-C", "out", "past.zim"}, "", "zimol: y: its data runs past the end of the archive\n", 1},
      {{"diff", "-C", "out", "absent.zim"}, "", "zimol: cannot open absent.zim: No such file or directory\n", 2},
      {{"diff", "-C", "absent", "t.zim"}, "", "zimol: cannot open the folder absent: No such file or directory\n", 2},
      {{"diff", "--charset", "NOSUCH", "t.zim"}, "", "", 2},
      {{"diff"}, "", "", 2},
  };
  for (const Status& c : cases) {
    SCOPED_TRACE(Joined(c.args));
    const zt::RunResult r = zt::Run(ZIMOL_PATH, c.args);
    EXPECT_EQ(r.out, c.out);
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(r.err.empty(), c.status == 0);
    EXPECT_EQ(r.status, c.status);
  }
  const zt::RunResult r = zt::Run(ZIMOL_PATH, {"diff", "-v", "-C", "out", "cut.zim"});
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("cut.zim: the file table is cut short"), std::string::npos) << r.err;
  EXPECT_EQ(r.status, 1);
  const zt::RunResult n = zt::Run(ZIMOL_PATH, {"diff", "not.zim"});
  EXPECT_NE(n.err, "");
  EXPECT_EQ(n.status, 2);
}

// The regular files under root, by their paths relative to it.
std::vector<std::string> FilesUnder(const fs::path& root) {
  std::vector<std::string> files;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->symlink_status().type() == fs::file_type::regular) {
      files.push_back(fs::relative(it->path(), root).string());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

// The members under path (itself, or those under the folder it names).
std::vector<std::string> Under(const std::vector<std::string>& files, const std::string& path) {
  std::vector<std::string> under;
  for (const std::string& f : files) {
    if (f == path || f.rfind(path + "/", 0) == 0) under.push_back(f);
  }
  return under;
}

// zimol diff names exactly the files `diff -r` finds different, missing, or of another
// kind, on a copy of this project's sources extracted and changed at random: bytes, sizes,
// files and folders removed, links and folders in files' places. The tree holds more
// members and folders than a batch, so that the batches and the folders kept between
// them are crossed.
class ZimolDiffTree : public zt::ScratchDir {};

TEST_F(ZimolDiffTree, AgreesWithDiffR) {
  if (zt::Run("/bin/sh", {"-c", "command -v diff"}).status != 0) GTEST_SKIP() << "no diff here";
  const fs::path scratch = dir_;
  fs::create_directories(scratch / "src");
  // Three copies of the project's sources, its build and its history aside.
  const fs::path project = fs::path(ZIMOL_EXAMPLES_DIR).parent_path();
  for (const char* copy : {"1", "2", "3"}) {
    for (const fs::directory_entry& e : fs::directory_iterator(project)) {
      const std::string name = e.path().filename().string();
      if (name == "build" || name == ".git" || e.is_symlink()) continue;
      fs::create_directories(scratch / "src" / copy);
      fs::copy(e.path(), scratch / "src" / copy / name, fs::copy_options::recursive | fs::copy_options::skip_symlinks);
    }
  }
  const std::vector<std::string> files = FilesUnder("src");
  ASSERT_GT(files.size(), 600U);
  fs::current_path("src");
  ASSERT_EQ(zt::Run(ZIMOL_PATH, {"create", "../tree.zim", "1", "2", "3"}).status, 0);
  fs::current_path(scratch);
  Extract("tree.zim", "out");

  std::mt19937 random(20240611);
  std::vector<std::string> left = files;
  const auto pick = [&]() {
    std::uniform_int_distribution<std::size_t> at(0, left.size() - 1);
    const std::size_t i = at(random);
    std::string f = left[i];
    left.erase(left.begin() + static_cast<long>(i));
    return f;
  };
  for (int i = 0; i < 40; ++i) {
    const std::string f = pick();
    const fs::path p = scratch / "out" / f;
    const Bytes b = zt::ReadFile(p);
    switch (i % 6) {
      case 0:
        if (!b.empty()) FlipByte(p, static_cast<long>(std::uniform_int_distribution<std::size_t>(0, b.size() - 1)(random)));
        break;
      case 1: zt::WriteFile(p, b + "\n"); break;
      case 2: fs::remove(p); break;
      case 3:
        fs::remove(p);
        fs::create_symlink(fs::absolute(scratch / "src" / f), p);
        break;
      case 4:
        fs::remove(p);
        fs::create_directory(p);
        break;
      case 5:
        if (!b.empty()) fs::resize_file(p, b.size() - 1);
        break;
    }
  }
  // A whole folder gone.
  const std::string gone = fs::path(pick()).parent_path().string();
  fs::remove_all(scratch / "out" / gone);

  // What diff -r tells, as the member paths it concerns.
  const zt::RunResult d = zt::Run("/bin/sh", {"-c", "LC_ALL=C diff -rq --no-dereference src out"});
  ASSERT_EQ(d.status, 1) << d.err;
  std::set<std::string> expected;
  std::istringstream lines(d.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Only in out", 0) == 0) continue;  // not a member
    std::string path;
    if (line.rfind("Only in src", 0) == 0) {
      const std::size_t colon = line.find(": ");
      std::string folder = line.substr(8, colon - 8);
      folder = folder == "src" ? "" : folder.substr(4) + "/";
      path = folder + line.substr(colon + 2);
    } else if (line.rfind("Files src/", 0) == 0) {
      path = line.substr(10, line.find(" and out/") - 10);
    } else if (line.rfind("File src/", 0) == 0) {
      path = line.substr(9, line.find(" is a") - 9);
    } else {
      ADD_FAILURE() << "diff -r said: " << line;
      continue;
    }
    for (const std::string& f : Under(files, path)) expected.insert(f);
  }

  const zt::RunResult z = zt::Run(ZIMOL_PATH, {"diff", "-C", "out", "tree.zim"});
  EXPECT_EQ(z.err, "");
  EXPECT_EQ(z.status, 1);
  std::set<std::string> told;
  std::istringstream out(z.out);
  for (std::string line; std::getline(out, line);) told.insert(line.substr(0, line.find(": ")));
  EXPECT_EQ(told, expected);
  EXPECT_EQ(zt::RunWithPipes(ZIMOL_PATH, {"diff", "-C", "out", "-"}, zt::ReadFile("tree.zim")).out, z.out);
}

}  // namespace
