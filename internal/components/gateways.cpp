#include "internal/components/gateways.h"

#include "internal/gateways/gateways.h"
#include "internal/ui/ui.h"

namespace zarnu::components {

namespace {

constexpr std::string_view kTokenVariable = "CLOUDFLARE_API_TOKEN";
constexpr std::string_view kAdminTokenKey = "API_TOKEN";

}  // namespace

Result<std::optional<cloudflare::Client>> cloudflareClient(const Context& ctx, AskToken ask) {
  auto env = cloudflare::FromEnv(ctx);
  if (!env || *env) return env;
  if (ask == AskToken::No) return std::optional<cloudflare::Client>();
  auto token = ui::Secret(ctx, "Cloudflare API token",
                          "Needs Account → Workers Scripts Edit, D1 Edit, Workers R2 Storage "
                          "Edit; Zone → Email Routing Edit, DNS Edit, Zone Read. Set "
                          "CLOUDFLARE_API_TOKEN to skip this question.");
  if (!token) return Errorf("{} is not set: {}", kTokenVariable, token.error());
  auto c = cloudflare::New(ctx, std::move(*token));
  if (!c) return c.error();
  return std::optional<cloudflare::Client>(std::move(*c));
}

Result<void> PublishRecords(const Context& ctx, std::string_view domain,
                            const std::vector<cloudflare::Record>& records) {
  auto client = cloudflareClient(ctx, AskToken::No);
  if (!client) return client.error();
  if (*client) {
    auto zone = (*client)->Zone(ctx, domain);
    if (zone) {
      for (const auto& record : records) {
        auto created = (*client)->EnsureRecord(ctx, *zone, record);
        if (!created) return created.error();
        if (*created) ui::Done("DNS {}", record.String());
      }
      return Ok();
    }
    ui::Warn("{}; add the records yourself", zone.error());
  }
  ui::Info("Add these DNS records at your DNS provider:");
  for (const auto& record : records) ui::Info("  {}", record.String());
  return Ok();
}

std::string CloudflareEnvFile(std::string_view domain) {
  return "gateway-cloudflare-" + gateways::Slug(gateways::NormalizeDomain(domain)) + ".env";
}

std::string SESEnvFile(std::string_view domain) {
  return "gateway-ses-" + gateways::Slug(gateways::NormalizeDomain(domain)) + ".env";
}

Result<GatewayAccess> FindGateway(Install& install, std::string_view domain) {
  std::string name = gateways::NormalizeDomain(domain);
  const auto& components = install.State.Components;
  GatewayAccess found;
  std::string file;
  if (auto cf = components.GatewayCloudflare.find(name); cf != components.GatewayCloudflare.end()) {
    found.Endpoint = cf->second.Endpoint;
    file = CloudflareEnvFile(name);
  } else if (auto ses = components.GatewaySES.find(name); ses != components.GatewaySES.end()) {
    found.Endpoint = ses->second.Endpoint;
    file = SESEnvFile(name);
  } else if (components.GatewayResend && components.GatewayResend->Domain == name) {
    found.Endpoint = "https://" + components.GatewayResend->Host;
    file = kResendEnvFile;
  } else {
    return Errorf("no gateway on this server serves {}", name);
  }
  auto env = install.EnvFile(file);
  if (!env) return env.error();
  found.AdminToken = secrets::Secret((*env)->Value(kAdminTokenKey));
  return found;
}

}  // namespace zarnu::components
