// What the zimol commands share about opening an archive and showing the text it holds.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "zimol.h"

namespace zimol::cli {

struct ArchiveCloser {
  void operator()(PZIMOL_INFO pbiInfo) const { CloseArchive(pbiInfo); }
};
using ArchivePtr = std::unique_ptr<ZIMOL_INFO, ArchiveCloser>;

// Opens the archive read-only and reads its header. Null, after a complaint naming the
// archive and the reason, when the file cannot be opened or read, is shorter than a
// header, or does not carry the signature. A header counting no members is not refused
// here: *pStatus tells kOpened or kNoMembers.
ArchivePtr OpenHeader(const std::string& path, OpenStatus* pStatus);

// Text of an archive, decoded as UTF-8 one sequence at a time. A valid sequence is its
// code point; a byte that starts no valid sequence (a stray continuation, an overlong
// form, a surrogate, past U+10FFFF, cut short) is a bad byte of its own.
struct Utf8Step {
  char32_t codePoint;  // meaningful when valid
  std::size_t length;  // bytes taken: the sequence's length, or 1 for a bad byte
  bool valid;
};
Utf8Step DecodeUtf8(std::string_view text, std::size_t pos);
bool IsValidUtf8(std::string_view text);

// A JSON string literal, quotes included: bad bytes become U+FFFD, control characters
// are escaped.
std::string JsonString(std::string_view text);
// The bytes in lowercase hex, two digits each.
std::string Hex(std::string_view bytes);
// The text with every control character (C0, DEL, C1, whether as a valid sequence or a
// bad byte) as "?", for a terminal.
std::string ForTerminal(std::string_view text);
// The text in double quotes for a report line: printable ASCII and valid UTF-8 outside
// the control characters as they are, '"' and '\' escaped with '\', every other byte as
// \xHH. Unambiguous and safe on any terminal.
std::string Quoted(std::string_view text);

// A fixed text field of a record, up to its terminator or its whole width.
template <std::size_t N>
std::string_view FieldText(const char (&field)[N]) {
  std::size_t n = 0;
  while (n < N && field[n] != '\0') ++n;
  return {field, n};
}
template <std::size_t N>
bool FieldTerminated(const char (&field)[N]) {
  return FieldText(field).size() < N;
}

}  // namespace zimol::cli
