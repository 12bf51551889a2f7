#include "internal/components/gateways.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "internal/testutil/cloudflare_fixture.h"
#include "internal/testutil/pty_fixture.h"
#include "internal/ui/ui.h"

namespace zarnu::components {
namespace {

using ::testing::IsEmpty;
using testutil::CloudflareFixture;
using testutil::HTTPFixture;

constexpr const char* kToken = "cf-test-token-components";

// The ui package's output captured, no terminal on its streams unless a test gives it one.
class GatewaysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("CLOUDFLARE_API_TOKEN");
    ::setenv("TERM", "xterm", 1);
    ASSERT_EQ(::pipe(pipe_), 0);
    ui::SetStreams(ui::Streams{&out_, pipe_[0], pipe_[1], pipe_[1]});
    cf_.AddToken(kToken);
    cf_.AddToken("cf-expired", "expired");
    cf_.AddZone({"z1", "acme.test", "acc1"});
  }
  void TearDown() override {
    ui::SetStreams(ui::Streams{});
    ::close(pipe_[0]);
    ::close(pipe_[1]);
    ::unsetenv("CLOUDFLARE_API_TOKEN");
    EXPECT_THAT(cf_.Problems(), IsEmpty());
  }
  void setToken(const char* token) { ::setenv("CLOUDFLARE_API_TOKEN", token, 1); }

  CloudflareFixture cf_;
  std::ostringstream out_;
  int pipe_[2] = {-1, -1};
};

TEST_F(GatewaysTest, CloudflareClientTakesTheEnvironmentsTokenWithoutAsking) {
  setToken(kToken);
  for (AskToken ask : {AskToken::No, AskToken::Yes}) {
    auto c = cloudflareClient(Context::Background(), ask);
    ASSERT_TRUE(c.ok()) << c.error().message();
    EXPECT_TRUE(c->has_value());
  }
  // A refused token is an error, never a question.
  setToken("cf-expired");
  for (AskToken ask : {AskToken::No, AskToken::Yes}) {
    auto c = cloudflareClient(Context::Background(), ask);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().message(), "the Cloudflare API token is expired");
  }
  EXPECT_EQ(out_.str(), "");
}

TEST_F(GatewaysTest, CloudflareClientWithoutATokenAsksOnlyWhenAllowed) {
  auto none = cloudflareClient(Context::Background(), AskToken::No);
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_FALSE(none->has_value());

  auto asked = cloudflareClient(Context::Background(), AskToken::Yes);
  ASSERT_FALSE(asked.ok());
  EXPECT_EQ(asked.error().message(),
            "CLOUDFLARE_API_TOKEN is not set: this needs an answer and there is no terminal to "
            "ask on");
  EXPECT_TRUE(asked.error().Is(ui::ErrNoTerminal));
  EXPECT_THAT(cf_.Requests(), IsEmpty());
}

TEST_F(GatewaysTest, CloudflareClientAsksForTheTokenOnATerminal) {
  testutil::Pty pty(200);
  ui::SetStreams(ui::Streams{&out_, pty.fd(), pty.fd(), pty.fd()});
  pty.Type(std::string("  ") + kToken + "  \r");
  auto c = cloudflareClient(Context::Background(), AskToken::Yes);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_TRUE(c->has_value());
  std::string shown = testutil::StripEscapes(pty.Close());
  EXPECT_NE(shown.find("Cloudflare API token"), std::string::npos);
  EXPECT_NE(shown.find("Needs Account → Workers Scripts Edit, D1 Edit, Workers R2 Storage Edit; "
                       "Zone → Email Routing Edit, DNS Edit, Zone Read. Set CLOUDFLARE_API_TOKEN "
                       "to skip this question."),
            std::string::npos)
      << "the question's description is missing";
  EXPECT_EQ(shown.find(kToken), std::string::npos) << "the token must be masked";
  auto reqs = cf_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].HasBearer(kToken)) << "the answer was not sent trimmed";
}

TEST_F(GatewaysTest, CloudflareClientRefusesATypedTokenCloudflareRefuses) {
  testutil::Pty pty(200);
  ui::SetStreams(ui::Streams{&out_, pty.fd(), pty.fd(), pty.fd()});
  pty.Type("cf-expired\r");
  auto c = cloudflareClient(Context::Background(), AskToken::Yes);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "the Cloudflare API token is expired");
  EXPECT_EQ(testutil::StripEscapes(pty.Close()).find("cf-expired"), std::string::npos);
}

TEST_F(GatewaysTest, PublishRecordsWithoutATokenListsTheRecords) {
  struct Case {
    std::string name;
    std::vector<cloudflare::Record> records;
    std::string want;
  } cases[] = {
      {"records",
       {{"A", "app.acme.test", "203.0.113.7"}, {"MX", "acme.test", "mx.acme.test", 10}},
       "Add these DNS records at your DNS provider:\n"
       "  A     app.acme.test → 203.0.113.7\n"
       "  MX    acme.test → 10 mx.acme.test\n"},
      {"none", {}, "Add these DNS records at your DNS provider:\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    out_.str("");
    auto r = PublishRecords(Context::Background(), "acme.test", c.records);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(out_.str(), c.want);
  }
  EXPECT_THAT(cf_.Requests(), IsEmpty());
}

TEST_F(GatewaysTest, PublishRecordsCreatesWhatIsMissing) {
  setToken(kToken);
  cf_.AddRecord("z1", {"MX", "acme.test", "mx.acme.test", 10});
  auto r = PublishRecords(Context::Background(), "Mail.Acme.Test.",
                          {{"MX", "@", "mx.acme.test", 20}, {"A", "app", "203.0.113.7"}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(out_.str(), "\x1b[32m✓ \x1b[0mDNS A     app → 203.0.113.7\n");
  auto records = cf_.Records("z1");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(records[1].sent),
            nlohmann::json::parse(
                R"({"name":"app.acme.test","type":"A","ttl":1,"content":"203.0.113.7"})"));

  // Again: everything is there, nothing is printed or created.
  out_.str("");
  r = PublishRecords(Context::Background(), "acme.test",
                     {{"MX", "@", "mx.acme.test", 20}, {"A", "app", "203.0.113.7"}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(cf_.Records("z1").size(), 2u);
}

TEST_F(GatewaysTest, PublishRecordsListsTheRecordsWhenTheZoneIsMissing) {
  setToken(kToken);
  auto r = PublishRecords(Context::Background(), "other.test", {{"A", "app", "203.0.113.7"}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(out_.str(),
            "\x1b[33m! \x1b[0mno zone for other.test is on this Cloudflare account; add the "
            "records yourself\n"
            "Add these DNS records at your DNS provider:\n"
            "  A     app → 203.0.113.7\n");
}

TEST_F(GatewaysTest, PublishRecordsListsTheRecordsWhenTheZonesCannotBeListed) {
  setToken(kToken);
  cf_.Fail("GET", "zones", 500, 10001, "Internal error");
  auto r = PublishRecords(Context::Background(), "acme.test", {{"A", "app", "203.0.113.7"}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(out_.str(), "\x1b[33m! \x1b[0mlisting Cloudflare zones: GET " + cf_.BaseURL() +
                            "/zones: HTTP 500: Internal error (10001); add the records yourself\n"
                            "Add these DNS records at your DNS provider:\n"
                            "  A     app → 203.0.113.7\n");
  EXPECT_THAT(cf_.Records("z1"), IsEmpty());
}

TEST_F(GatewaysTest, PublishRecordsFailsOnARefusedTokenAndPrintsNothing) {
  setToken("cf-expired");
  auto r = PublishRecords(Context::Background(), "acme.test", {{"A", "app", "203.0.113.7"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "the Cloudflare API token is expired");
  EXPECT_EQ(out_.str(), "");
}

TEST_F(GatewaysTest, PublishRecordsStopsAtTheFirstFailure) {
  setToken(kToken);
  auto r = PublishRecords(
      Context::Background(), "acme.test",
      {{"A", "app", "203.0.113.7"}, {"CAA", "@", "0 issue"}, {"TXT", "@", "v=spf1 -all"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "the CAA value \"0 issue\" is not FLAGS TAG VALUE");
  EXPECT_EQ(out_.str(), "\x1b[32m✓ \x1b[0mDNS A     app → 203.0.113.7\n");
  auto records = cf_.Records("z1");
  ASSERT_EQ(records.size(), 1u) << "the record made before the failure stays";
  EXPECT_EQ(records[0].name, "app.acme.test");

  cf_.Fail("GET", "zones/z1/dns_records", 500, 10001, "Internal error");
  out_.str("");
  r = PublishRecords(Context::Background(), "acme.test", {{"TXT", "@", "v=spf1 -all"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "listing DNS records for acme.test: GET " + cf_.BaseURL() +
                                     "/zones/z1/dns_records: HTTP 500: Internal error (10001)");
  EXPECT_EQ(out_.str(), "");
}

}  // namespace
}  // namespace zarnu::components
