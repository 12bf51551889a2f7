/*
 * Turns the install's state into the list of sites Caddy serves and keeps the Caddyfile and
 * maintenance page on disk in line with it. Write and WriteMaintenance both go through the
 * internal write, which takes its list from Sites and its text from Render and Page. Frozen and
 * FrozenSince read the answer back by searching the Caddyfile for the header line Render puts
 * there, so the two sides must agree on that text to the character.
 */
#include "internal/caddy/caddy.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>

#include "internal/base/file.h"
#include "internal/base/text.h"

namespace zarnu::caddy {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0644;

// Replaces path with data atomically (through <path>.tmp), readable by the Caddy container.
Result<void> replace(const fs::path& path, std::string_view data) {
  return base::WriteFileAtomic(path, data, kFileMode);
}

// Deletes a file; a missing one is success.
Result<void> remove(const fs::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return Ok();
  return base::ErrnoError("remove", path, errno);
}

Result<void> write(const fs::path& dir, const state::State& st,
                   const std::optional<MaintenanceInfo>& maintenance) {
  // Older installs kept the site file in the install folder itself.
  if (auto r = caddy::remove(dir / "Caddyfile"); !r) return r;
  std::vector<Site> sites = Sites(st);
  // With no site to serve, any maintenance record is ignored and both files go. A missing file
  // counts as removed, so repeating the call succeeds.
  if (sites.empty()) {
    if (auto r = caddy::remove(PagePath(dir)); !r) return r;
    return caddy::remove(Path(dir));
  }
  // Render both before writing either, so that a refused state leaves the files as they were.
  std::optional<std::string> page;
  if (maintenance) {
    auto p = Page(*maintenance);
    if (!p) return p.error();
    page = std::move(*p);
  }
  auto text = Render(sites, maintenance);
  if (!text) return text.error();
  if (auto r = base::MakeDirs(dir / "caddy", kDirMode); !r) return r;
  // The page goes first: if writing it fails, the old Caddyfile still stands and Frozen keeps its
  // earlier answer.
  if (page) {
    if (auto r = replace(PagePath(dir), *page); !r) return r;
  }
  return replace(Path(dir), *text);
}

}  // namespace

bool Fronts(const state::State& st) {
  return st.Components.Caddy.has_value() && !st.Components.Caddy->Domain.empty();
}

std::string StorageHost(std::string_view domain) { return "storage." + std::string(domain); }

fs::path Path(const fs::path& dir) { return dir / "caddy" / "Caddyfile"; }
fs::path PagePath(const fs::path& dir) { return dir / "caddy" / "maintenance.html"; }

std::vector<Site> Sites(const state::State& st) {
  std::vector<Site> sites;
  // Past this return the caddy record is known to exist, which the dereference below relies on.
  if (!Fronts(st)) return sites;
  const auto& c = st.Components;
  const std::string& domain = c.Caddy->Domain;
  sites.push_back({domain, "app:3000"});
  if (c.GatewayResend && !c.GatewayResend->Host.empty()) {
    sites.push_back({c.GatewayResend->Host, "gateway-resend:8787"});
  }
  if (c.Objstore && c.Objstore->Direct) sites.push_back({StorageHost(domain), "objstore:9000"});
  return sites;
}

std::vector<std::string> Hosts(const state::State& st) {
  std::vector<std::string> hosts;
  for (const Site& s : Sites(st)) hosts.push_back(s.Host);
  std::sort(hosts.begin(), hosts.end());
  return hosts;
}

Result<void> Write(const fs::path& dir, const state::State& st) {
  return write(dir, st, std::nullopt);
}

Result<void> WriteMaintenance(const fs::path& dir, const state::State& st,
                              const MaintenanceInfo& info) {
  return write(dir, st, info);
}

bool Frozen(const fs::path& dir) {
  auto text = base::ReadFile(Path(dir));
  // The tab and the closing blank belong to the match: they keep out comments and longer names
  // such as Zarnu-Maintenance-Note.
  return text && base::Contains(*text, "\theader Zarnu-Maintenance ");
}

std::optional<TimePoint> FrozenSince(const fs::path& dir) {
  auto text = base::ReadFile(Path(dir));
  if (!text) return std::nullopt;
  // Ends with the opening quote, so that from points at the first character of the time. For
  // "2025-03-03T09:05:00Z" the closing quote is 20 characters further on, and those 20 are parsed.
  constexpr std::string_view kHeader = "\theader Zarnu-Maintenance \"";
  const size_t at = text->find(kHeader);
  if (at == std::string::npos) return std::nullopt;
  const size_t from = at + kHeader.size();
  const size_t to = text->find('"', from);
  if (to == std::string::npos) return std::nullopt;
  auto since = base::ParseRFC3339(std::string_view(*text).substr(from, to - from));
  if (!since) return std::nullopt;
  return *since;
}

Result<void> Ensure(const fs::path& dir, const state::State& st) {
  // Returns before touching the disk, so unlike Write it deletes nothing when no domain is served.
  if (!Fronts(st)) return Ok();
  auto exists = base::Exists(Path(dir));
  if (!exists) return exists.error();
  if (*exists) return Ok();
  return Write(dir, st);
}

}  // namespace zarnu::caddy
