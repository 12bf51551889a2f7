// The Resend gateway: the maker's gateway-resend container on the stack, served by Caddy on a
// public host of its own, with its database on its own sqld or on the stack's, and its blobs in
// its volume or on the stack's object store.
#include "internal/components/gateway_resend.h"

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/base/way_back.h"
#include "internal/components/gateways.h"
#include "internal/components/install.h"
#include "internal/components/parts.h"
#include "internal/gateways/gateways.h"
#include "internal/hostname/hostname.h"
#include "internal/sqld/sqld.h"
#include "internal/ui/ui.h"

namespace zarnu::components {

namespace {

// The component's name on the command line, and also the kind under which the release is resolved
// and the server entry is keyed, so these uses change together.
constexpr std::string_view kKind = "gateway-resend";
constexpr std::string_view kSqldEnvFile = "sqld-resend.env";
constexpr std::string_view kObjstoreEnvFile = "objstore.env";
constexpr std::string_view kResendAdminTokenKey = "API_TOKEN";
constexpr std::string_view kKeyKey = "RESEND_API_KEY";
constexpr std::string_view kWebhookSecretKey = "RESEND_WEBHOOK_SECRET";
constexpr std::string_view kURLKey = "DATABASE_URL";
// One key name in two files: Add writes it to the gateway's env file, and for the stack's database
// copies the value that the install's own .env holds under the same name.
constexpr std::string_view kTokenKey = "DATABASE_AUTH_TOKEN";
constexpr std::string_view kJWTKey = "SQLD_AUTH_JWT_KEY";
constexpr std::string_view kOwnURL = "http://sqld-resend:8080";
// The first label of this host is the sqld namespace, the same word as kNamespace, which is what
// resendNamespaceWork deletes.
constexpr std::string_view kStackURL = "http://resend.sqld:8080";
constexpr std::string_view kResendBucket = "gateway-resend";
constexpr std::string_view kResendVolume = "zarnu-gateway-resend";
constexpr std::string_view kSqldVolume = "zarnu-sqld-resend";
constexpr std::string_view kNamespace = "resend";
// The blob keys of both kinds of store. Add walks this list to clear the keys of the kind not
// chosen, so a key left out of it would stay in the env file after a switch.
constexpr std::string_view kBlobKeys[] = {"BLOB_ENDPOINT", "BLOB_BUCKET", "BLOB_KEY_ID",
                                          "BLOB_SECRET", "BLOB_DIR"};
// With the timeout below, 600 seconds at 15 a step, this comes to about 40 polls of a domain.
constexpr auto kVerifyInterval = std::chrono::seconds(15);
constexpr auto kVerifyTimeout = std::chrono::minutes(10);
constexpr auto kHealthTimeout = std::chrono::minutes(3);

// Not owned: whoever sets a clock keeps it alive until it is set back to null, which stands for
// the system clock.
Clock* clockInUse = nullptr;

std::string webhookURL(std::string_view base) { return std::string(base) + "/webhooks/resend"; }

// The API key: the environment's, else the stored one, else asked for.
Result<secrets::Secret> resendKey(const Context& ctx, const secrets::Secret& stored) {
  // The environment comes before the stored key, so a rerun with a new key replaces the old one:
  // Add writes the key that was used back to the env file.
  if (auto key = resend::KeyFromEnv(); !key.empty()) return key;
  if (!stored.empty()) return stored;
  auto asked = ui::Secret(ctx, "Resend API key",
                          "A key with full access. Set RESEND_API_KEY to skip this question.");
  if (!asked) return Errorf("{} is not set: {}", kKeyKey, asked.error());
  return std::move(*asked);
}

// Whether Resend refused the key itself (revoked, or of no account).
bool refused(const Error& err) {
  // An error that carries no APIError, such as a failed connection, is no refusal, and
  // deleteWebhook then does not try a second key.
  const auto* api = err.Find<resend::APIError>();
  return api != nullptr && (api->Status == 401 || api->Status == 403);
}

// Deletes the gateway's webhook with the stored key; when Resend refuses that key, with the
// environment's instead, so that a gateway whose key was revoked can still be removed. A webhook
// that the key's account does not hold (404) counts as deleted.
Result<void> deleteWebhook(const Context& ctx, const secrets::Secret& stored, std::string_view id) {
  auto r = resend::New(stored).DeleteWebhook(ctx, id);
  // Only a refused key leads on to the second attempt; success and every other failure end here.
  if (r || !refused(r.error())) {
    if (!r) return Errorf("deleting the Resend webhook: {}", r.error());
    return Ok();
  }
  const secrets::Secret given = resend::KeyFromEnv();
  // The same key would be refused again, so it counts as no key given and the message asks for
  // another.
  if (given.empty() || given.Reveal() == stored.Reveal()) {
    return Errorf(
        "deleting the Resend webhook: Resend refused the stored key ({}); set {} to a key of "
        "the gateway's Resend account and run the same command again",
        r.error(), kKeyKey);
  }
  auto again = resend::New(given).DeleteWebhook(ctx, id);
  if (!again) {
    // Two refusals get a message that names both keys; a failure of another sort with the second
    // key is passed on as it is.
    if (refused(again.error())) {
      return Errorf(
          "deleting the Resend webhook: Resend refused the stored key and the key in {} ({}); set "
          "{} to a key of the gateway's Resend account and run the same command again",
          kKeyKey, again.error(), kKeyKey);
    }
    return Errorf("deleting the Resend webhook with the key in {}: {}", kKeyKey, again.error());
  }
  return Ok();
}

// Holds no data of its own: what the gateway remembers lives in the install's state record and env
// files, which is why its methods are const and one instance serves every caller.
class ResendGateway final : public Component {
 public:
  Result<void> Add(const Context& ctx, Install& install, const Options& options) const override;
  std::string Name() const override { return std::string(kKind); }
  Result<void> Remove(const Context& ctx, Install& install, const Options& options) const override;
  std::vector<std::string> Requires() const override { return {}; }

  ComponentStatus Status(const Context& ctx, const state::State& st) const override {
    const auto& r = st.Components.GatewayResend;
    if (!r) return {};
    return {fmt::format("{} on https://{}, {}", r->Domain, r->Host,
                        versionNote(ctx, kKind, r->Version)),
            true};
  }

  Result<void> Validate(const state::State& st) const override {
    // Caddy's record is needed twice: it serves the webhook over HTTPS, and its domain gives the
    // default host in Add.
    if (st.Components.Caddy) return Ok();
    return Errorf(
        "the Resend gateway needs a public HTTPS address for its webhook; run zarnu domain set "
        "mail.example.com first");
  }

  std::string Warning(const Install& install, Direction direction, const Options&) const override {
    // The record is checked as well as the direction, so removing a gateway that is not on gives
    // no warning.
    if (direction == Direction::Remove && install.State.Components.GatewayResend) {
      return "Mailboxes connected through this gateway are quarantined when the app restarts.";
    }
    return "";
  }
};

// Works from checks to lasting effects: options first, then the domain and DNS at the outside
// services, then the env files, the version and the webhook, and the state record near the end. A
// step that fails returns before the record is replaced.
Result<void> ResendGateway::Add(const Context& ctx, Install& install,
                                const Options& options) const {
  auto domain = gatewayDomain(options.Domain);
  if (!domain) return domain.error();
  // The host goes into the Caddyfile, the webhook's address and the env file.
  std::string host = base::ToLower(options.Host);
  // An empty host has to pass this check, as it means the default that is filled in next.
  if (auto valid = hostname::Valid(host); !valid) return valid.error();
  if (host.empty()) {
    const auto& caddy = install.State.Components.Caddy;
    // A server on mail.acme.test gives resend.mail.acme.test.
    host = "resend." + (caddy ? caddy->Domain : std::string());
  }
  const std::string database = options.Database.empty() ? "own" : options.Database;
  if (database != "own" && database != "stack") return Errorf("--database takes own or stack");
  // The stack's sqld has to be on already; it is not added here on the gateway's behalf.
  if (database == "stack" && !Enabled(install.State, "sqld")) {
    return Errorf("--database stack needs the server's sqld");
  }
  const std::string blobs = options.Blobs.empty() ? "dir" : options.Blobs;
  if (blobs != "dir" && blobs != "objstore") return Errorf("--blobs takes dir or objstore");
  if (blobs == "objstore" && !Enabled(install.State, "objstore")) {
    return Errorf("--blobs objstore needs zarnu add objstore first");
  }
  auto loaded = install.EnvFile(std::string(kResendEnvFile));
  if (!loaded) return loaded.error();
  // A reference into the install's own copy of the file: the changes below reach the disk when the
  // install is saved, not before.
  envfile::File& env = **loaded;

  std::vector<cloudflare::Record> extra;
  // Without a known public address the A record is left out and the run goes on. The host is
  // marked fully qualified because it may lie outside the mail domain, while Resend's record names
  // are relative to it.
  if (auto ip = cloudflare::PublicIPv4(ctx); ip) {
    extra.push_back({.Type = "A", .Name = host, .Value = *ip, .FullyQualified = true});
  }
  // A copy, so that Resend and the DNS step see the normalised domain (acme.test for Acme.Test)
  // while the caller's options stay as given.
  Options setup = options;
  setup.Domain = *domain;
  auto resend = SetUpResendDomain(ctx, secrets::Secret(env.Value(kKeyKey)), extra, setup);
  if (!resend) return resend.error();

  // Made once and then kept: a new token on each run would change the file and have the gateway
  // recreated for nothing.
  if (env.Value(kResendAdminTokenKey).empty()) {
    if (auto r = env.Set(kResendAdminTokenKey, secrets::Hex(32).Reveal()); !r) return r;
  }
  if (auto r = setAll(env, {{"MAIL_DOMAIN", *domain},
                            {kKeyKey, resend->Key.Reveal()},
                            {"POLL_INTERVAL_SEC", "300"}});
      !r) {
    return r;
  }

  if (database == "own") {
    auto sqldEnv = install.EnvFile(std::string(kSqldEnvFile));
    if (!sqldEnv) return sqldEnv.error();
    // The public key in sqld's file and the token in the gateway's file are one pair and are
    // replaced together. A new pair is made when there is no key, or when the stored URL does not
    // point at the own sqld: after a time on the stack the token is the stack's and would not
    // match an old key left behind.
    if ((*sqldEnv)->Value(kJWTKey).empty() ||
        !env.Value(kURLKey).starts_with("http://sqld-resend")) {
      auto pair = secrets::NewSqldAuth();
      if (!pair) return pair.error();
      if (auto r = (*sqldEnv)->Set(kJWTKey, pair->key); !r) return r;
      if (auto r = env.Set(kTokenKey, pair->token.Reveal()); !r) return r;
    }
    // Set after the test above, which needs the URL of the previous run.
    if (auto r = env.Set(kURLKey, kOwnURL); !r) return r;
  } else {
    // The own sqld is not used in this mode, so its env file goes, and the gateway takes the token
    // that the app uses for the stack's sqld.
    install.RemoveEnvFile(std::string(kSqldEnvFile));
    if (auto r = setAll(env, {{kURLKey, kStackURL}, {kTokenKey, install.Env.Value(kTokenKey)}});
        !r) {
      return r;
    }
    install.Notice(
        "The gateway's mail and tokens live on the server's sqld, so Undo last upgrade also rolls "
        "them back");
  }

  // Only the keys of the other kind of store go: a key set again keeps its line, so that a run
  // with nothing new leaves the file as it was and the gateway is not recreated.
  for (auto key : kBlobKeys) {
    const bool dirKey = key == "BLOB_DIR";
    // For dir the four object store keys go and BLOB_DIR stays; for objstore only BLOB_DIR goes.
    if (dirKey != (blobs == "dir")) env.Unset(key);
  }
  if (blobs == "objstore") {
    auto store = install.EnvFile(std::string(kObjstoreEnvFile));
    if (!store) return store.error();
    const std::string access = (*store)->Value("RUSTFS_ACCESS_KEY");
    const secrets::Secret secret((*store)->Value("RUSTFS_SECRET_KEY"));
    if (auto r = setAll(env, {{"BLOB_ENDPOINT", "http://objstore:9000"},
                              {"BLOB_BUCKET", kResendBucket},
                              {"BLOB_KEY_ID", access},
                              {"BLOB_SECRET", secret.Reveal()}});
        !r) {
      return r;
    }
    // The bucket is left to a hook, resendBucketWork, because Add itself only prepares the change.
    install.Schedule("resend-bucket");
  } else if (auto r = env.Set("BLOB_DIR", "/data/blobs"); !r) {
    return r;
  }

  // Resolved before the webhook is made: a webhook made and then dropped with the failed change
  // would stay at Resend unrecorded, and the next run would add a second one beside it.
  auto version = gateways::Resolve(ctx, kKind, options.Version);
  if (!version) return version.error();

  const auto previous = install.State.Components.GatewayResend;
  std::string webhookID;
  // The old webhook is kept only with its signing secret at hand: the secret comes with the answer
  // to CreateWebhook, so once it is lost a new webhook has to be made.
  if (previous && previous->Host == host && !env.Value(kWebhookSecretKey).empty()) {
    webhookID = previous->WebhookID;
  } else {
    if (previous && !previous->WebhookID.empty()) {
      // A webhook that cannot be deleted now only delivers to the old host.
      (void)resend->Client.DeleteWebhook(ctx, previous->WebhookID);
    }
    const std::string url = webhookURL("https://" + host);
    auto made = resend->Client.CreateWebhook(ctx, url);
    if (!made) return gateways::RunAgain(Errorf("creating the Resend webhook: {}", made.error()));
    // Stored together with the new ID below, so that the gateway checks deliveries with the secret
    // of the webhook that the state names.
    if (auto r = env.Set(kWebhookSecretKey, made->SigningSecret.Reveal()); !r) return r;
    webhookID = made->ID;
    ui::Done("Resend webhook to {}", url);
  }

  // The record is replaced as a whole, and only here, once the webhook is known to exist.
  install.State.Components.GatewayResend = state::GatewayResend{
      .Domain = *domain,
      .Host = host,
      .Database = database,
      .Blobs = blobs,
      .Version = *version,
      .ResendDomainID = resend->Domain.ID,
      .WebhookID = webhookID,
  };

  install.Schedule("resend-health");
  // Tells the app about the gateway: an entry with the domain and the HTTPS address, under an ID
  // derived from the kind and the domain, so Remove finds it again from the recorded domain.
  return SetServerEntry(install, ServerKey(kKind), ServerID(kKind, *domain),
                        GatewayEntry(kKind, *domain, "https://" + host));
}

// The webhook goes first, while its key and ID are still at hand; if that fails, nothing of the
// install has been touched and the same command can be repeated.
Result<void> ResendGateway::Remove(const Context& ctx, Install& install,
                                   const Options& options) const {
  // A copy on purpose: the state's record is reset below, and its database and domain are still
  // needed after that.
  const auto record = install.State.Components.GatewayResend;
  if (!record) return Errorf("the Resend gateway is not on");
  auto env = install.EnvFile(std::string(kResendEnvFile));
  if (!env) return env.error();
  const secrets::Secret key((*env)->Value(kKeyKey));
  // Without a stored key or a webhook ID Resend is not called, and the removal goes on.
  if (!key.empty() && !record->WebhookID.empty()) {
    if (auto r = deleteWebhook(ctx, key, record->WebhookID); !r) return r;
    ui::Done("Deleted the Resend webhook");
  }
  install.State.Components.GatewayResend.reset();
  install.RemoveEnvFile(std::string(kResendEnvFile));
  const bool own = record->Database == "own";
  // Data goes only on request. The blob volume is the gateway's alone, but its database may be a
  // volume of its own or a namespace on the shared sqld, which must not lose its volume.
  if (options.Purge) {
    install.Purge.emplace_back(kResendVolume);
    if (own) {
      install.Purge.emplace_back(kSqldVolume);
    } else {
      install.Schedule("resend-namespace");
    }
  }
  if (own) install.RemoveEnvFile(std::string(kSqldEnvFile));
  // No value in place of an entry takes the gateway out of the app's list.
  return SetServerEntry(install, ServerKey(kKind), ServerID(kKind, record->Domain), std::nullopt);
}

}  // namespace

// Built on the first call and kept until the program ends, so the reference can be held on to.
const Component& resendGateway() {
  static const ResendGateway c;
  return c;
}

// No value means no work in the present state. The hook holds the install by reference and reads
// the keys when it runs, so the install has to outlive it.
std::optional<Hook> resendBucketWork(Install& install) {
  const auto& r = install.State.Components.GatewayResend;
  if (!r || r->Blobs != "objstore" || !install.State.Components.Objstore) return std::nullopt;
  return Hook([&install](const Context& c) -> Result<void> {
    auto store = install.EnvFile(std::string(kObjstoreEnvFile));
    if (!store) return store.error();
    return createBucket(c, install, (*store)->Value("RUSTFS_ACCESS_KEY"),
                        secrets::Secret((*store)->Value("RUSTFS_SECRET_KEY")), kResendBucket);
  });
}

std::optional<Hook> resendHealthWork(Install& install) {
  if (!install.State.Components.GatewayResend) return std::nullopt;
  return Hook([&install](const Context& c) -> Result<void> {
    const auto& record = install.State.Components.GatewayResend;
    // Looked up again because the state may have changed between making the hook and running it.
    if (!record) return Ok();
    auto env = install.EnvFile(std::string(kResendEnvFile));
    if (!env) return env.error();
    const std::string& host = record->Host;
    ui::Info("Waiting for https://{} to answer (Caddy may first need a certificate)…", host);
    return gateways::WaitHealthy(c, "https://" + host,
                                 secrets::Secret((*env)->Value(kResendAdminTokenKey)),
                                 kHealthTimeout, resendClock());
  });
}

std::optional<Hook> resendNamespaceWork(Install& install) {
  const auto& r = install.State.Components.GatewayResend;
  // Back on the stack's sqld, the namespace holds the gateway's data again.
  if ((r && r->Database != "own") || !install.State.Components.Sqld) return std::nullopt;
  return Hook([&install](const Context& c) -> Result<void> {
    // An install can be without a stack, and the admin address can only be asked of a running one.
    if (!install.Stack) return Errorf("deleting the sqld namespace {}: no stack", kNamespace);
    auto address = install.Stack->PublishedPort(c, "zarnu-sqld", "9090/tcp");
    if (!address) return address.error();
    return sqld::DeleteNamespace(c, *address, secrets::Secret(install.Env.Value("SQLD_ADMIN_KEY")),
                                 kNamespace);
  });
}

Clock& resendClock() { return clockInUse != nullptr ? *clockInUse : base::SystemClock(); }

void setResendClock(Clock* clock) { clockInUse = clock; }

// Every check of the input comes before the first call to Resend. After that the steps can be
// repeated: a domain already there is found instead of added, and its records are published again.
Result<ResendSetup> SetUpResendDomain(const Context& ctx, const secrets::Secret& stored,
                                      const std::vector<cloudflare::Record>& extra,
                                      const Options& options) {
  auto key = resendKey(ctx, stored);
  if (!key) return key.error();
  const std::string region =
      options.Region.empty() ? std::string(kResendRegions[0]) : options.Region;
  if (std::find(std::begin(kResendRegions), std::end(kResendRegions), region) ==
      std::end(kResendRegions)) {
    std::vector<std::string> names(std::begin(kResendRegions), std::end(kResendRegions));
    return Errorf("--region takes {}", base::Join(names, ", "));
  }
  resend::Client client = resend::New(*key);
  auto domain = client.EnsureDomain(ctx, options.Domain, region);
  if (!domain) return domain.error();
  ui::Done("Resend domain {}", domain->Name);

  // The caller's records come first, so the host's A record heads what is published or listed.
  std::vector<cloudflare::Record> records = extra;
  for (const auto& r : domain->Records) {
    records.push_back({.Type = r.Type, .Name = r.Name, .Value = r.Value, .Priority = r.Priority});
  }
  // The domain is at Resend now: what fails from here, a rerun finishes.
  if (auto published = PublishRecords(ctx, options.Domain, records); !published) {
    return gateways::RunAgain(published.error());
  }

  // A verified domain skips both the request and the wait, though its records were still published
  // above.
  if (domain->Status != "verified") {
    if (auto v = client.Verify(ctx, domain->ID); !v) {
      return gateways::RunAgain(Errorf("asking Resend to verify {}: {}", domain->Name, v.error()));
    }
    ui::Info("Waiting for Resend to verify {} (up to 10 minutes)…", domain->Name);
    // Gives back the domain as last seen along with the error, if any, so a timeout can still show
    // how far each record got.
    auto [last, err] =
        client.WaitVerified(ctx, domain->ID, kVerifyInterval, kVerifyTimeout, resendClock());
    if (err) {
      std::vector<std::string> lines;
      // Each record of the last answer becomes a line such as "  SPF send: not_started".
      for (const auto& r : last.Records) {
        lines.push_back(fmt::format("  {} {}: {}", r.Record, r.Name, r.Status));
      }
      return Errorf("{}\n{}\nRun the same command again once DNS has spread", *err,
                    base::Join(lines, "\n"))
          .With(base::WayBack{"run the same command again once DNS has spread"});
    }
    *domain = std::move(last);
  }
  ui::Done("Resend verified {}", domain->Name);
  return ResendSetup{std::move(client), std::move(*domain), std::move(*key)};
}

}  // namespace zarnu::components
