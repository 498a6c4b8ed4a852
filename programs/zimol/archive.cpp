/*
 * Opens archives and turns the bytes they hold into text fit to print. OpenHeader returns an owned
 * handle, or null once it has complained. The text functions share one loop: DecodeUtf8 judges the
 * bytes at a position, and the caller moves on by the step's length, which is at least 1, so the
 * loops end on damaged input too.
 */
#include "archive.h"

#include <cerrno>
#include <cstring>

#include "commands.h"

namespace zimol::cli {

ArchivePtr OpenHeader(const std::string& path, OpenStatus* pStatus) {
  errno = 0;
  ArchivePtr archive(OpenArchiveHandle(path.c_str()));
  if (!archive) {
    Complain("%s: %s", path.c_str(), std::strerror(errno));
    return nullptr;
  }
  // Cleared a second time so that the kShortHeader case sees an errno set while loading the
  // header, not one left over from opening the file.
  errno = 0;
  *pStatus = LoadHeader(archive.get());
  switch (*pStatus) {
    case OpenStatus::kOpened:
    case OpenStatus::kNoMembers:
      return archive;
    case OpenStatus::kShortHeader:
      // A read that failed sets errno; a file that ended early does not.
      if (errno != 0) {
        Complain("%s: %s", path.c_str(), std::strerror(errno));
      } else {
        Complain("%s: not a ZIMOL archive: shorter than its header", path.c_str());
      }
      return nullptr;
    case OpenStatus::kBadSignature:
      Complain("%s: not a ZIMOL archive: no ZIMOL signature", path.c_str());
      return nullptr;
    case OpenStatus::kCannotOpen:
      break;
  }
  Complain("%s: cannot be opened", path.c_str());
  return nullptr;
}

// pos must be below text.size(), because the lead byte is read before any length is checked.
Utf8Step DecodeUtf8(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  // Taking one byte lets decoding resume at the next: E2 82 41 gives two bad bytes and then 'A'.
  constexpr Utf8Step kBad{0, 1, false};
  if (lead < 0x80) return {lead, 1, true};
  std::size_t length = 0;
  char32_t cp = 0;
  char32_t least = 0;
  // C0 and C1 are not accepted as leads, since two bytes starting with them could only spell a
  // value below 0x80.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, cp = lead & 0x1Fu, least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, cp = lead & 0x0Fu, least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, cp = lead & 0x07u, least = 0x10000;
  } else {
    return kBad;
  }
  if (text.size() - pos < length) return kBad;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char c = byte(pos + i);
    if ((c & 0xC0u) != 0x80u) return kBad;
    // Each continuation adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (c & 0x3Fu);
  }
  // least catches overlong forms the lead byte lets through: E0 80 80 decodes to 0, below 0x800.
  // F4 90 80 80 gives 0x110000, past the upper limit.
  if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kBad;
  return {cp, length, true};
}

bool IsValidUtf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Step step = DecodeUtf8(text, pos);
    if (!step.valid) return false;
    pos += step.length;
  }
  return true;
}

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

bool IsControl(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

void AppendHexByte(std::string& out, unsigned char c) {
  out += kHexDigits[c >> 4];
  out += kHexDigits[c & 0x0Fu];
}

}  // namespace

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Step step = DecodeUtf8(text, pos);
    if (!step.valid) {
      out += "\xEF\xBF\xBD";  // U+FFFD
    } else if (step.codePoint == '"') {
      out += "\\\"";
    } else if (step.codePoint == '\\') {
      out += "\\\\";
    } else if (step.codePoint == '\n') {
      out += "\\n";
    } else if (step.codePoint == '\r') {
      out += "\\r";
    } else if (step.codePoint == '\t') {
      out += "\\t";
    } else if (IsControl(step.codePoint)) {
      out += "\\u00";
      AppendHexByte(out, static_cast<unsigned char>(step.codePoint));
    } else {
      out.append(text.substr(pos, step.length));
    }
    pos += step.length;
  }
  out += '"';
  return out;
}

std::string Hex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) AppendHexByte(out, static_cast<unsigned char>(c));
  return out;
}

std::string ForTerminal(std::string_view text) {
  std::string out;
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Step step = DecodeUtf8(text, pos);
    // A bad byte is judged by its own value: a lone 0x9B becomes "?", while a lone 0xFF is copied
    // through.
    const bool control = step.valid ? IsControl(step.codePoint)
                                    : IsControl(static_cast<unsigned char>(text[pos]));
    if (control) {
      out += '?';
    } else {
      out.append(text.substr(pos, step.length));
    }
    pos += step.length;
  }
  return out;
}

std::string Quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Step step = DecodeUtf8(text, pos);
    if (step.valid && (step.codePoint == '"' || step.codePoint == '\\')) {
      out += '\\';
      out += static_cast<char>(step.codePoint);
    } else if (step.valid && !IsControl(step.codePoint)) {
      out.append(text.substr(pos, step.length));
    } else {
      // Escapes the stored bytes, not the code point, so the valid control U+0085 comes out as
      // \xc2\x85.
      for (std::size_t i = 0; i < step.length; ++i) {
        out += "\\x";
        AppendHexByte(out, static_cast<unsigned char>(text[pos + i]));
      }
    }
    pos += step.length;
  }
  out += '"';
  return out;
}

}  // namespace zimol::cli
