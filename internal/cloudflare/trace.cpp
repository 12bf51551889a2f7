#include "internal/base/text.h"
#include "internal/cloudflare/cloudflare.h"
#include "internal/http/http.h"
#include "internal/settings/settings.h"

namespace zarnu::cloudflare {

namespace {
constexpr size_t kTraceLimit = 8192;
}  // namespace

Result<std::string> PublicIPv4(const Context& ctx, Duration callLimit) {
  std::string url = settings::IPv4TraceURL();
  // The HTTP client's connect time-out and stall limit keep a filtered network from holding the
  // caller for good, and the call limit a peer that drips; no headers of the tool's own.
  auto client = http::Client::New(http::Options{.timeout = callLimit});
  if (!client) return client.error();
  auto stream = client->Stream(ctx, http::Request{.url = url});
  if (!stream) return stream.error();

  std::string body;
  char buf[kTraceLimit];
  while (body.size() < kTraceLimit) {
    auto n = (*stream)->Read(buf, kTraceLimit - body.size());
    if (!n) return n.error();
    if (*n == 0) break;
    body.append(buf, *n);
  }

  for (const auto& line : base::Split(body, "\n")) {
    if (!line.starts_with("ip=")) continue;
    std::string_view address = std::string_view(line).substr(3);
    if (base::Contains(address, ":")) continue;  // an IPv6 address
    return std::string(base::TrimSpace(address));
  }
  return Errorf("{} named no IPv4 address", url);
}

}  // namespace zarnu::cloudflare
