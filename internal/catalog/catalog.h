// The service catalog: every container the suite can run on the server, described by the
// Compose file services.yml that is built into the tool (embedded at build time by
// cmake/embed.cmake). Loading it for an install's State fills in the install's values, keeps only
// the services the state enables and puts them in the fixed service order. Nothing else in the
// system knows images, commands, ports or mounts.
#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/catalog/compose.h"
#include "internal/state/state.h"

namespace zarnu::catalog {

// The ten services in catalog order: the order in which the stack creates, starts and waits
// for containers.
inline constexpr std::array<std::string_view, 10> ServiceOrder = {
    "sqld", "sqld-resend", "redis",          "objstore", "preflight",
    "app",  "worker",      "gateway-resend", "caddy",    "updater",
};

// The component a service belongs to; "" for a name that is not a catalog service.
std::string ComponentOf(std::string_view service);

// One enabled catalog service.
struct Service {
  std::string Name;       // the Compose service name
  std::string Component;  // ComponentOf(Name)
  bool OneShot = false;   // true only for the preflight: run to completion on demand
  int Replicas = 1;       // containers of the service: 1, except for the worker
  ServiceConfig Config;   // the service as loaded, after interpolation
  bool operator==(const Service&) const = default;
};

struct Catalog {
  std::vector<catalog::Service> Services;      // enabled ones only, in ServiceOrder
  std::map<std::string, std::string> Volumes;  // volume key to its Docker name

  // The first service of that name, or nothing.
  std::optional<catalog::Service> Service(std::string_view name) const;
};

// The embedded services.yml.
std::string_view ServicesYML();

// The interpolation variables for an install: a copy of env (the install's .env) with these
// set over it: APP_IMAGE, PREFLIGHT_IMAGE and WORKER_IMAGE (the state's app images),
// GATEWAY_RESEND_VERSION (the Resend gateway's version, "latest" without a record or version),
// GATEWAY_RESEND_REPOSITORY (the app's image repository followed by "-gateway-resend"),
// APP_PORT, ZARNU_INSTALL_DIR (dir), UPDATER_SOCKET_SOURCE ("/run/zarnu-updater", a host
// folder, for an updater in systemd mode, else the volume "zarnu-updater") and OBJSTORE_DATA
// (the object store's data folder, else the volume "zarnu-objstore").
std::map<std::string, std::string> Environment(const state::State& st,
                                               const std::filesystem::path& dir,
                                               const std::map<std::string, std::string>& env);

// The catalog for an install in dir whose .env holds env. Every call reads the file afresh.
// Fails with "[catalog] <loader error>" when the file does not load and with
// "[catalog] services.yml has no <name> service" when an enabled service is missing from it.
// Without an updater record the app neither gets ZARNU_UPDATER_SOCKET nor mounts anything at
// /run/zarnu-updater.
Result<Catalog> Load(const Context& ctx, const state::State& st, const std::filesystem::path& dir,
                     const std::map<std::string, std::string>& env);

// The pinned outside images, as full references with tag and digest: the image of each
// service in catalog order, each once, leaving out every image given by a variable. Errors
// of reading the file are returned unchanged.
Result<std::vector<std::string>> Pins();

// The steps behind Load and Pins, for this package and its tests; yaml stands for the
// embedded file.

// Whether Load takes service into the catalog for st.
bool enabled(const state::State& st, std::string_view service);
// Parses and interpolates yaml as "services.yml", project "zarnu", working folder "/".
Result<Project> load(const Context& ctx, const std::map<std::string, std::string>& env,
                     std::string_view yaml = ServicesYML());
// Load over yaml.
Result<Catalog> loadCatalog(const Context& ctx, const state::State& st,
                            const std::filesystem::path& dir,
                            const std::map<std::string, std::string>& env, std::string_view yaml);
// Pins over yaml.
Result<std::vector<std::string>> pins(std::string_view yaml);

}  // namespace zarnu::catalog
