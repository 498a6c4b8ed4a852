// The archives of other kinds that ZIMOL archives convert to and from, through
// libarchive: the table of the kinds written (each by its file name's suffix and by a
// name of its own), the kinds read (found from the bytes), and the handles on
// libarchive's readers and writers, each let go of on every path. Names pass through
// libarchive as bytes: a name that is UTF-8 is written as UTF-8 wherever the kind tells
// the character set, and any other is written as its bytes where the kind takes them.
// Nothing here prints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct archive;
struct archive_entry;

namespace zimol::convert {

// A kind of archive a conversion writes.
struct ForeignKind {
  const char* name;      // as --format takes it, and the first of its suffixes with a '.'
  const char* suffixes;  // the file names that are taken for it, ' ' between them
  int format;            // libarchive's ARCHIVE_FORMAT_*
  int filter;            // libarchive's ARCHIVE_FILTER_*
};
// Every kind written, in the order the help lists them.
const std::vector<ForeignKind>& ForeignKinds();

// What a target is: a ZIMOL archive, or a kind of the table.
struct TargetKind {
  bool zimol = false;
  const ForeignKind* foreign = nullptr;  // when not a ZIMOL archive
};
// The kind --format names ("zim", "tar", "tar.gz", "tgz", "zip", ...): nothing for none.
std::optional<TargetKind> KindNamed(std::string_view name);
// The kind a target's file name tells by its suffix (".zim" for a ZIMOL archive),
// compared without regard to case: nothing for none.
std::optional<TargetKind> KindOfPath(std::string_view path);
// The names --format takes, for the help: "zim,tar,tar.gz,...".
std::string KindNames();

// True when the bytes an archive begins with are a ZIMOL archive's.
bool IsZimolArchive(std::string_view head);

// A locale this thread takes while it lives (uselocale), its own given back when it goes.
class ThreadLocale {
 public:
  explicit ThreadLocale(const char* name);
  ~ThreadLocale();
  ThreadLocale(const ThreadLocale&) = delete;
  ThreadLocale& operator=(const ThreadLocale&) = delete;

 private:
  void* previous_ = nullptr;  // locale_t
  void* own_ = nullptr;
};

// Makes libarchive take names as UTF-8 on this thread while it lives (libarchive reads
// and writes names in the locale's character set).
class Utf8Names : ThreadLocale {
 public:
  Utf8Names() : ThreadLocale("C.UTF-8") {}
};

// Makes libarchive take names as bytes on this thread while it lives: written as they
// are, with no character set told (a zip's UTF-8 flag), for a name that is not UTF-8.
class ByteNames : ThreadLocale {
 public:
  ByteNames() : ThreadLocale("C") {}
};

struct ArchiveDeleter {
  void operator()(struct archive* a) const;
};
// A libarchive reader or writer: freed (and closed, if open) when it goes.
using ArchiveHandle = std::unique_ptr<struct archive, ArchiveDeleter>;

// A reader of the kinds read: tar and pax, cpio, zip, 7z, ar, ISO 9660 and the other
// formats libarchive reads by itself (never one that opens files its content names),
// each under any compression libarchive undoes without running a program. It reads fd,
// which stays the caller's, from its start: a regular file, read with seeks where the
// format jumps (zip's central directory, a member skipped). Null when libarchive cannot
// be had; else open, or *pError telling why not (libarchive's words).
ArchiveHandle OpenForeignReader(int fd, std::string* pError);

// libarchive's words for the last failure of a, or `otherwise` when it gave none.
std::string ArchiveError(struct archive* a, const char* otherwise = "an unknown error");

// A writer of the kind, writing to fd (which stays the caller's) where it stands. Null,
// *pError telling why, when it cannot be begun.
ArchiveHandle OpenForeignWriter(const ForeignKind& kind, int fd, std::string* pError);

}  // namespace zimol::convert
