// The Cloudflare gateway component and what the mail gateways share: the Cloudflare client,
// the publication of DNS records, the gateways' server entries and env files, and FindGateway.
#include "internal/components/gateways.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/components/parts.h"
#include "internal/gateways/gateways.h"
#include "internal/hostname/hostname.h"
#include "internal/secrets/secrets.h"
#include "internal/ui/ui.h"

namespace zarnu::components {

namespace {

constexpr std::string_view kTokenVariable = "CLOUDFLARE_API_TOKEN";
// One key for all three kinds of gateway: FindGateway reads it from whichever env file belongs to
// the domain, and Add fills it in the Cloudflare one.
constexpr std::string_view kAdminTokenKey = "API_TOKEN";
// Must equal the literal in ServerID and ServerKey, since Add and Remove pass it to both; a kind
// they do not know gives an empty id and an empty key.
constexpr std::string_view kCloudflare = "gateway-cloudflare";

// A release version's three numbers; none for any other text, which then orders below every
// release. Numbers with a leading zero are no version either.
std::optional<std::array<std::string, 3>> versionParts(std::string_view v) {
  // "1.2" splits into two parts and is refused here; "1.2.3-rc1" gives three and fails at the
  // digit check of "3-rc1".
  auto parts = base::Split(v, ".");
  if (parts.size() != 3) return std::nullopt;
  std::array<std::string, 3> out;
  for (size_t i = 0; i < 3; ++i) {
    const auto& p = parts[i];
    if (p.empty() || (p.size() > 1 && p[0] == '0')) return std::nullopt;
    if (!std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    out[i] = p;
  }
  return out;
}

// Whether release version newer orders above version.
bool newer(std::string_view newest, std::string_view version) {
  // Text that is no release is never newer, even against other such text, while a real release is
  // newer than a recorded "dev".
  auto a = versionParts(newest), b = versionParts(version);
  if (!a) return false;
  if (!b) return true;
  for (size_t i = 0; i < 3; ++i) {
    const auto &x = (*a)[i], &y = (*b)[i];
    // The numbers stay text, so long ones cannot overflow. Without leading zeros the longer one is
    // larger: 0.10.0 against 0.9.3 ties on "0", then "10" has two digits against one for "9", so
    // it is newer. Plain text order would put "9" above "10".
    if (x.size() != y.size()) return x.size() > y.size();
    // Both have the same length here, so the text order of the digits is their numeric order.
    if (x != y) return x > y;
  }
  return false;
}

// Whether the fully qualified name is zone or lies below it (letter case and one trailing dot
// aside).
bool inZone(std::string_view name, std::string_view zone) {
  std::string n = base::ToLower(name), z = base::ToLower(zone);
  if (n.ends_with('.')) n.pop_back();
  // The dot before the zone keeps whole labels apart: app.acme.test lies in acme.test,
  // notacme.test does not.
  return n == z || (n.size() > z.size() && n.ends_with("." + z));
}

// The one Cloudflare gateway per mail domain; its records live in the state's
// GatewayCloudflare map, its admin token in the domain's env file.
class CloudflareGateway final : public Component {
 public:
  // Checks the domain, the addresses and the slug before it opens the env file or calls the
  // account, and writes the record and the server entry only after a deploy that succeeded.
  // Running it again for a recorded domain is allowed: it keeps the admin token and overwrites the
  // record.
  Result<void> Add(const Context& ctx, Install& install, const Options& options) const override {
    auto domain = gatewayDomain(options.Domain);
    if (!domain) return domain.error();
    auto addresses = gatewayAddresses(options.Addresses);
    if (!addresses) return addresses.error();
    auto& records = install.State.Components.GatewayCloudflare;
    std::vector<std::string> recorded;
    for (const auto& [d, r] : records) recorded.push_back(d);
    // The list may hold the domain itself, which refuseSharedSlug skips; otherwise a second add of
    // the same domain would be refused.
    if (auto shared = refuseSharedSlug(*domain, recorded, cloudflare::ResourceName); !shared) {
      return shared;
    }
    auto env = install.EnvFile(CloudflareEnvFile(*domain));
    if (!env) return env.error();
    // A token is made only when the file holds none, so a repeated add deploys with the same one.
    // 32 random bytes become 64 hex characters.
    if ((*env)->Value(kAdminTokenKey).empty()) {
      if (auto set = (*env)->Set(kAdminTokenKey, secrets::Hex(32).Reveal()); !set) return set;
    }
    auto version = gateways::Resolve(ctx, kCloudflare, options.Version);
    if (!version) return version.error();
    // DeployCloudflare uses the domain and the addresses as they are, so it gets the normalised
    // and trimmed ones, not what was typed.
    Options deploy = options;
    deploy.Domain = *domain;
    deploy.Addresses = *addresses;
    auto d = DeployCloudflare(ctx, *version, install.Dir / "cache",
                              secrets::Secret((*env)->Value(kAdminTokenKey)), deploy);
    if (!d) return d.error();
    // Replaces the whole record: an add without addresses leaves an empty list even if the earlier
    // record had some.
    records[*domain] = state::GatewayCloudflare{d->AccountID, d->ZoneID,  d->D1ID,
                                                d->Endpoint,  *addresses, *version};
    return SetServerEntry(install, ServerKey(kCloudflare), ServerID(kCloudflare, *domain),
                          GatewayEntry(kCloudflare, *domain, d->Endpoint));
  }

  std::string Name() const override { return std::string(kCloudflare); }

  // Works on the account first and on the install second: when the account cannot be cleared for a
  // reason other than a missing zone, the record, the env file and the server entry stay, so the
  // same command can be run again.
  Result<void> Remove(const Context& ctx, Install& install, const Options& options) const override {
    std::string domain = gateways::NormalizeDomain(options.Domain);
    auto& records = install.State.Components.GatewayCloudflare;
    auto it = records.find(domain);
    if (it == records.end()) {
      return Errorf("no Cloudflare gateway serves {}; pass --domain", options.Domain);
    }
    if (auto r = RemoveCloudflare(ctx, domain, options.Purge); !r) {
      // A zone that left the account took the routing rules with it; what lives on the account
      // can no longer be found through the zone, and the records must not outlive the gateway.
      if (r.error().Find<cloudflare::NoZone>() == nullptr) return r;
      // The account id comes from the record, as the zone no longer leads to it; the record must
      // therefore still be there when the warning is built.
      ui::Warn("{}", CloudflareLeftovers(r.error(), domain, options.Purge,
                                         "account " + it->second.AccountID));
    }
    // From here the iterator is no longer valid; the steps below use domain, which is a separate
    // string. Passing no entry takes the one with this id out of the server list.
    records.erase(it);
    install.RemoveEnvFile(CloudflareEnvFile(domain));
    return SetServerEntry(install, ServerKey(kCloudflare), ServerID(kCloudflare, domain),
                          std::nullopt);
  }

  std::vector<std::string> Requires() const override { return {}; }

  // On as soon as one gateway is recorded. The version lookups run one after another, so a release
  // site that does not answer can cost up to three seconds for each recorded domain.
  ComponentStatus Status(const Context& ctx, const state::State& st) const override {
    const auto& records = st.Components.GatewayCloudflare;
    if (records.empty()) return {};
    std::vector<std::string> texts;
    for (const auto& [domain, r] : records) {
      texts.push_back(domain + " " + versionNote(ctx, kCloudflare, r.Version));
    }
    // Sorted so that the line reads the same whatever order the map gives.
    std::sort(texts.begin(), texts.end());
    return {base::Join(texts, "; "), true};
  }

  Result<void> Validate(const state::State&) const override { return Ok(); }

  std::string Warning(const Install&, Direction, const Options&) const override { return ""; }
};

}  // namespace

// The object is built on the first call and lives until the program ends, so the reference may be
// kept.
const Component& cloudflareGateway() {
  static const CloudflareGateway c;
  return c;
}

// Different domains can have one slug: acme.mail.test and acme-mail.test both give acme-mail-test,
// and the second gateway would then take over the first one's resources and env file. The caller
// passes the function that names its kind's resources, so that the error can show the shared name.
Result<void> refuseSharedSlug(std::string_view domain, const std::vector<std::string>& recorded,
                              std::string (*resourceName)(std::string_view)) {
  std::string slug = gateways::Slug(domain);
  for (const auto& other : recorded) {
    if (other == domain || gateways::Slug(other) != slug) continue;
    return gateways::SharedName(domain, other, resourceName(other));
  }
  return Ok();
}

bool IsGateway(std::string_view name) { return name.starts_with("gateway-"); }

void progress(std::string_view text) { ui::Done("{}", text); }

std::string versionNote(const Context& ctx, std::string_view kind, std::string_view version) {
  if (version.empty()) return "";
  auto [limited, cancel] = ctx.WithTimeout(std::chrono::seconds(3));
  auto newest = gateways::Latest(limited, kind);
  cancel();
  // The order of the tests matters: newest may be read only once it is known to hold a value.
  // Equal versions end here without being split into numbers.
  if (!newest || *newest == version || !newer(*newest, version)) return std::string(version);
  return fmt::format("{}, {} is out: run zarnu add again to move it", version, *newest);
}

// Stops at the first bad value and quotes it as given, blanks included. No addresses at all is
// valid and gives an empty list.
Result<std::vector<std::string>> gatewayAddresses(const std::vector<std::string>& addresses) {
  std::vector<std::string> out;
  for (const auto& given : addresses) {
    std::string_view address = base::TrimSpace(given);
    if (!hostname::MailAddress(address)) {
      return Errorf("--addresses {} is not an e-mail address", base::Quote(given));
    }
    out.emplace_back(address);
  }
  return out;
}

Result<std::string> gatewayDomain(std::string_view given) {
  std::string domain = gateways::NormalizeDomain(given);
  // Tested apart from the validity check, so that a blank value or a lone dot is told to pass the
  // option instead of being quoted back.
  if (domain.empty()) return Errorf("pass --domain example.com");
  if (!hostname::Valid(domain)) {
    return Errorf("--domain {} is not a domain name such as example.com", base::Quote(given));
  }
  return domain;
}

std::string ServerID(std::string_view kind, std::string_view domain) {
  std::string prefix;
  if (kind == "gateway-cloudflare") prefix = "zarnu-cloudflare-";
  if (kind == "gateway-ses") prefix = "zarnu-ses-";
  if (kind == "gateway-resend") prefix = "zarnu-resend-";
  // An unknown kind must not fall through to a bare slug, which would look like a real id.
  return prefix.empty() ? "" : prefix + gateways::Slug(domain);
}

std::string ServerKey(std::string_view kind) {
  if (kind == "gateway-cloudflare") return "ZARNU_CLOUDFLARE_SERVERS";
  if (kind == "gateway-ses") return "ZARNU_SES_SERVERS";
  if (kind == "gateway-resend") return "ZARNU_RESEND_SERVERS";
  return "";
}

nlohmann::json GatewayEntry(std::string_view kind, std::string_view domain,
                            std::string_view endpoint) {
  return {
      {"id", ServerID(kind, domain)}, {"name", domain}, {"domain", domain}, {"endpoint", endpoint}};
}

void PrintEntry(std::string_view key, const nlohmann::json& entry) {
  ui::Info("");
  ui::Info(
      "Add this server under Dashboard → System, or store it with zarnu config set --env-file:");
  ui::Info("  {}", base::GoJSON(entry));
  // array() is spelled out because braces around a single json value can also be read as a copy of
  // it, which would print an object where the variable needs a list.
  ui::Info("  {}={}", key, base::GoJSON(nlohmann::json::array({entry})));
}

Result<cloudflare::CloudflareDeployment> DeployCloudflare(const Context& ctx,
                                                          std::string_view version,
                                                          const std::filesystem::path& cache,
                                                          const secrets::Secret& admin_token,
                                                          const Options& options) {
  ui::Info(
      "Needs: the domain's zone on this Cloudflare account, Workers Paid (Email Sending to any "
      "recipient), and Email Sending, which is in beta.");
  auto client = cloudflareClient(ctx, AskToken::Yes);
  if (!client) return client.error();
  // With AskToken::Yes a result without error holds a client, so the optional needs no check of
  // its own here or in RemoveCloudflare.
  return (*client)->DeployGateway(
      ctx, progress, [](std::string_view text) { ui::Warn("{}", text); }, options.Domain,
      options.Addresses, version, cache, admin_token);
}

// Without purge the database and the bucket are not named, since that removal was not meant to
// delete them. The purge flag also switches the sentence between singular and plural.
std::string CloudflareLeftovers(const Error& cause, std::string_view domain, bool purge,
                                std::string_view account) {
  const std::string name = cloudflare::ResourceName(domain);
  return fmt::format(
      "{}: the Worker {}{} could not be checked; delete {} in the Cloudflare dashboard of {} if {} "
      "still there",
      cause, name,
      purge ? fmt::format(", the D1 database {0} and the R2 bucket {0}-raw", name) : "",
      purge ? "them" : "it", account, purge ? "they are" : "it is");
}

Result<void> RemoveCloudflare(const Context& ctx, std::string_view domain, bool purge) {
  auto client = cloudflareClient(ctx, AskToken::Yes);
  if (!client) {
    // The token of the environment is the way on, and the one to mend when it is refused.
    const auto* api = client.error().Find<cloudflare::APIError>();
    // Counts as refused: a token reported inactive, or an HTTP status 401 or 403. Other failures,
    // such as a 500, say nothing about the token and are passed on unchanged.
    const bool refused = client.error().Find<cloudflare::InactiveToken>() != nullptr ||
                         (api != nullptr && (api->Status == 401 || api->Status == 403));
    const char* given = std::getenv(std::string(kTokenVariable).c_str());
    // Separates the token of the environment from a typed one: when the variable is unset or
    // blank, the refused token was an answer to the question, and advice to mend the variable
    // would mislead.
    if (refused && given != nullptr && !base::TrimSpace(given).empty()) {
      return Errorf(
          "{} was refused: {}; set it to an active token of the account and run the "
          "same command again",
          kTokenVariable, client.error());
    }
    return client.error();
  }
  return (*client)->RemoveGateway(ctx, domain, purge, progress);
}

Result<std::optional<cloudflare::Client>> cloudflareClient(const Context& ctx, AskToken ask) {
  auto env = cloudflare::FromEnv(ctx);
  // Leaves with either outcome of the environment's token: the error when it was refused, the
  // client when it works. Only an empty optional goes on to the question.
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
    // A failed lookup is not returned as an error: it ends in the warning below and then in the
    // list for the operator, the same list as without a token.
    auto zone = (*client)->Zone(ctx, domain);
    if (zone) {
      std::vector<cloudflare::Record> outside;
      for (const auto& record : records) {
        // Names not marked FullyQualified, such as "@" or "app", are relative to the zone and
        // cannot lie outside it.
        if (record.FullyQualified && !inZone(record.Name, zone->Name)) {
          outside.push_back(record);
          continue;
        }
        auto created = (*client)->EnsureRecord(ctx, *zone, record);
        if (!created) return created.error();
        // False means that the record was already there, which is no failure and prints nothing.
        if (*created) ui::Done("DNS {}", record.String());
      }
      if (!outside.empty()) {
        ui::Info("Add these DNS records at your DNS provider:");
        for (const auto& record : outside) ui::Info("  {}", record.String());
      }
      return Ok();
    }
    ui::Warn("{}; add the records yourself", zone.error());
  }
  ui::Info("Add these DNS records at your DNS provider:");
  for (const auto& record : records) ui::Info("  {}", record.String());
  return Ok();
}

// Normalises the domain itself, unlike ServerID, so a domain as typed and its normalised form lead
// to the same file.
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
  // The order decides when a domain has records of more than one kind: the Cloudflare gateway
  // hides the SES one. The env file is chosen in the same branch as the endpoint, so that address
  // and token belong to one gateway.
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
