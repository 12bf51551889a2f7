// The Amazon SES mail gateway, one per mail domain: its deploy and removal, shared with the
// remote commands, and the component that records it in an install.
#include <algorithm>

#include "internal/base/text.h"
#include "internal/base/way_back.h"
#include "internal/components/gateways.h"
#include "internal/components/parts.h"
#include "internal/gateways/gateways.h"
#include "internal/ses/ses.h"
#include "internal/ui/ui.h"

namespace zarnu::components {

namespace {

// One name serves as the component's name, as the release to resolve and download, and as the base
// of the server key and server ID.
constexpr std::string_view kSES = "gateway-ses";
constexpr std::string_view kSESAdminTokenKey = "API_TOKEN";
// The message printed before the wait tells the user "up to 10 minutes", so a change to kVerifyFor
// needs the same change there.
constexpr auto kVerifyEvery = std::chrono::seconds(15);
constexpr auto kVerifyFor = std::chrono::minutes(10);

// Different domains can give the same resource name: acme.mail.test and acme-mail.test both give
// zarnu-ses-acme-mail-test. Add hands this function to refuseSharedSlug so that the second of such
// a pair is refused.
std::string sesResourceName(std::string_view domain) { return ses::ResourceName(domain); }

// Ties an install to the gateways running in AWS. Add and Remove leave the cloud work to DeploySES
// and RemoveSES and change the install's records only after that work succeeds, so a failed run
// leaves the recorded state as it was. The records are keyed by normalized domain, and each keeps
// the region that Remove and Status later need to find the gateway again.
class SESGateway final : public Component {
 public:
  Result<void> Add(const Context& ctx, Install& install, const Options& options) const override {
    auto domain = gatewayDomain(options.Domain);
    if (!domain) return domain.error();
    auto& records = install.State.Components.GatewaySES;
    std::vector<std::string> recorded;
    for (const auto& [d, r] : records) recorded.push_back(d);
    if (auto shared = refuseSharedSlug(*domain, recorded, sesResourceName); !shared) return shared;
    auto env = install.EnvFile(SESEnvFile(*domain));
    if (!env) return env.error();
    // The token is made only when the domain's env file has none, so adding the same domain again
    // deploys with the token already in use instead of replacing it.
    if ((*env)->Value(kSESAdminTokenKey).empty()) {
      if (auto set = (*env)->Set(kSESAdminTokenKey, secrets::Hex(32).Reveal()); !set) return set;
    }
    std::string website = AppOrigin(install);
    // The website goes into the request for production access; an install without an app origin
    // falls back to the mail domain itself.
    if (website.empty()) website = "https://" + *domain;
    auto version = gateways::Resolve(ctx, kSES, options.Version);
    if (!version) return version.error();
    // DeploySES uses options.Domain as it stands, so it gets a copy holding the normalized name: "
    // Acme.TEST. " is deployed as acme.test.
    Options deploy = options;
    deploy.Domain = *domain;
    auto d = DeploySES(ctx, *version, install.Dir / "cache",
                       secrets::Secret((*env)->Value(kSESAdminTokenKey)), deploy, website,
                       install.Env.Value("ZARNU_OWNER_EMAIL"));
    if (!d) return d.error();
    // Adding a domain again overwrites its record, which is how a gateway moves to a newer
    // version. Region and account come from the client that did the deploy.
    records[*domain] =
        state::GatewaySES{d->Client.Region, d->Client.Account, d->Endpoint, d->RuleSet, *version};
    return SetServerEntry(install, ServerKey(kSES), ServerID(kSES, *domain),
                          GatewayEntry(kSES, *domain, d->Endpoint));
  }

  std::string Name() const override { return std::string(kSES); }

  Result<void> Remove(const Context& ctx, Install& install, const Options& options) const override {
    std::string domain = gateways::NormalizeDomain(options.Domain);
    auto& records = install.State.Components.GatewaySES;
    auto it = records.find(domain);
    // The lookup uses the normalized name, while the message repeats the domain as the user typed
    // it.
    if (it == records.end()) {
      return Errorf("no SES gateway serves {}; pass --domain", options.Domain);
    }
    // AWS is cleared first. If that fails, the record and its region are still there for the next
    // attempt; the region in the options is not used.
    if (auto r = RemoveSES(ctx, domain, it->second.Region, options.Purge); !r) return r;
    records.erase(it);
    install.RemoveEnvFile(SESEnvFile(domain));
    return SetServerEntry(install, ServerKey(kSES), ServerID(kSES, domain), std::nullopt);
  }

  std::vector<std::string> Requires() const override { return {}; }

  ComponentStatus Status(const Context& ctx, const state::State& st) const override {
    const auto& records = st.Components.GatewaySES;
    if (records.empty()) return {};
    std::vector<std::string> texts;
    for (const auto& [domain, r] : records) {
      std::string line =
          fmt::format("{} in {} {}", domain, r.Region, versionNote(ctx, kSES, r.Version));
      // Status is best effort: when the client cannot be made or the count fails, the domain is
      // still listed, only without the note on failed receipts.
      if (auto client = ses::Client::New(ctx, r.Region)) {
        auto failed = client->FailedReceipts(ctx, domain);
        if (failed && *failed > 0) {
          line +=
              fmt::format(", {} failed receipt(s) in {}-failed", *failed, ServerID(kSES, domain));
        }
      }
      texts.push_back(std::move(line));
    }
    // Each text starts with its domain, so sorting gives a steady order whatever order the records
    // are walked in.
    std::sort(texts.begin(), texts.end());
    return {base::Join(texts, "; "), true};
  }

  Result<void> Validate(const state::State&) const override { return Ok(); }

  std::string Warning(const Install&, Direction, const Options&) const override { return ""; }
};

}  // namespace

const Component& sesGateway() {
  static const SESGateway c;
  return c;
}

// Works in two stages. The first checks the options, the name and the release files and applies
// the schema, and returns its errors as they are. The second, in the lambda, changes the AWS
// account, and its errors pass through RunAgain because a repeat picks up what is already made.
Result<SESDeployment> DeploySES(const Context& ctx, std::string_view version,
                                const std::filesystem::path& cache,
                                const secrets::Secret& admin_token, const Options& options,
                                std::string_view website, std::string_view contact) {
  // Both option checks come before the client is made, so a forgotten flag costs no AWS request.
  if (options.Region.empty()) {
    return Errorf("pass --region, one of {}", base::Join(ses::Regions(), ", "));
  }
  if (options.DatabaseURL.empty()) {
    return Errorf(
        "pass --database-url and --database-token: a libSQL database Lambda can reach over the "
        "internet, such as Turso");
  }
  auto client = ses::Client::New(ctx, options.Region);
  if (!client) return client.error();
  ui::Done("AWS account {}, {}", client->Account, client->Region);
  if (auto r = client->CheckName(ctx, options.Domain); !r) return r.error();
  // The release's files, checked, before anything is made or run with them.
  auto release = gateways::OpenRelease(ctx, kSES, version);
  if (!release) return release.error();
  auto schema = gateways::SourceFile(ctx, *release, "apps/gateway-ses/schema.sql");
  if (!schema) return schema.error();
  auto zip = gateways::Artifact(ctx, *release, "gateway-ses.zip", cache);
  if (!zip) return zip.error();
  // The schema is in place before the function that uses the database is deployed.
  if (auto r = ses::ApplySchema(ctx, options.DatabaseURL, secrets::Secret(options.DatabaseToken),
                                *schema);
      !r) {
    return r.error();
  }
  ui::Done("Database schema");
  // From here on the account may have been changed; every step finds what the last run made.
  auto deployed = [&]() -> Result<SESDeployment> {
    auto identity = client->Identity(ctx, options.Domain);
    if (!identity) return identity.error();
    // The records are published even when the identity is already verified, so a repeated run goes
    // over them again.
    if (auto r = PublishRecords(ctx, options.Domain, identity->Records); !r) return r.error();
    if (!identity->Verified) {
      ui::Info("Waiting for SES to verify {} (up to 10 minutes)…", options.Domain);
      if (auto r = client->WaitVerified(ctx, options.Domain, kVerifyEvery, kVerifyFor); !r) {
        return Errorf("{}\nRun the same command again once DNS has spread", r.error())
            .With(base::WayBack{"run the same command again once DNS has spread"});
      }
    }
    ui::Done("SES verified {}", options.Domain);
    auto production = client->ProductionAccess(ctx);
    if (!production) return production.error();
    if (!*production) {
      ui::Warn(
          "SES in {} is in the sandbox: it sends only to verified addresses, at most 200 messages "
          "per 24 hours and 1 per second.",
          client->Region);
      auto ask = ui::Confirm(ctx, "Ask AWS for production access now?",
                             "AWS answers within 96 hours; mail still arrives meanwhile.", false);
      // A failed prompt counts as a no, and a failed request below only warns: production access
      // is optional, and the deploy goes on in the sandbox.
      if (ask && *ask) {
        if (auto r = client->RequestProductionAccess(ctx, website, contact); !r) {
          ui::Warn("The request failed ({}); ask from the SES console's Account dashboard",
                   r.error().message());
        } else {
          ui::Done("Asked AWS for production access");
        }
      }
    }
    // The archive is moved out of the enclosing scope, which is fine because the lambda runs
    // exactly once.
    auto d = client->Deploy(ctx, progress,
                            {.Domain = options.Domain,
                             .Version = std::string(version),
                             .Zip = std::move(*zip),
                             .DatabaseURL = options.DatabaseURL,
                             .DatabaseToken = secrets::Secret(options.DatabaseToken),
                             .APIToken = admin_token});
    if (!d) return d.error();
    return SESDeployment{std::move(*client), d->Endpoint, d->RuleSet};
  }();
  if (!deployed) return gateways::RunAgain(deployed.error());
  return deployed;
}

Result<void> RemoveSES(const Context& ctx, std::string_view domain, std::string_view region,
                       bool purge) {
  // Nothing has been removed when this fails, so the error goes back without the advice to run
  // again.
  auto client = ses::Client::New(ctx, region);
  if (!client) return client.error();
  // Each step of the removal takes away what is still there.
  if (auto r = client->Remove(ctx, domain, purge, progress); !r) {
    return gateways::RunAgain(r.error());
  }
  return Ok();
}

}  // namespace zarnu::components
