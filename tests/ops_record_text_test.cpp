// The text of a header's and a record's fields as the commands take it: a field up to its
// terminator or its whole width, and a name converted from the code page or as stored.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "record_text.h"

namespace {

TEST(RecordText, FieldUpToItsTerminatorOrItsWidth) {
  struct Case {
    std::string bytes;  // the field's bytes, the rest zero
    std::string text;
    bool terminated;
  };
  for (const Case& c : {Case{"", "", true}, Case{"abc", "abc", true}, Case{std::string(4, 'x'), std::string(4, 'x'), true},
                        Case{std::string(5, 'x'), std::string(5, 'x'), false}, Case{std::string("a\0b", 3), "a", true}}) {
    char field[5] = {};
    std::memcpy(field, c.bytes.data(), c.bytes.size());
    EXPECT_EQ(zimol::FieldText(field), c.text) << c.bytes;
    EXPECT_EQ(zimol::FieldTerminated(field), c.terminated) << c.bytes;
  }
}

TEST(RecordText, NameConvertedOrAsStored) {
  struct Case {
    const char* charset;  // null: none
    std::string stored;
    std::optional<std::string> name;
  };
  for (const Case& c : {Case{nullptr, "caf\x82", "caf\x82"}, Case{"CP850", "caf\x82", "caf\xC3\xA9"},
                        Case{"ASCII", "caf\x82", std::nullopt}, Case{"ASCII", "cafe", "cafe"},
                        // Without a terminator, the name is its first 259 bytes.
                        Case{nullptr, std::string(260, 'n'), std::string(259, 'n')}}) {
    std::unique_ptr<zimol::Charset> charset;
    if (c.charset != nullptr) {
      std::string why;
      charset = zimol::Charset::Open(c.charset, &why);
      ASSERT_TRUE(charset) << why;
    }
    ZIMOL_HEADER record{};
    std::memcpy(record.szFileName, c.stored.data(), c.stored.size());
    EXPECT_EQ(zimol::RecordName(record, charset.get()), c.name) << c.stored;
  }
}

}  // namespace
