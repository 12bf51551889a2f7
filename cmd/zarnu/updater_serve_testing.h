// What the tests of updater serve share: the daemon run as the binary, and calls of its
// procedures with curl and with the pinned Connect client.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/testutil/binary_fixture.h"

namespace zarnu::cmd {

// `zarnu updater serve` with args and env, started as the binary; the constructor waits until
// something accepts connections on socket (at most three minutes). Killed by its pid if still
// running when the object goes.
class Daemon {
 public:
  Daemon(std::string socket, std::vector<std::string> args, std::vector<std::string> env);
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  ~Daemon();

  // Whether the daemon serves (else the constructor failed the test).
  bool Serving() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  // Sends sig and waits for the end of the run.
  testutil::ZarnuRun Stop(int sig);

 private:
  std::string socket_;
  std::future<testutil::ZarnuRun> run_;
  bool ended_ = false;
  pid_t pid_ = -1;
};

// A procedure's answer: the HTTP status and the body.
struct Answer {
  int status = 0;
  std::string body;
};
// POSTs body (JSON) to the procedure ("GetUpgrade") with curl over socket.
Answer Curl(const std::string& socket, const std::string& procedure, const std::string& body);

// Calls over the Connect protocol (HTTP/1.1, JSON) with the pinned client, in a folder under
// dir; each call is {"method": "getStatus", "request": {...}}. One result per call.
nlohmann::json Calls(const std::filesystem::path& dir, const std::string& socket,
                     nlohmann::json calls);

// GetUpgrade polled over curl until its run has ended, at most timeout; the last upgrade seen.
nlohmann::json WaitForRun(const std::string& socket, std::chrono::seconds timeout);

}  // namespace zarnu::cmd
