// Reachable and Ensure against the tests' real Docker Engine.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "internal/docker/docker.h"
#include "internal/docker/fake_system_testing.h"
#include "internal/testutil/docker_fixture.h"
#include "internal/testutil/testutil.h"

namespace zarnu::docker {
namespace {

namespace fs = std::filesystem;
using testing::FakeMachine;
using testutil::ScopedEnv;

class DockerRealEngine : public testutil::DockerTest {};

TEST_F(DockerRealEngine, AnswersAPing) {
  ScopedEnv host("DOCKER_HOST", engine().host);
  // For a tcp host, a DOCKER_CERT_PATH left over from the surrounding environment would turn the
  // ping into https.
  ScopedEnv certs("DOCKER_CERT_PATH", std::nullopt);
  EXPECT_TRUE(Reachable(Context::Background()));
}

TEST_F(DockerRealEngine, EnsureRunsNothingWhenTheEngineAnswers) {
  ScopedEnv host("DOCKER_HOST", engine().host);
  ScopedEnv certs("DOCKER_CERT_PATH", std::nullopt);
  FakeMachine m;
  // A supported system, so an Install reached by mistake would run the fakes and fail the checks
  // below instead of stopping at ErrUnsupported.
  m.WriteOSRelease("ID=debian\nVERSION_CODENAME=bookworm\n");
  auto r = Ensure(Context::Background(), m.system());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(m.Calls().empty());
  EXPECT_EQ(m.site().RequestCount(), 0u);
  // Install creates the keyrings folder, while FakeMachine creates sources.list.d itself; hence
  // one must be absent and the other empty.
  EXPECT_FALSE(fs::exists(m.root() / "etc/apt/keyrings"));
  EXPECT_TRUE(fs::is_empty(m.root() / "etc/apt/sources.list.d"));
}

TEST_F(DockerRealEngine, EnsureInstallsAndThenFindsTheStartedEngine) {
  FakeMachine m;
  m.WriteOSRelease("ID=ubuntu\nVERSION_CODENAME=noble\n");
  // The engine's socket appears only once systemctl has "started" it.
  fs::path socket = m.root() / "run/docker.sock";
  fs::create_directories(socket.parent_path());
  m.Script("systemctl",
           "/bin/ln -s '" + engine().Socket().string() + "' '" + socket.string() + "'");
  ScopedEnv host("DOCKER_HOST", "unix://" + socket.string());
  ScopedEnv certs("DOCKER_CERT_PATH", std::nullopt);
  // Without this check, an engine that already answered would let Ensure return before installing.
  ASSERT_FALSE(Reachable(Context::Background(), m.system()));

  auto r = Ensure(Context::Background(), m.system());
  ASSERT_TRUE(r) << r.error().message();
  auto calls = m.Calls();
  // The six are apt-get update, apt-get install for the certificates, dpkg, apt-get update,
  // apt-get install for the engine, and systemctl. The key is fetched over HTTP and starts no
  // program.
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls.back(),
            "systemctl enable --now docker [DEBIAN_FRONTEND=noninteractive stdin=/dev/null "
            "key=yes sources=yes]");
  EXPECT_TRUE(Reachable(Context::Background()));
}

}  // namespace
}  // namespace zarnu::docker
