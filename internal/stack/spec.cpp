/*
 * Turns a catalog service into a container spec and digests that spec, so a changed setting can be
 * told from its hash. BuildSpec resolves the environment and the ports first, the two steps that
 * can fail, and fills in the spec only once both have succeeded. The env file paths it keeps in
 * the spec are what Hash later goes back to for digests of the files. The naming helpers stand
 * apart and work on text alone.
 */
#include "internal/stack/spec.h"

#include <arpa/inet.h>

#include <charconv>
#include <nlohmann/json.hpp>

#include "internal/base/hex.h"
#include "internal/base/text.h"
#include "internal/envfile/envfile.h"

namespace zarnu::stack {

namespace {

// The address in its canonical text form ("::1" for "0:0::1"), or nothing when it is none.
std::optional<std::string> canonicalIP(const std::string& s) {
  // Sized for IPv6, so the shorter IPv4 form fits too; the text buffer likewise holds the longest
  // address, which keeps inet_ntop from returning null for lack of space.
  unsigned char buf[sizeof(in6_addr)];
  char text[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) {
    return std::string(inet_ntop(AF_INET, buf, text, sizeof(text)));
  }
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    return std::string(inet_ntop(AF_INET6, buf, text, sizeof(text)));
  }
  return std::nullopt;
}

}  // namespace

// The replica counts for the worker alone: ("worker", 2) gives "zarnu-worker-2", while ("app", 2)
// gives "zarnu-app".
std::string ContainerName(std::string_view service, int replica) {
  if (service == "worker") return fmt::format("zarnu-worker-{}", replica);
  return fmt::format("zarnu-{}", service);
}

namespace {
constexpr std::string_view kNextSuffix = ".next";
constexpr std::string_view kPrevSuffix = ".prev";
}  // namespace

std::string NextName(std::string_view name) { return std::string(name) + std::string(kNextSuffix); }

std::string PrevName(std::string_view name) { return std::string(name) + std::string(kPrevSuffix); }

// Takes off one suffix at most, so "zarnu-app.next.prev" gives "zarnu-app.next", and a bare
// ".next" gives nothing. The result points into the caller's characters and must not outlive them.
std::string_view ReplacedName(std::string_view name) {
  for (std::string_view suffix : {kNextSuffix, kPrevSuffix}) {
    if (name.size() > suffix.size() && name.ends_with(suffix)) {
      return name.substr(0, name.size() - suffix.size());
    }
  }
  return {};
}

Result<std::string> ParsePort(std::string_view port) {
  std::string_view number = port, proto = "tcp";
  if (auto slash = port.find('/'); slash != std::string_view::npos) {
    number = port.substr(0, slash);
    proto = port.substr(slash + 1);
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // The number must be used up to its end, which refuses "80a" and "8080-8090"; an empty, signed
  // or overflowing number already fails in from_chars. The result is printed from the value, so
  // "080" becomes "80/tcp".
  bool ok = ec == std::errc() && end == number.data() + number.size() && value >= 1 &&
            value <= 65535 && (proto == "tcp" || proto == "udp" || proto == "sctp");
  if (!ok) return Errorf("invalid port {}", base::Quote(port));
  return fmt::format("{}/{}", value, proto);
}

Result<EnvResult> readEnv(const std::map<std::string, std::string>& overrides,
                          const catalog::ServiceConfig& service) {
  std::map<std::string, std::string> env;
  EnvResult out;
  for (const auto& f : service.EnvFiles) {
    // A missing file reads as empty, whether or not the entry asks for it.
    auto file = envfile::Read(f.Path);
    if (!file) return file.error();
    out.Files.push_back(f.Path);
    for (auto& [k, v] : file->Map()) {
      // The engine speaks JSON, which has no way to carry these bytes as they are, and a
      // process environment ends a value at its first NUL. The value may be a secret: the
      // error names the key only.
      if (!base::ValidUTF8(v)) {
        return Errorf("{}: the value of {} is not valid UTF-8", f.Path, k);
      }
      // The length is given because a plain "\0" would be read as an empty string.
      if (base::Contains(v, std::string_view("\0", 1))) {
        return Errorf("{}: the value of {} holds a NUL byte", f.Path, k);
      }
      env[k] = std::move(v);
    }
  }
  for (const auto& [k, v] : service.Environment) {
    // A key declared without a value leaves what the env files gave it; a declared empty value
    // replaces it.
    if (!v) continue;
    if (!base::ValidUTF8(*v)) {
      return Errorf("the environment of {}: the value of {} is not valid UTF-8", service.Name, k);
    }
    if (base::Contains(*v, std::string_view("\0", 1))) {
      return Errorf("the environment of {}: the value of {} holds a NUL byte", service.Name, k);
    }
    env[k] = *v;
  }
  for (const auto& [k, v] : overrides) env[k] = v;
  // The fixed order also keeps the spec hash the same for the same environment.
  for (const auto& [k, v] : env) out.Env.push_back(k + "=" + v);  // the map keeps byte order
  return out;
}

Result<PortsResult> ports(const catalog::ServiceConfig& service) {
  PortsResult out;
  for (const auto& p : service.Ports) {
    auto key = ParsePort(fmt::format("{}/{}", p.Target, p.Protocol.empty() ? "tcp" : p.Protocol));
    if (!key) return key.error();
    PortBinding b;
    if (!p.HostIP.empty()) {
      // Different spellings of one address end up as the same binding, so rewriting "0:0::1" as
      // "::1" does not alter the spec.
      auto ip = canonicalIP(p.HostIP);
      if (!ip) return Errorf("invalid IP address {}", base::Quote(p.HostIP));
      b.HostIP = *ip;
    }
    b.HostPort = p.Published;
    out.Exposed.insert(*key);
    out.Bindings[*key].push_back(std::move(b));
  }
  return out;
}

Result<Spec> BuildSpec(int replica, const std::map<std::string, std::string>& volumes,
                       const std::map<std::string, std::string>& overrides,
                       const catalog::Service& service) {
  const catalog::ServiceConfig& svc = service.Config;
  auto env = readEnv(overrides, svc);
  if (!env) return env.error();
  auto published = ports(svc);
  if (!published) return published.error();

  Spec spec;
  spec.Name = ContainerName(service.Name, replica);
  spec.Service = service.Name;
  spec.Component = service.Component;
  spec.OneShot = service.OneShot;
  spec.EnvFiles = std::move(env->Files);

  Config& c = spec.Config;
  c.Image = svc.Image;
  c.Cmd = svc.Command;
  c.Entrypoint = svc.Entrypoint;
  c.User = svc.User;
  c.Env = std::move(env->Env);
  // The service's own labels are applied after these two and win on an equal key. The spec label
  // is not set here, since its value is the hash of the finished spec.
  c.Labels[std::string(kLabelManaged)] = "true";
  c.Labels[std::string(kLabelComponent)] = service.Component;
  for (const auto& [k, v] : svc.Labels) c.Labels[k] = v;
  c.ExposedPorts = std::move(published->Exposed);
  // Without a test the other health settings are dropped and the field stays unset, which leaves
  // any check built into the image in force.
  if (svc.HealthCheck && !svc.HealthCheck->Test.empty()) {
    const auto& h = *svc.HealthCheck;
    HealthConfig hc;
    hc.Test = h.Test;
    if (h.Interval) hc.Interval = *h.Interval;
    if (h.Timeout) hc.Timeout = *h.Timeout;
    if (h.StartPeriod) hc.StartPeriod = *h.StartPeriod;
    if (h.Retries) hc.Retries = static_cast<int>(*h.Retries);
    c.Healthcheck = std::move(hc);
  }
  if (svc.StopGracePeriod) {
    // The engine takes whole seconds, and the cast drops the fraction: 1500 ms becomes 1.
    c.StopTimeout = static_cast<int>(
        std::chrono::duration_cast<std::chrono::seconds>(*svc.StopGracePeriod).count());
  }

  HostConfig& h = spec.Host;
  h.PortBindings = std::move(published->Bindings);
  for (const auto& v : svc.Volumes) {
    // Everything but a bind counts as a named volume. Its key is swapped for the Docker name when
    // the map has one and otherwise stays as the source; a bind's path is never looked up.
    Mount m{std::string(catalog::kVolumeTypeVolume), v.Source, v.Target, v.ReadOnly};
    if (v.Type == catalog::kVolumeTypeBind) {
      m.Type = std::string(catalog::kVolumeTypeBind);
    } else if (auto it = volumes.find(v.Source); it != volumes.end()) {
      m.Source = it->second;
    }
    // Mounts, not bind strings: the engine refuses a bind whose host path is missing instead of
    // making an empty folder there.
    h.Mounts.push_back(std::move(m));
  }
  h.RestartPolicy.Name = service.OneShot ? "no" : "unless-stopped";
  h.NetworkMode = std::string(kNetwork);

  EndpointSettings endpoint;
  // Other containers reach the service by this alias whatever the container is called, so it also
  // holds for one created under a temporary name, and the worker's replicas share it.
  endpoint.Aliases.push_back(service.Name);
  // The network keys are ignored: aliases declared for any network all go to the stack's single
  // one.
  for (const auto& [key, n] : svc.Networks) {
    endpoint.Aliases.insert(endpoint.Aliases.end(), n.Aliases.begin(), n.Aliases.end());
  }
  spec.Network.EndpointsConfig[std::string(kNetwork)] = std::move(endpoint);
  return spec;
}

Result<std::string> Hash(const std::string& imageID, const Spec& spec) {
  // The recorded hash is itself a label; it must not feed the next one.
  Config config = spec.Config;
  config.Labels.erase(std::string(kLabelSpec));
  std::map<std::string, std::string> digests;
  // The files' bytes count beside the values read from them, so editing just a comment in an env
  // file changes the hash. The digests are keyed by path, so a path listed twice counts once.
  for (const auto& path : spec.EnvFiles) {
    auto d = envfile::Hash(path);
    if (!d) return d.error();
    digests[path] = std::move(*d);
  }
  // The container name is left out, so a rename does not change the hash. The image ID is there
  // because a tag can move to another image while the configured name stays the same. Changing
  // this layout changes every hash, and labels recorded earlier no longer match.
  std::string record =
      fmt::format(R"({{"Config":{},"Host":{},"Network":{},"Image":{},"EnvFiles":{}}})",
                  ConfigJSON(config), HostConfigJSON(spec.Host), NetworkingConfigJSON(spec.Network),
                  nlohmann::json(imageID).dump(), nlohmann::json(digests).dump());
  return base::SHA256Hex(record);
}

}  // namespace zarnu::stack
