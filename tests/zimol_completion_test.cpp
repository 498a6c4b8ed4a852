// The bash completion of zimol, run in a real bash as the shell runs it on Tab: the script
// sourced, COMP_WORDS and COMP_CWORD set, _zimol called, COMPREPLY compared. Members come
// from the archive named before them, quoted so that the shell reads back each stored name
// byte for byte, whatever it holds.
#include <algorithm>
#include <string>
#include <vector>

#include "support.h"

namespace {

using zt::ArchiveSpec;

// Runs the completion of words (the last is the one being completed) in the current
// folder; each reply is given back as written, or as the shell reads it when bRead.
std::vector<std::string> Complete(const std::vector<std::string>& words, bool bRead = false) {
  const std::string script =
      "source \"$ZIMOL_COMPLETION\"; COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); _zimol; "
      "for r in \"${COMPREPLY[@]}\"; do " +
      std::string(bRead ? "eval \"r=$r\"; " : "") + "printf '%s\\0' \"$r\"; done";
  std::vector<std::string> args = {"-c", "export ZIMOL_COMPLETION=" ZIMOL_COMPLETION "; " + script, "bash",
                                   ZIMOL_PATH};
  args.insert(args.end(), words.begin(), words.end());
  const zt::RunResult r = zt::Run("/bin/bash", args);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<std::string> replies;
  std::string::size_type at = 0;
  for (std::string::size_type end; (end = r.out.find('\0', at)) != std::string::npos; at = end + 1) {
    replies.push_back(r.out.substr(at, end - at));
  }
  std::sort(replies.begin(), replies.end());
  return replies;
}

using Words = std::vector<std::string>;

struct CompletionCase {
  const char* what;
  Words words;  // after zimol; the last is being completed
  Words replies;
};

class ZimolCompletion : public zt::ScratchDir {};

TEST_F(ZimolCompletion, OffersCommandsOptionsArchivesFoldersAndCodePages) {
  zt::WriteFile("game.zim", zt::BuildArchive(ArchiveSpec{}));
  zt::WriteFile("notes.txt", "x");
  std::filesystem::create_directories("maps");
  std::filesystem::create_directories("my dir");
  const std::vector<CompletionCase> cases = {
      {"commands", {"ex"}, {"extract"}},
      {"every command", {""}, {"append", "check", "convert", "create", "delete", "diff", "extract", "list", "mount",
                          "umount"}},
      {"options before a command", {"--"}, {"--help", "--no-progress", "--version"}},
      {"a command's options", {"extract", "--s"}, {"--skip-old-files", "--strip-components"}},
      {"short options", {"list", "-"}, {"--charset", "--exclude", "--exclude-from", "--exclude-vcs", "--help",
                                        "--ignore-case", "--json", "--null", "--transform", "--wildcards", "-0", "-X",
                                        "-h", "-i", "-l", "-s"}},
      {"a list of patterns", {"list", "-X", "no"}, {"notes.txt"}},
      {"archives and folders", {"extract", ""}, {"game.zim", "maps", "my dir"}},
      {"after an option without value", {"list", "-l", "g"}, {"game.zim"}},
      {"folders after -C", {"extract", "-C", ""}, {"maps", "my dir"}},
      {"folders after -C before the archive", {"extract", "-C", "m", "-v", "g"}, {"game.zim"}},
      {"a mount point", {"mount", "game.zim", "m"}, {"maps", "my dir"}},
      {"more archives to mount", {"mount", "-f", "game.zim", "g"}, {"game.zim"}},
      {"a mount point after archives", {"mount", "game.zim", "game.zim", "m"}, {"maps", "my dir"}},
      {"code pages", {"list", "--charset", "CP85"}, {"CP850", "CP851", "CP852", "CP855", "CP856", "CP857", "CP858"}},
      {"files to pack", {"create", "new.zim", "n"}, {"notes.txt"}},
  };
  for (const CompletionCase& c : cases) {
    SCOPED_TRACE(c.what);
    Words words = c.words;
    EXPECT_EQ(Complete(words), c.replies);
  }
}

TEST_F(ZimolCompletion, OffersAnArchivesMembersQuotedForTheShell) {
  ArchiveSpec a;
  const Words names = {"plain.txt", "with space", "new\nline", "back\\slash", "caf\xE9", "it's", "docs\\deep.txt"};
  for (const std::string& n : names) a.members.push_back({n, "x"});
  zt::WriteFile("odd file.zim", zt::BuildArchive(a));
  Words all = names;
  std::sort(all.begin(), all.end());
  EXPECT_EQ(Complete({"extract", "odd\\ file.zim", ""}, true), all);
  EXPECT_EQ(Complete({"extract", "-C", "out", "'odd file.zim'", "plain.txt", ""}, true), all);
  EXPECT_EQ(Complete({"delete", "odd\\ file.zim", "w"}), Words{"with\\ space"});
  EXPECT_EQ(Complete({"diff", "-C", "out", "odd\\ file.zim", "w"}), Words{"with\\ space"});
  EXPECT_EQ(Complete({"list", "\"odd file.zim\"", "wi"}, true), Words{"with space"});
  // The word being completed is read as the shell reads it: quoted, escaped, $'...'.
  EXPECT_EQ(Complete({"extract", "odd\\ file.zim", "'with s"}, true), Words{"with space"});
  EXPECT_EQ(Complete({"extract", "odd\\ file.zim", "new$'\\n'"}, true), Words{"new\nline"});
  EXPECT_EQ(Complete({"extract", "odd\\ file.zim", "back\\\\"}, true), Words{"back\\slash"});
  EXPECT_EQ(Complete({"extract", "odd\\ file.zim", "$'caf\\351'"}, true), Words{"caf\xE9"});
  EXPECT_EQ(Complete({"extract", "odd\\ file.zim", "it\\'"}, true), Words{"it's"});
  // No members for an archive that is not there, none from standard input; a check takes none.
  EXPECT_EQ(Complete({"extract", "absent.zim", ""}), Words{});
  EXPECT_EQ(Complete({"extract", "-", ""}), Words{});
  EXPECT_EQ(Complete({"check", "odd\\ file.zim", "o"}), Words{});
}

}  // namespace
