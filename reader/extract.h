// Extracting a whole archive, as zimolr does: for every entry in table order it prints
// "Getting File %s\n", then what ReadFileFromArchive and ExtractFile print for it, and
// leaves the same files behind as that loop does. The members are streamed from the
// archive to their files through a bounded buffer: none is held whole in memory.
#pragma once

#include "fileio.h"
#include "threads.h"
#include "zimol_list.h"

enum class EXTRACT_MODE {
  AUTO,           // parts of a large member copied at once, where processors are to spare
  ONE_AT_A_TIME,  // every byte copied by this thread
  OVERLAPPED,     // parts of every member but the smallest copied at once, by workers
};

// Extracts every entry of the open archive, each in its turn: a member's file is created
// only once every earlier member is done. Returns the number of entries not written.
// With pszProgram, a member whose file cannot be created also gets
// "PROGRAM: cannot create NAME: REASON" on standard error.
ULONG ExtractAllFiles(PZIMOL_INFO pbiInfo, const char* pszProgram = nullptr,
                      EXTRACT_MODE eMode = EXTRACT_MODE::AUTO);

namespace zimol {

// The copying of ExtractAllFiles, for a program that chooses its own files and words:
// a member of at least 8 MiB goes in 4 MiB parts, copied at once by up to three workers
// and the calling thread, when processors are to spare and the file is a regular one;
// any other member goes front to back through the calling thread's buffer. Nothing is
// printed.
class MemberCopier {
 public:
  // Members of at least this size are the ones copied in parts.
  static constexpr std::uint64_t kLargeMember = std::uint64_t{8} << 20;

  // Plans the workers for the archive's members, and starts them.
  explicit MemberCopier(PZIMOL_INFO pbiInfo, EXTRACT_MODE eMode = EXTRACT_MODE::AUTO);

  // Copies the member's data into fd, which stands at its start: kShortRead, with
  // nothing copied, when the archive does not hold it whole.
  CopyResult CopyToFile(PZIMOL_FILE_LIST pEntry, int fd);
  // The calling thread's buffer, for copies of its own.
  const CopyBuffer& Buffer() const { return pool_.Buffer(); }

  struct Plan {
    unsigned workers = 0;
    std::uint64_t parallelMin = 0;
    std::uint64_t partSize = 0;
  };

 private:
  PZIMOL_INFO info_;
  Plan plan_;
  WorkerPool pool_;
};

}  // namespace zimol
