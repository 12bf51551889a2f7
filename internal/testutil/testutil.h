// The core of the test kit (zarnu_testutil), which every test program links (zarnu_test does
// it): a fresh temporary folder per test (TempDir), files written and read for a test
// (WriteTestFile, ReadTestFile, FileMode), environment variables set for a test (ScopedEnv), a
// free loopback port (FreePort) and whether the tests run in CI (InCI: there, a test whose peer
// is missing fails instead of skipping). The peer-process helper (peer_process.h) is part of it.
//
//   testutil::TempDir dir;
//   testutil::WriteTestFile(dir / "zarnu.json", "{}");
//   testutil::ScopedEnv env("ZARNU_RELEASE_BASE_URL", site.URL("/releases"));
//
// Everything else of the kit is a library of its own, internal/testutil/<name>_fixture.{h,cpp}
// built as zarnu_<name>_fixture, which a test program links with TEST_DEPS <name>_fixture (or
// DEPS in zarnu_test); each header says what its fixture stands in for and how to use it. The
// test Docker Engine is linked by the tests marked DOCKER. A helper of one package's tests alone
// stays beside them as <name>_testing.{h,cpp}.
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
