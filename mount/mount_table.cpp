/*
 * Tells whether a zimol mount stands at a path by reading the kernel's mount table as text.
 * IsZimolMount loads the table and IsZimolMountIn searches it line by line, undoing the escapes of
 * a mount point before comparing. The comparison is of exact strings, so the path must come in the
 * form AbsolutePath gives.
 */
#include "mount_table.h"

#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

namespace zimol::mount {

std::string Unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && text.size() - i >= 4) {
      const auto d = [&](std::size_t k) { return text[i + k] - '0'; };
      // A first digit of at most 3 keeps the value within one byte: \040 gives 0*64 + 4*8 + 0 =
      // 32, a blank, while \400 stays as written.
      if (d(1) >= 0 && d(1) <= 3 && d(2) >= 0 && d(2) <= 7 && d(3) >= 0 && d(3) <= 7) {
        out += static_cast<char>(d(1) * 64 + d(2) * 8 + d(3));
        i += 3;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

bool IsZimolMountIn(std::string_view mountinfo, const std::string& where) {
  const std::string type = std::string("fuse.") + kSubtype;
  while (!mountinfo.empty()) {
    const std::size_t end = mountinfo.find('\n');
    const std::string_view line = mountinfo.substr(0, end);
    mountinfo.remove_prefix(end == std::string_view::npos ? mountinfo.size() : end + 1);
    // ID PARENT MAJ:MIN ROOT POINT OPTIONS [FIELDS...] - TYPE SOURCE SUPER
    std::vector<std::string_view> f;
    std::string_view rest = line;
    while (!rest.empty()) {
      const std::size_t sp = rest.find(' ');
      f.push_back(rest.substr(0, sp));
      if (sp == std::string_view::npos) break;
      rest.remove_prefix(sp + 1);
    }
    if (f.size() < 7) continue;
    // The optional fields vary in number, so the type is found from the lone "-" after them, not
    // at a fixed position.
    std::size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (dash + 1 >= f.size()) continue;
    if (f[dash + 1] == type && Unescape(f[4]) == where) return true;
  }
  return false;
}

bool IsZimolMount(const std::string& where) {
  std::ifstream in("/proc/self/mountinfo");
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return IsZimolMountIn(text, where);
}

std::string AbsolutePath(const std::string& p) {
  std::string path = p;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
  char resolved[PATH_MAX];
  if (::realpath(folder.c_str(), resolved) == nullptr) return p;
  std::string out = resolved;
  // Nothing to append: "/" has an empty leaf, and "dir/." is the folder itself.
  if (leaf.empty() || leaf == ".") return out;
  if (out.back() != '/') out += '/';
  return out + leaf;
}

}  // namespace zimol::mount
