// Gathering files into members, as values: each case makes a small tree in a scratch
// folder, gathers some paths of it and compares the members gathered (or none) and every
// event told, in order, with what is expected. Then the pieces alone: the rules a stored
// name must meet, the list file, a name kept once, the tree rule and the format's limit.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "gather.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using zimol::ops::GatherEvent;
using zimol::ops::GatherMembers;
using zimol::ops::GatherRequest;
using zimol::ops::Member;
using zimol::ops::StoredRefusal;

// Runs the gathering of files into members and the smaller functions behind it, and compares what
// comes back as plain text. Gather passes a callback that turns each event into a line with Told,
// then turns each member into a line with Gathered, so a whole run is compared as two lists of
// strings whose order counts. The table-driven cases share the tree MakeTree builds, and the
// GatherTree tests build their own. Paths are relative to the scratch folder as current directory,
// so a test that changes directory has to come back before it gathers. The last tests call the
// single functions on made-up member lists.
const char* KindName(GatherEvent::Kind kind) {
  switch (kind) {
    case GatherEvent::kLeadingSlash: return "leading-slash";
    case GatherEvent::kIsArchive: return "is-archive";
    case GatherEvent::kLinkToNoFile: return "link-to-no-file";
    case GatherEvent::kNotRegular: return "not-regular";
    case GatherEvent::kGivenTwice: return "given-twice";
    case GatherEvent::kRepeated: return "repeated";
    case GatherEvent::kSymbolicLink: return "symbolic-link";
    case GatherEvent::kLinkToNoMember: return "link-to-no-member";
    case GatherEvent::kCannotReadList: return "cannot-read-list";
    case GatherEvent::kEmptyPath: return "empty-path";
    case GatherEvent::kNulByte: return "nul-byte";
    case GatherEvent::kRefused: return "refused";
    case GatherEvent::kCannotLook: return "cannot-look";
    case GatherEvent::kNotFileOrFolder: return "not-file-or-folder";
    case GatherEvent::kCharsetLacks: return "charset-lacks";
    case GatherEvent::kCharsetOtherwise: return "charset-otherwise";
    case GatherEvent::kNameTooLong: return "name-too-long";
    case GatherEvent::kCannotRead: return "cannot-read";
    case GatherEvent::kCannotReadFolder: return "cannot-read-folder";
    case GatherEvent::kInTheWay: return "in-the-way";
    case GatherEvent::kUnreadable: return "unreadable";
    case GatherEvent::kChanged: return "changed";
  }
  return "?";
}

// Only a broken name rule carries a problem to describe, and only a name that would come back
// otherwise carries that other name. The switch has no default, so a compiler that warns of
// unhandled enumerators can point here when a kind is added; until it is handled, such a kind
// comes out as "?".
std::string RefusalText(const StoredRefusal& r) {
  switch (r.kind) {
    case StoredRefusal::kNone: return "none";
    case StoredRefusal::kName: return std::string("name: ") + zimol::DescribeNameProblem(r.problem);
    case StoredRefusal::kBackslash: return "backslash";
    case StoredRefusal::kOtherwise: return "back as " + r.back;
  }
  return "?";
}

// An event in one line: its kind, the path shown, and what more it carries.
std::string Told(const GatherEvent& e) {
  // The blank is added even when the path shown is empty, which is why the expected lines
  // "leading-slash " and "empty-path " end in a blank.
  std::string line = std::string(KindName(e.kind)) + " " + e.shown;
  // Zero means that no system error belongs to the event, so the number appears only for failures
  // such as ENOENT.
  if (e.error != 0) line += " errno " + std::to_string(e.error);
  if (e.kind == GatherEvent::kRefused) line += " [" + RefusalText(e.refusal) + "]";
  if (e.kind == GatherEvent::kNameTooLong) line += " [" + std::to_string(e.bytes) + " bytes]";
  if (e.kind == GatherEvent::kInTheWay) line += " [" + zimol::DescribePlaced(e.placed) + "]";
  // Checked for every event that passes through here: the kinds from kCannotReadList on fail the
  // run, those before it are only notices. A new kind therefore has to be placed on the right side
  // of kCannotReadList in the enum, or this expectation breaks.
  EXPECT_EQ(e.Fails(), e.kind >= GatherEvent::kCannotReadList) << line;
  return line;
}

// A member in one line: "stored < path (shown) size".
std::string Gathered(const Member& m) {
  // The three names can all differ: for "y" given under the folder "in", the line is "y < in/y (y)
  // 2", the stored name, the path to read, and the path as the user gave it.
  return std::string(m.Stored()) + " < " + m.Path() + " (" + m.Shown() + ") " + std::to_string(m.size);
}

// A failed run and a run that gathers no members are different outcomes: the first has no list at
// all, the second an empty one. Events are kept in both.
struct Outcome {
  std::optional<std::vector<std::string>> members;  // nothing when gathering failed
  std::vector<std::string> events;
};

// Events are collected while GatherMembers runs, so they are there even when it returns nothing.
// Members are turned into text while the list they belong to is still alive.
Outcome Gather(const GatherRequest& request) {
  Outcome o;
  const std::optional<zimol::ops::MemberList> members =
      GatherMembers(request, [&o](const GatherEvent& e) { o.events.push_back(Told(e)); });
  if (members) {
    o.members.emplace();
    for (const Member& m : *members) o.members->push_back(Gathered(m));
  }
  return o;
}

// stat follows links, so the identity is that of the file at the end of the path. The zeroed
// struct keeps the result defined when the call fails and the expectation is reported.
zimol::FileId IdOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return zimol::IdOfStatus(st);
}

// Each part is short enough for a file system with names of up to 255 bytes, but joined as "long/"
// + 200 + "/" + 100 they make 5 + 200 + 1 + 100 = 306 bytes, too long for a stored name.
const std::string kLongFolder(200, 'd');
const std::string kLongFile(100, 'f');

// The tree every case gathers from.
void MakeTree() {
  zt::WriteFile("x", "X");
  fs::create_directories("dir/sub");
  zt::WriteFile("dir/b", "BB");
  zt::WriteFile("dir/a", "A");
  // Differs from dir/a in case and in size, so the tree needs a file system that tells upper from
  // lower case; on another one this write would replace the file before it.
  zt::WriteFile("dir/A", "aa");
  zt::WriteFile("dir/sub/z", "ZZZ");
  // "-" and "." are the two bytes just below "/", so dir/sub- and dir/sub.o come before dir/sub/z
  // in byte order of whole names. A walk that sorted the bare entry names would visit the folder
  // "sub" first and fail the case.
  zt::WriteFile("dir/sub-", "-");
  zt::WriteFile("dir/sub.o", "o");
  fs::create_directories("in");
  zt::WriteFile("in/y", "YY");
  zt::WriteFile("a\\b", "ab");
  fs::create_directories("bs");
  zt::WriteFile("bs/in\\side", "in");
  fs::create_directories("long/" + kLongFolder);
  zt::WriteFile("long/" + kLongFolder + "/" + kLongFile, "L");
  fs::create_directories("fifo");
  zt::WriteFile("fifo/file", "F");
  // ASSERT_EQ returns from the function it stands in, so MakeTree has to return void.
  ASSERT_EQ(::mkfifo("fifo/pipe", 0644), 0);
  fs::create_directories("dangling");
  // A link's target is taken from the folder the link is in: this one looks for dangling/nothing,
  // which is not made, while "../dir" and "../x" below lead back to the top of the tree.
  fs::create_symlink("nothing", "dangling/link");
  fs::create_directories("dirlink");
  fs::create_symlink("../dir", "dirlink/link");
  fs::create_directories("filelink");
  fs::create_symlink("../x", "filelink/link");
}

// The last three fields have defaults, so a case lists only what it needs, but a later field can
// be set only by writing out those before it. The label becomes part of the test's name, so it has
// to be unique and made of letters, digits and underscores.
struct GatherCase {
  const char* label;
  std::vector<std::string> paths;
  Outcome expected;
  std::string directory = {};           // -C
  std::set<std::string> excluded = {};  // stored names left out
  std::string archive = {};            // a path whose file is the archive
};
// GoogleTest finds this by its name and the argument's namespace and uses it to show the
// parameter; without it, a case would be printed as raw bytes.
void PrintTo(const GatherCase& c, std::ostream* os) { *os << c.label; }

// "@" in a case stands for the scratch folder's absolute path without its leading "/".
std::string WithScratch(std::string text, const std::string& scratch) {
  // The search goes on after the text just put in, so an "@" within the scratch path itself is not
  // replaced again. With "tmp/t1" as scratch, "@/x" becomes "tmp/t1/x" and the search resumes at
  // index 6.
  for (std::size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + scratch.size())) {
    text.replace(at, 1, scratch);
  }
  return text;
}

// WithParamInterface adds only the parameter, since the fixture base already comes with
// ScratchDir; TestWithParam would bring in a second one.
class Gathering : public zt::ScratchDir, public ::testing::WithParamInterface<GatherCase> {};

TEST_P(Gathering, GivesTheMembersAndTellsEachEvent) {
  const GatherCase& c = GetParam();
  MakeTree();
  // relative_path drops the root, so a case writes its own leading slashes: "/@/x" is the absolute
  // path and "@/x" the name expected to be stored.
  const std::string scratch = dir_.relative_path().string();
  GatherRequest request;
  for (const std::string& p : c.paths) request.paths.push_back(WithScratch(p, scratch));
  request.directory = c.directory;
  // The predicate stays unset when a case excludes nothing, so most cases also cover a request
  // without one. Capturing the case by reference is sound because the parameter outlives the test
  // body.
  if (!c.excluded.empty()) {
    request.excluded = [&c](std::string_view stored) { return c.excluded.count(std::string(stored)) != 0; };
  }
  // Has to follow MakeTree, since the file must exist to have an identity. The archive is known by
  // that identity and not by its name.
  if (!c.archive.empty()) request.archive = IdOf(c.archive);

  // The parameter is const and shared, so the scratch path is put into a copy.
  Outcome expected = c.expected;
  if (expected.members) {
    for (std::string& m : *expected.members) m = WithScratch(m, scratch);
  }
  for (std::string& e : expected.events) e = WithScratch(e, scratch);
  const Outcome got = Gather(request);
  EXPECT_EQ(got.members, expected.members);
  EXPECT_EQ(got.events, expected.events);
}

const std::string kLongStored = "long/" + kLongFolder + "/" + kLongFile;
using Names = std::vector<std::string>;
// Stands for a failed run. In a case it says that nothing was gathered, whatever sound paths were
// given beside the failing one.
const std::optional<Names> kNone;

// In the given-twice case, "./x" and "x" both repeat the first "x", yet it is told once, and dir/b
// keeps its early place although the walk of "dir" meets it again. After a failure, repeats are
// not told: the case with "x", "x" and "missing" expects no given-twice line. What a walk meets is
// judged more mildly than what is given: a fifo found in a folder is left out with a notice, while
// the same fifo given as a path fails the run.
INSTANTIATE_TEST_SUITE_P(
    , Gathering,
    ::testing::Values(
        GatherCase{"stored_names_drop_dot_and_empty_parts",
                   {"./x", "dir//sub/z", "dir/./b", "dir/sub/"},
                   {Names{"x < ./x (./x) 1", "dir/sub/z < dir//sub/z (dir//sub/z) 3", "dir/b < dir/./b (dir/./b) 2"},
                    {"given-twice dir/sub/z"}}},
        GatherCase{"leading_slash_dropped_with_one_warning",
                   {"/@/x", "//@/dir/a"},
                   {Names{"@/x < /@/x (/@/x) 1", "@/dir/a < //@/dir/a (//@/dir/a) 1"}, {"leading-slash "}}},
        GatherCase{"folder_walked_in_byte_order",
                   {"dir", "x"},
                   {Names{"dir/A < dir/A (dir/A) 2", "dir/a < dir/a (dir/a) 1", "dir/b < dir/b (dir/b) 2",
                          "dir/sub- < dir/sub- (dir/sub-) 1", "dir/sub.o < dir/sub.o (dir/sub.o) 1",
                          "dir/sub/z < dir/sub/z (dir/sub/z) 3", "x < x (x) 1"},
                    {}}},
        GatherCase{"given_twice_stored_once_at_its_first_place",
                   {"x", "dir/b", "./x", "x", "dir"},
                   {Names{"x < x (x) 1", "dir/b < dir/b (dir/b) 2", "dir/A < dir/A (dir/A) 2",
                          "dir/a < dir/a (dir/a) 1", "dir/sub- < dir/sub- (dir/sub-) 1",
                          "dir/sub.o < dir/sub.o (dir/sub.o) 1", "dir/sub/z < dir/sub/z (dir/sub/z) 3"},
                    {"given-twice x", "given-twice dir/b"}}},
        GatherCase{"relative_paths_under_the_folder_given",
                   {"y", "./y", "/@/x"},
                   {Names{"y < in/y (y) 2", "@/x < /@/x (/@/x) 1"}, {"leading-slash ", "given-twice y"}},
                   "in"},
        GatherCase{"excluded_names_and_folders_left_out",
                   {"./x", "dir", "in/y"},
                   {Names{"dir/A < dir/A (dir/A) 2", "dir/a < dir/a (dir/a) 1", "dir/sub- < dir/sub- (dir/sub-) 1"},
                    {}},
                   "",
                   {"x", "dir/b", "dir/sub", "dir/sub.o", "in/y"}},
        GatherCase{"the_archive_itself_left_out",
                   {"dir/sub", "dir/sub/z", "x"},
                   {Names{"x < x (x) 1"}, {"is-archive dir/sub/z", "is-archive dir/sub/z"}},
                   "",
                   {},
                   "dir/sub/z"},
        GatherCase{"odd_kinds_in_a_walk_left_out",
                   {"fifo", "dangling", "dirlink", "filelink"},
                   {Names{"fifo/file < fifo/file (fifo/file) 1", "filelink/link < filelink/link (filelink/link) 1"},
                    {"not-regular fifo/pipe", "link-to-no-file dangling/link", "link-to-no-file dirlink/link"}}},
        GatherCase{"a_fifo_given_fails", {"x", "fifo/pipe"}, {kNone, {"not-file-or-folder fifo/pipe"}}},
        GatherCase{"a_link_given_is_followed",
                   {"filelink/link", "dirlink/link/sub"},
                   {Names{"filelink/link < filelink/link (filelink/link) 1",
                          "dirlink/link/sub/z < dirlink/link/sub/z (dirlink/link/sub/z) 3"},
                    {}}},
        GatherCase{"parent_refused_whatever_is_there",
                   {"x", "dir/../x", ".."},
                   {kNone,
                    {"refused dir/../x [name: a name with a '..' component]",
                     "refused .. [name: a name with a '..' component]"}}},
        GatherCase{"backslash_refused_given_and_in_a_walk",
                   {"a\\b", "bs"},
                   {kNone, {"refused a\\b [backslash]", "refused bs/in\\side [backslash]"}}},
        GatherCase{"drive_refused", {"C:x"}, {kNone, {"refused C:x [name: a name with a drive]"}}},
        GatherCase{"a_name_too_long_for_the_table",
                   {"long"},
                   {kNone, {"name-too-long " + kLongStored + " [306 bytes]"}}},
        GatherCase{"every_failure_in_order_and_no_name_kept_once_after_one",
                   {"x", "x", "missing", "", std::string("n\0l", 3), "C:x", "dir/sub/z/none"},
                   {kNone,
                    {"cannot-look missing errno " + std::to_string(ENOENT), "empty-path ", "nul-byte n\\000l",
                     "refused C:x [name: a name with a drive]",
                     "cannot-look dir/sub/z/none errno " + std::to_string(ENOTDIR)}}},
        GatherCase{"a_missing_path_under_the_folder_given",
                   {"x"},
                   {kNone, {"cannot-look x errno " + std::to_string(ENOENT)}},
                   "in"}),
    [](const auto& info) { return std::string(info.param.label); });

class GatherTree : public zt::ScratchDir {};

// Enough entries to be looked at by the workers together: they come out in byte order,
// each with its own size, and the odd one is told where it stands in the walk.
TEST_F(GatherTree, ManyEntriesLookedAtTogetherComeInByteOrder) {
  fs::create_directories("many/deeper");
  std::vector<std::string> expected;
  // The size equals the number in the name, so a result put in another entry's place would show.
  // Every fifth file goes to the deeper folder, 30 of the 150, and counting down keeps the order
  // of creation away from the order expected.
  for (int i = 149; i >= 0; --i) {
    const std::string name = (i % 5 == 0 ? "many/deeper/f" : "many/f") + std::to_string(i);
    zt::WriteFile(name, std::string(static_cast<std::size_t>(i), 'x'));
    expected.push_back(name + " < " + name + " (" + name + ") " + std::to_string(i));
  }
  ASSERT_EQ(::mkfifo("many/deeper/pipe", 0644), 0);
  // Compares only the names, up to the first blank, as unsigned bytes: many/deeper/f5 comes before
  // many/f1 because "d" is below "f", and many/f101 before many/f11.
  std::sort(expected.begin(), expected.end(), [](const std::string& a, const std::string& b) {
    return a.substr(0, a.find(' ')) < b.substr(0, b.find(' '));
  });
  GatherRequest request;
  request.paths = {"many"};
  const Outcome got = Gather(request);
  EXPECT_EQ(got.members, expected);
  EXPECT_EQ(got.events, std::vector<std::string>{"not-regular many/deeper/pipe"});

  // As many paths given: each in its place.
  request.paths.clear();
  // Paths given keep the order given, here by number, so many/f2 stays before many/f11 where byte
  // order would turn them round.
  std::vector<std::string> given;
  for (int i = 0; i < 150; ++i) {
    const std::string name = (i % 5 == 0 ? "many/deeper/f" : "many/f") + std::to_string(i);
    request.paths.push_back(name);
    given.push_back(name + " < " + name + " (" + name + ") " + std::to_string(i));
  }
  // One missing path in the midst of sound ones fails the whole run with a single event. Erasing
  // the same index afterwards restores the list for the run that succeeds.
  request.paths.insert(request.paths.begin() + 70, "many/none");
  const Outcome failed = Gather(request);
  EXPECT_EQ(failed.members, kNone);
  EXPECT_EQ(failed.events, std::vector<std::string>{"cannot-look many/none errno " + std::to_string(ENOENT)});
  request.paths.erase(request.paths.begin() + 70);
  EXPECT_EQ(Gather(request).members, given);
}

// A path that would make a member in the way of another: here a file given under the
// folder -C names, whose name is the first folder of the scratch folder's absolute path,
// and a file given by that path. Either way round, the later one is refused.
TEST_F(GatherTree, AMemberInTheWayOfAnotherFails) {
  const fs::path absolute = dir_ / "x";
  // For a scratch folder /tmp/t1 this is "tmp". The file top/tmp is then stored as "tmp" and the
  // absolute path as "tmp/t1/x", so "tmp" would have to be a file and a folder at once.
  const std::string first = *dir_.relative_path().begin();
  fs::create_directories("top");
  zt::WriteFile("top/" + first, "T");
  zt::WriteFile(absolute, "X");
  GatherRequest request;
  request.directory = "top";
  // Only the relative path is taken under "top"; the absolute one is used as it is. The
  // leading-slash notice comes first in both orders because the tree is checked after the paths
  // have been looked at.
  request.paths = {first, absolute.string()};
  Outcome got = Gather(request);
  EXPECT_EQ(got.members, kNone);
  EXPECT_EQ(got.events, (std::vector<std::string>{"leading-slash ", "in-the-way " + absolute.string() + " ['" +
                                                                         first + "' on its path is not a folder]"}));

  request.paths = {absolute.string(), first};
  got = Gather(request);
  EXPECT_EQ(got.members, kNone);
  EXPECT_EQ(got.events,
            (std::vector<std::string>{"leading-slash ", "in-the-way " + first + " [a folder of that name is there]"}));
}

// The entries of a list file follow the paths given; a list that cannot be read is told
// first, and the paths are still looked at, so that every failure is told in one run.
TEST_F(GatherTree, ListFileEntriesFollowThePathsGiven) {
  zt::WriteFile("x", "X");
  zt::WriteFile("with blank", "B");
  zt::WriteFile("line\rmid", "R");
  // The line end may be "\r\n" or "\n", empty lines give no entry, a "\r" inside a line stays part
  // of the name, and the last entry needs no line end. That last "x" repeats the path given, hence
  // the given-twice event.
  zt::WriteFile("list", "with blank\r\n\nline\rmid\n\r\nx");
  // The length is passed because the text holds NUL bytes: 10 for "with blank", two NULs, "x" and
  // a last NUL make 14. The empty entry between the two NULs is dropped.
  zt::WriteFile("nul-list", std::string("with blank\0\0x\0", 14));
  GatherRequest request;
  request.paths = {"x"};
  request.listFile = "list";
  Outcome got = Gather(request);
  EXPECT_EQ(got.members, (std::vector<std::string>{"x < x (x) 1", "with blank < with blank (with blank) 1",
                                                   "line\rmid < line\rmid (line\\015mid) 1"}));
  EXPECT_EQ(got.events, std::vector<std::string>{"given-twice x"});

  request.paths = {};
  request.listFile = "nul-list";
  request.nullList = true;
  got = Gather(request);
  EXPECT_EQ(got.members, (std::vector<std::string>{"with blank < with blank (with blank) 1", "x < x (x) 1"}));
  EXPECT_EQ(got.events, std::vector<std::string>{});

  request.paths = {"x", "missing"};
  request.listFile = "no-list";
  got = Gather(request);
  EXPECT_EQ(got.members, kNone);
  EXPECT_EQ(got.events, (std::vector<std::string>{"cannot-read-list no-list errno " + std::to_string(ENOENT),
                                                  "cannot-look missing errno " + std::to_string(ENOENT)}));
}

TEST(ListFile, EntriesEndAtTheLineEndOrAtNul) {
  struct Case {
    std::string text;
    bool bNull;
    std::vector<std::string> paths;
  } cases[] = {
      {"a\nb c\r\n\n\r\n d\r", false, {"a", "b c", " d"}},
      {"a\rb\n", false, {"a\rb"}},
      {std::string("a\0b\n\0\0c", 7), true, {"a", "b\n", "c"}},
      {std::string("a\r\0", 3), true, {"a\r"}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> paths;
    std::string entry;
    // Plays the part of the reader: bytes gather in entry until a separator, and TakeEntry then
    // has to leave entry empty, since nothing here clears it and the next entry would otherwise
    // start with the old text.
    for (const char ch : c.text) {
      if (ch == (c.bNull ? '\0' : '\n')) zimol::ops::TakeEntry(entry, c.bNull, &paths);
      else entry += ch;
    }
    // Takes what follows the last separator. When the text ends in a separator, entry is empty and
    // adds nothing; for " d\r" the final "\r" goes and the leading blank stays. With NUL as
    // separator, "a\r" keeps its "\r".
    zimol::ops::TakeEntry(entry, c.bNull, &paths);
    EXPECT_EQ(paths, c.paths) << c.text;
    EXPECT_TRUE(entry.empty());
  }
}

TEST_F(GatherTree, ReadListFileTellsWhyNot) {
  std::vector<std::string> paths;
  EXPECT_EQ(zimol::ops::ReadListFile("missing", false, &paths), ENOENT);
  fs::create_directory("folder");
  // A folder can be opened for reading and fails only at the read, so this covers an error that
  // comes after a successful open.
  EXPECT_EQ(zimol::ops::ReadListFile("folder", false, &paths), EISDIR);
  EXPECT_TRUE(paths.empty());
  // Longer than one read.
  std::string text;
  std::vector<std::string> expected;
  // These entries come to 208890 bytes, so some of them are split between one read and the next
  // and have to be joined again.
  for (int i = 0; i < 20000; ++i) {
    text += "path-" + std::to_string(i) + "\n";
    expected.push_back("path-" + std::to_string(i));
  }
  zt::WriteFile("big", text);
  EXPECT_EQ(zimol::ops::ReadListFile("big", false, &paths), 0);
  EXPECT_EQ(paths, expected);
}

TEST_F(GatherTree, DirectoryErrorTellsWhyNoPathsCanBeTakenFromIt) {
  zt::WriteFile("file", "");
  fs::create_directory("folder");
  // An empty string means that no folder was given, which is no error.
  EXPECT_EQ(zimol::ops::DirectoryError(""), 0);
  EXPECT_EQ(zimol::ops::DirectoryError("folder"), 0);
  EXPECT_EQ(zimol::ops::DirectoryError("file"), ENOTDIR);
  EXPECT_EQ(zimol::ops::DirectoryError("missing"), ENOENT);
}

// With a code page: the name stored in it, a character it lacks refused, and a name it
// would give back otherwise ("¥" is stored as the byte that CP932 reads back as "\").
TEST_F(GatherTree, CodePageRoundTrip) {
  std::string error;
  const std::unique_ptr<zimol::Charset> cp850 = zimol::Charset::Open("CP850", &error);
  const std::unique_ptr<zimol::Charset> cp932 = zimol::Charset::Open("CP932", &error);
  // Both code pages come from the system's iconv, so a system without one of them skips the test
  // instead of failing it.
  if (!cp850 || !cp932) GTEST_SKIP() << "iconv lacks a code page: " << error;
  zt::WriteFile("caf\xC3\xA9", "C");
  zt::WriteFile("price \xE2\x82\xAC", "E");
  zt::WriteFile("yen\xC2\xA5", "Y");
  zt::WriteFile("over\xE2\x80\xBE", "O");
  GatherRequest request;
  // The request holds a plain pointer; the unique_ptr above keeps the charset alive through each
  // run.
  request.charset = cp850.get();
  request.paths = {"caf\xC3\xA9"};
  Outcome got = Gather(request);
  // Only the stored name is in the code page, with é as the single byte 0x82; the path to read and
  // the path shown stay in UTF-8.
  EXPECT_EQ(got.members, std::vector<std::string>{"caf\x82 < caf\xC3\xA9 (caf\xC3\xA9) 1"});
  EXPECT_EQ(got.events, std::vector<std::string>{});

  request.paths = {"price \xE2\x82\xAC", "caf\xC3\xA9"};
  got = Gather(request);
  EXPECT_EQ(got.members, kNone);
  EXPECT_EQ(got.events, std::vector<std::string>{"charset-lacks price \xE2\x82\xAC"});

  // The yen sign can be converted, so it is not a lacking character; only converting the stored
  // byte back reveals the difference. The event is charset-otherwise, not a refusal for the
  // backslash that comes back.
  request.charset = cp932.get();
  request.paths = {"yen\xC2\xA5"};
  got = Gather(request);
  EXPECT_EQ(got.members, kNone);
  EXPECT_EQ(got.events, std::vector<std::string>{"charset-otherwise yen\xC2\xA5"});

  // A sound name, but another: "\u203E" is stored as the byte CP932 reads back as "~".
  request.paths = {"over\xE2\x80\xBE"};
  got = Gather(request);
  EXPECT_EQ(got.members, kNone);
  EXPECT_EQ(got.events, std::vector<std::string>{"charset-otherwise over\xE2\x80\xBE"});
}

// A folder that cannot be read through fails the run, named as the walk reached it: here
// one whose path is longer than the system takes, which no user can read.
TEST_F(GatherTree, AFolderThatCannotBeReadFails) {
  const std::string part(250, 'n');
  // Each part adds 251 bytes with its slash: 4 + 16 * 251 = 4020 still fits in 4096, while 4 + 17
  // * 251 = 4271 does not, so the walk fails at the last folder alone.
  constexpr int kDepth = 17;  // "deep" and 17 parts: past 4096 bytes at the last
  ASSERT_EQ(::mkdir("deep", 0755), 0);
  zt::WriteFile("deep/file", "F");
  std::string shown = "deep";
  ASSERT_EQ(::chdir("deep"), 0);
  // The folders are made one step at a time from within, because a single call with the whole path
  // would meet the same length limit the test is after.
  for (int i = 0; i < kDepth; ++i) {
    ASSERT_EQ(::mkdir(part.c_str(), 0755), 0);
    ASSERT_EQ(::chdir(part.c_str()), 0);
    shown += "/" + part;
  }
  // The request names "deep" relative to the scratch folder, so the current directory has to be
  // back there before gathering.
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  GatherRequest request;
  request.paths = {"deep"};
  const Outcome got = Gather(request);
  // These checks are EXPECT, not ASSERT, so that the removal below still runs when one of them
  // fails. The file deep/file is sound, yet no members come back.
  EXPECT_EQ(got.members, kNone);
  EXPECT_EQ(got.events,
            std::vector<std::string>{"cannot-read-folder " + shown + " errno " + std::to_string(ENAMETOOLONG)});

  // Down again and back up, taking the folders away: a path this long is more than the
  // scratch folder's removal takes.
  ASSERT_EQ(::chdir("deep"), 0);
  for (int i = 0; i < kDepth; ++i) ASSERT_EQ(::chdir(part.c_str()), 0);
  // rmdir takes only empty folders, so they go from the innermost outwards, each removed from its
  // parent. "deep" and its file are left for the scratch folder's own removal.
  for (int i = 0; i < kDepth; ++i) {
    ASSERT_EQ(::chdir(".."), 0);
    ASSERT_EQ(::rmdir(part.c_str()), 0);
  }
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
}

// Whether a stored name comes back from extraction as it is, and why not.
TEST(WhyNotStored, NamesTheRuleBroken) {
  // A "." or an empty part in the middle is refused with the name it would come back as, but at
  // the end, as in "dir/." and "dir/", the name has no file part left and a name rule is what it
  // breaks.
  const std::pair<const char*, const char*> cases[] = {
      {"x", "none"},
      {"dir/sub/x", "none"},
      {"dir/./x", "back as dir/x"},
      {"dir//x", "back as dir/x"},
      {"../x", "name: a name with a '..' component"},
      {"/x", "name: an absolute name"},
      {"C:x", "name: a name with a drive"},
      {"dir/", "name: a name that ends in a separator"},
      {"dir/.", "name: a name that names a folder"},
      {"a\\b", "backslash"},
      {"", "name: an empty name"},
  };
  for (const auto& [stored, why] : cases) {
    const StoredRefusal r = zimol::ops::WhyNotStored(stored);
    EXPECT_EQ(RefusalText(r), why) << stored;
    EXPECT_EQ(static_cast<bool>(r), std::string(why) != "none") << stored;
  }
}

// Members of these stored names, each read from a path of its name, of these sizes.
zimol::ops::MemberList Named(const std::vector<std::pair<std::string, std::uint64_t>>& named) {
  // The text is kept by the list itself, so the paths stay valid after the argument is gone. The
  // sizes are passed in rather than read from files.
  zimol::ops::MemberList members;
  for (const auto& [stored, size] : named) members.AddFile(stored, members.KeepText(stored), 0, size, {});
  return members;
}

TEST(StoredOnce, KeepsTheFirstAndTellsEachNameOnce) {
  // The sizes tell the repeats apart: of "a" with 1, 3 and 5 the one with 1 stays, and although
  // two are dropped, "a" is told once.
  zimol::ops::MemberList members = Named({{"a", 1}, {"b", 2}, {"a", 3}, {"c", 4}, {"a", 5}, {"b", 6}});
  std::vector<std::string> told;
  zimol::ops::StoredOnce(members, [&told](const GatherEvent& e) { told.push_back(Told(e)); });
  std::vector<std::string> kept;
  for (const Member& m : members) kept.push_back(Gathered(m));
  EXPECT_EQ(kept, (std::vector<std::string>{"a < a (a) 1", "b < b (b) 2", "c < c (c) 4"}));
  EXPECT_EQ(told, (std::vector<std::string>{"given-twice a", "given-twice b"}));
}

// The tree rule: a member that would not come back beside those before it.
TEST(TreeSound, TellsEachMemberInTheWay) {
  // In the third case "a/b" makes "a" a folder and "a/b" a file, so the later "a" and "a/b/c" both
  // clash. Both are told, so the check goes on past the first clash.
  struct Case {
    std::vector<std::string> stored;
    bool sound;
    std::vector<std::string> told;
  } cases[] = {
      {{"a", "b/c", "b/d"}, true, {}},
      {{"a", "a/b"}, false, {"in-the-way a/b ['a' on its path is not a folder]"}},
      {{"a/b", "a", "a/b/c"}, false, {"in-the-way a [a folder of that name is there]",
                                      "in-the-way a/b/c ['a/b' on its path is not a folder]"}},
      {{std::string(256, 'p')},
       false,
       {"in-the-way " + std::string(256, 'p') + " [a part of its path is longer than 255 bytes]"}},
  };
  for (const Case& c : cases) {
    zimol::ops::MemberList members;
    for (const std::string& s : c.stored) members.AddFile(s, members.KeepText(s), 0, 0, {});
    std::vector<std::string> told;
    EXPECT_EQ(zimol::ops::TreeSound(members, nullptr, [&told](const GatherEvent& e) { told.push_back(Told(e)); }),
              c.sound);
    EXPECT_EQ(told, c.told);
  }
}

// The format's limit: 4294967295 bytes in all, the header and a record for each member
// counted.
TEST(DataBytes, SumsAndHoldsToTheFormatsLimit) {
  EXPECT_EQ(zimol::ops::DataBytes(7, Named({{"a", 1}, {"b", 2}})), 10u);
  // The sum stops at the largest value instead of wrapping: UINT64_MAX - 1 plus 1 reaches it, and
  // adding 2 more would otherwise give 1, which would look like a tiny archive.
  EXPECT_EQ(zimol::ops::DataBytes(UINT64_MAX - 1, Named({{"a", 1}, {"b", 2}})), UINT64_MAX);
  constexpr std::uint64_t kLimit = 4294967295u;
  // With one member, 368 + 272 + 4294966655 is exactly 4294967295 and is still allowed; one byte
  // more is not. A second member takes another 272 bytes from what the data may use.
  EXPECT_TRUE(zimol::ops::WithinLimit(1, kLimit - 368 - 272));
  EXPECT_FALSE(zimol::ops::WithinLimit(1, kLimit - 368 - 272 + 1));
  EXPECT_TRUE(zimol::ops::WithinLimit(2, kLimit - 368 - 2 * 272));
  EXPECT_FALSE(zimol::ops::WithinLimit(0, kLimit + 1));
  // The value DataBytes stops at has to be refused too. Adding 368 to it in 64 bits would wrap to
  // 367, so the comparison must not depend on that sum.
  EXPECT_FALSE(zimol::ops::WithinLimit(0, UINT64_MAX));
}

}  // namespace
