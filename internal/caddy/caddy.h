// What the install's Caddy container reads: the site file <dir>/caddy/Caddyfile and the
// maintenance page <dir>/caddy/maintenance.html, both derived from the install's state alone.
//
// The site is either serving (every site a reverse proxy) or frozen (the app's site answers
// every request with 503: the maintenance page to a browser, a small JSON body to anything
// else, with the headers Zarnu-Maintenance and Zarnu-Version). That state lives only in the
// Caddyfile on disk. The functions here are plain file operations and take no lock; callers
// hold the install lock while they change an install.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/state/state.h"

namespace zarnu::caddy {

// One site Caddy serves: the public host name (Caddy gets its certificate) and the
// "service:port" it passes requests to on the stack's network.
struct Site {
  std::string Host;
  std::string Upstream;
  bool operator==(const Site&) const = default;
};

// When maintenance began, and the app version recorded in the state (empty when none is).
struct MaintenanceInfo {
  TimePoint Since;
  std::string Version;
};

// True when the state's caddy record exists and its domain is non-empty.
bool Fronts(const state::State& st);

// The object store's public host: "storage." followed by the domain.
std::string StorageHost(std::string_view domain);

// <dir>/caddy/Caddyfile and <dir>/caddy/maintenance.html.
std::filesystem::path Path(const std::filesystem::path& dir);
std::filesystem::path PagePath(const std::filesystem::path& dir);

// The sites of the install, in this order: the domain (to app:3000); the Resend gateway's
// host (to gateway-resend:8787) when its record has one; "storage." and the domain (to
// objstore:9000) when the object store is direct. Empty without a domain, whatever else is
// recorded.
std::vector<Site> Sites(const state::State& st);

// The hosts of Sites, sorted in ascending byte order.
std::vector<std::string> Hosts(const state::State& st);

// The Caddyfile text: one block per site, an empty line between blocks. With a maintenance
// record the site whose upstream is app:3000 is frozen. Fails with "rendering the Caddyfile:
// <cause>" for a host that is not a plain host name (letters, digits and hyphens in dotted
// labels) and for a version that cannot stand in a quoted header value; either would let the
// state change what the file tells Caddy.
Result<std::string> Render(const std::vector<Site>& sites,
                           const std::optional<MaintenanceInfo>& maintenance);

// The maintenance page's HTML for maintenance that began at info.Since (the version is not
// shown). The start is the page's only variable part, so this does not fail today.
Result<std::string> Page(const MaintenanceInfo& info);

// Writes the site files for the state with no site frozen: deletes <dir>/Caddyfile of older
// installs, then, when no site is served, deletes both files under <dir>/caddy (the folder
// stays); otherwise creates <dir>/caddy (0755) and replaces the Caddyfile atomically (0644).
// The maintenance page is left as it is. File errors are returned as they are.
Result<void> Write(const std::filesystem::path& dir, const state::State& st);

// As Write, with the app's site frozen: also replaces the maintenance page (0644). Both files
// are rendered before either is written.
Result<void> WriteMaintenance(const std::filesystem::path& dir, const state::State& st,
                              const MaintenanceInfo& info);

// True when <dir>/caddy/Caddyfile reads and has a site in maintenance; a missing or unreadable
// file is false.
bool Frozen(const std::filesystem::path& dir);
// When the frozen site's maintenance began, as its Zarnu-Maintenance header says; nothing when
// the site is not frozen or the header's time does not read.
std::optional<TimePoint> FrozenSince(const std::filesystem::path& dir);

// When a domain is served and <dir>/caddy/Caddyfile does not exist, Write; an existing file
// (frozen or not) is left alone. A look-up error other than "missing" is returned.
Result<void> Ensure(const std::filesystem::path& dir, const state::State& st);

}  // namespace zarnu::caddy
