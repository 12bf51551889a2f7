/*
 * Turns the embedded Compose file and an install's state into the list of services to run. Load
 * sets the install's values over the .env variables, has the file interpolated and parsed, then
 * walks ServiceOrder and copies out each service that enabled accepts, adjusting the worker's
 * replicas and the app's updater socket on the way. Pins reads the same file as plain YAML
 * instead, because an image given by a variable can be told from a fixed one only before
 * interpolation.
 */
#include "internal/catalog/catalog.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "internal/settings/settings.h"

namespace zarnu::catalog {

namespace {

constexpr std::string_view kFilename = "services.yml";
// Both the host folder used in systemd mode and the mount target inside the app's container.
// loadCatalog finds the mount to drop by this exact text, so services.yml has to spell it the same
// way.
constexpr std::string_view kUpdaterSocketFolder = "/run/zarnu-updater";

struct ComponentEntry {
  std::string_view service;
  std::string_view component;
};
// Services may share a component: preflight belongs to "app" and sqld-resend to "gateway-resend".
// A new service needs an entry here, a place in ServiceOrder and a rule in enabled.
constexpr std::array<ComponentEntry, 10> kComponents = {{
    {"sqld", "sqld"},
    {"sqld-resend", "gateway-resend"},
    {"redis", "redis"},
    {"objstore", "objstore"},
    {"preflight", "app"},
    {"app", "app"},
    {"worker", "worker"},
    {"gateway-resend", "gateway-resend"},
    {"caddy", "caddy"},
    {"updater", "updater"},
}};

}  // namespace

std::string ComponentOf(std::string_view service) {
  for (const auto& e : kComponents) {
    if (e.service == service) return std::string(e.component);
  }
  return "";
}

// Gives a copy, so changes to the result do not reach the catalog. The type is written with its
// namespace because the method's name hides it inside the class.
std::optional<catalog::Service> Catalog::Service(std::string_view name) const {
  for (const auto& s : Services) {
    if (s.Name == name) return s;
  }
  return std::nullopt;
}

// A name without a rule gives false, so a service added to ServiceOrder alone would be left out
// with no error.
bool enabled(const state::State& st, std::string_view service) {
  const auto& c = st.Components;
  if (service == "sqld") return c.Sqld.has_value();
  if (service == "sqld-resend") return c.GatewayResend && c.GatewayResend->Database == "own";
  if (service == "redis") return c.Redis.has_value();
  if (service == "objstore") return c.Objstore.has_value();
  if (service == "preflight" || service == "app") return true;
  if (service == "worker") return c.Worker.has_value();
  if (service == "gateway-resend") return c.GatewayResend.has_value();
  if (service == "caddy") return c.Caddy.has_value();
  // Any mode other than "docker", "systemd" included, gives the updater no container.
  if (service == "updater") return c.Updater && c.Updater->Mode == "docker";
  return false;
}

std::map<std::string, std::string> Environment(const state::State& st,
                                               const std::filesystem::path& dir,
                                               const std::map<std::string, std::string>& env) {
  const auto& c = st.Components;
  std::map<std::string, std::string> out = env;
  out["APP_IMAGE"] = st.App.Images.App;
  out["PREFLIGHT_IMAGE"] = st.App.Images.Preflight;
  out["WORKER_IMAGE"] = st.App.Images.Worker;
  out["GATEWAY_RESEND_VERSION"] =
      c.GatewayResend && !c.GatewayResend->Version.empty() ? c.GatewayResend->Version : "latest";
  out["GATEWAY_RESEND_REPOSITORY"] = settings::ImageRepository() + "-gateway-resend";
  out["APP_PORT"] = std::to_string(st.AppPort);
  out["ZARNU_INSTALL_DIR"] = dir.string();
  // Compose reads a mount source that starts with a slash as a host folder and a bare name as a
  // volume, so this value also picks the kind of mount. OBJSTORE_DATA works the same way:
  // "/srv/objects" gives a bind, while "objects" would have to be a declared volume.
  out["UPDATER_SOCKET_SOURCE"] = c.Updater && c.Updater->Mode == "systemd"
                                     ? std::string(kUpdaterSocketFolder)
                                     : std::string("zarnu-updater");
  out["OBJSTORE_DATA"] =
      c.Objstore && !c.Objstore->DataDir.empty() ? c.Objstore->DataDir : "zarnu-objstore";
  return out;
}

Result<Project> load(const Context& ctx, const std::map<std::string, std::string>& env,
                     std::string_view yaml) {
  LoadOptions options;
  options.ProjectName = "zarnu";
  options.WorkingDir = "/";
  options.Environment = env;
  return LoadProject(ctx, ConfigFile{std::string(kFilename), yaml}, options);
}

Result<Catalog> loadCatalog(const Context& ctx, const state::State& st,
                            const std::filesystem::path& dir,
                            const std::map<std::string, std::string>& env, std::string_view yaml) {
  auto project = load(ctx, Environment(st, dir, env), yaml);
  if (!project) return Errorf("[catalog] {}", project.error());
  Catalog cat;
  // Takes the project's volumes whether or not a service enabled below mounts them.
  for (const auto& [key, v] : project->Volumes) cat.Volumes[key] = v.Name;
  // Walking ServiceOrder and not the project gives the fixed order and passes over services in the
  // file that have no place in it.
  for (std::string_view name : ServiceOrder) {
    if (!enabled(st, name)) continue;
    auto it = project->Services.find(std::string(name));
    if (it == project->Services.end()) {
      return Errorf("[catalog] {} has no {} service", kFilename, name);
    }
    catalog::Service s;
    s.Name = std::string(name);
    s.Component = ComponentOf(name);
    s.OneShot = name == "preflight";
    s.Config = it->second;
    // enabled has just accepted the worker, so its record exists. Zero or a negative number leaves
    // the default of 1.
    if (name == "worker" && st.Components.Worker->Replicas > 0) {
      s.Replicas = st.Components.Worker->Replicas;
    }
    if (name == "app" && !st.Components.Updater) {
      // Without an updater the app neither expects nor mounts its socket.
      s.Config.Environment.erase("ZARNU_UPDATER_SOCKET");
      std::erase_if(s.Config.Volumes,
                    [](const ServiceVolumeConfig& v) { return v.Target == kUpdaterSocketFolder; });
    }
    cat.Services.push_back(std::move(s));
  }
  return cat;
}

Result<Catalog> Load(const Context& ctx, const state::State& st, const std::filesystem::path& dir,
                     const std::map<std::string, std::string>& env) {
  return loadCatalog(ctx, st, dir, env, ServicesYML());
}

Result<std::vector<std::string>> pins(std::string_view yaml) {
  // A plain read of the file as written: no interpolation, no checks.
  YAML::Node root;
  try {
    root = YAML::Load(std::string(yaml));
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return Errorf("{}: {}", kFilename, e.msg);
    return Errorf("{}:{}:{}: {}", kFilename, e.mark.line + 1, e.mark.column + 1, e.msg);
  }
  std::vector<std::string> out;
  try {
    if (!root.IsMap()) return out;
    const YAML::Node services = std::as_const(root)["services"];
    // IsDefined has to come first, since asking a missing node for its type throws. A file without
    // a services map gives an empty list, not an error.
    if (!services.IsDefined() || !services.IsMap()) return out;
    for (std::string_view name : ServiceOrder) {
      const YAML::Node svc = std::as_const(services)[std::string(name)];
      if (!svc.IsDefined() || !svc.IsMap()) continue;
      const YAML::Node image = svc["image"];
      if (!image.IsDefined() || !image.IsScalar()) continue;
      const std::string& ref = image.Scalar();
      // A dollar sign anywhere leaves the image out, even the escaped "$$", as nothing is
      // interpolated here.
      if (ref.empty() || ref.find('$') != std::string::npos) continue;
      if (std::find(out.begin(), out.end(), ref) == out.end()) out.push_back(ref);
    }
  } catch (const std::exception& e) {
    return Errorf("{}: {}", kFilename, e.what());
  }
  return out;
}

Result<std::vector<std::string>> Pins() { return pins(ServicesYML()); }

}  // namespace zarnu::catalog
