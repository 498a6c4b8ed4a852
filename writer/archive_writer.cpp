#include "archive_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "builder.h"
#include "platform.h"

namespace zimol {

namespace {

// The stream that the header and the table go through writes to the new file's
// descriptor and leaves it open: the new file keeps it, to be put in place at the end.
// It is told how many bytes went, never less than none: a count short of size is how a
// write of the stream fails (a negative one would have it take bytes it never had).
ssize_t StreamWrite(void* cookie, const char* buf, std::size_t size) {
  return static_cast<ssize_t>(WriteMost(*static_cast<const int*>(cookie), buf, size));
}
int StreamSeek(void* cookie, off64_t* pPos, int whence) {
  const off_t at = ::lseek(*static_cast<const int*>(cookie), static_cast<off_t>(*pPos), whence);
  if (at < 0) return -1;
  *pPos = at;
  return 0;
}
int StreamClose(void*) { return 0; }

constexpr std::size_t kStreamBuffer = std::size_t{64} << 10;
// The buffer that moves the data into place when the usual one cannot be had.
constexpr std::size_t kSmallMoveBuffer = std::size_t{64} << 10;
// The file-table records handed to the stream at once: 4,096 of 272 bytes are 17 whole
// buffers of the stream, which it writes out as they are.
constexpr std::size_t kTableRun = 4096;
static_assert(kTableRun * sizeof(ZIMOL_HEADER) % kStreamBuffer == 0);

}  // namespace

std::unique_ptr<ArchiveWriter> ArchiveWriter::Create(const char* path, std::uint64_t reserve,
                                                     CreateFailure* pFailure) {
  std::unique_ptr<ArchiveWriter> w(new ArchiveWriter);
  CreateFailure failure;
  failure.error = w->Begin(path, -1, reserve, &failure);
  if (failure.error == 0) return w;
  if (pFailure != nullptr) *pFailure = failure;
  return nullptr;
}

std::unique_ptr<ArchiveWriter> ArchiveWriter::CreateOver(int fd, std::uint64_t reserve, CreateFailure* pFailure) {
  std::unique_ptr<ArchiveWriter> w(new ArchiveWriter);
  CreateFailure failure;
  failure.error = w->Begin(nullptr, fd, reserve, &failure);
  if (failure.error == 0) return w;
  if (pFailure != nullptr) *pFailure = failure;
  return nullptr;
}

int ArchiveWriter::Begin(const char* path, int overFd, std::uint64_t reserve, CreateFailure* pFailure) {
  if (path == nullptr) {
    pFailure->error = file_.BeginOver(overFd);
    if (pFailure->error != 0) return pFailure->error;
  } else if (const int err = file_.Begin(path, pFailure); err != 0) {
    return err;
  }
  Identify(IdOfDescriptor(Fd()));
  streamFd_ = Fd();
  stream_ = ::fopencookie(&streamFd_, "w", cookie_io_functions_t{nullptr, StreamWrite, StreamSeek, StreamClose});
  if (stream_ == nullptr) return errno != 0 ? errno : ENOMEM;
  // The table goes through the stream a record at a time: in writes of 64 KiB, not of a page.
  streamBuffer_.reset(new (std::nothrow) char[kStreamBuffer]);
  if (streamBuffer_) std::setvbuf(stream_, streamBuffer_.get(), _IOFBF, kStreamBuffer);
  cursor_ = RecordPosition(reserve);
  reserve_ = reserve;
  stdout_ = IdOfStream(stdout);
  return 0;
}

ArchiveWriter::~ArchiveWriter() {
  if (stream_ != nullptr) std::fclose(stream_);
  file_.Discard();
}

QueriedFile ArchiveWriter::Query(const PackInput& input) const {
  QueriedFile q;
  FileId id = input.known;
  q.size = input.size;
  q.found = id.Known();
  if (!q.found) {
    FILESTATUS3 fs{};
    errno = 0;
    q.found = DosQueryPathInfo(input.path, FIL_STANDARD, &fs, sizeof fs) == NO_ERROR;
    if (!q.found) {
      q.error = errno;
      // The new archive has no name until it is whole; a name that will be its own is the
      // archive all the same.
      q.isArchive = !file_.Earlier().Known() && file_.NamesPath(input.path);
      return q;
    }
    id = FileId{fs.ullDevice, fs.ullInode};
    q.size = fs.cbFile;
  }
  q.isArchive = IsArchive(id);
  q.isStandardOutput = stdout_.Known() && id == stdout_;
  return q;
}

bool ArchiveWriter::IsArchive(const FileId& id) const {
  return id == Identity() || (file_.Earlier().Known() && id == file_.Earlier());
}

void ArchiveWriter::Compact(PZIMOL_INFO pbiInfo) {
  // Each member's data moves from where it was copied to where the finished archive has
  // it: behind the table, at the offset its size and those before it come to (wrapping at
  // 32 bits, as the entries' offsets do). Both orders are the list's, so the members that
  // move down are moved front to back and those that move up back to front, and nothing
  // is overwritten before it has moved. Usually nothing moves: every listed file was added.
  const std::uint64_t start = RecordPosition(pbiInfo->ulFiles);
  const std::size_t count = positions_.size();
  bool moves = false;
  ULONG offset = 0;
  for (std::size_t i = 0; i < count && !moves; offset += sizes_[i], ++i) moves = positions_[i] != start + offset;
  if (!moves) return;
  // Where memory is short, a smaller buffer moves the data too; with none at all, memory
  // has run out, and the run ends as it does wherever that happens.
  const CopyBuffer buf = [] {
    CopyBuffer big;
    if (big) return big;
    return CopyBuffer(kSmallMoveBuffer);
  }();
  if (!buf) throw std::bad_alloc();
  offset = 0;
  for (std::size_t i = 0; i < count; offset += sizes_[i], ++i) {
    if (start + offset <= positions_[i]) MoveMember(start + offset, sizes_[i], buf, &positions_[i]);
  }
  // offset is now the end of the last member's data.
  for (std::size_t i = count; i-- > 0;) {
    offset -= sizes_[i];
    if (start + offset > positions_[i]) MoveMember(start + offset, sizes_[i], buf, &positions_[i]);
  }
}

void ArchiveWriter::MoveMember(std::uint64_t to, ULONG size, const CopyBuffer& buf, std::uint64_t* pPos) {
  const CopyResult r = MoveWithin(Fd(), *pPos, to, size, buf);
  if (!r.ok()) Fail(r.error);
  *pPos = to;
}

void ArchiveWriter::WriteTable(PZIMOL_INFO pbiInfo, const FinishSink& sink) {
  if (std::fseek(stream_, 0, SEEK_SET) != 0) {
    Fail(errno);
    return;
  }
  if (sink.atHeader != nullptr) sink.atHeader(*pbiInfo);
  const bool header = PutHeader(stream_, *pbiInfo);
  if (!header) Fail(errno);
  if (sink.header != nullptr) sink.header(*pbiInfo, header);
  // Records placed as they went are in their places already, but for the last run.
  if (placeRecords_) {
    FlushRecords();
    TellUnwritten(pbiInfo, sink);
    return;
  }
  if (std::fseek(stream_, static_cast<long>(ZIMOL_TABLE_POS), SEEK_SET) != 0) {
    Fail(errno);
    return;
  }
  // The records go to the stream a run at a time, each run in one call: a run of whole
  // blocks of its buffer goes to the file straight from here, without a copy. A record is
  // written when the stream took the whole of it. Without memory for a run, a record at a
  // time.
  ZIMOL_HEADER one;
  const std::size_t runMax = static_cast<std::size_t>(std::min<std::uint64_t>(kTableRun, pbiInfo->ulFiles));
  std::unique_ptr<ZIMOL_HEADER[]> many(runMax > 1 ? new (std::nothrow) ZIMOL_HEADER[runMax] : nullptr);
  ZIMOL_HEADER* const run = many ? many.get() : &one;
  const std::size_t room = many ? runMax : 1;
  for (PZIMOL_FILE_LIST from = pbiInfo->pBegEntry; from != nullptr;) {
    std::size_t count = 0;
    PZIMOL_FILE_LIST p = from;
    for (; p != nullptr && count < room; p = p->pNextNode, ++count) {
      EntryToRecord(*p, run[count]);
      RecordByteOrder(run[count]);
    }
    const std::size_t written = std::fwrite(run, sizeof(ZIMOL_HEADER), count, stream_);
    if (written < count) {
      Fail(errno);
      if (sink.unwritten != nullptr) {
        std::size_t k = 0;
        for (PZIMOL_FILE_LIST q = from; k < count; q = q->pNextNode, ++k) {
          if (k >= written) sink.unwritten(*pbiInfo, *q);
        }
      }
    }
    from = p;
  }
}

int ArchiveWriter::Publish(std::uint64_t length) {
  if (std::fflush(stream_) != 0 || std::ferror(stream_)) Fail(errno);
  if (std::fclose(std::exchange(stream_, nullptr)) != 0) Fail(errno);
  if (error_ != 0) return error_;
  if (const int err = file_.Commit(length); err != 0) Fail(err);
  return error_;
}

bool PutHeader(std::FILE* fp, const ZIMOL_INFO& info) {
  ZIMOL_FILE_HEADER bfhFile;
  InfoToHeader(info, bfhFile);
  RecordByteOrder(bfhFile);
  return std::fwrite(&bfhFile, sizeof bfhFile, 1, fp) == 1;
}

bool PutRecord(std::FILE* fp, const ZIMOL_FILE_LIST& entry) {
  ZIMOL_HEADER bhCur;
  EntryToRecord(entry, bhCur);
  RecordByteOrder(bhCur);
  return std::fwrite(&bhCur, sizeof bhCur, 1, fp) == 1;
}

std::uint64_t ArchiveWriter::Length(PZIMOL_INFO pbiInfo) const {
  return RecordPosition(pbiInfo->ulFiles) + NextOffset(pbiInfo);
}

std::uint64_t ArchiveLength(PZIMOL_INFO pbiInfo) {
  return RecordPosition(pbiInfo->ulFiles) + GetNextOffset(pbiInfo);
}

ArchiveWriter* WriterOf(PZIMOL_INFO pbiInfo) {
  ArchiveOwner* owner = pbiInfo->pOwner;
  if (owner == nullptr || owner->WayOf() != ArchiveOwner::Way::kWrite) return nullptr;
  return static_cast<ArchiveWriter*>(owner);
}

namespace {

// A handle on the archive a writer begins.
PZIMOL_INFO HandleOf(std::unique_ptr<ArchiveWriter> writer, const CreateFailure& failure, CreateFailure* pFailure,
                     PZIMOL_INFO pbiInfo) {
  if (!writer) {
    std::free(pbiInfo);
    if (pFailure != nullptr) *pFailure = failure;
    errno = failure.error;
    return nullptr;
  }
  pbiInfo->fpZimolFile = writer->Stream();
  pbiInfo->pOwner = writer.release();
  return pbiInfo;
}

PZIMOL_INFO NewHandle(CreateFailure* pFailure) {
  auto* pbiInfo = static_cast<PZIMOL_INFO>(std::calloc(1, sizeof(ZIMOL_INFO)));
  if (pbiInfo == nullptr) {
    if (pFailure != nullptr) *pFailure = CreateFailure{ENOMEM, false};
    errno = ENOMEM;
  }
  return pbiInfo;
}

}  // namespace

PZIMOL_INFO CreateArchive(const char* path, std::uint64_t reserve, CreateFailure* pFailure) {
  const PZIMOL_INFO pbiInfo = NewHandle(pFailure);
  if (pbiInfo == nullptr) return nullptr;
  CreateFailure failure;
  std::unique_ptr<ArchiveWriter> writer = ArchiveWriter::Create(path, reserve, &failure);
  return HandleOf(std::move(writer), failure, pFailure, pbiInfo);
}

PZIMOL_INFO CreateArchiveOver(int fd, std::uint64_t reserve, CreateFailure* pFailure) {
  const PZIMOL_INFO pbiInfo = NewHandle(pFailure);
  if (pbiInfo == nullptr) return nullptr;
  CreateFailure failure;
  std::unique_ptr<ArchiveWriter> writer = ArchiveWriter::CreateOver(fd, reserve, &failure);
  return HandleOf(std::move(writer), failure, pFailure, pbiInfo);
}

namespace {

// The handle's writer, taken from it: the handle is closed once the writer is gone.
std::unique_ptr<ArchiveWriter> TakeWriter(PZIMOL_INFO pbiInfo) {
  std::unique_ptr<ArchiveWriter> writer(WriterOf(pbiInfo));
  if (writer) pbiInfo->pOwner = nullptr;
  return writer;
}

}  // namespace

int FinishArchive(PZIMOL_INFO pbiInfo, const FinishSink& sink) {
  const std::unique_ptr<ArchiveWriter> writer = TakeWriter(pbiInfo);
  // The data first: once it is in place, the table may take the room reserved for it.
  writer->Compact(pbiInfo);
  writer->WriteTable(pbiInfo, sink);
  const int err = writer->Publish(writer->Length(pbiInfo));
  pbiInfo->fpZimolFile = nullptr;
  return err;
}

void DiscardArchive(PZIMOL_INFO pbiInfo) {
  if (pbiInfo == nullptr) return;
  TakeWriter(pbiInfo);
  pbiInfo->fpZimolFile = nullptr;
  ReleaseArchiveInfo(pbiInfo);
}

}  // namespace zimol

// The documented offset rule (builder.h), here with the writer that every way of adding a
// member goes through: the packer, the carry and the builder alike.
ULONG GetNextOffset(PZIMOL_INFO pbiInfo) {
  const PZIMOL_FILE_LIST pLast = pbiInfo->pEndEntry;
  return pLast == nullptr ? 0 : static_cast<ULONG>(pLast->ulOffset + pLast->ulSize);
}
