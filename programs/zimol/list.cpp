// zimol list: the members' stored names in table order, with their sizes (-l), each
// ended by NUL exactly as stored (--null), or the header and the table as one JSON
// object (--json). The table is read as a stream: memory does not grow with the number
// of members.
#include <cinttypes>
#include <cstdio>
#include <string>

#include "archive.h"
#include "commands.h"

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
  Listed(PZIMOL_INFO info, const SelectOptions& select, const Charset* charset, bool tell)
      : table_(info), selection_(select), charset_(charset), tell_(tell) {}
  bool Next(ZIMOL_HEADER* r, std::string* name) {
    while (table_.Next(r)) {
      const bool converted = charset_ == nullptr || charset_->ToUtf8(StoredName(*r), name);
      if (charset_ == nullptr || !converted) name->assign(StoredName(*r));
      if (!selection_.Take(*name)) continue;
      if (!converted && tell_) {
        Complain("%s: %s", ShowName(*name).c_str(), cli::Unconverted(*charset_).c_str());
        unconverted_ = true;
      }
      return true;
    }
    return false;
  }
  const TableReader& Table() const { return table_; }
  const Selection& Taken() const { return selection_; }
  bool AnyUnconverted() const { return unconverted_; }

 private:
  TableReader table_;
  Selection selection_;
  const Charset* charset_;
  bool tell_;
  bool unconverted_ = false;
};

// The sizes summed, by one read of the table ahead of the one that prints.
Totals Sum(PZIMOL_INFO info, const ListOptions& options, const Charset* charset) {
  Totals t;
  Listed listed(info, options.select, charset, false);
  ZIMOL_HEADER r;
  std::string name;
  while (listed.Next(&r, &name)) {
    t.bytes += r.ulSize;
    ++t.members;
  }
  return t;
}

void PrintPlain(PZIMOL_INFO info, Listed& listed, const ListOptions& options, const Charset* charset) {
  // Every size is at most the total, so the total's width fits every line.
  const Totals totals = options.longFormat ? Sum(info, options, charset) : Totals{};
  const int width = options.longFormat ? std::snprintf(nullptr, 0, "%" PRIu64, totals.bytes) : 0;
  ZIMOL_HEADER r;
  std::string name;
  while (listed.Next(&r, &name)) {
    const std::string_view stored = name;
    if (options.longFormat) std::printf("%*" PRIu32 "  ", width, static_cast<std::uint32_t>(r.ulSize));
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
  ZIMOL_HEADER r;
  std::string name;
  bool first = true;
  while (listed.Next(&r, &name)) {
    const std::string_view stored = StoredName(r);
    std::string member = first ? "{" : ",{";
    first = false;
    member += JsonNameFields("name", name, stored);
    member += ",\"offset\":" + std::to_string(r.ulOffset);
    member += ",\"size\":" + std::to_string(r.ulSize) + "}";
    std::fwrite(member.data(), 1, member.size(), stdout);
  }
  std::fputs("]}\n", stdout);
}

}  // namespace

int RunList(const ListOptions& options, const CommonOptions&) {
  OpenStatus status = OpenStatus::kCannotOpen;
  std::unique_ptr<Charset> charset;
  if (!OpenCharsetOrSay(options.charset, &charset)) return kExitUsage;
  const ArchivePtr archive = OpenArchiveOrSay(options.archive, &status, true);
  if (!archive) return kExitUsage;

  // The table is listed as far as the file holds it.
  Listed listed(archive.get(), options.select, charset.get(), true);
  if (options.json) {
    PrintJson(archive.get(), listed);
  } else {
    PrintPlain(archive.get(), listed, options, charset.get());
  }

  int result = listed.AnyUnconverted() ? kExitFailed : kExitOk;
  const TableReader& table = listed.Table();
  for (const std::string& name : listed.Taken().Missing()) {
    Complain("%s: not in the archive", ShowName(name).c_str());
    result = kExitFailed;
  }
  if (!table.Complete()) {
    Complain("%s: the file table is cut short: %" PRIu32 " of %" PRIu32 " members", ShowName(options.archive).c_str(),
             static_cast<std::uint32_t>(table.Read()), static_cast<std::uint32_t>(archive->ulFiles));
    result = kExitFailed;
  }
  return FlushStandardOutput() ? result : kExitFailed;
}

}  // namespace zimol::cli
