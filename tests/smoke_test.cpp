// The bundled example's round trip, as examples/roundtrip.sh runs it: zimolw packs the
// sample files named in examples/example.lst, zimolr extracts the archive in a fresh
// folder, and every file comes back byte for byte.
#include <filesystem>
#include <string>

#include "support.h"

namespace {

namespace fs = std::filesystem;

class Smoke : public zt::ScratchDir {};

TEST_F(Smoke, ExampleRoundTrip) {
  const fs::path examples = ZIMOL_EXAMPLES_DIR;
  const char* kSamples[] = {"test1.txt", "test2.txt", "test3.txt"};
  fs::create_directories("pack");
  fs::create_directories("extract");
  fs::copy_file(examples / "example.lst", "pack/example.lst");
  for (const char* f : kSamples) fs::copy_file(examples / f, fs::path("pack") / f);

  fs::current_path(dir_ / "pack");
  const zt::RunResult w = zt::Run(ZIMOLW_PATH, {"example.lst"});
  ASSERT_EQ(w.status, 0) << w.out << w.err;
  EXPECT_EQ(w.err, "");
  fs::copy_file("test.zim", dir_ / "extract" / "test.zim");

  fs::current_path(dir_ / "extract");
  const zt::RunResult r = zt::Run(ZIMOLR_PATH);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  std::string expected = zt::InfoBlock("test.zim", 1, 42, 3, "ZIMOL sample",
                                       "Three small text files for the reader programs") +
                         "File Opened.\n";
  for (const char* f : kSamples) {
    expected += std::string("Getting File ") + f + "\nFile written.\n";
    EXPECT_EQ(zt::ReadFile(f), zt::ReadFile(examples / f)) << f;
  }
  EXPECT_EQ(r.out, expected);
}

}  // namespace
