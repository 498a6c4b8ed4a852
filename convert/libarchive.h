// libarchive, loaded when a conversion first needs it rather than with the program: it
// brings a dozen libraries of its own (XML, ICU, the compressors), which every other
// command would load, and pay for, at each start. Every call of it goes through la::,
// with the names and types of <archive.h>.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <string>

namespace zimol::convert {

#define ZIMOL_LIBARCHIVE_FUNCTIONS(X) \
  X(archive_entry_copy_pathname) \
  X(archive_entry_filetype) \
  X(archive_entry_free) \
  X(archive_entry_hardlink) \
  X(archive_entry_is_data_encrypted) \
  X(archive_entry_is_metadata_encrypted) \
  X(archive_entry_new) \
  X(archive_entry_pathname) \
  X(archive_entry_set_filetype) \
  X(archive_entry_set_gid) \
  X(archive_entry_set_mtime) \
  X(archive_entry_set_perm) \
  X(archive_entry_set_size) \
  X(archive_entry_set_uid) \
  X(archive_entry_size) \
  X(archive_entry_size_is_set) \
  X(archive_entry_symlink) \
  X(archive_error_string) \
  X(archive_free) \
  X(archive_read_data_block) \
  X(archive_read_new) \
  X(archive_read_next_header) \
  X(archive_read_open1) \
  X(archive_read_set_callback_data) \
  X(archive_read_set_close_callback) \
  X(archive_read_set_read_callback) \
  X(archive_read_set_seek_callback) \
  X(archive_read_set_skip_callback) \
  X(archive_read_support_filter_bzip2) \
  X(archive_read_support_filter_compress) \
  X(archive_read_support_filter_gzip) \
  X(archive_read_support_filter_lz4) \
  X(archive_read_support_filter_lzip) \
  X(archive_read_support_filter_lzma) \
  X(archive_read_support_filter_rpm) \
  X(archive_read_support_filter_uu) \
  X(archive_read_support_filter_xz) \
  X(archive_read_support_filter_zstd) \
  X(archive_read_support_format_7zip) \
  X(archive_read_support_format_ar) \
  X(archive_read_support_format_cab) \
  X(archive_read_support_format_cpio) \
  X(archive_read_support_format_iso9660) \
  X(archive_read_support_format_lha) \
  X(archive_read_support_format_rar) \
  X(archive_read_support_format_rar5) \
  X(archive_read_support_format_tar) \
  X(archive_read_support_format_warc) \
  X(archive_read_support_format_xar) \
  X(archive_read_support_format_zip) \
  X(archive_set_error) \
  X(archive_write_add_filter) \
  X(archive_write_close) \
  X(archive_write_data) \
  X(archive_write_finish_entry) \
  X(archive_write_header) \
  X(archive_write_new) \
  X(archive_write_open2) \
  X(archive_write_set_bytes_in_last_block) \
  X(archive_write_set_format)

// The functions, as loaded.
struct LibArchive {
#define ZIMOL_LIBARCHIVE_POINTER(name) decltype(&::name) name = nullptr;
  ZIMOL_LIBARCHIVE_FUNCTIONS(ZIMOL_LIBARCHIVE_POINTER)
#undef ZIMOL_LIBARCHIVE_POINTER
};

// Loads libarchive, once a process: true when it is there, else false with *pError
// telling why (the loader's words). Nothing below may be called before it was true.
bool LoadLibArchive(std::string* pError);
// The functions loaded.
const LibArchive& Lib();

namespace la {
#define ZIMOL_LIBARCHIVE_CALL(name) \
  template <class... Args>          \
  auto name(Args... args) {          \
    return Lib().name(args...);     \
  }
ZIMOL_LIBARCHIVE_FUNCTIONS(ZIMOL_LIBARCHIVE_CALL)
#undef ZIMOL_LIBARCHIVE_CALL
}  // namespace la

}  // namespace zimol::convert
