#include "from_foreign.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "fileio.h"
#include "foreign.h"
#include "libarchive.h"
#include "member_names.h"

namespace zimol::convert {

namespace {

using ops::GatherEvent;

// What an entry of the archive is, for the members made of it.
enum class Kind : unsigned char {
  kFile,       // a regular file: its own data
  kHardLink,   // a hard link to a regular member before it: that member's data
  kSymbolicLink,
  kFolder,
  kOther,      // a link to nothing, a FIFO, a device, a socket: no member
};

// Entries are numbered in 32 bits, as members are.
using EntryNumber = std::uint32_t;

// Items of the scan, one an entry, in blocks of 256 KiB that never move, each mapped for
// itself and unmapped when the scan ends: the memory goes back to the system whole,
// for the members' tree to take, where blocks from the heap would stay with the
// allocator, among the pages of the members the scan keeps.
template <class T>
class Blocks {
 public:
  static_assert(std::is_trivially_destructible_v<T>);
  Blocks() = default;
  Blocks(const Blocks&) = delete;
  Blocks& operator=(const Blocks&) = delete;
  ~Blocks() {
    for (void* block : blocks_) ::munmap(block, kBytes);
  }
  std::size_t size() const { return size_; }
  T& operator[](std::size_t i) { return *std::launder(static_cast<T*>(blocks_[i / kEach]) + i % kEach); }
  const T& operator[](std::size_t i) const {
    return *std::launder(static_cast<const T*>(blocks_[i / kEach]) + i % kEach);
  }
  // Out of memory throws std::bad_alloc, nothing changed.
  void push_back(const T& item) {
    if (size_ == blocks_.size() * kEach) {
      blocks_.reserve(blocks_.size() + 1);
      void* block = ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (block == MAP_FAILED) throw std::bad_alloc();
      blocks_.push_back(block);
    }
    ::new (static_cast<T*>(blocks_[size_ / kEach]) + size_ % kEach) T(item);
    ++size_;
  }

 private:
  static constexpr std::size_t kBytes = std::size_t{256} << 10;
  static constexpr std::size_t kEach = kBytes / sizeof(T);
  std::vector<void*> blocks_;
  std::size_t size_ = 0;
};

struct Entry {
  std::uint64_t size = 0;
  EntryNumber group = 0;  // a file's or a hard link's: the first entry of its links
  Kind kind = Kind::kOther;
};

// Each path the archive's entries name, its text kept once where the caller keeps it,
// and the last entry of it: an open-addressing table of the paths' numbers, at most half
// of it taken, and the paths in a list that never moves.
class PathIndex {
 public:
  static constexpr std::uint32_t kNone = UINT32_MAX;

  // The slot holding the path, or the empty one where it would go.
  std::size_t Slot(std::string_view path) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = std::hash<std::string_view>{}(path) & mask;; at = (at + 1) & mask) {
      const std::uint32_t n = slots_[at];
      if (n == kNone || Path(n) == path) return at;
    }
  }
  // The number of the path at a slot, kNone for an empty one.
  std::uint32_t At(std::size_t slot) const { return slots_[slot]; }
  std::uint32_t Find(std::string_view path) const { return At(Slot(path)); }
  // A new path in the empty slot Slot gave for it: `kept`, text that lives as long as the
  // index, ended by a NUL.
  std::uint32_t Insert(std::size_t slot, std::string_view kept) {
    if (paths_.size() >= kNone - 1) throw std::bad_alloc();
    paths_.push_back(Named{kept.data(), static_cast<std::uint32_t>(kept.size()), 0});
    const auto n = static_cast<std::uint32_t>(paths_.size() - 1);
    slots_[slot] = n;
    if (paths_.size() * 2 > slots_.size()) Grow();
    return n;
  }
  // The path numbered n: ended by a NUL.
  std::string_view Path(std::uint32_t n) const { return {paths_[n].text, paths_[n].length}; }
  EntryNumber& Last(std::uint32_t n) { return paths_[n].last; }
  EntryNumber Last(std::uint32_t n) const { return paths_[n].last; }

 private:
  struct Named {
    const char* text;
    std::uint32_t length;
    EntryNumber last;
  };
  void Grow() {
    std::vector<std::uint32_t> bigger(slots_.size() * 2, kNone);
    slots_.swap(bigger);
    for (const std::uint32_t n : bigger) {
      if (n != kNone) slots_[Slot(Path(n))] = n;
    }
  }
  Blocks<Named> paths_;
  std::vector<std::uint32_t> slots_ = std::vector<std::uint32_t>(1024, kNone);
};

GatherEvent Event(GatherEvent::Kind kind, std::string shown) {
  GatherEvent event;
  event.kind = kind;
  event.shown = std::move(shown);
  return event;
}

GatherEvent Unreadable(const std::string& source, std::string words, const std::string& reached) {
  GatherEvent event = Event(GatherEvent::kUnreadable, source);
  event.detail = std::move(words);
  if (!reached.empty()) event.detail += " (at its member " + ShowName(reached) + ")";
  return event;
}

// The path a symbolic link at `link` to `target` names, its ".." taken as they fall; an
// absolute target is taken from the archive's root, as the names are. Nothing when it
// leads above the root.
std::optional<std::string> LinkedPath(std::string_view link, std::string_view target) {
  std::vector<std::string_view> parts;
  if (target.empty() || target.front() != '/') {
    const PathParts at = SplitPath(link);
    std::string_view folder = at.folder;
    while (!folder.empty()) {
      const std::size_t slash = folder.find('/');
      parts.push_back(folder.substr(0, slash));
      if (slash == std::string_view::npos) break;
      folder.remove_prefix(slash + 1);
    }
  }
  while (!target.empty()) {
    const std::size_t slash = target.find('/');
    const std::string_view part = target.substr(0, slash);
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (slash == std::string_view::npos) break;
    target.remove_prefix(slash + 1);
  }
  std::string path;
  for (const std::string_view part : parts) {
    if (!path.empty()) path += '/';
    path += part;
  }
  return path;
}

// Reads what is left of the entry's data to count it: its size, or nothing when the
// reader fails or warns (data that fails its check, or ends short of its size).
std::optional<std::uint64_t> CountData(struct archive* a) {
  std::uint64_t end = 0;
  for (;;) {
    const void* block = nullptr;
    std::size_t length = 0;
    la_int64_t offset = 0;
    const int r = la::archive_read_data_block(a, &block, &length, &offset);
    if (r == ARCHIVE_EOF) return end;
    if (r != ARCHIVE_OK) return std::nullopt;
    end = std::max<std::uint64_t>(end, static_cast<std::uint64_t>(offset) + length);
  }
}

class Scanner {
 public:
  Scanner(const ForeignSource& source, const ScanRules& rules, const ops::GatherReport& report)
      : source_(source), rules_(rules), report_(report) {}

  std::optional<ops::MemberList> Run() {
    std::string error;
    const ArchiveHandle a = OpenForeignReader(source_.fd, &error);
    if (!a) {
      Fail(Unreadable(source_.shown, error, {}));
      return std::nullopt;
    }
    struct archive_entry* entry = nullptr;
    for (;;) {
      const int r = la::archive_read_next_header(a.get(), &entry);
      if (r == ARCHIVE_EOF) break;
      if (r < ARCHIVE_WARN) {
        Fail(Unreadable(source_.shown, ArchiveError(a.get()), reached_));
        return std::nullopt;
      }
      if (!Take(a.get(), entry)) return std::nullopt;
    }
    return Members();
  }

 private:
  void Fail(GatherEvent event) {
    report_(event);
    failed_ = true;
  }
  void Warn(GatherEvent::Kind kind, const std::string& shown) { report_(Event(kind, shown)); }

  // One entry: false when the archive cannot be read on.
  bool Take(struct archive* a, struct archive_entry* entry) {
    if (entries_.size() >= PathIndex::kNone) throw std::bad_alloc();
    const auto index = static_cast<EntryNumber>(entries_.size());
    const char* pathname = la::archive_entry_pathname(entry);
    const std::string given = pathname != nullptr ? pathname : "";
    reached_ = given;
    Entry info;
    const mode_t type = la::archive_entry_filetype(entry);
    // A hard link is a regular file's: an old cpio format keeps inode numbers of 16 bits,
    // and libarchive tells a folder (or anything) that shares one as a link.
    const char* hardlink = type == AE_IFREG || type == 0 ? la::archive_entry_hardlink(entry) : nullptr;
    if (hardlink != nullptr) {
      info.kind = Kind::kHardLink;
    } else if (type == AE_IFREG) {
      info.kind = Kind::kFile;
    } else if (type == AE_IFLNK) {
      info.kind = Kind::kSymbolicLink;
    } else if (type == AE_IFDIR) {
      info.kind = Kind::kFolder;
    }
    if (pathname == nullptr && info.kind != Kind::kFolder && info.kind != Kind::kOther) {
      // libarchive could not take its name (one that does not convert from the character
      // set its archive tells): a member that cannot be stored under it.
      Fail(Unreadable(source_.shown, ArchiveError(a, "a member's name cannot be read"), {}));
      return true;
    }
    if (la::archive_entry_size_is_set(entry) != 0) {
      info.size = static_cast<std::uint64_t>(std::max<la_int64_t>(0, la::archive_entry_size(entry)));
    }
    info.group = index;

    bool leading = false;
    const std::string path = ops::StoredPath(given, &leading);
    if (leading && !warnedAbsolute_) {
      Warn(GatherEvent::kLeadingSlash, {});
      warnedAbsolute_ = true;
    }
    const std::string shown = ShowName(given);
    const bool regular = info.kind == Kind::kFile || info.kind == Kind::kHardLink;
    const bool taken = info.kind != Kind::kFolder && !path.empty() && (!rules_.taken || rules_.taken(path));

    if (regular && (la::archive_entry_is_data_encrypted(entry) != 0 || la::archive_entry_is_metadata_encrypted(entry) != 0)) {
      // Read once, for the reader's own words.
      const void* block = nullptr;
      std::size_t length = 0;
      la_int64_t offset = 0;
      (void)la::archive_read_data_block(a, &block, &length, &offset);
      Fail(Unreadable(source_.shown, ArchiveError(a, "it is encrypted"), given));
      return false;
    }
    if (info.kind == Kind::kFile && la::archive_entry_size_is_set(entry) == 0) {
      const std::optional<std::uint64_t> counted = CountData(a);
      if (!counted) {
        Fail(Unreadable(source_.shown, ArchiveError(a), given));
        return false;
      }
      info.size = *counted;
    }
    if (info.kind == Kind::kHardLink) {
      // The member of that name as it stands now, before this one.
      bool ignored = false;
      const std::uint32_t named = paths_.Find(ops::StoredPath(hardlink, &ignored));
      const Entry* target = named != PathIndex::kNone ? &entries_[paths_.Last(named)] : nullptr;
      if (target != nullptr && (target->kind == Kind::kFile || target->kind == Kind::kHardLink)) {
        info.group = target->group;
        // A link that holds data (as cpio's last link does) holds it for them all.
        if (info.size > 0) dataOf_[info.group] = index;
      } else {
        info.kind = Kind::kOther;
        if (taken) Warn(GatherEvent::kLinkToNoMember, shown);
      }
    } else if (info.kind == Kind::kSymbolicLink) {
      const char* target = la::archive_entry_symlink(entry);
      links_.emplace(index, target != nullptr ? target : "");
    } else if (info.kind == Kind::kOther && taken) {
      Warn(GatherEvent::kNotRegular, shown);
    }
    entries_.push_back(info);
    const bool candidate = taken && info.kind != Kind::kOther;
    // Each text is kept once, in the members' blocks that never move: a path, the index's,
    // is most often the tail of the name shown (as "d/f" of "./d/f"), and the stored name
    // the path itself.
    std::uint32_t named = PathIndex::kNone;
    const char* shownText = nullptr;
    if (!path.empty()) {
      const std::size_t slot = paths_.Slot(path);
      named = paths_.At(slot);
      if (named == PathIndex::kNone) {
        const char* text = nullptr;
        if (candidate && std::string_view(shown).ends_with(path)) {
          shownText = members_.KeepText(shown);
          text = shownText + (shown.size() - path.size());
        } else {
          text = members_.KeepText(path);
        }
        named = paths_.Insert(slot, std::string_view(text, path.size()));
      }
      paths_.Last(named) = index;
    }
    if (candidate) {
      std::string stored;
      const bool transformed = rules_.transform != nullptr && !rules_.transform->Empty();
      if (std::optional<GatherEvent> refused =
              ops::StoreName(transformed ? rules_.transform->Apply(path) : path, rules_.charset, &stored)) {
        refused->shown = shown;
        Fail(std::move(*refused));
      } else {
        const std::string_view kept = paths_.Path(named);
        if (shownText == nullptr) shownText = shown == kept ? kept.data() : members_.KeepText(shown);
        const char* storedText = stored == kept ? kept.data() : members_.KeepText(stored);
        if (transformed) lastStored_[std::string_view(storedText, stored.size())] = candidates_.size();
        // Its data and size are found once every entry is in.
        members_.AddKeptForeign(storedText, stored.size(), shownText, 0, source_.number, index);
        candidates_.push_back(Candidate{index, named});
      }
    }
    return true;
  }

  // The entry whose data a regular entry's member holds.
  std::uint64_t DataOf(std::uint64_t index) const {
    const std::uint64_t group = entries_[index].group;
    const auto over = dataOf_.find(group);
    return over != dataOf_.end() ? over->second : group;
  }

  // The regular entry a symbolic link leads to, through other links: nothing for none.
  std::optional<std::uint64_t> Resolve(std::uint64_t index, std::string_view path) const {
    std::uint64_t at = index;
    std::string from(path);
    for (int hops = 0; hops < 40; ++hops) {
      const std::optional<std::string> to = LinkedPath(from, links_.at(at));
      if (!to) return std::nullopt;
      const std::uint32_t named = paths_.Find(*to);
      if (named == PathIndex::kNone) return std::nullopt;
      const EntryNumber last = paths_.Last(named);
      const Entry& target = entries_[last];
      if (target.kind == Kind::kFile || target.kind == Kind::kHardLink) return last;
      if (target.kind != Kind::kSymbolicLink) return std::nullopt;
      at = last;
      from = *to;
    }
    return std::nullopt;
  }

  std::optional<ops::MemberList> Members() {
    if (failed_) return std::nullopt;
    std::unordered_set<std::string_view> repeated;
    std::vector<bool> kept(candidates_.size(), false);
    for (std::size_t i = 0; i < candidates_.size(); ++i) {
      const Candidate& c = candidates_[i];
      const ops::Member& m = members_[i];
      const std::string_view path = paths_.Path(c.path);
      if (paths_.Last(c.path) != c.index) {
        if (repeated.insert(path).second) Warn(GatherEvent::kRepeated, m.Path());
        continue;
      }
      // Another name the transform gives this one's, later on.
      if (const auto later = lastStored_.find(m.Stored()); later != lastStored_.end() && later->second != i) {
        if (repeated.insert(later->first).second) Warn(GatherEvent::kRepeated, m.Path());
        continue;
      }
      const Entry& e = entries_[c.index];
      std::uint64_t data = 0;
      if (e.kind == Kind::kSymbolicLink) {
        const std::optional<std::uint64_t> target = Resolve(c.index, path);
        if (!target) {
          Warn(GatherEvent::kLinkToNoFile, m.Path());
          continue;
        }
        if (!rules_.dereference) {
          Warn(GatherEvent::kSymbolicLink, m.Path());
          continue;
        }
        data = DataOf(*target);
      } else if (e.kind == Kind::kFile || e.kind == Kind::kHardLink) {
        data = DataOf(c.index);
      } else {
        continue;
      }
      members_.SetForeignData(i, entries_[data].size, data);
      kept[i] = true;
    }
    members_.KeepIf([&kept](std::size_t i) { return kept[i]; });
    return std::move(members_);
  }

  // A member to store, if it is the last of its name: the member of the same number in
  // members_, and its path (StoredPath's) in paths_.
  struct Candidate {
    EntryNumber index;
    std::uint32_t path;
  };

  const ForeignSource& source_;
  const ScanRules& rules_;
  const ops::GatherReport& report_;
  Blocks<Entry> entries_;
  // The candidates, each a member, and every text of the scan in its blocks.
  ops::MemberList members_;
  PathIndex paths_;  // each path: its last entry
  std::unordered_map<std::string_view, std::size_t> lastStored_;  // with a transform, each stored name: its last candidate
  std::unordered_map<std::uint64_t, std::uint64_t> dataOf_;  // a group: the link that holds its data
  std::unordered_map<std::uint64_t, std::string> links_;    // each symbolic link: its target
  Blocks<Candidate> candidates_;
  std::string reached_;
  bool warnedAbsolute_ = false;
  bool failed_ = false;
};

// Writes at positions in a file, a write that takes up where the one before it ended
// gathered with it into one (members of a few kilobytes come a block each): up to a
// megabyte at a time, written in order before any write elsewhere.
class GatheredWrites {
 public:
  explicit GatheredWrites(int fd) : fd_(fd), buffer_(new (std::nothrow) char[kSize]) {}

  // False, errno set, when a write failed.
  bool Write(const void* data, std::size_t length, std::uint64_t pos) {
    if (length == 0) return true;  // libarchive gives empty blocks, of no data pointer at times
    if (held_ > 0 && (pos != from_ + held_ || length > kSize - held_) && !Flush()) return false;
    if (buffer_ == nullptr || length >= kSize) return WriteAllAt(fd_, data, length, pos);
    if (held_ == 0) from_ = pos;
    std::memcpy(buffer_.get() + held_, data, length);
    held_ += length;
    return true;
  }
  bool Flush() {
    const std::size_t length = held_;
    held_ = 0;
    return length == 0 || WriteAllAt(fd_, buffer_.get(), length, from_);
  }

 private:
  static constexpr std::size_t kSize = std::size_t{1} << 20;
  int fd_;
  std::unique_ptr<char[]> buffer_;
  std::uint64_t from_ = 0;
  std::size_t held_ = 0;
};

}  // namespace

std::optional<ops::MemberList> ScanForeign(const ForeignSource& source, const ScanRules& rules,
                                           const ops::GatherReport& report) {
  if (::lseek(source.fd, 0, SEEK_SET) != 0) {
    report(Unreadable(source.shown, std::strerror(errno), {}));
    return std::nullopt;
  }
  const Utf8Names utf8;
  return Scanner(source, rules, report).Run();
}

FillOutcome FillForeign(const ForeignSource& source, std::span<const ops::Member* const> members,
                        std::span<const std::uint64_t> positions, int outFd, const FillReport& report) {
  const auto failed = [](GatherEvent event) { return FillOutcome{std::move(event), 0}; };
  if (::lseek(source.fd, 0, SEEK_SET) != 0) return failed(Unreadable(source.shown, std::strerror(errno), {}));
  const Utf8Names utf8;
  // The members by the entry their data comes from, in the archive's order.
  std::vector<std::size_t> order(members.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t x, std::size_t y) { return members[x]->Entry() < members[y]->Entry(); });

  std::string error;
  const ArchiveHandle a = OpenForeignReader(source.fd, &error);
  if (!a) return failed(Unreadable(source.shown, error, {}));
  GatheredWrites out(outFd);
  const auto writeFailed = [] { return FillOutcome{std::nullopt, errno != 0 ? errno : EIO}; };
  std::size_t next = 0;
  std::uint64_t index = 0;
  struct archive_entry* entry = nullptr;
  for (; next < order.size(); ++index) {
    const int r = la::archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) return failed(Event(GatherEvent::kChanged, source.shown));
    if (r < ARCHIVE_WARN) return failed(Unreadable(source.shown, ArchiveError(a.get()), {}));
    if (members[order[next]]->Entry() != index) continue;
    const char* pathname = la::archive_entry_pathname(entry);
    const std::string name = pathname != nullptr ? pathname : "";
    // The members this entry's data goes to.
    std::size_t end = next;
    while (end < order.size() && members[order[end]]->Entry() == index) ++end;
    const std::uint64_t size = members[order[next]]->size;
    for (;;) {
      const void* block = nullptr;
      std::size_t length = 0;
      la_int64_t offset = 0;
      const int d = la::archive_read_data_block(a.get(), &block, &length, &offset);
      if (d == ARCHIVE_EOF) break;
      // A warning on data is damage: a checksum that fails, data shorter than its size.
      if (d != ARCHIVE_OK) return failed(Unreadable(source.shown, ArchiveError(a.get()), name));
      if (offset < 0 || static_cast<std::uint64_t>(offset) > size || length > size - static_cast<std::uint64_t>(offset)) {
        return failed(Event(GatherEvent::kChanged, source.shown));
      }
      for (std::size_t k = next; k < end; ++k) {
        if (!out.Write(block, length, positions[order[k]] + static_cast<std::uint64_t>(offset))) return writeFailed();
      }
    }
    for (std::size_t k = next; k < end; ++k) report(order[k], members[order[k]]->size);
    next = end;
  }
  if (!out.Flush()) return writeFailed();
  return {};
}

}  // namespace zimol::convert
