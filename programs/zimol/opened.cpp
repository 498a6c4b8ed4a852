/*
 * Opens an archive for the commands, or gives the words for why it cannot be had, and turns
 * archive text into JSON. Opening runs in a fixed order: get a handle, load the header, then keep
 * the table if it comes from a stream, with errno cleared before the steps whose failure it must
 * explain. OpenAnyArchive looks at a regular file's first bytes and hands a ZIMOL one to
 * OpenArchiveOrSay; a stream, which cannot be opened twice, goes through the same steps on one
 * handle. Failures are complained of here, so callers only pass on a status.
 */
#include "opened.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "foreign.h"

#include "commands.h"

namespace zimol::cli {

ArchivePtr OpenArchiveOrSay(const std::string& path, OpenStatus* pStatus, bool bRefuseEmpty) {
  const std::string shown = ShowName(path);
  errno = 0;
  ArchivePtr archive(OpenArchiveHandle(path.c_str()));
  if (!archive) {
    Complain("cannot open %s: %s", shown.c_str(), std::strerror(errno));
    return nullptr;
  }
  // A value left over from the open would make a file that is merely short look like one whose
  // read failed.
  errno = 0;
  *pStatus = LoadHeader(archive.get());
  // Read from a stream, the header and the table are kept to be read again, and where
  // they cannot be, it is no fault of the archive's.
  if (*pStatus == OpenStatus::kShortHeader && SaidCannotKeep(archive.get(), "the file table")) return nullptr;
  // A read that failed sets errno; a file that ended early does not.
  if (*pStatus == OpenStatus::kShortHeader && errno != 0) {
    Complain("cannot read %s: %s", shown.c_str(), std::strerror(errno));
    return nullptr;
  }
  // An empty archive the caller accepts goes back with kNoMembers left in *pStatus; a refused one
  // falls through to the complaint below, as a bad signature does.
  if (*pStatus == OpenStatus::kOpened || (*pStatus == OpenStatus::kNoMembers && !bRefuseEmpty)) {
    // False alone does not refuse the archive: only when a keep error is recorded as well is null
    // returned, so a table that stops short for another reason is left to whoever reads it.
    if (!KeepStreamTable(archive.get()) && SaidCannotKeep(archive.get(), "the file table")) return nullptr;
    return archive;
  }
  Complain("%s: not a ZIMOL archive: %s", shown.c_str(), DescribeOpenStatus(*pStatus));
  return nullptr;
}

// Opens the source and tells its kind.
std::optional<OpenedSource> OpenAnyArchive(const std::string& path) {
  const std::string shown = path == "-" ? std::string("standard input") : ShowName(path);
  OpenedSource source;
  source.time = static_cast<std::int64_t>(std::time(nullptr));
  struct stat st {};
  // A path that stat cannot find also counts as no regular file, so the stream branch tries to
  // open it and gives the system's reason.
  const bool isFile = path != "-" && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  if (isFile) {
    source.file.reset(OpenAt(AT_FDCWD, path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!source.file) {
      Complain("cannot open %s: %s", shown.c_str(), std::strerror(errno));
      return std::nullopt;
    }
    source.time = static_cast<std::int64_t>(st.st_mtime);
    char head[2] = {};
    const std::size_t n = ReadAllAt(source.file.get(), head, sizeof head, 0);
    // Only the n bytes read are judged, so a file of one byte or none is not taken to hold the
    // zeros head was filled with.
    source.isZimol = convert::IsZimolArchive(std::string_view(head, n));
    if (!source.isZimol) {
      // Borrowed from source.file, which stays its owner: the number is good only while the
      // OpenedSource lives, and is not to be closed on its own.
      source.foreignFd = source.file.get();
      return source;
    }
    // The handle opened next has its own descriptor, so file stays empty for a ZIMOL archive.
    source.file.reset();
    OpenStatus status = OpenStatus::kCannotOpen;
    source.zimol = OpenArchiveOrSay(path, &status, true);
    if (!source.zimol) return std::nullopt;
    return source;
  }
  // A stream: its header read once to tell its kind. Of another kind, it is kept whole.
  errno = 0;
  source.zimol.reset(OpenArchiveHandle(path.c_str()));
  if (!source.zimol) {
    Complain("cannot open %s: %s", shown.c_str(), std::strerror(errno));
    return std::nullopt;
  }
  errno = 0;
  const OpenStatus status = LoadHeader(source.zimol.get());
  // Asked whatever the status: a stream of another kind needs its first bytes kept too, since they
  // have been read and cannot be read again from the stream.
  if (SaidCannotKeep(source.zimol.get(), "the archive")) return std::nullopt;
  if (status == OpenStatus::kShortHeader && errno != 0) {
    Complain("cannot read %s: %s", shown.c_str(), std::strerror(errno));
    return std::nullopt;
  }
  if (status == OpenStatus::kOpened || status == OpenStatus::kNoMembers) {
    source.isZimol = true;
    if (status == OpenStatus::kNoMembers) {
      Complain("%s: not a ZIMOL archive: %s", shown.c_str(), DescribeOpenStatus(status));
      return std::nullopt;
    }
    if (!KeepStreamTable(source.zimol.get()) && SaidCannotKeep(source.zimol.get(), "the file table")) {
      return std::nullopt;
    }
    return source;
  }
  // A stream shorter than a ZIMOL header comes here as well, if no read failed, since it may still
  // be an archive of another kind.
  if (!KeepWholeStream(source.zimol.get())) {
    if (!SaidCannotKeep(source.zimol.get(), "the archive")) {
      Complain("cannot read %s: %s", shown.c_str(), std::strerror(errno));
    }
    return std::nullopt;
  }
  // This descriptor belongs to the FILE inside source.zimol, which therefore stays set although
  // isZimol is false; resetting it would close the descriptor.
  source.foreignFd = ::fileno(source.zimol->fpZimolFile);
  return source;
}


bool SaidCannotKeep(PZIMOL_INFO pbiInfo, const char* what) {
  std::string folder;
  const int err = StreamKeepError(pbiInfo, &folder);
  if (err == 0) return false;
  Complain("cannot keep %s in $TMPDIR (%s): %s", what, ShowName(folder).c_str(), std::strerror(err));
  return true;
}

bool OpenCharsetOrSay(const std::string& name, std::unique_ptr<Charset>* pCharset) {
  // Cleared first, so an empty name gives null even when the pointer held a character set before.
  pCharset->reset();
  if (name.empty()) return true;
  std::string why;
  *pCharset = Charset::Open(name, &why);
  if (*pCharset) return true;
  Complain("--charset: no character set '%s' is known: %s", ShowName(name).c_str(), why.c_str());
  return false;
}

bool OpenTransformOrSay(const std::vector<std::string>& expressions, NameTransform* pTransform) {
  const std::optional<TransformError> error = pTransform->AddAll(expressions);
  if (!error) return true;
  Complain("--transform: '%s': %s", ShowName(error->expression).c_str(), error->why.c_str());
  return false;
}

std::string Unconverted(const Charset& charset) { return "its name does not convert from " + charset.Name(); }

std::string CannotReadData(int error) {
  return std::string("cannot read it from the archive: ") +
         (error != 0 ? std::strerror(error) : "the archive ends before its data does");
}

bool SaidMissing(const std::vector<std::string>& names) {
  for (const std::string& name : names) Complain("%s: not in the archive", ShowName(name).c_str());
  return !names.empty();
}

void SayTableCutShort(const std::string& archive, const TableEnd& end) {
  Complain("%s: the file table is cut short: %lu of %lu members %s", ShowName(archive).c_str(),
           static_cast<unsigned long>(end.read), static_cast<unsigned long>(end.count),
           end.error != 0 ? "read" : "there");
}

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void AppendHexByte(std::string& out, unsigned char c) {
  // The byte 0xE9 gives 'e', then '9'. The parameter is unsigned because a negative char would
  // index before the digits.
  out += kHexDigits[c >> 4];
  out += kHexDigits[c & 0x0Fu];
}

}  // namespace

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (std::size_t pos = 0; pos < text.size();) {
    // Each step, valid or not, has to be at least one byte long, or the loop would not advance.
    // One invalid step gives one U+FFFD, however many bytes it spans.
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

std::string JsonNameFields(std::string_view key, std::string_view shown, std::string_view stored) {
  std::string out = JsonString(key) + ":" + JsonString(shown);
  // Bytes that are not UTF-8 need the hex even when shown equals stored, because JsonString
  // replaces them. With key "name", a stored 0x82 shown as é adds "name_hex":"82". The key is not
  // escaped here, so it must be plain text.
  if (!IsValidUtf8(stored) || shown != stored) out += ",\"" + std::string(key) + "_hex\":\"" + Hex(stored) + "\"";
  return out;
}

// Gives the fields without braces, so that the caller can put them among others in one object.
std::string JsonHeaderFields(PZIMOL_INFO pbiInfo) {
  std::string out = "\"name\":" + JsonString(FieldText(pbiInfo->szArchiveName));
  out += ",\"version\":" + std::to_string(pbiInfo->usArchiveVersion);
  out += ",\"product_number\":" + std::to_string(pbiInfo->usProductNumber);
  out += ",\"product_name\":" + JsonString(FieldText(pbiInfo->szProductName));
  out += ",\"description\":" + JsonString(FieldText(pbiInfo->szArchiveDesc));
  return out;
}

}  // namespace zimol::cli
