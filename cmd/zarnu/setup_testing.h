// What the tests of setup on the test Docker Engine share: releases of the test app in the test
// kit's registry with their metadata on a release site, a network that binds the stack's ports
// to a loopback address of the test's own, a machine of the test's own (its /etc/zarnu, a PATH
// without apt-get), and the built zarnu run on it, from its flags or answered on its terminal.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/envfile/envfile.h"
#include "internal/state/state.h"
#include "internal/testutil/binary_fixture.h"
#include "internal/testutil/docker_fixture.h"
#include "internal/testutil/pty_fixture.h"
#include "internal/testutil/registry_fixture.h"
#include "internal/testutil/release_fixture.h"
#include "internal/testutil/testutil.h"
#include "internal/updater/updater_testing.h"

namespace zarnu::cmd::setuptest {

// Text without escape sequences and carriage returns.
std::string Plain(const std::string& text);
// Text without escape sequences, its lines trimmed and joined by one blank (an error block
// unwrapped).
std::string Flat(const std::string& text);
// Whether the parts appear in text in this order.
bool InOrder(const std::string& text, const std::vector<std::string>& parts);

// One answer on the terminal: typed once the answer before has been read and, when after is
// given, once the run's standard output shows it (for questions that come after long work).
struct Answer {
  std::string after;
  std::string keys;
};

// Types the answers on a thread of its own. An answer whose turn does not come within five
// minutes, or that is left unread for ten seconds, fails the test and is followed by Ctrl-C.
class Typist {
 public:
  Typist(testutil::Pty& pty, std::vector<Answer> answers);
  Typist(const Typist&) = delete;
  Typist& operator=(const Typist&) = delete;
  ~Typist();

 private:
  std::thread thread_;
};

class SetupTest : public testutil::DockerTest {
 protected:
  void SetUp() override;

  // Pushes the test app's release and publishes its metadata with minCli.
  void Publish(const updater::TestRelease& release, const std::string& minCli);
  // Publishes version with minCli and gives the registry its tag, on the images of 1.4.0.
  void PublishTag(const std::string& version, const std::string& minCli);

  // The run's environment: the engine, the image repository, a PATH of bin_ alone (so that no
  // apt-get is ever found) and extra.
  std::vector<std::string> Env(const std::vector<std::string>& extra = {}) const;
  // zarnu with args on this machine (etc_ as its /etc/zarnu), without a terminal, sent the
  // signals at their lines.
  testutil::ZarnuRun Run(const std::vector<std::string>& args,
                         const std::vector<std::string>& extra = {},
                         std::vector<testutil::SignalAt> signals = {});

  // The managed containers by name: "<ID> <State>".
  std::map<std::string, std::string> Containers();
  // The names of the stack's volumes on the engine.
  std::string Volumes();
  std::string Docker(const std::vector<std::string>& args);
  // The files of folder by relative path, with their contents.
  std::map<std::string, std::string> Files(const std::filesystem::path& folder);
  state::State LoadState(const std::filesystem::path& dir);
  envfile::File ReadEnv(const std::filesystem::path& dir);
  // The .pub of a key pair that zarnu keygen makes as <tmp_>/<name>.
  std::filesystem::path Keygen(const std::string& name);

  testutil::TempDir tmp_;
  std::unique_ptr<testutil::RegistryServer> registry_;
  testutil::ReleaseFixture site_;
  std::string repo_;
  std::string loopback_;
  int port_ = 0;
  std::filesystem::path dir_ = tmp_ / "srv" / "zarnu";
  std::filesystem::path etc_ = tmp_ / "etc-zarnu";
  std::filesystem::path bin_ = tmp_ / "bin";
};

}  // namespace zarnu::cmd::setuptest
