#include <string>

#include "internal/base/text.h"
#include "internal/http/http.h"
#include "internal/sqld/sqld.h"

namespace zarnu::sqld {

namespace {

constexpr size_t kAnswerLimit = 4096;

// The package's one client: 15 seconds for a whole exchange, no proxy (the admin API is the
// stack's, on this machine).
Result<const http::Client*> adminClient() {
  static const Result<http::Client>* client = [] {
    http::Options o;
    o.timeout = std::chrono::seconds(15);
    o.use_proxy_env = false;
    return new Result<http::Client>(http::Client::New(std::move(o)));
  }();
  if (!*client) return client->error();
  return &client->value();
}

}  // namespace

Result<void> DeleteNamespace(const Context& ctx, std::string_view addr, const secrets::Secret& key,
                             std::string_view ns) {
  auto client = adminClient();
  if (!client) return client.error();
  http::Request req{.method = "DELETE",
                    .url = fmt::format("http://{}/v1/namespaces/{}", addr, http::Escape(ns))};
  req.headers.Set("Authorization", "basic " + key.Reveal());
  auto stream = (*client)->Stream(ctx, std::move(req));
  if (!stream) return Errorf("reaching sqld's admin API on {}: {}", addr, stream.error());

  // What was read before a read failure counts.
  std::string body;
  char buf[kAnswerLimit];
  while (body.size() < kAnswerLimit) {
    auto n = (*stream)->Read(buf, kAnswerLimit - body.size());
    if (!n || *n == 0) break;
    body.append(buf, *n);
  }
  int status = (*stream)->status;
  if (status == 200 || status == 404 || base::Contains(body, "does not exist")) return Ok();
  return Errorf("deleting the sqld namespace {}: HTTP {}: {}", ns, status, base::TrimSpace(body));
}

}  // namespace zarnu::sqld
