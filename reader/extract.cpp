#include "extract.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "fileio.h"
#include "threads.h"
#include "zimol.h"

// Each member is done whole in its turn: "Getting File", the check that its data lies in
// the archive, the open that creates or cuts its file, the copy, the close, and the line
// that tells how it went. No file is created ahead of its turn, so a run that is stopped
// partway leaves what the one-at-a-time loop leaves.
//
// What runs at once is the copy of one large member: its data is cut into parts, and the
// workers and this thread each copy parts from the archive into the same places of the
// member's file. Copying large data is bound by moving pages, not by the disk, so a few
// threads copy it several times as fast.
namespace {

// A member at least this large is copied in parts of kPartSize by the workers.
constexpr std::uint64_t kParallelMin = zimol::MemberCopier::kLargeMember;
constexpr std::uint64_t kPartSize = std::uint64_t{4} << 20;
// The overlapped way cuts even small members into parts, so that the parts' paths are
// taken on any archive.
constexpr std::uint64_t kOverlappedPart = std::uint64_t{64} << 10;
constexpr unsigned kMaxWorkers = 3;

using Plan = zimol::MemberCopier::Plan;

Plan PlanFor(PZIMOL_INFO pbiInfo, EXTRACT_MODE eMode) {
  Plan plan{0, kParallelMin, kPartSize};
  if (eMode == EXTRACT_MODE::ONE_AT_A_TIME) return plan;
  if (eMode == EXTRACT_MODE::OVERLAPPED) {
    plan.workers = kMaxWorkers;
    plan.parallelMin = kOverlappedPart + 1;
    plan.partSize = kOverlappedPart;
    return plan;
  }
  const unsigned processors = zimol::UsableProcessors();
  if (processors < 2) return plan;
  for (PZIMOL_FILE_LIST p = pbiInfo->pBegEntry; p != nullptr; p = p->pNextNode) {
    if (p->ulSize >= kParallelMin) {
      plan.workers = std::min(kMaxWorkers, processors - 1);
      break;
    }
  }
  return plan;
}

bool IsRegular(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

namespace zimol {

MemberCopier::MemberCopier(PZIMOL_INFO pbiInfo, EXTRACT_MODE eMode)
    : info_(pbiInfo), plan_(PlanFor(pbiInfo, eMode)), pool_(plan_.workers) {}

// In parts, at once, when the member is large and fd is a regular file that takes writes
// at any place; else front to back through this thread's buffer.
CopyResult MemberCopier::CopyToFile(PZIMOL_FILE_LIST pEntry, int fd) {
  const std::uint64_t size = pEntry->ulSize;
  if (pool_.Workers() == 0 || size < plan_.parallelMin || !IsRegular(fd)) {
    return CopyMember(info_, pEntry, fd, kAtCurrent, pool_.Buffer());
  }
  if (!MemberInArchive(info_, pEntry)) return CopyResult{CopyResult::kShortRead, 0};
  const std::size_t parts = static_cast<std::size_t>((size + plan_.partSize - 1) / plan_.partSize);
  // The first failure, by part: any failed part fails the member.
  std::atomic<std::size_t> failedPart{parts};
  std::vector<CopyResult> results(parts);
  pool_.Run(parts, [&](std::size_t i, const CopyBuffer& buf) {
    const std::uint64_t begin = i * plan_.partSize;
    const std::uint64_t end = std::min(size, begin + plan_.partSize);
    results[i] = CopyMemberPart(info_, pEntry, fd, begin, end, buf);
    if (!results[i].ok()) {
      std::size_t seen = failedPart.load();
      while (i < seen && !failedPart.compare_exchange_weak(seen, i)) {
      }
    }
  });
  return failedPart.load() < parts ? results[failedPart.load()] : CopyResult{};
}

}  // namespace zimol

namespace {

bool IsReadFailure(const zimol::CopyResult& r) {
  return r.status == zimol::CopyResult::kShortRead || r.status == zimol::CopyResult::kReadError;
}

// One entry, whole, as the loop of ReadFileFromArchive and ExtractFile does it.
ENTRY_OUTCOME ExtractOne(PZIMOL_INFO pbiInfo, PZIMOL_FILE_LIST pEntry, zimol::MemberCopier& copier, int* piError) {
  std::printf("Getting File %s\n", pEntry->szFileName);
  *piError = 0;
  if (!zimol::MemberInArchive(pbiInfo, pEntry)) {
    std::printf("Error Reading file.\n");
    return ExtractEntry(pbiInfo, pEntry, nullptr, piError);
  }
  int fd = -1;
  ENTRY_OUTCOME eOutcome = OpenEntryFile(pbiInfo, pEntry, &fd);
  if (eOutcome == ENTRY_OUTCOME::NOT_OPENED) *piError = errno;
  if (eOutcome == ENTRY_OUTCOME::OPENED) {
    const zimol::CopyResult r = copier.CopyToFile(pEntry, fd);
    if (IsReadFailure(r)) {
      // The archive no longer holds the member whole: its file is left empty, as it is
      // when the member cannot be read before its file is opened.
      std::printf("Error Reading file.\n");
      if (IsRegular(fd)) static_cast<void>(::ftruncate(fd, 0));
    }
    const bool bClosed = ::close(fd) == 0;
    eOutcome = r.ok() && bClosed ? ENTRY_OUTCOME::WRITTEN : ENTRY_OUTCOME::NOT_WRITTEN;
  }
  PrintEntryOutcome(eOutcome, pEntry);
  return eOutcome;
}

}  // namespace

ULONG ExtractAllFiles(PZIMOL_INFO pbiInfo, const char* pszProgram, EXTRACT_MODE eMode) {
  // The archive's identity is taken once, before any member is opened.
  ArchiveIdentity(pbiInfo);
  zimol::MemberCopier copier(pbiInfo, eMode);
  ULONG ulFailed = 0;
  for (PZIMOL_FILE_LIST p = pbiInfo->pBegEntry; p != nullptr; p = p->pNextNode) {
    int iError = 0;
    const ENTRY_OUTCOME eOutcome = ExtractOne(pbiInfo, p, copier, &iError);
    if (eOutcome == ENTRY_OUTCOME::WRITTEN) continue;
    ++ulFailed;
    if (eOutcome == ENTRY_OUTCOME::NOT_OPENED && pszProgram != nullptr) {
      std::fprintf(stderr, "%s: cannot create %s: %s\n", pszProgram, p->szFileName, std::strerror(iError));
    }
  }
  return ulFailed;
}
