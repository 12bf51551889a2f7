#include "internal/docker/docker.h"

#include <cstdlib>

#include "internal/base/text.h"
#include "internal/docker/detail.h"
#include "internal/http/http.h"

namespace zarnu::docker {

const Error ErrUnsupported(fmt::format("Install Docker Engine first: {}",
                                       settings::DockerInstallGuideURL()));

namespace {

constexpr const char* kDefaultHost = "unix:///var/run/docker.sock";

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

}  // namespace

Result<PingTarget> pingTargetFromEnv() {
  std::string host = env("DOCKER_HOST");
  if (host.empty()) host = kDefaultHost;
  size_t sep = host.find("://");
  if (sep == std::string::npos) return Errorf("unable to parse docker host {}", base::Quote(host));
  std::string proto = host.substr(0, sep);
  std::string addr = host.substr(sep + 3);

  PingTarget t;
  // The engine answers the ping itself; a redirect counts as its answer, as an error status
  // does.
  t.options.max_redirects = 0;
  t.options.max_body = 1 << 20;
  if (std::string certs = env("DOCKER_CERT_PATH"); !certs.empty()) {
    t.options.tls.ca_file = certs + "/ca.pem";
    t.options.tls.cert_file = certs + "/cert.pem";
    t.options.tls.key_file = certs + "/key.pem";
    t.options.tls.skip_verify = env("DOCKER_TLS_VERIFY").empty();
  }

  if (proto == "unix") {
    if (addr.empty()) return Errorf("unable to parse docker host {}", base::Quote(host));
    t.options.unix_socket = addr;
    t.url = "http://docker/_ping";
    return t;
  }
  if (proto == "tcp") {
    size_t slash = addr.find('/');
    std::string hostport = addr.substr(0, slash);
    std::string base = slash == std::string::npos ? "" : addr.substr(slash);
    if (hostport.empty()) return Errorf("unable to parse docker host {}", base::Quote(host));
    std::string scheme = t.options.tls.ca_file.empty() ? "http" : "https";
    t.url = scheme + "://" + hostport + std::string(base::TrimRight(base, "/")) + "/_ping";
    return t;
  }
  return Errorf("docker host {}: protocol {} is not supported", base::Quote(host),
                base::Quote(proto));
}

bool Reachable(const Context& ctx, const System& system) {
  auto target = pingTargetFromEnv();
  if (!target) return false;
  auto client = http::Client::New(target->options);
  if (!client) return false;
  auto [pingCtx, cancel] = ctx.WithTimeout(system.ping_timeout);
  http::Request req;
  req.url = target->url;
  auto resp = client->Do(pingCtx, std::move(req));
  cancel();
  // The client and its connections go with this scope.
  return resp && resp->status >= 200 && resp->status < 400;
}

Result<void> Ensure(const Context& ctx, const System& system) {
  if (Reachable(ctx, system)) return Ok();
  if (auto r = Install(ctx, system); !r) return r.error();
  if (!Reachable(ctx, system)) {
    return Error("Docker Engine was installed but does not answer on its socket");
  }
  return Ok();
}

}  // namespace zarnu::docker
