// Extracting a whole archive one entry at a time and overlapped. From the same archive and
// the same starting folder, both ways must print the same bytes and leave the same tree:
// repeated and aliased names, files already there, links, the archive under other names,
// refused names and unreadable members included.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "extract.h"
#include "support.h"
#include "zimol.h"

namespace {

// prefix followed by n, as a name ("m" and 7 give "m7").
std::string Numbered(const char* prefix, std::size_t n) {
  std::string name(prefix);
  name += std::to_string(n);
  return name;
}

namespace fs = std::filesystem;
using zt::ArchiveSpec;
using zt::Bytes;
using zt::MemberSpec;

using zt::Tree;

// Distinct bytes for member i of length n, so that a write that lands in the wrong file,
// or leaves another member's tail behind, shows.
Bytes Data(std::size_t i, std::size_t n) {
  Bytes b(n, '\0');
  for (std::size_t k = 0; k < n; ++k) b[k] = static_cast<char>('A' + (i * 7 + k) % 53);
  return b;
}

// Names f000, f001, ... for fillers that keep the stages busy around the members a case
// is about.
void AddFillers(ArchiveSpec& a, std::size_t count, std::size_t size) {
  for (std::size_t i = 0; i < count; ++i) {
    char name[32];  // room for any size_t
    std::snprintf(name, sizeof name, "f%03zu", i);
    a.members.push_back({name, Data(i, size + i % 3)});
  }
}

struct ExtractCase {
  const char* label;
  std::function<ArchiveSpec()> archive;
  std::function<void()> prepare;  // run in the folder, after test.zim is there
  Tree expected;                  // entries the one-at-a-time result must have
  std::vector<std::string> absent = {};  // entries it must not have
};

std::vector<ExtractCase> Cases() {
  std::vector<ExtractCase> v;
  v.push_back({"ManyNewFiles",
               [] {
                 ArchiveSpec a;
                 for (std::size_t i = 0; i < 300; ++i) {
                   a.members.push_back({Numbered("m", i), Data(i, (i * 37) % 3000 * (i % 11 != 0))});
                 }
                 return a;
               },
               [] {}, {{"m0", ""}, {"m1", Data(1, 37)}}});
  v.push_back({"RepeatedNamesLastWins",
               [] {
                 ArchiveSpec a;
                 // Each name comes back with less data, so a write out of order leaves a tail.
                 for (std::size_t i = 0; i < 120; ++i) {
                   a.members.push_back({Numbered("r", i % 7), Data(i, 2000 - i * 15)});
                 }
                 return a;
               },
               [] {}, {{"r0", Data(119, 2000 - 119 * 15)}, {"r1", Data(113, 2000 - 113 * 15)}}});
  v.push_back({"AliasedSpellings",
               [] {
                 ArchiveSpec a;
                 AddFillers(a, 20, 100);
                 a.members.push_back({"x", Data(1, 900)});
                 a.members.push_back({"./x", Data(2, 50)});
                 a.members.push_back({"sub/y", Data(3, 700)});
                 AddFillers(a, 5, 10);
                 a.members.push_back({"sub//y", Data(4, 30)});
                 a.members.push_back({"sub/./y", Data(5, 20)});
                 AddFillers(a, 20, 100);
                 return a;
               },
               [] { fs::create_directory("sub"); }, {{"x", Data(2, 50)}, {"sub/y", Data(5, 20)}}});
  v.push_back({"ExistingFilesAreCut",
               [] {
                 ArchiveSpec a;
                 for (std::size_t i = 0; i < 100; ++i) {
                   a.members.push_back({(i % 2 ? "old" : "new") + std::to_string(i), Data(i, 40)});
                 }
                 return a;
               },
               [] {
                 for (std::size_t i = 1; i < 100; i += 2) zt::WriteFile(Numbered("old", i), Data(0, 5000));
                 zt::WriteFile("untouched", "keep");
               },
               {{"old1", Data(1, 40)}, {"new0", Data(0, 40)}, {"untouched", "keep"}}});
  v.push_back({"DanglingLinkToALaterMember",
               [] {
                 // A link in a member's place is replaced, never written through: "s" and
                 // "u" become files, and "t" and "w" are made by their own members only.
                 ArchiveSpec a;
                 a.members.push_back({"s", Data(1, 1500)});
                 AddFillers(a, 10, 64);
                 a.members.push_back({"t", Data(2, 10)});
                 a.members.push_back({"u", Data(3, 10)});
                 AddFillers(a, 3, 64);
                 a.members.push_back({"w", Data(4, 1500)});
                 return a;
               },
               [] {
                 fs::create_symlink("t", "s");
                 fs::create_symlink("w", "u");
               },
               {{"s", Data(1, 1500)}, {"t", Data(2, 10)}, {"u", Data(3, 10)}, {"w", Data(4, 1500)}}});
  v.push_back({"TheArchiveUnderOtherNames",
               [] {
                 ArchiveSpec a;
                 AddFillers(a, 30, 200);
                 for (const char* n : {"test.zim", "hard", "soft", "./test.zim", "TEST.ZIM"}) {
                   a.members.push_back({n, Data(9, 33)});
                 }
                 AddFillers(a, 30, 20);
                 return a;
               },
               [] {
                 fs::create_hard_link("test.zim", "hard");
                 fs::create_symlink("test.zim", "soft");
               },
               {{"TEST.ZIM", Data(9, 33)}}});
  v.push_back({"RefusedAndUnopenableNames",
               [] {
                 ArchiveSpec a;
                 for (const char* n : {"/abs", "../up", "a/../../b", "C:x", "missing/f", "adir", "ok"}) {
                   AddFillers(a, 9, 50);
                   a.members.push_back({n, Data(5, 60)});
                 }
                 return a;
               },
               [] { fs::create_directory("adir"); }, {{"adir", "<dir>"}, {"ok", Data(5, 60)}}});
  v.push_back({"LargeMembersInParts",
               [] {
                 // Larger members copied ahead, one over another of the same name;
                 // the last claims a tail that the archive does not hold, and leaves the
                 // file of its name as it was.
                 ArchiveSpec a;
                 a.members.push_back({"big", Data(1, (1 << 20) + 4097)});
                 AddFillers(a, 3, 10);
                 a.members.push_back({"big", Data(2, 300000)});
                 a.members.push_back({"odd", Data(3, 65537)});
                 MemberSpec cut{"cut", Data(4, 200000)};
                 cut.size = 400000;
                 a.members.push_back(cut);
                 return a;
               },
               [] { zt::WriteFile("cut", "was here"); },
               {{"big", Data(2, 300000)}, {"odd", Data(3, 65537)}, {"cut", "was here"}}});
  v.push_back({"WholeMembersAheadMeetNamesThere",
               [] {
                 // Members large enough for any worker to copy them whole ahead of their
                 // turn, whose names are taken by then: a link, a file, a hard link, the
                 // archive, an earlier member. Each replaces what is there (the archive
                 // apart), never writing through it.
                 constexpr std::size_t kL = (std::size_t{1} << 20) + 123;
                 ArchiveSpec a;
                 a.members.push_back({"s", Data(1, kL + 5000)});  // replaces the link
                 a.members.push_back({"t", Data(2, kL)});
                 a.members.push_back({"old", Data(3, kL)});
                 a.members.push_back({"hard", Data(4, kL)});  // replaces the link, "keep" stays
                 a.members.push_back({"alias", Data(5, kL)});  // the archive under another name
                 a.members.push_back({"twice", Data(6, kL)});
                 AddFillers(a, 12, 300);
                 a.members.push_back({"twice", Data(7, kL - 9000)});
                 a.members.push_back({"nodir/x", Data(8, kL)});
                 a.members.push_back({"sub/y", Data(9, kL)});
                 a.members.push_back({"new", Data(10, kL)});
                 MemberSpec cut{"cut", Data(11, 1000)};
                 cut.size = 3 << 20;
                 a.members.push_back(cut);
                 return a;
               },
               [] {
                 fs::create_symlink("t", "s");
                 zt::WriteFile("old", Data(0, (std::size_t{1} << 20) + 20000));
                 zt::WriteFile("keep", "keep");
                 fs::create_hard_link("keep", "hard");
                 fs::create_hard_link("test.zim", "alias");
                 fs::create_directory("sub");
               },
               {{"s", Data(1, (std::size_t{1} << 20) + 123 + 5000)},
                {"t", Data(2, (std::size_t{1} << 20) + 123)},
                {"old", Data(3, (std::size_t{1} << 20) + 123)},
                {"hard", Data(4, (std::size_t{1} << 20) + 123)},
                {"keep", "keep"},
                {"twice", Data(7, (std::size_t{1} << 20) + 123 - 9000)},
                {"sub/y", Data(9, (std::size_t{1} << 20) + 123)},
                {"new", Data(10, (std::size_t{1} << 20) + 123)}},
               {"cut", "nodir", "nodir/x"}});
  v.push_back({"UnreadableMembers",
               [] {
                 ArchiveSpec a;
                 for (std::size_t i = 0; i < 60; ++i) {
                   MemberSpec m{Numbered("p", i), Data(i, 100)};
                   // Every fifth member claims more than the file holds: it leaves no file.
                   if (i % 5 == 0) m.size = 1 << 20;
                   a.members.push_back(m);
                 }
                 return a;
               },
               [] {}, {{"p1", Data(1, 100)}}, {"p0", "p5"}});
  return v;
}

void PrintTo(const ExtractCase& c, std::ostream* os) { *os << c.label; }

Tree Snapshot() { return zt::Snapshot(".", "."); }

class ExtractWays : public zt::ScratchDir, public ::testing::WithParamInterface<ExtractCase> {
 protected:
  struct Result {
    std::string out;
    Tree tree;
  };

  // Extracts the case's archive in a folder of its own, the given way.
  Result Extract(const ExtractCase& c, const Bytes& archive, EXTRACT_MODE mode, const char* folder) {
    fs::create_directory(dir_ / folder);
    fs::current_path(dir_ / folder);
    zt::WriteFile("test.zim", archive);
    c.prepare();
    Result r;
    r.out = zt::CaptureStdout([&] {
      const PZIMOL_INFO info = OpenArchiveForRead("test.zim");
      ASSERT_NE(info, nullptr);
      ExtractAllFiles(info, nullptr, mode);
      CloseArchiveForRead(info);
      ReleaseArchiveInfo(info);
    });
    r.tree = Snapshot();
    fs::current_path(dir_);
    return r;
  }
};

TEST_P(ExtractWays, OverlappedPrintsAndLeavesWhatOneAtATimeDoes) {
  const ExtractCase& c = GetParam();
  const Bytes archive = zt::BuildArchive(c.archive());
  const Result one = Extract(c, archive, EXTRACT_MODE::ONE_AT_A_TIME, "one");
  // Overlapped runs are timing-dependent: a few rounds give the stages other interleavings.
  for (int round = 0; round < 3; ++round) {
    const std::string folder = Numbered("over", round);
    const Result over = Extract(c, archive, EXTRACT_MODE::OVERLAPPED, folder.c_str());
    EXPECT_EQ(over.out, one.out) << "round " << round;
    EXPECT_EQ(over.tree, one.tree) << "round " << round;
  }
  // The archive itself is never written.
  EXPECT_EQ(one.tree.at("test.zim"), archive);
  for (const auto& [name, content] : c.expected) {
    ASSERT_TRUE(one.tree.count(name)) << name;
    EXPECT_EQ(one.tree.at(name), content) << name;
  }
  for (const std::string& name : c.absent) EXPECT_EQ(one.tree.count(name), 0u) << name;
}

INSTANTIATE_TEST_SUITE_P(, ExtractWays, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<ExtractCase>& i) { return std::string(i.param.label); });

// What the table above cannot set up, in a child process each: where standard output
// goes, and a limit on open files.
class ExtractInChild : public zt::ScratchDir {
 protected:
  // Extracts the archive in a folder of its own, the given way; setup runs first in the
  // child. Standard output goes to stdoutName in that folder. Returns the folder's tree.
  Tree ExtractThere(const Bytes& archive, EXTRACT_MODE mode, const std::string& folder, const char* stdoutName,
                    const std::function<void()>& setup) {
    fs::create_directory(dir_ / folder);
    fs::current_path(dir_ / folder);
    zt::WriteFile("test.zim", archive);
    const int status = zt::InChild(
        [&] {
          setup();
          const PZIMOL_INFO info = OpenArchiveForRead("test.zim");
          if (info == nullptr) ::_exit(3);
          ExtractAllFiles(info, nullptr, mode);
          CloseArchiveForRead(info);
        },
        stdoutName);
    EXPECT_EQ(status, 0);
    Tree t = Snapshot();
    fs::current_path(dir_);
    return t;
  }

  void ExpectSameBothWays(const Bytes& archive, const char* stdoutName, const std::function<void()>& setup) {
    zt::ExpectSameBothWays<Tree>([&](bool bOverlapped, int round) {
      return bOverlapped ? ExtractThere(archive, EXTRACT_MODE::OVERLAPPED, Numbered("over", round), stdoutName,
                                        setup)
                         : ExtractThere(archive, EXTRACT_MODE::ONE_AT_A_TIME, "one", stdoutName, setup);
    });
  }
};

TEST_F(ExtractInChild, StandardOutputIntoAMemberFile) {
  // Standard output goes to log.txt, which one member also writes. Whatever was printed
  // before that member's file is cut, and whatever after, must be what the loop printed
  // by then. Moving the member along the table moves a flush of the 512-byte buffer
  // across its "Getting File" line.
  for (std::size_t k = 20; k < 60; ++k) {
    ArchiveSpec a;
    for (std::size_t i = 0; i < 80; ++i) {
      char name[8];
      std::snprintf(name, sizeof name, "m%02zu", i);
      a.members.push_back({i == k ? "log.txt" : name, Data(i, 40)});
    }
    const Bytes archive = zt::BuildArchive(a);
    const std::string tag = std::to_string(k);
    const Tree one = ExtractThere(archive, EXTRACT_MODE::ONE_AT_A_TIME, "one" + tag, "log.txt", [] {});
    const Tree over = ExtractThere(archive, EXTRACT_MODE::OVERLAPPED, "over" + tag, "log.txt", [] {});
    EXPECT_EQ(over, one) << "log.txt as member " << k;
  }
}

TEST_F(ExtractInChild, FewDescriptorsLeft) {
  // Room for the archive and one file: every file opened ahead of its turn would fail, and
  // one at a time every member is written all the same (under a hidden name too, where
  // the name is looked at before the file takes it).
  ArchiveSpec a;
  for (std::size_t i = 0; i < 300; ++i) a.members.push_back({Numbered("d", i), Data(i, 30)});
  const Bytes archive = zt::BuildArchive(a);
  const auto setup = [] {
    const auto lim = static_cast<rlim_t>(zt::LowestFreeDescriptor() + 2);
    const rlimit r{lim, lim};
    ::setrlimit(RLIMIT_NOFILE, &r);
  };
  ExpectSameBothWays(archive, "out.txt", setup);
  const Tree one = ExtractThere(archive, EXTRACT_MODE::ONE_AT_A_TIME, "alone", "out.txt", setup);
  for (const auto& m : a.members) EXPECT_EQ(one.count(m.name), 1u) << m.name;
}

// zimolr killed partway: whatever was copied ahead of its turn and not yet put in place is
// gone with it, and the folder holds every member before some k whole; from k on, a name
// that was free holds nothing or the whole member (put in place ahead of its turn, as no
// member before it could touch it), a name that was taken keeps the earlier file; the
// next run leaves every member whole and nothing else.
class ZimolrKilled : public zt::ScratchDir {};

// Killed at any point, a run leaves every member's name either as it was or holding the
// whole member, never part of one, and a file that was there is replaced only at its
// member's turn.
TEST_F(ZimolrKilled, LeavesWholeFilesOrEarlierOnes) {
  constexpr std::size_t kMembers = 24;
  constexpr std::size_t kSize = (std::size_t{3} << 20) + 17;
  ArchiveSpec a;
  for (std::size_t i = 0; i < kMembers; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "m%02zu", i);
    a.members.push_back({name, Data(i, kSize)});
  }
  const Bytes archive = zt::BuildArchive(a);
  const Bytes earlier = "an earlier file";
  for (const std::size_t killAt : {1u, 6u, 15u}) {
    SCOPED_TRACE("killed once m" + std::to_string(killAt) + " is there");
    const fs::path where = dir_ / Numbered("run", killAt);
    fs::create_directory(where);
    zt::WriteFile(where / "test.zim", archive);
    // Every third member's name is taken by an earlier file.
    for (std::size_t i = 2; i < kMembers; i += 3) zt::WriteFile(where / a.members[i].name, earlier);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      if (null < 0 || ::dup2(null, STDOUT_FILENO) < 0 || ::chdir(where.c_str()) != 0) ::_exit(3);
      ::execl(ZIMOLR_PATH, ZIMOLR_PATH, static_cast<char*>(nullptr));
      ::_exit(4);
    }
    const fs::path signal = where / a.members[killAt].name;
    int status = 0;
    bool ended = false;
    while (!(zt::Exists(signal) && fs::file_size(signal) == kSize) && !ended) {
      ended = ::waitpid(pid, &status, WNOHANG) == pid;
      if (!ended) ::usleep(100);
    }
    if (!ended) {
      ::kill(pid, SIGKILL);
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    }

    Tree tree = zt::WithoutHiddenLeftovers(zt::Snapshot(where, where));
    EXPECT_EQ(tree["test.zim"], archive);
    tree.erase("test.zim");
    // Killed once that member was whole: it may have been put in place ahead of its turn.
    if (!ended) {
      EXPECT_EQ(tree[a.members[killAt].name], a.members[killAt].data);
    }
    std::size_t k = 0;
    while (k < kMembers && tree.count(a.members[k].name) && tree[a.members[k].name] == a.members[k].data) ++k;
    // A file replaced is first given a hidden name beside it, then renamed over it. A
    // kill that no program can hold back, landing between the two, leaves that hidden
    // file: whole, the member at its turn, while its name keeps the earlier file.
    for (auto it = tree.begin(); it != tree.end();) {
      if (it->first.rfind(".zimol-", 0) != 0) {
        ++it;
        continue;
      }
      EXPECT_TRUE(k < kMembers && k % 3 == 2 && it->second == a.members[k].data) << it->first;
      it = tree.erase(it);
    }
    // From the first member not done on, a name taken before the run keeps the earlier
    // file, and a free one holds nothing or the whole member; no other name is there.
    for (std::size_t i = k; i < kMembers; ++i) {
      const std::string& name = a.members[i].name;
      if (i % 3 == 2) {
        EXPECT_EQ(tree.count(name) ? tree[name] : Bytes("(none)"), earlier) << name;
      } else if (tree.count(name)) {
        EXPECT_EQ(tree[name], a.members[i].data) << name << " ahead of its turn, but not whole";
      }
    }
    std::set<std::string> allowed;
    for (const auto& m : a.members) allowed.insert(m.name);
    for (const auto& [name, bytes] : tree) EXPECT_TRUE(allowed.count(name)) << name;

    // What the killed run left outlives it only until the next run in that folder.
    fs::current_path(where);
    const zt::RunResult again = zt::Run(ZIMOLR_PATH);
    fs::current_path(dir_);
    EXPECT_EQ(again.status, 0) << again.err;
    Tree whole{{"test.zim", archive}};
    for (const auto& m : a.members) whole[m.name] = m.data;
    EXPECT_EQ(zt::Snapshot(where, where), whole);
  }
}

// zimolr itself on a table long enough to be extracted overlapped where the machine has
// two processors: its output, byte for byte, and every file.
class ZimolrLongTable : public zt::ScratchDir {};

TEST_F(ZimolrLongTable, OutputAndFilesExactly) {
  ArchiveSpec a;
  std::string expected;
  std::map<std::string, Bytes> files;
  for (std::size_t i = 0; i < 500; ++i) {
    std::string name = Numbered("n", i % 400);  // the last 100 come back
    const Bytes data = Data(i, (i * 131) % 4000);
    a.members.push_back({name, data});
    files[name] = data;
    expected += "Getting File " + name + "\nFile written.\n";
  }
  a.members.push_back({"../escape", "x"});
  expected += "Getting File ../escape\nERROR: Unsafe file name: ../escape\n";
  zt::WriteFile("test.zim", zt::BuildArchive(a));

  const zt::RunResult r = zt::Run(ZIMOLR_PATH);
  EXPECT_EQ(r.status, 1);  // the unsafe name is not written
  EXPECT_EQ(r.out, zt::InfoBlock("test.zim", 1, 2, 501, "product", "description") + "File Opened.\n" + expected);
  for (const auto& [name, data] : files) EXPECT_EQ(zt::ReadFile(name), data) << name;
  EXPECT_FALSE(zt::Exists(dir_.parent_path() / "escape"));
}

// Members whose data the program holds are written from it by the engine, with no
// archive to read (nor to keep from), by this thread or by workers: each whole under its
// name, in order, and one held without data told as data the archive ends before, with
// nothing left for it and its file told as one that could be made.
class ExtractHeld : public zt::ScratchDir, public ::testing::WithParamInterface<unsigned> {
 protected:
  static std::string Told(zimol::MemberOutcome::Status status, bool created) {
    return " " + std::to_string(status) + (created ? " created" : "");
  }
};

TEST_P(ExtractHeld, WrittenFromWhatTheProgramHolds) {
  std::vector<std::string> names;
  std::vector<Bytes> data;
  for (std::size_t i = 0; i < 200; ++i) {
    names.push_back(i % 3 == 0 ? Numbered("sub/h", i) : Numbered("h", i));
    data.push_back(Data(i, (i * 97) % 5000));
  }
  names.push_back("none");  // held, but no data: its size is not 0
  names.push_back("empty");  // no data, and none is wanted
  names.push_back("h1");  // again: the last one wins
  data.push_back(Bytes(10, '?'));
  data.push_back(Bytes());
  data.push_back(Data(999, 77));
  std::size_t next = 0;
  const zimol::MemberSource source = [&](zimol::Member* m) {
    if (next == names.size()) return false;
    m->index = static_cast<ULONG>(next);
    CopyString(m->record.szFileName, names[next].c_str());
    m->record.ulSize = static_cast<ULONG>(data[next].size());
    m->held = names[next] == "none" || names[next] == "empty" ? nullptr : data[next].data();
    ++next;
    return true;
  };
  std::vector<std::string> told;
  zimol::ExtractSink sink;
  sink.end = [&](const zimol::Member& m, const zimol::MemberOutcome& o) {
    told.push_back(std::string(m.Name()) + Told(o.status, o.created));
  };
  zimol::ExtractPolicy policy;
  policy.root = AT_FDCWD;
  policy.makeFolders = true;
  policy.workers = GetParam();

  const std::string out = zt::CaptureStdout([&] { EXPECT_EQ(zimol::ExtractMembers(nullptr, source, policy, sink), 1u); });

  EXPECT_EQ(out, "");
  ASSERT_EQ(told.size(), names.size());
  Tree expected;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const bool none = names[i] == "none";
    EXPECT_EQ(told[i], names[i] + Told(none ? zimol::MemberOutcome::kReadFailed : zimol::MemberOutcome::kWritten, true))
        << i;
    if (!none) expected[names[i]] = data[i];
  }
  expected["sub"] = "<dir>";
  EXPECT_EQ(Snapshot(), expected);
}

INSTANTIATE_TEST_SUITE_P(, ExtractHeld, ::testing::Values(0u, 3u),
                         [](const ::testing::TestParamInfo<unsigned>& i) { return Numbered("Workers", i.param); });

}  // namespace
