#include "charset.h"

#include <cerrno>
#include <cstring>

#include "member_names.h"

namespace zimol {

namespace {
const iconv_t kNoConversion = reinterpret_cast<iconv_t>(-1);
}  // namespace

std::unique_ptr<Charset> Charset::Open(const std::string& name, std::string* pError) {
  // A name with options of its own ("//TRANSLIT", "//IGNORE") would change what fails.
  if (name.empty() || name.find('/') != std::string::npos) {
    *pError = "not a character set's name";
    return nullptr;
  }
  const iconv_t to = ::iconv_open("UTF-8", name.c_str());
  if (to == kNoConversion) {
    *pError = std::strerror(errno);
    return nullptr;
  }
  const iconv_t from = ::iconv_open(name.c_str(), "UTF-8");
  if (from == kNoConversion) {
    *pError = std::strerror(errno);
    ::iconv_close(to);
    return nullptr;
  }
  std::unique_ptr<Charset> charset(new Charset(name, to, from));
  charset->MakeTables();
  return charset;
}

void Charset::MakeTables() {
  // One byte a character when every byte alone converts, or stands for nothing; a byte
  // that starts a longer character (EINVAL: cut short) makes it a code page of more.
  for (int b = 0; b < 256; ++b) {
    const char byte = static_cast<char>(b);
    ::iconv(toUtf8_, nullptr, nullptr, nullptr, nullptr);
    char in[1] = {byte};
    char* src = in;
    std::size_t srcLeft = 1;
    char out[16];
    char* dst = out;
    std::size_t dstLeft = sizeof out;
    if (::iconv(toUtf8_, &src, &srcLeft, &dst, &dstLeft) == static_cast<std::size_t>(-1)) {
      if (errno == EINVAL) return;  // more than one byte a character
      continue;
    }
    if (b == 0) continue;  // a name ends at its first NUL
    toUtf8Table_[static_cast<std::size_t>(b)].assign(out, static_cast<std::size_t>(dst - out));
  }
  for (int b = 1; b < 256; ++b) {
    const std::string& utf8 = toUtf8Table_[static_cast<std::size_t>(b)];
    if (utf8.empty()) continue;
    const Utf8Step step = DecodeUtf8(utf8, 0);
    if (step.valid && step.length == utf8.size()) fromUtf8Table_.emplace(step.codePoint, static_cast<char>(b));
  }
  singleByte_ = true;
}

Charset::~Charset() {
  ::iconv_close(toUtf8_);
  ::iconv_close(fromUtf8_);
}

std::optional<std::string> Charset::Convert(iconv_t cd, std::string_view in) const {
  ::iconv(cd, nullptr, nullptr, nullptr, nullptr);  // a fresh start for each name
  std::string out(in.size() * 4 + 16, '\0');
  char* src = const_cast<char*>(in.data());
  std::size_t srcLeft = in.size();
  char* dst = out.data();
  std::size_t dstLeft = out.size();
  while (srcLeft > 0) {
    if (::iconv(cd, &src, &srcLeft, &dst, &dstLeft) != static_cast<std::size_t>(-1)) continue;
    if (errno != E2BIG) return std::nullopt;  // EILSEQ or EINVAL: no such character
    const std::size_t used = static_cast<std::size_t>(dst - out.data());
    out.resize(out.size() * 2);
    dst = out.data() + used;
    dstLeft = out.size() - used;
  }
  // Any shift state back to the initial one.
  if (::iconv(cd, nullptr, nullptr, &dst, &dstLeft) == static_cast<std::size_t>(-1)) return std::nullopt;
  out.resize(static_cast<std::size_t>(dst - out.data()));
  return out;
}

std::optional<std::string> Charset::ToUtf8(std::string_view stored) const {
  std::string out;
  if (!ToUtf8(stored, &out)) return std::nullopt;
  return out;
}

bool Charset::ToUtf8(std::string_view stored, std::string* pOut) const {
  if (!singleByte_) {
    std::optional<std::string> converted = Convert(toUtf8_, stored);
    if (converted) *pOut = std::move(*converted);
    return converted.has_value();
  }
  pOut->clear();
  for (const char c : stored) {
    const std::string& utf8 = toUtf8Table_[static_cast<unsigned char>(c)];
    if (utf8.empty()) return false;
    pOut->append(utf8);
  }
  return true;
}

std::optional<std::string> Charset::FromUtf8(std::string_view utf8) const {
  if (!singleByte_) return Convert(fromUtf8_, utf8);
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t pos = 0; pos < utf8.size();) {
    const Utf8Step step = DecodeUtf8(utf8, pos);
    if (!step.valid) return std::nullopt;
    const auto it = fromUtf8Table_.find(step.codePoint);
    if (it == fromUtf8Table_.end()) return std::nullopt;
    out += it->second;
    pos += step.length;
  }
  return out;
}

}  // namespace zimol
