// Small helpers that several command files share: KEY=VALUE arguments, byte counts for people,
// files that must not overwrite an existing one, and text for standard output.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace zarnu::cmd {

struct EnvPairs {
  std::map<std::string, std::string> values;
  std::vector<std::string> keys;  // in order of first appearance
};
// KEY=VALUE arguments: the key trimmed, the value verbatim; a key given twice keeps its first
// place and takes the last value. An argument without "=", with an empty key, with a key that
// holds white space or starts with "#", or with a value that holds a line break, fails with
// "%q is not KEY=VALUE".
Result<EnvPairs> parseEnvPairs(const std::vector<std::string>& args);

// A byte count for people: "512 bytes", "1.5 KB", "1024.0 KB", "2.0 MB", "1.0 GB".
std::string humanSize(int64_t n);

// Creates path exclusively with mode and writes data; an existing path fails with
// "%s already exists; pick another name with --out" and is left untouched.
Result<void> writeNew(const std::filesystem::path& path, std::string_view data, mode_t mode);

// Writes text to out and flushes it; a failed write fails with "writing to standard output
// failed".
Result<void> writeOutput(std::ostream& out, std::string_view text);

}  // namespace zarnu::cmd
