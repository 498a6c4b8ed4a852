// The code page an archive's names are stored in, for archives from systems that did not
// use UTF-8 (commonly 850 or 437): stored names converted to UTF-8 for what is shown,
// the files written and the names matched, and UTF-8 paths converted to the code page
// for storing. Any name iconv(3) knows: "CP850", "CP437", "IBM852"... Without one,
// nothing is converted.
//
// A Charset converts on the thread that uses it: each thread that converts has one of
// its own (iconv keeps state in each conversion).
#pragma once

#include <iconv.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zimol {

class Charset {
 public:
  // The code page of that name; null when iconv knows none, *pError telling why.
  static std::unique_ptr<Charset> Open(const std::string& name, std::string* pError);
  ~Charset();
  Charset(const Charset&) = delete;
  Charset& operator=(const Charset&) = delete;

  const std::string& Name() const { return name_; }
  // A stored name in UTF-8; nothing when a byte of it stands for no character there.
  std::optional<std::string> ToUtf8(std::string_view stored) const;
  // The same into *pOut, whose room is kept from one name to the next: false when it
  // does not convert.
  bool ToUtf8(std::string_view stored, std::string* pOut) const;
  // A UTF-8 path in the code page; nothing when it holds a character the code page lacks
  // (or is no UTF-8).
  std::optional<std::string> FromUtf8(std::string_view utf8) const;

 private:
  Charset(std::string name, iconv_t toUtf8, iconv_t fromUtf8)
      : name_(std::move(name)), toUtf8_(toUtf8), fromUtf8_(fromUtf8) {}
  std::optional<std::string> Convert(iconv_t cd, std::string_view in) const;
  // A code page of one byte a character is converted by a table made once, in place of
  // a call of iconv for every name.
  void MakeTables();

  std::string name_;
  iconv_t toUtf8_;
  iconv_t fromUtf8_;
  bool singleByte_ = false;
  std::array<std::string, 256> toUtf8Table_;         // empty: the byte stands for nothing
  std::unordered_map<char32_t, char> fromUtf8Table_;  // each code point's byte
};

}  // namespace zimol
