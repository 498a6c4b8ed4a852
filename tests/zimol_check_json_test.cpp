// zimol check --json, run for real in a scratch folder on archives built byte by byte:
// its one JSON object on standard output byte for byte, that object well-formed JSON
// (checked by a strict reader of its own here), and the exit status the plain check gives.
#include <cctype>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support.h"

namespace {

using zt::ArchiveSpec;
using zt::Bytes;

// A strict reader of one JSON text (RFC 8259): true when `text` is one value, blanks
// around it, every string valid UTF-8 with no raw control character.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : t_(text) {}
  bool Document() {
    Blanks();
    if (!Value(0)) return false;
    Blanks();
    return at_ == t_.size();
  }

 private:
  bool Value(int depth) {
    if (at_ >= t_.size() || depth > 64) return false;
    switch (t_[at_]) {
      case '{': return Items('}', depth, true);
      case '[': return Items(']', depth, false);
      case '"': return String();
      case 't': return Word("true");
      case 'f': return Word("false");
      case 'n': return Word("null");
      default: return Number();
    }
  }
  // An object's members or an array's values, after the opening bracket.
  bool Items(char close, int depth, bool keyed) {
    ++at_;
    Blanks();
    if (Eat(close)) return true;
    do {
      Blanks();
      if (keyed) {
        if (!String()) return false;
        Blanks();
        if (!Eat(':')) return false;
        Blanks();
      }
      if (!Value(depth + 1)) return false;
      Blanks();
    } while (Eat(','));
    return Eat(close);
  }
  bool String() {
    if (!Eat('"')) return false;
    while (at_ < t_.size()) {
      const auto c = static_cast<unsigned char>(t_[at_]);
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (++at_ >= t_.size()) return false;
        const char e = t_[at_++];
        if (e == 'u') {
          for (int i = 0; i < 4; ++i, ++at_) {
            if (at_ >= t_.size() || !std::isxdigit(static_cast<unsigned char>(t_[at_]))) return false;
          }
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return false;
        }
        continue;
      }
      if (!Utf8()) return false;
    }
    return false;
  }
  // One UTF-8 sequence, as RFC 3629 draws them: no overlong form, no surrogate.
  bool Utf8() {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(t_[at_ + i]); };
    const auto tail = [&](std::size_t i, unsigned lo, unsigned hi) { return at_ + i < t_.size() && b(i) >= lo && b(i) <= hi; };
    const unsigned c = b(0);
    std::size_t n = 0;
    if (c < 0x80) n = 1;
    else if (c >= 0xC2 && c <= 0xDF && tail(1, 0x80, 0xBF)) n = 2;
    else if (c == 0xE0 && tail(1, 0xA0, 0xBF) && tail(2, 0x80, 0xBF)) n = 3;
    else if (((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) && tail(1, 0x80, 0xBF) && tail(2, 0x80, 0xBF)) n = 3;
    else if (c == 0xED && tail(1, 0x80, 0x9F) && tail(2, 0x80, 0xBF)) n = 3;
    else if (c == 0xF0 && tail(1, 0x90, 0xBF) && tail(2, 0x80, 0xBF) && tail(3, 0x80, 0xBF)) n = 4;
    else if (c >= 0xF1 && c <= 0xF3 && tail(1, 0x80, 0xBF) && tail(2, 0x80, 0xBF) && tail(3, 0x80, 0xBF)) n = 4;
    else if (c == 0xF4 && tail(1, 0x80, 0x8F) && tail(2, 0x80, 0xBF) && tail(3, 0x80, 0xBF)) n = 4;
    at_ += n;
    return n != 0;
  }
  bool Number() {
    Eat('-');
    if (Eat('0')) {
    } else if (!Digits()) {
      return false;
    }
    if (Eat('.') && !Digits()) return false;
    if (Eat('e') || Eat('E')) {
      if (!Eat('+')) Eat('-');
      if (!Digits()) return false;
    }
    return true;
  }
  bool Digits() {
    const std::size_t from = at_;
    while (at_ < t_.size() && t_[at_] >= '0' && t_[at_] <= '9') ++at_;
    return at_ > from;
  }
  bool Word(std::string_view w) {
    if (t_.substr(at_, w.size()) != w) return false;
    at_ += w.size();
    return true;
  }
  bool Eat(char c) {
    if (at_ >= t_.size() || t_[at_] != c) return false;
    ++at_;
    return true;
  }
  void Blanks() {
    while (at_ < t_.size() && std::string_view(" \t\n\r").find(t_[at_]) != std::string_view::npos) ++at_;
  }

  std::string_view t_;
  std::size_t at_ = 0;
};

bool IsJson(std::string_view text) { return JsonReader(text).Document(); }

TEST(JsonReaderOfTheseTests, TellsJsonFromWhatIsNot) {
  for (const char* good : {"{}", "[]", " {\"a\":[1,-0.5e+3,true,false,null,\"\\u00e9\\n\"]}\n", "\"\xC3\xA9\xEF\xBF\xBD\""}) {
    EXPECT_TRUE(IsJson(good)) << good;
  }
  for (const char* bad : {"", "{", "{\"a\"}", "{\"a\":1,}", "[1 2]", "\"\x01\"", "\"\xFF\"", "\"\xC0\x80\"",
                          "\"\xED\xA0\x80\"", "\"\\x\"", "01", "{} {}", "tru"}) {
    EXPECT_FALSE(IsJson(bad)) << bad;
  }
}

const std::string kBad = "\xEF\xBF\xBD";  // U+FFFD, in place of a byte that is not UTF-8

// Two members back to back and an empty one between them: sound.
ArchiveSpec Sound() {
  ArchiveSpec a;
  a.archiveName = "t.zim";
  a.members = {{"a.txt", "hello\n"}, {"e", ""}, {"dir/b.txt", "world!!\n"}};
  return a;
}

std::function<Bytes()> With(std::function<void(ArchiveSpec&)> change, std::string after = "") {
  return [change, after] {
    ArchiveSpec a = Sound();
    change(a);
    return zt::BuildArchive(a) + after;
  };
}

std::function<Bytes()> Members(std::vector<zt::MemberSpec> members) {
  return With([members](ArchiveSpec& a) { a.members = members; });
}

// The object's start for an archive of Sound()'s header, up to "findings".
std::string Head(const std::string& archive, unsigned members, unsigned dataBytes, bool sound,
                 const std::string& desc = "description") {
  return "{\"archive\":\"" + archive +
         "\",\"header\":{\"name\":\"t.zim\",\"version\":1,\"product_number\":2,\"product_name\":\"product\","
         "\"description\":\"" + desc + "\"},\"members\":" + std::to_string(members) +
         ",\"data_bytes\":" + std::to_string(dataBytes) + ",\"sound\":" + (sound ? "true" : "false") + ",";
}

struct JsonCase {
  const char* label;
  std::function<Bytes()> archive;
  std::string out;
  int status;
  std::vector<std::string> args = {};  // before the archive's path
  std::string path = "t.zim";
};

const std::vector<JsonCase>& Cases() {
  static const std::vector<JsonCase> cases = {
      {"Sound", With([](ArchiveSpec&) {}), Head("t.zim", 3, 14, true) + "\"findings\":[]}\n", 0},
      // The archive's path and the header's text as every name: bad bytes as U+FFFD, the
      // path's bytes also in hex.
      {"NamesThatAreNotUtf8",
       With([](ArchiveSpec& a) {
         a.archiveName = "n\xFF";
         a.desc = "tab\there \"quoted\"";
       }),
       "{\"archive\":\"t" + kBad +
           ".zim\",\"archive_hex\":\"74ff2e7a696d\",\"header\":{\"name\":\"n" + kBad +
           "\",\"version\":1,\"product_number\":2,\"product_name\":\"product\",\"description\":\"tab\\there "
           "\\\"quoted\\\"\"},\"members\":3,\"data_bytes\":14,\"sound\":true,\"findings\":[]}\n",
       0, {}, "t\xFF.zim"},
      {"NoMembersAndBytes", With([](ArchiveSpec& a) { a.members.clear(); }, "junk"),
       Head("t.zim", 0, 0, false) +
           R"("findings":[{"kind":"no-members","text":"the header counts no members"},)"
           R"({"kind":"bytes-after-header","text":"4 bytes after the header","bytes":4}]})" "\n",
       1},
      {"TableRunsPastTheEnd", With([](ArchiveSpec& a) { a.files = 5; }),
       Head("t.zim", 5, 14, false) +
           R"("findings":[{"kind":"table-past-end","text":"the file table runs past the end of the archive: 3 of 5 records present","present":3,"counted":5},)"
           R"({"member":1,"name":"a.txt","kind":"data-past-end","text":"data runs past the end of the archive"},)"
           R"({"member":3,"name":"dir/b.txt","kind":"data-past-end","text":"data runs past the end of the archive"}]})"
           "\n",
       1},
      // Every other kind of the layout, in the order of the plain lines.
      {"SeveralAtOnce",
       [] {
         ArchiveSpec a = Sound();
         a.desc = std::string(255, 'd');
         a.members = {{"x", "abcdefgh", 1, 2, 4}, {"../x", "", 1, 0, 1}, {"x", "", 1, 100, 1}, {"y", "", 1, 3, 2}};
         return zt::BuildArchive(a) + "zz";
       },
       Head("t.zim", 4, 8, false, std::string(254, 'd')) +
           R"("findings":[{"kind":"description-unterminated","text":"the description has no terminator"},)"
           R"({"member":1,"name":"x","kind":"gap","text":"1 byte unused before its data","bytes":1},)"
           R"({"member":2,"name":"../x","kind":"unsafe-name","text":"unsafe name: a name with a '..' component","problem":"parent"},)"
           R"({"member":2,"name":"../x","kind":"out-of-table-order","text":"data out of table order, before that of member 1","before":1},)"
           R"({"member":3,"name":"x","kind":"name-stored-twice","text":"name stored twice, first as member 1","first":1},)"
           R"({"member":3,"name":"x","kind":"data-past-end","text":"data runs past the end of the archive"},)"
           R"({"member":4,"name":"y","kind":"overlap","text":"data overlaps member 1 \"x\"","other":1,"other_name":"x"},)"
           R"({"kind":"bytes-after-last-member","text":"4 bytes after the last member","bytes":4}]})"
           "\n",
       1},
      {"TreeAndPositions",
       Members({{"a/b", "1"}, {"a", "2"}, {std::string(256, 'p'), "3"}, {"w", "", 1, 0xFFFFFFF0, 1}}),
       Head("t.zim", 4, 4, false) +
           R"("findings":[{"member":2,"name":"a","kind":"cannot-extract","text":"cannot be extracted: a folder of that name is there","reason":"folder-there"},)"
           R"({"member":3,"name":")" + std::string(256, 'p') +
           R"(","kind":"cannot-extract","text":"cannot be extracted: a part of its path is longer than 255 bytes","reason":"too-long"},)"
           R"({"member":4,"name":"w","kind":"position-wraps","text":"data position wraps past 4 GiB"}]})"
           "\n",
       1},
      // Names with control bytes, quotes and bytes that are not UTF-8: escaped, or U+FFFD
      // with the stored bytes in hex; the text holds the name as the plain line shows it.
      {"Names", Members({{"/abs\x1B", "1"}, {"b\xFF", "2"}, {"b\xFF", "3"}, {"b\xFF/c", "4"}, {"q\"\\", "5"}}),
       Head("t.zim", 5, 5, false) +
           R"("findings":[{"member":1,"name":"/abs\u001b","kind":"unsafe-name","text":"unsafe name: an absolute name","problem":"absolute"},)"
           R"({"member":3,"name":"b)" + kBad +
           R"(","name_hex":"62ff","kind":"name-stored-twice","text":"name stored twice, first as member 2","first":2},)"
           R"({"member":4,"name":"b)" + kBad +
           R"(/c","name_hex":"62ff2f63","kind":"cannot-extract","text":"cannot be extracted: 'b\\377' on its path is not a folder","reason":"not-a-folder","at":"b)" +
           kBad + R"(","at_hex":"62ff"},)"
           R"({"member":5,"name":"q\"\\","kind":"unsafe-name","text":"unsafe name: a name that ends in a separator","problem":"ends-in-separator"}]})"
           "\n",
       1},
      // Converted from the code page: the name converted, the stored bytes in hex.
      {"Converted", Members({{"caf\x82", "1"}, {"caf\x82/x", "2"}}),
       Head("t.zim", 2, 2, false) +
           "\"findings\":[{\"member\":2,\"name\":\"caf\xC3\xA9/x\",\"name_hex\":\"636166822f78\",\"kind\":\"cannot-"
           "extract\",\"text\":\"cannot be extracted: 'caf\xC3\xA9' on its path is not a folder\",\"reason\":\"not-a-"
           "folder\",\"at\":\"caf\xC3\xA9\"}]}\n",
       1, {"--charset", "CP850"}},
      {"Unconverted", Members({{"caf\x82", "1"}, {"ok", "2"}}),
       Head("t.zim", 2, 2, false) + "\"findings\":[{\"member\":1,\"name\":\"caf" + kBad +
           R"(","name_hex":"63616682","kind":"name-unconverted","text":"its name does not convert from ASCII","charset":"ASCII"}]})"
           "\n",
       1, {"--charset", "ASCII"}},
  };
  return cases;
}

void PrintTo(const JsonCase& c, std::ostream* os) { *os << c.label; }

class CheckJson : public zt::ScratchDir, public ::testing::WithParamInterface<JsonCase> {};

TEST_P(CheckJson, OneObjectAndThePlainStatus) {
  const JsonCase& c = GetParam();
  const Bytes archive = c.archive();
  zt::WriteFile(c.path, archive);
  std::vector<std::string> args{"check", "--json"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  args.push_back(c.path);
  const zt::RunResult r = zt::Run(ZIMOL_PATH, args);
  EXPECT_EQ(r.out, c.out);
  EXPECT_TRUE(IsJson(r.out)) << r.out;
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.err, "");

  args.erase(args.begin() + 1);
  const zt::RunResult plain = zt::Run(ZIMOL_PATH, args);
  EXPECT_EQ(plain.status, r.status);
  EXPECT_EQ(zt::ReadFile(c.path), archive);
}

INSTANTIATE_TEST_SUITE_P(, CheckJson, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<JsonCase>& i) { return std::string(i.param.label); });

class CheckJsonRun : public zt::ScratchDir {};

// From a pipe the object is the file's, under the name "-".
TEST_F(CheckJsonRun, FromAStream) {
  const Bytes archive = zt::BuildArchive(Sound()) + "tail";
  const zt::RunResult r = zt::RunWithPipes(ZIMOL_PATH, {"check", "--json", "-"}, archive);
  EXPECT_EQ(r.out, Head("-", 3, 14, false) +
                       R"("findings":[{"kind":"bytes-after-last-member","text":"4 bytes after the last member","bytes":4}]})"
                       "\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
}

// Nothing on standard output where no check is made: -v beside --json is a usage error,
// and a file that is no archive is told as by the plain check.
TEST_F(CheckJsonRun, NothingPrintedWithoutACheck) {
  zt::WriteFile("t.zim", zt::BuildArchive(Sound()));
  const zt::RunResult both = zt::Run(ZIMOL_PATH, {"check", "--json", "-v", "t.zim"});
  EXPECT_EQ(both.status, 2);
  EXPECT_EQ(both.out, "");
  EXPECT_EQ(both.err, "zimol: -v excludes --json\nRun 'zimol --help' or 'zimol COMMAND --help' for more.\n");

  zt::WriteFile("t.zim", "no archive");
  const zt::RunResult refused = zt::Run(ZIMOL_PATH, {"check", "--json", "t.zim"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "zimol: t.zim: not a ZIMOL archive: shorter than its header\n");
}

}  // namespace
