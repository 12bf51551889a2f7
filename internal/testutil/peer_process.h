// One process that a test starts: a peer server (sqld, moto, docker-registry, dbus-daemon,
// dockerd) or the program under test. It is started with its output appended to a log file,
// waited for until it answers (a probe of the caller's, with a deadline), and stopped by the pid
// it was started with when the object goes: SIGTERM, then SIGKILL once the grace has passed.
// Part of the core test kit (zarnu_testutil).
//
//   auto p = testutil::PeerProcess::Start({.argv = {bin, "--port", std::to_string(port)},
//                                          .log = dir / "server.log", .dir = dir});
//   if (!p) return p.error();
//   auto up = p->WaitReady("server", [&] { return testutil::AcceptsOn(port); }, 30s);
//   if (!up) return up.error();  // "server did not answer within 30s; its log: ..."
//
// A process that must outlive its starter (dockerd outlives the fixture program) is let go with
// Release; StopProcess then stops it later by its pid.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace zarnu::testutil {

// A step of setting the child up between fork and exec (a mount, a change of user). The test
// program has other threads: run makes only system calls, on data made beforehand, and returns
// 0, or -1 with errno set, when Start fails naming the step.
struct ChildStep {
  std::string name;  // "binding /etc on /tmp/x", for the error
  std::function<int()> run;
};

struct PeerOptions {
  std::vector<std::string> argv;  // argv[0] is the program's path
  // KEY=VALUE entries over this process's environment (an empty value sets it empty).
  std::vector<std::string> env;
  // Standard error and, unless out is given, standard output, appended.
  std::filesystem::path log;
  // Standard output apart from the log (dbus-daemon prints its address there).
  std::filesystem::path out;
  // Descriptors of the caller's for standard input (else /dev/null) and standard output (over
  // out and log: a terminal).
  int stdin_fd = -1;
  int stdout_fd = -1;
  // The working folder; empty: this process's.
  std::filesystem::path dir;
  // Sent to the process when the thread that started it ends, so that a crashed test program
  // leaves nothing running; 0: none.
  int parent_death_signal = 0;
  // A session of its own: the process outlives its starter, and a terminal's ^C does not reach
  // it.
  bool new_session = false;
  // Handed to the process as its descriptor 3; no other descriptor of the caller's goes along.
  int keep_fd = -1;
  // Run in the child, in order, after the descriptors and the folder are set.
  std::vector<ChildStep> steps;
  // Between SIGTERM and SIGKILL when the process is stopped.
  base::Duration grace = std::chrono::seconds(5);
};

class PeerProcess {
 public:
  // Starts the process; fails when it cannot be started (the log cannot be opened, a step fails,
  // the program cannot be executed), naming the program and the cause.
  static Result<PeerProcess> Start(PeerOptions options);

  PeerProcess() = default;
  PeerProcess(PeerProcess&& other) noexcept;
  PeerProcess& operator=(PeerProcess&& other) noexcept;
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  // Stops the process as Stop does.
  ~PeerProcess();

  // The process's id; -1 once it has ended and been reaped, been stopped or released.
  pid_t Pid() const { return pid_; }
  // True while the process runs (an ended one is reaped and its status kept).
  bool Running();
  // How the process ended: its exit status, or 128+N when signal N ended it; none while it runs.
  std::optional<int> ExitStatus() const { return status_; }

  // Polls ready (every poll) until it holds. Fails when the process ends first or the timeout
  // passes (the process is then stopped), with name and the tail of the log in the error:
  // "sqld ended before it answered (exit status 1); its log:\n…", "sqld did not answer within
  // 30s; its log:\n…".
  Result<void> WaitReady(std::string_view name, const std::function<bool()>& ready,
                         base::Duration timeout,
                         base::Duration poll = std::chrono::milliseconds(20));
  // Waits until the process ends, at most timeout; its ExitStatus, or none when it still runs.
  std::optional<int> Wait(base::Duration timeout);

  // Ends the process: SIGTERM, then SIGKILL after the grace; returns once it has ended.
  void Stop();
  // Ends it with SIGKILL at once, and waits for the end.
  void Kill();
  // Lets the process go on running without this object; returns its pid.
  pid_t Release();

  // The last n lines of the log, "(no log)" when it cannot be read.
  std::string LogTail(size_t n = 40) const;

 private:
  void reaped(int wstatus);

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path log_;
  base::Duration grace_ = std::chrono::seconds(5);
};

// True while pid runs; a process that has ended (a zombie) does not. Reaps pid when it is a child
// of this process.
bool ProcessRunning(pid_t pid);
// Ends pid, which this test kit started (a process of an earlier run of the fixture program, its
// pid read back from a state file): SIGTERM, then SIGKILL after grace. Returns once it has ended,
// or 10 seconds after the SIGKILL.
void StopProcess(pid_t pid, base::Duration grace);

// Probes for WaitReady: something accepts connections on 127.0.0.1:port, or on the Unix socket.
bool AcceptsOn(int port);
bool AcceptsOn(const std::filesystem::path& socket);

}  // namespace zarnu::testutil
