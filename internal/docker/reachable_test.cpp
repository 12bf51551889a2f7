// Whether this machine's Docker Engine answers: the endpoint from the docker client's
// variables, sockets of the test's own that are missing, silent or answered by the HTTP fixture,
// and Ensure, which installs on a temporary root with fake programs.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "internal/docker/detail.h"
#include "internal/docker/docker.h"
#include "internal/docker/fake_system_testing.h"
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

// Both Ensure tests that install without getting an answer afterwards expect this text word for
// word.
constexpr const char* kNoAnswerText =
    "Docker Engine was installed but does not answer on its socket; see why with sudo systemctl "
    "status docker and sudo journalctl -u docker, start it with sudo systemctl start docker, "
    "then run setup again";

// The Docker client variables of one test.
struct DockerEnv {
  // Covers all three variables even when a test names only the host, so that Docker settings of
  // the machine running the tests do not decide the result.
  explicit DockerEnv(std::optional<std::string> host, std::optional<std::string> certs = {},
                     std::optional<std::string> verify = {})
      : host_("DOCKER_HOST", std::move(host)),
        certs_("DOCKER_CERT_PATH", std::move(certs)),
        verify_("DOCKER_TLS_VERIFY", std::move(verify)) {}
  ScopedEnv host_, certs_, verify_;
};

// Uses the steady clock, so a change of the system time during a test cannot distort the measured
// wait.
double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// These defaults apply when a caller passes no System, as with Reachable(ctx). Tests that install
// take theirs from FakeMachine, because the default root is the real one.
TEST(DockerSystem, DefaultsToThisMachine) {
  System s;
  EXPECT_EQ(s.root, "/");
  EXPECT_EQ(s.package_base_url, settings::DockerPackageBaseURL());
  EXPECT_FALSE(s.run);
  EXPECT_EQ(s.ping_timeout, 5s);
}

TEST(DockerEndpoint, FollowsTheDockerClientVariables) {
  // The first two places hold a full set of certificates, one named by DOCKER_CERT_PATH and one
  // found through HOME. The third lacks key.pem.
  testutil::TempDir certs, home, partial;
  for (const char* name : {"ca.pem", "cert.pem", "key.pem"}) {
    testutil::WriteTestFile(certs / name, "x");
    testutil::WriteTestFile(home / ".docker" / name, "x");
  }
  testutil::WriteTestFile(partial / "ca.pem", "x");
  testutil::WriteTestFile(partial / "cert.pem", "x");
  // Points ~ at the temporary folder, so the row that falls back to ~/.docker does not depend on
  // the user's own files.
  ScopedEnv homeEnv("HOME", home.path().string());
  const std::string c = certs.path().string(), h = (home / ".docker").string();

  struct Case {
    const char* name;
    std::optional<std::string> host, certs, verify;
    std::string base, socket;
    std::string ca, cert, key;
    bool skip_verify = false;
  } cases[] = {
      {"the default socket", std::nullopt, {}, {}, "http://docker", "/var/run/docker.sock"},
      {"an empty DOCKER_HOST", "", {}, {}, "http://docker", "/var/run/docker.sock"},
      {"a socket of its own",
       "unix:///run/user/0/docker.sock",
       {},
       {},
       "http://docker",
       "/run/user/0/docker.sock"},
      {"tcp", "tcp://127.0.0.1:2375", {}, {}, "http://127.0.0.1:2375", ""},
      {"tcp without a port", "tcp://engine.lan/", {}, {}, "http://engine.lan:2375", ""},
      {"IPv6 without a port", "tcp://[::1]", {}, {}, "http://[::1]:2375", ""},
      {"certificates, verified", "tcp://127.0.0.1", c, "1", "https://127.0.0.1:2376", "",
       c + "/ca.pem", c + "/cert.pem", c + "/key.pem"},
      {"certificates, unverified", "tcp://127.0.0.1:2376", c, "", "https://127.0.0.1:2376", "",
       c + "/ca.pem", c + "/cert.pem", c + "/key.pem", true},
      {"verified without a folder: ~/.docker",
       "tcp://127.0.0.1",
       {},
       "1",
       "https://127.0.0.1:2376",
       "",
       h + "/ca.pem",
       h + "/cert.pem",
       h + "/key.pem"},
      {"a client certificate without its key is left out", "tcp://127.0.0.1",
       partial.path().string(), "1", "https://127.0.0.1:2376", "",
       partial.path().string() + "/ca.pem", "", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    DockerEnv env(tc.host, tc.certs, tc.verify);
    auto e = EndpointFromEnv();
    ASSERT_TRUE(e) << e.error().message();
    EXPECT_EQ(e->host, tc.host && !tc.host->empty() ? *tc.host : "unix:///var/run/docker.sock");
    EXPECT_EQ(e->base_url, tc.base);
    EXPECT_EQ(e->options.unix_socket, tc.socket);
    EXPECT_EQ(e->options.tls.ca_file, tc.ca);
    // The certificate and its key are set together or not at all. In the last row cert.pem exists,
    // but both fields stay empty because key.pem is missing, and the ca file is still used.
    EXPECT_EQ(e->options.tls.cert_file, tc.cert);
    EXPECT_EQ(e->options.tls.key_file, tc.key);
    // True in one row only: a certificate folder is given while DOCKER_TLS_VERIFY is empty. The
    // connection is then still TLS, but the server's certificate is not checked.
    EXPECT_EQ(e->options.tls.skip_verify, tc.skip_verify);
  }
}

// The errors quote the value as it was given. A single slash after the host is accepted in the
// table above, a path such as /v1 is not.
TEST(DockerEndpoint, RefusesHostsItCannotReach) {
  struct Case {
    const char* host;
    const char* message;
  } cases[] = {
      {"/var/run/docker.sock",
       R"(DOCKER_HOST "/var/run/docker.sock" is neither unix:///path nor tcp://host:port)"},
      {"ssh://root@server",
       R"(DOCKER_HOST "ssh://root@server" is neither unix:///path nor tcp://host:port)"},
      {"unix://", R"(DOCKER_HOST "unix://" names no socket)"},
      {"tcp://", R"(DOCKER_HOST "tcp://" is not tcp://HOST:PORT)"},
      {"tcp://host:2375/v1", R"(DOCKER_HOST "tcp://host:2375/v1" is not tcp://HOST:PORT)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    DockerEnv env(c.host);
    auto e = EndpointFromEnv();
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), c.message);
    // Reachable has no way to return an error, so a malformed host counts as an engine that does
    // not answer.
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
  // An empty method and the path / match every request, including GET /_ping. The connection is
  // accepted and then left silent, so only a time limit can end the wait.
  server.Handle("", "/", [](const auto&) { return HTTPFixture::Response::NoAnswer(); });
  DockerEnv env("unix://" + server.SocketPath().string());
  System s;
  s.ping_timeout = 400ms;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Reachable(Context::Background(), s));
  double took = secondsSince(start);
  // The lower bound shows that the limit was really waited out, the upper one that 400 ms was used
  // and not the default of 5 s. The space between them leaves room for a slow machine.
  EXPECT_GE(took, 0.4);
  EXPECT_LT(took, 4.0);
  auto reqs = server.Requests();
  // One ping per call; a silent socket is not tried again within the limit.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/_ping");
  EXPECT_TRUE(reqs[0].unix_socket);
}

TEST(DockerReachable, TheCallersContextStillCounts) {
  HTTPFixture server(HTTPFixture::Options{.unix_socket = true});
  server.Handle("", "/", [](const auto&) { return HTTPFixture::Response::NoAnswer(); });
  DockerEnv env("unix://" + server.SocketPath().string());
  // Shorter than the default ping limit, so the caller's deadline has to be the one that ends the
  // wait.
  auto [ctx, cancel] = Context::Background().WithTimeout(300ms);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Reachable(ctx));  // the default limit of 5 s is not waited out
  EXPECT_LT(secondsSince(start), 4.0);
  cancel();
}

// A redirect counts as yes and is not followed: any status from 200 to 302 in the table is a sign
// of life, 404 and 500 are not.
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
      // Gives the redirect a real target, so that following it would show up as a second request
      // below.
      if (c.status == 302) r.headers.emplace_back("Location", "/elsewhere");
      return r;
    });
    // The address has its own port and no certificates are set, so the ping goes over plain HTTP.
    DockerEnv env("tcp://" + server.Address());
    EXPECT_EQ(Reachable(Context::Background()), c.yes);
    EXPECT_EQ(server.RequestCount(), 1u);
  }
}

// The folder is empty while verification is asked for, so loading ca.pem fails. The answer is no
// before a request is sent, although the server would answer a ping with 200.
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
  // The socket lies below the temporary root and the fake systemctl starts no engine, so it is
  // missing before and after the installation.
  DockerEnv env("unix://" + (m.root() / "run/docker.sock").string());
  auto r = Ensure(Context::Background(), m.system());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kNoAnswerText);
  // The full sequence of commands ran, from the first update to systemctl. The failure comes from
  // the ping after it, and what was installed stays in place.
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
  EXPECT_EQ(r.error().message(), kNoAnswerText);
  // Each of the two pings waits out its own limit: the first decides that an installation is
  // needed, the second checks its result. Together they take at least twice ping_timeout.
  EXPECT_GE(secondsSince(start), 2 * std::chrono::duration<double>(s.ping_timeout).count());
  EXPECT_EQ(m.Calls().size(), 6u);
  EXPECT_EQ(server.RequestCount(), 2u);
}

// A failed installation ends Ensure with the installer's own error. The text about a silent engine
// would be wrong here, as nothing was installed.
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
