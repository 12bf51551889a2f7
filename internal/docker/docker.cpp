/*
 * Turns Docker's environment variables into an address and client options, pings the engine there,
 * and has it installed when it does not answer. EndpointFromEnv reads the variables anew on each
 * call, Reachable builds a client from the result and turns every failure into false, and Ensure
 * runs ping, installation and ping again. No endpoint is kept between calls, so a changed
 * environment counts from the next ping on.
 */
#include "internal/docker/docker.h"

#include <cstdlib>

#include "internal/base/text.h"
#include "internal/docker/detail.h"
#include "internal/http/http.h"

namespace zarnu::docker {

namespace fs = std::filesystem;

// Built during dynamic initialization, whose order across source files is not fixed, so the
// initializer of a global elsewhere must not read it.
const Error ErrUnsupported("Install Docker Engine first: " + settings::DockerInstallGuideURL());

namespace {

constexpr const char* kDefaultHost = "unix:///var/run/docker.sock";
// The host part of request addresses on a Unix socket; it only fills the Host field.
constexpr const char* kSocketURL = "http://docker";

// Unset and empty both give "", so an empty DOCKER_TLS_VERIFY counts as not set.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

}  // namespace

Result<Endpoint> EndpointFromEnv() {
  Endpoint e;
  e.host = env("DOCKER_HOST");
  if (e.host.empty()) e.host = kDefaultHost;
  const std::string& host = e.host;
  if (host.starts_with("unix://")) {
    e.options.unix_socket = host.substr(7);
    if (e.options.unix_socket.empty()) {
      return Errorf("DOCKER_HOST {} names no socket", base::Quote(host));
    }
    e.base_url = kSocketURL;
    return e;
  }
  if (!host.starts_with("tcp://")) {
    return Errorf("DOCKER_HOST {} is neither unix:///path nor tcp://host:port", base::Quote(host));
  }
  std::string address = std::string(base::TrimRight(host.substr(6), "/"));
  if (address.empty() || address.find('/') != std::string::npos) {
    return Errorf("DOCKER_HOST {} is not tcp://HOST:PORT", base::Quote(host));
  }
  std::string certPath = env("DOCKER_CERT_PATH");
  bool verify = !env("DOCKER_TLS_VERIFY").empty();
  if (certPath.empty() && verify && !env("HOME").empty()) {
    certPath = (fs::path(env("HOME")) / ".docker").string();
  }
  bool tls = !certPath.empty();
  // The Docker client's ports: 2376 with TLS, 2375 without. An IPv6 address stands in
  // brackets, before the port.
  auto close = address.rfind(']');
  // Searching from the closing bracket skips the colons inside an IPv6 address: "[::1]" has no
  // port and becomes "[::1]:2375" without TLS, while "[::1]:80" stays as it is.
  bool hasPort = address.find(':', close == std::string::npos ? 0 : close) != std::string::npos;
  if (!hasPort) address += tls ? ":2376" : ":2375";
  if (tls) {
    std::error_code ec;
    auto file = [&](const char* name) {
      fs::path p = fs::path(certPath) / name;
      return fs::exists(p, ec) ? p.string() : std::string();
    };
    e.options.tls.ca_file = file("ca.pem");
    std::string cert = file("cert.pem"), key = file("key.pem");
    // A certificate is of use only with its key, so one without the other sets neither.
    if (!cert.empty() && !key.empty()) {
      e.options.tls.cert_file = cert;
      e.options.tls.key_file = key;
    }
    e.options.tls.skip_verify = !verify;
  }
  e.base_url = (tls ? "https://" : "http://") + address;
  return e;
}

bool Reachable(const Context& ctx, const System& system) {
  auto endpoint = EndpointFromEnv();
  if (!endpoint) return false;
  http::Options options = endpoint->options;
  // The engine answers the ping itself; a redirect counts as its answer, as an error status
  // does.
  options.max_redirects = 0;
  options.max_body = 1 << 20;
  auto client = http::Client::New(options);
  if (!client) return false;
  auto [pingCtx, cancel] = ctx.WithTimeout(system.ping_timeout);
  http::Request req;
  req.url = endpoint->base_url + "/_ping";
  auto resp = client->Do(pingCtx, std::move(req));
  cancel();
  // The client and its connections go with this scope.
  return resp && resp->status >= 200 && resp->status < 400;
}

Result<void> Ensure(const Context& ctx, const System& system) {
  if (Reachable(ctx, system)) return Ok();
  if (auto r = Install(ctx, system); !r) return r.error();
  // Install succeeding means that systemctl exited with 0; only a ping shows that the engine
  // answers.
  if (!Reachable(ctx, system)) {
    return Error(std::string(kNoAnswer));
  }
  return Ok();
}

}  // namespace zarnu::docker
