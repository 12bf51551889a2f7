#include "internal/testutil/dbus_fixture.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string_view>

#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/base/text.h"

namespace zarnu::testutil {

namespace {

constexpr const char* kPython = "/usr/bin/python3";

// A file that is absent or unreadable reads as empty, so the readiness polls can run before the
// child has created its file.
std::string readOr(const std::filesystem::path& p) {
  auto r = base::ReadFile(p);
  return r ? *r : std::string();
}

// Any user may own any name and call any method, so an unprivileged test process can take a system
// service's name on this bus.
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

// An empty string means the dependency is present; otherwise the text says what to install.
std::string DBusMissing() {
  if (!base::LookPath("dbus-daemon")) return "dbus-daemon is missing: apt-get install dbus-daemon";
  return "";
}

std::string FakeSystemdMissing() {
  if (::access(kPython, X_OK) != 0) return "/usr/bin/python3 is missing";
  // Imports the modules in the same interpreter that later runs the fake, so a python3 elsewhere
  // on PATH cannot give a misleading answer.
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
  // The daemon prints its address on standard output once it listens; it gets SIGTERM when the
  // thread that started it ends, so a crashed test program leaves nothing running.
  auto p = PeerProcess::Start({.argv = {*daemon, "--config-file=" + (dir / "system.conf").string(),
                                        "--print-address", "--nofork", "--nopidfile", "--nosyslog"},
                               .log = dir / "daemon.log",
                               .out = dir / "address",
                               .parent_death_signal = SIGTERM});
  if (!p) return Errorf("starting dbus-daemon: {}", p.error());
  b->process_ = std::move(*p);
  // Waiting for the newline, not just for any content, keeps a half-written address from being
  // taken.
  auto ready = b->process_.WaitReady(
      "dbus-daemon", [&] { return readOr(dir / "address").find('\n') != std::string::npos; },
      std::chrono::seconds(10), std::chrono::milliseconds(10));
  // Returning early destroys b, whose destructor stops the daemon.
  if (!ready) return ready.error();
  std::string out = readOr(dir / "address");
  // Keeps the first line without its newline: "unix:path=/tmp/x\n" becomes "unix:path=/tmp/x".
  b->address_ = out.substr(0, out.find('\n'));
  return b;
}

SystemBus::~SystemBus() { Stop(); }

// Needs dir_ to be set; the config names this same path as the listening address.
std::filesystem::path SystemBus::Socket() const { return dir_->path() / "system_bus_socket"; }

void SystemBus::Stop() { process_.Stop(); }

std::string SystemBus::Log() const { return readOr(dir_->path() / "daemon.log"); }

// ---- the fake manager

Result<std::unique_ptr<FakeSystemd>> FakeSystemd::Start(const SystemBus& bus,
                                                        FakeSystemdOptions options) {
  std::unique_ptr<FakeSystemd> f(new FakeSystemd());
  f->dir_ = std::make_unique<TempDir>();
  const auto& dir = f->dir_->path();
  // The control file has to exist before the script starts, so the defaults are written first.
  f->writeControl();
  // The fake finds the bus as the tool does.
  auto p = PeerProcess::Start({.argv = {kPython, fakeScript().string(), "--dir", dir.string(),
                                        "--runtime-dir", options.RuntimeDir.string()},
                               .env = {"DBUS_SYSTEM_BUS_ADDRESS=" + bus.Address()},
                               .log = dir / "fake.log",
                               .out = dir / "fake.out",
                               .parent_death_signal = SIGTERM});
  if (!p) return Errorf("starting the fake systemd: {}", p.error());
  f->process_ = std::move(*p);
  auto ready = f->process_.WaitReady(
      "the fake systemd", [&] { return readOr(dir / "ready").find('\n') != std::string::npos; },
      std::chrono::seconds(10), std::chrono::milliseconds(10));
  if (!ready) return ready.error();
  return f;
}

// The body runs before the members are destroyed, so the process is stopped while its directory
// still exists.
FakeSystemd::~FakeSystemd() { process_.Stop(); }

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

// Shares one variant with SetActiveState, so the later of the two calls wins; here the state goes
// out as a JSON number instead of a string.
void FakeSystemd::SetActiveStateNumber(int value) {
  activeState_ = value;
  writeControl();
}

// Keyed by member: a second call for the same member replaces its error, while other members keep
// theirs.
void FakeSystemd::FailCall(const std::string& member, const std::string& errorName,
                           const std::string& message) {
  errors_[member] = {errorName, message};
  writeControl();
}

// Writes the whole state each time, so one setter never drops what another set. The atomic write
// keeps a reader from seeing half a document.
void FakeSystemd::writeControl() {
  nlohmann::json c = {{"job_result", jobResult_}, {"signal_before_reply", signalBeforeReply_}};
  if (const auto* s = std::get_if<std::string>(&activeState_)) c["active_state"] = *s;
  if (const auto* i = std::get_if<int>(&activeState_)) c["active_state"] = *i;
  // Set first so that "errors" is {} rather than absent when nothing fails. A pair of strings
  // becomes an array: FailCall("StartUnit", "a.B", "no") gives {"StartUnit": ["a.B", "no"]}.
  c["errors"] = nlohmann::json::object();
  for (const auto& [member, e] : errors_) c["errors"][member] = {e.first, e.second};
  auto r = base::WriteFileAtomic(dir_->path() / "control.json", c.dump(), 0600);
  // The setters return nothing, so a failed write is reported as a non-fatal test failure and the
  // test goes on.
  if (!r) ADD_FAILURE() << "writing the fake systemd's control file: " << r.error().message();
}

std::vector<std::string> FakeSystemd::Calls() const {
  std::vector<std::string> calls;
  for (auto& line : base::Split(readOr(dir_->path() / "calls.log"), "\n")) {
    // Drops the empty piece that follows the last newline; with no log yet the result is empty.
    if (!line.empty()) calls.push_back(line);
  }
  return calls;
}

std::vector<std::string> FakeSystemd::Members() const {
  std::vector<std::string> members;
  // "StartUnit(x)" gives "StartUnit"; a line without a parenthesis is kept whole, since find then
  // returns npos.
  for (const auto& c : Calls()) members.push_back(c.substr(0, c.find('(')));
  return members;
}

std::string FakeSystemd::Log() const { return readOr(dir_->path() / "fake.log"); }

}  // namespace zarnu::testutil
