// A loader for the subset of the Compose file format that the suite's services.yml is written
// in, yielding a typed model of its services, volumes and networks.
//
// What it reads of a service: image, command, entrypoint, user, environment, env_file, labels,
// ports, volumes, networks (with aliases), healthcheck, stop_grace_period and restart; at the top
// level: name, services, volumes (name) and networks (name, driver). Keys starting with "x-" are
// allowed at the top level and in a service, and skipped, so they can hold YAML anchors. Every
// other key is refused, so a file never asks for something that this model would drop.
//
// Interpolation: in every value read (never in keys), "${NAME}" is replaced by the variable's
// value (empty when it is unset), "${NAME:-default}" by the value or, when it is unset or empty,
// the default text as written, and "$$" by one "$". Any other "$" is an error. Values come only
// from the map the caller passes, never from the process environment, and the text that a
// variable brings in is not scanned again: a value holding "$", "${X}" or "$$" arrives as it is.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace zarnu::catalog {

// One entry of a service's ports: the container's Target port, published on the host at
// HostIP:Published. An empty HostIP means all addresses, an empty Published a port that Docker
// picks.
struct PortConfig {
  std::string HostIP;
  std::string Published;
  std::uint32_t Target = 0;
  std::string Protocol = "tcp";  // "tcp", "udp" or "sctp"
  bool operator==(const PortConfig&) const = default;
};

inline constexpr std::string_view kVolumeTypeVolume = "volume";
inline constexpr std::string_view kVolumeTypeBind = "bind";

// One entry of a service's volumes. Type is kVolumeTypeBind for a host path (in the short
// syntax: a source starting with "/" or "."; relative paths are made absolute against the
// working folder) and kVolumeTypeVolume for a named volume (Source is its key in the top-level
// volumes) or an anonymous one (Source empty).
struct ServiceVolumeConfig {
  std::string Type;
  std::string Source;
  std::string Target;
  bool ReadOnly = false;
  bool operator==(const ServiceVolumeConfig&) const = default;
};

// One entry of a service's env_file: the path (absolute), whether the file must exist (true
// unless the entry says otherwise) and its declared format ("" or "raw").
struct EnvFile {
  std::string Path;
  bool Required = true;
  std::string Format;
  bool operator==(const EnvFile&) const = default;
};

// A service's health check. Test is the declared test list (a plain string becomes "CMD-SHELL"
// and the string; "disable: true" becomes {"NONE"}); the other members are set only when
// declared.
struct HealthCheckConfig {
  std::vector<std::string> Test;
  std::optional<Duration> Interval;
  std::optional<Duration> Timeout;
  std::optional<Duration> StartPeriod;
  std::optional<std::uint64_t> Retries;
  bool operator==(const HealthCheckConfig&) const = default;
};

// A service's membership of one network.
struct ServiceNetworkConfig {
  std::vector<std::string> Aliases;
  bool operator==(const ServiceNetworkConfig&) const = default;
};

// One service after interpolation.
struct ServiceConfig {
  std::string Name;
  std::string Image;
  // Unset when not declared; a plain string is split into words as a POSIX shell would.
  std::optional<std::vector<std::string>> Command;
  std::optional<std::vector<std::string>> Entrypoint;
  std::string User;
  // KEY to value; nothing for a key declared without a value ("KEY" in the list form, "KEY:"
  // in the map form), which is not the same as an empty value.
  std::map<std::string, std::optional<std::string>> Environment;
  std::vector<EnvFile> EnvFiles;  // in the declared order
  std::map<std::string, std::string> Labels;
  std::vector<PortConfig> Ports;
  std::vector<ServiceVolumeConfig> Volumes;
  std::map<std::string, ServiceNetworkConfig> Networks;  // by the network's key
  std::optional<HealthCheckConfig> HealthCheck;
  std::optional<Duration> StopGracePeriod;
  std::string Restart;  // "", "no", "always", "unless-stopped", "on-failure[:N]"
  bool operator==(const ServiceConfig&) const = default;
};

// A top-level volume: its Docker name ("<project>_<key>" unless the file names it).
struct VolumeConfig {
  std::string Name;
  bool operator==(const VolumeConfig&) const = default;
};

// A top-level network: its Docker name ("<project>_<key>" unless the file names it) and driver.
struct NetworkConfig {
  std::string Name;
  std::string Driver;
  bool operator==(const NetworkConfig&) const = default;
};

struct Project {
  std::string Name;
  std::map<std::string, ServiceConfig> Services;  // by service name
  std::map<std::string, VolumeConfig> Volumes;    // by key
  std::map<std::string, NetworkConfig> Networks;  // by key
  bool operator==(const Project&) const = default;
};

// One Compose file: the name that errors cite and its bytes.
struct ConfigFile {
  std::string Filename;
  std::string_view Content;
};

struct LoadOptions {
  // The project's name; wins over the file's own "name". One of the two must be set.
  std::string ProjectName;
  // Relative host paths (binds, env files) are resolved against this folder.
  std::filesystem::path WorkingDir = "/";
  // The interpolation variables, the only ones.
  std::map<std::string, std::string> Environment;
};

// Parses, interpolates and checks file. Every failure names the file and, where known, the
// line and the key: "services.yml:12: services.app.ports[0]: ...". Besides what the YAML and
// the keys' types demand, the checks are: no key twice in a mapping, every service has an
// image, every named volume and network a service uses is declared at the top level, port
// numbers lie in 1..65535 and host addresses are IP addresses, targets of volumes are absolute
// paths.
Result<Project> LoadProject(const Context& ctx, const ConfigFile& file, const LoadOptions& options);

}  // namespace zarnu::catalog
