/*
 * Builds an archive strictly front to back on a descriptor that is never seeked: header, then one
 * record per member, then the members' data. Both writers add up sizes to fix each offset before
 * any data is sent, so the data must follow in the same order and length. Out buffers the bytes
 * and remembers a failed write, which turns later output into a no-op and ends the loops.
 */
#include "stream_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "fileio.h"

namespace zimol {

namespace {

// The stream's writes, a block at a time, with the first failure kept.
class Out {
 public:
  // The size must be above zero: with an empty buffer Put would copy nothing each round and never
  // end.
  Out(int fd, std::size_t size) : fd_(fd), buf_(size) {}
  void Put(const void* pv, std::size_t cb) {
    const auto* p = static_cast<const char*>(pv);
    while (cb > 0 && error_ == 0) {
      const std::size_t n = std::min(cb, buf_.size() - used_);
      std::memcpy(buf_.data() + used_, p, n);
      used_ += n;
      p += n;
      cb -= n;
      if (used_ == buf_.size()) Flush();
    }
  }
  void Zeros(std::uint64_t cb) {
    static const char zeros[4096] = {};
    while (cb > 0 && error_ == 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(cb, sizeof zeros));
      Put(zeros, n);
      cb -= n;
    }
  }
  void Flush() {
    // A failure with errno at 0 becomes EIO, since an error_ of 0 means success.
    if (error_ == 0 && used_ > 0 && !WriteAll(fd_, buf_.data(), used_)) error_ = errno != 0 ? errno : EIO;
    // Emptied even after a failure, so Room still has space to offer.
    used_ = 0;
  }
  int Error() const { return error_; }
  // Lends the free tail of the buffer so a file is read straight into it; Took must follow with
  // the count really filled.
  char* Room(std::size_t* pcb) {
    if (used_ == buf_.size()) Flush();
    *pcb = buf_.size() - used_;
    return buf_.data() + used_;
  }
  void Took(std::size_t cb) {
    used_ += cb;
    if (used_ == buf_.size()) Flush();
  }

 private:
  int fd_;
  std::vector<char> buf_;
  std::size_t used_ = 0;
  int error_ = 0;
};

// One member's data: exactly `size` bytes, whatever the file yields now.
StreamOutcome CopyMember(Out& out, const StreamMember& m) {
  StreamOutcome o;
  o.size = m.size;
  const int fd = OpenAt(AT_FDCWD, m.path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    o.status = StreamOutcome::kCannotOpen;
    o.error = errno;
    out.Zeros(m.size);
    return o;
  }
  std::uint64_t left = m.size;
  while (left > 0 && out.Error() == 0) {
    std::size_t room = 0;
    char* at = out.Room(&room);
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, room));
    // Cleared so that a short read at end of file reports 0 and not a stale errno.
    errno = 0;
    const std::size_t n = ReadAll(fd, at, want);
    out.Took(n);
    left -= n;
    if (n < want) {
      o.status = StreamOutcome::kChangedSize;
      o.error = errno;
      // With a size of 100 and a file that yields 60, left is 40 here and 40 zeros go out.
      out.Zeros(left);
      left = 0;
    }
  }
  // A byte more than its size: it grew since it was gathered.
  char extra = 0;
  if (o.status == StreamOutcome::kWritten && ReadAll(fd, &extra, 1) == 1) o.status = StreamOutcome::kChangedSize;
  ::close(fd);
  return o;
}

// The header of `info`, counting `count` members.
void PutHead(Out& out, const ZIMOL_INFO& info, std::uint64_t count) {
  ZIMOL_INFO head = info;
  head.ulFiles = static_cast<ULONG>(count);
  ZIMOL_FILE_HEADER header;
  InfoToHeader(head, header);
  RecordByteOrder(header);
  out.Put(&header, sizeof header);
}

void PutRecord(Out& out, ZIMOL_HEADER record) {
  RecordByteOrder(record);
  out.Put(&record, sizeof record);
}

}  // namespace

CarryOutcome WriteCarriedStream(int fd, const ZIMOL_INFO& info, std::uint64_t count, const CarriedSource& records,
                                const CarriedSource& data, const CarriedCopy& copy) {
  CarryOutcome outcome;
  Out out(fd, std::size_t{1} << 20);
  PutHead(out, info, count);
  ULONG offset = 0;
  std::uint64_t given = 0;
  CarriedMember m;
  while (out.Error() == 0 && records(&m)) {
    // Sizes 10, 0 and 5 get offsets 0, 10 and 10.
    PutRecord(out, CarriedRecord(m.record, offset));
    offset = static_cast<ULONG>(offset + m.record.ulSize);
    ++given;
  }
  // The copies write to fd directly, so the buffered table must leave first or data would overtake
  // it.
  out.Flush();
  outcome.writeError = out.Error() != 0 ? out.Error() : given != count ? EINVAL : 0;
  for (given = 0; outcome.writeError == 0 && data(&m); ++given) {
    outcome.copy = copy(m, fd);
    if (outcome.copy.status == CopyResult::kWriteError) {
      outcome.writeError = outcome.copy.error != 0 ? outcome.copy.error : EIO;
    } else if (!outcome.copy.ok()) {
      // A copy that failed for another reason than writing leaves writeError at 0, so the caller
      // must check both.
      outcome.record = m.record;
      return outcome;
    }
  }
  if (outcome.writeError == 0 && given != count) outcome.writeError = EINVAL;
  return outcome;
}

int WriteArchiveStream(int fd, const ZIMOL_INFO& info, std::span<const StreamMember> members,
                       const StreamReport& report) {
  Out out(fd, std::size_t{1} << 20);
  PutHead(out, info, members.size());
  ULONG offset = 0;
  for (const StreamMember& m : members) {
    ZIMOL_FILE_LIST entry{};
    CopyString(entry.szFileName, m.storedName);
    entry.usFileID = 1;
    entry.ulOffset = offset;
    entry.ulSize = static_cast<ULONG>(m.size);
    ZIMOL_HEADER record;
    EntryToRecord(entry, record);
    PutRecord(out, record);
    offset = static_cast<ULONG>(offset + m.size);
  }
  for (std::size_t i = 0; i < members.size() && out.Error() == 0; ++i) {
    const StreamOutcome o = CopyMember(out, members[i]);
    // A write that failed ends the archive in this member: what its file gave is no news.
    if (out.Error() != 0) break;
    report(i, o);
  }
  // The last block may fail only here, after its members were reported as written; the return
  // value still tells.
  out.Flush();
  return out.Error();
}

}  // namespace zimol
