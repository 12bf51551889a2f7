/*
 * Runs the Resend client against a fixture that stores domains and webhooks, records the requests
 * it gets and answers chosen ones with a prepared response. A test fills the fixture directly,
 * calls the client, then checks both the returned value and the traffic, down to the order of
 * calls and the text of bodies. Requests pile up over a test, so later counts include earlier
 * calls. Errors are compared as whole texts, which pins the prefixes the client puts before the
 * API's own message. The last test stands apart and reads the key from the environment.
 */
#include "internal/resend/resend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/settings/settings.h"
#include "internal/testutil/resend_fixture.h"
#include "internal/testutil/testutil.h"

namespace zarnu::resend {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testutil::HTTPFixture;
using testutil::ResendFixture;

constexpr const char* kKey = "re_test_key";

class ResendAPI : public ::testing::Test {
 protected:
  // Declared before the client, so it is constructed first and destroyed last. New receives only
  // the key and nothing that points at this fixture.
  ResendFixture api_{kKey};
  Client client_ = New(secrets::Secret(kKey));
  Context ctx_ = Context::Background();

  // method and path of every request that reached the API.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    for (const auto& r : api_.Requests()) out.push_back(r.method + " " + r.path);
    return out;
  }
  // Problems the fixture noted fail the test here, even when its own expectations held.
  void TearDown() override { EXPECT_THAT(api_.Problems(), IsEmpty()); }
};

TEST_F(ResendAPI, SendsTheThreeHeadersOnEveryRequest) {
  // AddDomain writes straight into the fixture's store and is no request, so the list checked
  // below holds just the calls of Verify and Domain.
  std::string id = api_.AddDomain({.name = "acme.test"});
  ASSERT_TRUE(client_.Verify(ctx_, id));
  ASSERT_TRUE(client_.Domain(ctx_, id));
  auto reqs = api_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_TRUE(r.HasBearer(kKey));
    EXPECT_EQ(r.Header("Content-Type"), "application/json") << "also without a body";
    EXPECT_EQ(r.Header("User-Agent"), "zarnu/" + settings::Version());
    EXPECT_EQ(r.tls_server_name, "api.resend.com");
    EXPECT_EQ(r.body, "");
  }
}

TEST_F(ResendAPI, RefusalsCarryTheStatusAndMessage) {
  // A client without a key still sends its request and leaves the refusal to the API. Both 401 and
  // 403 gain the hint about full access, while the 500 further down is reported without it.
  auto none = New(secrets::Secret()).Domains(ctx_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "the Resend key cannot list domains; create a key with full access: Resend answered "
            "401: Missing API key in the authorization header");
  // An assertion rather than an expectation, because the next line dereferences the pointer.
  ASSERT_NE(none.error().Find<APIError>(), nullptr);
  EXPECT_EQ(none.error().Find<APIError>()->Status, 401);

  auto unknown = New(secrets::Secret("re_other")).Domains(ctx_);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(),
            "the Resend key cannot list domains; create a key with full access: Resend answered "
            "403: API key is invalid");
  EXPECT_EQ(unknown.error().Find<APIError>()->Status, 403);

  api_.Fail("GET", "/domains", HTTPFixture::Response::JSON(500, R"({"message":"boom"})"));
  auto failed = client_.Domains(ctx_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Resend answered 500: boom");

  // A body that is not JSON yields an empty message. The status is still reported, and the text
  // ends in the colon and blank that come before the message.
  api_.Fail("GET", "/domains", HTTPFixture::Response::Text(502, "<html>bad gateway</html>"));
  auto html = client_.Domains(ctx_);
  ASSERT_FALSE(html);
  EXPECT_EQ(html.error().message(), "Resend answered 502: ");
  EXPECT_EQ(html.error().Find<APIError>()->Message, "");
}

TEST_F(ResendAPI, EnsureDomainTurnsOnReceivingOfAListedDomain) {
  // The stored name differs from the requested one in case only, so finding it shows that names
  // are matched without regard to case. The region asked for below also differs from the stored
  // one.
  std::string id = api_.AddDomain({.name = "ACME.test", .status = "verified"});
  auto d = client_.EnsureDomain(ctx_, "acme.test", "eu-west-1");
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->ID, id);
  EXPECT_EQ(d->Capabilities.Receiving, "enabled") << "the domain fetched after the change";
  EXPECT_EQ(d->Capabilities.Sending, "enabled");
  EXPECT_EQ(d->Region, "us-east-1") << "the region of a listed domain is not changed";
  ASSERT_EQ(d->Records.size(), 2u);
  EXPECT_EQ(d->Records[0].Record, "SPF");
  EXPECT_EQ(d->Records[0].Type, "MX");
  EXPECT_EQ(d->Records[0].TTL, "Auto");
  EXPECT_EQ(d->Records[0].Priority, 10);
  EXPECT_EQ(d->Records[1].Priority, 0);
  // The order is list, fetch, change, fetch. The first fetch shows that receiving is off, and the
  // second supplies the domain that is returned, so the caller sees the state after the change.
  EXPECT_THAT(calls(), ElementsAre("GET /domains", "GET /domains/" + id, "PATCH /domains/" + id,
                                   "GET /domains/" + id));
  // Index 2 is the PATCH. It names receiving alone and leaves sending out of the change.
  EXPECT_EQ(api_.Requests()[2].body, R"({"capabilities":{"receiving":"enabled"}})");

  // Now receiving: one list and one fetch, no change.
  auto again = client_.EnsureDomain(ctx_, "acme.test", "eu-west-1");
  ASSERT_TRUE(again) << again.error().message();
  // Four requests from the first call plus two from this one.
  EXPECT_EQ(calls().size(), 6u);
}

TEST_F(ResendAPI, EnsureDomainAddsAMissingDomain) {
  // A domain of another name makes the list non-empty, so the POST shows that the names were
  // compared.
  api_.AddDomain({.name = "other.test"});
  auto d = client_.EnsureDomain(ctx_, "acme.test", "sa-east-1");
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->Name, "acme.test");
  EXPECT_EQ(d->Region, "sa-east-1");
  EXPECT_EQ(d->Capabilities.Receiving, "enabled");
  EXPECT_THAT(calls(), ElementsAre("GET /domains", "POST /domains", "GET /domains/" + d->ID));
  // The body is compared as text, so the order of the keys matters as well as their values.
  EXPECT_EQ(api_.Requests()[1].body,
            R"({"capabilities":{"receiving":"enabled","sending":"enabled"},"name":"acme.test",)"
            R"("region":"sa-east-1"})");

  api_.Fail("POST", "/domains", HTTPFixture::Response::JSON(422, R"({"message":"bad region"})"));
  auto bad = client_.EnsureDomain(ctx_, "new.test", "xx");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "adding new.test to Resend: Resend answered 422: bad region");

  // This domain is listed with receiving off, so the call gets as far as the PATCH. The path given
  // to Fail ends in a slash and covers the request that has an id after it.
  std::string off = api_.AddDomain({.name = "off.test"});
  api_.Fail("PATCH", "/domains/", HTTPFixture::Response::JSON(403, R"({"message":"no"})"));
  auto patch = client_.EnsureDomain(ctx_, "off.test", "us-east-1");
  ASSERT_FALSE(patch);
  EXPECT_EQ(patch.error().message(), "turning on receiving for off.test: Resend answered 403: no");
}

TEST_F(ResendAPI, AnAnswerThatDoesNotDecodeFails) {
  api_.Fail("GET", "/domains", HTTPFixture::Response::JSON(200, R"({"data":[{"id":7}]})"));
  auto listed = client_.Domains(ctx_);
  EXPECT_TRUE(listed) << "a number where a text belongs is written out";
  // Here data is an object instead of a list. That is refused, unlike the number in place of a
  // text above.
  api_.Fail("GET", "/domains", HTTPFixture::Response::JSON(200, R"({"data":{"id":"x"}})"));
  EXPECT_FALSE(client_.Domains(ctx_));
  api_.Fail("GET", "/domains", HTTPFixture::Response::JSON(200, "not json"));
  EXPECT_FALSE(client_.Domains(ctx_));
}

TEST_F(ResendAPI, WaitVerifiedFetchesOnceWhenVerified) {
  std::string id = api_.AddDomain({.name = "acme.test", .status = "verified"});
  base::FakeClock clock;
  // The fake clock shows whether the client waited. An unchanged time means the first fetch
  // settled the matter.
  auto start = clock.Now();
  auto [d, err] =
      client_.WaitVerified(ctx_, id, std::chrono::seconds(15), std::chrono::minutes(10), clock);
  EXPECT_FALSE(err);
  EXPECT_EQ(d.Status, "verified");
  EXPECT_EQ(clock.Now(), start);
  EXPECT_EQ(api_.Requests().size(), 1u);
}

TEST_F(ResendAPI, WaitVerifiedGivesUpWithTheLastDomain) {
  std::string id = api_.AddDomain({.name = "acme.test", .status = "pending"});
  base::FakeClock clock;
  auto start = clock.Now();
  auto [d, err] =
      client_.WaitVerified(ctx_, id, std::chrono::seconds(15), std::chrono::minutes(10), clock);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "acme.test is pending");
  EXPECT_EQ(d.Records.size(), 2u) << "the records still pending come with the error";
  // The wait must run past ten minutes, but by no more than one interval. In steps of 15 seconds,
  // 600 is not yet past the limit and 615 is the one multiple that fits.
  EXPECT_GT(clock.Now() - start, std::chrono::minutes(10));
  EXPECT_LE(clock.Now() - start, std::chrono::minutes(10) + std::chrono::seconds(15));

  // A failed fetch ends the wait with the API's own error, and the domain that comes with it is
  // empty.
  auto [gone, failed] = client_.WaitVerified(ctx_, "dom_missing", std::chrono::seconds(15),
                                             std::chrono::minutes(10), clock);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->message(), "Resend answered 404: Domain not found");
  EXPECT_EQ(gone.ID, "");
}

TEST_F(ResendAPI, WebhooksAreMadeAndDeletedByEndpoint) {
  auto made = client_.CreateWebhook(ctx_, "https://resend.acme.test/webhooks/resend");
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_FALSE(made->ID.empty());
  EXPECT_EQ(made->SigningSecret.Reveal(), "whsec_" + made->ID);
  EXPECT_EQ(
      api_.Requests()[0].body,
      R"({"endpoint":"https://resend.acme.test/webhooks/resend","events":["email.received"]})");

  // The three endpoints differ from the one deleted below in trailing slashes or in case. Trailing
  // slashes are ignored, so those with none and with two both match the target with one, which
  // gives a count of 2. Case is compared exactly, so the GW.test endpoint stays.
  api_.AddWebhook("http://gw.test/webhooks/resend");
  api_.AddWebhook("http://GW.test/webhooks/resend");
  api_.AddWebhook("http://gw.test/webhooks/resend//");
  auto [count, err] = client_.DeleteWebhooksTo(ctx_, "http://gw.test/webhooks/resend/");
  EXPECT_FALSE(err);
  EXPECT_EQ(count, 2);
  std::vector<std::string> left;
  for (const auto& w : api_.Webhooks()) left.push_back(w.endpoint);
  EXPECT_THAT(left, ElementsAre("https://resend.acme.test/webhooks/resend",
                                "http://GW.test/webhooks/resend"));

  EXPECT_TRUE(client_.DeleteWebhook(ctx_, "wh_gone")) << "a webhook that is gone counts as deleted";
  api_.Fail("DELETE", "/webhooks/", HTTPFixture::Response::JSON(500, R"({"message":"down"})"));
  auto failed = client_.DeleteWebhook(ctx_, made->ID);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Resend answered 500: down");
}

TEST_F(ResendAPI, ListsAreReadOverEveryPage) {
  std::string last;
  // Twenty domains fill the first page, which puts the one added next on the second. After the
  // loop, last holds the id of the twentieth, the cursor expected in the second request.
  for (int i = 0; i < 20; ++i) last = api_.AddDomain({.name = "d" + std::to_string(i) + ".test"});
  std::string id = api_.AddDomain({.name = "acme.test", .receiving = "enabled"});
  auto d = client_.EnsureDomain(ctx_, "ACME.test", "us-east-1");
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->ID, id) << "the domain on the second page was not found";
  EXPECT_THAT(calls(), ElementsAre("GET /domains", "GET /domains", "GET /domains/" + id));
  EXPECT_EQ(api_.Requests()[1].query, "after=" + last);
  // Still 21 domains, so the match on the second page kept the client from adding a duplicate.
  EXPECT_EQ(api_.Domains().size(), 21u);

  for (int i = 0; i < 20; ++i) api_.AddWebhook("https://other" + std::to_string(i) + ".test/w");
  api_.AddWebhook("https://gw.test/webhooks/resend");
  auto [count, err] = client_.DeleteWebhooksTo(ctx_, "https://gw.test/webhooks/resend");
  // The streamed message is evaluated only when the expectation fails, so the missing error is not
  // dereferenced on success.
  EXPECT_FALSE(err) << err->message();
  EXPECT_EQ(count, 1) << "the webhook on the second page was left";
  EXPECT_EQ(api_.Webhooks().size(), 20u);
}

TEST_F(ResendAPI, AnAnswerWithoutWhatIsRecordedFails) {
  const std::string api = "Resend's answer to ";
  // The answers have a success status, so the failure comes from reading the body. The expected
  // text names the method, the address and the missing or wrong field.
  struct Case {
    std::string name, method, path;
    HTTPFixture::Response answer;
    std::string error;
  } cases[] = {
      // Stored, an empty secret leaves the gateway unable to check a single delivery.
      {"a webhook without its secret", "POST", "/webhooks",
       HTTPFixture::Response::JSON(201, R"({"object":"webhook","id":"wh_1"})"),
       api + "POST https://api.resend.com/webhooks: the signing secret is missing"},
      {"a webhook with an empty secret", "POST", "/webhooks",
       HTTPFixture::Response::JSON(201, R"({"id":"wh_1","signing_secret":""})"),
       api + "POST https://api.resend.com/webhooks: the signing secret is empty"},
      {"a webhook without its id", "POST", "/webhooks",
       HTTPFixture::Response::JSON(201, R"({"signing_secret":"whsec_1"})"),
       api + "POST https://api.resend.com/webhooks: the webhook's id is missing"},
      {"a new domain without its id", "POST", "/domains",
       HTTPFixture::Response::JSON(201, R"({"object":"domain","name":"acme.test"})"),
       "adding acme.test to Resend: " + api +
           "POST https://api.resend.com/domains: the id of the new domain is missing"},
      {"a list that cannot say whether more follow", "GET", "/domains",
       HTTPFixture::Response::JSON(200, R"({"data":[{"id":"d1","name":"x.test"}],"has_more":1})"),
       api + "GET https://api.resend.com/domains: has_more is not true or false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api_.Fail(c.method, c.path, c.answer);
    std::string error;
    // The path picks the client call that sends the request. For domains, EnsureDomain covers both
    // cases: it lists first and posts only when the name is not found.
    if (c.path == "/webhooks") {
      auto made = client_.CreateWebhook(ctx_, "https://gw.test/webhooks/resend");
      ASSERT_FALSE(made);
      error = made.error().message();
    } else {
      auto d = client_.EnsureDomain(ctx_, "acme.test", "us-east-1");
      ASSERT_FALSE(d);
      error = d.error().message();
    }
    EXPECT_EQ(error, c.error);
  }

  std::string id = api_.AddDomain({.name = "acme.test"});
  api_.Fail("GET", "/domains/", HTTPFixture::Response::JSON(200, R"({"object":"domain"})"));
  auto fetched = client_.Domain(ctx_, id);
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().message(),
            api + "GET https://api.resend.com/domains/" + id + ": the id is missing");
}

TEST(KeyFromEnv, TrimsTheVariable) {
  {
    // The inner block ends this override before the next one for the same variable begins.
    testutil::ScopedEnv key("RESEND_API_KEY", "  re_abc \n");
    EXPECT_EQ(KeyFromEnv().Reveal(), "re_abc");
  }
  // An unset variable gives an empty key and no error.
  testutil::ScopedEnv unset("RESEND_API_KEY", nullptr);
  EXPECT_TRUE(KeyFromEnv().empty());
}

}  // namespace
}  // namespace zarnu::resend
