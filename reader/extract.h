// Extracting a whole archive as zimolr and test do, on the one extraction engine: for
// every entry in table order "Getting File %s\n", then what the old tools printed for
// it, byte for byte. The files left behind are the loop's, except that no file is ever
// written through a link or left partial (see extract_engine.h); nothing is created
// outside the current folder, and no folder is made.
//
// Here too, on the same engine, WriteFile and ExtractFile (declared in zimol_list.h): an
// entry's data that the caller holds, written as a member.
#pragma once

#include <functional>
#include <utility>

#include "extract_engine.h"
#include "zimol_list.h"

#include "platform_names_begin.h"

namespace zimol {

// The old tools' lines for each member, and on standard error a line for each reason a
// member was not written: "PROGRAM: cannot read NAME: REASON", "PROGRAM: cannot create
// NAME: REASON", "PROGRAM: cannot write NAME: REASON".
class ClassicSink {
 public:
  // bGotData: "Got Data! \n" for each member whose data was read, as test prints it.
  // afterGetting: what a client prints of its own right after "Getting File".
  ClassicSink(const char* pszProgram, bool bGotData, std::function<void(const Member&)> afterGetting = {})
      : program_(pszProgram), gotData_(bGotData), afterGetting_(std::move(afterGetting)) {}
  void Begin(const Member& member);
  void End(const Member& member, const MemberOutcome& outcome);
  // The engine's sink, on this object.
  ExtractSink Sink() {
    return {[this](const Member& m) { Begin(m); }, [this](const Member& m, const MemberOutcome& o) { End(m, o); }};
  }

 private:
  void Say(const char* pszWhat, const Member& member, const char* pszWhy) const;
  const char* program_;
  bool gotData_;
  std::function<void(const Member&)> afterGetting_;
};

}  // namespace zimol

enum class EXTRACT_MODE {
  AUTO,           // members copied ahead by workers, where processors are to spare
  ONE_AT_A_TIME,  // every member copied by this thread in its turn
  OVERLAPPED,     // members copied ahead by workers, on any machine
};

// Extracts every entry of the open archive in table order, as zimolr does, printing
// through sink (zimolr's own lines when it is null, naming pszProgram on standard
// error). Returns the number of entries not written.
ULONG ExtractAllFiles(PZIMOL_INFO pbiInfo, const char* pszProgram = nullptr,
                      EXTRACT_MODE eMode = EXTRACT_MODE::AUTO, const zimol::ExtractSink* pSink = nullptr);

#include "platform_names_end.h"
