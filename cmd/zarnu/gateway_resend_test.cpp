// add gateway-resend --endpoint and remove gateway-resend --endpoint, run as the binary away from
// a server against the Resend fixture at https://api.resend.com.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/zarnu/printed_testing.h"
#include "internal/base/text.h"
#include "internal/testutil/binary_fixture.h"
#include "internal/testutil/resend_fixture.h"
#include "internal/testutil/testutil.h"

namespace zarnu::cmd {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testutil::ZarnuRun;

// The tests judge a run by two things: the text it printed and the webhooks the Resend fixture
// holds afterwards. The gateway's settings are printed, so the add test picks the token out of the
// output and then checks the text around it. It runs add twice to show that the webhook is
// replaced; the other tests show that remove spares other endpoints and that bad arguments end
// before a request is sent.
constexpr const char* kKey = "re_remote_key";

class RemoteResend : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testutil::NeedRoot()) GTEST_SKIP();
  }
  void TearDown() override { EXPECT_THAT(resend_.Problems(), IsEmpty()); }

  ZarnuRun run(const std::vector<std::string>& args, const std::string& key = kKey) {
    return testutil::RunZarnu(
        {.args = args, .env = {"RESEND_API_KEY=" + key, "CLOUDFLARE_API_TOKEN="}});
  }
  // Keeps the order in which the fixture lists its webhooks, which the ElementsAre checks depend
  // on: a webhook created by a run is expected last.
  std::vector<std::string> endpoints() {
    std::vector<std::string> out;
    for (const auto& w : resend_.Webhooks()) out.push_back(w.endpoint);
    return out;
  }

  testutil::ResendFixture resend_{kKey};
};

TEST_F(RemoteResend, AddReplacesEarlierWebhooksAndPrintsWhatTheGatewayNeeds) {
  // This one has the very address the new webhook will get, so add must replace it; the next, on
  // another host, must survive.
  resend_.AddWebhook("http://gw.test/webhooks/resend");
  resend_.AddWebhook("https://other.test/webhooks/resend");
  ZarnuRun added = run({"add", "gateway-resend", "--domain", "Acme.Test.", "--endpoint",
                        "http://gw.test/", "--host", "ignored.acme.test"});
  ASSERT_EQ(added.exitStatus, 0) << added.err;
  EXPECT_THAT(endpoints(),
              ElementsAre("https://other.test/webhooks/resend", "http://gw.test/webhooks/resend"));
  // A copy, because the second run deletes this webhook and its id is still needed for comparison.
  const auto webhook = resend_.Webhooks().back();

  auto lines = base::Split(added.out, "\n");
  auto at = std::find(lines.begin(), lines.end(), "  MAIL_DOMAIN=acme.test");
  ASSERT_NE(at, lines.end()) << added.out;
  // The token is new in each run, so it is cut from the line after MAIL_DOMAIN. Its prefix is
  // checked by the comparison of the whole block below.
  std::string token = (at + 1)->substr(std::string("  API_TOKEN=").size());
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  const std::string entry =
      R"({"domain":"acme.test","endpoint":"http://gw.test","id":"zarnu-resend-acme-test",)"
      R"("name":"acme.test"})";
  EXPECT_THAT(added.out, HasSubstr(done("Resend domain acme.test")));
  EXPECT_THAT(added.out, HasSubstr("Add these DNS records at your DNS provider:\n"
                                   "  MX    send → 10 feedback-smtp.us-east-1.amazonses.com\n"));
  // One unbroken piece of text, so the order of the lines counts too. The signing secret comes
  // from the fixture, which ties the printed value to the webhook just made.
  EXPECT_THAT(added.out,
              HasSubstr(done("Resend verified acme.test") +
                        done("Deleted 1 earlier Resend webhook(s) to "
                             "http://gw.test/webhooks/resend") +
                        "\nSet these on the gateway at http://gw.test:\n"
                        "  MAIL_DOMAIN=acme.test\n"
                        "  API_TOKEN=" +
                        token + "\n  RESEND_API_KEY=" + kKey +
                        "\n  RESEND_WEBHOOK_SECRET=" + webhook.signing_secret +
                        "\n\nAdd this server under Dashboard → System, or store it with zarnu "
                        "config set --env-file:\n  " +
                        entry + "\n  ZARNU_RESEND_SERVERS=[" + entry + "]\n"));

  // Again: the webhook of the first run goes, a fresh admin token comes.
  ZarnuRun again =
      run({"add", "gateway-resend", "--domain", "acme.test", "--endpoint", "http://gw.test"});
  ASSERT_EQ(again.exitStatus, 0) << again.err;
  EXPECT_THAT(endpoints(),
              ElementsAre("https://other.test/webhooks/resend", "http://gw.test/webhooks/resend"));
  // The endpoint list looks the same after both runs; the id is what shows that the webhook was
  // made anew.
  EXPECT_NE(resend_.Webhooks().back().id, webhook.id);
  EXPECT_THAT(again.out, Not(HasSubstr(token)));
}

TEST_F(RemoteResend, RemoveDeletesTheWebhooksToTheEndpoint) {
  resend_.AddWebhook("http://gw.test/webhooks/resend");
  resend_.AddWebhook("https://other.test/webhooks/resend");
  ZarnuRun removed =
      run({"remove", "gateway-resend", "--domain", "acme.test", "--endpoint", "http://gw.test/"});
  ASSERT_EQ(removed.exitStatus, 0) << removed.err;
  EXPECT_EQ(removed.out, done("Deleted 1 Resend webhook(s) to http://gw.test/") +
                             "Remove the server zarnu-resend-acme-test from Dashboard → System, "
                             "or drop it from ZARNU_RESEND_SERVERS.\n");
  EXPECT_THAT(endpoints(), ElementsAre("https://other.test/webhooks/resend"));
  EXPECT_TRUE(resend_.Domains().empty()) << "the Resend domain is not touched";
}

TEST_F(RemoteResend, RefusesBeforeCallingResend) {
  ZarnuRun noDomain = run({"add", "gateway-resend", "--endpoint", "http://gw.test"});
  EXPECT_NE(noDomain.exitStatus, 0);
  EXPECT_THAT(noDomain.err, HasSubstr("Pass --domain example.com."));
  ZarnuRun noKey = run(
      {"remove", "gateway-resend", "--domain", "acme.test", "--endpoint", "http://gw.test"}, "");
  EXPECT_NE(noKey.exitStatus, 0);
  EXPECT_THAT(noKey.err, HasSubstr("no terminal"));
  // Region names are compared with their case: EU-WEST-1 is refused although eu-west-1 is in the
  // list.
  ZarnuRun region = run({"add", "gateway-resend", "--domain", "acme.test", "--endpoint",
                         "http://gw.test", "--region", "EU-WEST-1"});
  EXPECT_NE(region.exitStatus, 0);
  EXPECT_THAT(region.err,
              HasSubstr("--region takes us-east-1, eu-west-1, sa-east-1, ap-northeast-1"));
  // Checked once after the three runs, so a request from any one of them fails it.
  EXPECT_THAT(resend_.Requests(), IsEmpty());
}

}  // namespace
}  // namespace zarnu::cmd
