// What the zimol commands share about opening an archive and showing the text it holds.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "charset.h"
#include "fileio.h"
#include "member_names.h"
#include "record_text.h"
#include "select.h"
#include "transform.h"
#include "zimol.h"

namespace zimol::cli {

struct ArchiveCloser {
  void operator()(PZIMOL_INFO pbiInfo) const { CloseArchive(pbiInfo); }
};
using ArchivePtr = std::unique_ptr<ZIMOL_INFO, ArchiveCloser>;

// Opens the archive read-only and reads its header. Null, after a complaint naming the
// archive and the reason in the words every command uses (DescribeOpenStatus), when the
// file cannot be opened or read, is shorter than a header, or does not carry the
// signature, and with bRefuseEmpty when the header counts no members. *pStatus tells
// kOpened or kNoMembers otherwise. Read from a stream, the header and the whole table
// are taken at once: where they cannot be kept in $TMPDIR, that is the complaint
// (SaidCannotKeep), and no fault of the archive's.
ArchivePtr OpenArchiveOrSay(const std::string& path, OpenStatus* pStatus, bool bRefuseEmpty);
// True, after "cannot keep WHAT in $TMPDIR (FOLDER): REASON", when bytes of a stream
// could not be kept in its scratch file; false, saying nothing, otherwise.
bool SaidCannotKeep(PZIMOL_INFO pbiInfo, const char* what);

// Why a member's data could not be read, in the words every command uses: "cannot read it
// from the archive: REASON", the system's reason for `error`, or for 0 that the archive
// ends before its data does.
std::string CannotReadData(int error);

// Why a member's data cannot be had from a stream, in the words every command uses.
inline constexpr const char* kBehindInStream = "cannot be read from a stream: its data lies before data read already";

// An archive a command converts from: a ZIMOL archive, or the descriptor of an archive of
// another kind, read from its start, a regular file (a stream of another kind is kept
// whole in $TMPDIR first).
struct OpenedSource {
  ArchivePtr zimol;     // a ZIMOL archive; or, for a stream of another kind, what keeps it
  bool isZimol = false;
  zimol::Fd file;       // a regular file of another kind
  int foreignFd = -1;
  std::int64_t time = 0;  // the file's modification time; now, for a stream
};
// Opens the archive at path ("-": standard input) and tells its kind from its bytes: a
// ZIMOL archive opened as OpenArchiveOrSay opens it (one that counts no members
// refused), else one of another kind. Nothing, after saying why, when it cannot be.
std::optional<OpenedSource> OpenAnyArchive(const std::string& path);

// --charset NAME: *pCharset the code page, or left null for an empty name (nothing is
// converted). False, after a complaint, when iconv knows no such character set.
bool OpenCharsetOrSay(const std::string& name, std::unique_ptr<Charset>* pCharset);
// --transform EXPR...: *pTransform every expression given, in order. False, after a
// complaint naming the one that cannot be taken, when one cannot (the parser checks them
// first: see AddTransform).
bool OpenTransformOrSay(const std::vector<std::string>& expressions, NameTransform* pTransform);
// The name a message names a member by: its name, or, where a transform left it none, the
// one the archive holds.
inline std::string_view NamedAs(const Member& member) {
  return member.Name().empty() ? member.Stored() : member.Name();
}
// What a member whose name does not convert is told: "its name does not convert from CP850".
std::string Unconverted(const Charset& charset);

// True, after "NAME: not in the archive" for each, when any of the MEMBERs given took no
// member; the words every command says of them.
bool SaidMissing(const std::vector<std::string>& names);

// The words every command says of a file table that ends before the header's count:
// "A.zim: the file table is cut short: 3 of 5 members there" (or "read", when a read
// failed).
void SayTableCutShort(const std::string& archive, const TableEnd& end);

// A JSON string literal, quotes included: bad bytes become U+FFFD, control characters
// are escaped.
std::string JsonString(std::string_view text);
// The bytes in lowercase hex, two digits each.
std::string Hex(std::string_view bytes);
// A name as JSON fields: "KEY":shown, and "KEY_hex" with the bytes as stored whenever
// what is shown differs from them (bytes that are not UTF-8, a name converted).
std::string JsonNameFields(std::string_view key, std::string_view shown, std::string_view stored);
// The header's fields in the handle as JSON fields: "name", "version",
// "product_number", "product_name" and "description".
std::string JsonHeaderFields(PZIMOL_INFO pbiInfo);

}  // namespace zimol::cli
