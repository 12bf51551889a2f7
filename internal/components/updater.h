// The updater daemon's systemd unit: its file, and the few calls to systemd's manager over the
// system bus that install and start it, stop and remove it, restart it and read its state.
//
// Every operation opens one private connection to the system bus (DBUS_SYSTEM_BUS_ADDRESS, else
// the standard socket), makes its calls in the order given below and closes the connection
// before it returns. The first error ends the operation and is returned as it is: a file error of
// the unit file, or the message of systemd's error reply ("Unit zarnu-updater.service is
// masked."); failing to reach the bus or systemd on it is "connecting to systemd: <cause>", and a
// job that ends other than "done" is "systemd job ended <result>". A failure after the unit file
// was written leaves the file in place.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/components/components.h"
#include "internal/dbus/dbus.h"

namespace zarnu::components {

// The unit's name.
inline constexpr std::string_view kUpdaterUnit = "zarnu-updater.service";

// The unit file's 247 bytes: the daemon runs without flags or environment of its own, and
// systemd makes its socket folder /run/zarnu-updater and keeps it across restarts.
inline constexpr std::string_view kUpdaterUnitFile =
    "[Unit]\n"
    "Description=Zarnu updater\n"
    "After=docker.service\n"
    "Requires=docker.service\n"
    "\n"
    "[Service]\n"
    "ExecStart=/usr/local/bin/zarnu updater serve\n"
    "Restart=always\n"
    "RuntimeDirectory=zarnu-updater\n"
    "RuntimeDirectoryPreserve=yes\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

// The tmpfiles.d entry that makes the unit's runtime folder at boot, before Docker brings back
// the app that binds it: /etc/tmpfiles.d/zarnu-updater.conf, installed and removed with the unit.
inline constexpr std::string_view kUpdaterTmpFilesName = "zarnu-updater.conf";
inline constexpr std::string_view kUpdaterTmpFiles = "d /run/zarnu-updater 0755 root root -\n";

// Whether systemd runs as the init system: /run/systemd/system exists and is a folder.
bool SystemdRunning();

// "systemd" when SystemdRunning, else "docker".
UpdaterMode DefaultUpdaterMode();

// Writes /etc/systemd/system/zarnu-updater.service and /etc/tmpfiles.d/zarnu-updater.conf in
// place (created or truncated, mode 0644, also for a file that had another mode; the folder
// made when missing), then over one connection: Reload, EnableUnitFiles (the unit, persistent,
// forced over conflicting links) and RestartUnit, waited for.
Result<void> InstallUnit(const Context& ctx);

// Without a unit file: the tmpfiles.d entry deleted when it is there, and systemd is not
// contacted. Otherwise over one connection: StopUnit, waited for; DisableUnitFiles (the unit,
// persistent); the unit file and the tmpfiles.d entry deleted; Reload.
Result<void> RemoveUnit(const Context& ctx);

// Over one connection: RestartUnit, waited for.
Result<void> RestartUnit(const Context& ctx);

// A failed call of these three names the system, the step and the unit: "systemd: reloading its
// units for zarnu-updater.service: <cause>", "systemd: <enabling|disabling|restarting|stopping>
// zarnu-updater.service: <cause>", a job's end followed by "; see its log with sudo journalctl
// -u zarnu-updater.service". The cause is kept (a dbus::CallError among it); the error of a done
// context stays as it is.

// The unit's ActiveState ("active", "inactive", "failed", ...) as systemd reports it for the
// object that LoadUnit names (so "inactive" for a unit systemd does not know), or "unknown" when
// it cannot be read: no bus, no systemd, an error reply, a value that is not a string. Never an
// error.
std::string UnitState(const Context& ctx);

// ---- the pieces underneath, for the updater component and the tests

// Where systemd keeps what these functions look at. systemdPaths() are the paths in use; tests
// point them into temporary folders and put them back.
struct SystemdPaths {
  std::filesystem::path Run = "/run/systemd/system";    // present while systemd is PID 1
  std::filesystem::path Units = "/etc/systemd/system";  // the unit file goes here
  std::filesystem::path TmpFiles = "/etc/tmpfiles.d";   // the runtime folder's entry goes here
};
SystemdPaths& systemdPaths();

// Opens a private connection to the system bus, checks that systemd's manager is on it, runs fn
// with the connection and closes it on every way out. Failing to connect, or a bus without
// systemd, is "connecting to systemd: <cause>"; fn's error is returned as is.
Result<void> systemd(const Context& ctx, const std::function<Result<void>(dbus::Connection&)>& fn);

// Runs one job of systemd's manager to its end on bus: matches the manager's JobRemoved signal
// and subscribes to the manager's signals, then calls start, which asks for the job (RestartUnit
// or StopUnit) and returns the job's object path. Signals that arrive before start's reply are
// kept. The JobRemoved of that job path decides: "done" is success, any other result is "the
// job ended <result>". Errors of start and of the subscription are returned as they are; a done
// ctx ends the wait with its error. There is no time-out of its own: the job ends when systemd
// says so.
Result<void> waitJob(const Context& ctx, dbus::Connection& bus,
                     const std::function<Result<std::string>(const Context&)>& start);

}  // namespace zarnu::components
