// A machine for the installer's tests: a temporary root with the apt folders, fake apt-get, dpkg
// and systemctl that record every call, and Docker's package site played by a local server. No
// real program of the machine can run through it: PATH holds only the fakes while it lives, and
// its runner refuses any program outside their folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "internal/docker/docker.h"
#include "internal/testutil/http_fixture.h"
#include "internal/testutil/testutil.h"

namespace zarnu::docker::testing {

class FakeMachine {
 public:
  // The signing key that the package site serves for debian and ubuntu.
  static constexpr const char* kKey =
      "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\ntest key\n-----END PGP PUBLIC KEY BLOCK-----\n";

  // An empty root with /etc/apt/sources.list.d; every fake succeeds silently, dpkg prints
  // "amd64" and a newline.
  FakeMachine();
  FakeMachine(const FakeMachine&) = delete;
  FakeMachine& operator=(const FakeMachine&) = delete;

  const std::filesystem::path& root() const { return root_.path(); }
  testutil::HTTPFixture& site() { return site_; }
  // The package base address on the local site ("http://127.0.0.1:PORT/linux").
  std::string PackageBaseURL() const { return site_.URL("/linux"); }

  void WriteOSRelease(const std::string& text);
  // Makes program (apt-get, dpkg, systemctl) run these shell lines after recording its call;
  // "$*" holds its arguments.
  void Script(const std::string& program, const std::string& shell);

  // One line per call so far, in order:
  //   "apt-get update [DEBIAN_FRONTEND=noninteractive stdin=/dev/null key=no sources=no]"
  // with whether the key file and the source file existed when the program started.
  std::vector<std::string> Calls() const;

  // The installer's view of this machine: its root, the local site and the guarded runner, with
  // a short ping limit.
  System system() const;

 private:
  testutil::TempDir root_;
  testutil::TempDir work_;  // the fakes and their log, outside the root
  testutil::HTTPFixture site_;
  testutil::ScopedEnv path_;
  testutil::ScopedEnv log_;
  testutil::ScopedEnv frontend_;
};

}  // namespace zarnu::docker::testing
