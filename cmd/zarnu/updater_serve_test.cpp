// zarnu updater serve, run as the binary: the failures before it serves leave nothing
// listening, a file at the socket path is replaced only when it is a dead socket, the flags
// beat the environment, and the procedures answer every protocol from the manager over the
// real registry (behind its token server) and the release site.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/zarnu/shared/daemon_ready.h"
#include "cmd/zarnu/updater_serve_testing.h"
#include "internal/base/context.h"
#include "internal/state/state.h"
#include "internal/testutil/binary_fixture.h"
#include "internal/testutil/registry_fixture.h"
#include "internal/testutil/release_fixture.h"
#include "internal/testutil/rpc_client_fixture.h"
#include "internal/testutil/testutil.h"
#include "internal/updater/images.h"

namespace zarnu::cmd {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

TEST(DaemonReadyURLTest, ByModeAndVariable) {
  struct Case {
    std::string name;
    std::optional<std::string> mode;  // the updater component's
    std::string configured, want;
  };
  const std::string app = "http://app:3000/api/readyz";
  const Case cases[] = {
      {"docker", "docker", "", app},
      {"docker with the variable", "docker", "http://10.0.0.5:3000/ready",
       "http://10.0.0.5:3000/ready"},
      {"systemd", "systemd", "", ""},
      {"systemd with the variable", "systemd", "http://x/ready", "http://x/ready"},
      {"no updater component", std::nullopt, "", ""},
      {"a mode in another case", "Docker", "", ""},
  };
  for (const auto& c : cases) {
    state::State st = state::New();
    if (c.mode) st.Components.Updater = state::Updater{*c.mode};
    EXPECT_EQ(daemonReadyURL(c.configured, st), c.want) << c.name;
  }
}

class UpdaterServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testutil::NeedRoot()) GTEST_SKIP();
    install_ = tmp_.path() / "install";
    fs::create_directories(install_);
    state::State st = state::New();
    st.App.Version = "1.4.0";
    ASSERT_TRUE(state::Create(Context::Background(), install_, st));
    socket_ = (tmp_.path() / "run" / "updater.sock").string();
  }

  // A Unix socket bound at socket_; with listen, something serves on it.
  int bindSocket(bool listen) {
    fs::create_directories(fs::path(socket_).parent_path());
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_.c_str(), sizeof(addr.sun_path) - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    if (listen) {
      EXPECT_EQ(::listen(fd, 1), 0);
    }
    return fd;
  }

  testutil::TempDir tmp_;
  fs::path install_;
  std::string socket_;
};

TEST_F(UpdaterServeTest, FailsBeforeServing) {
  struct Case {
    std::string name;
    std::vector<std::string> env;
    std::optional<fs::path> marker;
    std::string message;
  };
  const fs::path empty = tmp_.path() / "empty";
  fs::create_directories(empty);
  const std::vector<Case> cases = {
      {"a bad duration",
       {"ZARNU_INSTALL_DIR=" + install_.string(), "ZARNU_UPDATER_READY_TIMEOUT=-1m"},
       std::nullopt,
       "ZARNU_UPDATER_READY_TIMEOUT=\"-1m\" is not a positive duration such as 5m"},
      {"no install folder",
       {"ZARNU_INSTALL_DIR="},
       std::nullopt,
       "/etc/zarnu/install-dir does not exist and ZARNU_INSTALL_DIR is not set"},
      {"no state file", {"ZARNU_INSTALL_DIR="}, empty, "zarnu.json does not exist"},
  };
  for (const auto& c : cases) {
    auto env = c.env;
    env.push_back("ZARNU_UPDATER_SOCKET=" + socket_);
    auto run = testutil::RunZarnu({.args = {"updater", "serve"},
                                   .env = env,
                                   .installDir = c.marker,
                                   .timeout = std::chrono::seconds(60)});
    EXPECT_EQ(run.exitStatus, 1) << c.name << "\n" << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << c.name << "\n" << run.err;
    EXPECT_FALSE(fs::exists(socket_)) << c.name;
  }
}

TEST_F(UpdaterServeTest, KeepsAFileOrALiveSocketAtThePath) {
  struct Case {
    std::string name;
    bool plainFile;
    std::string message;
  };
  const Case cases[] = {
      {"a plain file", true, socket_ + " exists and is not a socket"},
      {"a live socket", false, "Another process serves on " + socket_},
  };
  for (const auto& c : cases) {
    int fd = -1;
    if (c.plainFile) {
      testutil::WriteTestFile(socket_, "keep me\n");
    } else {
      fd = bindSocket(true);
    }
    auto run = testutil::RunZarnu({.args = {"updater", "serve", "--socket", socket_},
                                   .env = {"ZARNU_INSTALL_DIR=" + install_.string()},
                                   .timeout = std::chrono::seconds(60)});
    EXPECT_EQ(run.exitStatus, 1) << c.name << "\n" << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << c.name << "\n" << run.err;
    if (c.plainFile) {
      EXPECT_EQ(testutil::ReadTestFile(socket_), "keep me\n");
    } else {
      EXPECT_TRUE(fs::is_socket(socket_));
      ::close(fd);
    }
    fs::remove(socket_);
  }
}

// A dead socket left behind is replaced by a 0600 one that answers the procedures; SIGTERM
// then ends the daemon with status 0.
TEST_F(UpdaterServeTest, ReplacesADeadSocketAndStopsOnSIGTERM) {
  ::close(bindSocket(false));
  ASSERT_TRUE(fs::is_socket(socket_));
  Daemon daemon(socket_, {},
                {"ZARNU_INSTALL_DIR=" + install_.string(), "ZARNU_UPDATER_SOCKET=" + socket_});
  ASSERT_TRUE(daemon.Serving());
  EXPECT_EQ(testutil::FileMode(socket_), 0600u);
  auto a = Curl(socket_, "GetUpgrade", "{}");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{}");

  auto run = daemon.Stop(SIGTERM);
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_NE(run.err.find("[updater] serving on " + socket_ + " for " + install_.string()),
            std::string::npos)
      << run.err;
}

// The socket's missing folders are made 0755 whatever the umask; a folder that exists keeps its
// mode.
TEST_F(UpdaterServeTest, MakesOnlyTheMissingFolders) {
  const fs::path shared = tmp_.path() / "shared";
  fs::create_directories(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const mode_t umask = ::umask(0);
  for (const fs::path& socket : {shared / "updater.sock", shared / "a" / "b" / "updater.sock"}) {
    Daemon daemon(socket, {"--socket", socket}, {"ZARNU_INSTALL_DIR=" + install_.string()});
    ASSERT_TRUE(daemon.Serving());
    EXPECT_EQ(testutil::FileMode(socket), 0600u) << socket;
    EXPECT_EQ(daemon.Stop(SIGTERM).exitStatus, 0);
  }
  ::umask(umask);
  EXPECT_EQ(testutil::FileMode(shared), 01777u);
  EXPECT_EQ(testutil::FileMode(shared / "a"), 0755u);
  EXPECT_EQ(testutil::FileMode(shared / "a" / "b"), 0755u);
}

// --socket given beats ZARNU_UPDATER_SOCKET.
TEST_F(UpdaterServeTest, TheSocketFlagBeatsTheVariable) {
  const std::string other = (tmp_.path() / "other" / "updater.sock").string();
  Daemon daemon(socket_, {"--socket", socket_},
                {"ZARNU_INSTALL_DIR=" + install_.string(), "ZARNU_UPDATER_SOCKET=" + other});
  ASSERT_TRUE(daemon.Serving());
  EXPECT_FALSE(fs::exists(other));
  EXPECT_EQ(daemon.Stop(SIGTERM).exitStatus, 0);
}

// The daemon over an install of 1.4.0 whose app keeps its database on the stack's sqld, with
// the releases 1.3.0, 1.4.0, 1.5.0 and 1.9.0 (which needs a newer tool) in the real registry
// behind its token server, and their metadata and notes on the release site.
class UpdaterServeRPCTest : public UpdaterServeTest {
 protected:
  void SetUp() override {
    UpdaterServeTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ZARNU_REGISTRY_OR_SKIP(started, testutil::RegistryOptions{.token = true});
    registry_ = std::move(started);
    ASSERT_TRUE(registry_->Tag("zarnu/suite", {"1.3.0", "1.4.0", "1.5.0", "1.9.0"}));
    repository_ = registry_->Address() + "/zarnu/suite";
    repo_.emplace("ZARNU_IMAGE_REPOSITORY", repository_);
    site_.PublishApp("1.3.0", "0.1.0", "Three.");
    site_.PublishApp("1.5.0", "0.1.0", "Five.");
    site_.PublishApp("1.9.0", "9.9.9", "Nine.");

    testutil::WriteTestFile(install_ / ".env", "DATABASE_URL=http://app.sqld:8080\n");
    auto r = state::Update(Context::Background(), install_, [](state::State& st) {
      st.App.Images = updater::ReleaseImages("1.4.0");
      st.Components.Sqld = state::Sqld{};
      return Ok();
    });
    ASSERT_TRUE(r) << r.error().message();
  }

  std::vector<std::string> env() const {
    return {"ZARNU_INSTALL_DIR=" + install_.string(), "ZARNU_UPDATER_SOCKET=" + socket_,
            "ZARNU_IMAGE_REPOSITORY=" + repository_};
  }

  std::unique_ptr<testutil::RegistryServer> registry_;
  std::string repository_;
  std::optional<testutil::ScopedEnv> repo_;
  testutil::ReleaseFixture site_;
};

// GetStatus lists the newer releases that have metadata, with their notes (1.9.0 too: which
// of them this tool may install is told by StartUpgrade), and answers the same over Connect
// (HTTP/1.1 and h2c, JSON and binary), gRPC and gRPC-Web, and to curl.
TEST_F(UpdaterServeRPCTest, GetStatusOverEveryProtocol) {
  Daemon daemon(socket_, {}, env());
  ASSERT_TRUE(daemon.Serving());
  const json want = {
      {"currentVersion", "1.4.0"},
      {"releases",
       {{{"version", "1.9.0"}, {"notes", "Nine."}},
        {{"version", "1.5.0"}, {"notes", "Five."}},
        {{"version", "1.4.0"}},
        {{"version", "1.3.0"}}}},
      {"snapshots", true},
  };
  struct Transport {
    std::string protocol, http, codec;
  };
  const Transport transports[] = {
      {"connect", "1.1", "json"}, {"connect", "1.1", "proto"}, {"connect", "2", "proto"},
      {"grpc", "2", "proto"},     {"grpcweb", "1.1", "proto"}, {"grpcweb", "2", "json"},
  };
  json runs = json::array();
  for (const auto& t : transports) {
    runs.push_back({{"socket", socket_},
                    {"protocol", t.protocol},
                    {"http", t.http},
                    {"codec", t.codec},
                    {"calls", {{{"method", "getStatus"}}}}});
  }
  auto all = testutil::RunRPCClient(tmp_.path(), runs);
  ASSERT_EQ(all.size(), std::size(transports));
  for (size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(transports[i].protocol + " over HTTP/" + transports[i].http + ", " +
                 transports[i].codec);
    ASSERT_EQ(all[i].size(), 1u);
    EXPECT_TRUE(all[i][0].value("ok", false)) << all[i][0].dump();
    EXPECT_EQ(all[i][0].value("response", json()), want);
  }
  auto a = Curl(socket_, "GetStatus", "{}");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(json::parse(a.body), want);
  EXPECT_EQ(daemon.Stop(SIGTERM).exitStatus, 0);
}

// The manager's refusals reach the client with their codes and messages; while another
// process holds the install lock, a start and an undo are refused as busy.
TEST_F(UpdaterServeRPCTest, StartUpgradeCodesOverTheWire) {
  Daemon daemon(socket_, {}, env());
  ASSERT_TRUE(daemon.Serving());
  struct Case {
    json request;
    std::string code, message;
  };
  const std::vector<Case> cases = {
      {json::object(), "invalid_argument", "\"\" is not a release version such as 1.4.0"},
      {{{"version", "v1.4.0"}},
       "invalid_argument",
       "\"v1.4.0\" is not a release version such as 1.4.0"},
      {{{"version", "1.4.0"}}, "already_exists", "1.4.0 is already running"},
      {{{"version", "1.3.0"}},
       "failed_precondition",
       "1.3.0 is older than the running 1.4.0; only newer releases can be installed"},
      {{{"version", "1.9.0"}},
       "failed_precondition",
       "This release needs Zarnu CLI 9.9.9 or later. Run sudo zarnu self-update on the server, "
       "then try again."},
      {{{"version", "1.6.0"}}, "not_found", "1.6.0 is not a published release"},
  };
  json calls = json::array();
  for (const auto& c : cases) calls.push_back({{"method", "startUpgrade"}, {"request", c.request}});
  auto got = Calls(tmp_.path(), socket_, calls);
  ASSERT_EQ(got.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].request.dump());
    EXPECT_FALSE(got[i].value("ok", true));
    EXPECT_EQ(got[i].value("code", ""), cases[i].code);
    EXPECT_EQ(got[i].value("message", ""), cases[i].message);
  }

  {
    auto lock = state::TryAcquire(install_);
    ASSERT_TRUE(lock) << lock.error().message();
    auto busy = Calls(tmp_.path(), socket_,
                      {{{"method", "startUpgrade"}, {"request", {{"version", "1.5.0"}}}},
                       {{"method", "rollback"}}});
    ASSERT_EQ(busy.size(), 2u);
    for (const auto& b : busy) {
      EXPECT_EQ(b.value("code", ""), "aborted") << b.dump();
      EXPECT_EQ(b.value("message", ""),
                "another zarnu command is changing this install; try again in a moment");
    }
  }
  // Nothing ran: no run is known.
  auto a = Curl(socket_, "GetUpgrade", "{}");
  EXPECT_EQ(a.body, "{}");
  EXPECT_EQ(daemon.Stop(SIGTERM).exitStatus, 0);
}

// A connection to the daemon's socket; -1, with the test failed, when it cannot be made.
int connectTo(const std::string& socket) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ADD_FAILURE() << "connecting to " << socket << ": " << std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

// What the daemon answers to request on its socket, read until it closes the connection.
std::string rawExchange(const std::string& socket, const std::string& request) {
  int fd = connectTo(socket);
  if (fd < 0) return "";
  for (std::string_view left = request; !left.empty();) {
    auto n = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
    if (n <= 0) break;  // the daemon may answer and close before the rest has gone
    left.remove_prefix(static_cast<size_t>(n));
  }
  std::string answer;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    char buf[4096];
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return answer;
}

// A request whose body drips in, a byte every 5 s, is cut off once its body has taken 30 s,
// and the daemon answers other calls meanwhile.
TEST_F(UpdaterServeTest, ClosesAConnectionWhoseBodyDoesNotCome) {
  Daemon daemon(socket_, {},
                {"ZARNU_INSTALL_DIR=" + install_.string(), "ZARNU_UPDATER_SOCKET=" + socket_});
  ASSERT_TRUE(daemon.Serving());
  int fd = connectTo(socket_);
  ASSERT_GE(fd, 0);
  const std::string head =
      "POST /zarnu.updater.v1.UpdaterService/GetUpgrade HTTP/1.1\r\nHost: localhost\r\n"
      "Content-Type: application/json\r\nContent-Length: 64\r\n\r\n{";
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  const auto sent = std::chrono::steady_clock::now();
  std::string answer;
  bool closed = false, answeredOthers = false;
  // The 63 bytes left would take over five minutes; the test gives up after 90 s.
  while (!closed && std::chrono::steady_clock::now() - sent < 90s) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) > 0) {
      char buf[4096];
      auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        closed = true;
        break;
      }
      answer.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (!answeredOthers) {
      auto other = Curl(socket_, "GetUpgrade", "{}");
      EXPECT_EQ(other.status, 200) << other.body;
      answeredOthers = true;
    }
    if (::send(fd, " ", 1, MSG_NOSIGNAL) != 1) closed = true;
  }
  const auto took = std::chrono::steady_clock::now() - sent;
  ::close(fd);
  EXPECT_TRUE(closed) << "still open after " << answer;
  EXPECT_FALSE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_TRUE(answeredOthers);
  EXPECT_GE(took, 29s);
  EXPECT_LT(took, 60s);
  EXPECT_EQ(daemon.Stop(SIGTERM).exitStatus, 0);
}

// A request with a header field, and one with a trailer, longer than the daemon holds are each
// answered 431; the daemon goes on and answers the next GetStatus.
TEST_F(UpdaterServeRPCTest, RefusesAnOversizedHeaderOrTrailerAndServesOn) {
  Daemon daemon(socket_, {}, env());
  ASSERT_TRUE(daemon.Serving());
  const std::string head =
      "POST /zarnu.updater.v1.UpdaterService/GetStatus HTTP/1.1\r\nHost: localhost\r\n"
      "Content-Type: application/json\r\n";
  struct Case {
    std::string name, request;
  };
  const Case cases[] = {
      {"a header field of 65,534 bytes",
       head + "X-Long: " + std::string(65534, 'v') + "\r\nContent-Length: 2\r\n\r\n{}"},
      {"a trailer of 2 MiB", head + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\nX-Long: " +
                                 std::string(2 << 20, 't') + "\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string answer = rawExchange(socket_, c.request);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n"))
        << answer.substr(0, 300);
    auto status = Curl(socket_, "GetStatus", "{}");
    EXPECT_EQ(status.status, 200) << status.body;
    EXPECT_EQ(json::parse(status.body, nullptr, false).value("currentVersion", ""), "1.4.0");
  }
  EXPECT_EQ(daemon.Stop(SIGTERM).exitStatus, 0);
}

// SIGTERM while a GetStatus waits on a slow release site: the answer still arrives, and the
// daemon exits with status 0.
TEST_F(UpdaterServeRPCTest, SIGTERMLetsASlowCallFinish) {
  const std::string slow = "/releases/v1.5.0/release.md";
  site_.Delay(slow, 2s);
  Daemon daemon(socket_, {}, env());
  ASSERT_TRUE(daemon.Serving());
  json got;
  std::thread client([&] { got = Calls(tmp_.path(), socket_, {{{"method", "getStatus"}}}); });
  auto fetched = [&] {
    for (const auto& p : site_.Fetched()) {
      if (p == slow) return true;
    }
    return false;
  };
  for (int i = 0; i < 1000 && !fetched(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(fetched());
  auto run = daemon.Stop(SIGTERM);
  client.join();
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].value("ok", false)) << got[0].dump();
  EXPECT_EQ(got[0]["response"]["releases"][1]["notes"], "Five.");
  EXPECT_GE(got[0].value("ms", 0.0), 1500.0);
}

}  // namespace
}  // namespace zarnu::cmd
