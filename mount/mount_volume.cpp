#include "mount_volume.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <initializer_list>
#include <new>
#include <string>
#include <vector>

#include "mount_fuse.h"

namespace zimol::mount {

namespace {

// The tree never changes while mounted: the kernel may keep what it learns for good.
constexpr double kForever = 365.0 * 24 * 3600;

Volume& Of(fuse_req_t req) { return *static_cast<Volume*>(fuse_req_userdata(req)); }

fuse_entry_param Entry(const Volume& v, NodeId id) {
  fuse_entry_param e{};
  e.ino = id;
  e.attr = Attributes(v, id);
  e.attr_timeout = kForever;
  e.entry_timeout = kForever;
  return e;
}

// --- The requests --------------------------------------------------------------------

void Init(void* userdata, fuse_conn_info* conn) {
  Volume& v = *static_cast<Volume*>(userdata);
  conn->want = WantedCapabilities(conn->capable, conn->want);
  v.noOpen = (conn->capable & FUSE_CAP_NO_OPEN_SUPPORT) != 0;
  v.noOpendir = (conn->capable & FUSE_CAP_NO_OPENDIR_SUPPORT) != 0;
  if (v.ready.get() >= 0) {
    // The daemon's own output goes nowhere from now on; then the command may return.
    const Fd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (null.get() >= 0) {
      for (int fd = 0; fd <= 2; ++fd) ::dup2(null.get(), fd);
    }
    const char byte = 1;
    if (::write(v.ready.get(), &byte, 1) != 1) {
      // The command is gone; the mount serves all the same.
    }
    v.ready.reset();
  }
}

void Lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  const Volume& v = Of(req);
  if (!IsNode(v.index, parent) || !v.index.IsFolder(static_cast<NodeId>(parent))) {
    fuse_reply_err(req, ENOTDIR);
    return;
  }
  const NodeId id = v.index.Find(static_cast<NodeId>(parent), name);
  if (id == kNoNode) {
    // Kept by the kernel as a name that is not there.
    fuse_entry_param none{};
    none.entry_timeout = kForever;
    fuse_reply_entry(req, &none);
    return;
  }
  const fuse_entry_param e = Entry(v, id);
  fuse_reply_entry(req, &e);
}

void GetAttr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  const Volume& v = Of(req);
  if (!IsNode(v.index, ino)) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  const struct stat st = Attributes(v, static_cast<NodeId>(ino));
  fuse_reply_attr(req, &st, kForever);
}

void Open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  const Volume& v = Of(req);
  if (!IsNode(v.index, ino)) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  if ((fi->flags & O_ACCMODE) != O_RDONLY) {
    fuse_reply_err(req, EROFS);
    return;
  }
  // ENOSYS where the kernel takes it as "open without asking from now on".
  if (v.noOpen) {
    fuse_reply_err(req, ENOSYS);
    return;
  }
  fi->keep_cache = 1;
  fuse_reply_open(req, fi);
}

void OpenDir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  const Volume& v = Of(req);
  if (!IsNode(v.index, ino) || !v.index.IsFolder(static_cast<NodeId>(ino))) {
    fuse_reply_err(req, ENOTDIR);
    return;
  }
  if (v.noOpendir) {
    fuse_reply_err(req, ENOSYS);
    return;
  }
  fi->keep_cache = 1;
  fi->cache_readdir = 1;
  fuse_reply_open(req, fi);
}

// Member data put straight into the kernel's cache of a file: false when the archive
// no longer holds it, or the kernel does not take it (it knows no such file now). The
// bytes go through memory, never spliced: a refusal is an everyday answer here (a file
// not looked up yet), which libfuse's splice path reports on standard error, and for
// files this small a splice saves nothing.
// FUSE_BUFVEC_INIT, spelled without C's compound literal: one buffer of `size` bytes.
fuse_bufvec OneBuffer(std::size_t size) {
  fuse_bufvec v{};
  v.count = 1;
  v.buf[0].size = size;
  v.buf[0].fd = -1;
  return v;
}

bool Store(const Volume& v, NodeId id) {
  const std::uint32_t size = v.index.Size(id);
  const Source* source = SourceOf(v, id);
  if (source == nullptr || !ArchiveHolds(source->archive, v.index.Position(id), size)) return false;
  fuse_bufvec data = OneBuffer(size);
  data.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK | FUSE_BUF_FD_RETRY);
  data.buf[0].fd = source->archive;
  data.buf[0].pos = static_cast<off_t>(v.index.Position(id));
  return fuse_lowlevel_notify_store(v.session, id, 0, &data, FUSE_BUF_NO_SPLICE) == 0;
}

// A file read from its start just after the one before it in the archive's order: the
// small files after it go to the kernel before they are asked for, so that reading a
// folder's files one by one costs a round trip for each few dozen, not for each one.
// Files read in any other order are read as asked.
void ReadAhead(Volume& v, NodeId id) {
  const NodeId before = v.lastRead.exchange(id, std::memory_order_relaxed);
  if (!CallsForAhead(before, id, v.aheadTo.load(std::memory_order_relaxed))) return;
  const std::unique_lock lock(v.ahead, std::try_to_lock);
  if (!lock.owns_lock()) return;
  const NodeId to = HandAhead(v.index, id, v.aheadTo.load(std::memory_order_relaxed),
                              [&v](NodeId file) { return Store(v, file); });
  v.aheadTo.store(to, std::memory_order_relaxed);
}

void Read(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t off, fuse_file_info*) {
  Volume& v = Of(req);
  const ReadSpan span = SpanOf(v.index, ino, size, off);
  if (span.error != 0) {
    fuse_reply_err(req, span.error);
    return;
  }
  if (span.length == 0) {
    fuse_reply_buf(req, nullptr, 0);
    return;
  }
  const Source* source = span.layer < v.layers.size() ? &v.layers[span.layer] : nullptr;
  if (source == nullptr || !ArchiveHolds(source->archive, span.at, span.length)) {
    fuse_reply_err(req, EIO);
    return;
  }
  fuse_bufvec data = OneBuffer(static_cast<std::size_t>(span.length));
  data.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK | FUSE_BUF_FD_RETRY);
  data.buf[0].fd = source->archive;
  data.buf[0].pos = static_cast<off_t>(span.at);
  fuse_reply_data(req, &data, FUSE_BUF_SPLICE_MOVE);
  if (off == 0) ReadAhead(v, static_cast<NodeId>(ino));
}

// A folder's listing from `off` on, as far as `size` bytes take it.
void List(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t off, bool plus) {
  const Volume& v = Of(req);
  if (!IsNode(v.index, ino) || !v.index.IsFolder(static_cast<NodeId>(ino))) {
    fuse_reply_err(req, ENOTDIR);
    return;
  }
  const auto folder = static_cast<NodeId>(ino);
  thread_local std::vector<char> buf;
  try {
    buf.resize(size);
  } catch (const std::bad_alloc&) {
    fuse_reply_err(req, ENOMEM);
    return;
  }
  std::size_t used = 0;
  // Adds one entry, which the listing continues after at `next`; false when it does not
  // fit. "." and ".." carry no entry of their own: the kernel skips them in a listing
  // with attributes.
  const auto add = [&](const char* name, NodeId id, off_t next, bool dots) {
    fuse_entry_param e{};
    if (dots) {
      e.attr.st_ino = id;
      e.attr.st_mode = S_IFDIR;
    } else {
      e = Entry(v, id);
    }
    const std::size_t room = size - used;
    const std::size_t need = plus ? fuse_add_direntry_plus(req, buf.data() + used, room, name, &e, next)
                                  : fuse_add_direntry(req, buf.data() + used, room, name, &e.attr, next);
    if (need > room) return false;
    used += need;
    return true;
  };
  if (off == 0) {
    if (!add(".", folder, 1, true)) return static_cast<void>(fuse_reply_buf(req, nullptr, 0));
    off = 1;
  }
  if (off == 1) {
    if (!add("..", folder == kRoot ? kRoot : v.index.Parent(folder), 2, true)) {
      return static_cast<void>(fuse_reply_buf(req, buf.data(), used));
    }
    off = 2;
  }
  std::string name;
  for (NodeId child = ListedFrom(v.index, folder, off); child != kNoNode; child = v.index.Next(child)) {
    name.assign(v.index.Name(child));
    if (!add(name.c_str(), child, ListedAfter(v.index, child), false)) break;
  }
  fuse_reply_buf(req, buf.data(), used);
}

void ReadDir(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t off, fuse_file_info*) {
  List(req, ino, size, off, false);
}
void ReadDirPlus(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t off, fuse_file_info*) {
  List(req, ino, size, off, true);
}

void StatFs(fuse_req_t req, fuse_ino_t) {
  const struct statvfs st = Figures(Of(req));
  fuse_reply_statfs(req, &st);
}

// Every request that would change the tree.
template <class... Args>
void ReadOnly(fuse_req_t req, Args...) {
  fuse_reply_err(req, EROFS);
}

fuse_lowlevel_ops MakeOperations() {
  fuse_lowlevel_ops ops{};
  ops.init = Init;
  ops.lookup = Lookup;
  ops.getattr = GetAttr;
  ops.open = Open;
  ops.opendir = OpenDir;
  ops.read = Read;
  ops.readdir = ReadDir;
  ops.readdirplus = ReadDirPlus;
  ops.statfs = StatFs;
  ops.setattr = ReadOnly;
  ops.mknod = ReadOnly;
  ops.mkdir = ReadOnly;
  ops.unlink = ReadOnly;
  ops.rmdir = ReadOnly;
  ops.symlink = ReadOnly;
  ops.rename = ReadOnly;
  ops.link = ReadOnly;
  ops.write = ReadOnly;
  ops.create = ReadOnly;
  ops.setxattr = ReadOnly;
  ops.removexattr = ReadOnly;
  ops.fallocate = ReadOnly;
  ops.copy_file_range = ReadOnly;
  return ops;
}

}  // namespace

bool IsNode(const Index& index, std::uint64_t ino) {
  return ino <= UINT32_MAX && index.Has(static_cast<NodeId>(ino));
}

const Source* SourceOf(const Volume& v, NodeId id) {
  const LayerId layer = v.index.Layer(id);
  return layer < v.layers.size() ? &v.layers[layer] : nullptr;
}

struct stat Attributes(const Volume& v, NodeId id) {
  struct stat st {};
  st.st_ino = id;
  st.st_uid = v.uid;
  st.st_gid = v.gid;
  if (const Source* source = SourceOf(v, id); source != nullptr) {
    st.st_atim = source->times.st_atim;
    st.st_mtim = source->times.st_mtim;
    st.st_ctim = source->times.st_ctim;
  }
  st.st_blksize = 4096;
  if (v.index.IsFolder(id)) {
    st.st_mode = S_IFDIR | 0555;
    st.st_nlink = 2 + v.index.Subfolders(id);
  } else {
    st.st_mode = S_IFREG | 0444;
    st.st_nlink = 1;
    st.st_size = v.index.Size(id);
    st.st_blocks = (static_cast<blkcnt_t>(v.index.Size(id)) + 511) / 512;
  }
  return st;
}

struct statvfs Figures(const Volume& v) {
  struct statvfs st {};
  st.f_bsize = 4096;
  st.f_frsize = 4096;
  std::uint64_t bytes = 0;
  for (const Source& source : v.layers) bytes += static_cast<std::uint64_t>(std::max<off_t>(source.times.st_size, 0));
  st.f_blocks = static_cast<fsblkcnt_t>((bytes + 4095) / 4096);
  st.f_files = v.index.Count();
  st.f_namemax = kLongestPart;
  st.f_flag = ST_RDONLY;
  return st;
}

ReadSpan SpanOf(const Index& index, std::uint64_t ino, std::uint64_t size, std::int64_t off) {
  ReadSpan span;
  if (!IsNode(index, ino) || index.IsFolder(static_cast<NodeId>(ino))) {
    span.error = EISDIR;
    return span;
  }
  if (off < 0) {
    span.error = EINVAL;
    return span;
  }
  const auto id = static_cast<NodeId>(ino);
  const std::uint64_t length = index.Size(id);
  if (static_cast<std::uint64_t>(off) >= length || size == 0) return span;
  span.length = std::min<std::uint64_t>(size, length - static_cast<std::uint64_t>(off));
  span.at = std::uint64_t{index.Position(id)} + static_cast<std::uint64_t>(off);
  span.layer = index.Layer(id);
  return span;
}

bool ArchiveHolds(int archive, std::uint64_t at, std::uint64_t length) {
  struct stat st {};
  if (::fstat(archive, &st) != 0 || st.st_size < 0) return false;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  return length <= size && at <= size - length;
}

bool CallsForAhead(NodeId before, NodeId id, NodeId aheadTo) {
  if (before == kNoNode || id <= before || id - before > kAheadFiles) return false;
  // Half the files ahead still there: nothing to do yet.
  return !(aheadTo > id && aheadTo - id > kAheadFiles / 2);
}

NodeId HandAhead(const Index& index, NodeId id, NodeId aheadTo, const std::function<bool(NodeId file)>& store) {
  std::uint64_t bytes = 0;
  std::uint64_t next = std::uint64_t{std::max<NodeId>(id, aheadTo)} + 1;
  const std::uint64_t last = std::uint64_t{id} + kAheadFiles;
  for (; next <= last && next <= index.LastNumber() && bytes < kAheadBytes; ++next) {
    const auto file = static_cast<NodeId>(next);
    if (!index.Has(file) || index.IsFolder(file) || index.Size(file) == 0) continue;
    const std::uint32_t size = index.Size(file);
    if (size > kAheadLargest || !store(file)) break;
    bytes += size;
  }
  return static_cast<NodeId>(next - 1);
}

NodeId ListedFrom(const Index& index, NodeId folder, std::int64_t off) {
  if (off == 2) return index.FirstChild(folder);
  if (off <= 2 || off == kListEnd || static_cast<std::uint64_t>(off - 2) > UINT32_MAX) return kNoNode;
  const auto child = static_cast<NodeId>(off - 2);
  // Only an offset this listing gave leads anywhere.
  if (!index.Has(child) || index.Parent(child) != folder) return kNoNode;
  return child;
}

std::int64_t ListedAfter(const Index& index, NodeId child) {
  const NodeId next = index.Next(child);
  return next == kNoNode ? kListEnd : static_cast<std::int64_t>(next) + 2;
}

unsigned WantedCapabilities(unsigned capable, unsigned want) {
  for (const unsigned cap :
       {FUSE_CAP_READDIRPLUS, FUSE_CAP_ASYNC_READ, FUSE_CAP_PARALLEL_DIROPS, FUSE_CAP_SPLICE_WRITE}) {
    if ((capable & cap) != 0) want |= cap;
  }
  return want & ~(FUSE_CAP_READDIRPLUS_AUTO | FUSE_CAP_AUTO_INVAL_DATA);
}

const fuse_lowlevel_ops& Operations() {
  static const fuse_lowlevel_ops ops = MakeOperations();
  return ops;
}

}  // namespace zimol::mount
