/*
 * Keeps each name's bytes in heap blocks and gives every member a fixed-size record in a deque
 * that points into them. A file's path goes through KeepText before AddFile, which stores the
 * pointer as it comes; AddForeign copies its own texts and passes them to AddKeptForeign. Blocks
 * and records share one Impl, made again on the next write after a move or Clear, so a record's
 * pointers hold only while its blocks stay with the list.
 */
#include "member_list.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <new>

#include "record_text.h"

namespace zimol::ops {

namespace {

// Text is kept in blocks of this many bytes, or one of its own for a longer text.
constexpr std::size_t kTextBlock = std::size_t{64} << 10;

}  // namespace

// For a file, the text before givenAt_ is skipped: path "d/a.txt" with givenAt_ 2 shows as
// "a.txt".
std::string Member::Shown() const {
  if (foreign != 0) return path_;
  return ShowName(std::string_view(path_ + givenAt_));
}

MemberList::MemberList() : impl_(std::make_unique<Impl>()) {}
MemberList::~MemberList() = default;

MemberList::Impl& MemberList::Own() {
  if (!impl_) impl_ = std::make_unique<Impl>();
  return *impl_;
}

std::deque<Member>::const_iterator MemberList::begin() const {
  static const std::deque<Member> none;
  return impl_ ? impl_->records.cbegin() : none.cbegin();
}

std::deque<Member>::const_iterator MemberList::end() const {
  static const std::deque<Member> none;
  return impl_ ? impl_->records.cend() : none.cend();
}

// The NUL counts towards the room needed, so a text of 65536 bytes needs 65537 and gets a block of
// its own. What was left of the block before is given up.
const char* MemberList::KeepText(std::string_view text) {
  Impl& impl = Own();
  const std::size_t need = text.size() + 1;
  if (need > impl.left) {
    const std::size_t size = std::max(need, kTextBlock);
    impl.blocks.push_back(std::make_unique<char[]>(size));
    impl.free = impl.blocks.back().get();
    impl.left = size;
  }
  char* at = impl.free;
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!text.empty()) std::memcpy(at, text.data(), text.size());
  at[text.size()] = '\0';
  impl.free += need;
  impl.left -= need;
  return at;
}

void MemberList::AddFile(std::string_view stored, const char* path, std::size_t givenAt, std::uint64_t size,
                         FileId id) {
  // Both values are narrowed to 16 bits below, where 65536 would become 0.
  if (stored.size() > kMostStored || givenAt > kMostGivenAt) throw std::bad_alloc();
  Impl& impl = Own();
  // With path "d/a/b" and stored "a/b", the name begins at 5 - 3 = 2 within the path.
  const std::string_view whole(path);
  Member m;
  // The stored name is most often the path's tail: then it is kept once, with the path.
  m.stored_ = whole.ends_with(stored) ? path + (whole.size() - stored.size()) : KeepText(stored);
  m.path_ = path;
  m.storedLength_ = static_cast<std::uint16_t>(stored.size());
  m.givenAt_ = static_cast<std::uint16_t>(givenAt);
  m.size = size;
  m.a_ = id.device;
  m.b_ = id.inode;
  impl.records.push_back(m);
}

void MemberList::AddForeign(std::string_view stored, std::string_view shown, std::uint64_t size,
                            std::uint32_t foreign, std::uint64_t entry) {
  if (stored.size() > kMostStored) throw std::bad_alloc();
  const char* shownText = KeepText(shown);
  AddKeptForeign(KeepText(stored), stored.size(), shownText, size, foreign, entry);
}

void MemberList::AddKeptForeign(const char* stored, std::size_t storedLength, const char* shown,
                                std::uint64_t size, std::uint32_t foreign, std::uint64_t entry) {
  if (storedLength > kMostStored) throw std::bad_alloc();
  Impl& impl = Own();
  Member m;
  m.path_ = shown;
  m.stored_ = stored;
  m.storedLength_ = static_cast<std::uint16_t>(storedLength);
  m.size = size;
  m.foreign = foreign;
  // The field that holds a file's device holds the entry here; Entry() and Id() tell them apart by
  // foreign being nonzero.
  m.a_ = entry;
  impl.records.push_back(m);
}

void MemberList::Append(MemberList&& other) {
  if (!other.impl_) return;
  if (!impl_ || impl_->records.empty()) {
    // Its blocks and ours both stay: the texts of the members of either are there.
    if (impl_) {
      // Texts may have been kept here before any member was added, and pointers to them must stay
      // good.
      for (auto& block : impl_->blocks) other.impl_->blocks.push_back(std::move(block));
    }
    // The other list's free room comes along and is filled next, though its block may no longer be
    // the last.
    impl_ = std::move(other.impl_);
    return;
  }
  Impl& from = *other.impl_;
  // Each block of members taken goes as soon as it is copied.
  while (!from.records.empty()) {
    impl_->records.push_back(from.records.front());
    from.records.pop_front();
  }
  // The texts stay where they are.
  for (auto& block : from.blocks) impl_->blocks.push_back(std::move(block));
  other.impl_.reset();
}

void MemberList::SortFrom(std::size_t first) {
  if (!impl_ || first >= impl_->records.size()) return;
  // Only records move, so pointers to texts hold but indexes from `first` on do not. Equal names
  // may end in either order.
  std::sort(impl_->records.begin() + static_cast<std::ptrdiff_t>(first), impl_->records.end(),
            [](const Member& a, const Member& b) { return a.Stored() < b.Stored(); });
}

std::uint64_t DataBytes(std::uint64_t carried, const MemberList& members) {
  std::uint64_t data = carried;
  // Compared before adding, so the sum cannot wrap: with 5 left below the maximum, a size of 10
  // gives UINT64_MAX, and it stays there.
  for (const Member& m : members) data = m.size > UINT64_MAX - data ? UINT64_MAX : data + m.size;
  return data;
}

std::string ExtractedName(const Member& member, const Charset* charset) {
  // When TakenName gives no name, the stored bytes are used as they are.
  return TakenName(member.Stored(), charset).value_or(std::string(member.Stored()));
}

}  // namespace zimol::ops
