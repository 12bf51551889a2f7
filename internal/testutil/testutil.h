// The test kit: linked only by tests.
#pragma once

#include <filesystem>
#include <string>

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

// True when the tests run in CI (CI=true), where a test whose peer is missing fails.
bool InCI();

}  // namespace zarnu::testutil
