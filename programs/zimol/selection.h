// Which members a command takes: the one rule for `list`, `extract` and `delete`, and for
// `--exclude` in `create` and `append`. Names are compared by the paths they extract to
// (see member_names.h), so "/" and "\" alike separate folders.
//   - no MEMBER: every member;
//   - a MEMBER names a member, or a folder and so everything under it;
//   - with --wildcards a MEMBER is an fnmatch(3) pattern ("*" matches "/" too), which
//     takes a member when it matches its path or a folder above it;
//   - an --exclude PATTERN leaves out what it matches anywhere in the path: the whole
//     path, a folder, a last component, or any run of components ("*.o", "build", "a/b").
// A MEMBER that takes nothing is an error once the rest is done, as with tar.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zimol::cli {

struct SelectOptions {
  std::vector<std::string> members;   // MEMBER...
  std::vector<std::string> excludes;  // --exclude PATTERN...
  bool wildcards = false;             // --wildcards
};

class Selection {
 public:
  explicit Selection(const SelectOptions& options);
  // True when the member of this stored name is taken; remembers the MEMBERs it matched.
  bool Take(std::string_view stored);
  // True when a path (a member's, or a file's to pack) is excluded.
  bool Excluded(std::string_view path) const;
  // The MEMBERs that took no member, in the order given.
  std::vector<std::string> Missing() const;

 private:
  struct Wanted {
    std::string given;
    std::string path;  // as a member's path, for a name; the pattern itself with --wildcards
    bool found = false;
  };
  bool Matches(const Wanted& w, const std::string& path) const;

  std::vector<Wanted> wanted_;
  std::vector<std::string> excludes_;
  bool wildcards_;
};

}  // namespace zimol::cli
