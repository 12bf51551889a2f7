/*
 * Drives the gateway's Add, Remove, Validate and Warning on an install in a temporary folder, with
 * Resend, Cloudflare, the release site and the public address page played by local fixtures. The
 * helper change() opens a fresh install from the state kept in st_, runs one direction and saves
 * only on success, so successive calls build on each other as separate runs of the command would.
 * Hooks are counted in Before and After, and only the health hook is run. The tests then compare
 * the env files, the record, the captured output and the requests that the fixtures saw.
 */
#include "internal/components/gateway_resend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "internal/components/gateways.h"
#include "internal/components/install.h"
#include "internal/components/parts.h"
#include "internal/envfile/envfile.h"
#include "internal/testutil/cloudflare_fixture.h"
#include "internal/testutil/gateway_fixture.h"
#include "internal/testutil/pty_fixture.h"
#include "internal/testutil/release_fixture.h"
#include "internal/testutil/resend_fixture.h"
#include "internal/testutil/testutil.h"
#include "internal/ui/ui.h"

namespace zarnu::components {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testutil::HTTPFixture;

constexpr const char* kKey = "re_component_key";
constexpr const char* kCloudflareToken = "cf-resend-token";
constexpr const char* kHost = "resend.mail.acme.test";
constexpr const char* kWebhook = "https://resend.mail.acme.test/webhooks/resend";

// An install served on mail.acme.test with the stack's sqld, the Resend and Cloudflare APIs and
// the trace page of the public address on fixtures, the output captured.
class ResendGatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::pipe(pipe_), 0);
    // Output goes to out_ for the tests to read, and the descriptors are those of a pipe, so the
    // run has no terminal.
    ui::SetStreams(ui::Streams{&out_, pipe_[0], pipe_[1], pipe_[1]});
    cf_.AddToken(kCloudflareToken);
    // The only zone of the account: names in acme.test can be published, names elsewhere have to
    // be listed for the operator.
    cf_.AddZone({"z1", "acme.test", "acc1"});
    trace_.Handle("GET", "/cdn-cgi/trace", [](const HTTPFixture::Request&) {
      // Only the ip= line matters; the lines around it show that the address is picked out of a
      // longer answer.
      return HTTPFixture::Response::Text(200, "fl=1\nip=203.0.113.9\nts=1\n");
    });
    // Verification and health waits follow this clock, so their minutes pass without real waiting.
    setResendClock(&clock_);
    // The token app-tok is the one for the stack's sqld; a gateway moved to that database has to
    // end up with it.
    testutil::WriteTestFile(dir_ / ".env",
                            "BETTER_AUTH_URL=https://mail.acme.test\nDATABASE_AUTH_TOKEN=app-tok\n"
                            "SQLD_ADMIN_KEY=adm\n");
    st_ = state::New();
    // Gives the default host: with no Host option, Add makes resend.mail.acme.test of this domain.
    st_.Components.Caddy = state::Caddy{"mail.acme.test"};
    st_.Components.Sqld = state::Sqld{};
  }
  void TearDown() override {
    // The package holds a bare pointer to clock_, so it is cleared while the clock still exists.
    setResendClock(nullptr);
    ui::SetStreams(ui::Streams{});
    ::close(pipe_[0]);
    ::close(pipe_[1]);
    // The fixtures gather what they found wrong with requests, and a test fails here even if its
    // own checks passed.
    EXPECT_THAT(resend_.Problems(), IsEmpty());
    EXPECT_THAT(cf_.Problems(), IsEmpty());
  }

  const Component& gateway() {
    auto c = Get("gateway-resend");
    EXPECT_TRUE(c.ok());
    return **c;
  }
  // One change as the runner makes it: a fresh Install of the saved files, Add or Remove, save.
  std::unique_ptr<Install> change(Direction d, Options o, Result<void>* result = nullptr) {
    // Reads the files and st_ anew, so nothing left in the memory of an earlier install can hide a
    // value that was not saved.
    auto in = NewInstall(dir_.path(), st_);
    EXPECT_TRUE(in.ok()) << in.error().message();
    if (!in) return nullptr;
    auto r = d == Direction::Add ? gateway().Add(ctx_, **in, o) : gateway().Remove(ctx_, **in, o);
    // A caller that passes result expects a failure perhaps and judges it alone; without it a
    // failed change fails the test.
    if (result != nullptr) {
      *result = r;
      // The install of a failed change comes back unsaved, so that a test can look at its state,
      // while st_ and the files stay as they were.
      if (!r) return std::move(*in);
    } else {
      EXPECT_TRUE(r) << r.error().message();
      if (!r) return std::move(*in);
    }
    auto saved = (*in)->save();
    EXPECT_TRUE(saved) << saved.error().message();
    // Taken over only after the save, as the starting point of the next change.
    st_ = (*in)->State;
    return std::move(*in);
  }
  std::unique_ptr<Install> add(Options o) {
    // Mixed case by default, so each test that uses this helper also passes through the
    // lowercasing of the domain.
    if (o.Domain.empty()) o.Domain = "Acme.Test";
    // A fixed version keeps these tests from needing a release site; the test of that site calls
    // change() directly.
    if (o.Version.empty()) o.Version = "0.3.1";
    return change(Direction::Add, o);
  }
  // Reads the file from disk, so it sees what was saved and not what an install still holds.
  envfile::File env(const std::string& name) {
    auto f = envfile::Read(EnvFilePath(dir_.path(), name));
    EXPECT_TRUE(f.ok()) << f.error().message();
    return f ? std::move(*f) : envfile::File{};
  }
  // The requests to /webhooks in order, as method and path, so a test can show both the calls made
  // and the calls left out.
  std::vector<std::string> webhookCalls() {
    std::vector<std::string> out;
    for (const auto& r : resend_.Requests()) {
      if (r.path.starts_with("/webhooks")) out.push_back(r.method + " " + r.path);
    }
    return out;
  }

  // Set for every test, so the key is not asked for; a test that needs another value sets its own
  // on top.
  testutil::ScopedEnv key_{"RESEND_API_KEY", kKey};
  testutil::ScopedEnv cfToken_{"CLOUDFLARE_API_TOKEN", kCloudflareToken};
  testutil::ResendFixture resend_{kKey};
  testutil::CloudflareFixture cf_;
  // Has to precede traceURL_, which is built from its address.
  HTTPFixture trace_;
  testutil::ScopedEnv traceURL_{"ZARNU_IPV4_TRACE_URL", trace_.URL("/cdn-cgi/trace")};
  base::FakeClock clock_;
  testutil::TempDir dir_;
  state::State st_;
  Context ctx_ = Context::Background();
  std::ostringstream out_;
  int pipe_[2] = {-1, -1};
};

TEST_F(ResendGatewayTest, AddSetsTheGatewayUpAndRecordsIt) {
  // Capitals in the host, to see it lowercased in the record, in DNS and in the webhook's address.
  auto in = add({.Host = "Resend.Mail.ACME.test"});
  ASSERT_TRUE(in);
  EXPECT_EQ(st_.Components.GatewayResend,
            (state::GatewayResend{.Domain = "acme.test",
                                  .Host = kHost,
                                  .Database = "own",
                                  .Blobs = "dir",
                                  .Version = "0.3.1",
                                  .ResendDomainID = resend_.Domains()[0].id,
                                  .WebhookID = resend_.Webhooks()[0].id}));
  auto gw = env("gateway-resend.env");
  // The order is that of Add's first writes: the token of the pair is set before the URL, and the
  // webhook secret comes last because the webhook is made last.
  EXPECT_THAT(gw.Keys(), ElementsAre("API_TOKEN", "MAIL_DOMAIN", "RESEND_API_KEY",
                                     "POLL_INTERVAL_SEC", "DATABASE_AUTH_TOKEN", "DATABASE_URL",
                                     "BLOB_DIR", "RESEND_WEBHOOK_SECRET"));
  // Hex(32) writes 32 bytes as two digits each, hence 64.
  EXPECT_EQ(gw.Value("API_TOKEN").size(), 64u);
  EXPECT_EQ(gw.Value("MAIL_DOMAIN"), "acme.test");
  EXPECT_EQ(gw.Value("RESEND_API_KEY"), kKey);
  EXPECT_EQ(gw.Value("DATABASE_URL"), "http://sqld-resend:8080");
  EXPECT_EQ(gw.Value("BLOB_DIR"), "/data/blobs");
  // The secret that Resend gave for this very webhook, which the gateway needs to check its
  // deliveries.
  EXPECT_EQ(gw.Value("RESEND_WEBHOOK_SECRET"), resend_.Webhooks()[0].signing_secret);
  EXPECT_EQ(env("sqld-resend.env").Value("SQLD_AUTH_JWT_KEY").size(), 43u);
  EXPECT_EQ(testutil::FileMode(EnvFilePath(dir_.path(), "gateway-resend.env")), 0600u);

  auto domains = resend_.Domains();
  ASSERT_EQ(domains.size(), 1u);
  EXPECT_EQ(domains[0].name, "acme.test");
  EXPECT_EQ(domains[0].status, "verified");
  EXPECT_EQ(resend_.Webhooks()[0].endpoint, kWebhook);

  // The host's A record first, then Resend's records, in the mail domain's zone.
  std::vector<std::string> dns;
  for (const auto& r : cf_.Records("z1")) dns.push_back(r.type + " " + r.name + " " + r.content);
  EXPECT_THAT(dns, ElementsAre("A resend.mail.acme.test 203.0.113.9",
                               "MX send.acme.test feedback-smtp.us-east-1.amazonses.com",
                               "TXT resend._domainkey.acme.test "
                               "p=MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQC"));

  auto entries = nlohmann::json::parse(in->Env.Value("ZARNU_RESEND_SERVERS"));
  // The dots of the domain become dashes in the ID, and the endpoint is the bare host without the
  // webhook's path.
  EXPECT_EQ(entries, nlohmann::json::parse(
                         R"([{"id":"zarnu-resend-acme-test","name":"acme.test",)"
                         R"("domain":"acme.test","endpoint":"https://resend.mail.acme.test"}])"));
  // With blobs in a folder there is no bucket to make ahead of the stack.
  EXPECT_TRUE(in->Before.empty());
  EXPECT_EQ(in->After.size(), 1u) << "the health hook";
  const std::string out = testutil::StripEscapes(out_.str());
  EXPECT_THAT(out, HasSubstr("Resend domain acme.test\n"));
  EXPECT_THAT(out, HasSubstr("Waiting for Resend to verify acme.test (up to 10 minutes)…\n"));
  EXPECT_THAT(out, HasSubstr("Resend verified acme.test\n"));
  EXPECT_THAT(out, HasSubstr(std::string("Resend webhook to ") + kWebhook + "\n"));
}

// Each case has one bad option or one missing component and must end with its exact message before
// anything leaves the machine.
TEST_F(ResendGatewayTest, RefusesBadOptionsBeforeAnyResendCall) {
  state::State noSqld = st_;
  // A state without sqld, for the one case in which the option is well formed but the server
  // cannot meet it.
  noSqld.Components.Sqld.reset();
  struct Case {
    const char* name;
    Options options;
    state::State st;
    std::string want;
  } cases[] = {
      {"no domain", {.Domain = " . "}, st_, "pass --domain example.com"},
      {"a domain that is no host name",
       {.Domain = "acme test"},
       st_,
       "--domain \"acme test\" is not a domain name such as example.com"},
      {"a host that would inject into the Caddyfile",
       {.Domain = "acme.test", .Host = "resend.acme.test {\n}"},
       st_,
       "enter a host name such as mail.example.com, without https:// in front"},
      {"--database Stack",
       {.Domain = "acme.test", .Database = "Stack"},
       st_,
       "--database takes own or stack"},
      {"stack without sqld",
       {.Domain = "acme.test", .Database = "stack"},
       noSqld,
       "--database stack needs the server's sqld"},
      {"--blobs Dir",
       {.Domain = "acme.test", .Blobs = "Dir"},
       st_,
       "--blobs takes dir or objstore"},
      {"objstore without objstore",
       {.Domain = "acme.test", .Blobs = "objstore"},
       st_,
       "--blobs objstore needs zarnu add objstore first"},
      {"--region EU-WEST-1",
       {.Domain = "acme.test", .Region = "EU-WEST-1"},
       st_,
       "--region takes us-east-1, eu-west-1, sa-east-1, ap-northeast-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A case brings its own state, since the last one's would otherwise carry over.
    st_ = c.st;
    Result<void> r = Ok();
    auto in = change(Direction::Add, c.options, &r);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_FALSE(in->State.Components.GatewayResend);
  }
  // Checked once for all cases. The region is the telling one: it is checked in SetUpResendDomain,
  // later than the others, but still before the client's first call.
  EXPECT_THAT(resend_.Requests(), IsEmpty());
  // Add may have loaded the env file in memory by then, but a failed change is not saved.
  EXPECT_FALSE(std::filesystem::exists(EnvFilePath(dir_.path(), "gateway-resend.env")));
}

TEST_F(ResendGatewayTest, ValidateWantsTheDomainAndWarningOnlyOnRemove) {
  state::State bare = state::New();
  auto v = gateway().Validate(bare);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(),
            "the Resend gateway needs a public HTTPS address for its webhook; run zarnu domain set "
            "mail.example.com first");
  EXPECT_TRUE(gateway().Validate(st_));
  auto in = NewInstall(dir_.path(), st_);
  ASSERT_TRUE(in);
  EXPECT_EQ(gateway().Warning(**in, Direction::Add, {}), "");
  // The state has no gateway yet, so there are no mailboxes to warn about.
  EXPECT_EQ(gateway().Warning(**in, Direction::Remove, {}), "");
  (*in)->State.Components.GatewayResend = state::GatewayResend{.Domain = "acme.test"};
  EXPECT_EQ(gateway().Warning(**in, Direction::Remove, {}),
            "Mailboxes connected through this gateway are quarantined when the app restarts.");
}

// Three runs in a row: the first makes a webhook, the second keeps it, the third moves to another
// host.
TEST_F(ResendGatewayTest, KeepsTheWebhookForTheSameHostAndReplacesItForAnother) {
  add({});
  const std::string first = st_.Components.GatewayResend->WebhookID;
  const std::string secret = env("gateway-resend.env").Value("RESEND_WEBHOOK_SECRET");
  EXPECT_EQ(st_.Components.GatewayResend->Host, kHost) << "resend. and the served domain";
  ASSERT_THAT(webhookCalls(), ElementsAre("POST /webhooks"));

  add({});
  // The list is the same as after the first run, so the second neither made nor deleted a webhook.
  EXPECT_THAT(webhookCalls(), ElementsAre("POST /webhooks")) << "no webhook call";
  EXPECT_EQ(st_.Components.GatewayResend->WebhookID, first);
  EXPECT_EQ(env("gateway-resend.env").Value("RESEND_WEBHOOK_SECRET"), secret);

  // Another host: the old webhook goes, a failure to delete it is ignored.
  resend_.Fail("DELETE", "/webhooks/", HTTPFixture::Response::JSON(500, R"({"message":"x"})"));
  add({.Host = "in.acme.test"});
  // The deletion is tried before the new webhook is made, and its 500 does not stop the change.
  EXPECT_THAT(webhookCalls(),
              ElementsAre("POST /webhooks", "DELETE /webhooks/" + first, "POST /webhooks"));
  EXPECT_NE(st_.Components.GatewayResend->WebhookID, first);
  // A new webhook has a new signing secret, and the old one would not fit its deliveries.
  EXPECT_NE(env("gateway-resend.env").Value("RESEND_WEBHOOK_SECRET"), secret);
  // The last one in the list, because the old webhook is still there after the failed deletion.
  EXPECT_EQ(resend_.Webhooks().back().endpoint, "https://in.acme.test/webhooks/resend");
}

// Pins the order in Add: the version is resolved before the webhook is made, so a failure there
// leaves nothing at Resend that the state does not know.
TEST_F(ResendGatewayTest, AReleaseSiteThatFailsLeavesNoWebhookBehind) {
  // No version, so the latest has to be asked of the release site.
  const Options latest{.Domain = "acme.test"};
  {
    HTTPFixture broken;
    broken.Handle("GET", "/", [](const HTTPFixture::Request&) {
      return HTTPFixture::Response::Text(500, "down");
    });
    // Lives only in this block; the address is given back before the next fixture stands in for
    // the site.
    testutil::ScopedEnv base("ZARNU_RELEASE_BASE_URL", broken.URL("/releases"));
    Result<void> failed = Ok();
    change(Direction::Add, latest, &failed);
    ASSERT_FALSE(failed);
  }
  testutil::ReleaseFixture site;
  Result<void> failed = Ok();
  change(Direction::Add, latest, &failed);
  // A site that answers but has no release yet is the second way to fail.
  ASSERT_FALSE(failed) << "no version.txt: 404";
  EXPECT_THAT(resend_.Webhooks(), IsEmpty());
  // No request at all, which rules out a webhook that was made and then deleted again.
  EXPECT_THAT(webhookCalls(), IsEmpty());
  EXPECT_FALSE(st_.Components.GatewayResend);

  site.SetLatest("gateway-resend", "0.3.2");
  change(Direction::Add, latest);
  // After two failed runs the good one makes the first and only webhook.
  EXPECT_EQ(resend_.Webhooks().size(), 1u);
  EXPECT_EQ(st_.Components.GatewayResend->Version, "0.3.2");
  EXPECT_EQ(st_.Components.GatewayResend->WebhookID, resend_.Webhooks()[0].id);
}

// Follows the key pair through own, own again, stack and back to own.
TEST_F(ResendGatewayTest, KeepsTheKeyPairOnItsOwnSqldAndMakesANewOneComingBack) {
  add({.Database = "own"});
  const std::string key = env("sqld-resend.env").Value("SQLD_AUTH_JWT_KEY");
  const std::string token = env("gateway-resend.env").Value("DATABASE_AUTH_TOKEN");
  add({.Database = "own"});
  // Key and token both stay: the key is there and the URL already points at the own sqld, so no
  // new pair is due.
  EXPECT_EQ(env("sqld-resend.env").Value("SQLD_AUTH_JWT_KEY"), key);
  EXPECT_EQ(env("gateway-resend.env").Value("DATABASE_AUTH_TOKEN"), token);

  auto in = add({.Database = "stack"});
  EXPECT_EQ(env("gateway-resend.env").Value("DATABASE_URL"), "http://resend.sqld:8080");
  // The token from the install's .env, in place of the one made for the own sqld.
  EXPECT_EQ(env("gateway-resend.env").Value("DATABASE_AUTH_TOKEN"), "app-tok");
  EXPECT_FALSE(std::filesystem::exists(EnvFilePath(dir_.path(), "sqld-resend.env")));
  EXPECT_THAT(in->Notices, ElementsAre("The gateway's mail and tokens live on the server's sqld, "
                                       "so Undo last upgrade also rolls them back"));

  // Back on its own sqld, with an old key still in its env file: a new pair all the same.
  testutil::WriteTestFile(EnvFilePath(dir_.path(), "sqld-resend.env"),
                          "SQLD_AUTH_JWT_KEY=" + key + "\n");
  // The key in the file is not empty here, so only the stored URL, still the stack's, tells Add
  // that the pair no longer belongs together.
  add({.Database = "own"});
  EXPECT_NE(env("sqld-resend.env").Value("SQLD_AUTH_JWT_KEY"), key);
  EXPECT_NE(env("gateway-resend.env").Value("DATABASE_AUTH_TOKEN"), "app-tok");
  // Not the first token either: it belonged to the old key, which has been replaced.
  EXPECT_NE(env("gateway-resend.env").Value("DATABASE_AUTH_TOKEN"), token);
}

TEST_F(ResendGatewayTest, MovesItsBlobsBetweenTheObjectStoreAndItsFolder) {
  // Marks the object store as on, and the file below stands for the keys that its own component
  // would have stored.
  st_.Components.Objstore = state::Objstore{};
  testutil::WriteTestFile(EnvFilePath(dir_.path(), "objstore.env"),
                          "RUSTFS_ACCESS_KEY=ak\nRUSTFS_SECRET_KEY=sk\n");
  auto in = add({.Blobs = "objstore"});
  auto gw = env("gateway-resend.env");
  EXPECT_EQ(gw.Value("BLOB_ENDPOINT"), "http://objstore:9000");
  EXPECT_EQ(gw.Value("BLOB_BUCKET"), "gateway-resend");
  // Key ID and secret are copied from objstore.env under the names that the gateway reads.
  EXPECT_EQ(gw.Value("BLOB_KEY_ID"), "ak");
  EXPECT_EQ(gw.Value("BLOB_SECRET"), "sk");
  // The folder key is cleared in this mode, so the gateway finds settings for one store only.
  EXPECT_EQ(gw.Value("BLOB_DIR"), "");
  EXPECT_EQ(in->Before.size(), 1u) << "the bucket hook";

  in = add({.Blobs = "dir"});
  std::vector<std::string> blobKeys;
  // Goes through the keys because Value gives an empty string for a missing key as well, and could
  // not tell an unset key from an empty one.
  for (const auto& k : env("gateway-resend.env").Keys()) {
    if (k.starts_with("BLOB_")) blobKeys.push_back(k);
  }
  EXPECT_THAT(blobKeys, ElementsAre("BLOB_DIR"));
  EXPECT_TRUE(in->Before.empty());
}

TEST_F(ResendGatewayTest, PublishesTheHostOnlyInTheMailZone) {
  // No public address: no A record and no message about it.
  trace_.Handle("GET", "/cdn-cgi/trace",
                [](const HTTPFixture::Request&) { return HTTPFixture::Response::Text(500, ""); });
  // The failed address lookup must not fail the change, so this add is expected to succeed.
  add({});
  for (const auto& r : cf_.Records("z1")) EXPECT_NE(r.type, "A");
  EXPECT_THAT(testutil::StripEscapes(out_.str()), Not(HasSubstr("203.0.113")));

  // A host outside the zone of acme.test is listed for the operator, not made up inside it.
  trace_.Handle("GET", "/cdn-cgi/trace", [](const HTTPFixture::Request&) {
    return HTTPFixture::Response::Text(200, "ip=203.0.113.9\n");
  });
  // Drops the output of the first run, so the match below can only come from the second.
  out_.str("");
  add({.Host = "resend.acme.net"});
  // acme.net lies outside the zone, and writing the name into it would give a record such as
  // resend.acme.net.acme.test.
  for (const auto& r : cf_.Records("z1")) EXPECT_NE(r.type, "A") << r.name;
  EXPECT_THAT(testutil::StripEscapes(out_.str()),
              HasSubstr("Add these DNS records at your DNS provider:\n"
                        "  A     resend.acme.net → 203.0.113.9\n"));
}

TEST_F(ResendGatewayTest, AVerificationThatTimesOutNamesThePendingRecords) {
  // Resend never gets to verified, so the wait runs to its ten-minute end on the fake clock.
  resend_.VerifySucceeds(false);
  Result<void> r = Ok();
  auto in = change(Direction::Add, {.Domain = "acme.test", .Version = "0.3.1"}, &r);
  ASSERT_FALSE(r);
  // The first line is the error of the wait, then one line for each record with its kind, name and
  // status, then the way on.
  EXPECT_EQ(r.error().message(),
            "acme.test is pending\n  SPF send: not_started\n  DKIM resend._domainkey: "
            "not_started\nRun the same command again once DNS has spread");
  // Add returns from the domain step, well before it would set the record or make a webhook.
  EXPECT_FALSE(in->State.Components.GatewayResend);
  EXPECT_THAT(webhookCalls(), IsEmpty());

  // Verified already: no verify request, the records still published.
  std::string id = resend_.AddDomain({.name = "done.test", .status = "verified"});
  out_.str("");
  // Called directly, as a caller without an install would, with an empty stored key: the one in
  // the environment is used.
  auto done = SetUpResendDomain(ctx_, secrets::Secret(), {}, {.Domain = "done.test"});
  ASSERT_TRUE(done) << done.error().message();
  for (const auto& req : resend_.Requests()) EXPECT_NE(req.path, "/domains/" + id + "/verify");
  // The domain that was there is found by name and not added a second time.
  EXPECT_EQ(done->Domain.ID, id);
  EXPECT_EQ(done->Key.Reveal(), kKey);
  const std::string out = testutil::StripEscapes(out_.str());
  // The account has no zone for done.test, so the records are listed instead, the MX record with
  // its priority of 10.
  EXPECT_THAT(out, HasSubstr("  MX    send → 10 feedback-smtp.us-east-1.amazonses.com\n"));
  EXPECT_THAT(out, HasSubstr("Resend verified done.test\n"));
}

TEST_F(ResendGatewayTest, TheHealthHookWaitsForTheHostOverHTTPS) {
  // An admin token already there stays.
  const std::string admin(64, 'a');
  testutil::WriteTestFile(EnvFilePath(dir_.path(), "gateway-resend.env"),
                          "API_TOKEN=" + admin + "\n");
  testutil::GatewayFixture gw(admin, HTTPFixture::Options{.tls = true, .tls_names = {kHost}});
  resend_.Route(kHost, gw.server().Address());
  resend_.Trust(gw.server().CAFile());
  auto in = add({});
  // Also what makes the wait work, since the fixture gateway was given this same token.
  EXPECT_EQ(env("gateway-resend.env").Value("API_TOKEN"), admin);
  ASSERT_EQ(in->After.size(), 1u);
  gw.Answer("/v1/health", HTTPFixture::Response::Text(502, ""));
  // The hook refers to the install, which in keeps alive here.
  auto healthy = in->After[0](ctx_);
  EXPECT_TRUE(healthy) << healthy.error().message();
  // The first answer is the 502, the second the fixture's healthy one: a bad answer is retried and
  // not taken as final.
  EXPECT_EQ(gw.Hits("/v1/health"), 2);
  EXPECT_THAT(testutil::StripEscapes(out_.str()),
              HasSubstr("Waiting for https://resend.mail.acme.test to answer (Caddy may first "
                        "need a certificate)…\n"));

  for (int i = 0; i < 40; ++i) gw.Answer("/v1/health", HTTPFixture::Response::Text(502, ""));
  // The same hook can run again, as it reads host and token afresh each time.
  auto failed = in->After[0](ctx_);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(),
              HasSubstr("https://resend.mail.acme.test/v1/health did not answer within 3m0s"));
  gw.Forget("/v1/health");
}

TEST_F(ResendGatewayTest, RemoveDropsTheGatewayAndItsData) {
  add({});
  const std::string webhook = st_.Components.GatewayResend->WebhookID;
  auto in = change(Direction::Remove, {.Purge = true});
  EXPECT_FALSE(st_.Components.GatewayResend);
  EXPECT_THAT(webhookCalls(), ElementsAre("POST /webhooks", "DELETE /webhooks/" + webhook));
  EXPECT_THAT(testutil::StripEscapes(out_.str()), HasSubstr("Deleted the Resend webhook\n"));
  // The gateway's own volume first, then that of its sqld, which nothing else uses.
  EXPECT_THAT(in->Purge, ElementsAre("zarnu-gateway-resend", "zarnu-sqld-resend"));
  EXPECT_TRUE(in->After.empty());
  EXPECT_FALSE(std::filesystem::exists(EnvFilePath(dir_.path(), "gateway-resend.env")));
  EXPECT_FALSE(std::filesystem::exists(EnvFilePath(dir_.path(), "sqld-resend.env")));
  // The entry was the only one, and the variable then reads as empty.
  EXPECT_EQ(in->Env.Value("ZARNU_RESEND_SERVERS"), "");

  // On the stack's sqld, and without a stored key: Resend is not called, the namespace hook
  // takes the database.
  add({.Database = "stack"});
  // Counted before the removal, because the requests of the whole test are kept.
  auto calls = webhookCalls().size();
  auto stored = env("gateway-resend.env");
  stored.Unset("RESEND_API_KEY");
  // Written straight to disk, where the fresh install of the next change reads it.
  ASSERT_TRUE(stored.Write(EnvFilePath(dir_.path(), "gateway-resend.env")));
  in = change(Direction::Remove, {.Purge = true});
  EXPECT_EQ(webhookCalls().size(), calls);
  // The stack's sqld serves the app too, so its volume is not on the list and a hook deletes just
  // the namespace.
  EXPECT_THAT(in->Purge, ElementsAre("zarnu-gateway-resend"));
  EXPECT_EQ(in->After.size(), 1u) << "the namespace hook";

  Result<void> r = Ok();
  // The gateway is already gone, so a second removal is refused.
  change(Direction::Remove, {}, &r);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the Resend gateway is not on");
}

// A stored key that Resend no longer takes: the removal names RESEND_API_KEY as the way on and
// changes nothing; with a key there, the webhook goes with it, or counts as gone when that key's
// account does not hold it.
TEST_F(ResendGatewayTest, RemoveWithARevokedStoredKeyTakesTheEnvironmentsKey) {
  add({});
  const std::string webhook = st_.Components.GatewayResend->WebhookID;
  auto stored = env("gateway-resend.env");
  ASSERT_TRUE(stored.Set("RESEND_API_KEY", "re_revoked"));
  // The key is spoilt only in the file; the webhook was made with the good key and still belongs
  // to its account.
  ASSERT_TRUE(stored.Write(EnvFilePath(dir_.path(), "gateway-resend.env")));
  // The common end of the three messages, starting inside the bracket that quotes Resend's answer.
  const std::string revoked =
      "Resend answered 403: API key is invalid); set RESEND_API_KEY to a key of the gateway's "
      "Resend account and run the same command again";
  struct Case {
    std::string name;
    std::optional<std::string> given;  // RESEND_API_KEY; none: unset
    std::string want;
  } cases[] = {
      {"no key given", std::nullopt,
       "deleting the Resend webhook: Resend refused the stored key (" + revoked},
      {"the same key given", "re_revoked",
       "deleting the Resend webhook: Resend refused the stored key (" + revoked},
      {"another revoked key", "re_other",
       "deleting the Resend webhook: Resend refused the stored key and the key in RESEND_API_KEY "
       "(" +
           revoked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Overrides key_ for one case, where no value unsets the variable, and gives the good key back
    // at the end of the round.
    testutil::ScopedEnv given("RESEND_API_KEY", c.given);
    Result<void> r = Ok();
    auto in = change(Direction::Remove, {.Purge = true}, &r);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    // The removal stops at the webhook, so the gateway stays recorded and can be removed later
    // with a working key.
    EXPECT_TRUE(st_.Components.GatewayResend);
    EXPECT_TRUE(in->Purge.empty());
  }
  EXPECT_EQ(resend_.Webhooks().size(), 1u);

  // The key of the account that holds the webhook.
  auto in = change(Direction::Remove, {.Purge = true});
  // key_ is in force again here: the stored key is refused, the one in the environment is taken
  // and the removal runs to its end.
  EXPECT_FALSE(st_.Components.GatewayResend);
  EXPECT_TRUE(resend_.Webhooks().empty());
  // Contains, not an exact list, as the refused attempts above have left requests of their own.
  EXPECT_THAT(webhookCalls(), ::testing::Contains("DELETE /webhooks/" + webhook));
  EXPECT_THAT(in->Purge, ElementsAre("zarnu-gateway-resend", "zarnu-sqld-resend"));
  EXPECT_EQ(in->Env.Value("ZARNU_RESEND_SERVERS"), "");
}

}  // namespace
}  // namespace zarnu::components
