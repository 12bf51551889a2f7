// Container specs: the exact container that a catalog service becomes (name, labels, settings),
// and the spec hash, a digest of everything that defines the container, which the stack records
// in a label to tell later whether a container is still the one wanted.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/result.h"
#include "internal/catalog/catalog.h"
#include "internal/stack/engine.h"

namespace zarnu::stack {

// The labels of the stack's objects.
inline constexpr std::string_view kLabelManaged = "email.brennock.managed";  // "true"
inline constexpr std::string_view kLabelComponent = "email.brennock.component";
inline constexpr std::string_view kLabelSpec = "email.brennock.spec";  // the spec hash

// The stack's network, and the driver it is made with.
inline constexpr std::string_view kNetwork = "zarnu";
inline constexpr std::string_view kNetworkDriver = "bridge";

// One container to be.
struct Spec {
  std::string Name;       // the container name
  std::string Service;    // the catalog service
  std::string Component;  // the service's component
  bool OneShot = false;   // the service runs to its end (the preflight)
  stack::Config Config;
  stack::HostConfig Host;
  NetworkingConfig Network;
  std::vector<std::string> EnvFiles;  // the env files the environment was read from, in order
  bool operator==(const Spec&) const = default;
};

// "zarnu-<service>", and "zarnu-worker-<replica>" for the worker's containers.
std::string ContainerName(std::string_view service, int replica);

// The names a container goes by for a moment while a new one takes its place without a gap: the
// new one is created as "<name>.next" beside the running one, which, once stopped, is kept as
// "<name>.prev" (a way back) until the new one, renamed <name>, is up.
std::string NextName(std::string_view name);
std::string PrevName(std::string_view name);
// The container name that a temporary name stands in for ("zarnu-app" for "zarnu-app.prev");
// empty for any other name.
std::string_view ReplacedName(std::string_view name);

// The container of a catalog service: replica counts from 1; volumes is the catalog's map from
// volume key to Docker name; overrides are environment values that win over every other.
// Fails with the errors of reading the env files and of the service's ports.
Result<Spec> BuildSpec(int replica, const std::map<std::string, std::string>& volumes,
                       const std::map<std::string, std::string>& overrides,
                       const catalog::Service& service);

// The spec hash: SHA-256 (64 lower-case hex digits) of the create, host and network settings
// (less the spec label), the local image's ID and the digests of the env files' bytes. Fails
// when an env file cannot be read.
Result<std::string> Hash(const std::string& imageID, const Spec& spec);

// A port as the engine names it, "8080/tcp", from "8080/tcp" or "8080" (tcp); fails with
// "invalid port <port>" for a number outside 1..65535 or a protocol other than tcp, udp and sctp.
Result<std::string> ParsePort(std::string_view port);

// The steps of BuildSpec, for this package and its tests.

// The environment ("KEY=VALUE", in ascending byte order) and the env files it was read from.
struct EnvResult {
  std::vector<std::string> Env;
  std::vector<std::string> Files;
};
// The env files in order (a missing one reads as empty), then the declared values, then the
// overrides, each replacing what came before. Read and parse errors are returned unchanged.
Result<EnvResult> readEnv(const std::map<std::string, std::string>& overrides,
                          const catalog::ServiceConfig& service);

// The exposed ports and their bindings; fails for a port or host address that does not parse.
struct PortsResult {
  std::set<std::string> Exposed;
  PortMap Bindings;
};
Result<PortsResult> ports(const catalog::ServiceConfig& service);

}  // namespace zarnu::stack
