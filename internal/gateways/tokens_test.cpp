/*
 * Checks the token calls and the health wait of the gateway client against a local HTTP fixture. A
 * test queues answers for a path with Answer, makes the call, then compares the result, the error
 * text or the recorded requests. One queued answer serves one request; with none queued the
 * fixture replies as a gateway itself and compares the bearer token with kAdmin. The waits run on
 * fake clocks, so minutes pass without real time and the time slept can be asserted.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <utility>

#include "internal/gateways/gateways.h"
#include "internal/testutil/gateway_fixture.h"
#include "internal/testutil/http_fixture.h"
#include "internal/testutil/testutil.h"

namespace zarnu::gateways {
namespace {

using ::testing::IsEmpty;
using testutil::HTTPFixture;
using Response = HTTPFixture::Response;

constexpr const char* kAdmin = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The gateway's admin API, taking kAdmin.
class Gateway : public testutil::GatewayFixture {
 public:
  explicit Gateway(HTTPFixture::Options o = {}) : GatewayFixture(kAdmin, std::move(o)) {}
};

const secrets::Secret& admin() {
  static const secrets::Secret s(kAdmin);
  return s;
}

TEST(TokenAPI, SendsEachOperationAsTheGatewayExpects) {
  // Plain and TLS, the endpoint given with trailing slashes.
  Gateway tls(HTTPFixture::Options{.tls = true});
  // Certificate checks take the fixture's own CA from this variable. Its path comes from the
  // running tls server, hence the order of the declarations.
  testutil::ScopedEnv ca("SSL_CERT_FILE", tls.server().CAFile().string());
  Gateway plain;
  for (Gateway* gw : {&plain, &tls}) {
    SCOPED_TRACE(gw->server().URL());
    // The endpoint ends in two slashes, yet the target below must be exactly /v1/tokens: the
    // client has to strip both before it appends the path.
    std::string endpoint = gw->server().URL("//");
    auto ctx = Context::Background();
    gw->Answer("/v1/tokens", Response::JSON(200, R"({"token":"tok-ann"})"));

    auto ann = CreateToken(ctx, endpoint, admin(), "ann@acme.test", "Ann");
    ASSERT_TRUE(ann.ok()) << ann.error().message();
    EXPECT_EQ(ann->Reveal(), "tok-ann");
    // An empty name on creation leaves the name member out of the body, while SetName sends it as
    // an empty text, which is how a name is cleared.
    auto bob = CreateToken(ctx, endpoint, admin(), "bob@acme.test", "");
    ASSERT_TRUE(bob.ok()) << bob.error().message();
    EXPECT_FALSE(bob->empty());
    auto named = SetName(ctx, endpoint, admin(), "ann@acme.test", "Ann Smith");
    ASSERT_TRUE(named.ok()) << named.error().message();
    auto cleared = SetName(ctx, endpoint, admin(), "ann@acme.test", "");
    ASSERT_TRUE(cleared.ok()) << cleared.error().message();
    auto revoked = RevokeToken(ctx, endpoint, admin(), "ann@acme.test");
    ASSERT_TRUE(revoked.ok()) << revoked.error().message();
    auto listed = ListTokens(ctx, endpoint, admin());
    ASSERT_TRUE(listed.ok()) << listed.error().message();
    EXPECT_EQ(*listed, std::vector<std::string>{R"({"address":"bob@acme.test"})"});

    struct Want {
      std::string method, body;
    } want[] = {
        {"POST", R"({"address":"ann@acme.test","name":"Ann"})"},
        {"POST", R"({"address":"bob@acme.test"})"},
        {"PATCH", R"({"address":"ann@acme.test","name":"Ann Smith"})"},
        {"PATCH", R"({"address":"ann@acme.test","name":""})"},
        {"DELETE", R"({"address":"ann@acme.test"})"},
        {"GET", ""},
    };
    auto reqs = gw->Requests();
    // Stops here on a wrong count, since the loop indexes want with the position in reqs.
    ASSERT_EQ(reqs.size(), std::size(want));
    for (size_t i = 0; i < reqs.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(reqs[i].method, want[i].method);
      EXPECT_EQ(reqs[i].target, "/v1/tokens");
      EXPECT_EQ(reqs[i].body, want[i].body);
      EXPECT_TRUE(reqs[i].HasBearer(kAdmin)) << "the admin token was not the bearer token";
    }
  }
}

TEST(TokenAPI, ListTokensKeepsEachElementAsTheGatewayWroteIt) {
  Gateway gw;
  std::string url = gw.server().URL("/v1/tokens");
  struct Case {
    std::string name, answer;
    std::vector<std::string> want;
    std::string error;
  } cases[] = {
      {"as written",
       "{ \"count\" : 5,\n \"tokens\" : [ {\"name\":\"Ann\", \"address\":\"ann@acme.test\","
       "\"created\":1.50e3} ,\n {\"address\":\"b\\u00e9@acme.test\",\"tags\":[\"]\",\"\\\"}\"],"
       "\"n\":null},\"plain\" , -0.0 ,true ], \"x\":{\"tokens\":[9]} }",
       {R"({"name":"Ann", "address":"ann@acme.test","created":1.50e3})",
        R"({"address":"b\u00e9@acme.test","tags":["]","\"}"],"n":null})", R"("plain")", "-0.0",
        "true"},
       ""},
      // Read as none, it would tell the operator that the gateway holds no tokens.
      {"no key", R"({"count":0})", {}, "reading the answer of " + url + ": it holds no tokens"},
      {"null", R"({"tokens":null})", {}, ""},
      {"empty", "{\"tokens\" : [ ] }", {}, ""},
      {"escaped key", R"({"\u0074okens":[1]})", {"1"}, ""},
      {"key twice", R"({"tokens":[1],"tokens":[{"a":2}]})", {R"({"a":2})"}, ""},
      {"not a list",
       R"({"tokens":"ann"})",
       {},
       "reading the answer of " + url + ": its tokens are not a list"},
      {"not an object",
       "[1]",
       {},
       "reading the answer of " + url + ": the answer is not a JSON object"},
      {"not JSON", "<html>", {}, "reading the answer of " + url + ": it is not JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gw.Answer("/v1/tokens", Response::JSON(200, c.answer));
    auto list = ListTokens(Context::Background(), gw.server().URL(), admin());
    if (c.error.empty()) {
      ASSERT_TRUE(list.ok()) << list.error().message();
      EXPECT_EQ(*list, c.want);
    } else {
      ASSERT_FALSE(list.ok());
      EXPECT_EQ(list.error().message(), c.error);
    }
  }
}

// A 201 fails although it carries a usable token. A refusal's message takes the body's error
// member when that is a non-empty text, as in 401: unauthorized, and otherwise ends after the
// status. For a 200, a missing, null or empty token gives one message and a number another.
TEST(TokenAPI, OnlyStatus200Succeeds) {
  Gateway gw;
  std::string url = gw.server().URL("/v1/tokens");
  struct Case {
    std::string name;
    Response answer;
    std::string error;
  } cases[] = {
      {"created", Response::JSON(201, R"({"token":"tok"})"), url + " answered 201"},
      {"unauthorized", Response::JSON(401, R"({"error":"unauthorized"})"),
       url + " answered 401: unauthorized"},
      {"proxy page", Response::Text(502, "<html><body>Bad Gateway</body></html>"),
       url + " answered 502"},
      {"empty error", Response::JSON(500, R"({"error":""})"), url + " answered 500"},
      {"error not a text", Response::JSON(400, R"({"error":5})"), url + " answered 400"},
      {"token not a text", Response::JSON(200, R"({"token":5})"),
       "reading the answer of " + url + ": its token is not a text"},
      // A 200 without a token is no token: the operator would be shown an empty line as one.
      {"no token", Response::JSON(200, "{}"),
       "reading the answer of " + url + ": it holds no token"},
      {"null token", Response::JSON(200, R"({"token":null})"),
       "reading the answer of " + url + ": it holds no token"},
      {"empty token", Response::JSON(200, R"({"token":""})"),
       "reading the answer of " + url + ": it holds no token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gw.Answer("/v1/tokens", c.answer);
    auto t = CreateToken(Context::Background(), gw.server().URL("/"), admin(), "ann@acme.test", "");
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().message(), c.error);
  }

  // The gateway's own refusal of a wrong admin token, on an operation without a result.
  auto revoked = RevokeToken(Context::Background(), gw.server().URL("/"), secrets::Secret("wrong"),
                             "ann@acme.test");
  // The loop used up its answers, so this 401 comes from the fixture, which compares the bearer
  // token with kAdmin.
  ASSERT_FALSE(revoked.ok());
  EXPECT_EQ(revoked.error().message(), url + " answered 401: unauthorized");
}

// Cancels the context of a wait from its first sleep on, as an interrupt would.
class CancellingClock : public base::FakeClock {
 public:
  explicit CancellingClock(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  Result<void> Sleep(const Context& ctx, Duration d) override {
    // Cancelling comes first, so the sleep below starts with an ended context; the other way
    // round, the pause would run its full length.
    cancel_();
    return FakeClock::Sleep(ctx, d);
  }

 private:
  std::function<void()> cancel_;
};

// A try comes first and 5 seconds lie between two tries, so these time-outs allow time-out / 5 + 1
// tries: 0 s gives 1, 5 s gives 2 and 180 s gives 37. A 204 does not end the wait: the one at 0 s
// is followed by a 503 at 5 s, and that last answer is the one in the message.
TEST(WaitHealthy, TriesAtOnceAndEvery5SecondsUntilTheDeadline) {
  Gateway gw;
  std::string url = gw.server().URL("/v1/health");
  struct Case {
    std::string name;
    std::vector<Response> answers;  // then 503 until the end
    Duration timeout;
    std::string error;  // none: the wait succeeds
    int tries;
    Duration slept;
  } cases[] = {
      {"zero time-out",
       {},
       std::chrono::seconds(0),
       url + " did not answer within 0s (last: answered 503)",
       1,
       std::chrono::seconds(0)},
      {"healthy third",
       {Response::Text(503, ""), Response::Text(503, ""), Response::Text(200, "")},
       std::chrono::minutes(3),
       "",
       3,
       std::chrono::seconds(10)},
      // A try at 0, 5, …, 180 seconds; the one at the deadline is the last.
      {"never healthy",
       {},
       std::chrono::minutes(3),
       url + " did not answer within 3m0s (last: answered 503)",
       37,
       std::chrono::minutes(3)},
      {"2xx is not healthy",
       {Response::Text(204, "")},
       std::chrono::seconds(5),
       url + " did not answer within 5s (last: answered 503)",
       2,
       std::chrono::seconds(5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The zero time-out case takes one of its forty 503s and leaves 39. They have to go before the
    // next case queues its answers, or it would meet them first.
    gw.Forget("/v1/health");
    int before = gw.Hits("/v1/health");
    for (const auto& a : c.answers) gw.Answer("/v1/health", a);
    // Forty cover the longest case, which makes 37 tries, so the fixture's own health answer never
    // decides.
    for (int i = 0; i < 40; ++i) gw.Answer("/v1/health", Response::Text(503, "starting"));
    base::FakeClock clock;
    auto r = WaitHealthy(Context::Background(), gw.server().URL("/"), admin(), c.timeout, clock);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().message();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
    }
    EXPECT_EQ(gw.Hits("/v1/health") - before, c.tries);
    EXPECT_EQ(clock.Slept(), c.slept);
  }
}

TEST(WaitHealthy, EndsWithTheTransportErrorOrTheContextsError) {
  auto port = testutil::FreePort();
  ASSERT_TRUE(port.ok()) << port.error().message();
  // Nothing listens on a port just found free, so the wait has a refused connection, not a status,
  // to report as its last result.
  std::string closed = "http://127.0.0.1:" + std::to_string(*port);
  base::FakeClock clock;
  auto r = WaitHealthy(Context::Background(), closed, admin(), std::chrono::seconds(7), clock);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), closed + "/v1/health did not answer within 7s (last: GET " +
                                     closed + "/v1/health: connecting to 127.0.0.1:" +
                                     std::to_string(*port) + ": Connection refused)");
  // The pauses are not cut to the time left: the second starts at 5 seconds, still inside the 7,
  // and runs to 10. The message above names the time-out, not the time slept.
  EXPECT_EQ(clock.Slept(), std::chrono::seconds(10));

  Gateway gw;
  gw.Answer("/v1/health", Response::Text(503, ""));
  auto [ctx, cancel] = Context::Background().WithCancel();
  CancellingClock cancelling(cancel);
  auto c = WaitHealthy(ctx, gw.server().URL(), admin(), std::chrono::minutes(3), cancelling);
  ASSERT_FALSE(c.ok());
  // The context's own error comes out, not the message about the deadline, and the single hit
  // shows that no try follows the cancelled pause.
  EXPECT_TRUE(c.error().Is(base::ErrCanceled)) << c.error().message();
  EXPECT_EQ(gw.Hits("/v1/health"), 1);
}

}  // namespace
}  // namespace zarnu::gateways
