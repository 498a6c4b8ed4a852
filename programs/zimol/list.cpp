// zimol list: the members' stored names in table order, with their sizes (-l), or the
// header and the table as one JSON object (--json).
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "archive.h"
#include "commands.h"

namespace zimol::cli {

namespace {

void PrintPlain(PZIMOL_INFO pbiInfo, bool longFormat, bool terminal) {
  std::uint64_t total = 0;
  std::uint64_t count = 0;
  for (PZIMOL_FILE_LIST p = pbiInfo->pBegEntry; p != nullptr; p = p->pNextNode) {
    total += p->ulSize;
    ++count;
  }
  // Every size is at most the total, so the total's width fits every line.
  const int width = longFormat ? std::snprintf(nullptr, 0, "%" PRIu64, total) : 0;
  for (PZIMOL_FILE_LIST p = pbiInfo->pBegEntry; p != nullptr; p = p->pNextNode) {
    const std::string_view stored = FieldText(p->szFileName);
    const std::string name = terminal ? ForTerminal(stored) : std::string(stored);
    if (longFormat) std::printf("%*" PRIu32 "  ", width, static_cast<std::uint32_t>(p->ulSize));
    std::fwrite(name.data(), 1, name.size(), stdout);
    std::fputc('\n', stdout);
  }
  if (longFormat) {
    std::printf("%*" PRIu64 "  %" PRIu64 " %s\n", width, total, count, count == 1 ? "member" : "members");
  }
}

void PrintJson(PZIMOL_INFO pbiInfo) {
  std::string out = "{\"name\":" + JsonString(FieldText(pbiInfo->szArchiveName));
  out += ",\"version\":" + std::to_string(pbiInfo->usArchiveVersion);
  out += ",\"product_number\":" + std::to_string(pbiInfo->usProductNumber);
  out += ",\"product_name\":" + JsonString(FieldText(pbiInfo->szProductName));
  out += ",\"description\":" + JsonString(FieldText(pbiInfo->szArchiveDesc));
  out += ",\"members\":[";
  std::fwrite(out.data(), 1, out.size(), stdout);
  bool first = true;
  for (PZIMOL_FILE_LIST p = pbiInfo->pBegEntry; p != nullptr; p = p->pNextNode) {
    const std::string_view stored = FieldText(p->szFileName);
    std::string member = first ? "{" : ",{";
    first = false;
    member += "\"name\":" + JsonString(stored);
    if (!IsValidUtf8(stored)) member += ",\"name_hex\":\"" + Hex(stored) + "\"";
    member += ",\"offset\":" + std::to_string(p->ulOffset);
    member += ",\"size\":" + std::to_string(p->ulSize) + "}";
    std::fwrite(member.data(), 1, member.size(), stdout);
  }
  std::fputs("]}\n", stdout);
}

}  // namespace

int RunList(const ListOptions& options, const CommonOptions&) {
  OpenStatus status = OpenStatus::kCannotOpen;
  const ArchivePtr archive = OpenHeader(options.archive, &status);
  if (!archive) return kExitUsage;
  const char* path = options.archive.c_str();
  if (status == OpenStatus::kNoMembers) {
    Complain("%s: not a ZIMOL archive: the header counts no members", path);
    return kExitUsage;
  }
  BufferStandardOutput();

  // The table is listed as far as the file holds it.
  int streamError = 0;
  const bool complete = LoadTable(archive.get(), &streamError);

  if (options.json) {
    PrintJson(archive.get());
  } else {
    PrintPlain(archive.get(), options.longFormat, ::isatty(STDOUT_FILENO) == 1);
  }

  int result = kExitOk;
  if (!complete) {
    ULONG loaded = 0;
    for (PZIMOL_FILE_LIST p = archive->pBegEntry; p != nullptr; p = p->pNextNode) ++loaded;
    Complain("%s: the file table is cut short: %" PRIu32 " of %" PRIu32 " members", path,
             static_cast<std::uint32_t>(loaded), static_cast<std::uint32_t>(archive->ulFiles));
    result = kExitFailed;
  }
  return FlushStandardOutput() ? result : kExitFailed;
}

}  // namespace zimol::cli
