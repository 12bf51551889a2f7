/*
 * Builds a throwaway machine on which the installer can run from start to end: shell scripts stand
 * in for its programs, a local site serves the signing key, and a temporary root receives its
 * files. The constructor points PATH at the scripts and ZARNU_FAKE_LOG at a file to which each
 * script appends a line, and Calls reads those lines back. The runner from system() passes
 * programs on to the installer's own run, so the log shows the environment and input that run sets
 * up.
 */
#include "internal/docker/fake_system_testing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/base/text.h"
#include "internal/docker/detail.h"

namespace zarnu::docker::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const char* const kPrograms[] = {"apt-get", "dpkg", "systemctl"};

}  // namespace

// work_ is declared ahead of the ScopedEnv members, so its path exists when their values are made
// from it.
FakeMachine::FakeMachine()
    : path_("PATH", (work_.path() / "bin").string()),
      log_("ZARNU_FAKE_LOG", (work_.path() / "calls.log").string()),
      // Shows that the installer sets its own value rather than passing the caller's on.
      frontend_("DEBIAN_FRONTEND", "readline") {
  fs::create_directories(root() / "etc/apt/sources.list.d");
  fs::create_directories(work_.path() / "bin");
  // Install copies dpkg's output into the package source, so this fake has to print an
  // architecture.
  for (const char* p : kPrograms) Script(p, std::string(p) == "dpkg" ? "echo amd64" : "");
  site_.Handle("GET", "/linux/", [](const testutil::HTTPFixture::Request& req) {
    if (req.path == "/linux/debian/gpg" || req.path == "/linux/ubuntu/gpg") {
      return testutil::HTTPFixture::Response::Text(200, kKey);
    }
    return testutil::HTTPFixture::Response::Text(404, "not found");
  });
}

void FakeMachine::WriteOSRelease(const std::string& text) {
  testutil::WriteTestFile(root() / "etc/os-release", text);
}

// The key and source files are looked for before the given lines run, so the log shows the state
// at the program's start. The script exits with the status of those lines, so "exit 1" makes the
// program fail; with none, printf's status counts.
void FakeMachine::Script(const std::string& program, const std::string& shell) {
  // Only absolute paths inside: PATH holds nothing but the fakes.
  std::string script = fmt::format(
      "#!/bin/sh\n"
      "root='{0}'\n"
      "key=no; [ -f \"$root/etc/apt/keyrings/docker.asc\" ] && key=yes\n"
      "sources=no; [ -f \"$root/etc/apt/sources.list.d/docker.sources\" ] && sources=yes\n"
      "printf '%s %s [DEBIAN_FRONTEND=%s stdin=%s key=%s sources=%s]\\n' '{1}' \"$*\" "
      "\"${{DEBIAN_FRONTEND-unset}}\" \"$(/usr/bin/readlink /proc/self/fd/0)\" \"$key\" "
      "\"$sources\" >>\"$ZARNU_FAKE_LOG\"\n"
      "{2}\n",
      root().string(), program, shell);
  fs::path path = work_.path() / "bin" / program;
  testutil::WriteTestFile(path, script);
  ::chmod(path.c_str(), 0755);
}

std::vector<std::string> FakeMachine::Calls() const {
  std::vector<std::string> out;
  // Before the first call there is no log; the stream then fails to open and the result is empty.
  std::ifstream f(work_.path() / "calls.log");
  for (std::string line; std::getline(f, line);) out.push_back(line);
  return out;
}

System FakeMachine::system() const {
  System s;
  s.root = root();
  s.package_base_url = PackageBaseURL();
  fs::path bin = work_.path() / "bin";
  // The folder is copied into the runner, which therefore holds no pointer to this object.
  // Programs are still found only while PATH names the fakes.
  s.run = [bin](const Context& ctx, const std::string& program,
                const std::vector<std::string>& args) -> Result<std::string> {
    // The tests run as root: a program of the machine itself must never run from here.
    auto found = base::LookPath(program);
    if (!found || fs::path(*found).parent_path() != bin) {
      ADD_FAILURE() << "the installer asked for " << program << ", which has no fake";
      return Error("refused to run " + program + " in a test");
    }
    return run(ctx, program, args);
  };
  s.ping_timeout = 300ms;
  return s;
}

}  // namespace zarnu::docker::testing
