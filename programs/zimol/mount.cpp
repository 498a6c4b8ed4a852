// zimol mount and zimol umount: an archive shown read-only as a tree of folders and
// files through FUSE, each member's bytes read in place from the archive.
//
// The tree is built once, from the file table read as a stream (mount_index.h); after
// that the archive is only read at members' positions. Everything the kernel can keep
// it is told to keep: entries and attributes for good (the tree never changes), each
// file's pages across opens, folders' listings; opens of files and folders cost no
// round trip where the kernel allows it, listings carry the attributes of their
// entries, and reads are as large as the kernel sends them. Requests are served by
// several threads, each reading the archive with pread or splice, so that nothing is
// held but the index.
//
// Small files read one after another are handed to the kernel a few dozen at a time,
// ahead of their reads, so that reading a folder's files costs few round trips.
//
// Without -f the command returns once the mount answers: it builds the tree, then a child
// makes the mount, serves it, and tells the command through a pipe when the kernel has
// shaken hands with it. The server ends, unmounting, on SIGTERM, SIGINT or SIGHUP, and
// when the mount goes.
#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "archive.h"
#include "commands.h"
#include "fileio.h"
#include "member_names.h"
#include "mount_index.h"
#include "zimol.h"

extern char** environ;

namespace zimol::mount {

namespace {

// The tree never changes while mounted: the kernel may keep what it learns for good.
constexpr double kForever = 365.0 * 24 * 3600;
constexpr std::size_t kMostThreads = 16;
constexpr const char* kSubtype = "zimol";  // the mount's type is fuse.zimol
// Small files read one after another in the archive's order are handed to the kernel
// ahead of their reads: up to so many files, of at most so many bytes each and in all.
constexpr NodeId kAheadFiles = 64;
constexpr std::uint32_t kAheadLargest = 64 << 10;
constexpr std::uint64_t kAheadBytes = 1 << 20;

// What the mount serves: the tree, the archive read in place, and how it is shown.
struct Volume {
  Index index;
  int archive = -1;  // the archive, read at members' positions; the command's handle owns it
  struct stat times {};  // the archive's, for every node
  uid_t uid = 0;
  gid_t gid = 0;
  bool noOpen = false;     // the kernel opens files without asking
  bool noOpendir = false;  // and folders
  Fd ready;                // told once the kernel has shaken hands; -1 in the foreground
  fuse_session* session = nullptr;
  // The files read ahead: the last file whose read began at its start, and the last
  // file handed to the kernel.
  std::atomic<NodeId> lastRead{kNoNode};
  std::atomic<NodeId> aheadTo{kNoNode};
  std::mutex ahead;
};

Volume& Of(fuse_req_t req) { return *static_cast<Volume*>(fuse_req_userdata(req)); }

bool IsNode(const Volume& v, fuse_ino_t ino) { return ino <= UINT32_MAX && v.index.Has(static_cast<NodeId>(ino)); }

struct stat Attributes(const Volume& v, NodeId id) {
  struct stat st {};
  st.st_ino = id;
  st.st_uid = v.uid;
  st.st_gid = v.gid;
  st.st_atim = v.times.st_atim;
  st.st_mtim = v.times.st_mtim;
  st.st_ctim = v.times.st_ctim;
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
  const auto offer = [conn](unsigned cap) {
    if ((conn->capable & cap) != 0) conn->want |= cap;
  };
  offer(FUSE_CAP_READDIRPLUS);
  offer(FUSE_CAP_ASYNC_READ);
  offer(FUSE_CAP_PARALLEL_DIROPS);
  offer(FUSE_CAP_SPLICE_WRITE);
  // Listings always carry attributes; and the data never changes, so the kernel need not
  // drop pages when it sees the times again.
  conn->want &= ~(FUSE_CAP_READDIRPLUS_AUTO | FUSE_CAP_AUTO_INVAL_DATA);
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
  if (!IsNode(v, parent) || !v.index.IsFolder(static_cast<NodeId>(parent))) {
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
  if (!IsNode(v, ino)) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  const struct stat st = Attributes(v, static_cast<NodeId>(ino));
  fuse_reply_attr(req, &st, kForever);
}

void Open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  const Volume& v = Of(req);
  if (!IsNode(v, ino)) {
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
  if (!IsNode(v, ino) || !v.index.IsFolder(static_cast<NodeId>(ino))) {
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
bool Store(const Volume& v, NodeId id) {
  const std::uint32_t size = v.index.Size(id);
  struct stat st {};
  if (::fstat(v.archive, &st) != 0 ||
      std::uint64_t{v.index.Position(id)} + size > static_cast<std::uint64_t>(st.st_size)) {
    return false;
  }
  fuse_bufvec data = FUSE_BUFVEC_INIT(size);
  data.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK | FUSE_BUF_FD_RETRY);
  data.buf[0].fd = v.archive;
  data.buf[0].pos = static_cast<off_t>(v.index.Position(id));
  return fuse_lowlevel_notify_store(v.session, id, 0, &data, FUSE_BUF_NO_SPLICE) == 0;
}

// A file read from its start just after the one before it in the archive's order: the
// small files after it go to the kernel before they are asked for, so that reading a
// folder's files one by one costs a round trip for each few dozen, not for each one.
// Files read in any other order are read as asked.
void ReadAhead(Volume& v, NodeId id) {
  const NodeId before = v.lastRead.exchange(id, std::memory_order_relaxed);
  if (before == kNoNode || id <= before || id - before > kAheadFiles) return;
  // Half the files ahead still there: nothing to do yet.
  const NodeId to = v.aheadTo.load(std::memory_order_relaxed);
  if (to > id && to - id > kAheadFiles / 2) return;
  const std::unique_lock lock(v.ahead, std::try_to_lock);
  if (!lock.owns_lock()) return;
  std::uint64_t bytes = 0;
  std::uint64_t next = std::uint64_t{std::max<NodeId>(id, v.aheadTo.load(std::memory_order_relaxed))} + 1;
  const std::uint64_t last = std::uint64_t{id} + kAheadFiles;
  for (; next <= last && next <= UINT32_MAX && v.index.Has(static_cast<NodeId>(next)) && bytes < kAheadBytes;
       ++next) {
    const auto file = static_cast<NodeId>(next);
    if (v.index.IsFolder(file) || v.index.Size(file) == 0) continue;
    const std::uint32_t size = v.index.Size(file);
    if (size > kAheadLargest || !Store(v, file)) break;
    bytes += size;
  }
  v.aheadTo.store(static_cast<NodeId>(next - 1), std::memory_order_relaxed);
}

void Read(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t off, fuse_file_info*) {
  Volume& v = Of(req);
  if (!IsNode(v, ino) || v.index.IsFolder(static_cast<NodeId>(ino))) {
    fuse_reply_err(req, EISDIR);
    return;
  }
  const auto id = static_cast<NodeId>(ino);
  const std::uint64_t length = v.index.Size(id);
  if (off < 0) {
    fuse_reply_err(req, EINVAL);
    return;
  }
  if (static_cast<std::uint64_t>(off) >= length || size == 0) {
    fuse_reply_buf(req, nullptr, 0);
    return;
  }
  const std::uint64_t n = std::min<std::uint64_t>(size, length - static_cast<std::uint64_t>(off));
  const std::uint64_t at = std::uint64_t{v.index.Position(id)} + static_cast<std::uint64_t>(off);
  // An archive cut short under the mount: what it no longer holds is an error, never
  // zeros or a short file.
  struct stat st {};
  if (::fstat(v.archive, &st) != 0 || st.st_size < 0 || at + n > static_cast<std::uint64_t>(st.st_size)) {
    fuse_reply_err(req, EIO);
    return;
  }
  fuse_bufvec data = FUSE_BUFVEC_INIT(static_cast<std::size_t>(n));
  data.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK | FUSE_BUF_FD_RETRY);
  data.buf[0].fd = v.archive;
  data.buf[0].pos = static_cast<off_t>(at);
  fuse_reply_data(req, &data, FUSE_BUF_SPLICE_MOVE);
  if (off == 0) ReadAhead(v, id);
}

// A folder's listing from `off` on, as far as `size` bytes take it. Offsets: 0 is the
// start, 1 after ".", 2 after "..", and a child's number plus 2 where that child comes
// next (children are numbered from 2).
constexpr off_t kListEnd = INT64_MAX;

void List(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t off, bool plus) {
  const Volume& v = Of(req);
  if (!IsNode(v, ino) || !v.index.IsFolder(static_cast<NodeId>(ino))) {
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
  NodeId child = kNoNode;
  if (off == 2) {
    child = v.index.FirstChild(folder);
  } else if (off > 2 && off != kListEnd && static_cast<std::uint64_t>(off - 2) <= UINT32_MAX) {
    child = static_cast<NodeId>(off - 2);
    // Only an offset this listing gave leads anywhere.
    if (!v.index.Has(child) || v.index.Parent(child) != folder) child = kNoNode;
  }
  std::string name;
  while (child != kNoNode) {
    const NodeId next = v.index.Next(child);
    name.assign(v.index.Name(child));
    if (!add(name.c_str(), child, next == kNoNode ? kListEnd : static_cast<off_t>(next) + 2, false)) break;
    child = next;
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
  const Volume& v = Of(req);
  struct statvfs st {};
  st.f_bsize = 4096;
  st.f_frsize = 4096;
  st.f_blocks = (static_cast<fsblkcnt_t>(v.times.st_size) + 4095) / 4096;
  st.f_files = v.index.Count();
  st.f_namemax = kLongestPart;
  st.f_flag = ST_RDONLY;
  fuse_reply_statfs(req, &st);
}

// Every request that would change the tree.
template <class... Args>
void ReadOnly(fuse_req_t req, Args...) {
  fuse_reply_err(req, EROFS);
}

fuse_lowlevel_ops Operations() {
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

// --- Building the tree ---------------------------------------------------------------

// The tree from the file table read as a stream; each member left out is named on
// standard error, and a table cut short (what it holds is in the tree).
void Build(PZIMOL_INFO info, const std::string& archive, const Charset* charset, Index& index) {
  TableReader table(info);
  ZIMOL_HEADER r;
  std::string name;
  while (table.Next(&r)) {
    if (charset != nullptr && !charset->ToUtf8(StoredName(r), &name)) {
      cli::Complain("%s: left out: %s", ShowName(StoredName(r)).c_str(), cli::Unconverted(*charset).c_str());
      continue;
    }
    if (charset == nullptr) name.assign(StoredName(r));
    const Placed p = AddRecord(index, info, r, name);
    if (!p.ok()) cli::Complain("%s: left out: %s", ShowName(name).c_str(), DescribePlaced(p).c_str());
  }
  index.Seal();
  if (table.Complete()) return;
  cli::Complain("%s: the file table is cut short: %lu of %lu members %s", ShowName(archive).c_str(),
                static_cast<unsigned long>(table.Read()), static_cast<unsigned long>(info->ulFiles),
                table.Error() != 0 ? "read" : "there");
}

// --- Mounting ------------------------------------------------------------------------

// libfuse's own words go out as zimol's, a line at a time: it may give one in pieces.
void Log(fuse_log_level, const char* format, va_list args) {
  static std::mutex mutex;
  static std::string pending;
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  const std::lock_guard lock(mutex);
  pending += text;
  for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
    std::string line = pending.substr(0, end);
    if (line.rfind("fuse: ", 0) == 0) line.erase(0, 6);
    cli::Complain("%s", line.c_str());
  }
}

// A value inside one -o list: its commas and backslashes escaped.
std::string OptionValue(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == ',' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// The -o lists as the mount takes them: uid= and gid= are its own, the owner its files
// and folders show (as squashfuse has them); every other option goes to libfuse as given.
struct MountWords {
  std::optional<uid_t> uid;
  std::optional<gid_t> gid;
  std::vector<std::string> lists;  // for libfuse, each a comma-separated list
};

// A user or group number: decimal, 0 to 4294967294 (the one above means none).
std::optional<std::uint32_t> IdNumber(std::string_view text) {
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::uint64_t n = 0;
  for (const char c : text) n = n * 10 + static_cast<unsigned>(c - '0');
  if (n >= UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

// The words of every -o list, uid= and gid= taken out and checked: nothing, after
// saying which value is wrong, when one is no number. A list is cut at its commas as
// libfuse cuts it: a comma after a backslash is part of the option.
std::optional<MountWords> TakeMountWords(const std::vector<std::string>& given) {
  MountWords words;
  for (const std::string& list : given) {
    std::string rest;
    std::size_t start = 0;
    while (start <= list.size()) {
      std::size_t end = start;
      while (end < list.size() && list[end] != ',') end += list[end] == '\\' && end + 1 < list.size() ? 2 : 1;
      const std::string_view option = std::string_view(list).substr(start, end - start);
      const bool isUid = option.rfind("uid=", 0) == 0;
      if (isUid || option.rfind("gid=", 0) == 0) {
        const std::optional<std::uint32_t> id = IdNumber(option.substr(4));
        if (!id) {
          cli::Complain("mount: -o %s: a decimal number from 0 to 4294967294, '%s' given", isUid ? "uid" : "gid",
                        ShowName(option.substr(4)).c_str());
          return std::nullopt;
        }
        (isUid ? words.uid : words.gid) = *id;
      } else {
        if (!rest.empty()) rest += ',';
        rest += option;
      }
      start = end + 1;
    }
    if (!rest.empty()) words.lists.push_back(std::move(rest));
  }
  return words;
}

// An absolute path to p without following p itself (a mount whose server is gone does
// not answer); its folder is resolved.
std::string AbsolutePath(const std::string& p) {
  std::string path = p;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
  char resolved[PATH_MAX];
  if (::realpath(folder.c_str(), resolved) == nullptr) return p;
  std::string out = resolved;
  if (leaf.empty() || leaf == ".") return out;
  if (out.back() != '/') out += '/';
  return out + leaf;
}

struct SessionCloser {
  void operator()(fuse_session* se) const { fuse_session_destroy(se); }
};
using SessionPtr = std::unique_ptr<fuse_session, SessionCloser>;

// Serves the mount until it goes or a signal ends it, then unmounts.
void Serve(fuse_session* se) {
  fuse_set_signal_handlers(se);
  fuse_loop_config* config = fuse_loop_cfg_create();
  const unsigned threads = std::clamp<unsigned>(std::thread::hardware_concurrency(), 2, kMostThreads);
  if (config != nullptr) {
    fuse_loop_cfg_set_max_threads(config, threads);
    fuse_loop_cfg_set_idle_threads(config, threads);
    fuse_loop_cfg_set_clone_fd(config, 1);
  }
  fuse_session_loop_mt(se, config);
  if (config != nullptr) fuse_loop_cfg_destroy(config);
  fuse_remove_signal_handlers(se);
  fuse_session_unmount(se);
}

}  // namespace

}  // namespace zimol::mount

namespace zimol::cli {

namespace {

// Undoes the octal escapes of /proc/self/mountinfo ("\040" for a blank).
std::string Unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && text.size() - i >= 4) {
      const auto d = [&](std::size_t k) { return text[i + k] - '0'; };
      if (d(1) >= 0 && d(1) <= 3 && d(2) >= 0 && d(2) <= 7 && d(3) >= 0 && d(3) <= 7) {
        out += static_cast<char>(d(1) * 64 + d(2) * 8 + d(3));
        i += 3;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// True when a zimol mount stands at the absolute path `where`.
bool IsZimolMount(const std::string& where) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  const std::string type = std::string("fuse.") + mount::kSubtype;
  while (std::getline(in, line)) {
    // ID PARENT MAJ:MIN ROOT POINT OPTIONS [FIELDS...] - TYPE SOURCE SUPER
    std::vector<std::string_view> f;
    std::string_view rest = line;
    while (!rest.empty()) {
      const std::size_t sp = rest.find(' ');
      f.push_back(rest.substr(0, sp));
      if (sp == std::string_view::npos) break;
      rest.remove_prefix(sp + 1);
    }
    if (f.size() < 7) continue;
    std::size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (dash + 1 >= f.size()) continue;
    if (f[dash + 1] == type && Unescape(f[4]) == where) return true;
  }
  return false;
}

}  // namespace

namespace {

// Mounts and serves until the mount goes or a signal ends it: 0, or the status of a
// mount that could not be made, after saying why. A daemon leaves the folder it was
// started in, so as not to hold it.
int MountAndServe(mount::Volume& v, const MountOptions& options, const std::vector<std::string>& lists,
                  bool daemon) {
  using namespace zimol::mount;
  // Ours first, the user's next, and what must hold last.
  std::vector<std::string> words{"zimol", "-o", "fsname=" + OptionValue(AbsolutePath(options.archive))};
  for (const std::string& o : lists) {
    words.push_back("-o");
    words.push_back(o);
  }
  words.push_back("-o");
  words.push_back(std::string("ro,default_permissions,subtype=") + kSubtype);
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
  const fuse_lowlevel_ops ops = Operations();
  SessionPtr se(fuse_session_new(&args, &ops, sizeof ops, &v));
  fuse_opt_free_args(&args);
  if (!se) return kExitUsage;  // libfuse said which option it does not take
  v.session = se.get();
  if (fuse_session_mount(se.get(), AbsolutePath(options.mountpoint).c_str()) != 0) {
    Complain("cannot mount %s on %s", ShowName(options.archive).c_str(), ShowName(options.mountpoint).c_str());
    return kExitFailed;
  }
  if (daemon && ::chdir("/") != 0) {
    // Only a folder held busy; the mount serves all the same.
  }
  Serve(se.get());
  return kExitOk;
}

}  // namespace

int RunMount(const MountOptions& options, const CommonOptions&) {
  using namespace zimol::mount;
  fuse_set_log_func(Log);
  const std::optional<MountWords> words = TakeMountWords(options.fuseOptions);
  if (!words) return kExitUsage;
  const std::string shownPoint = ShowName(options.mountpoint);
  struct stat point {};
  if (::stat(options.mountpoint.c_str(), &point) != 0 || !S_ISDIR(point.st_mode)) {
    Complain("cannot mount on %s: %s", shownPoint.c_str(), std::strerror(point.st_mode == 0 ? errno : ENOTDIR));
    return kExitFailed;
  }
  std::unique_ptr<Charset> charset;
  if (!OpenCharsetOrSay(options.charset, &charset)) return kExitUsage;
  OpenStatus status = OpenStatus::kCannotOpen;
  const ArchivePtr archive = OpenArchiveOrSay(options.archive, &status, true);
  if (!archive) return kExitUsage;
  PZIMOL_INFO info = archive.get();

  auto volume = std::make_unique<Volume>();
  Volume& v = *volume;
  v.archive = ::fileno(info->fpZimolFile);
  try {
    Build(info, options.archive, charset.get(), v.index);
  } catch (const std::bad_alloc&) {
    Complain("%s: not enough memory for the index of its members", ShowName(options.archive).c_str());
    return kExitFailed;
  }
  if (::fstat(v.archive, &v.times) != 0) {
    Complain("cannot read %s: %s", ShowName(options.archive).c_str(), std::strerror(errno));
    return kExitUsage;
  }
  v.uid = words->uid.value_or(::getuid());
  v.gid = words->gid.value_or(::getgid());

  if (options.foreground) return MountAndServe(v, options, words->lists, false);

  // The mount is made and served by a child, which tells through the pipe once the kernel
  // has shaken hands with it; until then what it says goes to this command's output.
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    Complain("cannot serve the mount: %s", std::strerror(errno));
    return kExitFailed;
  }
  Fd readEnd(ends[0]);
  Fd writeEnd(ends[1]);
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t child = ::fork();
  if (child < 0) {
    Complain("cannot serve the mount: %s", std::strerror(errno));
    return kExitFailed;
  }
  if (child == 0) {
    readEnd.reset();
    v.ready = std::move(writeEnd);
    ::setsid();
    return MountAndServe(v, options, words->lists, true);
  }
  writeEnd.reset();
  char byte = 0;
  ssize_t got = 0;
  do {
    got = ::read(readEnd.get(), &byte, 1);
  } while (got < 0 && errno == EINTR);
  if (got == 1) return kExitOk;
  int childStatus = 0;
  while (::waitpid(child, &childStatus, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(childStatus) && WEXITSTATUS(childStatus) != 0) return WEXITSTATUS(childStatus);
  // It ended before the mount answered, without a word: nothing may stay mounted.
  const std::string where = AbsolutePath(options.mountpoint);
  if (IsZimolMount(where)) ::umount2(where.c_str(), MNT_DETACH);
  Complain("the mount on %s ended before it answered", shownPoint.c_str());
  return kExitFailed;
}

int RunUmount(const UmountOptions& options, const CommonOptions&) {
  const std::string shown = ShowName(options.mountpoint);
  const std::string where = mount::AbsolutePath(options.mountpoint);
  if (!IsZimolMount(where)) {
    Complain("%s: no archive is mounted there", shown.c_str());
    return kExitUsage;
  }
  if (::geteuid() == 0) {
    if (::umount2(where.c_str(), options.lazy ? MNT_DETACH : 0) == 0) return kExitOk;
    Complain("cannot unmount %s: %s", shown.c_str(), std::strerror(errno));
    return kExitFailed;
  }
  // Anyone else unmounts through the helper that mounted it.
  std::vector<std::string> words{"fusermount3", "-u"};
  if (options.lazy) words.push_back("-z");
  words.push_back("--");
  words.push_back(where);
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (const int err = ::posix_spawnp(&pid, "fusermount3", nullptr, nullptr, argv.data(), environ); err != 0) {
    Complain("cannot unmount %s: cannot run fusermount3: %s", shown.c_str(), std::strerror(err));
    return kExitFailed;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return kExitOk;
  Complain("cannot unmount %s", shown.c_str());
  return kExitFailed;
}

}  // namespace zimol::cli
