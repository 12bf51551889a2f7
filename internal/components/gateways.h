// The mail gateways' share of the components package. For now: the Cloudflare client that the
// gateways and DNS publishing use, the publishing of DNS records, the names of the gateways' env
// files and the lookup of the gateway that serves a domain.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/cloudflare/cloudflare.h"
#include "internal/components/install.h"
#include "internal/secrets/secrets.h"

namespace zarnu::components {

// Whether cloudflareClient may ask for a token that the environment does not hold.
enum class AskToken { No, Yes };

// The Cloudflare client for CLOUDFLARE_API_TOKEN; a token found there that Cloudflare refuses is
// an error, never a question. Without one: none with AskToken::No; with AskToken::Yes the token
// is asked for as a hidden answer, and a question that cannot be asked or is cancelled fails
// with "CLOUDFLARE_API_TOKEN is not set: …" (wrapping the question's error, such as
// ui::ErrNoTerminal).
Result<std::optional<cloudflare::Client>> cloudflareClient(const Context& ctx, AskToken ask);

// Publishes records in the Cloudflare zone of domain, in the given order, when
// CLOUDFLARE_API_TOKEN is set: a done-line "DNS <record>" for each record created, nothing for
// one already there. Without a token, or when the zone lookup fails (after a warning line), it
// prints the records for the operator to add and succeeds. Fails when a set token is refused or
// a listing or a creation fails (records created before stay).
Result<void> PublishRecords(const Context& ctx, std::string_view domain,
                            const std::vector<cloudflare::Record>& records);

// The env file of a domain's Cloudflare gateway: "gateway-cloudflare-<slug>.env", the slug
// (gateways::Slug) of the normalised domain.
std::string CloudflareEnvFile(std::string_view domain);
// The env file of a domain's SES gateway: "gateway-ses-<slug>.env".
std::string SESEnvFile(std::string_view domain);
// The env file of the install's one Resend gateway.
inline constexpr std::string_view kResendEnvFile = "gateway-resend.env";

// Where a gateway's admin API is and the admin token it takes.
struct GatewayAccess {
  std::string Endpoint;
  secrets::Secret AdminToken;
};

// The gateway of the install that serves domain (normalised with gateways::NormalizeDomain):
// its Cloudflare record, else its SES record, else the Resend gateway when it is on and its
// domain is exactly that one (the endpoint "https://<host>"). The admin token is the last
// API_TOKEN line of the gateway's env file, empty when it has none. Fails with "no gateway on
// this server serves <domain>", or with the env file's read error unchanged.
Result<GatewayAccess> FindGateway(Install& install, std::string_view domain);

}  // namespace zarnu::components
