#include "to_foreign.h"


#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_map>

#include "fileio.h"
#include "libarchive.h"
#include "member_names.h"

namespace zimol::convert {

namespace {

struct EntryDeleter {
  void operator()(struct archive_entry* e) const { la::archive_entry_free(e); }
};
using EntryHandle = std::unique_ptr<struct archive_entry, EntryDeleter>;

// The node of a path in the tree, walked from the root: kNoNode where it has none.
NodeId NodeOf(const MemberTree& tree, std::string_view path) {
  NodeId at = kRoot;
  while (!path.empty() && at != kNoNode) {
    const std::size_t slash = path.find('/');
    at = tree.Find(at, path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return at;
}

// What a cursor gives, and how the members' names are taken.
CursorSetup Setup(const ToForeignRequest& request, MemberOrder order) {
  CursorSetup setup;
  setup.charset = request.charset;
  setup.select = request.select;
  setup.transform = request.transform;
  setup.order = order;
  return setup;
}

class Converter {
 public:
  Converter(PZIMOL_INFO info, const ToForeignRequest& request, const ToForeignReport& report)
      : info_(info), request_(request), report_(report) {}

  ToForeignOutcome Run() {
    ToForeignOutcome outcome;
    BuildTree();
    std::string error;
    ArchiveHandle a = OpenForeignWriter(*request_.kind, request_.fd, &error);
    if (!a) {
      outcome.fatal = Stop({}, error);
      return outcome;
    }
    a_ = a.get();
    written_.assign(tree_.Count() + 1, false);
    MemberCursor cursor(info_, Setup(request_, MemberOrder::kAsRead));
    Member m;
    while (!outcome.fatal && cursor.Next(&m)) Convert(m, &outcome);
    if (!outcome.fatal && la::archive_write_close(a_) != ARCHIVE_OK) outcome.fatal = Stop({}, ArchiveError(a_));
    outcome.end = cursor.End();
    outcome.missing = cursor.Missing();
    return outcome;
  }

 private:
  // The tree of every member taken, in table order; each one's place kept where it is
  // left out.
  void BuildTree() {
    MemberCursor cursor(info_, Setup(request_, MemberOrder::kTable));
    Member m;
    while (cursor.Next(&m)) {
      if (m.unconverted) continue;
      const ZIMOL_HEADER& r = m.record;
      const Placed placed = tree_.Add(m.Name(), m.index, r.ulSize, DataInArchive(info_, r.ulOffset, r.ulSize));
      if (!placed.ok()) leftOut_.emplace(m.index, placed);
    }
    tree_.Seal();
  }

  EntryHandle NewEntry(const std::string& path, mode_t type, mode_t perm, std::uint64_t size) const {
    EntryHandle e(la::archive_entry_new());
    if (!e) return e;
    la::archive_entry_copy_pathname(e.get(), path.c_str());
    la::archive_entry_set_filetype(e.get(), type);
    la::archive_entry_set_perm(e.get(), perm);
    la::archive_entry_set_size(e.get(), static_cast<la_int64_t>(size));
    la::archive_entry_set_mtime(e.get(), request_.time, 0);
    la::archive_entry_set_uid(e.get(), 0);
    la::archive_entry_set_gid(e.get(), 0);
    return e;
  }

  // Writes the folders on the path of node `file` not written yet, from the top.
  static Stopped Stop(std::string_view at, std::string words, CopyResult read = {}) {
    Stopped s;
    s.stopped = true;
    s.at = std::string(at);
    s.words = std::move(words);
    s.read = read;
    return s;
  }

  bool WriteFolders(NodeId file, Stopped* pFatal) {
    std::vector<NodeId> chain;
    for (NodeId at = tree_.Parent(file); at != kRoot && at != kNoNode && !written_[at]; at = tree_.Parent(at)) {
      chain.push_back(at);
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      written_[*it] = true;
      const EntryHandle e = NewEntry(PathOf(*it), AE_IFDIR, 0755, 0);
      if (!e) {
        *pFatal = Stop({}, std::strerror(ENOMEM));
        return false;
      }
      if (WriteHeader(e.get(), PathOf(*it)) < ARCHIVE_WARN) {
        *pFatal = Stop(PathOf(*it), ArchiveError(a_));
        return false;
      }
    }
    return true;
  }

  // Writes an entry's header. A zip tells a name's character set by a flag, which
  // libarchive sets for any name not ASCII where names are UTF-8: a name that is not UTF-8
  // is written as its bytes, without it.
  int WriteHeader(struct archive_entry* e, std::string_view path) {
    std::optional<ByteNames> bytes;
    if (request_.kind->format == ARCHIVE_FORMAT_ZIP && !IsValidUtf8(path)) bytes.emplace();
    return la::archive_write_header(a_, e);
  }

  std::string PathOf(NodeId id) const {
    std::vector<std::string_view> parts;
    for (NodeId at = id; at != kRoot && at != kNoNode; at = tree_.Parent(at)) parts.push_back(tree_.Name(at));
    std::string path;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
      if (!path.empty()) path += '/';
      path += *it;
    }
    return path;
  }

  void Tell(ToForeignEvent::Kind kind, const Member& m, ToForeignOutcome* pOutcome, Placed placed = {},
            std::string detail = {}) {
    ToForeignEvent event;
    event.kind = kind;
    event.member = &m;
    event.placed = std::move(placed);
    event.detail = std::move(detail);
    if (kind != ToForeignEvent::kWritten) pOutcome->memberFailed = true;
    report_(event);
  }

  void Convert(const Member& m, ToForeignOutcome* pOutcome) {
    if (m.unconverted) return Tell(ToForeignEvent::kUnconverted, m, pOutcome);
    if (const auto it = leftOut_.find(m.index); it != leftOut_.end()) {
      return Tell(ToForeignEvent::kLeftOut, m, pOutcome, it->second);
    }
    const std::string path = MemberPath(m.Name());
    const NodeId node = NodeOf(tree_, path);
    // A later member of the same path is written in its place.
    if (!tree_.Has(node) || tree_.IsFolder(node) || tree_.Position(node) != m.index) return;
    // 7z holds names as UTF-16: libarchive would put U+FFFD for each byte that is not
    // UTF-8, and so write the member, without a word, under another name.
    if (request_.kind->format == ARCHIVE_FORMAT_7ZIP && !IsValidUtf8(path)) {
      return Tell(ToForeignEvent::kNotHeld, m, pOutcome, {}, "its name is not UTF-8, as 7z's names must be");
    }
    if (!WriteFolders(node, &pOutcome->fatal)) return;
    const ULONG size = m.record.ulSize;
    const EntryHandle e = NewEntry(path, AE_IFREG, 0644, size);
    if (!e) {
      pOutcome->fatal = Stop(m.Name(), std::strerror(ENOMEM));
      return;
    }
    const int r = WriteHeader(e.get(), path);
    if (r == ARCHIVE_FATAL) {
      pOutcome->fatal = Stop(m.Name(), ArchiveError(a_));
      return;
    }
    if (r == ARCHIVE_FAILED) return Tell(ToForeignEvent::kNotHeld, m, pOutcome, {}, ArchiveError(a_));
    std::uint64_t done = 0;
    while (done < size) {
      const auto piece = static_cast<ULONG>(std::min<std::uint64_t>(size - done, buffer_.size()));
      const char* data = nullptr;
      const CopyResult c = Read(static_cast<ULONG>(m.record.ulOffset + done), piece, &data);
      if (!c.ok()) {
        pOutcome->fatal = Stop(m.Name(), {}, c);
        return;
      }
      if (la::archive_write_data(a_, data, piece) != static_cast<la_ssize_t>(piece)) {
        pOutcome->fatal = Stop(m.Name(), ArchiveError(a_));
        return;
      }
      done += piece;
    }
    if (la::archive_write_finish_entry(a_) < ARCHIVE_WARN) {
      pOutcome->fatal = Stop(m.Name(), ArchiveError(a_));
      return;
    }
    ToForeignEvent event;
    event.kind = ToForeignEvent::kWritten;
    event.member = &m;
    event.path = path;
    report_(event);
  }

  // `piece` bytes of data at `offset`, through the buffer: from a file, taken from what
  // the buffer holds when it is there, else read with what follows it up to the buffer's
  // size or the file's end, so that a run of small members costs one read.
  CopyResult Read(ULONG offset, ULONG piece, const char** pData) {
    *pData = buffer_.data();
    if (!IsStream(info_)) {
      if (held_ > 0 && offset >= heldFrom_ && offset - heldFrom_ <= held_ && piece <= held_ - (offset - heldFrom_)) {
        *pData = buffer_.data() + (offset - heldFrom_);
        return {};
      }
      const std::uint64_t pos = DataPosition(info_->ulFiles, offset);
      const std::uint64_t end = std::min<std::uint64_t>(ArchiveSize(info_), ZIMOL_MAX_ARCHIVE_SIZE + 1);
      if (pos < end) {
        const auto ahead = static_cast<ULONG>(std::min<std::uint64_t>(buffer_.size(), end - pos));
        if (ahead > piece && ReadData(info_, offset, ahead, buffer_.data()).ok()) {
          heldFrom_ = offset;
          held_ = ahead;
          return {};
        }
      }
    }
    // A stream gives each member's data at its turn; and what cannot be read with what
    // follows it is read alone, for the words of its own failure.
    held_ = 0;
    return ReadData(info_, offset, piece, buffer_.data());
  }

  PZIMOL_INFO info_;
  const ToForeignRequest& request_;
  const ToForeignReport& report_;
  MemberTree tree_;
  std::unordered_map<ULONG, Placed> leftOut_;
  std::vector<bool> written_;  // the folders written, by node
  std::vector<char> buffer_ = std::vector<char>(std::size_t{1} << 20);
  ULONG heldFrom_ = 0;   // the data offset of what the buffer holds
  std::size_t held_ = 0;  // how much it holds; 0: nothing
  struct archive* a_ = nullptr;
};

}  // namespace

ToForeignOutcome ConvertToForeign(PZIMOL_INFO pbiInfo, const ToForeignRequest& request, const ToForeignReport& report) {
  const Utf8Names utf8;
  return Converter(pbiInfo, request, report).Run();
}

}  // namespace zimol::convert
