// zimol delete: members taken out of an archive, as one new archive made of the rest
// (update.h). With "-" it is a filter: the archive from standard input, the result to
// standard output.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "opened.h"
#include "commands.h"
#include "fileio.h"
#include "member_names.h"
#include "options.h"
#include "packing.h"
#include "select.h"
#include "update.h"
#include "zimol.h"

namespace zimol::cli {

namespace {

// The archive as it is, every byte, to standard output: false after saying why not.
bool PassOn(PZIMOL_INFO info) {
  const CopyBuffer buf;
  const CopyResult r = CopyArchive(info, STDOUT_FILENO, buf);
  if (r.ok()) return true;
  if (r.status == CopyResult::kWriteError) {
    Complain("cannot write standard output: %s", std::strerror(r.error));
  } else {
    Complain("cannot read -: %s", r.error != 0 ? std::strerror(r.error) : "it ends before its data does");
  }
  return false;
}

}  // namespace

int RunDelete(const DeleteOptions& options, const CommonOptions& common) {
  // "-" is a filter, as tar's --delete -f - is: the archive from standard input, the
  // result to standard output, byte for byte what delete of the same file leaves.
  const bool filter = options.archive == "-";
  if (RefusedTerminal(options.archive)) return kExitUsage;
  std::unique_ptr<Charset> charset;
  if (!OpenCharsetOrSay(options.charset, &charset)) return kExitUsage;
  const ArchivePtr archive = OpenEarlier(options.archive);
  if (!archive) return kExitUsage;
  // A stream is read once, and the data goes out in table order: where it does not come
  // in that order, the whole stream is kept first.
  if (IsStream(archive.get()) && !DataInTableOrder(archive.get()) && !KeepWholeStream(archive.get())) {
    if (!SaidCannotKeep(archive.get(), "the archive")) {
      Complain("cannot read %s: %s", ShowName(options.archive).c_str(), std::strerror(errno));
    }
    return kExitUsage;
  }
  std::uint64_t taken = 0;
  // The members the MEMBERs take are those taken out.
  const auto keep = [&](const zimol::Member& m, bool out, Carried::Pass pass) {
    if (!out) return true;
    if (pass == Carried::Pass::kCount) {
      ++taken;
    } else if (pass == Carried::Pass::kCarry && options.verbose) {
      // Standard output holds the archive, with "-": the names go to standard error.
      if (filter) Complain("%s", ShowName(m.Name()).c_str());
      else PrintLine(ShowName(m.Name()));
    }
    return false;
  };
  Carried carried(archive.get(), charset.get(), options.select, keep);
  if (!carried.Count(options.archive)) {
    Complain("%s: not written", ShowName(options.archive).c_str());
    return kExitFailed;
  }
  bool failed = false;
  if (SaidMissing(carried.Missing())) failed = true;
  // Nothing to take out: the archive stays as it is, and a filter passes it on so.
  if (taken == 0) {
    if (filter && !PassOn(archive.get())) return kExitFailed;
    return failed ? kExitFailed : kExitOk;
  }
  if (carried.Count() == 0) {
    Complain("%s: no member would be left, and an archive of none is no archive: not written",
             ShowName(options.archive).c_str());
    return kExitFailed;
  }
  const int status = Rebuild(options.archive, archive.get(), options.header, carried, MemberList(), {}, false, common);
  return status != kExitOk ? status : failed ? kExitFailed : kExitOk;
}

// delete's options and words on the command line, and the run bound to them.
Command DeleteCommand(CLI::App& cmd) {
  const auto remove = std::make_shared<DeleteOptions>();
  cmd.description("Take members out of an archive, as one new archive");
  AddMatching(&cmd, &remove->select);
  AddCharset(&cmd, &remove->charset);
  AddHeader(&cmd, &remove->header);
  cmd.add_flag("-v", remove->verbose, "Name each member taken out on standard output");
  cmd.footer("Examples:\n  zimol delete game.zim maps/old\n  zimol delete --wildcards game.zim '*.bak'");
  cmd.add_option("ARCHIVE", remove->archive, "The archive")->required();
  cmd.add_option("MEMBER", remove->select.members, "Members or folders to take out")->required();
  return [remove](const CommonOptions& common) { return RunDelete(*remove, common); };
}

}  // namespace zimol::cli
