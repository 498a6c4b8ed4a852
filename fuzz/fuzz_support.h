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

// Removes everything below path except the names kept (relative to path).
void RemoveFilesBelow(const std::string& path, std::initializer_list<const char*> keep);

}  // namespace zf
