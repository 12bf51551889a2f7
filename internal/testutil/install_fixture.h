// The seeded install that command tests start from, on the test Docker Engine (TEST_DEPS
// install_fixture, in a program marked DOCKER): InstallTest gives each test an install folder and
// an app port of its own, writes zarnu.json and .env as the test needs them (Seed), runs the built
// zarnu as root on the install's server (Run, Start, through binary_fixture.h) and checks the
// records it leaves (CheckRecords, Records). The release's test images are built once per program
// (BuildInstallImages); LoopbackNetwork binds the stack's published ports to a loopback address
// of the test program's own; MotoInStore serves S3 inside the object store's container.
//
//   class Change : public testutil::InstallTest {};
//   TEST_F(Change, AddsRedis) {
//     Seed();
//     ZarnuRun r = Run({"add", "redis", "--yes"});
//     EXPECT_EQ(r.exitStatus, 0) << r.err;
//     EXPECT_TRUE(Containers().count("zarnu-redis")) << r.out;
//   }
#pragma once

#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/result.h"
#include "internal/envfile/envfile.h"
#include "internal/state/state.h"
#include "internal/testutil/binary_fixture.h"
#include "internal/testutil/docker_fixture.h"
#include "internal/testutil/moto_fixture.h"
#include "internal/testutil/testutil.h"

namespace zarnu::testutil {

// The test release's images: an app and a worker that run until they are stopped (and an app that
// serves), and a
// preflight that exits 3 when .env's ZARNU_TEST_WANT_FORCED is set and differs from the forced
// keys it was handed (ZARNU__UPDATER__FORCE_UPDATE_CONFIG_KEYS), and prints what it got.
struct InstallImages {
  std::string app;
  std::string preflight;
  std::string worker;
  // An app that answers 200 "ready" at /api/readyz on port 3000 (busybox httpd), for tests that
  // ask the app itself or through Caddy.
  std::string servingApp;
};

// Builds the release's images on engine, once per test program.
base::Result<InstallImages> BuildInstallImages(const DockerEngine& engine);

// Creates the stack's network "zarnu" (with the managed label) so that the ports its containers
// publish bind only to a loopback address of this test program's own, never to the machine's
// ports: the stack keeps a network that exists. Returns that address (127.x.y.z).
base::Result<std::string> LoopbackNetwork(const DockerEngine& engine);

// The containers on engine that carry the stack's managed label, by name: "<ID> <State>".
std::map<std::string, std::string> ManagedContainers(const DockerEngine& engine);

// moto started in the network namespace of the running zarnu-objstore, so that the object store
// answers S3 behind the port it publishes.
base::Result<std::unique_ptr<MotoServer>> MotoInStore(const DockerEngine& engine);

// A test with an install folder of its own (dir_, in tmp_) and a free app port (port_), run as
// root on the test engine. Tests that do not run as root are skipped (outside CI).
class InstallTest : public DockerTest {
 protected:
  void SetUp() override;

  // Writes zarnu.json (release 1.4.0 on the test images, the app on port_, then whatever change
  // sets) and .env with mode 0600.
  void Seed(const std::function<void(state::State&)>& change = nullptr,
            const std::string& env = "");

  // Starts zarnu with args on the install's server, the engine's environment and env after it,
  // sending it signals at their lines; get() waits for it.
  std::future<ZarnuRun> Start(const std::vector<std::string>& args,
                              std::vector<std::string> env = {},
                              std::vector<SignalAt> signals = {});
  // Runs zarnu to its end, then checks the records (CheckRecords).
  ZarnuRun Run(const std::vector<std::string>& args, std::vector<std::string> env = {});

  // The records keep their modes (0600 files, 0700 env folder) and no temporary file is left.
  void CheckRecords();
  // The install's files and their contents by relative path, to see that a refusal leaves them
  // byte for byte (the lock file, which holds nothing, left out).
  std::map<std::string, std::string> Records();
  std::string Read(const std::string& name);
  state::State LoadState();
  envfile::File Env();

  // Runs the docker client on the engine; its trimmed output, a failure failing the test.
  std::string Docker(const std::vector<std::string>& args);
  // The managed containers by name: "<ID> <State>".
  std::map<std::string, std::string> Containers();

  TempDir tmp_;
  std::filesystem::path dir_;
  int port_ = 0;
  InstallImages images_;
};

}  // namespace zarnu::testutil
