/*
 * Turns the user's -o lists into the arguments a FUSE session is made from. TakeMountWords cuts
 * each list at its unescaped commas, keeps the owner numbers apart and gathers what is left;
 * SessionWords then sets those lists between the mount's own options. Options keep their escapes
 * as given, and only the archive path is escaped here.
 */
#include "mount_options.h"

#include <cstdint>

#include "mount_table.h"

namespace zimol::mount {

std::optional<std::uint32_t> IdNumber(std::string_view text) {
  // At most ten digits keep the sum far below what 64 bits hold, so the range check after the loop
  // sees the true number.
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::uint64_t n = 0;
  for (const char c : text) n = n * 10 + static_cast<unsigned>(c - '0');
  if (n >= UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

std::string OptionValue(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == ',' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

MountWords TakeMountWords(const std::vector<std::string>& given) {
  MountWords words;
  for (const std::string& list : given) {
    std::string rest;
    std::size_t start = 0;
    // The bound includes size(): after a trailing comma one more, empty option is taken, and then
    // start passes the end.
    while (start <= list.size()) {
      std::size_t end = start;
      while (end < list.size() && list[end] != ',') end += list[end] == '\\' && end + 1 < list.size() ? 2 : 1;
      const std::string_view option = std::string_view(list).substr(start, end - start);
      const bool isUid = option.rfind("uid=", 0) == 0;
      if (isUid || option.rfind("gid=", 0) == 0) {
        const std::optional<std::uint32_t> id = IdNumber(option.substr(4));
        if (!id) {
          MountWords bad;
          bad.bad = isUid ? MountWords::kBadUid : MountWords::kBadGid;
          bad.badValue.assign(option.substr(4));
          return bad;
        }
        (isUid ? words.uid : words.gid) = *id;
      } else {
        if (!rest.empty()) rest += ',';
        rest += option;
      }
      start = end + 1;
    }
    // A list such as "uid=5,gid=6" leaves nothing, and no empty list is passed on.
    if (!rest.empty()) words.lists.push_back(std::move(rest));
  }
  return words;
}

std::vector<std::string> SessionWords(const std::string& archive, const std::vector<std::string>& lists) {
  std::vector<std::string> words{"zimol", "-o", "fsname=" + OptionValue(archive)};
  for (const std::string& o : lists) {
    words.push_back("-o");
    words.push_back(o);
  }
  words.push_back("-o");
  words.push_back(std::string("ro,default_permissions,subtype=") + kSubtype);
  return words;
}

}  // namespace zimol::mount
