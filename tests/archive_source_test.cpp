// The archive source, of either kind: a file and a stream give the same bytes for every
// read and copy, at the start, at the end, past it and of no bytes; a stream refuses data
// that lies behind what it has given, but for its kept head; and the handles of the two
// ways each hold their own owner.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "archive_source.h"
#include "archive_writer.h"
#include "support.h"
#include "zimol.h"

namespace {

using zimol::ArchiveSource;
using zimol::CopyResult;
using zt::Bytes;

// The archive's bytes: a header's worth, a few records' worth, and data, none like another.
Bytes Pattern(std::size_t n) {
  Bytes b(n, '\0');
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<char>((i * 7 + i / 251) % 256);
  return b;
}
const Bytes kArchive = Pattern(20000);  // fits a pipe's buffer whole
constexpr std::uint64_t kSize = 20000;

enum class Kind { kFile, kStream };
const char* Label(Kind kind) { return kind == Kind::kFile ? "file" : "stream"; }

// The bytes behind a source of the kind: a file, or a pipe they were written into whole.
class Behind {
 public:
  Behind(Kind kind, const Bytes& bytes) {
    static int s_count = 0;
    if (kind == Kind::kFile) {
      const std::string name = "archive" + std::to_string(s_count++);
      zt::WriteFile(name, bytes);
      fd_ = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
      source_.reset(new ArchiveSource(ArchiveSource::OfFile(fd_, bytes.size())));
      return;
    }
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    EXPECT_TRUE(zimol::WriteAll(fds[1], bytes.data(), bytes.size()));
    ::close(fds[1]);
    fd_ = fds[0];
    source_.reset(new ArchiveSource(ArchiveSource::OfStream(fd_)));
  }
  ~Behind() {
    source_.reset();
    if (fd_ >= 0) ::close(fd_);
  }
  Behind(const Behind&) = delete;
  Behind& operator=(const Behind&) = delete;
  ArchiveSource& operator*() { return *source_; }
  ArchiveSource* operator->() { return source_.get(); }
  int Fd() const { return fd_; }
  // The descriptor is the caller's from now on.
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
  std::unique_ptr<ArchiveSource> source_;
};

// What a read or a copy gave: its status, and the bytes it put out (all of them for a
// copy, even one that failed).
struct Got {
  CopyResult::Status status;
  Bytes bytes;
  bool operator==(const Got&) const = default;
};
void PrintTo(const Got& g, std::ostream* os) { *os << "status " << g.status << ", " << g.bytes.size() << " bytes"; }

Got Read(ArchiveSource& source, std::uint64_t pos, std::size_t cb) {
  Bytes b(cb, '\0');
  const CopyResult r = source.ReadAt(pos, b.data(), cb);
  return {r.status, r.ok() ? b : Bytes()};
}

// A copy into a new file, at outPos there or where it stands (kAtCurrent, after a byte
// written first): the bytes it put out, from where they went.
Got Copy(ArchiveSource& source, std::uint64_t pos, std::uint64_t cb, std::uint64_t outPos) {
  const int fd = ::open("out", O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0);
  if (outPos == zimol::kAtCurrent) {
    EXPECT_TRUE(zimol::WriteAll(fd, "@", 1));
  }
  const zimol::CopyBuffer buf;
  const CopyResult r = source.CopyTo(pos, cb, fd, outPos, buf);
  ::close(fd);
  const Bytes out = zt::ReadFile("out");
  const std::size_t from = outPos == zimol::kAtCurrent ? 1 : static_cast<std::size_t>(outPos);
  return {r.status, out.size() > from ? out.substr(from) : Bytes()};
}

class Source : public zt::ScratchDir {};

// Each case starts on a source of its own, as a stream is read only forward.
struct Case {
  const char* label;
  std::uint64_t pos;
  std::uint64_t cb;
};
const std::vector<Case> kCases = {
    {"the start", 0, 100},
    {"the whole archive", 0, kSize},
    {"the middle", 5000, 1234},
    {"up to the end", kSize - 100, 100},
    {"across the end", kSize - 50, 100},
    {"past the end", kSize + 10, 10},
    {"no bytes at the start", 0, 0},
    {"no bytes at the end", kSize, 0},
    {"no bytes past the end", kSize + 1000, 0},
};

Got Expected(const Case& c) {
  // No bytes are read wherever they are; others where the archive holds them all.
  if (c.cb > 0 && c.pos + c.cb > kSize) return {CopyResult::kShortRead, Bytes()};
  if (c.cb == 0) return {CopyResult::kDone, Bytes()};
  return {CopyResult::kDone, kArchive.substr(static_cast<std::size_t>(c.pos), static_cast<std::size_t>(c.cb))};
}

TEST_F(Source, FileAndStreamReadTheSameBytesAtTheEdges) {
  for (const Case& c : kCases) {
    for (const Kind kind : {Kind::kFile, Kind::kStream}) {
      SCOPED_TRACE(std::string(c.label) + ", " + Label(kind));
      Behind source(kind, kArchive);
      EXPECT_EQ(Read(*source, c.pos, static_cast<std::size_t>(c.cb)), Expected(c));
    }
  }
}

TEST_F(Source, FileAndStreamCopyTheSameBytesAtTheEdges) {
  for (const Case& c : kCases) {
    for (const std::uint64_t outPos : {std::uint64_t{0}, std::uint64_t{4097}, zimol::kAtCurrent}) {
      for (const Kind kind : {Kind::kFile, Kind::kStream}) {
        SCOPED_TRACE(std::string(c.label) + ", " + Label(kind) + ", to " + std::to_string(outPos));
        Behind source(kind, kArchive);
        const Got got = Copy(*source, c.pos, c.cb, outPos);
        const Got want = Expected(c);
        EXPECT_EQ(got.status, want.status);
        if (want.status == CopyResult::kDone) {
          EXPECT_EQ(got.bytes, want.bytes);
        } else {
          // What a failed copy put out is only ever the start of its data: a stream gives
          // what came before it ended, a file nothing; the engine drops it either way.
          const std::size_t from = c.pos < kSize ? static_cast<std::size_t>(c.pos) : kArchive.size();
          EXPECT_EQ(got.bytes, kArchive.substr(from, got.bytes.size()));
        }
      }
    }
  }
}

// Members copied one after another through one buffer: the same bytes from either kind,
// the window emptied where the buffer holds nothing of what follows.
TEST_F(Source, FileAndStreamCopyARunOfMembersAlike) {
  const std::vector<Case> run = {{"a", 368, 10}, {"b", 378, 0}, {"c", 400, 3000}, {"d", 9000, 1}, {"e", kSize - 5, 5}};
  for (const Kind kind : {Kind::kFile, Kind::kStream}) {
    SCOPED_TRACE(Label(kind));
    Behind source(kind, kArchive);
    const zimol::CopyBuffer buf;
    zimol::ReadWindow window;
    const int fd = ::open("run", O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    Bytes want;
    for (const Case& m : run) {
      EXPECT_TRUE(source->CopyThrough(m.pos, m.cb, fd, buf, &window).ok()) << m.label;
      want += kArchive.substr(static_cast<std::size_t>(m.pos), static_cast<std::size_t>(m.cb));
    }
    EXPECT_EQ(source->CopyThrough(kSize + 5, 10, fd, buf, &window).status, CopyResult::kShortRead);
    EXPECT_EQ(window.have, 0u);
    ::close(fd);
    EXPECT_EQ(zt::ReadFile("run"), want);
  }
}

// The head of the archive (its header and table) read in pieces, as far as the archive
// holds them: what a hostile count reaches beyond is simply not there.
TEST_F(Source, FileAndStreamReadTheSameHead) {
  struct Piece {
    std::uint64_t pos;
    std::size_t cb;
    std::size_t got;
  };
  const std::vector<Piece> pieces = {
      {0, 368, 368}, {368, 272 * 3, 272 * 3}, {kSize - 10, 272, 10}, {kSize + 5, 272, 0}};
  for (const Kind kind : {Kind::kFile, Kind::kStream}) {
    SCOPED_TRACE(Label(kind));
    Behind source(kind, kArchive);
    source->KeepUntil(kSize + 1000);
    for (const Piece& p : pieces) {
      Bytes b(p.cb, '\0');
      ASSERT_EQ(source->ReadHead(p.pos, b.data(), p.cb), p.got) << p.pos;
      EXPECT_EQ(b.substr(0, p.got), kArchive.substr(static_cast<std::size_t>(std::min(p.pos, kSize)), p.got));
    }
    // Read once, the head is there again, as often as asked.
    Bytes again(368, '\0');
    EXPECT_EQ(source->ReadHead(0, again.data(), 368), 368u);
    EXPECT_EQ(again, kArchive.substr(0, 368));
  }
}

TEST_F(Source, EachKindTellsWhatItIs) {
  Behind file(Kind::kFile, kArchive);
  EXPECT_TRUE(file->Seekable());
  EXPECT_EQ(file->Size(), kSize);
  Behind stream(Kind::kStream, kArchive);
  EXPECT_FALSE(stream->Seekable());
  EXPECT_EQ(stream->Size(), zimol::kUnknownSize);
  // Neither has failed to keep anything.
  for (ArchiveSource* s : {&*file, &*stream}) {
    EXPECT_TRUE(s->TakeKept());
    EXPECT_EQ(s->KeepError(), 0);
  }
}

// Data a stream has given already is not had again, unless it lies in the head it keeps;
// a file has every byte at any time.
TEST_F(Source, AStreamRefusesDataBehindIt) {
  Behind stream(Kind::kStream, kArchive);
  stream->KeepUntil(368 + 272);  // a header and one record
  EXPECT_EQ(Read(*stream, 1000, 100), (Got{CopyResult::kDone, kArchive.substr(1000, 100)}));
  EXPECT_EQ(stream->Position(), 1100u);

  EXPECT_EQ(Read(*stream, 700, 10).status, CopyResult::kBehind);
  EXPECT_EQ(Copy(*stream, 1099, 2, 0), (Got{CopyResult::kBehind, Bytes()}));
  EXPECT_EQ(Read(*stream, 600, 100).status, CopyResult::kBehind);  // kept only in part
  EXPECT_FALSE(stream->Readable(700, 10));
  EXPECT_FALSE(stream->Readable(600, 100));
  // The kept head, no bytes anywhere, and what is still to come.
  EXPECT_TRUE(stream->Readable(0, 640));
  EXPECT_TRUE(stream->Readable(700, 0));
  EXPECT_TRUE(stream->Readable(1100, 10));
  EXPECT_EQ(Read(*stream, 100, 500), (Got{CopyResult::kDone, kArchive.substr(100, 500)}));
  EXPECT_EQ(Copy(*stream, 0, 640, 0), (Got{CopyResult::kDone, kArchive.substr(0, 640)}));
  EXPECT_EQ(Read(*stream, 700, 0), (Got{CopyResult::kDone, Bytes()}));
  EXPECT_EQ(Read(*stream, 1100, 10), (Got{CopyResult::kDone, kArchive.substr(1100, 10)}));
  // Nor is the whole archive, once bytes were handed out past the kept head.
  const zimol::CopyBuffer buf;
  const int fd = ::open("all", O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(stream->CopyAll(fd, buf).status, CopyResult::kBehind);
  ::close(fd);
  EXPECT_EQ(zt::ReadFile("all"), "");

  Behind file(Kind::kFile, kArchive);
  EXPECT_EQ(Read(*file, 1000, 100).status, CopyResult::kDone);
  EXPECT_EQ(Read(*file, 700, 10), (Got{CopyResult::kDone, kArchive.substr(700, 10)}));
  EXPECT_TRUE(file->Readable(0, kSize));
  EXPECT_EQ(file->Position(), 0u);
}

TEST_F(Source, BothCopyTheWholeArchive) {
  for (const Kind kind : {Kind::kFile, Kind::kStream}) {
    SCOPED_TRACE(Label(kind));
    Behind source(kind, kArchive);
    const int fd = ::open("all", O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const zimol::CopyBuffer buf;
    EXPECT_TRUE(source->CopyAll(fd, buf).ok());
    ::close(fd);
    EXPECT_EQ(zt::ReadFile("all"), kArchive);
  }
}

// Kept whole, a stream is read as a file: every byte at any time, through the new stream
// it gives. A file is whole already, and stays as it is.
TEST_F(Source, AStreamKeptWholeIsReadAsAFile) {
  Behind stream(Kind::kStream, kArchive);
  Bytes head(368, '\0');
  ASSERT_EQ(stream->ReadHead(0, head.data(), 368), 368u);
  std::FILE* fp = ::fdopen(stream.Release(), "rb");
  ASSERT_NE(fp, nullptr);
  std::FILE* kept = stream->KeepWhole(fp);
  ASSERT_NE(kept, nullptr);
  EXPECT_NE(kept, fp);
  EXPECT_TRUE(stream->Seekable());
  EXPECT_EQ(stream->Size(), kSize);
  EXPECT_EQ(Read(*stream, 5000, 10), (Got{CopyResult::kDone, kArchive.substr(5000, 10)}));
  EXPECT_EQ(Read(*stream, 0, kSize), (Got{CopyResult::kDone, kArchive}));
  Bytes through(kSize, '\0');
  EXPECT_EQ(zimol::ReadAllAt(::fileno(kept), through.data(), kSize, 0), kSize);
  EXPECT_EQ(through, kArchive);
  std::fclose(kept);

  Behind file(Kind::kFile, kArchive);
  std::FILE* own = ::fdopen(::dup(file.Fd()), "rb");
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(file->KeepWhole(own), own);
  std::fclose(own);
}

// Where the stream cannot be kept, it stays a stream, on the stream it was, and tells why.
TEST_F(Source, AStreamThatCannotBeKeptStaysAsItWas) {
  const char* before = std::getenv("TMPDIR");
  const std::string saved = before != nullptr ? before : "";
  ::setenv("TMPDIR", "/nonexistent", 1);
  Behind stream(Kind::kStream, kArchive);
  std::FILE* fp = ::fdopen(::dup(stream.Fd()), "rb");
  ASSERT_NE(fp, nullptr);
  errno = 0;
  EXPECT_EQ(stream->KeepWhole(fp), nullptr);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(stream->KeepError(), ENOENT);
  EXPECT_EQ(stream->KeepFolder(), "/nonexistent");
  EXPECT_FALSE(stream->Seekable());
  EXPECT_EQ(std::fclose(fp), 0);  // still open, and the caller's
  if (before != nullptr) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

// The entry list of the documented open and the programs' table reader are one loader:
// from a file and from a stream, an archive cut anywhere in its table loads the same
// entries and prints the same words.
TEST_F(Source, FileAndStreamLoadTheSameTable) {
  zt::ArchiveSpec layout;
  for (int i = 0; i < 5; ++i) layout.members.push_back({"m" + std::to_string(i) + ".txt", std::string(i * 10, 'x')});
  const Bytes whole = zt::BuildArchive(layout);
  zt::ArchiveSpec hostile = layout;
  hostile.files = 4000000000;
  for (const std::size_t cut : {whole.size(), std::size_t{368 + 272 * 5}, std::size_t{368 + 272 * 3 + 100},
                                std::size_t{368 + 272 * 2}, std::size_t{368}}) {
    for (const Bytes& bytes : {whole.substr(0, cut), zt::BuildArchive(hostile).substr(0, cut)}) {
      std::vector<std::string> shown[2];
      std::vector<std::string> names[2];
      for (const Kind kind : {Kind::kFile, Kind::kStream}) {
        const int k = kind == Kind::kFile ? 0 : 1;
        std::string path = "test.zim";
        int fds[2] = {-1, -1};
        if (kind == Kind::kFile) {
          zt::WriteFile(path, bytes);
        } else {
          ASSERT_EQ(::pipe(fds), 0);
          ASSERT_TRUE(zimol::WriteAll(fds[1], bytes.data(), bytes.size()));
          ::close(fds[1]);
          path = "/dev/fd/" + std::to_string(fds[0]);
        }
        PZIMOL_INFO p = nullptr;
        shown[k].push_back(zt::CaptureStdout([&] { p = OpenArchiveForRead(path.c_str()); }));
        ASSERT_NE(p, nullptr) << cut;
        EXPECT_EQ(zimol::IsStream(p), kind == Kind::kStream);
        for (PZIMOL_FILE_LIST e = p->pBegEntry; e != nullptr; e = e->pNextNode) names[k].push_back(e->szFileName);
        CloseArchiveForRead(p);
        ReleaseArchiveInfo(p);
        if (fds[0] >= 0) ::close(fds[0]);
      }
      EXPECT_EQ(shown[0], shown[1]) << cut;
      EXPECT_EQ(names[0], names[1]) << cut;
    }
  }
}

// A reader's handle holds the reader's owner and nothing of the writer's, and the other
// way round: each way's functions find their own, and only their own.
TEST_F(Source, EachHandleHoldsItsOwnWaysOwner) {
  zt::ArchiveSpec layout;
  layout.members.push_back({"a.txt", "abc"});
  zt::WriteFile("test.zim", zt::BuildArchive(layout));
  zimol::OpenOutcome outcome;
  const PZIMOL_INFO reader = zimol::OpenArchive("test.zim", &outcome);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(zimol::WriterOf(reader), nullptr);
  EXPECT_EQ(zimol::ArchiveSize(reader), 368u + 272u + 3u);
  EXPECT_EQ(ArchiveIdentity(reader), zimol::IdOfStream(reader->fpZimolFile));
  zimol::CloseArchive(reader);

  const PZIMOL_INFO writer = zimol::CreateArchive("new.zim", 1);
  ASSERT_NE(writer, nullptr);
  EXPECT_NE(zimol::WriterOf(writer), nullptr);
  // Its identity is the new file's, which its stream cannot tell.
  EXPECT_TRUE(ArchiveIdentity(writer).Known());
  EXPECT_EQ(ArchiveIdentity(writer), zimol::WriterOf(writer)->Identity());
  EXPECT_EQ(zimol::SourceOf(writer).Size(), 0u);
  Bytes b(10, '\0');
  EXPECT_EQ(zimol::SourceOf(writer).ReadHead(0, b.data(), 10), 0u);
  zimol::DiscardArchive(writer);
  EXPECT_FALSE(zt::Exists("new.zim"));
}

}  // namespace
