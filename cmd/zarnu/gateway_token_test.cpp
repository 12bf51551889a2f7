// The mailbox token commands, run as the binary against a local gateway's admin API: away from
// a server with --endpoint and --admin-token, and on the server of a seeded install.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/zarnu/printed_testing.h"
#include "internal/base/text.h"
#include "internal/testutil/binary_fixture.h"
#include "internal/testutil/gateway_fixture.h"
#include "internal/testutil/testutil.h"

namespace zarnu::cmd {
namespace {

using testutil::HTTPFixture;
using testutil::ZarnuRun;
using Response = HTTPFixture::Response;

// Drives the real binary through RunZarnu and checks its exit status, both output streams and the
// requests that a local gateway recorded. The gateway expects the admin token below; away() passes
// the same value unless a test gives another. One group of tests names the gateway with flags, and
// the last test writes an install folder from which the binary must find both endpoint and token.
constexpr const char* kAdmin = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

class GatewayToken : public ::testing::Test {
 protected:
  // GTEST_SKIP in SetUp also keeps the test body from running, so without root these tests are
  // skipped and do not fail.
  void SetUp() override {
    if (!testutil::NeedRoot()) GTEST_SKIP();
  }

  // zarnu gateway token <args>, on a machine without an install unless one is given.
  ZarnuRun token(std::vector<std::string> args, std::optional<std::filesystem::path> install = {}) {
    // The command words go in front, so a test passes just the subcommand and its arguments:
    // {"list", "acme.test"} runs as gateway token list acme.test.
    args.insert(args.begin(), {"gateway", "token"});
    return testutil::RunZarnu({.args = args, .installDir = install});
  }
  // Appends the two flags that a machine without an install needs. The arguments are taken by
  // value, so the caller's list, such as a case's args, stays as it was.
  std::vector<std::string> away(std::vector<std::string> args, const std::string& endpoint,
                                const std::string& admin = kAdmin) {
    args.insert(args.end(), {"--endpoint", endpoint, "--admin-token", admin});
    return args;
  }

  // GoogleTest builds a new fixture object for each test, so the request log starts empty and a
  // test may count requests from zero.
  testutil::GatewayFixture gw_{kAdmin};
};

// One table covers the four commands. Each row gives the gateway's answer and the exact method,
// body and output expected, including that addresses are sent trimmed and in lower case.
TEST_F(GatewayToken, AwayFromAServerEachCommandSendsItsRequestAndPrintsItsLine) {
  std::string url = gw_.server().URL();
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string answer;  // the gateway's answer to a request that it takes
    std::string method, body, out;
  } cases[] = {
      {"create",
       {"create", " Ann@Acme.TEST ", "--name", "Ann"},
       R"({"token":"mbx-ann-7f3a"})",
       "POST",
       R"({"address":"ann@acme.test","name":"Ann"})",
       "Token for ann@acme.test (shown once; paste it when connecting the mailbox):\n"
       "mbx-ann-7f3a\n"},
      {"create without a name",
       {"create", "bob@acme.test"},
       R"({"token":"mbx-bob"})",
       "POST",
       R"({"address":"bob@acme.test"})",
       "Token for bob@acme.test (shown once; paste it when connecting the mailbox):\nmbx-bob\n"},
      {"list",
       {"list", " ACME.test "},
       "{\"tokens\" : [ {\"address\":\"ann@acme.test\", \"name\":\"Ann\",\"n\":1.50e3} ,\n"
       "{\"address\":\"b\\u00e9@acme.test\"} ] }",
       "GET",
       "",
       "{\"address\":\"ann@acme.test\", \"name\":\"Ann\",\"n\":1.50e3}\n"
       "{\"address\":\"b\\u00e9@acme.test\"}\n"},
      {"list of none", {"list", "acme.test"}, R"({"tokens":[]})", "GET", "", ""},
      {"name",
       {"name", "Ann@acme.test", "  Ann Smith "},
       "{}",
       "PATCH",
       R"({"address":"ann@acme.test","name":"Ann Smith"})",
       done("ann@acme.test sends as Ann Smith")},
      {"blank name",
       {"name", "ann@acme.test", " "},
       "{}",
       "PATCH",
       R"({"address":"ann@acme.test","name":""})",
       done("ann@acme.test sends with no name")},
      {"revoke",
       {"revoke", "ann@acme.test"},
       "{}",
       "DELETE",
       R"({"address":"ann@acme.test"})",
       done("Revoked the token for ann@acme.test")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The gateway outlives a single case and its log keeps growing, so the check below is against
    // the count before this run.
    size_t before = gw_.Requests().size();
    gw_.Answer("/v1/tokens", Response::JSON(200, c.answer));
    ZarnuRun r = token(away(c.args, url));
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    auto reqs = gw_.Requests();
    // An assertion that stops the test, because back() on an empty list would be undefined. It
    // also shows that one command makes exactly one request.
    ASSERT_EQ(reqs.size(), before + 1);
    const auto& req = reqs.back();
    EXPECT_EQ(req.method, c.method);
    EXPECT_EQ(req.target, "/v1/tokens");
    EXPECT_EQ(req.body, c.body);
  }
}

// Runs with the endpoint given both bare and with a trailing slash. The error must name the same
// /v1/tokens address for both, so the slash may not be doubled when the path is joined.
TEST_F(GatewayToken, AWrongAdminTokenFailsWithTheGatewaysAnswer) {
  for (std::string endpoint : {gw_.server().URL(), gw_.server().URL("/")}) {
    SCOPED_TRACE(endpoint);
    ZarnuRun r = token(away({"revoke", "ann@acme.test"}, endpoint, "not-the-admin-token"));
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, testutil::ErrorBlock(gw_.server().URL("/v1/tokens") +
                                          " answered 401: unauthorized."));
  }
}

// An answer carrying a header field longer than the client holds fails the command with the
// error block; the process does not abort.
TEST_F(GatewayToken, AnAnswerWithAHeaderFieldOver64KiBIsAnError) {
  Response answer = Response::JSON(200, R"({"tokens":[]})");
  // 64 KiB is 65536 bytes, so 70000 characters in one field are past the limit while the status
  // and body remain those of a good answer.
  answer.headers.emplace_back("X-Long", std::string(70000, 'v'));
  gw_.Answer("/v1/tokens", answer);
  ZarnuRun r = token(away({"list", "acme.test"}, gw_.server().URL()));
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(testutil::BlockMessage(r.err), "GET " + gw_.server().URL("/v1/tokens") + ": " +
                                               gw_.server().Address() +
                                               " answered with a header field longer than 64 KiB.");
}

// Covers arguments and flags that the command turns down by itself. The table includes each flag
// without the other, since the two mistakes have different messages.
TEST_F(GatewayToken, RefusesBeforeAnyRequest) {
  std::string url = gw_.server().URL();
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {"create without @", away({"create", " Ann "}, url),
       "Gateway token create needs an address such as ann@example.com."},
      {"endpoint alone",
       {"revoke", "ann@acme.test", "--endpoint", url},
       "Pass --admin-token, the gateway's API_TOKEN."},
      {"admin token alone",
       {"list", "acme.test", "--admin-token", kAdmin},
       "Away from the server, pass --endpoint and --admin-token."},
      {"neither",
       {"name", "ann@acme.test", "Ann"},
       "Away from the server, pass --endpoint and --admin-token."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows carry their own flags, so the arguments are not passed through away(), which would
    // supply the missing ones.
    ZarnuRun r = token(c.args);
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, testutil::ErrorBlock(c.error));
  }
  // Checked once after the loop: a request from any of the cases would make the count differ from
  // zero.
  EXPECT_EQ(gw_.Requests().size(), 0u);
}

TEST_F(GatewayToken, OnTheServerReachesTheRecordedGatewayWithItsAdminToken) {
  testutil::TempDir tmp;
  std::filesystem::path dir = tmp / "install";
  // The install records the fixture's gateway under acme.test, so the command has to take the
  // endpoint from here. The argument Acme.Test below finds it only once normalized.
  testutil::WriteTestFile(dir / "zarnu.json", R"({"schemaVersion":1,"components":{
    "gateway-cloudflare":{"acme.test":{"accountId":"acc1","zoneId":"z1","d1Id":"d1",
      "endpoint":")" + gw_.server().URL() + R"(","version":"0.4.2"}}}})");
  // Two API_TOKEN lines, with the right one last: a reader that stopped at the first would send
  // the older token.
  testutil::WriteTestFile(dir / "env" / "gateway-cloudflare-acme-test.env",
                          "API_TOKEN=an-older-token\nAPI_TOKEN=" + std::string(kAdmin) + "\n");
  gw_.Answer("/v1/tokens", Response::JSON(200, R"({"tokens":[{"address":"ann@acme.test"}]})"));
  // --admin-token plays no part on the server.
  ZarnuRun r = token({"list", "Acme.Test", "--admin-token", "ignored"}, dir);
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, "{\"address\":\"ann@acme.test\"}\n");
  EXPECT_EQ(r.err, "");
  auto reqs = gw_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  // Rules out the two wrong sources at once: the first line of the env file and the value given
  // with --admin-token.
  EXPECT_TRUE(reqs[0].HasBearer(kAdmin)) << "not the env file's last API_TOKEN";

  // The same install has no entry for other.test, so the lookup by the address's domain fails.
  ZarnuRun other = token({"revoke", "ann@other.test"}, dir);
  EXPECT_EQ(other.exitStatus, 1);
  EXPECT_EQ(other.out, "");
  EXPECT_EQ(other.err, testutil::ErrorBlock("No gateway on this server serves other.test."));
  // Still the single request of the list command, so the failed revoke never reached the gateway.
  EXPECT_EQ(gw_.Requests().size(), 1u);
}

}  // namespace
}  // namespace zarnu::cmd
