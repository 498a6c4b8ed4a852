// What the fuzz targets share: a private temporary folder that lives as long as the
// fuzzer, writing the input to a file in it, and a check that aborts (so that libFuzzer
// saves the input) when a promise of the code under test is broken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

namespace zf {

// Creates the folder on first use (under $TMPDIR or /tmp) and removes it at exit.
const std::string& PrivateDir();

// Sends standard output to /dev/null: the code under test prints for every input.
void SilenceStdout();

// Replaces the file's contents with the bytes; aborts when that cannot be done.
void WriteBytes(const std::string& path, const std::uint8_t* data, std::size_t size);

// Aborts with the message when the condition does not hold.
void Check(bool ok, const char* what);

// The whole contents of a file; empty when it cannot be read.
std::string Slurp(const std::string& path);

// Makes a folder only its owner may enter; aborts when that cannot be done.
void MakeFolder(const std::string& path);

// A scratch folder for code that writes files: <private>/l1/l2/work, nothing else in the
// folders above it, so that anything written outside work/ shows.
struct ScratchTree {
  std::string root;  // the private folder
  std::string work;  // resolved, so that it compares with what realpath makes of a file in it
  std::string home;  // the folder the fuzzer was started in (corpus, crash inputs)
};
// Makes the folders; the current folder stays the home.
ScratchTree MakeScratchTree();
// True while the folders above work/ hold only the way down to it.
bool NothingOutside(const ScratchTree& tree);

// Removes everything below path except the names kept (relative to path).
void RemoveFilesBelow(const std::string& path, std::initializer_list<const char*> keep);

}  // namespace zf
