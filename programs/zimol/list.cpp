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

// The sizes summed, by one read of the table ahead of the one that prints.
Totals Sum(PZIMOL_INFO info) {
  Totals t;
  TableReader table(info);
  ZIMOL_HEADER r;
  while (table.Next(&r)) {
    t.bytes += r.ulSize;
    ++t.members;
  }
  return t;
}

void PrintPlain(PZIMOL_INFO info, TableReader& table, const ListOptions& options) {
  // Every size is at most the total, so the total's width fits every line.
  const Totals totals = options.longFormat ? Sum(info) : Totals{};
  const int width = options.longFormat ? std::snprintf(nullptr, 0, "%" PRIu64, totals.bytes) : 0;
  ZIMOL_HEADER r;
  while (table.Next(&r)) {
    const std::string_view stored = StoredName(r);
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
    std::printf("%*" PRIu64 "  %" PRIu64 " %s\n", width, totals.bytes, std::uint64_t{table.Read()},
                table.Read() == 1 ? "member" : "members");
  }
}

void PrintJson(PZIMOL_INFO info, TableReader& table) {
  std::string out = "{\"name\":" + JsonString(FieldText(info->szArchiveName));
  out += ",\"version\":" + std::to_string(info->usArchiveVersion);
  out += ",\"product_number\":" + std::to_string(info->usProductNumber);
  out += ",\"product_name\":" + JsonString(FieldText(info->szProductName));
  out += ",\"description\":" + JsonString(FieldText(info->szArchiveDesc));
  out += ",\"members\":[";
  std::fwrite(out.data(), 1, out.size(), stdout);
  ZIMOL_HEADER r;
  while (table.Next(&r)) {
    const std::string_view stored = StoredName(r);
    std::string member = table.Read() == 1 ? "{" : ",{";
    member += "\"name\":" + JsonString(stored);
    if (!IsValidUtf8(stored)) member += ",\"name_hex\":\"" + Hex(stored) + "\"";
    member += ",\"offset\":" + std::to_string(r.ulOffset);
    member += ",\"size\":" + std::to_string(r.ulSize) + "}";
    std::fwrite(member.data(), 1, member.size(), stdout);
  }
  std::fputs("]}\n", stdout);
}

}  // namespace

int RunList(const ListOptions& options, const CommonOptions&) {
  OpenStatus status = OpenStatus::kCannotOpen;
  const ArchivePtr archive = OpenArchiveOrSay(options.archive, &status, true);
  if (!archive) return kExitUsage;

  // The table is listed as far as the file holds it.
  TableReader table(archive.get());
  if (options.json) {
    PrintJson(archive.get(), table);
  } else {
    PrintPlain(archive.get(), table, options);
  }

  int result = kExitOk;
  if (!table.Complete()) {
    Complain("%s: the file table is cut short: %" PRIu32 " of %" PRIu32 " members", ShowName(options.archive).c_str(),
             static_cast<std::uint32_t>(table.Read()), static_cast<std::uint32_t>(archive->ulFiles));
    result = kExitFailed;
  }
  return FlushStandardOutput() ? result : kExitFailed;
}

}  // namespace zimol::cli
