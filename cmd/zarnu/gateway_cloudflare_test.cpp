// add gateway-cloudflare --remote and remove gateway-cloudflare --remote, run as the binary
// away from a server against the Cloudflare fixture and a local release site.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/text.h"
#include "internal/testutil/binary_fixture.h"
#include "internal/testutil/cloudflare_fixture.h"
#include "internal/testutil/release_fixture.h"
#include "internal/testutil/testutil.h"

namespace zarnu::cmd {
namespace {

namespace fs = std::filesystem;
using ::testing::IsEmpty;
using testutil::CloudflareFixture;
using testutil::ZarnuRun;

constexpr const char* kToken = "cf-test-token-remote";
constexpr const char* kName = "zarnu-mail-acme-test";
const std::string kEndpoint = "https://zarnu-mail-acme-test.acme-co.workers.dev";
const std::string kEntry = R"({"domain":"acme.test","endpoint":")" + kEndpoint +
                           R"(","id":"zarnu-cloudflare-acme-test","name":"acme.test"})";

std::string done(const std::string& line) { return "\x1b[32m✓ \x1b[0m" + line + "\n"; }

class RemoteCloudflare : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testutil::NeedRoot()) GTEST_SKIP();
    cf_.AddToken(kToken);
    cf_.AddZone({"z1", "acme.test", "acc1"});
    cf_.SetWorkersSubdomain("acc1", "acme-co");
    site_.SetLatest("gateway-cloudflare", "0.4.2");
    site_.PublishCloudflare("0.4.2");
  }
  void TearDown() override {
    EXPECT_THAT(cf_.Problems(), IsEmpty());
    EXPECT_THAT(site_.Problems(), IsEmpty());
  }

  // zarnu <args> on a machine without an install, with the token in the environment and a
  // temporary folder of the test's own.
  ZarnuRun run(const std::vector<std::string>& args) {
    ZarnuRun r = testutil::RunZarnu(
        {.args = args,
         .env = {std::string("CLOUDFLARE_API_TOKEN=") + kToken, "TMPDIR=" + tmp_.path().string()}});
    EXPECT_TRUE(fs::is_empty(tmp_.path())) << "a temporary folder was left behind";
    return r;
  }

  CloudflareFixture cf_;
  testutil::ReleaseFixture site_;
  testutil::TempDir tmp_;
};

TEST_F(RemoteCloudflare, AddPrintsTheTokenAndTheEntryAndRemoveTakesTheGatewayAway) {
  ZarnuRun first = run({"add", "gateway-cloudflare", "--remote", "--domain", " Acme.TEST. ",
                        "--addresses", "a@acme.test"});
  ASSERT_EQ(first.exitStatus, 0) << first.err;
  // The admin token is new on every run: read it from its line.
  auto lines = base::Split(first.out, "\n");
  auto at = std::find(lines.begin(), lines.end(),
                      "The gateway's admin token (API_TOKEN), shown once; zarnu gateway token "
                      "needs it:");
  ASSERT_NE(at, lines.end()) << first.out;
  std::string token = std::string(base::TrimSpace(*(at + 1)));
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(
      first.out,
      "Needs: the domain's zone on this Cloudflare account, Workers Paid (Email Sending to "
      "any recipient), and Email Sending, which is in beta.\n" +
          done("Downloaded the gateway for 0.4.2") + done("D1 database " + std::string(kName)) +
          done("R2 bucket zarnu-mail-acme-test-raw") + done("Worker " + kEndpoint) +
          done("Email Routing to the Worker") + done("DNS TXT acme.test") +
          done("DNS MX cf-bounce.acme.test") + done("DNS TXT cf-bounce._domainkey.acme.test") +
          done("Email Sending for acme.test") +
          "\nThe gateway's admin token (API_TOKEN), shown once; zarnu gateway token needs "
          "it:\n  " +
          token +
          "\n\nAdd this server under Dashboard → System, or store it with zarnu config set "
          "--env-file:\n  " +
          kEntry + "\n  ZARNU_CLOUDFLARE_SERVERS=[" + kEntry + "]\n");
  ASSERT_EQ(cf_.RoutingRules("z1").size(), 1u);
  ASSERT_TRUE(cf_.Worker("acc1", kName));
  EXPECT_NE(cf_.Worker("acc1", kName)->metadata.find(token), std::string::npos);

  ZarnuRun second = run({"add", "gateway-cloudflare", "--remote", "--domain", "acme.test",
                         "--addresses", "A@acme.test"});
  ASSERT_EQ(second.exitStatus, 0) << second.err;
  EXPECT_EQ(second.out.find(token), std::string::npos) << "the admin token was not made anew";
  EXPECT_EQ(cf_.RoutingRules("z1").size(), 1u);

  ZarnuRun removed =
      run({"remove", "gateway-cloudflare", "--remote", "--domain", "acme.test", "--purge"});
  ASSERT_EQ(removed.exitStatus, 0) << removed.err;
  EXPECT_EQ(removed.out,
            done("Deleted the routing rule Zarnu a@acme.test") +
                done("Deleted the Worker " + std::string(kName)) +
                done("Deleted the D1 database " + std::string(kName)) +
                done("Deleted the R2 bucket zarnu-mail-acme-test-raw") +
                "Remove the server zarnu-cloudflare-acme-test from Dashboard → System, or drop it "
                "from ZARNU_CLOUDFLARE_SERVERS.\n");
  EXPECT_THAT(cf_.RoutingRules("z1"), IsEmpty());
  EXPECT_FALSE(cf_.Worker("acc1", kName));
  EXPECT_THAT(cf_.D1("acc1"), IsEmpty());
  EXPECT_THAT(cf_.Buckets("acc1"), IsEmpty());
}

TEST_F(RemoteCloudflare, FailuresNameTheCauseAndLeaveNoFolder) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string error;
    bool asksCloudflare;
  } cases[] = {
      {"no domain", {"add", "gateway-cloudflare", "--remote"}, "Pass --domain example.com.", false},
      {"a line in the domain",
       {"add", "gateway-cloudflare", "--remote", "--domain", "acme.test\nX=1"},
       "--domain \"acme.test\\nX=1\" is not a domain name such as example.com.",
       false},
      {"remove without a domain",
       {"remove", "gateway-cloudflare", "--remote"},
       "Pass --domain example.com.",
       false},
      {"a release that is not published",
       {"add", "gateway-cloudflare", "--remote", "--domain", "acme.test", "--version", "9.9.9"},
       "GET " + site_.server().URL("/releases") +
           "/gateway-cloudflare/v9.9.9/SHA256SUMS: HTTP 404.",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = cf_.Requests().size();
    ZarnuRun r = run(c.args);
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(testutil::BlockMessage(r.err), c.error);
    EXPECT_EQ(cf_.Requests().size() > before, c.asksCloudflare);
  }
  EXPECT_THAT(cf_.D1("acc1"), IsEmpty());
}

}  // namespace
}  // namespace zarnu::cmd
