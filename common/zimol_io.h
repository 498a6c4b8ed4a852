// The values the library's interface passes about files: which file something is, the
// buffer a copy goes through, and how a copy ended. The I/O that makes and uses them is
// the library's own (fileio.h); nothing here does any.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zimol {

// Which file something is: its device and inode. Inode 0 while unknown.
struct FileId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool Known() const { return inode != 0; }
  bool operator==(const FileId&) const = default;
};

// A page-aligned buffer of its own pages, not from the heap: the copies read into it
// straight from the page cache. Empty when the pages cannot be had.
class CopyBuffer {
 public:
  static constexpr std::size_t kDefaultSize = std::size_t{1} << 20;
  explicit CopyBuffer(std::size_t cb = kDefaultSize);
  ~CopyBuffer();
  CopyBuffer(const CopyBuffer&) = delete;
  CopyBuffer& operator=(const CopyBuffer&) = delete;
  CopyBuffer(CopyBuffer&& other) noexcept;

  char* data() const { return data_; }
  std::size_t size() const { return size_; }
  explicit operator bool() const { return data_ != nullptr; }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

// How a copy between two files ended.
struct [[nodiscard]] CopyResult {
  // kBehind: the data lies before what a stream has given already, which cannot be read again.
  enum Status { kDone, kShortRead, kReadError, kWriteError, kBehind } status = kDone;
  int error = 0;  // errno of a read or write error
  bool ok() const { return status == kDone; }
};

// A position that stands for where a descriptor stands.
inline constexpr std::uint64_t kAtCurrent = ~std::uint64_t{0};

}  // namespace zimol
