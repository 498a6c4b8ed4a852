/*
 * Builds an archive from a linked list of input names and prints each step to standard output. The
 * byte copying, table layout and finish are left to the writer behind the handle; the code here
 * turns names into its inputs, picks a worker count, and supplies the callbacks that print what it
 * reports. Control passes from opening, which sizes the table and fills the header fields, through
 * packing, where a report object prints and counts outcomes, to closing, which runs the finish
 * with the printing sink. The handle carries the state between these calls, and closing ends its
 * use.
 */
#include "builder.h"

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string_view>
#include <vector>

#include "archive_writer.h"

namespace {

// What ArchiveFile prints for an input's outcome.
void PrintOutcome(const char* szFileName, const zimol::PackOutcome& outcome) {
  switch (outcome.status) {
    case zimol::PackOutcome::kAdded: {
      // As printf("File Name: %s\n     Size: %lu\n") prints them, a line a file of a long
      // list: put together here, without parsing a format each time, and handed to the
      // stream in one call.
      static constexpr std::string_view kName = "File Name: ";
      static constexpr std::string_view kSize = "\n     Size: ";
      // An added outcome must carry an entry here, so the writer has to be one that keeps entries:
      // after WriteRecordsAsPlaced the pointer would be null.
      const char* pszName = outcome.entry->szFileName;
      // The count stops at the end of the field, so a name that fills it with no terminating zero
      // is not read past.
      const std::size_t cchName = ::strnlen(pszName, sizeof outcome.entry->szFileName);
      // The 24 spare bytes hold the digits, at most 20 for a 64-bit number, and the newline. For
      // "a.txt" of 16 bytes the line takes 11 + 5 + 12 + 2 + 1 = 31 bytes.
      char line[kName.size() + sizeof outcome.entry->szFileName + kSize.size() + 24];
      char* p = std::copy(kName.begin(), kName.end(), line);
      p = std::copy(pszName, pszName + cchName, p);
      p = std::copy(kSize.begin(), kSize.end(), p);
      // The limit stops one byte short of the buffer's end, which keeps room for the newline.
      p = std::to_chars(p, line + sizeof line - 1, static_cast<unsigned long>(outcome.entry->ulSize)).ptr;
      *p++ = '\n';
      std::fwrite(line, 1, static_cast<std::size_t>(p - line), stdout);
      break;
    }
    case zimol::PackOutcome::kCannotOpen:
      std::printf("Unable to open file: %s\n", szFileName);
      break;
    case zimol::PackOutcome::kIsArchive:
      std::printf("File is the archive itself, left out: %s\n", szFileName);
      break;
    case zimol::PackOutcome::kTooLarge:
      std::printf("File too large for archive: %s\n", szFileName);
      break;
    case zimol::PackOutcome::kNoMemory:
      std::printf("Not enough memory for file: %s\n", szFileName);
      break;
    case zimol::PackOutcome::kShortRead:  // left out without a message
      break;
  }
}

// The outcomes of a whole list, printed as ArchiveFile prints them, with the files left
// out counted; a short read is also told on standard error when a program is named.
class ListReport {
 public:
  ListReport(const std::vector<zimol::PackInput>& inputs, const char* pszProgram)
      : inputs_(inputs), program_(pszProgram) {}

  void operator()(std::size_t i, const zimol::PackOutcome& outcome) {
    PrintOutcome(inputs_[i].path, outcome);
    if (outcome.status == zimol::PackOutcome::kAdded) return;
    ++leftOut_;
    if (outcome.status == zimol::PackOutcome::kShortRead && program_ != nullptr) {
      // An error of zero means that no read failed but the file ended early, so there is no errno
      // text to show.
      const char* reason =
          outcome.error != 0 ? std::strerror(outcome.error) : "yields fewer bytes than its size, left out";
      std::fprintf(stderr, "%s: %s: %s\n", program_, inputs_[i].path, reason);
    }
  }
  ULONG LeftOut() const { return leftOut_; }

 private:
  // Held by reference: the list must outlive the report and keep its order, since outcomes name
  // their input by index.
  const std::vector<zimol::PackInput>& inputs_;
  const char* program_;
  ULONG leftOut_ = 0;
};

// What CloseArchiveForWrite prints at each step of the finish.
void SayTotal(const ZIMOL_INFO& info) { std::printf("    Total Files: %lu\n", static_cast<unsigned long>(info.ulFiles)); }

void SayHeader(const ZIMOL_INFO& info, bool bWritten) {
  if (!bWritten) {
    std::printf("ERROR: Can't write file header: %i.\n", StreamError(info.fpZimolFile));
    return;
  }
  std::printf("File Header written.\n");
  PrintArchiveInfo(info.szArchiveName, info.usArchiveVersion, info.usProductNumber, info.ulFiles, info.szProductName,
                   info.szArchiveDesc);
}

void SayUnwritten(const ZIMOL_INFO& info, const ZIMOL_FILE_LIST&) {
  std::printf("   ERROR writting File Header node: %i.\n", StreamError(info.fpZimolFile));
}

// The values are matched by position to atHeader, header and unwritten, so their order must follow
// FinishSink.
constexpr zimol::FinishSink kPrintedFinish{SayTotal, SayHeader, SayUnwritten};

}  // namespace

PZIMOL_INFO OpenArchiveForWrite(const char* szFileName) {
  // Counted before the archive is created, because the room for the table is reserved ahead of the
  // data.
  std::uint64_t ullNames = 0;
  for (PFILE_LIST p = pBegFileList; p != nullptr; p = p->pNextNode) ++ullNames;
  const PZIMOL_INFO pbiInfo = zimol::CreateArchive(szFileName, ullNames);
  if (pbiInfo == nullptr) return nullptr;
  pbiInfo->ulFiles = 0;
  pbiInfo->usArchiveVersion = g_usArchiveVersion;
  pbiInfo->usProductNumber = g_usProductNumber;
  CopyField(pbiInfo->szArchiveName, g_szArchiveName);
  CopyField(pbiInfo->szProductName, g_szProductName);
  CopyField(pbiInfo->szArchiveDesc, g_szArchiveDesc);
  return pbiInfo;
}

BOOL ArchiveFile(PZIMOL_INFO pbiInfo, const char* szFileName) {
  const std::vector<zimol::PackInput> inputs{{szFileName, szFileName}};
  ListReport report(inputs, nullptr);
  // The report is passed by reference because std::function copies its target: a copy would do the
  // counting and LeftOut would stay 0 here. The handle must still have its writer, as WriterOf
  // gives null for any other.
  zimol::WriterOf(pbiInfo)->Pack(pbiInfo, inputs, 0, std::ref(report));
  return report.LeftOut() == 0 ? TRUE : FALSE;
}

ULONG ArchiveAllFiles(PZIMOL_INFO pbiInfo, PFILE_LIST pBegFileList, const char* pszProgram, PACK_MODE eMode) {
  std::vector<zimol::PackInput> inputs;
  std::size_t cNames = 0;
  for (PFILE_LIST p = pBegFileList; p != nullptr; p = p->pNextNode) ++cNames;
  inputs.reserve(cNames);
  // The one string serves as both stored name and path; the nodes must live until Pack returns, as
  // only pointers are kept.
  for (PFILE_LIST p = pBegFileList; p != nullptr; p = p->pNextNode) inputs.push_back({p->szFileName, p->szFileName});
  // Zero workers stands for ONE_AT_A_TIME. OVERLAPPED takes the maximum of 7 even on one
  // processor, where AUTO may come to none.
  unsigned workers = 0;
  if (eMode == PACK_MODE::OVERLAPPED) workers = zimol::kMaxPackWorkers;
  if (eMode == PACK_MODE::AUTO) workers = zimol::PackWorkers();
  ListReport report(inputs, pszProgram);
  zimol::WriterOf(pbiInfo)->Pack(pbiInfo, inputs, workers, std::ref(report));
  return report.LeftOut();
}

BOOL WriteFileHeader(PZIMOL_INFO pbiInfo) {
  const bool bWritten = zimol::PutHeader(pbiInfo->fpZimolFile, *pbiInfo);
  SayHeader(*pbiInfo, bWritten);
  return bWritten ? TRUE : FALSE;
}

BOOL WriteHeader(PZIMOL_INFO pbiInfo, PZIMOL_FILE_LIST pCurEntry) {
  const bool bWritten = zimol::PutRecord(pbiInfo->fpZimolFile, *pCurEntry);
  if (!bWritten) SayUnwritten(*pbiInfo, *pCurEntry);
  return bWritten ? TRUE : FALSE;
}

BOOL CloseArchiveForWrite(PZIMOL_INFO pbiInfo) {
  std::printf("Writting Archive... \n");
  if (pbiInfo == nullptr) return FALSE;
  const int err = zimol::FinishArchive(pbiInfo, kPrintedFinish);
  if (err != 0) {
    std::printf("ERROR: Can't write archive.\n");
    // Set after the message, since printf may itself change errno.
    errno = err;
    return FALSE;
  }
  return TRUE;
}
