// The build's version text, and reading it back from a program or library file (the stand-in
// for a file's version resource). Thread-safe.
#pragma once
#include <string>

namespace kv {
// "major.minor.patch.tweak" of this build.
const char* build_version();
// The version stamped into the file; false when the file has none or cannot be read.
bool read_file_version(const std::string& path, std::string& version);
}  // namespace kv
