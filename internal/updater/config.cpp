/*
 * Builds the updater's settings from environment variables, with a default for each one that is
 * unset or empty. Strings are passed on unchecked; a duration must parse and be above zero, and
 * the first that does not ends the read with its error in place of the settings.
 */
#include "internal/updater/config.h"

#include <cstdlib>

#include "internal/base/error.h"
#include "internal/base/text.h"

namespace zarnu::updater {

namespace {

// The variable's value, or def when it is unset or empty.
std::string envOr(std::string_view name, std::string_view def) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr || *v == '\0') return std::string(def);
  return v;
}

}  // namespace

Result<Duration> durationEnv(std::string_view name, Duration def) {
  std::string value = envOr(name, "");
  if (value.empty()) return def;
  auto d = base::ParseDuration(value);
  // *d is read only once the parse has succeeded. Zero and negative lengths get the same error as
  // unreadable text.
  if (!d.ok() || *d <= Duration::zero()) {
    return Errorf("{}={} is not a positive duration such as 5m", name, base::Quote(value));
  }
  return *d;
}

Result<Config> ConfigFromEnv(std::string_view defaultInstallDir) {
  Config c;
  c.Socket = envOr("ZARNU_UPDATER_SOCKET", kDefaultSocket);
  c.InstallDir = envOr("ZARNU_INSTALL_DIR", defaultInstallDir);
  c.ReadyURL = envOr("ZARNU_UPDATER_READY_URL", "");
  auto ready = durationEnv("ZARNU_UPDATER_READY_TIMEOUT", kDefaultReadyTimeout);
  if (!ready.ok()) return ready.error();
  c.ReadyTimeout = *ready;
  auto ttl = durationEnv("ZARNU_UPDATER_RELEASES_TTL", kDefaultReleasesTTL);
  if (!ttl.ok()) return ttl.error();
  c.ReleasesTTL = *ttl;
  auto repair = durationEnv("ZARNU_UPDATER_REPAIR_INTERVAL", kDefaultRepairInterval);
  if (!repair.ok()) return repair.error();
  c.RepairInterval = *repair;
  return c;
}

}  // namespace zarnu::updater
