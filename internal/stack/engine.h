// The Docker Engine as the stack sees it: the interface Engine with the twenty operations the
// stack uses, the plain records they take and give (named as the Engine API names its fields),
// and Connect, which makes a client of the Engine API configured from the environment.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace zarnu::stack {

// Fixed errors, recognised by err.Is().
extern const Error ErrNotFound;  // the engine has no such container, image, network or volume
extern const Error ErrConflict;  // the engine refused because of a conflict (a name in use)

// What the engine answered when it refused a request: its HTTP status and its message.
struct EngineError {
  int Status = 0;
  std::string Message;
};

// A container's health check. Durations of zero (and Retries 0) leave the engine's defaults.
struct HealthConfig {
  std::vector<std::string> Test;
  Duration Interval{0};
  Duration Timeout{0};
  Duration StartPeriod{0};
  int Retries = 0;
  bool operator==(const HealthConfig&) const = default;
};

// A container's create settings.
struct Config {
  std::string Image;
  // Unset: the image's own. Set to an empty list: none.
  std::optional<std::vector<std::string>> Cmd;
  std::optional<std::vector<std::string>> Entrypoint;
  std::vector<std::string> Env;  // "KEY=VALUE"
  std::string User;
  std::map<std::string, std::string> Labels;
  std::set<std::string> ExposedPorts;  // "8080/tcp"
  std::optional<HealthConfig> Healthcheck;
  std::optional<int> StopTimeout;  // seconds
  bool Tty = false;
  bool operator==(const Config&) const = default;
};

// Where a container port is published: an empty HostIP means every address, an empty HostPort a
// port that the engine picks.
struct PortBinding {
  std::string HostIP;
  std::string HostPort;
  bool operator==(const PortBinding&) const = default;
};
using PortMap = std::map<std::string, std::vector<PortBinding>>;  // by "8080/tcp"

struct Mount {
  std::string Type;  // "bind" or "volume"
  std::string Source;
  std::string Target;
  bool ReadOnly = false;
  bool operator==(const Mount&) const = default;
};

struct RestartPolicy {
  std::string Name;  // "no", "unless-stopped", ...
  int MaximumRetryCount = 0;
  bool operator==(const RestartPolicy&) const = default;
};

// A container's host settings.
struct HostConfig {
  PortMap PortBindings;
  std::vector<stack::Mount> Mounts;
  stack::RestartPolicy RestartPolicy;
  std::string NetworkMode;
  bool operator==(const HostConfig&) const = default;
};

struct EndpointSettings {
  std::vector<std::string> Aliases;
  bool operator==(const EndpointSettings&) const = default;
};

// A container's network settings: its endpoints by network name.
struct NetworkingConfig {
  std::map<std::string, EndpointSettings> EndpointsConfig;
  bool operator==(const NetworkingConfig&) const = default;
};

// The JSON form of the settings as the Engine API names their fields, every object's keys in
// ascending order and unset settings left out: equal settings give equal text. The create
// request sends these, and the spec hash digests them.
std::string ConfigJSON(const Config& c);
std::string HostConfigJSON(const HostConfig& h);
std::string NetworkingConfigJSON(const NetworkingConfig& n);

struct Health {
  std::string Status;  // "starting", "healthy", "unhealthy"
};

struct ContainerState {
  std::string Status;  // "created", "running", "restarting", "exited", ...
  bool Running = false;
  // Between two runs of a container that its restart policy brings back; the engine reports
  // Running as well then.
  bool Restarting = false;
  int ExitCode = 0;
  std::string Error;
  std::optional<stack::Health> Health;  // only for a container with a health check
  // When the current run began, as the engine writes it (RFC 3339); a new run, a new time.
  std::string StartedAt;
};

struct NetworkSettings {
  PortMap Ports;  // published ports; a port that is only exposed has no bindings
};

// What inspecting a container gives.
struct ContainerJSON {
  std::string ID;
  std::string Name;   // with the engine's leading "/"
  std::string Image;  // the image's ID
  std::optional<ContainerState> State;
  stack::Config Config;
  stack::HostConfig HostConfig;
  std::optional<stack::NetworkSettings> NetworkSettings;
  // How often the engine brought the container back under its restart policy.
  int RestartCount = 0;
};

// One container of a list.
struct ContainerSummary {
  std::string ID;
  std::vector<std::string> Names;  // with the engine's leading "/"
  std::string Image;
  std::map<std::string, std::string> Labels;
  std::string State;   // "running", "exited", ...
  std::string Status;  // "Up 2 minutes", ...
};

struct ContainerListOptions {
  bool All = false;                 // stopped containers too
  std::vector<std::string> Labels;  // label filters, "key=value" or "key"; all must hold
};

struct LogsOptions {
  bool ShowStdout = true;
  bool ShowStderr = true;
  std::string Tail = "all";  // a line count as text, or "all"
  bool Follow = false;
  // Only what was written at or after this time; none: from the start.
  std::optional<TimePoint> Since;
};

// One piece of a container's output as it arrived.
struct LogChunk {
  int Stream = 1;  // 1 standard output, 2 standard error
  std::string Data;
};

// A container's log, split into its two streams. Destroying it closes the stream.
class LogStream {
 public:
  virtual ~LogStream() = default;
  // The next chunk, or nothing at the end of the log.
  virtual Result<std::optional<LogChunk>> Next() = 0;
};

// How a container's run ended.
struct WaitResponse {
  int64_t StatusCode = 0;
  std::string Error;  // the engine's message when it could not wait, else empty
};

// A wait for a container's exit that the engine has registered.
class ContainerWaiter {
 public:
  virtual ~ContainerWaiter() = default;
  // Blocks until the container exits or the context given to ContainerWait is done.
  virtual Result<WaitResponse> Wait() = 0;
};

struct ExecInspectResult {
  bool Running = false;
  int ExitCode = 0;
};

struct ImageInspectResult {
  std::string ID;  // "sha256:…"
};

struct NetworkResource {
  std::string ID;
  std::string Name;
  std::string Driver;
  std::map<std::string, std::string> Labels;
};

enum class Force { No, Yes };

// The Docker Engine operations of the stack. A refusal of the engine fails with its message and
// an EngineError; a 404 also wraps ErrNotFound and a 409 ErrConflict.
class Engine {
 public:
  virtual ~Engine() = default;

  // Creates a container; returns its ID.
  virtual Result<std::string> ContainerCreate(const Context& ctx, const stack::Config& config,
                                              const stack::HostConfig& host,
                                              const NetworkingConfig& network,
                                              const std::string& name) = 0;
  virtual Result<ContainerJSON> ContainerInspect(const Context& ctx, const std::string& name) = 0;
  virtual Result<std::vector<ContainerSummary>> ContainerList(
      const Context& ctx, const ContainerListOptions& options) = 0;
  // The container's log; the streams are taken apart unless the container has a terminal.
  virtual Result<std::unique_ptr<LogStream>> ContainerLogs(const Context& ctx,
                                                           const std::string& name,
                                                           const LogsOptions& options) = 0;
  // Removes a container, never its volumes.
  virtual Result<void> ContainerRemove(const Context& ctx, const std::string& name,
                                       Force force) = 0;
  // Renames a container, running or not; a name in use fails with ErrConflict.
  virtual Result<void> ContainerRename(const Context& ctx, const std::string& name,
                                       const std::string& newName) = 0;
  virtual Result<void> ContainerRestart(const Context& ctx, const std::string& name) = 0;
  // Starting a running container is success.
  virtual Result<void> ContainerStart(const Context& ctx, const std::string& name) = 0;
  // Stops within the container's own stop time-out; stopping a stopped container is success.
  virtual Result<void> ContainerStop(const Context& ctx, const std::string& name) = 0;
  // Registers a wait for the container's exit under condition ("next-exit", "not-running",
  // "removed") and returns once the engine has it, so that an exit right after a start that
  // follows is not missed.
  virtual Result<std::unique_ptr<ContainerWaiter>> ContainerWait(const Context& ctx,
                                                                 const std::string& name,
                                                                 const std::string& condition) = 0;
  // Creates an exec of cmd in a running container, no output attached; returns its ID.
  virtual Result<std::string> ExecCreate(const Context& ctx, const std::string& container,
                                         const std::vector<std::string>& cmd) = 0;
  virtual Result<ExecInspectResult> ExecInspect(const Context& ctx, const std::string& id) = 0;
  // Starts an exec detached.
  virtual Result<void> ExecStart(const Context& ctx, const std::string& id) = 0;
  virtual Result<ImageInspectResult> ImageInspect(const Context& ctx,
                                                  const std::string& reference) = 0;
  // Pulls an image without credentials and returns once the pull has ended; a pull that the
  // engine reports as failed in its progress stream fails with the engine's message.
  virtual Result<void> ImagePull(const Context& ctx, const std::string& reference) = 0;
  // Creates a network; returns its ID.
  virtual Result<std::string> NetworkCreate(const Context& ctx, const std::string& name,
                                            const std::string& driver,
                                            const std::map<std::string, std::string>& labels) = 0;
  virtual Result<NetworkResource> NetworkInspect(const Context& ctx, const std::string& name) = 0;
  // Creates a volume; one that exists is left as it is and is no error.
  virtual Result<void> VolumeCreate(const Context& ctx, const std::string& name,
                                    const std::map<std::string, std::string>& labels) = 0;
  virtual Result<void> VolumeRemove(const Context& ctx, const std::string& name, Force force) = 0;
  // The names of every volume the engine holds, in the engine's order.
  virtual Result<std::vector<std::string>> VolumeList(const Context& ctx) = 0;
};

// The newest Engine API version this client speaks; an older engine is met at its own.
inline constexpr std::string_view kMaxAPIVersion = "1.47";

// A client of the Engine API configured from the Docker client's environment variables:
// DOCKER_HOST (unix:///path or tcp://host:port; unix:///var/run/docker.sock when unset),
// DOCKER_CERT_PATH (ca.pem, cert.pem and key.pem; TLS on tcp://, also under DOCKER_TLS_VERIFY
// alone, from ~/.docker), DOCKER_TLS_VERIFY (check the engine's certificate when not empty) and
// DOCKER_API_VERSION (speak that version instead of agreeing on one). Connect sends nothing: the
// API version is agreed on with the engine's answer to a ping before the first request. Fails
// for a DOCKER_HOST it cannot use and for TLS files that do not load.
//
// Every call that is not a stream read as it comes (a followed log, a pull, a wait) must end
// within callLimit, its body included; one that does not fails with ErrTimeout from the HTTP
// client ("GET <address>: reading the response from <engine>: request timed out after 5m0s").
// Tests pass a shorter limit.
inline constexpr Duration kCallLimit = std::chrono::minutes(5);
Result<std::shared_ptr<Engine>> Connect(Duration callLimit = kCallLimit);

}  // namespace zarnu::stack
