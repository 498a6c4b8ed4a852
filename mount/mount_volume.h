// What a mount serves: the tree of an archive's members, or of several archives' in
// layers, each file's bytes read in place from its own archive, answered to the kernel
// through FUSE.
//
// Everything the kernel can keep it is told to keep: entries and attributes for good
// (the tree never changes), each file's pages across opens, folders' listings; opens of
// files and folders cost no round trip where the kernel allows it, listings carry the
// attributes of their entries, and reads are as large as the kernel sends them. Requests
// may come on several threads at once, each reading the archive with pread or splice,
// so that nothing is held but the index.
//
// Small files read one after another are handed to the kernel a few dozen at a time,
// ahead of their reads, so that reading a folder's files costs few round trips.
#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "fileio.h"
#include "mount_index.h"

struct fuse_lowlevel_ops;
struct fuse_session;

namespace zimol::mount {

// Small files read one after another in the archive's order are handed to the kernel
// ahead of their reads: up to so many files, of at most so many bytes each and in all.
inline constexpr NodeId kAheadFiles = 64;
inline constexpr std::uint32_t kAheadLargest = 64 << 10;
inline constexpr std::uint64_t kAheadBytes = 1 << 20;


// An archive the mount reads: at its members' positions, its opener owning it; its
// times are those of every node of its layer.
struct Source {
  int archive = -1;
  struct stat times {};
};

// What the mount serves: the tree, the archives read in place, and how it is shown. The
// program fills in the first part; the session and the requests the rest.
struct Volume {
  Index index;
  std::vector<Source> layers;  // by layer: the archive of each file's member, the times of each node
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

// True when the kernel's inode number `ino` is a node of the tree.
bool IsNode(const Index& index, std::uint64_t ino);

// The archive of the node's layer; null for a layer the volume has no archive of.
const Source* SourceOf(const Volume& v, NodeId id);

// The attributes of a node: folders 0555 with a link for each subfolder, files 0444 of
// their member's size, every node owned as the volume says and with the times of its
// layer's archive.
struct stat Attributes(const Volume& v, NodeId id);

// The file system's figures: the archives' sizes in blocks, its nodes, read-only.
struct statvfs Figures(const Volume& v);

// What a read of `size` bytes at `off` of the node `ino` takes from the archive: an errno
// for the kernel (EISDIR for what is no file, EINVAL for a negative offset), or `length`
// bytes at `at` in the archive of `layer`, 0 past the file's end.
struct ReadSpan {
  int error = 0;
  std::uint64_t at = 0;
  std::uint64_t length = 0;
  LayerId layer = 0;
};
ReadSpan SpanOf(const Index& index, std::uint64_t ino, std::uint64_t size, std::int64_t off);

// True when the archive, as it is now, holds `length` bytes at `at`: one cut short under
// the mount does not, and what it no longer holds is an error, never zeros.
bool ArchiveHolds(int archive, std::uint64_t at, std::uint64_t length);

// True when a read of file `id` from its start, after one of `before` (kNoNode: none),
// with the files up to `aheadTo` handed to the kernel already, calls for more to be
// handed ahead: `id` comes a little after `before` in the archive's order, and fewer
// than half the files ahead are handed.
bool CallsForAhead(NodeId before, NodeId id, NodeId aheadTo);
// Hands the small files after `id` (past `aheadTo`) to `store`, in order, up to
// kAheadFiles after `id` and kAheadBytes in all; folders, empty files and nodes gone
// under a later archive's are passed over, and a file larger than kAheadLargest, or one
// `store` does not take, ends the run. Returns the last file handed or passed over, the
// next `aheadTo`.
NodeId HandAhead(const Index& index, NodeId id, NodeId aheadTo, const std::function<bool(NodeId file)>& store);

// A folder's listing goes on at an offset: 0 is the start, 1 after ".", 2 after "..",
// and a child's number plus 2 where that child comes next (children are numbered from
// 2); kListEnd after the last.
inline constexpr std::int64_t kListEnd = INT64_MAX;
// The child of `folder` a listing at offset `off` (2 or more) goes on with; kNoNode at
// its end, and for an offset no listing of that folder gave.
NodeId ListedFrom(const Index& index, NodeId folder, std::int64_t off);
// The offset after `child` in its folder's listing.
std::int64_t ListedAfter(const Index& index, NodeId child);

// The capabilities the mount wants of those the kernel offers (`capable`), beside what
// libfuse wants already (`want`): listings with attributes always, reads at once and in
// parallel, data spliced; never the kernel's choice of listings nor its dropping of
// pages when times are seen again (the data never changes).
unsigned WantedCapabilities(unsigned capable, unsigned want);

// The requests the volume answers, each given the Volume as the session's user data.
const fuse_lowlevel_ops& Operations();

}  // namespace zimol::mount
