// A private system bus for tests and a fake systemd manager on it (TEST_DEPS dbus_fixture).
//
// SystemBus is the real dbus-daemon with a system-type, permissive policy, its socket in a fresh
// temporary folder; point the tool at it with DBUS_SYSTEM_BUS_ADDRESS=Address(). FakeSystemd
// owns org.freedesktop.systemd1 on such a bus: a manager (fake_systemd.py, run with
// /usr/bin/python3 and python3-dbus) that answers Reload, Subscribe, EnableUnitFiles,
// DisableUnitFiles, LoadUnit, RestartUnit, StopUnit and the units' ActiveState with systemd's
// signatures, refuses other signatures with org.freedesktop.DBus.Error.InvalidArgs, sends the
// job signals JobNew and JobRemoved only to a client that subscribed (after the reply, or before
// it on request), and logs every call in order. RestartUnit makes the runtime folder (by default
// the machine's /run/zarnu-updater) when it is missing, and the fake removes it when it goes if
// it made it. Both are stopped by their own pids when the objects go, and end by themselves when
// the test program does.
//
// The fake's runtime folder is a machine-wide resource: test programs that start the fake hold
// the CTest lock zarnu_fake_systemd (zarnu_test_locks in dbus_fixture.cmake).
//
//   ZARNU_DBUS_OR_SKIP(bus);                      // skips (fails with CI=true) without dbus-daemon
//   ZARNU_FAKE_SYSTEMD_OR_SKIP(systemd, *bus);    // ... or without python3-dbus
//   testutil::ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", bus->Address());
//   systemd->SetJobResult("failed");
//   EXPECT_THAT(systemd->Calls(), ElementsAre("Subscribe()", R"(RestartUnit("u", "replace"))"));
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "internal/base/result.h"
#include "internal/testutil/peer_process.h"
#include "internal/testutil/testutil.h"

namespace zarnu::testutil {

// Why the bus or the fake cannot run here, or empty when they can: dbus-daemon missing, or
// /usr/bin/python3 without python3-dbus and python3-gi.
std::string DBusMissing();
std::string FakeSystemdMissing();

class SystemBus {
 public:
  // Starts dbus-daemon and waits until it prints its address (at most 10 seconds).
  static Result<std::unique_ptr<SystemBus>> Start();
  SystemBus(const SystemBus&) = delete;
  SystemBus& operator=(const SystemBus&) = delete;
  // Stops the daemon and removes its folder.
  ~SystemBus();

  // The bus's address, "unix:path=/tmp/…/system_bus_socket,guid=…".
  const std::string& Address() const { return address_; }
  // The bus's socket.
  std::filesystem::path Socket() const;
  // Ends the daemon now (SIGTERM, then SIGKILL after 5 seconds); clients see the bus go away.
  void Stop();
  // What the daemon wrote on standard error, for failure messages.
  std::string Log() const;

 private:
  SystemBus() = default;

  std::unique_ptr<TempDir> dir_;
  PeerProcess process_;
  std::string address_;
};

struct FakeSystemdOptions {
  // The folder RestartUnit makes when it is missing, as systemd does for RuntimeDirectory=.
  std::filesystem::path RuntimeDir = "/run/zarnu-updater";
};

class FakeSystemd {
 public:
  // Starts the fake on bus and waits until it owns org.freedesktop.systemd1 (at most 10 seconds).
  static Result<std::unique_ptr<FakeSystemd>> Start(const SystemBus& bus,
                                                    FakeSystemdOptions options = {});
  FakeSystemd(const FakeSystemd&) = delete;
  FakeSystemd& operator=(const FakeSystemd&) = delete;
  // Stops the fake (it removes the runtime folder if it made it) and removes its folder.
  ~FakeSystemd();

  // How the next jobs end in their JobRemoved signal: "done" (the default), "failed",
  // "canceled", ...
  void SetJobResult(const std::string& result);
  // Sends JobNew and JobRemoved before the reply of RestartUnit and StopUnit instead of after it.
  void SetSignalBeforeReply(bool before);
  // The ActiveState every unit reports from now on; by default a unit is "inactive" until a
  // restart job ends "done" ("active"), "failed" after a job that did not, "inactive" after a
  // stop.
  void SetActiveState(const std::string& state);
  // Reports ActiveState as an int32 instead of a string.
  void SetActiveStateNumber(int value);
  // The call member (as "Reload") fails with the D-Bus error name and message from now on.
  void FailCall(const std::string& member, const std::string& errorName,
                const std::string& message);

  // The calls so far, in order, as `Member(args)`: `Reload()`,
  // `EnableUnitFiles(["zarnu-updater.service"], false, true)`, `RestartUnit("x", "replace")`,
  // `Get("org.freedesktop.systemd1.Unit", "ActiveState")`.
  std::vector<std::string> Calls() const;
  // The members of the calls so far, in order: "Reload", "Subscribe", ...
  std::vector<std::string> Members() const;
  // What the fake wrote on standard error, for failure messages.
  std::string Log() const;

 private:
  FakeSystemd() = default;
  void writeControl();

  std::unique_ptr<TempDir> dir_;
  PeerProcess process_;
  std::string jobResult_ = "done";
  bool signalBeforeReply_ = false;
  std::variant<std::monostate, std::string, int> activeState_;
  std::map<std::string, std::pair<std::string, std::string>> errors_;
};

// Makes `var` a started SystemBus, or ends the test: skipped when dbus-daemon is missing (failed
// with CI=true) and failed when it does not start.
#define ZARNU_DBUS_OR_SKIP(var)                                        \
  std::unique_ptr<::zarnu::testutil::SystemBus> var;                   \
  do {                                                                 \
    if (auto why_ = ::zarnu::testutil::DBusMissing(); !why_.empty()) { \
      if (::zarnu::testutil::InCI()) FAIL() << why_;                   \
      GTEST_SKIP() << why_;                                            \
    }                                                                  \
    auto started_ = ::zarnu::testutil::SystemBus::Start();             \
    ASSERT_TRUE(started_) << started_.error().message();               \
    var = std::move(*started_);                                        \
  } while (0)

// Makes `var` a FakeSystemd started on bus, or ends the test like ZARNU_DBUS_OR_SKIP.
#define ZARNU_FAKE_SYSTEMD_OR_SKIP(var, bus, ...)                                           \
  std::unique_ptr<::zarnu::testutil::FakeSystemd> var;                                      \
  do {                                                                                      \
    if (auto why_ = ::zarnu::testutil::FakeSystemdMissing(); !why_.empty()) {               \
      if (::zarnu::testutil::InCI()) FAIL() << why_;                                        \
      GTEST_SKIP() << why_;                                                                 \
    }                                                                                       \
    auto started_ = ::zarnu::testutil::FakeSystemd::Start((bus)__VA_OPT__(, ) __VA_ARGS__); \
    ASSERT_TRUE(started_) << started_.error().message();                                    \
    var = std::move(*started_);                                                             \
  } while (0)

}  // namespace zarnu::testutil
