#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "internal/docker/detail.h"
#include "internal/docker/docker.h"
#include "internal/docker/fake_system.h"
#include "internal/settings/settings.h"
#include "internal/testutil/http_fixture.h"
#include "internal/testutil/testutil.h"

namespace zarnu::docker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeMachine;
using testutil::HTTPFixture;
using testutil::ScopedEnv;

constexpr const char* kNoAnswer = "Docker Engine was installed but does not answer on its socket";

// The Docker client variables of one test.
struct DockerEnv {
  explicit DockerEnv(std::optional<std::string> host, std::optional<std::string> certs = {},
                     std::optional<std::string> verify = {})
      : host_("DOCKER_HOST", std::move(host)),
        certs_("DOCKER_CERT_PATH", std::move(certs)),
        verify_("DOCKER_TLS_VERIFY", std::move(verify)) {}
  ScopedEnv host_, certs_, verify_;
};

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(DockerSystem, DefaultsToThisMachine) {
  System s;
  EXPECT_EQ(s.root, "/");
  EXPECT_EQ(s.package_base_url, settings::DockerPackageBaseURL());
  EXPECT_FALSE(s.run);
  EXPECT_EQ(s.ping_timeout, 5s);
}

TEST(DockerPingTarget, FollowsTheDockerClientVariables) {
  struct Case {
    const char* name;
    std::optional<std::string> host, certs, verify;
    std::string url, socket;
    bool tls = false, skip_verify = false;
  } cases[] = {
      {"the default socket", std::nullopt, {}, {}, "http://docker/_ping", "/var/run/docker.sock"},
      {"an empty DOCKER_HOST", "", {}, {}, "http://docker/_ping", "/var/run/docker.sock"},
      {"a socket of its own",
       "unix:///run/user/0/docker.sock",
       {},
       {},
       "http://docker/_ping",
       "/run/user/0/docker.sock"},
      {"tcp", "tcp://127.0.0.1:2375", {}, {}, "http://127.0.0.1:2375/_ping", ""},
      {"tcp with a base path",
       "tcp://127.0.0.1:2375/engine/",
       {},
       {},
       "http://127.0.0.1:2375/engine/_ping",
       ""},
      {"tcp with certificates, verified", "tcp://127.0.0.1:2376", "/certs", "1",
       "https://127.0.0.1:2376/_ping", "", true, false},
      {"tcp with certificates, unverified", "tcp://127.0.0.1:2376", "/certs", "",
       "https://127.0.0.1:2376/_ping", "", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DockerEnv env(c.host, c.certs, c.verify);
    auto t = pingTargetFromEnv();
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(t->url, c.url);
    EXPECT_EQ(t->options.unix_socket, c.socket);
    EXPECT_EQ(t->options.max_redirects, 0);
    if (c.tls) {
      EXPECT_EQ(t->options.tls.ca_file, "/certs/ca.pem");
      EXPECT_EQ(t->options.tls.cert_file, "/certs/cert.pem");
      EXPECT_EQ(t->options.tls.key_file, "/certs/key.pem");
      EXPECT_EQ(t->options.tls.skip_verify, c.skip_verify);
    } else {
      EXPECT_EQ(t->options.tls.ca_file, "");
    }
  }
}

TEST(DockerPingTarget, RefusesHostsItCannotReach) {
  struct Case {
    const char* host;
    const char* message;
  } cases[] = {
      {"/var/run/docker.sock", "unable to parse docker host \"/var/run/docker.sock\""},
      {"unix://", "unable to parse docker host \"unix://\""},
      {"tcp://", "unable to parse docker host \"tcp://\""},
      {"ssh://root@server", "docker host \"ssh://root@server\": protocol \"ssh\" is not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    DockerEnv env(c.host);
    auto t = pingTargetFromEnv();
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(), c.message);
    EXPECT_FALSE(Reachable(Context::Background()));
  }
}

TEST(DockerReachable, AMissingSocketIsNo) {
  testutil::TempDir dir;
  DockerEnv env("unix://" + (dir / "docker.sock").string());
  EXPECT_FALSE(Reachable(Context::Background()));
}

TEST(DockerReachable, ASocketThatNeverAnswersIsNoOnceTheLimitHasPassed) {
  HTTPFixture server(HTTPFixture::Options{.unix_socket = true});
  server.Handle("", "/", [](const auto&) { return HTTPFixture::Response::NoAnswer(); });
  DockerEnv env("unix://" + server.SocketPath().string());
  System s;
  s.ping_timeout = 400ms;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Reachable(Context::Background(), s));
  double took = secondsSince(start);
  EXPECT_GE(took, 0.4);
  EXPECT_LT(took, 4.0);
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/_ping");
  EXPECT_TRUE(reqs[0].unix_socket);
}

TEST(DockerReachable, TheCallersContextStillCounts) {
  HTTPFixture server(HTTPFixture::Options{.unix_socket = true});
  server.Handle("", "/", [](const auto&) { return HTTPFixture::Response::NoAnswer(); });
  DockerEnv env("unix://" + server.SocketPath().string());
  auto [ctx, cancel] = Context::Background().WithTimeout(300ms);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Reachable(ctx));  // the default limit of 5 s is not waited out
  EXPECT_LT(secondsSince(start), 4.0);
  cancel();
}

TEST(DockerReachable, TheAnswerIsYesExactlyForASuccessfulPing) {
  struct Case {
    int status;
    bool yes;
  } cases[] = {{200, true}, {204, true}, {302, true}, {404, false}, {500, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    HTTPFixture server;
    server.Handle("GET", "/_ping", [&](const auto&) {
      auto r = HTTPFixture::Response::Text(c.status, "OK");
      if (c.status == 302) r.headers.emplace_back("Location", "/elsewhere");
      return r;
    });
    DockerEnv env("tcp://" + server.Address());
    EXPECT_EQ(Reachable(Context::Background()), c.yes);
    EXPECT_EQ(server.RequestCount(), 1u);
  }
}

TEST(DockerReachable, CertificatesThatCannotBeLoadedAreNo) {
  HTTPFixture server;
  server.Handle("GET", "/_ping",
                [](const auto&) { return HTTPFixture::Response::Text(200, "OK"); });
  testutil::TempDir certs;
  DockerEnv env("tcp://" + server.Address(), certs.path().string(), "1");
  EXPECT_FALSE(Reachable(Context::Background()));
  EXPECT_EQ(server.RequestCount(), 0u);
}

TEST(DockerEnsure, InstallsWhenTheSocketIsMissingAndThenReportsItStillDoesNotAnswer) {
  FakeMachine m;
  m.WriteOSRelease("ID=debian\nVERSION_CODENAME=bookworm\n");
  DockerEnv env("unix://" + (m.root() / "run/docker.sock").string());
  auto r = Ensure(Context::Background(), m.system());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kNoAnswer);
  EXPECT_EQ(m.Calls().size(), 6u);
  EXPECT_TRUE(fs::exists(m.root() / "etc/apt/sources.list.d/docker.sources"));
}

TEST(DockerEnsure, ASilentSocketIsPingedBeforeAndAfterTheInstallation) {
  HTTPFixture server(HTTPFixture::Options{.unix_socket = true});
  server.Handle("", "/", [](const auto&) { return HTTPFixture::Response::NoAnswer(); });
  FakeMachine m;
  m.WriteOSRelease("ID=ubuntu\nVERSION_CODENAME=noble\n");
  DockerEnv env("unix://" + server.SocketPath().string());
  System s = m.system();
  auto start = std::chrono::steady_clock::now();
  auto r = Ensure(Context::Background(), s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kNoAnswer);
  EXPECT_GE(secondsSince(start), 2 * std::chrono::duration<double>(s.ping_timeout).count());
  EXPECT_EQ(m.Calls().size(), 6u);
  EXPECT_EQ(server.RequestCount(), 2u);
}

TEST(DockerEnsure, ReturnsTheInstallersFailure) {
  FakeMachine m;
  m.WriteOSRelease("ID=arch\n");
  testutil::TempDir dir;
  DockerEnv env("unix://" + (dir / "docker.sock").string());
  auto r = Ensure(Context::Background(), m.system());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrUnsupported));
  EXPECT_TRUE(m.Calls().empty());
}

}  // namespace
}  // namespace zarnu::docker
