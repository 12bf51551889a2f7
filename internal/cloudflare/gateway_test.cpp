/*
 * Checks how a Client deploys the mail gateway to a Cloudflare account and takes it down again.
 * One fixture holds the account's state and another publishes the release files, so a test seeds
 * both, runs DeployGateway or RemoveGateway, and then compares the returned value, the progress
 * lines, the warnings and what the account holds afterwards. Expected error texts are compared
 * whole, so a change of wording in the client has to be made here too. The tests that run table
 * cases against an account of their own build a second Cloudflare fixture inside the loop, while
 * the release site and the download cache stay shared.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "internal/base/way_back.h"
#include "internal/cloudflare/cloudflare.h"
#include "internal/testutil/cloudflare_fixture.h"
#include "internal/testutil/release_fixture.h"
#include "internal/testutil/testutil.h"

namespace zarnu::cloudflare {
namespace {

using ::testing::IsEmpty;
using testutil::CloudflareFixture;
using Rule = CloudflareFixture::RoutingRule;
using Json = nlohmann::json;

constexpr const char* kGatewayToken = "cf-test-token-gateway";
// The resource name derived from the domain: acme.test gives zarnu-mail-acme-test, with the dot
// turned into a dash. The database and the Worker carry it as it is, the bucket with -raw added.
constexpr const char* kName = "zarnu-mail-acme-test";
// Handed to DeployGateway as the admin secret; it must turn up unchanged in the Worker's API_TOKEN
// binding.
const std::string kAdmin(64, 'a');

// Builds an enabled rule that sends one literal recipient to a Worker script. The id stays empty,
// so a test that compares whole rules has to copy in the id the fixture assigned first.
Rule workerRule(std::string name, std::string address, std::string script) {
  return {"",
          std::move(name),
          {{"literal", "to", std::move(address)}},
          {{"worker", {std::move(script)}}},
          true};
}

// Seeds one token, one zone and one release. Members are destroyed in reverse order of
// declaration, so the client goes before the fixtures it talks to.
class GatewayTest : public ::testing::Test {
 protected:
  // The token has to be registered before New is given it. A failed ASSERT here makes GoogleTest
  // skip the test body, so the tests may dereference client_ without checking it.
  void SetUp() override {
    cf_.AddToken(kGatewayToken);
    cf_.AddZone({"z1", "acme.test", "acc1"});
    cf_.SetWorkersSubdomain("acc1", "acme-co");
    site_.PublishCloudflare("0.4.2");
    auto c = New(ctx_, secrets::Secret(kGatewayToken));
    ASSERT_TRUE(c.ok()) << c.error().message();
    client_.emplace(std::move(*c));
  }
  // Whatever either fixture recorded as a problem fails the test, even when the expectations in
  // its body held. This covers cf_ and site_, not the fixtures that tests create locally.
  void TearDown() override {
    EXPECT_THAT(cf_.Problems(), IsEmpty());
    EXPECT_THAT(site_.Problems(), IsEmpty());
  }

  // Runs version 0.4.2 with the shared cache directory, which is what lets a second run do without
  // the zip. Both lists are emptied first, so they describe the latest run alone.
  Result<CloudflareDeployment> deploy(std::string_view domain, std::vector<std::string> addresses) {
    lines_.clear();
    warnings_.clear();
    return client_->DeployGateway(
        ctx_, [this](std::string_view l) { lines_.emplace_back(l); },
        [this](std::string_view l) { warnings_.emplace_back(l); }, domain, addresses, "0.4.2",
        cache_.path(), secrets::Secret(kAdmin));
  }
  // Clears the progress lines but not warnings_, which still hold those of the last deploy.
  Result<void> remove(bool purge) {
    lines_.clear();
    return client_->RemoveGateway(ctx_, "acme.test", purge,
                                  [this](std::string_view l) { lines_.emplace_back(l); });
  }
  Context ctx_ = Context::Background();
  CloudflareFixture cf_;
  testutil::ReleaseFixture site_;
  testutil::TempDir cache_;
  // Optional because New returns a Result, so the client can be set only once SetUp has checked
  // it.
  std::optional<Client> client_;
  std::vector<std::string> lines_, warnings_;
};

TEST_F(GatewayTest, DeployMakesEveryResourceOnceAndUpdatesTheWorkerAgain) {
  auto first = deploy(" Acme.Test. ", {"Ann@Acme.test", "bob@acme.test"});
  ASSERT_TRUE(first.ok()) << first.error().message();
  auto dbs = cf_.D1("acc1");
  ASSERT_EQ(dbs.size(), 1u);
  // Account, zone, database uuid and Worker address, in that order. The address joins the script
  // name and the account's subdomain: zarnu-mail-acme-test and acme-co.
  EXPECT_EQ(*first, (CloudflareDeployment{"acc1", "z1", dbs[0].uuid,
                                          "https://zarnu-mail-acme-test.acme-co.workers.dev"}));
  // The order counts as well as the text. The database comes before the Worker because the
  // upload's metadata carries the database's uuid.
  EXPECT_EQ(lines_, (std::vector<std::string>{
                        "Downloaded the gateway for 0.4.2",
                        "D1 database zarnu-mail-acme-test",
                        "R2 bucket zarnu-mail-acme-test-raw",
                        "Worker https://zarnu-mail-acme-test.acme-co.workers.dev",
                        "Email Routing to the Worker for ann@acme.test, bob@acme.test",
                        "DNS TXT acme.test",
                        "DNS MX cf-bounce.acme.test",
                        "DNS TXT cf-bounce._domainkey.acme.test",
                        "Email Sending for acme.test",
                    }));
  EXPECT_EQ(dbs[0].name, kName);
  // The whole schema file goes out as a single query, not statement by statement.
  EXPECT_EQ(dbs[0].queries, std::vector<std::string>{testutil::CloudflareRelease{}.schema});
  ASSERT_EQ(cf_.Buckets("acc1").size(), 1u);
  EXPECT_EQ(cf_.Buckets("acc1")[0].name, "zarnu-mail-acme-test-raw");

  auto worker = cf_.Worker("acc1", kName);
  ASSERT_TRUE(worker);
  EXPECT_TRUE(worker->subdomain);
  // Both sides are parsed, so key order and spacing don't matter, but the bindings are an array
  // and their order does.
  EXPECT_EQ(Json::parse(worker->metadata),
            Json::parse(R"({"main_module":"index.js","compatibility_date":"2025-04-01",
              "bindings":[{"type":"d1","name":"DB","id":")" +
                        dbs[0].uuid + R"("},
                {"type":"r2_bucket","name":"RAW","bucket_name":"zarnu-mail-acme-test-raw"},
                {"type":"send_email","name":"EMAIL"},
                {"type":"plain_text","name":"MAIL_DOMAIN","text":"acme.test"},
                {"type":"secret_text","name":"API_TOKEN","text":")" +
                        kAdmin + R"("}],
              "observability":{"enabled":true}})"));
  // The metadata comes first, then the module that main_module names, then its source map.
  ASSERT_EQ(worker->parts.size(), 3u);
  EXPECT_EQ(worker->parts[0].content_type, "application/json");
  EXPECT_EQ(worker->parts[1].name, "index.js");
  EXPECT_EQ(worker->parts[1].content_type, "application/javascript+module");
  EXPECT_EQ(worker->parts[1].content, *testutil::CloudflareRelease{}.index);
  EXPECT_EQ(worker->parts[2].name, "index.js.map");
  EXPECT_EQ(worker->parts[2].content_type, "application/source-map");
  EXPECT_EQ(worker->parts[2].content, *testutil::CloudflareRelease{}.map);

  EXPECT_TRUE(cf_.RoutingOn("z1"));
  // The fixture assigns the ids, so they are taken from the actual rules; the comparison is about
  // names, matchers, actions and the enabled flag.
  EXPECT_EQ(cf_.RoutingRules("z1"), (std::vector<Rule>{{cf_.RoutingRules("z1")[0].id,
                                                        "Zarnu ann@acme.test",
                                                        {{"literal", "to", "ann@acme.test"}},
                                                        {{"worker", {kName}}},
                                                        true},
                                                       {cf_.RoutingRules("z1")[1].id,
                                                        "Zarnu bob@acme.test",
                                                        {{"literal", "to", "bob@acme.test"}},
                                                        {{"worker", {kName}}},
                                                        true}}));
  // With addresses given, the catch-all stays disabled and dropping, so mail to other recipients
  // doesn't reach the Worker.
  EXPECT_EQ(cf_.CatchAll("z1"), (Rule{"catch_all", "", {{"all", "", ""}}, {{"drop", {}}}, false}));
  ASSERT_EQ(cf_.SendingSubdomains("z1").size(), 1u);
  // One record for each of the three DNS lines above, stored in the same order, which is why index
  // 1 below is the MX.
  EXPECT_EQ(cf_.Records("z1").size(), 3u);
  EXPECT_EQ(Json::parse(cf_.Records("z1")[1].sent),
            Json::parse(R"({"name":"cf-bounce.acme.test","type":"MX","ttl":1,
                            "content":"route.sending.test","priority":10})"));

  // Again: the same resources, the schema and the Worker once more, only the sums and the
  // source files fetched.
  size_t fetched = site_.Fetched().size();
  // The same addresses in another case must match the rules already there rather than add new
  // ones.
  auto second = deploy("acme.test", {"ANN@acme.test", "bob@acme.test"});
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(*second, *first);
  auto all = site_.Fetched();
  // The log runs on from the first deploy, so the slice starts at the old size. The zip is absent
  // from the list: the sums are fetched anew, but the archive isn't.
  EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(fetched), all.end()),
            (std::vector<std::string>{
                "/releases/gateway-cloudflare/v0.4.2/SHA256SUMS",
                "/raw/gateway-cloudflare-v0.4.2/apps/gateway-cloudflare/wrangler.jsonc",
                "/raw/gateway-cloudflare-v0.4.2/apps/gateway-cloudflare/schema.sql",
            }));
  // Nine lines the first time, less the three DNS records that now exist.
  EXPECT_EQ(lines_.size(), 6u);
  for (const auto& l : lines_) EXPECT_FALSE(l.starts_with("DNS")) << l;
  ASSERT_EQ(cf_.D1("acc1").size(), 1u);
  // The schema runs against the existing database on each of the two deploys, so its statements
  // have to bear being repeated.
  EXPECT_EQ(cf_.D1("acc1")[0].queries.size(), 2u);
  EXPECT_EQ(cf_.Buckets("acc1").size(), 1u);
  EXPECT_EQ(cf_.Worker("acc1", kName)->uploads, 2);
  EXPECT_EQ(cf_.RoutingRules("z1").size(), 2u);
  EXPECT_EQ(cf_.SendingSubdomains("z1").size(), 1u);
  EXPECT_EQ(cf_.Records("z1").size(), 3u);
}

TEST_F(GatewayTest, ARefusedDeployTouchesNoResource) {
  // Two broken releases: one zip lacks the source map, and the other's compatibility_date is a
  // number instead of a text, which is reported as if it were not named.
  testutil::CloudflareRelease noMap, noDate;
  noMap.map.reset();
  noDate.wrangler = "{ \"compatibility_date\": 20250401 }";
  site_.PublishCloudflare("0.5.0", noMap);
  site_.PublishCloudflare("0.6.0", noDate);
  struct Case {
    std::string name, domain, version, error;
    // Whether the run gets as far as the release site before it is refused. The zone apex check
    // comes before the download, so the first case fetches nothing.
    bool downloads;
  } cases[] = {
      {"inside a larger zone", "mail.acme.test", "0.4.2",
       "Email Routing works on a zone apex; mail.acme.test is inside the zone acme.test", false},
      {"no source map", "acme.test", "0.5.0", "the zip has no index.js.map", true},
      {"no compatibility date", "acme.test", "0.6.0",
       "the release's wrangler.jsonc names no compatibility_date", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both logs grow from case to case, so each case looks only at what came after these sizes.
    size_t before = cf_.Requests().size(), fetched = site_.Fetched().size();
    auto r = client_->DeployGateway(
        ctx_, [](std::string_view) {}, [](std::string_view) {}, c.domain, {}, c.version,
        cache_.path(), secrets::Secret(kAdmin));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
    auto reqs = cf_.Requests();
    // Looking up the zone is the one request allowed before the refusal; any other path means the
    // checks on the release came too late.
    for (size_t i = before; i < reqs.size(); ++i) EXPECT_EQ(reqs[i].path, "/client/v4/zones");
    EXPECT_EQ(site_.Fetched().size() > fetched, c.downloads);
  }
  EXPECT_THAT(cf_.D1("acc1"), IsEmpty());
  EXPECT_THAT(cf_.Buckets("acc1"), IsEmpty());
}

// Follows one account through four deploys, each starting from the state the one before left. The
// order matters: the third can switch off the Worker's catch-all only because the second switched
// it on.
TEST_F(GatewayTest, RoutingLeavesWhatRoutesElsewhereAndTurnsOnlyItsOwnCatchAllOff) {
  cf_.SetRoutingOn("z1");  // turning it on again is "already enabled", which is no failure
  // The capitals show that an existing rule's address is matched without regard to case.
  cf_.AddRoutingRule("z1", workerRule("Forward", "ANN@acme.test", "other-worker"));
  Rule foreign{"", "Other", {{"all", "", ""}}, {{"worker", {"other-worker"}}}, true};
  cf_.SetCatchAll("z1", foreign);
  // The fixture reports the catch-all under this id, so the expected copy gets it after being
  // stored without one.
  foreign.id = "catch_all";

  // Three addresses lead to one new rule: ann already has a rule that goes elsewhere, and the
  // other two are the same address once lowered.
  auto r = deploy("acme.test", {"ann@ACME.test", "NEW@acme.test", "new@acme.test"});
  ASSERT_TRUE(r.ok()) << r.error().message();
  auto rules = cf_.RoutingRules("z1");
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].name, "Forward");
  Rule made = workerRule("Zarnu new@acme.test", "new@acme.test", kName);
  made.id = rules[1].id;
  EXPECT_EQ(rules[1], made) << "NEW@ and new@ make one rule";
  EXPECT_EQ(cf_.CatchAll("z1"), foreign);
  EXPECT_EQ(warnings_, (std::vector<std::string>{
                           "ann@acme.test keeps its rule Forward",
                           "The catch-all rule of acme.test routes elsewhere; mail to other "
                           "addresses keeps going there",
                       }));
  // Index 4 follows the download, database, bucket and Worker lines. The line leaves out ann,
  // whose mail doesn't go to the Worker.
  EXPECT_EQ(lines_.at(4), "Email Routing to the Worker for new@acme.test");

  // Without addresses the whole domain goes to the Worker; the literal rules stay.
  r = deploy("acme.test", {});
  ASSERT_TRUE(r.ok()) << r.error().message();
  Rule ours{
      "catch_all", "Zarnu zarnu-mail-acme-test", {{"all", "", ""}}, {{"worker", {kName}}}, true};
  // Asking for the whole domain replaces even an enabled catch-all of another Worker, and without
  // a warning, whereas a deploy with addresses left it alone and warned.
  EXPECT_EQ(cf_.CatchAll("z1"), ours);
  EXPECT_EQ(cf_.RoutingRules("z1").size(), 2u);
  EXPECT_THAT(warnings_, IsEmpty());

  // With addresses again the Worker's own catch-all goes off, and a disabled one elsewhere is
  // left without a word.
  r = deploy("acme.test", {"new@acme.test"});
  ASSERT_TRUE(r.ok()) << r.error().message();
  // Switching off resets the whole rule to a nameless, disabled drop, not just the enabled flag.
  EXPECT_EQ(cf_.CatchAll("z1"), (Rule{"catch_all", "", {{"all", "", ""}}, {{"drop", {}}}, false}));
  // Disabled, so it takes no mail now; unlike the enabled foreign rule above, it gives nothing to
  // warn about.
  Rule offElsewhere{"", "", {{"all", "", ""}}, {{"forward", {"ops@other.test"}}}, false};
  cf_.SetCatchAll("z1", offElsewhere);
  offElsewhere.id = "catch_all";
  r = deploy("acme.test", {"new@acme.test"});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(cf_.CatchAll("z1"), offElsewhere);
  EXPECT_THAT(warnings_, IsEmpty());
  EXPECT_EQ(cf_.RoutingRules("z1").size(), 2u);
}

TEST_F(GatewayTest, RoutingRulesAreReadOverEveryPage) {
  // Pushes the rules that matter towards the end: user55's is the 56th and ann's the 61st. A
  // listing that stops after its first page would miss ann's and add it again.
  for (int i = 0; i < 60; ++i) {
    std::string address = "user" + std::to_string(i) + "@acme.test";
    cf_.AddRoutingRule("z1", workerRule("Other " + address, address, "other-worker"));
  }
  cf_.AddRoutingRule("z1", workerRule("Zarnu ann@acme.test", "ann@acme.test", kName));

  auto r = deploy("acme.test", {"Ann@acme.test", "user55@acme.test"});
  ASSERT_TRUE(r.ok()) << r.error().message();
  // 60 foreign rules plus ann's; neither address of this deploy adds one.
  EXPECT_EQ(cf_.RoutingRules("z1").size(), 61u) << "a rule on the second page was made again";
  EXPECT_EQ(warnings_, std::vector<std::string>{"user55@acme.test keeps its rule Other "
                                                "user55@acme.test"});
  EXPECT_EQ(lines_.at(4), "Email Routing to the Worker for ann@acme.test");

  // Removal has to read past the first page as well, since the Worker's rule is the last of the
  // 61.
  ASSERT_TRUE(remove(false).ok());
  EXPECT_EQ(lines_.at(0), "Deleted the routing rule Zarnu ann@acme.test");
  EXPECT_EQ(cf_.RoutingRules("z1").size(), 60u);
}

// The requests from the index on that change something at Cloudflare.
std::vector<std::string> writes(const CloudflareFixture& cf, size_t from) {
  std::vector<std::string> out;
  auto reqs = cf.Requests();
  for (size_t i = from; i < reqs.size(); ++i) {
    // Any method but GET counts as a change, so reads such as the zone lookup may still take
    // place.
    if (reqs[i].method != "GET") out.push_back(reqs[i].method + " " + reqs[i].path);
  }
  return out;
}

TEST_F(GatewayTest, WhatALaterPageListsIsFoundAndNotMadeAgain) {
  // With one entry to a page, anything seeded second below is on a second page.
  cf_.SetPageSize(1);
  // It is added first so that taking the first hit of the name filter would pick the wrong
  // database; the name has to be compared exactly.
  cf_.AddD1("acc1", "zarnu-mail-acme-test-old");  // the name filter matches it too
  std::string uuid = cf_.AddD1("acc1", kName);
  cf_.AddSendingSubdomain("z1", {"news.acme.test", "tag-news"});
  cf_.AddSendingSubdomain("z1", {"acme.test", "tag-acme"});
  // An unrelated TXT record at the same name, placed ahead of the SPF record, must not be taken
  // for it or end the search.
  cf_.AddRecord("z1", {"TXT", "acme.test", "google-site-verification=abc"});
  cf_.AddRecord("z1", {"TXT", "acme.test", "v=spf1 include:_spf.sending.test ~all"});

  auto r = deploy("acme.test", {});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->D1ID, uuid);
  EXPECT_EQ(cf_.D1("acc1").size(), 2u);
  EXPECT_EQ(cf_.D1("acc1")[1].queries.size(), 1u) << "the schema went elsewhere";
  EXPECT_EQ(cf_.SendingSubdomains("z1").size(), 2u);
  // The SPF record was found on the later page, so no line claims to have made it.
  EXPECT_EQ(std::find(lines_.begin(), lines_.end(), "DNS TXT acme.test"), lines_.end());
  EXPECT_EQ(cf_.Records("z1").size(), 4u) << "only the two cf-bounce records are new";

  // A purge has to tell the two databases apart just as the deploy did, or it would delete the
  // data of the -old one.
  ASSERT_TRUE(remove(true).ok());
  EXPECT_EQ(cf_.D1("acc1").size(), 1u);
  EXPECT_EQ(cf_.D1("acc1")[0].name, "zarnu-mail-acme-test-old");
}

TEST_F(GatewayTest, AnAnswerWithoutWhatTheGatewayNeedsRecordsNothing) {
  // "{cf}" stands for the address of each case's own API.
  const std::string base = "{cf}";
  // The shared front of four error texts: the step that failed, then the request whose answer
  // couldn't be used.
  const std::string sub = "reading the account's Workers subdomain: Cloudflare's answer to GET " +
                          base + "/accounts/acc1/workers/subdomain: ";
  // The ending of errors from which a rerun can finish the job. The Worker settings case is the
  // one in the table without it.
  const std::string again = "; run the same command again to finish it";
  struct Case {
    // The result is raw JSON, placed inside a successful envelope with HTTP 200, so these cases
    // test the check of the content and not of the status.
    std::string name, method, path, result, error;
  } cases[] = {
      // Recorded, it would be the address https://zarnu-mail-acme-test..workers.dev.
      {"an empty subdomain", "GET", "accounts/acc1/workers/subdomain", R"({"subdomain":""})",
       sub + "the subdomain is empty" + again},
      {"a subdomain that is no text", "GET", "accounts/acc1/workers/subdomain",
       R"({"subdomain":7})", sub + "the subdomain is not a text" + again},
      {"no subdomain", "GET", "accounts/acc1/workers/subdomain", "null",
       sub + "the subdomain is missing" + again},
      {"a subdomain that is no label", "GET", "accounts/acc1/workers/subdomain",
       R"({"subdomain":"acme/x"})",
       sub + "the subdomain \"acme/x\" is not a host name label" + again},
      {"a new database without its uuid", "POST", "accounts/acc1/d1/database",
       R"({"name":"zarnu-mail-acme-test"})",
       "creating the D1 database zarnu-mail-acme-test: Cloudflare's answer to POST " + base +
           "/accounts/acc1/d1/database: the uuid of the new database is missing" + again},
      {"a sending listing that is no list", "GET", "zones/z1/email/sending/subdomains",
       R"({"name":"acme.test"})",
       "listing Email Sending domains: Cloudflare's answer to GET " + base +
           "/zones/z1/email/sending/subdomains: the result is not a list" + again},
      {"a catch-all without its matchers and actions", "GET",
       "zones/z1/email/routing/rules/catch_all", "{}",
       "reading the catch-all rule: Cloudflare's answer to GET " + base +
           "/zones/z1/email/routing/rules/catch_all: the matchers of the catch-all rule are not "
           "a list" +
           again},
      // Read as no Worker's, it would let the upload replace another domain's gateway.
      {"Worker settings without bindings", "GET",
       "accounts/acc1/workers/scripts/zarnu-mail-acme-test/settings", "{}",
       "reading the Worker zarnu-mail-acme-test: Cloudflare's answer to GET " + base +
           "/accounts/acc1/workers/scripts/zarnu-mail-acme-test/settings: the bindings are not a "
           "list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new account for each case, so neither a canned answer nor resources made before the
    // failure reach the next one. TearDown doesn't look at this fixture, hence the Problems check
    // at the end of the loop.
    CloudflareFixture cf;
    cf.AddToken(kToken);
    cf.AddZone({"z1", "acme.test", "acc1"});
    cf.SetWorkersSubdomain("acc1", "acme-co");
    // The settings answer matters only if a script of that name exists. The case is picked by its
    // name's prefix, so renaming it would drop this setup.
    if (c.name.starts_with("Worker")) cf.AddScript("acc1", kName);
    auto client = New(ctx_, secrets::Secret(kToken));
    ASSERT_TRUE(client.ok()) << client.error().message();
    cf.Answer(c.method, c.path,
              testutil::HTTPFixture::Response::JSON(200, CloudflareFixture::Envelope(c.result)));
    auto r = client->DeployGateway(
        ctx_, [](std::string_view) {}, [](std::string_view) {}, "acme.test", {"a@acme.test"},
        "0.4.2", cache_.path(), secrets::Secret(kAdmin));
    ASSERT_FALSE(r.ok());
    std::string want = c.error;
    // Replaces one occurrence, and each expected text holds exactly one. Without the placeholder,
    // find would return npos and replace would throw.
    want.replace(want.find("{cf}"), 4, cf.BaseURL());
    EXPECT_EQ(r.error().message(), want);
    // The typed WayBack and the sentence at the end of the message must come together or not at
    // all.
    EXPECT_EQ(r.error().Find<base::WayBack>() != nullptr, c.error.ends_with(again));
    EXPECT_THAT(cf.SendingSubdomains("z1"), IsEmpty());
    EXPECT_THAT(cf.Problems(), IsEmpty());
  }
}

TEST_F(GatewayTest, AReleaseFileItsSumsDoNotListIsRefusedBeforeAnyChange) {
  // Both files are fetched apart from the zip, so each needs its own entry in the sums to be
  // checked against.
  for (const std::string file : {"wrangler.jsonc", "schema.sql"}) {
    SCOPED_TRACE(file);
    site_.PublishCloudflare("0.5.0");
    site_.Unlist("gateway-cloudflare", "0.5.0", file);
    // Taken after SetUp and the earlier pass, so that only this deploy's requests are examined.
    size_t before = cf_.Requests().size();
    auto r = client_->DeployGateway(
        ctx_, [](std::string_view) {}, [](std::string_view) {}, "acme.test", {}, "0.5.0",
        cache_.path(), secrets::Secret(kAdmin));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "SHA256SUMS lists no " + file);
    EXPECT_THAT(writes(cf_, before), IsEmpty());
  }
  EXPECT_THAT(cf_.D1("acc1"), IsEmpty());
}

TEST_F(GatewayTest, AFailureAfterAChangeNamesTheRunThatFinishesIt) {
  // Makes the upload fail after the database and the bucket exist. The answer serves one request:
  // the second deploy below succeeds with nothing reset.
  cf_.Answer("PUT", "accounts/acc1/workers/scripts/zarnu-mail-acme-test",
             testutil::HTTPFixture::Response::JSON(
                 500, R"({"success":false,"errors":[{"code":10013,"message":"An unknown error )"
                      R"(has occurred"}],"result":null})"));
  auto first = deploy("acme.test", {});
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().message(),
            "uploading the Worker zarnu-mail-acme-test: PUT " + cf_.BaseURL() +
                "/accounts/acc1/workers/scripts/zarnu-mail-acme-test: HTTP 500: An unknown error "
                "has occurred (10013); run the same command again to finish it");
  // Adding the step and the advice to the message must keep the underlying APIError findable in
  // the error.
  ASSERT_NE(first.error().Find<APIError>(), nullptr);
  auto second = deploy("acme.test", {});
  ASSERT_TRUE(second.ok()) << second.error().message();
  // The second run takes up what the first one left behind, so there is still one of each.
  EXPECT_EQ(cf_.D1("acc1").size(), 1u);
  EXPECT_EQ(cf_.Buckets("acc1").size(), 1u);
  // The PUT answered with the canned error doesn't count as an upload, so this is the second
  // run's.
  EXPECT_EQ(cf_.Worker("acc1", kName)->uploads, 1);
}

TEST_F(GatewayTest, RemoveTakesOnlyWhatRoutesToTheGateway) {
  struct Case {
    std::string name;
    bool worker, purge, catchAllOurs;
    // How many objects the bucket holds. Anything above zero makes its deletion fail with HTTP
    // 409.
    int objects;
    std::vector<std::string> lines;
    // Empty when the removal should succeed; otherwise the full message, with {base} for the
    // address of the case's own API.
    std::string error;
  } cases[] = {
      {"worker already gone, catch-all elsewhere",
       false,
       false,
       false,
       0,
       {"Deleted the routing rule Zarnu ann@acme.test", "Deleted the Worker zarnu-mail-acme-test"},
       ""},
      {"purge",
       true,
       true,
       true,
       0,
       {"Deleted the routing rule Zarnu ann@acme.test", "Deleted the Worker zarnu-mail-acme-test",
        "Deleted the D1 database zarnu-mail-acme-test",
        "Deleted the R2 bucket zarnu-mail-acme-test-raw"},
       ""},
      {"purge, full bucket",
       true,
       true,
       false,
       3,
       {"Deleted the routing rule Zarnu ann@acme.test", "Deleted the Worker zarnu-mail-acme-test",
        "Deleted the D1 database zarnu-mail-acme-test"},
       "deleting the R2 bucket zarnu-mail-acme-test-raw (empty it in the Cloudflare dashboard "
       "first): DELETE {base}/accounts/acc1/r2/buckets/zarnu-mail-acme-test-raw: HTTP 409: The "
       "bucket you tried to delete is not empty. (10008); run the same command again to finish "
       "it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CloudflareFixture cf;
    cf.AddToken(kGatewayToken);
    cf.AddZone({"z1", "acme.test", "acc1"});
    auto client = New(ctx_, secrets::Secret(kGatewayToken));
    ASSERT_TRUE(client.ok());
    cf.AddRoutingRule("z1", workerRule("Zarnu ann@acme.test", "ann@acme.test", kName));
    // This script's name merely starts with the gateway's. Its rule has to survive, so a prefix
    // comparison would fail here.
    cf.AddRoutingRule("z1", workerRule("Keep", "bob@acme.test", "zarnu-mail-acme-test-2"));
    Rule catchAll{
        "", "", {{"all", "", ""}}, {{"worker", {c.catchAllOurs ? kName : "other"}}}, true};
    cf.SetCatchAll("z1", catchAll);
    // Without a script the removal still reports the Worker as deleted and goes on, so one that
    // was cut short can be repeated.
    if (c.worker) cf.AddScript("acc1", kName);
    cf.AddD1("acc1", "zarnu-mail-acme-test-2");  // the name filter matches it too
    cf.AddD1("acc1", kName);
    cf.AddBucket("acc1", {"zarnu-mail-acme-test-raw", c.objects});

    std::vector<std::string> lines;
    auto r = client->RemoveGateway(ctx_, "Acme.Test", c.purge,
                                   [&](std::string_view l) { lines.emplace_back(l); });
    // Checked before the result, because a failed removal must also have reported the steps it
    // finished: with a full bucket, three lines precede the error.
    EXPECT_EQ(lines, c.lines);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().message();
    } else {
      ASSERT_FALSE(r.ok());
      std::string want = c.error;
      want.replace(want.find("{base}"), 6, cf.BaseURL());
      EXPECT_EQ(r.error().message(), want);
    }
    ASSERT_EQ(cf.RoutingRules("z1").size(), 1u);
    EXPECT_EQ(cf.RoutingRules("z1")[0].name, "Keep");
    Rule off{"catch_all", "", {{"all", "", ""}}, {{"drop", {}}}, false};
    catchAll.id = "catch_all";
    // The gateway's own catch-all is switched off and another Worker's stays enabled as it was.
    // The progress lines don't mention the change, so this is where it shows.
    EXPECT_EQ(cf.CatchAll("z1"), c.catchAllOurs ? off : catchAll);
    EXPECT_FALSE(cf.Worker("acc1", kName));
    // Two databases were seeded and a purge takes one. That holds for the full bucket too, since
    // the database is deleted before the bucket is tried.
    EXPECT_EQ(cf.D1("acc1").size(), c.purge ? 1u : 2u);
    EXPECT_EQ(cf.D1("acc1")[0].name, "zarnu-mail-acme-test-2");
    // The bucket goes only in a purge that finds it empty: 0 objects leaves no bucket, while 3
    // objects or no purge leaves the one.
    EXPECT_EQ(cf.Buckets("acc1").size(), c.purge && c.objects == 0 ? 0u : 1u);
    EXPECT_THAT(cf.Problems(), IsEmpty());
  }
}

}  // namespace
}  // namespace zarnu::cloudflare
