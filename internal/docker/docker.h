// Docker Engine on this machine: whether it answers (Reachable), and its installation from
// Docker's apt repository on Debian and Ubuntu (Install), joined in Ensure.
//
// Install runs apt-get, dpkg and systemctl as the machine's root would, writes Docker's signing
// key to /etc/apt/keyrings/docker.asc and the package source to
// /etc/apt/sources.list.d/docker.sources, and logs what it does with the prefix "[docker] ".
// This package talks to the engine only to ping it; the stack has its own client, made from the
// same EndpointFromEnv, so that both always reach the same engine.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/http/http.h"
#include "internal/settings/settings.h"

namespace zarnu::docker {

// "Install Docker Engine first: <the installation guide's address>": what Install returns for a
// system it cannot handle (no readable /etc/os-release, a distribution other than debian and
// ubuntu). Made at start-up from settings::DockerInstallGuideURL().
extern const Error ErrUnsupported;

// Runs program with args to its end and returns what it wrote to standard output and standard
// error together; a failure carries the same (base::ExitError).
using Runner = std::function<Result<std::string>(const Context& ctx, const std::string& program,
                                                 const std::vector<std::string>& args)>;

// The machine the installer works on. The default is this one: its own /etc, Docker's package
// site from the build settings, programs from PATH with DEBIAN_FRONTEND=noninteractive and no
// standard input.
struct System {
  // Where /etc/os-release and /etc/apt are, as "/" is for the machine's programs. The file that
  // names the key (Signed-By) always names it as /etc/apt/keyrings/docker.asc.
  std::filesystem::path root = "/";
  // Docker's Linux package base address; the distribution's repository is "<base>/<ID>".
  std::string package_base_url = settings::DockerPackageBaseURL();
  // Runs the installer's programs; empty: on PATH, with the process's environment plus
  // DEBIAN_FRONTEND=noninteractive and standard input from /dev/null.
  Runner run;
  // How long the ping may take (under the caller's context).
  std::chrono::nanoseconds ping_timeout = std::chrono::seconds(5);
};

// The Docker Engine named by the environment, as the Docker client reads its variables:
// DOCKER_HOST "unix:///path" or "tcp://host[:port]" (by default unix:///var/run/docker.sock; a
// tcp address without a port gets 2376 with TLS and 2375 without); TLS for tcp when
// DOCKER_CERT_PATH is set, or when DOCKER_TLS_VERIFY is set (the certificates then in
// ~/.docker); ca.pem, and cert.pem with key.pem, from that folder where they exist; the engine's
// certificate checked only when DOCKER_TLS_VERIFY is set. Fails for another form of host, with
// a message naming DOCKER_HOST.
struct Endpoint {
  std::string host;       // DOCKER_HOST, or the default
  std::string base_url;   // "http://docker" on a socket, "http://host:2375", "https://host:2376"
  http::Options options;  // the socket or the TLS files; every other setting at its default
};
Result<Endpoint> EndpointFromEnv();

// True when the Docker Engine named by the environment (EndpointFromEnv) answers a ping within
// system.ping_timeout. A host that cannot be read, a client that cannot be made, a refused or
// silent socket and an error status all give false.
bool Reachable(const Context& ctx, const System& system = {});

// Installs Docker Engine from Docker's apt repository and starts it: apt-get update, apt-get
// install -y ca-certificates, the signing key (at most 1 MiB; a larger answer fails), dpkg
// --print-architecture, the package source, apt-get update, apt-get install -y docker-ce
// docker-ce-cli containerd.io, systemctl enable --now docker. Returns ErrUnsupported, before
// anything is changed, on a system other than Debian or Ubuntu; the first failed step ends the
// installation with its error (a failed program names its command line, exit status and
// output) and leaves what the steps before it did.
Result<void> Install(const Context& ctx, const System& system = {});

// Why Ensure failed when the installed engine does not answer, with the steps that follow.
inline constexpr std::string_view kNoAnswer =
    "Docker Engine was installed but does not answer on its socket; see why with sudo systemctl "
    "status docker and sudo journalctl -u docker, start it with sudo systemctl start docker, "
    "then run setup again";

// Returns at once when the engine answers; otherwise installs it (returning Install's failure)
// and fails with kNoAnswer when it still does not answer.
Result<void> Ensure(const Context& ctx, const System& system = {});

}  // namespace zarnu::docker
