#include "internal/testutil/dbus_fixture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string_view>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/base/text.h"

extern char** environ;

namespace zarnu::testutil {

namespace {

constexpr const char* kPython = "/usr/bin/python3";

// Starts argv[0] with standard output and standard error in files; the child gets SIGTERM when
// the thread that started it ends, so a crashed test program leaves nothing running.
// env: NAME=VALUE entries that replace the variables of that name.
Result<pid_t> spawn(const std::vector<std::string>& args, const std::filesystem::path& out,
                    const std::filesystem::path& err, const std::vector<std::string>& env = {}) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& x : env) {
      if (entry.substr(0, entry.find('=') + 1) == x.substr(0, x.find('=') + 1)) replaced = true;
    }
    if (!replaced) envp.push_back(*e);
  }
  for (const auto& x : env) envp.push_back(const_cast<char*>(x.c_str()));
  envp.push_back(nullptr);
  int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (outFd < 0) return base::ErrnoError("open", out, errno);
  int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (errFd < 0) {
    ::close(outFd);
    return base::ErrnoError("open", err, errno);
  }
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(outFd, 1);
    ::dup2(errFd, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  int forkErrno = errno;
  ::close(outFd);
  ::close(errFd);
  if (pid < 0) return base::ErrnoError("starting " + args[0], forkErrno);
  return pid;
}

// True once the child has ended (and is reaped).
bool ended(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == pid;
}

void stopProcess(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    if (ended(pid)) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  pid = -1;
}

std::string readOr(const std::filesystem::path& p) {
  auto r = base::ReadFile(p);
  return r ? *r : std::string();
}

std::string policy(const std::filesystem::path& socket) {
  return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=)" +
         socket.string() + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="*" eavesdrop="false"/>
  </policy>
</busconfig>
)";
}

std::filesystem::path fakeScript() { return ZARNU_FAKE_SYSTEMD_SCRIPT; }

}  // namespace

std::string DBusMissing() {
  if (!base::LookPath("dbus-daemon")) return "dbus-daemon is missing: apt-get install dbus-daemon";
  return "";
}

std::string FakeSystemdMissing() {
  if (::access(kPython, X_OK) != 0) return "/usr/bin/python3 is missing";
  auto r = base::Run(Context::Background(),
                     {{kPython, "-c", "import dbus.service, dbus.mainloop.glib, gi"}, {}, "", ""});
  if (!r) return "python3-dbus is missing: apt-get install python3-dbus python3-gi";
  return "";
}

// ---- the bus

Result<std::unique_ptr<SystemBus>> SystemBus::Start() {
  auto daemon = base::LookPath("dbus-daemon");
  if (!daemon) return daemon.error();
  std::unique_ptr<SystemBus> b(new SystemBus());
  b->dir_ = std::make_unique<TempDir>();
  const auto& dir = b->dir_->path();
  if (auto r = base::WriteFile(dir / "system.conf", policy(b->Socket()), 0600); !r) {
    return r.error();
  }
  auto pid = spawn({*daemon, "--config-file=" + (dir / "system.conf").string(), "--print-address",
                    "--nofork", "--nopidfile", "--nosyslog"},
                   dir / "address", dir / "daemon.log");
  if (!pid) return pid.error();
  b->pid_ = *pid;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string out = readOr(dir / "address");
    if (auto nl = out.find('\n'); nl != std::string::npos) {
      b->address_ = out.substr(0, nl);
      return b;
    }
    if (ended(b->pid_)) {
      b->pid_ = -1;
      return Errorf("dbus-daemon ended at start:\n{}", b->Log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Errorf("dbus-daemon printed no address within 10s:\n{}", b->Log());
}

SystemBus::~SystemBus() { Stop(); }

std::filesystem::path SystemBus::Socket() const { return dir_->path() / "system_bus_socket"; }

void SystemBus::Stop() { stopProcess(pid_); }

std::string SystemBus::Log() const { return readOr(dir_->path() / "daemon.log"); }

// ---- the fake manager

Result<std::unique_ptr<FakeSystemd>> FakeSystemd::Start(const SystemBus& bus,
                                                        FakeSystemdOptions options) {
  std::unique_ptr<FakeSystemd> f(new FakeSystemd());
  f->dir_ = std::make_unique<TempDir>();
  const auto& dir = f->dir_->path();
  f->writeControl();
  // The fake finds the bus as the tool does.
  auto pid =
      spawn({kPython, fakeScript().string(), "--dir", dir.string(), "--runtime-dir",
             options.RuntimeDir.string()},
            dir / "fake.out", dir / "fake.log", {"DBUS_SYSTEM_BUS_ADDRESS=" + bus.Address()});
  if (!pid) return pid.error();
  f->pid_ = *pid;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (readOr(dir / "ready").find('\n') != std::string::npos) return f;
    if (ended(f->pid_)) {
      f->pid_ = -1;
      return Errorf("the fake systemd ended at start:\n{}", f->Log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Errorf("the fake systemd did not own its name within 10s:\n{}", f->Log());
}

FakeSystemd::~FakeSystemd() { stop(); }

void FakeSystemd::stop() { stopProcess(pid_); }

void FakeSystemd::SetJobResult(const std::string& result) {
  jobResult_ = result;
  writeControl();
}

void FakeSystemd::SetSignalBeforeReply(bool before) {
  signalBeforeReply_ = before;
  writeControl();
}

void FakeSystemd::SetActiveState(const std::string& state) {
  activeState_ = state;
  writeControl();
}

void FakeSystemd::SetActiveStateNumber(int value) {
  activeState_ = value;
  writeControl();
}

void FakeSystemd::FailCall(const std::string& member, const std::string& errorName,
                           const std::string& message) {
  errors_[member] = {errorName, message};
  writeControl();
}

void FakeSystemd::writeControl() {
  nlohmann::json c = {{"job_result", jobResult_}, {"signal_before_reply", signalBeforeReply_}};
  if (const auto* s = std::get_if<std::string>(&activeState_)) c["active_state"] = *s;
  if (const auto* i = std::get_if<int>(&activeState_)) c["active_state"] = *i;
  c["errors"] = nlohmann::json::object();
  for (const auto& [member, e] : errors_) c["errors"][member] = {e.first, e.second};
  auto r = base::WriteFileAtomic(dir_->path() / "control.json", c.dump(), 0600);
  if (!r) ADD_FAILURE() << "writing the fake systemd's control file: " << r.error().message();
}

std::vector<std::string> FakeSystemd::Calls() const {
  std::vector<std::string> calls;
  for (auto& line : base::Split(readOr(dir_->path() / "calls.log"), "\n")) {
    if (!line.empty()) calls.push_back(line);
  }
  return calls;
}

std::vector<std::string> FakeSystemd::Members() const {
  std::vector<std::string> members;
  for (const auto& c : Calls()) members.push_back(c.substr(0, c.find('(')));
  return members;
}

std::string FakeSystemd::Log() const { return readOr(dir_->path() / "fake.log"); }

}  // namespace zarnu::testutil
