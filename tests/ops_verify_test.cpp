// The verifier on archives built byte by byte, run in this process: the findings it hands
// out, every field of each, in their order; what it tells of the run; the steps of its
// progress; and a file that shrinks or fails under it while it reads.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support.h"
#include "verify.h"
#include "zimol.h"

namespace {

using zimol::Finding;
using zimol::NameProblem;
using zimol::Placed;
using zimol::VerifyStep;
using zimol::VerifySummary;
using zt::ArchiveSpec;
using zt::Bytes;

// A finding as a case expects it: every field, the name as stored the same as `name`
// unless given.
struct Want {
  Finding::Kind kind;
  std::optional<std::uint32_t> member = std::nullopt;
  std::string name = "";
  std::optional<std::string> stored = std::nullopt;
  std::uint64_t bytes = 0;
  std::uint32_t other = 0;
  std::string otherName = "";
  int error = 0;
  std::uint32_t record = 0;
  std::uint64_t held = 0;
  std::uint32_t counted = 0;
  NameProblem problem = NameProblem::kNone;
  Placed::Status placed = Placed::kAdded;
  std::string at = "";
};

constexpr const char* kKindNames[] = {
    "kNoMembers",        "kArchiveNameUnterminated", "kProductNameUnterminated", "kDescriptionUnterminated",
    "kTableRunsPastEnd", "kTableUnreadable",         "kNameUnterminated",        "kNameUnconverted",
    "kUnsafeName",       "kNameStoredTwice",         "kCannotExtract",           "kPositionWraps",
    "kDataPastEnd",      "kOutOfTableOrder",         "kGap",                     "kOverlap",
    "kDataUnreadable",   "kDataCutShort",            "kBytesAfterHeader",        "kBytesAfterLastMember",
};
static_assert(std::size(kKindNames) == Finding::kBytesAfterLastMember + 1);

// Every field, so that two findings compare as their texts do.
std::string Render(Finding::Kind kind, std::optional<std::uint32_t> member, const std::string& name,
                   const std::string& stored, std::uint64_t bytes, std::uint32_t other, const std::string& otherName,
                   int error, std::uint32_t record, std::uint64_t held, std::uint32_t counted, NameProblem problem,
                   Placed::Status placed, const std::string& at) {
  std::string out = kKindNames[kind];
  if (member) out += " member=" + std::to_string(*member) + " name=" + zimol::ShowName(name);
  if (stored != name) out += " stored=" + zimol::ShowName(stored);
  if (bytes != 0) out += " bytes=" + std::to_string(bytes);
  if (other != 0) out += " other=" + std::to_string(other);
  if (!otherName.empty()) out += " otherName=" + zimol::ShowName(otherName);
  if (error != 0) out += " error=" + std::to_string(error);
  if (record != 0) out += " record=" + std::to_string(record);
  if (held != 0) out += " held=" + std::to_string(held);
  if (counted != 0) out += " counted=" + std::to_string(counted);
  if (problem != NameProblem::kNone) out += " problem=" + std::string(zimol::DescribeNameProblem(problem));
  if (placed != Placed::kAdded) out += " placed=" + std::to_string(placed);
  if (!at.empty()) out += " at=" + at;
  return out;
}

std::string Render(const Finding& f) {
  return Render(f.kind, f.member, f.name, f.stored, f.bytes, f.other, f.otherName, f.error, f.record, f.held,
                f.counted, f.problem, f.placed.status, f.placed.at);
}

std::string Render(const Want& w) {
  return Render(w.kind, w.member, w.name, w.stored.value_or(w.name), w.bytes, w.other, w.otherName, w.error,
                w.record, w.held, w.counted, w.problem, w.placed, w.at);
}

std::vector<std::string> Rendered(const std::vector<Want>& wants) {
  std::vector<std::string> out;
  for (const Want& w : wants) out.push_back(Render(w));
  return out;
}

struct Closer {
  void operator()(PZIMOL_INFO p) const { zimol::CloseArchive(p); }
};
using Handle = std::unique_ptr<ZIMOL_INFO, Closer>;

// The archive at `path` opened as the commands open it, its header loaded.
Handle Open(const std::string& path) {
  Handle h(zimol::OpenArchiveHandle(path.c_str()));
  EXPECT_TRUE(h);
  if (h) {
    EXPECT_NE(zimol::LoadHeader(h.get()), zimol::OpenStatus::kBadSignature);
  }
  return h;
}

// What one run hands out.
struct Heard {
  VerifySummary summary;
  std::vector<std::string> findings;  // rendered
  std::vector<Finding> values;
  std::vector<VerifyStep> steps;
};

Heard Verify(PZIMOL_INFO info, const zimol::Charset* charset,
           const std::function<void(const VerifyStep&)>& during = {}) {
  Heard run;
  zimol::VerifySink sink;
  sink.found = [&](const Finding& f) {
    run.findings.push_back(Render(f));
    run.values.push_back(f);
  };
  sink.progress = [&](const VerifyStep& step) {
    run.steps.push_back(step);
    if (during) during(step);
  };
  run.summary = zimol::Verify(info, charset, sink);
  return run;
}

// Two members back to back and an empty one between them: sound.
ArchiveSpec Sound() {
  ArchiveSpec a;
  a.members = {{"a.txt", "hello\n"}, {"e", ""}, {"dir/b.txt", "world!!\n"}};
  return a;
}

struct VerifyCase {
  const char* label;
  std::function<Bytes()> archive;
  std::vector<Want> findings;
  const char* charset = nullptr;
};

std::function<Bytes()> With(std::function<void(ArchiveSpec&)> change, std::string after = "") {
  return [change, after] {
    ArchiveSpec a = Sound();
    change(a);
    return zt::BuildArchive(a) + after;
  };
}

std::function<Bytes()> Members(std::vector<zt::MemberSpec> members, std::string after = "") {
  return With([members](ArchiveSpec& a) { a.members = members; }, after);
}

const std::string k259 = std::string(200, 'm') + "/" + std::string(58, 'm');

const std::vector<VerifyCase>& Cases() {
  static const std::vector<VerifyCase> cases = {
      {"Sound", With([](ArchiveSpec&) {}), {}},
      {"EmptyMemberAnywhere",
       With([](ArchiveSpec& a) {
         a.members[1].offset = 100000;
         a.members[2].offset = 6;
       }),
       {}},
      {"NoMembers", With([](ArchiveSpec& a) { a.members.clear(); }), {{Finding::kNoMembers}}},
      {"NoMembersAndBytes", With([](ArchiveSpec& a) { a.members.clear(); }, "junk"),
       {{Finding::kNoMembers}, {.kind = Finding::kBytesAfterHeader, .bytes = 4}}},
      {"UnterminatedHeaderText",
       With([](ArchiveSpec& a) {
         a.archiveName = std::string(50, 'n');
         a.productName = std::string(50, 'p');
         a.desc = std::string(255, 'd');
       }),
       {{Finding::kArchiveNameUnterminated}, {Finding::kProductNameUnterminated}, {Finding::kDescriptionUnterminated}}},
      {"TableRunsPastEnd", With([](ArchiveSpec& a) { a.files = 5; }),
       {{.kind = Finding::kTableRunsPastEnd, .held = 3, .counted = 5},
        {.kind = Finding::kDataPastEnd, .member = 0, .name = "a.txt"},
        {.kind = Finding::kDataPastEnd, .member = 2, .name = "dir/b.txt"}}},
      {"CountFarPastTheFile", With([](ArchiveSpec& a) { a.files = 0xFFFFFFFF; }),
       {{.kind = Finding::kTableRunsPastEnd, .held = 3, .counted = 0xFFFFFFFF},
        {.kind = Finding::kPositionWraps, .member = 0, .name = "a.txt"},
        {.kind = Finding::kPositionWraps, .member = 1, .name = "e"},
        {.kind = Finding::kPositionWraps, .member = 2, .name = "dir/b.txt"}}},
      // Taken, and told, as its first 259 bytes.
      {"UnterminatedName", With([](ArchiveSpec& a) { a.members[0].name = k259 + "m"; }),
       {{.kind = Finding::kNameUnterminated, .member = 0, .name = k259}}},
      {"UnsafeNames", Members({{"/abs", "1"}, {"a\\..\\b", "2"}, {"", "3"}}),
       {{.kind = Finding::kUnsafeName, .member = 0, .name = "/abs", .problem = NameProblem::kAbsolute},
        {.kind = Finding::kUnsafeName, .member = 1, .name = "a\\..\\b", .problem = NameProblem::kParent},
        {.kind = Finding::kUnsafeName, .member = 2, .name = "", .problem = NameProblem::kEmpty}}},
      {"NamesStoredTwice", Members({{"a.txt", "1"}, {"dir\\x", "2"}, {"a.txt", "3"}, {"dir/x", "4"}}),
       {{.kind = Finding::kNameStoredTwice, .member = 2, .name = "a.txt", .other = 0},
        {.kind = Finding::kNameStoredTwice, .member = 3, .name = "dir/x", .other = 1}}},
      {"CannotBeExtracted",
       Members({{"a", "1"}, {"a/b", "2"}, {"c/d", "3"}, {"c", "4"}, {std::string(256, 'p') + "/f", "5"}}),
       {{.kind = Finding::kCannotExtract, .member = 1, .name = "a/b", .placed = Placed::kNotFolder, .at = "a"},
        {.kind = Finding::kCannotExtract, .member = 3, .name = "c", .placed = Placed::kFolderThere},
        {.kind = Finding::kCannotExtract,
         .member = 4,
         .name = std::string(256, 'p') + "/f",
         .placed = Placed::kTooLong}}},
      // A member whose data is not there makes no file: the next one takes the path.
      {"MemberWithoutDataIsInNoOnesWay", Members({{"b", "1"}, {"a", "", 1, 1000, 1}, {"a/b", "3", 1, 1, 1}}),
       {{.kind = Finding::kDataPastEnd, .member = 1, .name = "a"}}},
      {"PositionWraps", With([](ArchiveSpec& a) { a.members[2].offset = 0xFFFFFFF0; }),
       {{.kind = Finding::kPositionWraps, .member = 2, .name = "dir/b.txt"},
        {.kind = Finding::kBytesAfterLastMember, .bytes = 8}}},
      {"DataPastTheEnd", With([](ArchiveSpec& a) { a.members[2].size = 9; }),
       {{.kind = Finding::kDataPastEnd, .member = 2, .name = "dir/b.txt"}}},
      {"OutOfTableOrder",
       With([](ArchiveSpec& a) {
         a.members[0].offset = 8;
         a.members[2].offset = 0;
       }),
       {{.kind = Finding::kOutOfTableOrder, .member = 2, .name = "dir/b.txt", .other = 0}}},
      {"Gap", Members({{"a.txt", "hello\n1234", 1, -1, 6}, {"b", "xy"}}),
       {{.kind = Finding::kGap, .member = 1, .name = "b", .bytes = 4}}},
      {"Overlap", Members({{"a.txt", "hello\n"}, {"inside", "", 1, 0, 2}, {"c", "", 1, 5, 1}}),
       {{.kind = Finding::kOverlap, .member = 1, .name = "inside", .other = 0, .otherName = "a.txt"},
        {.kind = Finding::kOverlap, .member = 2, .name = "c", .other = 0, .otherName = "a.txt"}}},
      {"BytesAfterTheLast", With([](ArchiveSpec&) {}, "tail\n"), {{.kind = Finding::kBytesAfterLastMember, .bytes = 5}}},
      // Converted from the code page: the name converted, the bytes as stored beside it;
      // one that does not convert is taken as stored, and left out of the tree.
      {"Converted", Members({{"caf\x82", "1"}, {"caf\x82/x", "2"}}),
       {{.kind = Finding::kCannotExtract,
         .member = 1,
         .name = "caf\xC3\xA9/x",
         .stored = "caf\x82/x",
         .placed = Placed::kNotFolder,
         .at = "caf\xC3\xA9"}},
       "CP850"},
      {"Unconverted", Members({{"caf\x82", "1"}, {"caf\x82/x", "2"}}),
       {{.kind = Finding::kNameUnconverted, .member = 0, .name = "caf\x82"},
        {.kind = Finding::kNameUnconverted, .member = 1, .name = "caf\x82/x"}},
       "ASCII"},
      // Every kind of place in one archive, in the fixed order: the header's, each
      // member's in table order and in the order of the kinds, the bytes after.
      {"SeveralAtOnce",
       [] {
         ArchiveSpec a = Sound();
         a.desc = std::string(255, 'd');
         a.members = {{"x", "abcdefgh", 1, 2, 4}, {"../x", "", 1, 0, 1}, {"x", "", 1, 100, 1}, {"y", "", 1, 3, 2}};
         return zt::BuildArchive(a) + "zz";
       },
       {{Finding::kDescriptionUnterminated},
        {.kind = Finding::kGap, .member = 0, .name = "x", .bytes = 1},
        {.kind = Finding::kUnsafeName, .member = 1, .name = "../x", .problem = NameProblem::kParent},
        {.kind = Finding::kOutOfTableOrder, .member = 1, .name = "../x", .other = 0},
        {.kind = Finding::kNameStoredTwice, .member = 2, .name = "x", .other = 0},
        {.kind = Finding::kDataPastEnd, .member = 2, .name = "x"},
        {.kind = Finding::kOverlap, .member = 3, .name = "y", .other = 0, .otherName = "x"},
        {.kind = Finding::kBytesAfterLastMember, .bytes = 4}}},
  };
  return cases;
}

void PrintTo(const VerifyCase& c, std::ostream* os) { *os << c.label; }

class VerifyCases : public zt::ScratchDir, public ::testing::WithParamInterface<VerifyCase> {};

TEST_P(VerifyCases, FindsEachProblemAsAValue) {
  const VerifyCase& c = GetParam();
  const Bytes bytes = c.archive();
  zt::WriteFile("t.zim", bytes);
  std::unique_ptr<zimol::Charset> charset;
  if (c.charset != nullptr) {
    std::string why;
    charset = zimol::Charset::Open(c.charset, &why);
    ASSERT_TRUE(charset) << why;
  }
  const Handle h = Open("t.zim");
  ASSERT_TRUE(h);
  const Heard run = Verify(h.get(), charset.get());
  EXPECT_EQ(run.findings, Rendered(c.findings));
  EXPECT_EQ(run.summary.outcome, VerifySummary::kDone);
  EXPECT_EQ(run.summary.findings, c.findings.size());
  EXPECT_EQ(run.summary.counted, zt::U32At(bytes, 4));
  EXPECT_EQ(zt::ReadFile("t.zim"), bytes);
}

INSTANTIATE_TEST_SUITE_P(, VerifyCases, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<VerifyCase>& i) { return std::string(i.param.label); });

class VerifyRun : public zt::ScratchDir {};

// The summary counts the members the header gives and the bytes of the records the file
// holds; the progress tells the totals first, then each member's bytes as they are read,
// the members with no data to read last.
TEST_F(VerifyRun, SummaryAndProgress) {
  ArchiveSpec a = Sound();
  a.files = 4;  // one record more than the file holds
  zt::WriteFile("t.zim", zt::BuildArchive(a));
  const Handle h = Open("t.zim");
  ASSERT_TRUE(h);
  const Heard run = Verify(h.get(), nullptr);
  EXPECT_EQ(run.summary.counted, 4u);
  EXPECT_EQ(run.summary.dataBytes, 14u);
  EXPECT_EQ(run.summary.findings, 3u);
  std::vector<std::string> steps;
  for (const VerifyStep& s : run.steps) {
    steps.push_back(std::to_string(s.kind) + ":" + std::to_string(s.members) + "," + std::to_string(s.bytes));
  }
  // The data area starts a record later: both members with data run past the end, and
  // are counted done with no bytes.
  EXPECT_EQ(steps, (std::vector<std::string>{"0:3,0", "2:0,0", "2:0,0", "2:0,0", "3:0,0"}));

  zt::WriteFile("u.zim", zt::BuildArchive(Sound()));
  const Handle u = Open("u.zim");
  ASSERT_TRUE(u);
  steps.clear();
  for (const VerifyStep& s : Verify(u.get(), nullptr).steps) {
    steps.push_back(std::to_string(s.kind) + ":" + std::to_string(s.members) + "," + std::to_string(s.bytes));
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"0:3,14", "1:0,6", "2:0,6", "1:0,8", "2:0,8", "2:0,0", "3:0,0"}));
}

// A file that shrinks after it was opened: below its header, nothing can be checked; inside
// its table, the table cannot be read on; inside a member's data, while the data is read,
// that member is cut short.
TEST_F(VerifyRun, FileShrinksUnderIt) {
  const Bytes bytes = zt::BuildArchive(Sound());
  zt::WriteFile("t.zim", bytes);
  {
    const Handle h = Open("t.zim");
    ASSERT_TRUE(h);
    std::filesystem::resize_file("t.zim", 100);
    const Heard run = Verify(h.get(), nullptr);
    EXPECT_EQ(run.summary.outcome, VerifySummary::kNoHeader);
    EXPECT_EQ(run.findings, std::vector<std::string>{});
    EXPECT_EQ(run.steps.size(), 0u);
  }
  zt::WriteFile("t.zim", bytes);
  {
    const Handle h = Open("t.zim");
    ASSERT_TRUE(h);
    std::filesystem::resize_file("t.zim", ZIMOL_TABLE_POS + ZIMOL_RECORD_SIZE + 10);
    const Heard run = Verify(h.get(), nullptr);
    EXPECT_EQ(run.summary.outcome, VerifySummary::kDone);
    // The data that is no longer there is found short only when read; the bytes after the
    // first member's are those the file held when opened.
    EXPECT_EQ(run.findings, Rendered({{.kind = Finding::kTableUnreadable, .record = 1},
                                      {.kind = Finding::kDataCutShort, .member = 0, .name = "a.txt"},
                                      {.kind = Finding::kBytesAfterLastMember, .bytes = 8}}));
  }
  zt::WriteFile("t.zim", bytes);
  {
    const Handle h = Open("t.zim");
    ASSERT_TRUE(h);
    // Once the first member is read, the file loses the second's last bytes.
    int members = 0;
    const Heard run = Verify(h.get(), nullptr, [&](const VerifyStep& step) {
      if (step.kind == VerifyStep::kMember && ++members == 1) std::filesystem::resize_file("t.zim", bytes.size() - 3);
    });
    EXPECT_EQ(run.summary.outcome, VerifySummary::kDone);
    EXPECT_EQ(run.findings, Rendered({{.kind = Finding::kDataCutShort, .member = 2, .name = "dir/b.txt"}}));
  }
}

// A read the system fails is told with its errno, and the check goes on.
TEST_F(VerifyRun, ReadThatFails) {
  zt::WriteFile("t.zim", zt::BuildArchive(Sound()));
  std::filesystem::create_directory("folder");
  const Handle h = Open("t.zim");
  ASSERT_TRUE(h);
  const int fd = ::fileno(h->fpZimolFile);
  const int saved = ::dup(fd);
  const int folder = ::open("folder", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(saved, 0);
  ASSERT_GE(folder, 0);
  // While the second member with data is read, the archive's descriptor stands on a
  // folder, which cannot be read.
  int members = 0;
  const Heard run = Verify(h.get(), nullptr, [&](const VerifyStep& step) {
    if (step.kind != VerifyStep::kMember) return;
    ++members;
    if (members == 1) {
      ASSERT_GE(::dup2(folder, fd), 0);
    } else if (members == 2) {
      ASSERT_GE(::dup2(saved, fd), 0);
    }
  });
  ::close(folder);
  ::close(saved);
  EXPECT_EQ(run.summary.outcome, VerifySummary::kDone);
  EXPECT_EQ(run.findings, Rendered({{.kind = Finding::kDataUnreadable, .member = 2, .name = "dir/b.txt", .error = EISDIR}}));
}

}  // namespace
