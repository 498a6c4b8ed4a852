#include "extract.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "member_names.h"

namespace zimol {

namespace {

// Why a member's data could not be read, in words.
const char* ReadFailure(const MemberOutcome& o) {
  if (o.status == MemberOutcome::kBehind) return "its data lies before data read already";
  if (o.status == MemberOutcome::kReadFailed) {
    return o.error != 0 ? std::strerror(o.error) : "the archive ends before its data does";
  }
  return "its data lies past the end of the archive";
}

// What WriteFile prints of the member it wrote, in the old tools' words: true when it is
// written.
bool TellWritten(const Member& member, const MemberOutcome& o) {
  const std::string name(member.Name());
  switch (o.status) {
    case MemberOutcome::kWritten:
      std::printf("File written.\n");
      return true;
    case MemberOutcome::kRefused:
      if (IsOutsideName(o.problem)) std::printf("ERROR: Unsafe file name: %s\n", name.c_str());
      return false;
    case MemberOutcome::kIsArchive:
      std::printf("ERROR: Can't write over the archive: %s\n", name.c_str());
      return false;
    case MemberOutcome::kNotInArchive:
    case MemberOutcome::kReadFailed:
    case MemberOutcome::kBehind:
      // No data: told where its file could have been made, as the old tools opened it first.
      if (o.created) std::printf("ERROR: Can't write file.\n");
      return false;
    case MemberOutcome::kWriteFailed:
      std::printf("ERROR: Can't write file.\n");
      return false;
    case MemberOutcome::kCannotPlace:
      // A folder in its place: no file could be opened there, and nothing is said.
      if (o.error != EISDIR) std::printf("ERROR: Can't write file.\n");
      return false;
    case MemberOutcome::kNoFolder:
    case MemberOutcome::kCannotCreate:
    case MemberOutcome::kKept:
    case MemberOutcome::kSkipped:
    case MemberOutcome::kUnconverted:
      return false;
  }
  return false;
}

// The entry's data, which the caller holds, written by the engine as a member into the
// current folder, no folder made, and told as WriteFile tells it.
BOOL WriteHeld(PZIMOL_INFO pbiInfo, PZIMOL_FILE_LIST pbhEntry, PSZ pszData) {
  Member member;
  EntryToRecord(*pbhEntry, member.record);
  member.held = pszData;
  bool given = false;
  const MemberSource source = [&](Member* next) {
    if (given) return false;
    *next = member;
    given = true;
    return true;
  };
  ExtractPolicy policy;
  policy.root = AT_FDCWD;
  bool written = false;
  ExtractSink sink;
  sink.end = [&written](const Member& m, const MemberOutcome& o) { written = TellWritten(m, o); };
  // The one member's outcome is the sink's.
  static_cast<void>(ExtractMembers(pbiInfo, source, policy, sink));
  return written ? TRUE : FALSE;
}

}  // namespace

void ClassicSink::Begin(const Member& member) {
  const std::string name(member.Name());
  std::printf("Getting File %s\n", name.c_str());
  if (afterGetting_) afterGetting_(member);
}

void ClassicSink::Say(const char* pszWhat, const Member& member, const char* pszWhy) const {
  if (program_ == nullptr) return;
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s %s: %s\n", program_, pszWhat, ShowName(member.Name()).c_str(), pszWhy);
}

void ClassicSink::End(const Member& member, const MemberOutcome& o) {
  const std::string name(member.Name());
  // Besides what the old tools printed, every member not written is told on standard
  // error, with why. The data is read before the file is looked at, whatever becomes of
  // the file.
  const bool read = o.dataInArchive && o.status != MemberOutcome::kReadFailed && o.status != MemberOutcome::kBehind;
  if (!read) {
    std::printf("Error Reading file.\n");
    Say("cannot read", member, ReadFailure(o));
  } else if (gotData_) {
    std::printf("Got Data! \n");
  }
  switch (o.status) {
    case MemberOutcome::kWritten:
      std::printf("File written.\n");
      return;
    case MemberOutcome::kRefused:
      if (IsOutsideName(o.problem)) std::printf("ERROR: Unsafe file name: %s\n", name.c_str());
      Say("cannot create", member, DescribeNameProblem(o.problem));
      return;
    case MemberOutcome::kIsArchive:
      std::printf("ERROR: Can't write over the archive: %s\n", name.c_str());
      Say("cannot create", member, "it is the archive itself");
      return;
    case MemberOutcome::kNoFolder:
      // A folder that is not there fails the open as the name's own.
      Say("cannot create", member, o.folderWhy == FolderResult::kCannotOpen ? std::strerror(o.error) : o.why.c_str());
      return;
    case MemberOutcome::kCannotCreate:
    case MemberOutcome::kCannotPlace:
      Say("cannot create", member, std::strerror(o.error));
      return;
    case MemberOutcome::kNotInArchive:
    case MemberOutcome::kReadFailed:
    case MemberOutcome::kBehind:
      // The old tools opened the member's file first, silently giving up where it could
      // not be, and found no data only then: the line is printed where the file could
      // have been made (though none is left for it).
      if (o.created) {
        std::printf("ERROR: Can't write file.\n");
      } else {
        Say("cannot create", member, std::strerror(o.createError != 0 ? o.createError : EACCES));
      }
      return;
    case MemberOutcome::kWriteFailed:
      std::printf("ERROR: Can't write file.\n");
      Say("cannot write", member, std::strerror(o.error));
      return;
    case MemberOutcome::kKept:
    case MemberOutcome::kSkipped:
    case MemberOutcome::kUnconverted:
      return;
  }
}

}  // namespace zimol

ULONG ExtractAllFiles(PZIMOL_INFO pbiInfo, const char* pszProgram, EXTRACT_MODE eMode, const zimol::ExtractSink* pSink) {
  zimol::ExtractPolicy policy;
  policy.root = AT_FDCWD;
  if (eMode == EXTRACT_MODE::AUTO) policy.workers = zimol::ExtractWorkers();
  if (eMode == EXTRACT_MODE::OVERLAPPED) policy.workers = std::max(3u, zimol::ExtractWorkers());
  PZIMOL_FILE_LIST pNext = pbiInfo->pBegEntry;
  ULONG ulIndex = 0;
  const zimol::MemberSource source = [&](zimol::Member* m) {
    if (pNext == nullptr) return false;
    m->index = ulIndex++;
    EntryToRecord(*pNext, m->record);
    pNext = pNext->pNextNode;
    return true;
  };
  zimol::ClassicSink classic(pszProgram, false);
  return static_cast<ULONG>(zimol::ExtractMembers(pbiInfo, source, policy, pSink != nullptr ? *pSink : classic.Sink()));
}

BOOL WriteFile(PZIMOL_FILE_LIST pbhEntry, PSZ pszData) { return zimol::WriteHeld(nullptr, pbhEntry, pszData); }

BOOL ExtractFile(PZIMOL_INFO pbiInfo, PZIMOL_FILE_LIST pbhEntry, PSZ pszData) {
  return zimol::WriteHeld(pbiInfo, pbhEntry, pszData);
}
