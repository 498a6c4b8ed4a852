// The batching rules of the writer, on what size queries would find: no file, no thread.
// Each batch's checks must be those of one file at a time; the standard-output file goes
// alone; a file whose fit depends on the files before it starts the next batch; small
// files take the staging slots while there is room; staged files back to back make one
// run; a file short of descriptors is tried again alone.
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pack_plan.h"

namespace {

using zimol::BatchPlanner;
using zimol::FilePlan;
using zimol::PackOutcome;
using zimol::PackState;
using zimol::QueriedFile;
using zimol::StageRoom;

constexpr std::uint64_t kMax = 4294967295ull;
constexpr std::uint64_t kHeader = 368;
constexpr std::uint64_t kRecord = 272;

QueriedFile File(std::uint64_t size) { return {true, 0, size, false, false}; }
QueriedFile Missing() { return {false, ENOENT, 0, false, false}; }
QueriedFile Archive() { return {true, 0, 7, true, false}; }
QueriedFile StandardOutput(std::uint64_t size) { return {true, 0, size, false, true}; }

// What a plan comes to, in a form a test can spell.
struct Placed {
  PackOutcome::Status status;
  std::uint64_t pos = 0;
  bool staged = false;
  std::size_t stageAt = 0;
  bool operator==(const Placed&) const = default;
};
void PrintTo(const Placed& p, std::ostream* os) {
  *os << "{status " << p.status << ", pos " << p.pos << ", staged " << p.staged << " at " << p.stageAt << "}";
}
Placed Left(PackOutcome::Status status) { return {status}; }
Placed At(std::uint64_t pos) { return {PackOutcome::kAdded, pos}; }
Placed StagedAt(std::uint64_t pos, std::size_t stageAt) { return {PackOutcome::kAdded, pos, true, stageAt}; }

struct BatchCase {
  const char* label;
  PackState state;
  StageRoom stage;
  std::vector<QueriedFile> files;
  std::vector<Placed> plans;  // one per file taken: the batch's length
  bool alone = false;
  bool pendingBefore = false;  // files placed before the batch are not in yet
};
void PrintTo(const BatchCase& c, std::ostream* os) { *os << c.label; }

// A file that fits behind the header and one record, not behind ten bytes more.
constexpr std::uint64_t kFitsOnlyFirst = kMax - kHeader - 2 * kRecord - 10 + 1;

const BatchCase kBatches[] = {
    {"PlacedBackToBack", {0, 0, 1000}, {}, {File(10), File(0), File(20)}, {At(1000), At(1010), At(1010)}},
    {"LeftOutTakeNoPlace",
     {0, 0, 1000},
     {},
     {Missing(), Archive(), File(5), QueriedFile{false, 0, 0, true, false}},
     {Left(PackOutcome::kCannotOpen), Left(PackOutcome::kIsArchive), At(1000), Left(PackOutcome::kIsArchive)}},
    {"StandardOutputFirstGoesAlone", {0, 0, 1000}, {}, {StandardOutput(3), File(1)}, {At(1000)}, true},
    // What is printed for the files before it changes it: they are reported first.
    {"StandardOutputEndsTheBatch", {0, 0, 1000}, {}, {File(1), Missing(), StandardOutput(3)}, {At(1000), Left(PackOutcome::kCannotOpen)}},
    {"StandardOutputAfterAFileLeftOut", {0, 0, 1000}, {}, {Missing(), StandardOutput(3)}, {Left(PackOutcome::kCannotOpen)}},
    {"TooLargeWithNothingPlacedIsLeftOut",
     {0, 0, 1000},
     {},
     {Missing(), File(kMax), File(kMax - kHeader - kRecord + 1), File(1)},
     {Left(PackOutcome::kCannotOpen), Left(PackOutcome::kTooLarge), Left(PackOutcome::kTooLarge), At(1000)}},
    {"FitDependingOnTheFilesBeforeEndsTheBatch",
     {0, 0, 1000},
     {},
     {File(10), File(kFitsOnlyFirst), File(1)},
     {At(1000)}},
    {"TooLargeBehindWhatIsPackedIsLeftOut",
     {1, 10, 1010},
     {},
     {File(kFitsOnlyFirst), File(1)},
     {Left(PackOutcome::kTooLarge), At(1010)}},
    {"ExactlyAtTheLimitFits",
     {1, 10, 1010},
     {},
     {File(kFitsOnlyFirst - 1)},
     {At(1010)}},
    {"StagedWhileTheRoomLasts",
     {0, 0, 0},
     {100, 100 + 2 * zimol::kStageMax},
     {File(zimol::kStageMax), File(zimol::kStageMax + 1), File(0), File(zimol::kStageMax - 1), File(2)},
     {StagedAt(0, 100), At(zimol::kStageMax), StagedAt(2 * zimol::kStageMax + 1, 100 + zimol::kStageMax),
      StagedAt(2 * zimol::kStageMax + 1, 100 + zimol::kStageMax)}},
    // A small file is not written straight in beside the staged ones: it waits for the
    // next batch's room. A large one goes straight in whatever room is left.
    {"SmallFileFindingTheStageFullStartsTheNextBatch",
     {0, 0, 0},
     {0, zimol::kStageMax + 1},
     {File(zimol::kStageMax), File(zimol::kStageMax + 1), File(1), File(2), File(1)},
     {StagedAt(0, 0), At(zimol::kStageMax), StagedAt(2 * zimol::kStageMax + 1, zimol::kStageMax)}},
    {"FirstFileOfABatchIsPlacedEvenWithoutRoom",
     {0, 0, 0},
     {0, 10},
     {File(11), File(10), File(1)},
     {At(0), StagedAt(11, 0)}},
    {"NoStageStagesNothing", {0, 0, 0}, {}, {File(0), File(1)}, {At(0), At(0)}},
    // Behind batches not yet in, a file that does not fit behind all they placed may fit
    // behind what they come to: the batch ends before it, even as its first file.
    {"FitDependingOnBatchesNotYetInTakesNothing",
     {1, 10, 1010},
     {},
     {File(kFitsOnlyFirst), File(1)},
     {},
     false,
     true},
    // What fits behind everything placed fits whatever the files before it come to.
    {"FitBehindBatchesNotYetInIsPlaced", {1, 10, 1010}, {}, {File(kFitsOnlyFirst - 1)}, {At(1010)}, false, true},
    {"LeftOutBehindBatchesNotYetInAsAlone",
     {1, 10, 1010},
     {},
     {Missing(), Archive()},
     {Left(PackOutcome::kCannotOpen), Left(PackOutcome::kIsArchive)},
     false,
     true},
};

std::vector<Placed> PlanAll(const BatchCase& c, BatchPlanner* pPlanner) {
  std::vector<Placed> got;
  for (const QueriedFile& f : c.files) {
    const std::optional<FilePlan> plan = pPlanner->Next(f);
    if (!plan) break;
    EXPECT_EQ(plan->size, f.size);
    got.push_back({plan->status, plan->status == PackOutcome::kAdded ? plan->pos : 0, plan->staged, plan->stageAt});
  }
  return got;
}

class Batches : public ::testing::TestWithParam<BatchCase> {};

TEST_P(Batches, TakenCheckedAndPlaced) {
  const BatchCase& c = GetParam();
  BatchPlanner planner(c.state, c.stage, c.pendingBefore);
  EXPECT_EQ(PlanAll(c, &planner), c.plans);
  EXPECT_EQ(planner.Count(), c.plans.size());
  std::size_t placed = 0;
  for (const Placed& p : c.plans) placed += p.status == PackOutcome::kAdded ? 1 : 0;
  EXPECT_EQ(planner.Placed(), placed);
  EXPECT_EQ(planner.StandardOutputAlone(), c.alone);
  // Once it has ended, a batch takes nothing more.
  if (c.plans.size() < c.files.size()) {
    EXPECT_FALSE(planner.Next(File(0)).has_value());
  }
}

INSTANTIATE_TEST_SUITE_P(, Batches, ::testing::ValuesIn(kBatches),
                         [](const auto& info) { return std::string(info.param.label); });

// Over a whole list, batches of any length check and place every file as batches of
// one do, when every file placed is added: the guarantee the rules exist for.
struct Outcome {
  PackOutcome::Status status;
  std::uint64_t pos;
  bool operator==(const Outcome&) const = default;
};
void PrintTo(const Outcome& o, std::ostream* os) { *os << "{" << o.status << ", " << o.pos << "}"; }

std::vector<Outcome> PackInBatches(const std::vector<QueriedFile>& files, std::size_t batchMax, bool bStage) {
  std::vector<Outcome> got;
  PackState state{0, 0, kHeader + kRecord * files.size()};
  std::size_t batches = 0;
  for (std::size_t first = 0; first < files.size();) {
    const StageRoom room = bStage ? zimol::StageHalf(zimol::kStageSize, batches++) : StageRoom{};
    BatchPlanner planner(state, room);
    PackState next = state;
    for (std::size_t k = first; k < files.size() && k - first < batchMax; ++k) {
      const std::optional<FilePlan> plan = planner.Next(files[k]);
      if (!plan) break;
      got.push_back({plan->status, plan->status == PackOutcome::kAdded ? plan->pos : 0});
      if (plan->status != PackOutcome::kAdded) continue;
      ++next.files;
      next.offset += plan->size;
      next.cursor = plan->pos + plan->size;
    }
    if (planner.Count() == 0) {
      ADD_FAILURE() << "a batch takes at least its first file";
      break;
    }
    first += planner.Count();
    state = next;
  }
  return got;
}

TEST(PackInBatches, EveryCheckIsThatOfOneAtATime) {
  std::vector<QueriedFile> files;
  for (std::uint64_t i = 0; i < 700; ++i) {
    switch (i % 97) {
      case 13: files.push_back(Missing()); break;
      case 29: files.push_back(Archive()); break;
      case 41: files.push_back(StandardOutput(i)); break;
      case 60: files.push_back(File(kMax / 3)); break;  // the fourth of these cannot fit
      case 77: files.push_back(File(kMax)); break;
      default: files.push_back(File(i * 131 % (3 * zimol::kStageMax)));
    }
  }
  const std::vector<Outcome> one = PackInBatches(files, 1, false);
  ASSERT_EQ(one.size(), files.size());
  EXPECT_EQ(PackInBatches(files, zimol::kPackBatch, true), one);
  EXPECT_EQ(PackInBatches(files, 5, false), one);
  std::size_t tooLarge = 0;
  for (const Outcome& o : one) tooLarge += o.status == PackOutcome::kTooLarge ? 1 : 0;
  EXPECT_GE(tooLarge, 8u) << "files too large for what came before them are among the cases";
}

// Batches placed while the one before is still being copied, each behind where the
// archive stands once every file placed before it is in, where some placed files then fail
// to be copied: every check is still that of one file at a time, as long as a batch that
// takes nothing waits for everything before it and is placed anew behind what it came to.
// `fails` says which files fail at their copy.
std::vector<PackOutcome::Status> PackPipelined(const std::vector<QueriedFile>& files, const std::vector<bool>& fails,
                                               std::size_t batchMax) {
  std::vector<PackOutcome::Status> got;
  PackState standing{0, 0, kHeader + kRecord * files.size()};  // what is in
  PackState assumed = standing;  // once every placed file is in
  // The batch being copied: the files it placed, in list order, with the failures applied
  // once it is in.
  std::vector<std::size_t> copying;
  const auto in = [&] {
    for (const std::size_t k : copying) {
      if (fails[k]) {
        got[k] = PackOutcome::kShortRead;
        continue;
      }
      ++standing.files;
      standing.offset += files[k].size;
    }
    copying.clear();
  };
  for (std::size_t first = 0; first < files.size();) {
    const bool pending = !copying.empty();
    if (!pending) assumed = standing;
    BatchPlanner planner(assumed, StageRoom{}, pending);
    std::vector<std::size_t> placed;
    for (std::size_t k = first; k < files.size() && k - first < batchMax; ++k) {
      const std::optional<FilePlan> plan = planner.Next(files[k]);
      if (!plan) break;
      got.push_back(plan->status);
      if (plan->status == PackOutcome::kAdded) placed.push_back(k);
    }
    in();  // the batch before is in once this one is placed
    if (planner.Count() == 0) {
      if (!pending) {
        ADD_FAILURE() << "a batch behind everything in takes at least its first file";
        break;
      }
      continue;  // placed anew, behind what is in
    }
    copying = placed;
    assumed = planner.State();
    first += planner.Count();
  }
  in();
  return got;
}

TEST(PackPipelined, EveryCheckIsThatOfOneAtATimeWhenCopiesFail) {
  std::vector<QueriedFile> files;
  std::vector<bool> fails;
  for (std::uint64_t i = 0; i < 400; ++i) {
    switch (i % 37) {
      case 5: files.push_back(Missing()); break;
      case 11: files.push_back(File(kMax / 5)); break;  // the fifth of these cannot fit
      case 23: files.push_back(File(kMax / 7)); break;
      default: files.push_back(File(i * 131 % 1000));
    }
    // Among them files whose fit turns on one before them that fails.
    fails.push_back(i % 37 == 11 && i / 37 % 2 == 1);
  }
  // One at a time: each file behind exactly what is in.
  std::vector<PackOutcome::Status> one;
  PackState standing{0, 0, 0};
  for (std::size_t k = 0; k < files.size(); ++k) {
    BatchPlanner planner(standing, StageRoom{});
    const std::optional<FilePlan> plan = planner.Next(files[k]);
    ASSERT_TRUE(plan.has_value());
    one.push_back(plan->status == PackOutcome::kAdded && fails[k] ? PackOutcome::kShortRead : plan->status);
    if (one.back() != PackOutcome::kAdded) continue;
    ++standing.files;
    standing.offset += files[k].size;
  }
  for (const std::size_t batch : {std::size_t{1}, std::size_t{5}, zimol::kPackBatch}) {
    EXPECT_EQ(PackPipelined(files, fails, batch), one) << "batches of " << batch;
  }
  std::size_t tooLarge = 0;
  std::size_t addedAfterAFailure = 0;
  for (std::size_t k = 0; k < one.size(); ++k) {
    tooLarge += one[k] == PackOutcome::kTooLarge ? 1 : 0;
    addedAfterAFailure += files[k].size > kMax / 8 && one[k] == PackOutcome::kAdded && k > 37 ? 1 : 0;
  }
  EXPECT_GE(tooLarge, 2u) << "files too large for what came before them are among the cases";
  EXPECT_GE(addedAfterAFailure, 2u) << "files that fit only because one before them failed are among the cases";
}

TEST(StageHalf, BatchesTakeTheHalvesInTurn) {
  const std::size_t size = zimol::kStageSize;
  for (std::size_t batch = 0; batch < 4; ++batch) {
    const StageRoom room = zimol::StageHalf(size, batch);
    EXPECT_EQ(room.begin, batch % 2 == 0 ? 0 : size / 2) << batch;
    EXPECT_EQ(room.end, room.begin + size / 2) << batch;
  }
}

struct FitCase {
  PackState state;
  std::uint64_t size;
  bool fits;
};

TEST(FitsBehind, TheWholeArchiveWithinTheLimit) {
  const FitCase cases[] = {
      {{0, 0, 0}, kMax - kHeader - kRecord, true},
      {{0, 0, 0}, kMax - kHeader - kRecord + 1, false},
      {{2, 100, 0}, kMax - kHeader - 3 * kRecord - 100, true},
      {{2, 100, 0}, kMax - kHeader - 3 * kRecord - 99, false},
      {{0, 0, 0}, 4ull << 30, false},             // a 32-bit size would be 0
      {{0, 0, 0}, ~std::uint64_t{0}, false},      // nothing wraps
      {{0, 4294000000ull, 0}, 0, true},
  };
  for (const FitCase& c : cases) {
    EXPECT_EQ(zimol::FitsBehind(c.state, c.size), c.fits) << c.state.files << " files, " << c.state.offset << " + " << c.size;
  }
}

TEST(RetriesAlone, OnlyForLackOfDescriptorsBesideOthers) {
  EXPECT_TRUE(zimol::RetriesAlone(EMFILE, 2));
  EXPECT_TRUE(zimol::RetriesAlone(ENFILE, 256));
  EXPECT_FALSE(zimol::RetriesAlone(EMFILE, 1)) << "alone already";
  EXPECT_FALSE(zimol::RetriesAlone(EACCES, 256));
  EXPECT_FALSE(zimol::RetriesAlone(ENOENT, 256));
}

struct RunCase {
  const char* label;
  FilePlan next;
  bool extends;
};

TEST(StagedRuns, BackToBackInTheArchiveAndTheStage) {
  FilePlan head;
  head.status = PackOutcome::kAdded;
  head.size = 10;
  head.pos = 1000;
  head.staged = true;
  head.stageAt = 50;
  ASSERT_TRUE(zimol::StartsRun(head));
  const auto with = [&](auto change) {
    FilePlan p = head;
    p.pos = 1010;
    p.stageAt = 60;
    change(p);
    return p;
  };
  const RunCase cases[] = {
      {"RightBehind", with([](FilePlan&) {}), true},
      {"NotStaged", with([](FilePlan& p) { p.staged = false; }), false},
      {"LeftOut", with([](FilePlan& p) { p.status = PackOutcome::kShortRead; }), false},
      {"AGapInTheArchive", with([](FilePlan& p) { p.pos = 1011; }), false},
      {"AGapInTheStage", with([](FilePlan& p) { p.stageAt = 61; }), false},
  };
  for (const RunCase& c : cases) EXPECT_EQ(zimol::ExtendsRun(head, 10, c.next), c.extends) << c.label;
  FilePlan copied = head;
  copied.staged = false;
  EXPECT_FALSE(zimol::StartsRun(copied));
  head.status = PackOutcome::kCannotOpen;
  EXPECT_FALSE(zimol::StartsRun(head));
}

}  // namespace
