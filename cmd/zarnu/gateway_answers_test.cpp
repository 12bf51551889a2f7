// The gateway commands run as the binary away from a server against cloud answers of a bad day:
// a gateway's admin API, Cloudflare, Resend and the release site each answering one call as the
// real API may (an empty token or subdomain, a listing of the wrong shape, the match on a later
// page, a release file its sums do not list, a 429 with Retry-After), on fixtures of each row's
// own. What the operator is shown to record (a token, the admin token, the server entry, the
// webhook's secret) never comes from a bad answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/testutil/binary_fixture.h"
#include "internal/testutil/cloudflare_fixture.h"
#include "internal/testutil/gateway_fixture.h"
#include "internal/testutil/http_fixture.h"
#include "internal/testutil/release_fixture.h"
#include "internal/testutil/resend_fixture.h"
#include "internal/testutil/testutil.h"

namespace zarnu::cmd {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testutil::CloudflareFixture;
using testutil::HTTPFixture;
using testutil::ZarnuRun;
using Response = HTTPFixture::Response;

// Peers registers this token with the Cloudflare fixture and the runs pass it as
// CLOUDFLARE_API_TOKEN. Both sides have to use the same text, or a row would fail on the token and
// not on the answer it is about.
constexpr const char* kAnswersToken = "cf-test-token-answers";
constexpr const char* kResendKey = "re_answers_key";
// 64 hex digits, the shape that gateway_cloudflare_test.cpp expects of a generated admin token.
// The gateway fixture is built with it and the gateway token rows pass it as --admin-token.
constexpr const char* kAnswersAdmin =
    "99112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
// The name a deploy derives from acme.test: "zarnu-mail-" and the domain with its dot turned into
// a dash. The D1 database bears it too. Rows below seed a database and a routing rule with it, so
// another spelling would make the run create its own beside them.
constexpr const char* kAnswersWorker = "zarnu-mail-acme-test";

// The peers of one row: Cloudflare with the zone acme.test on the account acc1, the release
// site with the gateway's release 0.4.2, Resend with its key, and a gateway's admin API.
struct Peers {
  // Lays down what a plain deploy of acme.test needs: the token, the zone, the Workers subdomain
  // and a release that is published and the latest. A row's setUp changes this starting point, so
  // what differs in its outcome comes from the row.
  Peers() {
    cf.AddToken(kAnswersToken);
    cf.AddZone({"z1", "acme.test", "acc1"});
    cf.SetWorkersSubdomain("acc1", "acme-co");
    site.SetLatest("gateway-cloudflare", "0.4.2");
    site.PublishCloudflare("0.4.2");
  }
  CloudflareFixture cf;
  testutil::ReleaseFixture site;
  testutil::ResendFixture resend{kResendKey};
  testutil::GatewayFixture gateway{kAnswersAdmin};
  testutil::TempDir tmp;
};

// The requests that change something at Cloudflare.
std::vector<std::string> cloudflareWrites(const CloudflareFixture& cf) {
  // Reads the log of requests and not the fixture's state, so a call that was refused or throttled
  // counts as well. An entry looks like "POST /client/v4/accounts/acc1/d1/database"; an empty list
  // means that the run did no more than look.
  std::vector<std::string> out;
  for (const auto& r : cf.Requests()) {
    if (r.method != "GET") out.push_back(r.method + " " + r.path);
  }
  return out;
}

// Both have to match exactly. The path is the one the server saw: Cloudflare's starts with
// /client/v4, which the paths given to cf.Answer leave out. Each comparison adds 0 or 1.
int count(const std::vector<HTTPFixture::Request>& requests, const std::string& method,
          const std::string& path) {
  int n = 0;
  for (const auto& r : requests) n += r.method == method && r.path == path;
  return n;
}

// Wraps the result in an envelope with status 200, so that the call looks successful and the
// result alone is wrong.
Response cloudflareResult(const std::string& result) {
  return Response::JSON(200, CloudflareFixture::Envelope(result));
}

// One second is enough to show that the header is read, and keeps a run that waits for it short.
Response throttled(std::string body) {
  Response r = Response::JSON(429, std::move(body));
  r.headers.push_back({"Retry-After", "1"});
  return r;
}

// The table's loop reads the words by position: args[0] decides whether the admin API's flags are
// appended, args[1] whether the Cloudflare token is given. The command and its target therefore
// have to stay ahead of the flags.
const std::vector<std::string> kAddCloudflare = {"add", "gateway-cloudflare", "--remote",
                                                 "--domain", "acme.test"};
const std::vector<std::string> kAddResend = {"add",       "gateway-resend", "--domain",
                                             "acme.test", "--endpoint",     "https://gw.acme.test"};

class Answers : public ::testing::Test {
 protected:
  // A skip in SetUp keeps GoogleTest from running the test's body, so without root no peer is
  // started and no command run.
  void SetUp() override {
    if (!testutil::NeedRoot()) GTEST_SKIP();
  }
};

// A row changes fresh peers, runs the binary once and compares the exit status, the error text and
// what the peers hold afterwards. The rows that end with 0 are those with a match on a later page
// and the one Cloudflare call throttled once; their checks look at the peers to tell a found match
// from one that was missed.
TEST_F(Answers, EachBadAnswerGivesItsOutcomeAndNothingIsShownFromIt) {
  struct Case {
    std::string name;
    // Runs before the command, on peers that no other row has touched.
    std::function<void(Peers&)> setUp;
    // The command; "{gateway}" stands for the admin API's address.
    std::vector<std::string> args;
    int exit;
    std::string error;  // the error block's message, for a run that fails
    // More of the outcome, after the run.
    std::function<void(Peers&, const ZarnuRun&)> check;
  } cases[] = {
      // The admin API.
      {"an empty token",
       [](Peers& p) { p.gateway.Answer("/v1/tokens", Response::JSON(200, "{}")); },
       {"gateway", "token", "create", "ann@acme.test"},
       1,
       "Reading the answer of {gateway}/v1/tokens: it holds no token.",
       [](Peers&, const ZarnuRun& r) { EXPECT_EQ(r.out, "") << "a line was shown as the token"; }},
      {"a token listing without its tokens",
       [](Peers& p) { p.gateway.Answer("/v1/tokens", Response::JSON(200, R"({"count":2})")); },
       {"gateway", "token", "list", "acme.test"},
       1,
       "Reading the answer of {gateway}/v1/tokens: it holds no tokens.",
       nullptr},

      // Cloudflare's answers the deploy records.
      {"an empty Workers subdomain",
       [](Peers& p) {
         // Answer stands in for one call; later calls get the fixture's own answer again. Here it
         // hides the acme-co that Peers set.
         p.cf.Answer("GET", "accounts/acc1/workers/subdomain",
                     cloudflareResult(R"({"subdomain":""})"));
       },
       kAddCloudflare, 1,
       "Reading the account's Workers subdomain: Cloudflare's answer to GET {cf}/accounts/acc1/"
       "workers/subdomain: the subdomain is empty; run the same command again to finish it.",
       nullptr},
      {"a Workers subdomain that is no text",
       [](Peers& p) {
         // The right name inside a list: it must be refused as a wrong type and not unwrapped.
         p.cf.Answer("GET", "accounts/acc1/workers/subdomain",
                     cloudflareResult(R"({"subdomain":["acme-co"]})"));
       },
       kAddCloudflare, 1,
       "Reading the account's Workers subdomain: Cloudflare's answer to GET {cf}/accounts/acc1/"
       "workers/subdomain: the subdomain is not a text; run the same command again to finish it.",
       nullptr},
      // Read as an empty listing, it said the zone was not on the account.
      {"a zone listing of the wrong shape",
       [](Peers& p) {
         // The object is the very zone looked for, but not in a list. Unlike the subdomain rows,
         // the message has no hint to run the command again: the zone is looked up before any
         // change, which the check confirms.
         p.cf.Answer("GET", "zones",
                     cloudflareResult(R"({"id":"z1","name":"acme.test","account":{"id":"acc1"}})"));
       },
       kAddCloudflare, 1,
       "Listing Cloudflare zones: Cloudflare's answer to GET {cf}/zones: the result is not a list.",
       [](Peers& p, const ZarnuRun&) { EXPECT_THAT(cloudflareWrites(p.cf), IsEmpty()); }},

      // A match on a later page of each listing the deploy decides by.
      // A listing by name that matches loosely lists the other zone first.
      {"the zone on page 2",
       [](Peers& p) {
         // One zone to a page, and the other zone is added first. "xmail.test" ends in
         // "mail.test", so a loose filter returns it too; taking the first hit would deploy to
         // acc8. The run has to compare whole names and read on.
         p.cf.SetPageSize(1);
         p.cf.SetLooseZoneFilter(true);
         p.cf.AddZone({"z8", "xmail.test", "acc8"});
         p.cf.AddZone({"z9", "mail.test", "acc1"});
       },
       {"add", "gateway-cloudflare", "--remote", "--domain", "mail.test"},
       0,
       "",
       [](Peers& p, const ZarnuRun&) {
         EXPECT_TRUE(p.cf.Worker("acc1", "zarnu-mail-mail-test"));
         EXPECT_EQ(p.cf.SendingSubdomains("z9").size(), 1u);
       }},
      {"the DNS record on page 2",
       [](Peers& p) {
         // Both records are TXT at acme.test, so type and name do not tell them apart; the SPF
         // record is the second and thus on page 2.
         p.cf.SetPageSize(1);
         p.cf.AddRecord("z1", {"TXT", "acme.test", "google-site-verification=abc"});
         p.cf.AddRecord("z1", {"TXT", "acme.test", "v=spf1 include:_spf.sending.test ~all"});
       },
       kAddCloudflare, 0, "",
       [](Peers& p, const ZarnuRun& r) {
         EXPECT_THAT(r.out, Not(HasSubstr("DNS TXT acme.test\n")));
         // The two records from setUp and the two at cf-bounce that the deploy adds make 4. Had
         // the SPF record been missed, a fifth would be there.
         EXPECT_EQ(p.cf.Records("z1").size(), 4u) << "a record was added twice";
       }},
      {"the Email Sending subdomain on page 2",
       [](Peers& p) {
         // The subdomain of acme.test itself comes second. If it were missed, the deploy would add
         // a third.
         p.cf.SetPageSize(1);
         p.cf.AddSendingSubdomain("z1", {"news.acme.test", "tag-news"});
         p.cf.AddSendingSubdomain("z1", {"acme.test", "tag-acme"});
       },
       kAddCloudflare, 0, "",
       [](Peers& p, const ZarnuRun&) { EXPECT_EQ(p.cf.SendingSubdomains("z1").size(), 2u); }},
      {"the D1 database on page 2",
       [](Peers& p) {
         // The first database's name begins with the wanted one, so a match by prefix would stop
         // at page 1 with the wrong database.
         p.cf.SetPageSize(1);
         p.cf.AddD1("acc1", "zarnu-mail-acme-test-old");
         p.cf.AddD1("acc1", kAnswersWorker);
       },
       kAddCloudflare, 0, "",
       [](Peers& p, const ZarnuRun&) {
         // Fatal, because the next line indexes the second database. Its single query shows that
         // the deploy worked on the exact match and not on the "-old" one.
         ASSERT_EQ(p.cf.D1("acc1").size(), 2u) << "the database was made again";
         EXPECT_EQ(p.cf.D1("acc1")[1].queries.size(), 1u);
       }},
      // Routing rules come 50 to a page; the address's own rule is the 51st.
      {"the routing rule on page 2",
       [](Peers& p) {
         // Fifty rules for other addresses fill page 1.
         for (int i = 0; i < 50; ++i) {
           std::string address = "user" + std::to_string(i) + "@acme.test";
           p.cf.AddRoutingRule("z1",
                               {.name = "Drop " + address,
                                .matchers = {{.type = "literal", .field = "to", .value = address}},
                                .actions = {{.type = "drop"}}});
         }
         // The address and the Worker both fit what the deploy would set up, so the rule counts as
         // done: its line is still printed, but the total stays 51 and does not become 52.
         p.cf.AddRoutingRule(
             "z1", {.name = "Zarnu ann@acme.test",
                    .matchers = {{.type = "literal", .field = "to", .value = "ann@acme.test"}},
                    .actions = {{.type = "worker", .values = {kAnswersWorker}}}});
       },
       {"add", "gateway-cloudflare", "--remote", "--domain", "acme.test", "--addresses",
        "ann@acme.test"},
       0,
       "",
       [](Peers& p, const ZarnuRun& r) {
         EXPECT_THAT(r.out, HasSubstr("Email Routing to the Worker for ann@acme.test\n"));
         EXPECT_EQ(p.cf.RoutingRules("z1").size(), 51u) << "the rule was made again";
       }},
      {"the Resend domain on page 2",
       [](Peers& p) {
         // Twenty other domains come first, which puts acme.test, the 21st, on page 2.
         for (int i = 0; i < 20; ++i)
           p.resend.AddDomain({.name = "d" + std::to_string(i) + ".test"});
         p.resend.AddDomain({.name = "acme.test", .status = "verified", .receiving = "enabled"});
       },
       kAddResend, 0, "",
       [](Peers& p, const ZarnuRun& r) {
         // A 22nd domain would mean that acme.test was added again. The secret in the output shows
         // that the run went on to create the webhook.
         EXPECT_EQ(p.resend.Domains().size(), 21u);
         EXPECT_THAT(r.out, HasSubstr("RESEND_WEBHOOK_SECRET=whsec_"));
       }},
      {"the Resend webhook on page 2",
       [](Peers& p) {
         for (int i = 0; i < 20; ++i)
           p.resend.AddWebhook("https://o" + std::to_string(i) + ".test/w");
         p.resend.AddWebhook("https://gw.acme.test/webhooks/resend");
       },
       {"remove", "gateway-resend", "--domain", "acme.test", "--endpoint", "https://gw.acme.test"},
       0,
       "",
       [](Peers& p, const ZarnuRun& r) {
         EXPECT_THAT(r.out, HasSubstr("Deleted 1 Resend webhook(s) to https://gw.acme.test\n"));
         EXPECT_EQ(p.resend.Webhooks().size(), 20u);
       }},

      // Release files the release's sums do not vouch for.
      {"a wrangler.jsonc the sums do not list",
       [](Peers& p) { p.site.Unlist("gateway-cloudflare", "0.4.2", "wrangler.jsonc"); },
       kAddCloudflare, 1, "SHA256SUMS lists no wrangler.jsonc.",
       [](Peers& p, const ZarnuRun&) { EXPECT_THAT(cloudflareWrites(p.cf), IsEmpty()); }},
      {"a schema.sql the sums do not list",
       [](Peers& p) { p.site.Unlist("gateway-cloudflare", "0.4.2", "schema.sql"); }, kAddCloudflare,
       1, "SHA256SUMS lists no schema.sql.",
       [](Peers& p, const ZarnuRun&) { EXPECT_THAT(cloudflareWrites(p.cf), IsEmpty()); }},

      // Throttled calls.
      {"a 429 with Retry-After: 1 from Cloudflare",
       [](Peers& p) {
         // The first POST gets the 429 and the repeated one the fixture's own answer, hence two
         // requests but one database.
         p.cf.Answer("POST", "accounts/acc1/d1/database",
                     throttled(R"({"success":false,"errors":[{"code":971,"message":"Please wait )"
                               R"(and consider throttling your request speed"}],"result":null})"));
       },
       kAddCloudflare, 0, "",
       [](Peers& p, const ZarnuRun&) {
         EXPECT_EQ(count(p.cf.Requests(), "POST", "/client/v4/accounts/acc1/d1/database"), 2);
         EXPECT_EQ(p.cf.D1("acc1").size(), 1u);
       }},
      // Resend's calls are not tried again: the throttled one ends the run, which says how on.
      {"a 429 with Retry-After: 1 from Resend",
       [](Peers& p) {
         p.resend.Fail("POST", "/domains",
                       throttled(R"({"statusCode":429,"name":"rate_limit_exceeded","message":)"
                                 R"("Too many requests."})"));
       },
       kAddResend, 1, "Adding acme.test to Resend: Resend answered 429: Too many requests.",
       [](Peers& p, const ZarnuRun& r) {
         EXPECT_EQ(count(p.resend.Requests(), "POST", "/domains"), 1);
         EXPECT_EQ(r.out, "");
       }},
      {"a Resend webhook without its signing secret",
       [](Peers& p) {
         // A domain that is verified and receiving lets the run get as far as the webhook.
         p.resend.AddDomain({.name = "acme.test", .status = "verified", .receiving = "enabled"});
         // The 201 says that the webhook exists, yet the answer carries no secret. The run has to
         // fail and print neither a secret line nor the server entry, as the operator would store
         // an unusable value.
         p.resend.Fail("POST", "/webhooks",
                       Response::JSON(201, R"({"object":"webhook","id":"wh_9"})"));
       },
       kAddResend, 1,
       "Creating the Resend webhook: Resend's answer to POST https://api.resend.com/webhooks: the "
       "signing secret is missing; run the same command again to finish it.",
       [](Peers&, const ZarnuRun& r) {
         EXPECT_THAT(r.out, Not(HasSubstr("RESEND_WEBHOOK_SECRET")));
         EXPECT_THAT(r.out, Not(HasSubstr("ZARNU_RESEND_SERVERS")));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto peers = std::make_unique<Peers>();
    c.setUp(*peers);
    std::vector<std::string> args = c.args;
    if (args[0] == "gateway") {
      // The address is known only once the row's fixture is up, so the flags are added here, to a
      // copy of the row's words.
      args.insert(args.end(),
                  {"--endpoint", peers->gateway.server().URL(), "--admin-token", kAnswersAdmin});
    }
    // Only gateway-cloudflare rows get the Cloudflare token. TMPDIR points at the row's own
    // folder, so that leftovers can be seen below.
    ZarnuRun r =
        testutil::RunZarnu({.args = args,
                            .env = {std::string("CLOUDFLARE_API_TOKEN=") +
                                        (args[1] == "gateway-cloudflare" ? kAnswersToken : ""),
                                    std::string("RESEND_API_KEY=") + kResendKey,
                                    "TMPDIR=" + peers->tmp.path().string()}});
    EXPECT_EQ(r.exitStatus, c.exit) << r.out << r.err;
    if (c.exit != 0) {
      std::string want = c.error;
      for (auto [mark, value] : {std::pair{std::string("{gateway}"), peers->gateway.server().URL()},
                                 {std::string("{cf}"), peers->cf.BaseURL()}}) {
        // Replaces the first occurrence of a mark: "{cf}/zones" becomes the fixture's base address
        // followed by "/zones". A message without the mark stays as it is.
        if (auto at = want.find(mark); at != std::string::npos)
          want.replace(at, mark.size(), value);
      }
      EXPECT_EQ(testutil::BlockMessage(r.err), want);
      // Holds for each failing row: neither the admin token's heading nor a line to store the
      // server may be on stdout, since the operator would record it.
      EXPECT_THAT(r.out, Not(HasSubstr("API_TOKEN")));
      EXPECT_THAT(r.out, Not(HasSubstr("_SERVERS=")));
    }
    if (c.check) c.check(*peers, r);
    // Checked for failed runs as well as for those that succeed.
    EXPECT_TRUE(fs::is_empty(peers->tmp.path())) << "a temporary folder was left behind";
    EXPECT_THAT(peers->cf.Problems(), IsEmpty());
    EXPECT_THAT(peers->site.Problems(), IsEmpty());
    EXPECT_THAT(peers->resend.Problems(), IsEmpty());
  }
}

// The 500 meets the first run at the Worker's upload, after the database and the bucket. The
// second run gets the fixture's own answer to the same call and has to carry on from what the
// first left.
TEST_F(Answers, ARunThatStoppedHalfWaySaysSoAndTheNextFinishesIt) {
  Peers p;
  p.cf.Answer("PUT", "accounts/acc1/workers/scripts/" + std::string(kAnswersWorker),
              Response::JSON(500, R"({"success":false,"errors":[{"code":10013,"message":"An )"
                                  R"(unknown error has occurred"}],"result":null})"));
  auto run = [&] {
    return testutil::RunZarnu({.args = kAddCloudflare,
                               .env = {std::string("CLOUDFLARE_API_TOKEN=") + kAnswersToken,
                                       "TMPDIR=" + p.tmp.path().string()}});
  };
  ZarnuRun first = run();
  EXPECT_EQ(first.exitStatus, 1);
  EXPECT_EQ(testutil::BlockMessage(first.err),
            "Uploading the Worker zarnu-mail-acme-test: PUT " + p.cf.BaseURL() +
                "/accounts/acc1/workers/scripts/zarnu-mail-acme-test: HTTP 500: An unknown error "
                "has occurred (10013); run the same command again to finish it.");
  ZarnuRun second = run();
  ASSERT_EQ(second.exitStatus, 0) << second.err;
  EXPECT_THAT(second.out, HasSubstr("ZARNU_CLOUDFLARE_SERVERS=["));
  // One of each shows that the second run took over what was there and did not make it again. No
  // routing rule is expected because the command names no addresses.
  EXPECT_EQ(p.cf.D1("acc1").size(), 1u);
  EXPECT_EQ(p.cf.Buckets("acc1").size(), 1u);
  EXPECT_EQ(p.cf.RoutingRules("z1").size(), 0u);
  EXPECT_EQ(p.cf.SendingSubdomains("z1").size(), 1u);
  EXPECT_THAT(p.cf.Problems(), IsEmpty());
}

// The fixture knows no zone gone.test, so nothing can be looked up or deleted. The run still ends
// with 0 and derives the names from the domain: gone.test gives zarnu-mail-gone-test, and the
// bucket adds "-raw".
TEST_F(Answers, ARemovalWhoseZoneIsGoneNamesWhatMayBeLeftAndWhere) {
  Peers p;
  ZarnuRun r = testutil::RunZarnu(
      {.args = {"remove", "gateway-cloudflare", "--remote", "--domain", "gone.test", "--purge"},
       .env = {std::string("CLOUDFLARE_API_TOKEN=") + kAnswersToken}});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out,
            "\x1b[33m! \x1b[0mno zone for gone.test is on this Cloudflare account: the Worker "
            "zarnu-mail-gone-test, the D1 database zarnu-mail-gone-test and the R2 bucket "
            "zarnu-mail-gone-test-raw could not be checked; delete them in the Cloudflare "
            "dashboard of the account that held gone.test if they are still there\n"
            "Remove the server zarnu-cloudflare-gone-test from Dashboard → System, or drop it "
            "from ZARNU_CLOUDFLARE_SERVERS.\n");
  // Even with --purge, nothing is deleted by a derived name alone.
  EXPECT_THAT(cloudflareWrites(p.cf), IsEmpty());
}

}  // namespace
}  // namespace zarnu::cmd
