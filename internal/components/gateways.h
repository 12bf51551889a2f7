// The mail gateways' share of the components package: the Cloudflare client that the gateways
// and DNS publishing use, the publishing of DNS records, what the gateways share (their progress
// lines, the version note of `status`, their server entries, the names of their env files, the
// check of a --domain value) and the lookup of the gateway that serves a domain; and the
// Cloudflare gateway's deploy and removal, which the remote commands call without an install.
// The gateway components themselves are registered after the server components.
#pragma once

#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/cloudflare/cloudflare.h"
#include "internal/components/components.h"
#include "internal/components/install.h"
#include "internal/secrets/secrets.h"
#include "internal/ses/ses.h"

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
// prints the records for the operator to add and succeeds. A record marked FullyQualified whose
// name lies outside the zone is not published but listed for the operator after the others.
// Fails when a set token is refused or a listing or a creation fails (records created before
// stay).
Result<void> PublishRecords(const Context& ctx, std::string_view domain,
                            const std::vector<cloudflare::Record>& records);

// Whether a component name is a gateway's: it starts with "gateway-".
bool IsGateway(std::string_view name);

// Prints a done-line ("✓ " and the text) on standard output: the progress printer of the cloud
// clients.
void progress(std::string_view text);

// The version of a gateway kind, with a note when the release site names a newer release:
// "<version>, <newest> is out: run zarnu add again to move it". The newest release is asked for
// under a limit of 3 seconds; any failure or a release that is not newer gives the version alone,
// and an empty version gives the empty text without asking. Never fails.
std::string versionNote(const Context& ctx, std::string_view kind, std::string_view version);

// The mail domain of a --domain value: gateways::NormalizeDomain of it. Fails with "pass --domain
// example.com" when nothing is left, and with "--domain "<value>" is not a domain name such as
// example.com" when the rest is no host name (hostname::Valid), before anything is made.
Result<std::string> gatewayDomain(std::string_view domain);

// The --addresses values with white space trimmed, each one bare e-mail address
// (hostname::MailAddress); otherwise "--addresses "<value>" is not an e-mail address", before
// anything is made.
Result<std::vector<std::string>> gatewayAddresses(const std::vector<std::string>& addresses);

// The server-entry id of a gateway kind's domain ("zarnu-cloudflare-<slug>", "zarnu-ses-…",
// "zarnu-resend-…"), and the .env server list of the kind (ZARNU_CLOUDFLARE_SERVERS,
// ZARNU_SES_SERVERS, ZARNU_RESEND_SERVERS); empty for any other kind. The domain is used as
// passed (callers pass it normalised).
std::string ServerID(std::string_view kind, std::string_view domain);
std::string ServerKey(std::string_view kind);
// The server entry through which the app learns of a gateway: {"id", "name" (the domain),
// "domain", "endpoint"}.
nlohmann::json GatewayEntry(std::string_view kind, std::string_view domain,
                            std::string_view endpoint);
// Prints an entry for the operator to add by hand: a blank line, the line that says where, two
// blanks and the entry as compact JSON, two blanks and "<key>=" with a list of the entry alone.
void PrintEntry(std::string_view key, const nlohmann::json& entry);

// Deploys the Cloudflare gateway of options.Domain (normalised) with options.Addresses (checked
// by gatewayAddresses): prints what the gateway needs of the account, takes the Cloudflare client
// (the environment's token, else a hidden question) and runs cloudflare::Client::DeployGateway
// with the release version, the cache folder and the admin token, printing its progress and its
// warnings (a failure once the account may have changed names the rerun that finishes it).
Result<cloudflare::CloudflareDeployment> DeployCloudflare(const Context& ctx,
                                                          std::string_view version,
                                                          const std::filesystem::path& cache,
                                                          const secrets::Secret& admin_token,
                                                          const Options& options);
// Removes the Cloudflare gateway of domain through cloudflare::Client::RemoveGateway.
Result<void> RemoveCloudflare(const Context& ctx, std::string_view domain, bool purge);
// What a removal of the gateway of domain that could not see the account (its zone is gone, with
// the routing rules) may leave, and where to delete it: "<cause>: the Worker <name> could not be
// checked; delete it in the Cloudflare dashboard of <account> if it is still there", naming the
// D1 database and the R2 bucket too with purge. account: "account <id>", or where else to look.
std::string CloudflareLeftovers(const Error& cause, std::string_view domain, bool purge,
                                std::string_view account);

// What DeploySES set up: the client of its account and region, the function URL and the
// receipt rule set that holds the gateway's rule.
struct SESDeployment {
  ses::Client Client;
  std::string Endpoint;
  std::string RuleSet;
};

// Deploys the SES gateway of options.Domain (normalised) in options.Region with the database
// options.DatabaseURL (and DatabaseToken): refuses a missing region or database URL before any
// request, then prints the account, refuses a function of the gateway's name that serves another
// domain (ses::Client::CheckName), fetches the release's schema and gateway-ses.zip (through the
// cache folder) checked against its SHA256SUMS, all before anything is made; then applies the
// schema, sets up and publishes the domain's identity, waits up to 10 minutes for SES to verify
// it, offers to ask for production access (website and contact go into the request; the
// question is never answered for the operator, and one that cannot be asked counts as no) and
// runs ses::Client::Deploy. A failure after the schema was applied ends with "; run the same
// command again to finish it" (gateways::RunAgain), unless it names its own way on (the wait for
// the verification: "Run the same command again once DNS has spread").
Result<SESDeployment> DeploySES(const Context& ctx, std::string_view version,
                                const std::filesystem::path& cache,
                                const secrets::Secret& admin_token, const Options& options,
                                std::string_view website, std::string_view contact);
// Removes the SES gateway of domain in region through ses::Client::Remove; a failure of the
// removal ends with "; run the same command again to finish it".
Result<void> RemoveSES(const Context& ctx, std::string_view domain, std::string_view region,
                       bool purge);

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
