// The members gathered to pack, held compactly: every name's bytes once, in blocks of
// text that never move, and each member a small fixed record pointing into them. A
// member's stored name is the tail of the path it is read from wherever it is that (as
// it is for each file gathered without a transform or a code page), and so kept once
// with it; the path as shown is made when a message needs it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "charset.h"
#include "member_names.h"
#include "member_tree.h"
#include "zimol_io.h"

namespace zimol::ops {

class MemberList;

// One member to pack, as a MemberList holds it: its texts are the list's.
class Member {
 public:
  // The name in the archive (in the code page, with a charset), ended by a NUL.
  std::string_view Stored() const { return {stored_, storedLength_}; }
  const char* StoredText() const { return stored_; }
  // A file: where it is read from (the folder given applied), ended by a NUL. A member of
  // an archive of another kind: its name there, as shown.
  const char* Path() const { return path_; }
  // The path as the user gave it (the path without the -C folder before it), as messages
  // show it (ShowName); a member of an archive of another kind: its name there, as shown.
  std::string Shown() const;
  // The file found at the path; none for a member of an archive of another kind.
  FileId Id() const { return foreign != 0 ? FileId{} : FileId{a_, b_}; }
  // A member of an archive of another kind: the entry there its data is read from.
  std::uint64_t Entry() const { return foreign != 0 ? a_ : 0; }

  std::uint64_t size = 0;

 private:
  friend class MemberList;
  const char* stored_ = nullptr;
  const char* path_ = nullptr;
  std::uint64_t a_ = 0;  // a file's device, or the entry of a member of another archive
  std::uint64_t b_ = 0;  // a file's inode

 public:
  // A member of an archive of another kind (@ARCHIVE, zimol convert): which of those
  // given it comes from (1 for the first); 0 for a file.
  std::uint32_t foreign = 0;

 private:
  std::uint16_t storedLength_ = 0;
  std::uint16_t givenAt_ = 0;  // where in the path the part the user gave begins
};
static_assert(sizeof(Member) == 48);

// The members in order. Moving a list keeps every member and text where it is.
class MemberList {
 public:
  // The longest stored name a member may have; a file's path longer than the system
  // takes (PATH_MAX) is never found, so its -C part fits in 16 bits.
  static constexpr std::size_t kMostStored = UINT16_MAX;
  static constexpr std::size_t kMostGivenAt = UINT16_MAX;

  MemberList();
  MemberList(MemberList&&) noexcept = default;
  MemberList& operator=(MemberList&&) noexcept = default;
  ~MemberList();
  MemberList(const MemberList&) = delete;
  MemberList& operator=(const MemberList&) = delete;

  std::size_t size() const { return impl_ ? impl_->records.size() : 0; }
  bool empty() const { return size() == 0; }
  const Member& operator[](std::size_t i) const { return impl_->records[i]; }
  std::deque<Member>::const_iterator begin() const;
  std::deque<Member>::const_iterator end() const;

  // Text kept in the list's blocks, ended by a NUL: where it now lies, for good.
  const char* KeepText(std::string_view text);
  // A file read from `path` (text the list keeps: KeepText's), the user's part of it from
  // `givenAt` on, stored as `stored` (kept with the path when it is the path's tail).
  void AddFile(std::string_view stored, const char* path, std::size_t givenAt, std::uint64_t size, FileId id);
  // A member of the archive of another kind numbered `foreign`, its data that of its
  // `entry`, `shown` as messages name it.
  void AddForeign(std::string_view stored, std::string_view shown, std::uint64_t size, std::uint32_t foreign,
                  std::uint64_t entry);
  // As AddForeign, its texts kept in this list already (KeepText's, or the tail of one):
  // `stored` of `storedLength` bytes and `shown`, each ended by a NUL.
  void AddKeptForeign(const char* stored, std::size_t storedLength, const char* shown, std::uint64_t size,
                      std::uint32_t foreign, std::uint64_t entry);
  // Member i, of an archive of another kind: its data that of its `entry`, `size` bytes.
  void SetForeignData(std::size_t i, std::uint64_t size, std::uint64_t entry) {
    impl_->records[i].size = size;
    impl_->records[i].a_ = entry;
  }
  // The members of `other` after these; `other` is left empty.
  void Append(MemberList&& other);
  // Keeps only the members for which keep(i) is true, in order.
  template <class Keep>
  void KeepIf(Keep&& keep) {
    if (!impl_) return;
    std::size_t to = 0;
    for (std::size_t i = 0; i < impl_->records.size(); ++i) {
      if (keep(i)) impl_->records[to++] = impl_->records[i];
    }
    impl_->records.resize(to);
  }
  // Sorts the members from `first` on by their stored names' bytes.
  void SortFrom(std::size_t first);
  void Clear() { impl_.reset(); }

 private:
  struct Impl {
    std::deque<Member> records;
    std::vector<std::unique_ptr<char[]>> blocks;
    char* free = nullptr;   // the room left in the last block
    std::size_t left = 0;
  };
  Impl& Own();
  std::unique_ptr<Impl> impl_;
};

// The bytes of data: `carried` bytes there already and the members' sizes, UINT64_MAX
// when the sum passes it.
std::uint64_t DataBytes(std::uint64_t carried, const MemberList& members);

// The name extraction takes a member by: converted from the code page, with one.
std::string ExtractedName(const Member& member, const Charset* charset);

}  // namespace zimol::ops
