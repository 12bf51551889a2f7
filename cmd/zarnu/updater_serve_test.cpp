// zarnu updater serve, run as the binary: the failures before it serves leave nothing
// listening, and a file at the socket path is replaced only when it is a dead socket.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/state/state.h"
#include "internal/testutil/binary_fixture.h"
#include "internal/testutil/testutil.h"

namespace zarnu::cmd {
namespace {

namespace fs = std::filesystem;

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
  auto running = testutil::StartZarnu(
      {.args = {"updater", "serve"},
       .env = {"ZARNU_INSTALL_DIR=" + install_.string(), "ZARNU_UPDATER_SOCKET=" + socket_},
       .timeout = std::chrono::seconds(60)});
  int fd = -1;
  for (int i = 0; i < 600 && fd < 0; ++i) {
    fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      ::close(fd);
      fd = -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ASSERT_GE(fd, 0) << running.get().err;
  EXPECT_EQ(testutil::FileMode(socket_), 0600u);
  ucred cred{};
  socklen_t len = sizeof(cred);
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len), 0);
  ::close(fd);

  std::string cmd = "curl -s --unix-socket " + socket_ +
                    " -H 'Content-Type: application/json' -d '{}' "
                    "http://localhost/zarnu.updater.v1.UpdaterService/GetUpgrade";
  std::string body;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (size_t n = std::fread(buf, 1, sizeof(buf), p)) body.append(buf, n);
    ::pclose(p);
  }
  EXPECT_EQ(body, "{}");

  ASSERT_EQ(::kill(cred.pid, SIGTERM), 0);
  auto run = running.get();
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_NE(run.err.find("[updater] serving on " + socket_ + " for " + install_.string()),
            std::string::npos)
      << run.err;
}

}  // namespace
}  // namespace zarnu::cmd
