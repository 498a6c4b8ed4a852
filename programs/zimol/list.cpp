// zimol list: the members' stored names in table order, with their sizes (-l), each
// ended by NUL exactly as stored (--null), or the header and the table as one JSON
// object (--json). The table is read as a stream: memory does not grow with the number
// of members.
#include <cinttypes>
#include <cstdio>
#include <string>

#include "opened.h"
#include "commands.h"
#include "options.h"
#include "select.h"

namespace zimol::cli {

namespace {

struct Totals {
  std::uint64_t bytes = 0;
  std::uint64_t members = 0;
};

// The members the selection takes, in table order, each with its name as the commands
// take it (converted from the code page with --charset). A name that does not convert
// is shown as stored, and told once.
class Listed {
 public:
  Listed(PZIMOL_INFO info, const SelectOptions& select, const Charset* charset, const NameTransform* transform,
         bool tell)
      : cursor_(info, Setup(select, charset, transform)), charset_(charset), tell_(tell) {}
  bool Next(Member* m) {
    if (!cursor_.Next(m)) return false;
    if (m->unconverted && tell_) {
      Complain("%s: %s", ShowName(m->Name()).c_str(), cli::Unconverted(*charset_).c_str());
      unconverted_ = true;
    }
    return true;
  }
  const MemberCursor& Cursor() const { return cursor_; }
  bool AnyUnconverted() const { return unconverted_; }

 private:
  static CursorSetup Setup(const SelectOptions& select, const Charset* charset, const NameTransform* transform) {
    CursorSetup setup;
    setup.charset = charset;
    setup.transform = transform;
    setup.select = select;
    return setup;
  }

  MemberCursor cursor_;
  const Charset* charset_;
  bool tell_;
  bool unconverted_ = false;
};

// The sizes summed, by one read of the table ahead of the one that prints.
Totals Sum(PZIMOL_INFO info, const ListOptions& options, const Charset* charset) {
  Totals t;
  Listed listed(info, options.select, charset, nullptr, false);
  Member m;
  while (listed.Next(&m)) {
    t.bytes += m.record.ulSize;
    ++t.members;
  }
  return t;
}

void PrintPlain(PZIMOL_INFO info, Listed& listed, const ListOptions& options, const Charset* charset) {
  // Every size is at most the total, so the total's width fits every line.
  const Totals totals = options.longFormat ? Sum(info, options, charset) : Totals{};
  const int width = options.longFormat ? std::snprintf(nullptr, 0, "%" PRIu64, totals.bytes) : 0;
  Member m;
  while (listed.Next(&m)) {
    const std::string_view stored = m.Name();
    if (options.longFormat) std::printf("%*" PRIu32 "  ", width, static_cast<std::uint32_t>(m.record.ulSize));
    if (options.null) {
      std::fwrite(stored.data(), 1, stored.size(), stdout);
      std::fputc('\0', stdout);
    } else {
      const std::string shown = ShowName(stored);
      std::fwrite(shown.data(), 1, shown.size(), stdout);
      std::fputc('\n', stdout);
    }
  }
  if (options.longFormat) {
    std::printf("%*" PRIu64 "  %" PRIu64 " %s\n", width, totals.bytes, totals.members,
                totals.members == 1 ? "member" : "members");
  }
}

void PrintJson(PZIMOL_INFO info, Listed& listed) {
  std::string out = "{" + JsonHeaderFields(info) + ",\"members\":[";
  std::fwrite(out.data(), 1, out.size(), stdout);
  Member m;
  bool first = true;
  while (listed.Next(&m)) {
    const std::string_view stored = m.Stored();
    std::string member = first ? "{" : ",{";
    first = false;
    member += JsonNameFields("name", m.Name(), stored);
    member += ",\"offset\":" + std::to_string(m.record.ulOffset);
    member += ",\"size\":" + std::to_string(m.record.ulSize) + "}";
    std::fwrite(member.data(), 1, member.size(), stdout);
  }
  std::fputs("]}\n", stdout);
}

}  // namespace

int RunList(const ListOptions& options, const CommonOptions&) {
  OpenStatus status = OpenStatus::kCannotOpen;
  std::unique_ptr<Charset> charset;
  if (!OpenCharsetOrSay(options.charset, &charset)) return kExitUsage;
  NameTransform transform;
  if (!OpenTransformOrSay(options.transforms, &transform)) return kExitUsage;
  const ArchivePtr archive = OpenArchiveOrSay(options.archive, &status, true);
  if (!archive) return kExitUsage;

  // The table is listed as far as the file holds it.
  Listed listed(archive.get(), options.select, charset.get(), &transform, true);
  if (options.json) {
    PrintJson(archive.get(), listed);
  } else {
    PrintPlain(archive.get(), listed, options, charset.get());
  }

  int result = listed.AnyUnconverted() ? kExitFailed : kExitOk;
  if (SaidMissing(listed.Cursor().Missing())) result = kExitFailed;
  if (const TableEnd end = listed.Cursor().End(); !end.Complete()) {
    SayTableCutShort(options.archive, end);
    result = kExitFailed;
  }
  return FlushStandardOutput() ? result : kExitFailed;
}

// list's options and words on the command line, and the run bound to them.
Command ListCommand(CLI::App& cmd) {
  const auto list = std::make_shared<ListOptions>();
  cmd.description("List the members, one stored name a line, in table order");
  cmd.add_flag("-l", list->longFormat, "Each member's size before its name, and a total line");
  cmd.add_flag("--json", list->json, "The header and the members as one JSON object");
  cmd.add_flag("-0,--null", list->null, "Each stored name exactly as it is, ended by NUL, for scripts");
  AddSelection(&cmd, &list->select, "members to list");
  AddTransform(&cmd, &list->transforms, "the names shown");
  AddCharset(&cmd, &list->charset);
  cmd.footer("Examples:\n  zimol list -l game.zim\n  zimol list --wildcards game.zim 'docs/*.txt'\n  zimol list -0 game.zim | xargs -0 ls -l\n  cat game.zim | zimol list -");
  cmd.add_option("ARCHIVE", list->archive, "The archive (- for standard input)")->required();
  cmd.add_option("MEMBER", list->select.members, "Members or folders to list (default: all)");
  cmd.get_option("-l")->excludes("--json");
  cmd.get_option("--null")->excludes("--json");
  return [list](const CommonOptions& common) { return RunList(*list, common); };
}

}  // namespace zimol::cli
