// Creating a namespace through the sqld admin API.
#include <string>

#include "internal/http/http.h"
#include "internal/sqld/sqld.h"

namespace zarnu::sqld {

namespace {

// What of an answer's body goes into an error: enough for sqld's one-line messages.
constexpr size_t kMaxBodyInError = 512;

std::string trimmed(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) {
    s.remove_suffix(1);
  }
  if (s.size() > kMaxBodyInError) s = s.substr(0, kMaxBodyInError);
  return std::string(s);
}

}  // namespace

Result<void> CreateNamespace(const Context& ctx, std::string_view addr, const secrets::Secret& key,
                             std::string_view name) {
  http::Options options;
  // The admin API listens on the loopback address of the host or in the stack's network: never
  // through the operator's proxy.
  options.use_proxy_env = false;
  options.max_body = 1 << 20;
  auto client = http::Client::New(options);
  if (!client) return Errorf("creating the sqld namespace {}: {}", name, client.error());
  http::Request req;
  req.method = "POST";
  req.url = fmt::format("http://{}/v1/namespaces/{}/create", addr, name);
  // sqld answers 415 to a body without its type.
  req.headers.Set("Content-Type", "application/json");
  if (!key.empty()) req.headers.Set("Authorization", "basic " + key.Reveal());
  req.body = "{}";
  auto resp = client->Do(ctx, std::move(req));
  if (!resp) return Errorf("creating the sqld namespace {}: {}", name, resp.error());
  if (resp->status == 200) return {};
  if (resp->status == 400 && resp->body.find("already exists") != std::string::npos) return {};
  return Errorf("creating the sqld namespace {}: HTTP {}: {}", name, resp->status,
                trimmed(resp->body));
}

}  // namespace zarnu::sqld
