// The test kit: linked only by tests.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace zarnu::testutil {

// A fresh folder under the system's temporary folder, removed with everything in it when the
// object goes.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes a file for a test (creating its folder), failing the test on error.
void WriteTestFile(const std::filesystem::path& path, const std::string& data);
// Reads a file for a test, failing the test on error.
std::string ReadTestFile(const std::filesystem::path& path);

// The permission bits of path (mode & 07777), failing the test when it cannot be read.
mode_t FileMode(const std::filesystem::path& path);

// Sets an environment variable (or unsets it, for nullopt or a null pointer) until the object
// goes, then puts back what it was.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ScopedEnv(std::string name, const char* value);
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A port on 127.0.0.1 that nothing listens on right now.
Result<int> FreePort();

// True when the tests run in CI (CI=true), where a test whose peer is missing fails.
bool InCI();

}  // namespace zarnu::testutil
