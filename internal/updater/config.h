// The updater's settings, read from the environment; shared by the daemon and the in-process
// upgrade commands.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/updater/backend.h"

namespace zarnu::updater {

inline constexpr std::string_view kDefaultSocket = "/run/zarnu-updater/updater.sock";
inline constexpr Duration kDefaultReleasesTTL = std::chrono::minutes(5);
inline constexpr Duration kDefaultRepairInterval = std::chrono::seconds(30);

struct Config {
  std::string Socket;      // ZARNU_UPDATER_SOCKET
  std::string InstallDir;  // ZARNU_INSTALL_DIR
  // ZARNU_UPDATER_READY_URL; empty: the app's published port on 127.0.0.1 is probed.
  std::string ReadyURL;
  Duration ReadyTimeout = kDefaultReadyTimeout;  // ZARNU_UPDATER_READY_TIMEOUT
  Duration ReleasesTTL = kDefaultReleasesTTL;    // ZARNU_UPDATER_RELEASES_TTL
  // How often the daemon looks for a run cut off in another process, to repair it.
  Duration RepairInterval = kDefaultRepairInterval;  // ZARNU_UPDATER_REPAIR_INTERVAL
};

// The settings from the environment; a variable set to the empty text counts as unset, and
// values are taken as they stand. defaultInstallDir is used without ZARNU_INSTALL_DIR. Of
// several malformed durations only the first is reported, in the order of the fields.
Result<Config> ConfigFromEnv(std::string_view defaultInstallDir);

// The variable name as a positive duration (90s, 5m, 1h30m), or def when it is unset or empty.
// Errors: "<name>=\"<value>\" is not a positive duration such as 5m".
Result<Duration> durationEnv(std::string_view name, Duration def);

}  // namespace zarnu::updater
