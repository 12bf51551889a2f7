/*
 * Runs the Cloudflare client against local HTTP fixtures and checks both what it returns and which
 * requests it sent. The fixture class registers one active token and clears the token variable
 * around each test, so New can verify itself before a test goes on to Do or List. Those tests then
 * install their own answers under the probe path and look at the recorded requests, which pile up
 * over a test and include the verification call. Retry tests use a fake clock, so no real time
 * passes in the waits.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <deque>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/base/text.h"
#include "internal/cloudflare/cloudflare.h"
#include "internal/testutil/cloudflare_fixture.h"

namespace zarnu::cloudflare {
namespace {

using ::testing::IsEmpty;
using testutil::CloudflareFixture;
using testutil::HTTPFixture;
using Json = nlohmann::json;

constexpr const char* kToken = "cf-test-token-0123";

class ClientTest : public ::testing::Test {
 protected:
  // The variable is cleared before and after each test, so neither the developer's own token nor
  // one left by another test reaches FromEnv.
  void SetUp() override {
    ::unsetenv("CLOUDFLARE_API_TOKEN");
    cf_.AddToken(kToken);
  }
  void TearDown() override {
    ::unsetenv("CLOUDFLARE_API_TOKEN");
    // Whatever the fixture noted as a problem fails the test here, even when the test's own checks
    // passed.
    EXPECT_THAT(cf_.Problems(), IsEmpty());
  }
  CloudflareFixture cf_;
};

TEST_F(ClientTest, NewChecksTheTokenWithCloudflare) {
  auto c = New(Context::Background(), secrets::Secret(kToken));
  ASSERT_TRUE(c.ok()) << c.error().message();
  auto reqs = cf_.Requests();
  // Stops the test unless there is exactly one request, so reqs[0] is there to be read and New is
  // known to send nothing besides the check.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/client/v4/user/tokens/verify");
  EXPECT_TRUE(reqs[0].HasBearer(kToken)) << "the token was not sent as a bearer token";
  EXPECT_FALSE(reqs[0].Header("Content-Type").has_value());
}

// Covers two kinds of refusal. For a disabled or expired token the verification call succeeds but
// reports another status than active; for an unknown token the call itself fails with a 401.
TEST_F(ClientTest, NewRefusesATokenThatIsNotActive) {
  cf_.AddToken("cf-disabled", "disabled");
  cf_.AddToken("cf-expired", "expired");
  struct Case {
    std::string token, want;
    int status;  // of the APIError, 0 for none
  } cases[] = {
      {"cf-disabled", "the Cloudflare API token is disabled", 0},
      {"cf-expired", "the Cloudflare API token is expired", 0},
      {"cf-unknown",
       "checking the Cloudflare API token: GET " + cf_.BaseURL() +
           "/user/tokens/verify: HTTP 401: Invalid API Token (1000)",
       401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto r = New(Context::Background(), secrets::Secret(c.token));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_FALSE(base::Contains(r.error().message(), c.token)) << "the error shows the token";
    const auto* api = r.error().Find<APIError>();
    // A token that is known but not active comes from a successful call, so there is no APIError
    // to find.
    if (c.status == 0) {
      EXPECT_EQ(api, nullptr);
      continue;
    }
    // The APIError has to stay findable after New has put its own words in front of the message.
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->Status, c.status);
    ASSERT_EQ(api->Errors.size(), 1u);
    EXPECT_EQ(api->Errors[0].Code, 1000);
    EXPECT_EQ(api->Errors[0].Text, "Invalid API Token");
  }
}

TEST_F(ClientTest, NewReportsATransportFailureWithoutTheToken) {
  HTTPFixture gone;
  std::string url = gone.URL("/client/v4");
  // Stopped only after its address was taken, so the address is well formed but nothing answers
  // there.
  gone.Stop();
  ::setenv("ZARNU_CLOUDFLARE_API_URL", url.c_str(), 1);
  auto r = New(Context::Background(), secrets::Secret(kToken));
  ASSERT_FALSE(r.ok());
  // Only the start is compared, because the rest is the transport's own wording and may differ
  // between systems.
  EXPECT_TRUE(r.error().message().starts_with("checking the Cloudflare API token: GET " + url +
                                              "/user/tokens/verify: "))
      << r.error().message();
  EXPECT_FALSE(base::Contains(r.error().message(), kToken)) << "the error shows the token";
  // No HTTP answer came, so there is no status to carry.
  EXPECT_EQ(r.error().Find<APIError>(), nullptr);
}

// Both peers keep sending, so a limit on silence alone would not end the call. One is stopped by
// the count of interim answers, the other by the limit on the whole call.
TEST_F(ClientTest, APeerThatNeverFinishesIsCutOff) {
  HTTPFixture hostile;
  auto endless = [](const auto& send) {
    // Goes on until send reports that nothing more can be written.
    while (send("HTTP/1.1 100 Continue\r\n\r\n")) {
    }
  };
  // A valid envelope whose body comes one byte every 50 ms: it never stalls.
  auto drip = [](const auto& send) {
    std::string body = R"({"success":true,"errors":[],"result":{"status":"active"}})";
    // The blanks keep the JSON valid and draw the body out to 157 bytes. At 50 ms each that is
    // almost 8 seconds, far beyond the 300 ms limit, within which only a few bytes arrive.
    body += std::string(100, ' ');
    if (!send(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", body.size()))) return;
    for (char c : body) {
      if (!send(std::string_view(&c, 1))) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  };
  hostile.Handle("", "/continue/",
                 [&](const auto&) { return HTTPFixture::Response{.raw = endless}; });
  hostile.Handle("", "/drip/", [&](const auto&) { return HTTPFixture::Response{.raw = drip}; });
  struct Case {
    std::string base, want;
  } cases[] = {
      {"/continue",
       ": reading the response from " + hostile.Address() + ": more than 5 interim (1xx) answers"},
      {"/drip",
       ": reading the response body from " + hostile.Address() + ": request timed out after 300ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    std::string url = hostile.URL(c.base);
    ::setenv("ZARNU_CLOUDFLARE_API_URL", url.c_str(), 1);
    auto start = std::chrono::steady_clock::now();
    auto r = New(Context::Background(), secrets::Secret(kToken), std::chrono::milliseconds(300));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "checking the Cloudflare API token: GET " + url + "/user/tokens/verify" + c.want);
    // Loose enough for a slow machine, yet well under the time the full drip would take, so a call
    // that waited for the whole body fails here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  }
  ::setenv("ZARNU_CLOUDFLARE_API_URL", cf_.BaseURL().c_str(), 1);
}

TEST_F(ClientTest, FromEnvReadsTheTrimmedToken) {
  struct Case {
    const char* name;
    // No value means the variable is removed, which is tested apart from a value of nothing but
    // white space.
    std::optional<std::string> env;
    bool found;
  } cases[] = {
      {"unset", std::nullopt, false},
      {"blank", " \t\n", false},
      {"padded", std::string("  ") + kToken + "\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Requests add up over the cases, so each case counts only those made after this point.
    size_t before = cf_.Requests().size();
    if (c.env) {
      ::setenv("CLOUDFLARE_API_TOKEN", c.env->c_str(), 1);
    } else {
      ::unsetenv("CLOUDFLARE_API_TOKEN");
    }
    auto r = FromEnv(Context::Background());
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->has_value(), c.found);
    auto reqs = cf_.Requests();
    // The one request is the verification that New makes; without a token there must be none.
    ASSERT_EQ(reqs.size(), before + (c.found ? 1 : 0)) << "a missing token asks Cloudflare nothing";
    if (c.found) {
      EXPECT_TRUE(reqs.back().HasBearer(kToken)) << "the token was not trimmed";
    }
  }
}

// The fixture does not know this token, so the failure comes from the verification call and must
// reach the caller as an error, not as an empty optional.
TEST_F(ClientTest, FromEnvReportsARefusedToken) {
  ::setenv("CLOUDFLARE_API_TOKEN", "cf-unknown", 1);
  auto r = FromEnv(Context::Background());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message().starts_with("checking the Cloudflare API token: "))
      << r.error().message();
}

// Do() against answers of every shape: the envelope's result, and failures that keep the
// status and Cloudflare's messages but never the query.
TEST_F(ClientTest, DoReadsTheEnvelope) {
  auto c = New(Context::Background(), secrets::Secret(kToken));
  ASSERT_TRUE(c.ok()) << c.error().message();
  struct Case {
    std::string name;
    HTTPFixture::Response answer;
    // Decides which checks apply. A call without a result expects the text "null", which is not
    // empty and so counts as a success.
    std::string want_result;  // the result as JSON, or empty for a failure
    std::string want_error;
    int status;
    std::vector<std::string> messages;
  } cases[] = {
      {"result",
       HTTPFixture::Response::JSON(200, R"({"success":true,"errors":[],"result":{"a":1}})"),
       R"({"a":1})",
       "",
       0,
       {}},
      {"no result",
       HTTPFixture::Response::JSON(200, R"({"success":true,"errors":[]})"),
       "null",
       "",
       0,
       {}},
      {"refused",
       HTTPFixture::Response::JSON(
           409, R"({"success":false,"errors":[{"code":81057,"message":"Record already exists."},)"
                R"({"code":1004,"message":"DNS Validation Error"}],"result":null})"),
       "",
       "POST " + cf_.BaseURL() +
           "/probe/x: HTTP 409: Record already exists. (81057); DNS Validation Error (1004)",
       409,
       {"Record already exists.", "DNS Validation Error"}},
      {"success false with 200",
       HTTPFixture::Response::JSON(200, R"({"success":false,"errors":[],"result":null})"),
       "",
       "POST " + cf_.BaseURL() + "/probe/x: HTTP 200: Cloudflare reported a failure",
       200,
       {}},
      {"a proxy's page",
       HTTPFixture::Response::Text(502, "<html>Bad gateway</html>"),
       "",
       "POST " + cf_.BaseURL() + "/probe/x: HTTP 502",
       502,
       {}},
      {"not JSON with 200",
       HTTPFixture::Response::Text(200, "ok"),
       "",
       "POST " + cf_.BaseURL() + "/probe/x: HTTP 200: the answer is not Cloudflare's",
       200,
       {}},
  };
  for (const auto& c0 : cases) {
    SCOPED_TRACE(c0.name);
    // Installed anew in each case under the same path, so the answer of the current case is the
    // one served. It is captured by value because the handler outlives this statement.
    cf_.server().Handle("", "/client/v4/probe/",
                        [answer = c0.answer](const HTTPFixture::Request&) { return answer; });
    // The query is there to be missed: it must show up in the request's target but in none of the
    // expected error texts.
    auto r = c->Do(Context::Background(), Call{.method = "POST",
                                               .path = "probe/x",
                                               .query = {{"name", "secret-ish query"}},
                                               .body = R"({"k":"v"})"});
    // The last request is the one just made; the verification call and those of earlier cases come
    // before it.
    auto req = cf_.Requests().back();
    // A blank in the query is sent as %20, not as a plus sign.
    EXPECT_EQ(req.target, "/client/v4/probe/x?name=secret-ish%20query");
    // The call names no content type, so this is the one a Call carries by default.
    EXPECT_EQ(req.Header("Content-Type").value_or(""), "application/json");
    EXPECT_EQ(req.body, R"({"k":"v"})");
    EXPECT_TRUE(req.HasBearer(kToken));
    if (!c0.want_result.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      // Compared as compact JSON text, so one field in the table serves objects and null alike.
      EXPECT_EQ(r->dump(), c0.want_result);
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c0.want_error);
    const auto* api = r.error().Find<APIError>();
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->Status, c0.status);
    std::vector<std::string> texts;
    for (const auto& e : api->Errors) texts.push_back(e.Text);
    EXPECT_EQ(texts, c0.messages);
  }
}

// The counterpart of the test above: without a body neither the header nor any content may be
// sent.
TEST_F(ClientTest, DoSendsNoContentTypeWithoutABody) {
  auto c = New(Context::Background(), secrets::Secret(kToken));
  ASSERT_TRUE(c.ok()) << c.error().message();
  cf_.server().Handle("", "/client/v4/probe/", [](const HTTPFixture::Request&) {
    return HTTPFixture::Response::JSON(200, R"({"success":true,"errors":[],"result":[]})");
  });
  auto r = c->Do(Context::Background(), Call{.method = "DELETE", .path = "probe/y"});
  ASSERT_TRUE(r.ok()) << r.error().message();
  auto req = cf_.Requests().back();
  EXPECT_EQ(req.method, "DELETE");
  EXPECT_EQ(req.target, "/client/v4/probe/y");
  EXPECT_FALSE(req.Header("Content-Type").has_value());
  EXPECT_EQ(req.body, "");
}

// Answers for the probe path in order, then the last one again.
void script(CloudflareFixture& cf, std::vector<HTTPFixture::Response> answers) {
  // The queue is shared, so it lives on after this function returns and copies of the handler take
  // from the same one. At least one answer is needed, since the handler reads the front without a
  // test.
  auto left = std::make_shared<std::deque<HTTPFixture::Response>>(answers.begin(), answers.end());
  cf.server().Handle("", "/client/v4/probe/", [left](const HTTPFixture::Request&) {
    HTTPFixture::Response r = left->front();
    // The last answer is never removed, so a list of one 429 keeps answering 429.
    if (left->size() > 1) left->pop_front();
    return r;
  });
}

// A failure envelope with the given HTTP status. Without a retryAfter the header is missing
// altogether, which the client takes as a wait of one second.
HTTPFixture::Response status(int code, std::optional<std::string> retryAfter = std::nullopt) {
  auto r = HTTPFixture::Response::JSON(
      code, R"({"success":false,"errors":[{"code":971,"message":"Please wait"}],"result":null})");
  if (retryAfter) r.headers.push_back({"Retry-After", *retryAfter});
  return r;
}

// Only 429 and 503 are repeated, and only when the wait asked for is short. In the case "twice"
// the client sleeps 2 and then 0 seconds and sends three requests. In "three times" the 429 never
// ends, so after the first request and two repeats, with 1 + 1 seconds slept, it is returned as
// the failure.
TEST_F(ClientTest, AThrottledOrBrieflyUnavailableCallIsSentAgainAfterAShortWait) {
  const auto ok = HTTPFixture::Response::JSON(200, R"({"success":true,"errors":[],"result":1})");
  struct Case {
    std::string name;
    std::vector<HTTPFixture::Response> answers;
    size_t requests;
    // The sum of all waits, as the fake clock counted them. Zero means that the call was not
    // repeated after a wait.
    Duration slept;
    int status;  // of the failure; 0 for success
  } cases[] = {
      {"429 for a second", {status(429, "1"), ok}, 2, std::chrono::seconds(1), 0},
      {"503 without a wait", {status(503), ok}, 2, std::chrono::seconds(1), 0},
      {"twice", {status(429, "2"), status(503, "0"), ok}, 3, std::chrono::seconds(2), 0},
      {"three times", {status(429, "1")}, 3, std::chrono::seconds(2), 429},
      {"a wait of minutes", {status(429, "120"), ok}, 1, std::chrono::seconds(0), 429},
      {"a date",
       {status(503, "Wed, 21 Oct 2026 07:28:00 GMT"), ok},
       1,
       std::chrono::seconds(0),
       503},
      {"a proxy's failure", {status(502), ok}, 1, std::chrono::seconds(0), 502},
  };
  for (const auto& c0 : cases) {
    SCOPED_TRACE(c0.name);
    // A new clock for each case, so the time slept starts from zero. The client gets it through
    // New, which is why the client is built in the loop too.
    base::FakeClock clock;
    auto c = New(Context::Background(), secrets::Secret(kToken), kCallLimit, &clock);
    ASSERT_TRUE(c.ok()) << c.error().message();
    script(cf_, c0.answers);
    // Read after New, so the verification request is not counted.
    size_t before = cf_.Requests().size();
    auto r = c->Do(Context::Background(),
                   Call{.method = "POST", .path = "probe/x", .body = R"({"k":"v"})"});
    auto reqs = cf_.Requests();
    ASSERT_EQ(reqs.size() - before, c0.requests);
    // Every repeat has to carry the full body again.
    for (size_t i = before; i < reqs.size(); ++i) EXPECT_EQ(reqs[i].body, R"({"k":"v"})");
    EXPECT_EQ(clock.Slept(), c0.slept);
    if (c0.status == 0) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->dump(), "1");
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              fmt::format("POST {}/probe/x: HTTP {}: Please wait (971)", cf_.BaseURL(), c0.status));
  }
}

TEST_F(ClientTest, ListReadsEveryPageTheAnswerNames) {
  auto c = New(Context::Background(), secrets::Secret(kToken));
  ASSERT_TRUE(c.ok()) << c.error().message();
  // Pages of one element each: the element is the page's number.
  auto pages = [this](std::function<Json(int page)> info, int empty_from = 0) {
    // Everything is captured by value, since the handler runs long after the lambda's arguments
    // are gone.
    cf_.server().Handle("", "/client/v4/probe/", [=](const HTTPFixture::Request& req) {
      int page = 1;
      if (auto at = req.query.find("page="); at != std::string::npos) {
        // Skips the five characters of "page="; the conversion stops at the first character that
        // is not a digit, such as a following '&'.
        page = std::atoi(req.query.c_str() + at + 5);
      }
      // An empty_from of 0 means that no page is empty; otherwise all pages from that number on
      // are.
      Json result = empty_from != 0 && page >= empty_from ? Json::array() : Json::array({page});
      Json answer = {{"success", true}, {"errors", Json::array()}, {"result", result}};
      // A null from the case leaves result_info out of the answer.
      if (Json i = info(page); !i.is_null()) answer["result_info"] = i;
      return HTTPFixture::Response::JSON(200, answer.dump());
    });
  };
  const std::string where = "GET " + cf_.BaseURL() + "/probe/l";
  struct Case {
    std::string name;
    std::function<Json(int)> info;
    int empty_from;
    std::vector<int> want;
    std::string error;
  } cases[] = {
      {"total_pages",
       [](int p) {
         return Json{{"page", p}, {"total_pages", 3}};
       },
       0,
       {1, 2, 3},
       ""},
      {"total_count",
       [](int p) {
         return Json{{"page", p}, {"total_count", 2}};
       },
       0,
       {1, 2},
       ""},
      {"no result_info", [](int) { return Json(); }, 0, {1}, ""},
      {"an empty page",
       [](int p) {
         // Nine pages are promised but the third is empty, so the list ends after three requests
         // with the two elements it has.
         return Json{{"page", p}, {"total_pages", 9}};
       },
       3,
       {1, 2},
       ""},
      {"endless",
       [](int p) {
         // More pages are named than the client will read, so it must give up with an error after
         // request 100 rather than return part of the list.
         return Json{{"page", p}, {"total_pages", 1000}};
       },
       0,
       {},
       where + " lists more than 100 pages"},
  };
  for (const auto& c0 : cases) {
    SCOPED_TRACE(c0.name);
    pages(c0.info, c0.empty_from);
    size_t before = cf_.Requests().size();
    auto r = c->List(Context::Background(), Call{.path = "probe/l", .query = {{"name", "n"}}});
    auto reqs = cf_.Requests();
    if (!c0.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c0.error);
      EXPECT_EQ(reqs.size() - before, 100u);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    std::vector<int> got;
    for (const auto& e : *r) got.push_back(e.get<int>());
    EXPECT_EQ(got, c0.want);
    // Not an equality, because the case with an empty page makes one request more than it gets
    // elements.
    ASSERT_GE(reqs.size() - before, got.size());
    EXPECT_EQ(reqs[before].query, "name=n") << "the first page is asked for as given";
    if (got.size() > 1) {
      // The caller's own query stays in front and the page number is added behind it.
      EXPECT_EQ(reqs[before + 1].query, "name=n&page=2");
    }
  }

  // A successful answer whose result is an object. Do would return it, but List has to refuse it,
  // with an error that names the call.
  cf_.server().Handle("", "/client/v4/probe/", [](const HTTPFixture::Request&) {
    return HTTPFixture::Response::JSON(200, CloudflareFixture::Envelope(R"({"id":"z1"})"));
  });
  auto shape = c->List(Context::Background(), Call{.path = "probe/l"});
  ASSERT_FALSE(shape.ok());
  EXPECT_EQ(shape.error().message(),
            "Cloudflare's answer to " + where + ": the result is not a list");
}

}  // namespace
}  // namespace zarnu::cloudflare
