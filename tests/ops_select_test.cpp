// Which members a command takes, and the one cursor every command reads the file table
// with: small archives built byte by byte, opened as a file or through a pipe, and the
// members the cursor gives compared, name by name, with what it tells at the end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "charset.h"
#include "select.h"
#include "support.h"
#include "zimol.h"

namespace {

using zimol::CursorSetup;
using zimol::Member;
using zimol::MemberCursor;
using zimol::MemberOrder;
using zimol::SelectOptions;
using zimol::TableEnd;

struct Closer {
  void operator()(PZIMOL_INFO info) const { zimol::CloseArchive(info); }
};
using Archive = std::unique_ptr<ZIMOL_INFO, Closer>;

// The archive opened as the commands open it: its header read, and from a stream its
// table kept.
Archive Opened(const char* path) {
  Archive archive(zimol::OpenArchiveHandle(path));
  if (!archive) {
    ADD_FAILURE() << "cannot open " << path;
    return nullptr;
  }
  const zimol::OpenStatus status = zimol::LoadHeader(archive.get());
  EXPECT_EQ(status, zimol::OpenStatus::kOpened);
  EXPECT_TRUE(zimol::KeepStreamTable(archive.get()));
  return archive;
}

Archive FromFile(const zt::ArchiveSpec& layout) {
  zt::WriteFile("a.zim", zt::BuildArchive(layout));
  return Opened("a.zim");
}

// The archive read as a stream: its bytes wait in a pipe whose writer is closed.
Archive FromPipe(const zt::ArchiveSpec& layout) {
  const zt::Bytes bytes = zt::BuildArchive(layout);
  int fds[2];
  if (::pipe(fds) != 0) {
    ADD_FAILURE() << "pipe";
    return nullptr;
  }
  EXPECT_LT(bytes.size(), 65536u) << "more than a pipe holds";
  EXPECT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fds[1]);
  const std::string path = "/dev/fd/" + std::to_string(fds[0]);
  Archive archive = Opened(path.c_str());
  ::close(fds[0]);
  if (archive) {
    EXPECT_TRUE(zimol::IsStream(archive.get()));
  }
  return archive;
}

// What a cursor gave: each member's name, "!" after it when it did not convert, and its
// place in the table when that is not the turn it came at.
struct Given {
  std::vector<std::string> names;
  TableEnd end;
  std::vector<std::string> missing;
};
Given Walk(PZIMOL_INFO info, CursorSetup setup) {
  Given g;
  MemberCursor cursor(info, std::move(setup));
  Member m;
  while (cursor.Next(&m)) {
    std::string name(m.Name());
    if (m.unconverted) name += "!";
    ZIMOL_HEADER again;
    EXPECT_TRUE(zimol::ReadRawRecord(info, m.index, &again)) << name;
    EXPECT_EQ(std::memcmp(&again, &m.record, sizeof again), 0) << name << ": the record is the table's";
    g.names.push_back(name);
  }
  g.end = cursor.End();
  g.missing = cursor.Missing();
  return g;
}

CursorSetup Selecting(SelectOptions select, const zimol::Charset* charset = nullptr,
                      MemberOrder order = MemberOrder::kTable) {
  CursorSetup setup;
  setup.charset = charset;
  setup.select = std::move(select);
  setup.order = order;
  return setup;
}

zt::ArchiveSpec Tarlike() {
  zt::ArchiveSpec a;
  a.members = {{"top.txt", "top"},      {"DOCS\\README.TXT", "readme"}, {"DOCS\\NOTES.TXT", "notes"},
               {"src/a.c", "a"},        {"src/a.o", "a obj"},          {"src/build/b.o", "b obj"},
               {"src/deep/x.txt", "x"}, {"srcfile", "not src/"}};
  return a;
}

struct SelectCase {
  const char* label;
  SelectOptions select;
  std::vector<std::string> given;
  std::vector<std::string> missing = {};
};
void PrintTo(const SelectCase& c, std::ostream* os) { *os << c.label; }

const std::vector<std::string> kEvery = {"top.txt", "DOCS\\README.TXT", "DOCS\\NOTES.TXT", "src/a.c",
                                         "src/a.o", "src/build/b.o",    "src/deep/x.txt", "srcfile"};

const std::vector<SelectCase> kSelectCases = {
    {"Every", {}, kEvery},
    {"Name", {{"src/a.c"}, {}, false}, {"src/a.c"}},
    // A folder takes everything under it, whichever separator it was stored or given with.
    {"Folder", {{"src"}, {}, false}, {"src/a.c", "src/a.o", "src/build/b.o", "src/deep/x.txt"}},
    {"FolderStoredWithBackslash", {{"DOCS/"}, {}, false}, {"DOCS\\README.TXT", "DOCS\\NOTES.TXT"}},
    {"FolderGivenWithBackslash", {{"src\\deep"}, {}, false}, {"src/deep/x.txt"}},
    {"NameSpelledOtherwise", {{"./src//a.c"}, {}, false}, {"src/a.c"}},
    {"TableOrderNotGivenOrder", {{"srcfile", "top.txt"}, {}, false}, {"top.txt", "srcfile"}},
    {"RepeatedOnce", {{"top.txt", "top.txt"}, {}, false}, {"top.txt"}},
    // A pattern matches the path with "/" between folders, or a folder above it.
    {"Wildcards", {{"*.TXT"}, {}, true}, {"DOCS\\README.TXT", "DOCS\\NOTES.TXT"}},
    {"WildcardOnBackslashName", {{"DOCS/R*"}, {}, true}, {"DOCS\\README.TXT"}},
    {"WildcardFolder", {{"s?c"}, {}, true}, {"src/a.c", "src/a.o", "src/build/b.o", "src/deep/x.txt"}},
    {"WildcardStarCrossesFolders", {{"src*x.txt"}, {}, true}, {"src/deep/x.txt"}},
    {"NoWildcardsNoPattern", {{"*.TXT"}, {}, false}, {}, {"*.TXT"}},
    // An exclusion matches anywhere in the path.
    {"ExcludeLastComponent", {{}, {"*.o"}, false},
     {"top.txt", "DOCS\\README.TXT", "DOCS\\NOTES.TXT", "src/a.c", "src/deep/x.txt", "srcfile"}},
    {"ExcludeFolder", {{"src"}, {"build"}, false}, {"src/a.c", "src/a.o", "src/deep/x.txt"}},
    {"ExcludeBackslashFolder", {{}, {"DOCS", "src"}, false}, {"top.txt", "srcfile"}},
    {"ExcludeRun", {{"src"}, {"src/deep"}, false}, {"src/a.c", "src/a.o", "src/build/b.o"}},
    // A MEMBER that takes nothing is told at the end, in the order given.
    {"Missing", {{"zz", "top.txt", "aa"}, {}, false}, {"top.txt"}, {"zz", "aa"}},
    {"MissingPattern", {{"*.zip", "top*"}, {}, true}, {"top.txt"}, {"*.zip"}},
    {"ExcludedAway", {{"src/a.c"}, {"*.c"}, false}, {}, {"src/a.c"}},
    {"FolderIsNoPrefix", {{"src/a"}, {}, false}, {}, {"src/a"}},
    // -i: ASCII letters in either case, for names, folders, patterns and exclusions alike;
    // a MEMBER that takes nothing is told as given.
    {"CaseMatters", {{"TOP.TXT", "docs"}, {}, false}, {}, {"TOP.TXT", "docs"}},
    {"IgnoreCaseName", {{"TOP.TXT", "Src/A.C"}, {}, false, true}, {"top.txt", "src/a.c"}},
    {"IgnoreCaseFolder", {{"docs"}, {}, false, true}, {"DOCS\\README.TXT", "DOCS\\NOTES.TXT"}},
    {"IgnoreCaseWildcards", {{"docs/r*.txt", "S[R]C/*.C"}, {}, true, true}, {"DOCS\\README.TXT", "src/a.c"}},
    {"IgnoreCaseExclude", {{}, {"*.O", "docs", "SRC/DEEP"}, false, true}, {"top.txt", "src/a.c", "srcfile"}},
    // A class of one case takes letters of either; other classes stay what they are.
    {"IgnoreCaseClasses", {{"[[:lower:]]*.[[:upper:]]", "[[:digit:]]*"}, {}, true, true},
     {"src/a.c", "src/a.o", "src/build/b.o"}, {"[[:digit:]]*"}},
    {"IgnoreCaseMissing", {{"Nope", "SRCFILE"}, {}, false, true}, {"srcfile"}, {"Nope"}},
};

class Select : public zt::ScratchDir, public ::testing::WithParamInterface<SelectCase> {};

TEST_P(Select, GivesWhatTheSelectionTakesInTableOrder) {
  const SelectCase& c = GetParam();
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "stream" : "file");
    const Archive archive = stream ? FromPipe(Tarlike()) : FromFile(Tarlike());
    ASSERT_TRUE(archive);
    for (const MemberOrder order : {MemberOrder::kTable, MemberOrder::kAsRead}) {
      const Given g = Walk(archive.get(), Selecting(c.select, nullptr, order));
      EXPECT_EQ(g.names, c.given);
      EXPECT_EQ(g.missing, c.missing);
      EXPECT_TRUE(g.end.Complete());
      EXPECT_EQ(g.end.read, 8u);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(, Select, ::testing::ValuesIn(kSelectCases),
                         [](const auto& info) { return std::string(info.param.label); });

// The same rule asked by name alone, as create and append ask --exclude of a file's path.
TEST(Selection, ExcludesPathsAsItLeavesOutMembers) {
  const zimol::Selection s(SelectOptions{{}, {"*.o", "build", "a/b"}, false});
  EXPECT_TRUE(s.Excluded("x.o"));
  EXPECT_TRUE(s.Excluded("src\\build\\c.txt"));
  EXPECT_TRUE(s.Excluded("z/a/b/c"));
  EXPECT_FALSE(s.Excluded("z/a/bc"));
  EXPECT_FALSE(s.Excluded("builder/x.c"));
  EXPECT_FALSE(zimol::Selection(SelectOptions{}).Excluded("x.o"));
}

// -i folds ASCII letters only, as the library's lookup compares names: an accented
// letter matches only itself; escapes and brackets keep their meaning.
TEST(Selection, IgnoresTheCaseOfAsciiLettersOnly) {
  const zimol::Selection s(SelectOptions{{}, {"\xc3\xa9t\xc3\xa9", "\\*.BAK", "[!A-Z]x", "[]q]Y"}, false, true});
  EXPECT_TRUE(s.Excluded("\xc3\xa9T\xc3\xa9"));
  EXPECT_FALSE(s.Excluded("\xc3\x89T\xc3\x89"));
  EXPECT_TRUE(s.Excluded("*.bak"));
  EXPECT_FALSE(s.Excluded("a.bak"));
  EXPECT_TRUE(s.Excluded("1X"));
  EXPECT_FALSE(s.Excluded("bX"));
  EXPECT_TRUE(s.Excluded("QY"));
  EXPECT_TRUE(s.Excluded("]y"));
  EXPECT_FALSE(s.Excluded("ay"));
}

// With a code page, a member is named, matched and given by its converted name; one that
// does not convert keeps its stored name and is flagged, and is given all the same.
struct CharsetCase {
  const char* label;
  const char* codePage;  // empty: none
  std::vector<std::string> stored;
  SelectOptions select;
  std::vector<std::string> given;  // "!" after a name that does not convert
  std::vector<std::string> missing = {};
};
void PrintTo(const CharsetCase& c, std::ostream* os) { *os << c.label; }

const std::vector<CharsetCase> kCharsetCases = {
    {"Converted", "CP850", {"CAF\x90.TXT", "box/\xC9\xCD\xBB", "plain"}, {},
     {"CAF\xC3\x89.TXT", "box/\xE2\x95\x94\xE2\x95\x90\xE2\x95\x97", "plain"}},
    {"TakenByConvertedName", "CP850", {"CAF\x90.TXT", "caf\x82/plain", "other"}, {{"caf\xC3\xA9", "CAF\x90.TXT"}, {}, false},
     {"caf\xC3\xA9/plain"}, {"CAF\x90.TXT"}},
    {"WildcardOnConvertedName", "CP850", {"\x81" "ber", "uber"}, {{"\xC3\xBC*"}, {}, true}, {"\xC3\xBC" "ber"}},
    {"Unconverted", "CP932", {"cut\x82", "ok", "\x82\xA0"}, {}, {"cut\x82!", "ok", "\xE3\x81\x82"}},
    {"UnconvertedTakenByStoredName", "CP932", {"cut\x82", "ok"}, {{"cut\x82"}, {}, false}, {"cut\x82!"}},
    {"NoCodePage", "", {"CAF\x90.TXT", "cut\x82"}, {}, {"CAF\x90.TXT", "cut\x82"}},
};

class SelectCharset : public zt::ScratchDir, public ::testing::WithParamInterface<CharsetCase> {};

TEST_P(SelectCharset, NamesEachMemberAsTheCommandsTakeIt) {
  const CharsetCase& c = GetParam();
  std::unique_ptr<zimol::Charset> charset;
  if (*c.codePage != '\0') {
    std::string why;
    charset = zimol::Charset::Open(c.codePage, &why);
    ASSERT_TRUE(charset) << why;
  }
  zt::ArchiveSpec layout;
  for (const std::string& name : c.stored) layout.members.push_back({name, "data"});
  const Archive archive = FromFile(layout);
  ASSERT_TRUE(archive);
  const Given g = Walk(archive.get(), Selecting(c.select, charset.get()));
  EXPECT_EQ(g.names, c.given);
  EXPECT_EQ(g.missing, c.missing);

  // A record alone is named by the same rule.
  zimol::TableReader table(archive.get());
  ZIMOL_HEADER r;
  while (table.Next(&r)) {
    Member m;
    m.record = r;
    zimol::NameMember(charset.get(), &m);
    EXPECT_EQ(m.unconverted, charset && !charset->ToUtf8(StoredName(r)));
    EXPECT_EQ(m.converted.has_value(), charset && !m.unconverted);
    EXPECT_EQ(zimol::MemberName(r, charset.get()), m.Name());
  }
}

INSTANTIATE_TEST_SUITE_P(, SelectCharset, ::testing::ValuesIn(kCharsetCases),
                         [](const auto& info) { return std::string(info.param.label); });

class Cursor : public zt::ScratchDir {};

// A name that fills its field with no terminator is taken as every program takes it, cut
// to the field less one; the record itself is given as the table holds it, every byte.
TEST_F(Cursor, NameFillingItsFieldIsCutButTheRecordIsNot) {
  zt::ArchiveSpec layout;
  const std::string full(260, 'n');
  layout.members = {{full, "x"}, {"after", "y"}};
  const Archive archive = FromFile(layout);
  ASSERT_TRUE(archive);
  MemberCursor cursor(archive.get(), Selecting({{std::string(259, 'n')}, {}, false}));
  Member m;
  ASSERT_TRUE(cursor.Next(&m));
  EXPECT_EQ(m.Name(), std::string(259, 'n'));
  EXPECT_EQ(std::string(m.record.szFileName, sizeof m.record.szFileName), full);
  EXPECT_FALSE(cursor.Next(&m));
  EXPECT_TRUE(cursor.Missing().empty());
}

// A header that counts more records than the file holds: the cursor gives those there and
// tells how far it went, from a file and from a stream, whichever order is asked.
TEST_F(Cursor, TableCutShortIsTold) {
  zt::ArchiveSpec layout;
  layout.members = {{"one", "1"}, {"two", "2"}, {"three", "3"}};
  layout.files = 5;
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "stream" : "file");
    const Archive archive = stream ? FromPipe(layout) : FromFile(layout);
    ASSERT_TRUE(archive);
    for (const MemberOrder order : {MemberOrder::kTable, MemberOrder::kAsRead}) {
      const Given g = Walk(archive.get(), Selecting({{"two", "four"}, {}, false}, nullptr, order));
      EXPECT_EQ(g.names, std::vector<std::string>{"two"});
      EXPECT_EQ(g.missing, std::vector<std::string>{"four"});
      EXPECT_FALSE(g.end.Complete());
      EXPECT_EQ(g.end.read, 3u);
      EXPECT_EQ(g.end.count, 5u);
      EXPECT_EQ(g.end.error, 0);
    }
  }
}

// Members whose data lies out of table order: from a stream the cursor asked for kAsRead
// gives them in the order their data comes (those that start together in table order),
// so that each one's data is still to come; from a file, and with kTable, table order.
TEST_F(Cursor, StreamGivesTheOrderItsDataComes) {
  zt::ArchiveSpec layout;
  // The data area: "late" first (0..4), then "early" (4..9); "empty" starts with "early".
  layout.members = {{"early", "late", 1, 4, 5}, {"late", "early", 1, 0, 4}, {"empty", "", 1, 4, 0},
                  {"last", "z", 1, 9, 1}};
  const std::vector<std::string> table = {"early", "late", "empty", "last"};
  const std::vector<std::string> data = {"late", "early", "empty", "last"};
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "stream" : "file");
    const Archive archive = stream ? FromPipe(layout) : FromFile(layout);
    ASSERT_TRUE(archive);
    EXPECT_EQ(Walk(archive.get(), Selecting({})).names, table);
    EXPECT_EQ(Walk(archive.get(), Selecting({}, nullptr, MemberOrder::kAsRead)).names, stream ? data : table);
    // Only what the selection takes, so ordered.
    const Given g = Walk(archive.get(), Selecting({{"last", "late"}, {}, false}, nullptr, MemberOrder::kAsRead));
    EXPECT_EQ(g.names, (std::vector<std::string>{"late", "last"}));
    EXPECT_TRUE(g.end.Complete());
  }
}

// The rule a command adds is asked of every member, with whether the selection takes it:
// delete gives the members the selection leaves, and the MEMBERs are still told.
TEST_F(Cursor, RuleChoosesWithTheSelection) {
  const Archive archive = FromFile(Tarlike());
  ASSERT_TRUE(archive);
  std::vector<std::string> asked;
  CursorSetup setup = Selecting({{"src", "nope"}, {}, false});
  setup.choose = [&asked](const Member& m, bool taken) {
    asked.push_back(std::string(m.Name()) + (taken ? "+" : "-"));
    return !taken;
  };
  const Given g = Walk(archive.get(), std::move(setup));
  EXPECT_EQ(g.names, (std::vector<std::string>{"top.txt", "DOCS\\README.TXT", "DOCS\\NOTES.TXT", "srcfile"}));
  EXPECT_EQ(asked, (std::vector<std::string>{"top.txt-", "DOCS\\README.TXT-", "DOCS\\NOTES.TXT-", "src/a.c+",
                                             "src/a.o+", "src/build/b.o+", "src/deep/x.txt+", "srcfile-"}));
  EXPECT_EQ(g.missing, std::vector<std::string>{"nope"});
}

// Whether a stream gives each member's data at its turn in table order.
struct OrderCase {
  const char* label;
  std::vector<zt::MemberSpec> members;
  bool inOrder;
};
void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.label; }

const std::vector<OrderCase> kOrderCases = {
    {"AsCreateWrites", {{"a", "aa"}, {"b", "bbb"}, {"c", ""}}, true},
    {"Gap", {{"a", "aa", 1, 0, 1}, {"b", "bbb", 1, 2, 3}}, true},
    {"Swapped", {{"a", "aa", 1, 3, 2}, {"b", "bbb", 1, 0, 3}}, false},
    {"Overlapping", {{"a", "aaaa", 1, 0, 4}, {"b", "", 1, 3, 1}}, false},
    {"EmptyAnywhere", {{"a", "aa", 1, 0, 2}, {"e", "", 1, 0, 0}, {"b", "bbb", 1, 2, 3}}, true},
    // An offset past 4 GiB lies after the table all the same: nothing wraps.
    {"FarAway", {{"a", "aa", 1, 0xFFFFFFFF, 2}}, true},
};

class DataOrder : public zt::ScratchDir, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(DataOrder, TellsWhetherDataComesInTableOrder) {
  zt::ArchiveSpec layout;
  layout.members = GetParam().members;
  const Archive archive = FromFile(layout);
  ASSERT_TRUE(archive);
  EXPECT_EQ(zimol::DataInTableOrder(archive.get()), GetParam().inOrder);
}

INSTANTIATE_TEST_SUITE_P(, DataOrder, ::testing::ValuesIn(kOrderCases),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
