// The real Docker Engine for the tests (DOCKER in zarnu_package or zarnu_test, which links this
// library, zarnu_docker_fixture): a pool of dockerd per test run, each in a fresh temporary
// folder and on an address pool of its own, with local test images (no registry is reachable)
// and the catalog's digest-pinned references resolved to those images.
//
//   class StackTest : public testutil::DockerTest {};  // SetUp leases an engine and wipes it
//   TEST_F(StackTest, Runs) {
//     auto out = testutil::RunDocker(engine(), {"run", "--rm", testutil::kBusyboxImage, "true"});
//     ... a client of the engine at engine().host, or a run of zarnu with engine().Env() ...
//   }
//
// Under CTest the pool is started once by the fixture test zarnu.DockerEngine.Start (one engine
// per two processors, at least two; ZARNU_TEST_ENGINES sets another number) and stopped by
// zarnu.DockerEngine.Stop, both runs of the fixture program zarnu_docker_engines. Each test
// that needs it takes one engine of the pool for its run (the one CTest's resource allocation
// gave it, RESOURCE_GROUPS engines:1, else the first that no other test holds), so that no two
// tests share an engine at once (stack tests use fixed container names). Every engine of the
// machine, of any test run, holds a slot of its own (an abstract Unix socket name), from which its
// address pool comes. A test program run by hand starts a private engine that goes away when the
// program ends. Each engine runs on the storage driver overlay2 where this machine takes it (its
// daemon starts on it and runs a container), else on vfs, which copies an image's whole tree for
// every container; the pool's start says so when its engines fall back (ZARNU_TEST_STORAGE_DRIVER
// names another driver to try first; vfs: only vfs). The images are packed once per start and
// imported into every engine (docker_images.txt); a test builds more with BuildImage, and pushes
// images into a local registry (registry_fixture.h) with PushImage.
//
// The library's files: docker_fixture.cpp (finding and leasing an engine, the client, the reset)
// and docker_images.cpp (images and pinned references); the fixture program's: docker_engine.cpp
// (one engine), docker_pool.cpp (the pool and its reaper) and docker_fixture_main.cpp.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace zarnu::testutil {

// The Debian docker client; another, newer client may come first on PATH.
inline constexpr const char* kDockerCLI = "/usr/bin/docker";

// The standard images, built when the engine starts (see docker_images.txt).
inline constexpr const char* kBusyboxImage = "zarnu-test/busybox:1";  // CMD sleeps
inline constexpr const char* kStaticImage = "zarnu-test/static:1";    // no shell, no libc
inline constexpr const char* kCaddyImage = "zarnu-test/caddy:1";      // caddy and busybox
inline constexpr const char* kSqldImage = "zarnu-test/sqld:1";        // sqld, bash and busybox

// A running test engine.
struct DockerEngine {
  std::string host;           // its DOCKER_HOST, "unix://<dir>/docker.sock"
  std::filesystem::path dir;  // the daemon's own folder (data root, exec root, log)
  // Its storage driver: overlay2 where this machine takes it, else vfs.
  std::string driver;

  std::filesystem::path Socket() const { return dir / "docker.sock"; }
  // DOCKER_HOST and a client configuration folder of the engine's own, for base::Command::env.
  std::vector<std::string> Env() const;
};

// The engine for this test program: one of the pool the CTest fixture started, held until the
// program ends, or, when the program runs
// outside CTest, a private one started on first use. Fails with the reason when no engine could be
// started or reached.
base::Result<DockerEngine> Docker();

// A test fixture for tests that need the engine. SetUp fails the test in CI and skips it
// elsewhere when the engine is missing, then wipes what earlier tests left (ResetDocker).
class DockerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  const DockerEngine& engine() const { return engine_; }

 private:
  DockerEngine engine_;
};

// An engine of the test's own, apart from the pool, for a test that stops it and starts it
// again as a reboot does (the pool's engines are shared and never restarted). Started by the
// fixture program with the standard images and pinned references, as the private engine of a
// program run by hand; it goes with all it made when the object goes, or when the test program
// ends.
//
//   testutil::TempDir boot;  // boot / "run" is the engine's /run
//   auto e = testutil::PrivateEngine::Start({.run = boot / "run"});
//   ASSERT_TRUE(e) << e.error().message();
//   ... containers on (*e)->engine() ...
//   ASSERT_TRUE((*e)->Halt());    // the containers stop with the daemon, as at a shutdown
//   ASSERT_TRUE((*e)->Resume());  // the daemon brings back what it restores at a boot
class PrivateEngine {
 public:
  struct Options {
    // A folder the daemon and its containers see as /run (the daemon runs in a mount namespace
    // of its own); none: the machine's /run.
    std::optional<std::filesystem::path> run;
  };
  // Starts the engine and waits until it answers (the images take a while).
  static base::Result<std::unique_ptr<PrivateEngine>> Start(Options options);
  PrivateEngine(const PrivateEngine&) = delete;
  PrivateEngine& operator=(const PrivateEngine&) = delete;
  // Stops the engine and removes its folder with everything in it.
  ~PrivateEngine();

  const DockerEngine& engine() const { return engine_; }
  // Stops the daemon as a shutdown does: its containers stop, and everything it keeps stays in
  // its folder. A stopped daemon is not an error.
  base::Result<void> Halt();
  // Starts the daemon again on the same folder (and the same /run) after Halt, and waits until it
  // answers.
  base::Result<void> Resume();

 private:
  PrivateEngine() = default;

  DockerEngine engine_;
  std::filesystem::path state_;
};

// Runs the Debian docker client against engine; returns its standard output and error. A failure
// names the command and carries what it printed.
base::Result<std::string> RunDocker(const DockerEngine& engine,
                                    const std::vector<std::string>& args,
                                    const std::string& stdin_data = "");

// Removes every container (with its anonymous volumes), every network the tests made and every
// volume, so that the next test starts on an empty engine. Images stay.
base::Result<void> ResetDocker(const DockerEngine& engine);
base::Result<void> ResetDocker();

// A host program to put into an image, with the shared libraries ldd names for it.
struct ImageProgram {
  std::filesystem::path host;  // the program on this machine
  std::string path;            // where it goes in the image; empty: the same path as on the host
};

// A file to put into an image.
struct ImageFile {
  std::string path;  // absolute, in the image
  std::string data;
  mode_t mode = 0644;
};

// An image made locally with `docker import` from a folder.
struct ImageSpec {
  std::string name;  // "zarnu-test/thing:1"
  // /bin/busybox (Debian's busybox-static) with its applet links; without it the image holds only
  // /etc/passwd, /etc/group, /tmp and what is added below.
  bool busybox = true;
  std::vector<ImageProgram> programs;
  std::vector<ImageFile> files;
  // Dockerfile instructions for `docker import --change`: CMD ["/bin/sleep","100000"], ENV A=b.
  std::vector<std::string> changes;
};

// Builds spec's image on engine and returns its id ("sha256:…").
base::Result<std::string> BuildImage(const DockerEngine& engine, const ImageSpec& spec);
// A busybox image named name whose command is cmd (exec form).
base::Result<std::string> BuildBusyboxImage(const DockerEngine& engine, const std::string& name,
                                            const std::vector<std::string>& cmd);

// The table of standard images and of the pinned references that resolve to them.
struct ImageAlias {
  std::string reference;  // "caddy:2-alpine@sha256:…"
  std::string image;      // a local image of the table, "zarnu-test/caddy:1"
};
struct ImageTable {
  std::vector<ImageSpec> images;
  std::vector<ImageAlias> aliases;
};
// Reads the table (docker_images.txt); a program written "peers/NAME" there is NAME in the folder
// peers (the build's peers, which scripts/peers.sh fetches).
base::Result<ImageTable> ReadImageTable(const std::filesystem::path& path,
                                        const std::filesystem::path& peers);
// The table of this source tree.
std::filesystem::path ImageTablePath();

// Tags the local image as registry/repo_tag ("127.0.0.1:5000" and "test/app:1") and pushes it
// into that registry (a RegistryServer of registry_fixture.h); returns that reference.
base::Result<std::string> PushImage(const DockerEngine& engine, std::string_view registry,
                                    const std::string& image, const std::string& repo_tag);

}  // namespace zarnu::testutil
