/*
 * Opens archives of other formats through libarchive, over a descriptor the caller has open, and
 * matches names and paths to the kinds in a table. Each open makes a side object with a
 * one-megabyte buffer and hands it to libarchive together with callbacks that do the I/O;
 * libarchive passes it back on every call, and a callback deletes it at the end. The descriptor is
 * not closed here. LoadLibArchive has to succeed before the first la:: call, and a failed open
 * gives a null handle.
 */
#include "foreign.h"

#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "fileio.h"
#include "libarchive.h"
#include "platform.h"
#include "zimol_records.h"

namespace zimol::convert {

namespace {

// Suffixes stand one space apart, each with its dot: ForEachSuffix splits at single spaces, and
// KindNamed drops the dot with substr(1), which throws on an empty piece. TargetKind points into
// this table, so its rows must stay put.
const std::vector<ForeignKind> kKinds = {
    {"tar", ".tar", ARCHIVE_FORMAT_TAR_PAX_RESTRICTED, ARCHIVE_FILTER_NONE},
    {"tar.gz", ".tar.gz .tgz", ARCHIVE_FORMAT_TAR_PAX_RESTRICTED, ARCHIVE_FILTER_GZIP},
    {"tar.bz2", ".tar.bz2 .tbz2 .tbz", ARCHIVE_FORMAT_TAR_PAX_RESTRICTED, ARCHIVE_FILTER_BZIP2},
    {"tar.xz", ".tar.xz .txz", ARCHIVE_FORMAT_TAR_PAX_RESTRICTED, ARCHIVE_FILTER_XZ},
    {"tar.zst", ".tar.zst .tzst", ARCHIVE_FORMAT_TAR_PAX_RESTRICTED, ARCHIVE_FILTER_ZSTD},
    {"zip", ".zip", ARCHIVE_FORMAT_ZIP, ARCHIVE_FILTER_NONE},
    {"7z", ".7z", ARCHIVE_FORMAT_7ZIP, ARCHIVE_FILTER_NONE},
    {"cpio", ".cpio", ARCHIVE_FORMAT_CPIO_SVR4_NOCRC, ARCHIVE_FILTER_NONE},
};

bool EndsWithNoCase(std::string_view text, std::string_view end) {
  if (text.size() < end.size()) return false;
  return std::equal(end.begin(), end.end(), text.end() - static_cast<std::ptrdiff_t>(end.size()),
                    [](char a, char b) { return UpperAscii(a) == UpperAscii(b); });
}

// Each suffix of a row in turn, with its '.'.
template <class F>
void ForEachSuffix(const ForeignKind& kind, F&& f) {
  std::string_view all(kind.suffixes);
  while (!all.empty()) {
    // In ".tar.gz .tgz" the space is at 7: ".tar.gz" goes to f, 8 characters are dropped and
    // ".tgz" is left. The last suffix finds no space, so substr takes all that remains.
    const std::size_t space = all.find(' ');
    f(all.substr(0, space));
    if (space == std::string_view::npos) break;
    all.remove_prefix(space + 1);
  }
}

// The reader's end of a file: the descriptor, its length, and the buffer libarchive reads
// from. Freed by the close callback, which libarchive calls once however the reader ends.
struct ReadSide {
  int fd;
  std::uint64_t size;
  std::vector<char> buffer;
};

constexpr std::size_t kReadBuffer = std::size_t{1} << 20;

la_ssize_t ReadBlock(struct archive* a, void* data, const void** pBuffer) {
  auto* side = static_cast<ReadSide*>(data);
  *pBuffer = side->buffer.data();
  for (;;) {
    // A short read is passed on as it is, and 0 tells libarchive that the file has ended. Only an
    // interrupted call is tried again.
    const ssize_t n = ::read(side->fd, side->buffer.data(), side->buffer.size());
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    la::archive_set_error(a, errno, "%s", std::strerror(errno));
    return -1;
  }
}

la_int64_t SeekTo(struct archive* a, void* data, la_int64_t offset, int whence) {
  auto* side = static_cast<ReadSide*>(data);
  const off_t at = ::lseek(side->fd, static_cast<off_t>(offset), whence);
  if (at < 0) {
    la::archive_set_error(a, errno, "%s", std::strerror(errno));
    return ARCHIVE_FATAL;
  }
  return at;
}

// Skips no further than the file's end: where it ends first, libarchive is told fewer
// bytes than asked, and calls the archive cut short.
la_int64_t SkipAhead(struct archive* a, void* data, la_int64_t request) {
  auto* side = static_cast<ReadSide*>(data);
  // Asks where the descriptor stands now, as reads and seeks move it. With a size of 1000, a
  // position of 900 and a request of 512, left is 100, so the step and the answer are 100. An
  // unknown position answers 0, and libarchive then reads the bytes instead.
  const off_t at = ::lseek(side->fd, 0, SEEK_CUR);
  if (at < 0 || request < 0) return 0;
  const std::uint64_t left = side->size > static_cast<std::uint64_t>(at) ? side->size - static_cast<std::uint64_t>(at) : 0;
  const auto step = static_cast<la_int64_t>(std::min<std::uint64_t>(left, static_cast<std::uint64_t>(request)));
  if (::lseek(side->fd, static_cast<off_t>(step), SEEK_CUR) < 0) {
    la::archive_set_error(a, errno, "%s", std::strerror(errno));
    return ARCHIVE_FATAL;
  }
  return step;
}

int CloseRead(struct archive*, void* data) {
  delete static_cast<ReadSide*>(data);
  return ARCHIVE_OK;
}

// The writer's end: what libarchive gives, in writes of a megabyte.
struct WriteSide {
  int fd;
  std::vector<char> buffer;
  std::size_t held = 0;
};

constexpr std::size_t kWriteBuffer = std::size_t{1} << 20;

bool Flush(struct archive* a, WriteSide* side) {
  if (side->held == 0) return true;
  if (!WriteAll(side->fd, side->buffer.data(), side->held)) {
    la::archive_set_error(a, errno, "%s", std::strerror(errno));
    return false;
  }
  side->held = 0;
  return true;
}

la_ssize_t WriteBlock(struct archive* a, void* data, const void* buffer, std::size_t length) {
  auto* side = static_cast<WriteSide*>(data);
  const char* bytes = static_cast<const char*>(buffer);
  // What is held goes out before a block that does not fit, which keeps the bytes in order. With
  // 1,048,000 held and 10,240 coming, the sum of 1,058,240 passes 1,048,576, so the buffer is
  // written and the new block is then held alone. After that flush, a block of the buffer's size
  // or more is written directly; a larger one would overrun the buffer.
  if (side->held + length > side->buffer.size()) {
    if (!Flush(a, side)) return -1;
    if (length >= side->buffer.size()) {
      if (!WriteAll(side->fd, bytes, length)) {
        la::archive_set_error(a, errno, "%s", std::strerror(errno));
        return -1;
      }
      return static_cast<la_ssize_t>(length);
    }
  }
  std::memcpy(side->buffer.data() + side->held, bytes, length);
  side->held += length;
  return static_cast<la_ssize_t>(length);
}

// The last partial buffer goes out here, so an error in it shows only when the archive is closed:
// the result of the close has to be checked before the output counts as whole.
int CloseWrite(struct archive* a, void* data) {
  auto* side = static_cast<WriteSide*>(data);
  return Flush(a, side) ? ARCHIVE_OK : ARCHIVE_FATAL;
}

// Kept apart from CloseWrite, which still needs the buffer for its flush; libarchive calls this
// one last.
int FreeWrite(struct archive*, void* data) {
  delete static_cast<WriteSide*>(data);
  return ARCHIVE_OK;
}

}  // namespace

const std::vector<ForeignKind>& ForeignKinds() { return kKinds; }

std::optional<TargetKind> KindNamed(std::string_view name) {
  if (name == "zim" || name == "zimol") return TargetKind{true, nullptr};
  for (const ForeignKind& kind : kKinds) {
    // The row's name or a suffix without its dot will do: "tgz" finds the tar.gz row through
    // ".tgz". Case counts here, unlike in KindOfPath, so "TGZ" finds nothing.
    bool found = name == kind.name;
    ForEachSuffix(kind, [&](std::string_view suffix) { found = found || name == suffix.substr(1); });
    if (found) return TargetKind{false, &kind};
  }
  return std::nullopt;
}

std::optional<TargetKind> KindOfPath(std::string_view path) {
  if (EndsWithNoCase(path, ".zim")) return TargetKind{true, nullptr};
  // The longest suffix that fits: ".tar.gz" before ".gz" would, were there one.
  const ForeignKind* best = nullptr;
  std::size_t bestLength = 0;
  for (const ForeignKind& kind : kKinds) {
    ForEachSuffix(kind, [&](std::string_view suffix) {
      if (suffix.size() > bestLength && EndsWithNoCase(path, suffix)) {
        best = &kind;
        bestLength = suffix.size();
      }
    });
  }
  if (best == nullptr) return std::nullopt;
  return TargetKind{false, best};
}

std::string KindNames() {
  std::string names = "zim";
  for (const ForeignKind& kind : kKinds) names += std::string(",") + kind.name;
  return names;
}

bool IsZimolArchive(std::string_view head) {
  // The signature 0x00BA is little-endian on disk, so the head starts with BA and then 00. The
  // casts matter where char is signed: there the byte BA reads as -70, which never equals 186.
  return head.size() >= 2 && static_cast<unsigned char>(head[0]) == (ZIMOL_SIGNATURE & 0xFF) &&
         static_cast<unsigned char>(head[1]) == (ZIMOL_SIGNATURE >> 8);
}

// uselocale changes the calling thread alone, so the object has to be destroyed on the thread that
// made it. When the named locale cannot be had, the thread keeps the one it has.
ThreadLocale::ThreadLocale(const char* name) {
  const locale_t wanted = ::newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(nullptr));
  if (wanted == static_cast<locale_t>(nullptr)) return;
  own_ = wanted;
  previous_ = ::uselocale(wanted);
}

// The earlier locale goes back in before own_ is freed, since a locale must not be freed while a
// thread uses it.
ThreadLocale::~ThreadLocale() {
  if (own_ == nullptr) return;
  ::uselocale(static_cast<locale_t>(previous_));
  ::freelocale(static_cast<locale_t>(own_));
}

void ArchiveDeleter::operator()(struct archive* a) const {
  // Closes first, whichever kind it is.
  la::archive_free(a);
}

// Gives a copy, because libarchive's text belongs to the handle and goes with it. A null handle,
// or one with no text, gives the caller's own words.
std::string ArchiveError(struct archive* a, const char* otherwise) {
  const char* words = a != nullptr ? la::archive_error_string(a) : nullptr;
  return words != nullptr && *words != '\0' ? std::string(words) : std::string(otherwise);
}

ArchiveHandle OpenForeignReader(int fd, std::string* pError) {
  if (!LoadLibArchive(pError)) return nullptr;
  ArchiveHandle a(la::archive_read_new());
  if (!a) {
    *pError = std::strerror(ENOMEM);
    return nullptr;
  }
  // The formats libarchive reads by itself. Not mtree, whose text names files to read from
  // the disk, nor raw, which takes any bytes as one member.
  la::archive_read_support_format_tar(a.get());
  la::archive_read_support_format_cpio(a.get());
  la::archive_read_support_format_zip(a.get());
  la::archive_read_support_format_7zip(a.get());
  la::archive_read_support_format_ar(a.get());
  la::archive_read_support_format_iso9660(a.get());
  la::archive_read_support_format_cab(a.get());
  la::archive_read_support_format_lha(a.get());
  la::archive_read_support_format_rar(a.get());
  la::archive_read_support_format_rar5(a.get());
  la::archive_read_support_format_xar(a.get());
  la::archive_read_support_format_warc(a.get());
  // The compressions it undoes itself: none that would run a program.
  la::archive_read_support_filter_gzip(a.get());
  la::archive_read_support_filter_bzip2(a.get());
  la::archive_read_support_filter_compress(a.get());
  la::archive_read_support_filter_xz(a.get());
  la::archive_read_support_filter_lzma(a.get());
  la::archive_read_support_filter_lzip(a.get());
  la::archive_read_support_filter_zstd(a.get());
  la::archive_read_support_filter_lz4(a.get());
  la::archive_read_support_filter_uu(a.get());
  la::archive_read_support_filter_rpm(a.get());

  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    *pError = std::strerror(errno);
    return nullptr;
  }
  auto* side = new (std::nothrow) ReadSide{fd, static_cast<std::uint64_t>(st.st_size), {}};
  if (side == nullptr) {
    *pError = std::strerror(ENOMEM);
    return nullptr;
  }
  // Until the side is handed to libarchive below, nothing else owns it, so a failed resize deletes
  // it by hand.
  try {
    side->buffer.resize(kReadBuffer);
  } catch (const std::bad_alloc&) {
    delete side;
    *pError = std::strerror(ENOMEM);
    return nullptr;
  }
  la::archive_read_set_callback_data(a.get(), side);
  la::archive_read_set_read_callback(a.get(), ReadBlock);
  la::archive_read_set_close_callback(a.get(), CloseRead);
  // Only a regular file gets these two. Without them, as for a pipe, libarchive reads through what
  // it would otherwise skip.
  if (S_ISREG(st.st_mode)) {
    la::archive_read_set_seek_callback(a.get(), SeekTo);
    la::archive_read_set_skip_callback(a.get(), SkipAhead);
  }
  // From here the close callback frees the side, whether the open succeeds or not.
  if (la::archive_read_open1(a.get()) != ARCHIVE_OK) {
    *pError = ArchiveError(a.get());
    return nullptr;
  }
  return a;
}

ArchiveHandle OpenForeignWriter(const ForeignKind& kind, int fd, std::string* pError) {
  if (!LoadLibArchive(pError)) return nullptr;
  ArchiveHandle a(la::archive_write_new());
  if (!a) {
    *pError = std::strerror(ENOMEM);
    return nullptr;
  }
  if (la::archive_write_set_format(a.get(), kind.format) != ARCHIVE_OK ||
      (kind.filter != ARCHIVE_FILTER_NONE && la::archive_write_add_filter(a.get(), kind.filter) != ARCHIVE_OK)) {
    *pError = ArchiveError(a.get());
    return nullptr;
  }
  // A plain tarball is padded to whole records, as tar writes it; anything compressed or
  // of another kind ends where its last byte does.
  if (kind.format != ARCHIVE_FORMAT_TAR_PAX_RESTRICTED || kind.filter != ARCHIVE_FILTER_NONE) {
    la::archive_write_set_bytes_in_last_block(a.get(), 1);
  }
  auto* side = new (std::nothrow) WriteSide{fd, {}, 0};
  if (side == nullptr) {
    *pError = std::strerror(ENOMEM);
    return nullptr;
  }
  try {
    side->buffer.resize(kWriteBuffer);
  } catch (const std::bad_alloc&) {
    delete side;
    *pError = std::strerror(ENOMEM);
    return nullptr;
  }
  // The null stands for the open callback, which is not needed as the descriptor is open already.
  if (la::archive_write_open2(a.get(), side, nullptr, WriteBlock, CloseWrite, FreeWrite) != ARCHIVE_OK) {
    *pError = ArchiveError(a.get());
    return nullptr;
  }
  return a;
}

}  // namespace zimol::convert
