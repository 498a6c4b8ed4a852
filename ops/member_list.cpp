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
  if (!text.empty()) std::memcpy(at, text.data(), text.size());
  at[text.size()] = '\0';
  impl.free += need;
  impl.left -= need;
  return at;
}

void MemberList::AddFile(std::string_view stored, const char* path, std::size_t givenAt, std::uint64_t size,
                         FileId id) {
  if (stored.size() > kMostStored || givenAt > kMostGivenAt) throw std::bad_alloc();
  Impl& impl = Own();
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
  Impl& impl = Own();
  Member m;
  m.path_ = KeepText(shown);
  m.stored_ = KeepText(stored);
  m.storedLength_ = static_cast<std::uint16_t>(stored.size());
  m.size = size;
  m.foreign = foreign;
  m.a_ = entry;
  impl.records.push_back(m);
}

void MemberList::Append(MemberList&& other) {
  if (!other.impl_) return;
  if (!impl_ || impl_->records.empty()) {
    // Its blocks and ours both stay: the texts of the members of either are there.
    if (impl_) {
      for (auto& block : impl_->blocks) other.impl_->blocks.push_back(std::move(block));
    }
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
  std::sort(impl_->records.begin() + static_cast<std::ptrdiff_t>(first), impl_->records.end(),
            [](const Member& a, const Member& b) { return a.Stored() < b.Stored(); });
}

std::uint64_t DataBytes(std::uint64_t carried, const MemberList& members) {
  std::uint64_t data = carried;
  for (const Member& m : members) data = m.size > UINT64_MAX - data ? UINT64_MAX : data + m.size;
  return data;
}

std::string ExtractedName(const Member& member, const Charset* charset) {
  return TakenName(member.Stored(), charset).value_or(std::string(member.Stored()));
}

namespace {

// True for a path that is as MemberPath would make it: no "\", no empty or "." part.
bool IsMemberPath(std::string_view path) {
  if (path.empty()) return true;
  for (std::size_t begin = 0;;) {
    const std::size_t end = path.find_first_of("/\\", begin);
    const std::string_view part = path.substr(begin, end == std::string_view::npos ? end : end - begin);
    if (part.empty() || part == ".") return false;
    if (end == std::string_view::npos) return true;
    if (path[end] == '\\') return false;
    begin = end + 1;
  }
}

// The smallest power of two of at least twice `count` slots, so that at most half are taken.
std::size_t SlotsFor(std::size_t count) {
  std::size_t slots = 16;
  while (slots < 2 * count) slots *= 2;
  return slots;
}

}  // namespace

ListTree::ListTree(const MemberList& members, const Charset* charset)
    : members_(members.impl_ ? &members.impl_->records : nullptr),
      charset_(charset),
      files_(SlotsFor(members.size()), 0) {}

ListTree::~ListTree() = default;

std::string_view ListTree::PathOf(std::uint32_t index, std::string* scratch) const {
  const Member& m = (*members_)[index];
  if (charset_ == nullptr && IsMemberPath(m.Stored())) return m.Stored();
  *scratch = MemberPath(ExtractedName(m, charset_));
  return *scratch;
}

std::size_t ListTree::FileSlot(std::string_view path) const {
  const std::size_t mask = files_.size() - 1;
  std::string scratch;
  for (std::size_t at = std::hash<std::string_view>{}(path) & mask;; at = (at + 1) & mask) {
    const std::uint32_t taken = files_[at];
    if (taken == 0 || PathOf(taken - 1, &scratch) == path) return at;
  }
}

Placed ListTree::Add(std::size_t index) {
  Placed placed;
  const std::string name = ExtractedName((*members_)[index], charset_);
  placed.problem = CheckMemberName(name);
  if (placed.problem != NameProblem::kNone) {
    placed.status = Placed::kRefused;
    return placed;
  }
  const std::string path = MemberPath(name);
  const PathParts parts = SplitPath(path);
  // The folders on its path, made as extract makes them, as far as they can be; a file
  // stands where one is not yet when a member placed before has its path.
  NodeId folder = kRoot;
  for (std::size_t begin = 0; begin < parts.folder.size();) {
    std::size_t end = parts.folder.find('/', begin);
    if (end == std::string_view::npos) end = parts.folder.size();
    const std::string_view part = parts.folder.substr(begin, end - begin);
    if (part.size() > kLongestPart) {
      placed.status = Placed::kTooLong;
      return placed;
    }
    NodeId id = folders_.Find(folder, part);
    if (id == kNoNode) {
      const std::string_view upTo = parts.folder.substr(0, end);
      if (HasFile(upTo)) {
        placed.status = Placed::kNotFolder;
        placed.at = std::string(upTo);
        return placed;
      }
      id = folders_.Attach(folder, part, true, 0);
      if (id == kNoNode) {
        placed.status = Placed::kFull;
        return placed;
      }
    }
    folder = id;
    begin = end + 1;
  }
  if (parts.leaf.size() > kLongestPart) {
    placed.status = Placed::kTooLong;
    return placed;
  }
  if (folders_.Find(folder, parts.leaf) != kNoNode) {
    placed.status = Placed::kFolderThere;
    return placed;
  }
  const std::size_t slot = FileSlot(path);
  if (files_[slot] != 0) {
    placed.status = Placed::kReplaced;
    return placed;
  }
  if (index >= UINT32_MAX) {
    placed.status = Placed::kFull;
    return placed;
  }
  files_[slot] = static_cast<std::uint32_t>(index + 1);
  placed.status = Placed::kAdded;
  return placed;
}

Placed ListTree::Look(std::string_view name) const {
  Placed placed;
  placed.problem = CheckMemberName(name);
  if (placed.problem != NameProblem::kNone) {
    placed.status = Placed::kRefused;
    return placed;
  }
  const std::string path = MemberPath(name);
  const PathParts parts = SplitPath(path);
  // As Add walks, until a folder on the path is not there yet: all below it would be new.
  NodeId folder = kRoot;
  for (std::size_t begin = 0; begin < parts.folder.size();) {
    std::size_t end = parts.folder.find('/', begin);
    if (end == std::string_view::npos) end = parts.folder.size();
    const std::string_view part = parts.folder.substr(begin, end - begin);
    if (part.size() > kLongestPart) {
      placed.status = Placed::kTooLong;
      return placed;
    }
    if (folder != kNoNode) {
      folder = folders_.Find(folder, part);
      const std::string_view upTo = parts.folder.substr(0, end);
      if (folder == kNoNode && HasFile(upTo)) {
        placed.status = Placed::kNotFolder;
        placed.at = std::string(upTo);
        return placed;
      }
    }
    begin = end + 1;
  }
  if (parts.leaf.size() > kLongestPart) {
    placed.status = Placed::kTooLong;
  } else if (folder == kNoNode) {
    placed.status = Placed::kAdded;
  } else if (folders_.Find(folder, parts.leaf) != kNoNode) {
    placed.status = Placed::kFolderThere;
  } else {
    placed.status = HasFile(path) ? Placed::kReplaced : Placed::kAdded;
  }
  return placed;
}

}  // namespace zimol::ops
