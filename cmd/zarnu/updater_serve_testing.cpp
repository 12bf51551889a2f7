/*
 * Runs the updater daemon as a child process and calls it over its Unix socket. The Daemon
 * constructor starts the binary and probes the socket until a connection succeeds, taking the
 * daemon's pid from that connection. Stop signals that pid and collects the run's result; the
 * destructor kills a daemon that was not stopped. WaitForRun polls through Curl, while Calls goes
 * through the RPC client. Start-up and curl failures are recorded without ending the test, so a
 * test checks Serving() before it goes on.
 */
#include "cmd/zarnu/updater_serve_testing.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "internal/base/process.h"
#include "internal/testutil/rpc_client_fixture.h"

namespace zarnu::cmd {

using nlohmann::json;
using namespace std::chrono_literals;

Daemon::Daemon(std::string socket, std::vector<std::string> args, std::vector<std::string> env)
    : socket_(std::move(socket)) {
  std::vector<std::string> argv = {"updater", "serve"};
  argv.insert(argv.end(), args.begin(), args.end());
  run_ = testutil::StartZarnu(
      {.args = std::move(argv), .env = std::move(env), .timeout = std::chrono::seconds(600)});
  // A daemon listens at once, also while it repairs a run that an earlier one left cut off.
  for (auto until = std::chrono::steady_clock::now() + 180s;
       std::chrono::steady_clock::now() < until;) {
    // A run that is already over will not accept a connection, so its exit status and output are
    // reported now rather than after the full wait.
    if (run_.wait_for(0s) == std::future_status::ready) break;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
      // StartZarnu gives a future and no pid, so the kernel's record of the socket's peer supplies
      // the process to signal.
      ucred cred{};
      socklen_t len = sizeof(cred);
      if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) pid_ = cred.pid;
      ::close(fd);
      return;
    }
    ::close(fd);
    std::this_thread::sleep_for(20ms);
  }
  // Makes Stop and the destructor return at once: the future may be consumed below, and kill with
  // pid_ still -1 would address every process it can reach.
  ended_ = true;
  if (run_.wait_for(0s) == std::future_status::ready) {
    auto r = run_.get();
    ADD_FAILURE() << "the daemon ended with " << r.exitStatus << ":\n" << r.err;
  } else {
    ADD_FAILURE() << "nothing serves on " << socket_ << " after a minute";
  }
}

Daemon::~Daemon() {
  if (ended_) return;
  if (pid_ > 0) ::kill(pid_, SIGKILL);
  run_.wait();
}

testutil::ZarnuRun Daemon::Stop(int sig) {
  if (ended_) return {};
  // Set before the signal, so that the destructor neither kills a pid that may have been reused
  // nor waits on a future already read.
  ended_ = true;
  EXPECT_EQ(::kill(pid_, sig), 0);
  return run_.get();
}

Answer Curl(const std::string& socket, const std::string& procedure, const std::string& body) {
  // The -w format puts the status on a line after the body, so the split is at the last newline:
  // "{}\n200" gives status 200 and body "{}", and newlines inside a body survive.
  auto r = base::Run(
      Context::Background(),
      {.argv = {"curl", "-sS", "--unix-socket", socket, "-H", "Content-Type: application/json",
                "--data-binary", body, "-w", "\n%{http_code}",
                "http://localhost/zarnu.updater.v1.UpdaterService/" + procedure}});
  if (!r) {
    ADD_FAILURE() << "curl: " << r.error().message();
    return {};
  }
  std::string out = *r;
  auto nl = out.rfind('\n');
  if (nl == std::string::npos) return {0, out};
  return {std::atoi(out.c_str() + nl + 1), out.substr(0, nl)};
}

json Calls(const std::filesystem::path& dir, const std::string& socket, json calls) {
  return testutil::RunRPCClient(dir, {{"socket", socket},
                                      {"protocol", "connect"},
                                      {"http", "1.1"},
                                      {"codec", "json"},
                                      {"calls", std::move(calls)}});
}

json WaitForRun(const std::string& socket, std::chrono::seconds timeout) {
  json last;
  for (auto until = std::chrono::steady_clock::now() + timeout;
       std::chrono::steady_clock::now() < until;) {
    auto a = Curl(socket, "GetUpgrade", "{}");
    if (a.status != 200) {
      ADD_FAILURE() << "GetUpgrade answered " << a.status << ": " << a.body;
      return last;
    }
    // When no run is known the answer is {}; the default object has no state, which counts as
    // ended, so an empty object is returned at once.
    last = json::parse(a.body).value("upgrade", json::object());
    if (last.value("state", "") != "UPGRADE_STATE_RUNNING") return last;
    std::this_thread::sleep_for(200ms);
  }
  ADD_FAILURE() << "the run did not end within " << timeout.count() << "s: " << last.dump();
  return last;
}

}  // namespace zarnu::cmd
