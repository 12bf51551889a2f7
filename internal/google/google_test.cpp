/*
 * Runs the Google client against a local fixture that plays Google. GoogleFixture knows tokens,
 * projects and OAuth clients, numbers the operations it starts and records the requests;
 * ScriptOperations sets how many polls the following operations take and how they end. The API
 * tests pass in a fake clock, whose slept time shows how often the client paused. Several tests
 * finish by requiring that the fixture noted no problems.
 */
#include "internal/google/google.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <regex>
#include <set>

#include "internal/testutil/google_fixture.h"
#include "internal/testutil/testutil.h"

namespace zarnu::google {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testutil::Gcloud;
using testutil::GoogleFixture;
using testutil::HTTPFixture;

constexpr const char* kToken = "ya29.google-test-token";
constexpr const char* kClient = "1234-abc.apps.googleusercontent.com";
constexpr const char* kSecret = "GOCSPX-test-secret";
constexpr const char* kRedirect = "https://m.example.com/api/connections/google/callback";

class GoogleAPI : public ::testing::Test {
 protected:
  // The token has to be registered, or the fixture answers 401, as the unknown token case in
  // Failures shows.
  void SetUp() override { google_.AddToken(kToken); }
  API api(const char* token = kToken) {
    auto a = NewAPI(secrets::Secret(token), clock_);
    // EXPECT and not ASSERT: ASSERT returns without a value, which a function returning an API
    // cannot do.
    EXPECT_TRUE(a) << a.error().message();
    return std::move(*a);
  }
  // The operations polled so far.
  std::vector<std::string> polled() const {
    std::vector<std::string> out;
    for (const auto& r : google_.Requests()) {
      // The client posts to start an operation and sends GET only to poll one, so the method tells
      // them apart.
      if (r.method == "GET") out.push_back(r.path);
    }
    return out;
  }
  GoogleFixture google_;
  base::FakeClock clock_;
};

// Five requests in all: a POST and a poll for the project, a POST and a poll for the APIs, then
// one POST that is answered as done. The fixture numbers operations across both services, so the
// first is cp.1 and the second acf.2.
TEST_F(GoogleAPI, CreatesAProjectAndTurnsOnTheAPIs) {
  auto a = api();
  auto made = a.CreateProject(Context::Background(), "zarnu-abcdef");
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_THAT(google_.Projects(), ElementsAre("zarnu-abcdef"));
  EXPECT_THAT(polled(), ElementsAre("/crm/v3/operations/cp.1"));
  EXPECT_EQ(clock_.Slept(), std::chrono::seconds(3));

  auto requests = google_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, R"({"displayName":"Zarnu","projectId":"zarnu-abcdef"})");
  EXPECT_TRUE(requests[0].HasBearer(kToken));
  EXPECT_EQ(requests[1].Header("Content-Type"), "application/json");

  auto on = a.EnableAPIs(Context::Background(), "zarnu-abcdef");
  ASSERT_TRUE(on) << on.error().message();
  EXPECT_THAT(google_.Services("zarnu-abcdef"),
              ElementsAre("gmail.googleapis.com", "calendar-json.googleapis.com",
                          "drive.googleapis.com", "people.googleapis.com"));
  requests = google_.Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[2].path, "/su/v1/projects/zarnu-abcdef/services:batchEnable");
  EXPECT_EQ(requests[2].body,
            R"({"serviceIds":["gmail.googleapis.com","calendar-json.googleapis.com",)"
            R"("drive.googleapis.com","people.googleapis.com"]})");
  EXPECT_EQ(requests[3].path, "/su/v1/operations/acf.2");

  // Already on: Google answers with a done operation, which needs no poll.
  ASSERT_TRUE(a.EnableAPIs(Context::Background(), "zarnu-abcdef"));
  // Four requests from before and the one POST; a poll would make it six.
  EXPECT_EQ(google_.Requests().size(), 5u);
  EXPECT_THAT(google_.Problems(), IsEmpty());
}

TEST_F(GoogleAPI, AnOperationDoneInTheAnswerSendsNoPoll) {
  // With no polls needed, the first answer is already done and wait returns without a pause.
  google_.ScriptOperations(0);
  auto a = api();
  ASSERT_TRUE(a.CreateProject(Context::Background(), "zarnu-ghijkl"));
  ASSERT_TRUE(a.EnableAPIs(Context::Background(), "zarnu-ghijkl"));
  EXPECT_THAT(polled(), IsEmpty());
  EXPECT_EQ(clock_.Slept(), Duration(0));
  EXPECT_EQ(google_.Services("zarnu-ghijkl").size(), 4u);
  EXPECT_THAT(google_.Problems(), IsEmpty());
}

TEST_F(GoogleAPI, Failures) {
  google_.AddProject("p-taken");
  const std::string crm = google_.server().URL("/crm/v3");
  const std::string su = google_.server().URL("/su/v1");
  // Refusals carry the prefix of the calling method, while a failed or slow operation comes back
  // without one. The slow one is cp.2 because the refused requests started no operation and the
  // failed one before it took number 1.
  struct Case {
    std::string name;
    std::string token;
    // Polls until the operation is done; -1 keeps it open for good.
    int polls;
    std::optional<std::string> opError;
    bool create;  // else enable
    std::string project;
    std::string want;
    // Three seconds for each pause of wait. The refused requests never reach wait and sleep 0; two
    // polls sleep 6. Without an end, the last pause starts at exactly 180 seconds, as the limit is
    // passed only beyond it, so the total is 183.
    Duration slept;
  } cases[] = {
      {"taken", kToken, 1, std::nullopt, true, "p-taken",
       "creating the project p-taken: " + crm +
           "/projects answered 409: Requested entity already "
           "exists",
       Duration(0)},
      {"outside the ID rule", kToken, 1, std::nullopt, true, "Zarnu-1",
       "creating the project Zarnu-1: " + crm +
           "/projects answered 400: field [project_id] has issue [project_id contains invalid "
           "characters]",
       Duration(0)},
      {"unknown token", "ya29.revoked", 1, std::nullopt, false, "p-taken",
       "turning on the APIs: " + su +
           "/projects/p-taken/services:batchEnable answered 401: Request had invalid "
           "authentication credentials. Expected OAuth 2 access token, login cookie or other "
           "valid authentication credential.",
       Duration(0)},
      {"failed operation", kToken, 2, "Billing must be enabled for activation of service(s)", false,
       "p-taken", "Billing must be enabled for activation of service(s)", std::chrono::seconds(6)},
      {"operation never done", kToken, -1, std::nullopt, true, "zarnu-slowly",
       "operations/cp.2 did not finish within 3 minutes", std::chrono::seconds(183)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    google_.ScriptOperations(c.polls, c.opError);
    base::FakeClock clock;
    auto a = NewAPI(secrets::Secret(c.token), clock);
    ASSERT_TRUE(a);
    auto r = c.create ? a->CreateProject(Context::Background(), c.project)
                      : a->EnableAPIs(Context::Background(), c.project);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_EQ(clock.Slept(), c.slept);
  }
  // Neither the refused nor the failed EnableAPIs may have turned anything on.
  EXPECT_TRUE(google_.Services("p-taken").empty());
  EXPECT_THAT(google_.Problems(), IsEmpty());
}

// A clock whose first pause ends the context, as an operator's Ctrl-C during the wait would.
class CancellingClock : public base::FakeClock {
 public:
  explicit CancellingClock(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  Result<void> Sleep(const Context& ctx, Duration d) override {
    cancel_();
    return FakeClock::Sleep(ctx, d);
  }

 private:
  std::function<void()> cancel_;
};

TEST_F(GoogleAPI, AnEndedContextEndsTheWait) {
  // The operation never finishes, so the context has to end the wait before its limit does.
  google_.ScriptOperations(-1);
  auto [ctx, cancel] = Context::Background().WithCancel();
  CancellingClock clock(cancel);
  auto a = NewAPI(secrets::Secret(kToken), clock);
  ASSERT_TRUE(a);
  auto r = a->CreateProject(ctx, "zarnu-cancel");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrCanceled)) << r.error().message();
  // The POST went out while the context was live; wait pauses before its first poll, so the
  // cancelled pause leaves no poll sent.
  EXPECT_EQ(google_.Polls(), 0);
}

// The 200 with an access token fails and the known client passes on a refused code: neither the
// status nor a token counts, just the error member. A body without one, JSON or not, shows as
// empty quotes.
TEST(CheckClient, JudgesByTheErrorOfTheAnswer) {
  GoogleFixture google;
  google.AddClient(kClient, kSecret);
  struct Case {
    std::string name, id, secret;
    // None: the fixture judges the client itself, against the one added above. Otherwise the token
    // endpoint gives this answer.
    std::optional<HTTPFixture::Response> answer;
    std::string want;  // empty: success
  } cases[] = {
      {"known client, refused code", kClient, kSecret, std::nullopt, ""},
      {"wrong secret", kClient, "GOCSPX-other", std::nullopt,
       "Google does not accept this client ID and secret"},
      {"unknown client", "999-x.apps.googleusercontent.com", kSecret, std::nullopt,
       "Google does not accept this client ID and secret"},
      {"unauthorized client", kClient, kSecret,
       HTTPFixture::Response::JSON(400, R"({"error":"unauthorized_client"})"),
       "Google does not accept this client ID and secret"},
      {"no error member, status ignored", kClient, kSecret,
       HTTPFixture::Response::JSON(200, R"({"access_token":"x"})"),
       "Google answered \"\" to the check"},
      {"another error", kClient, kSecret,
       HTTPFixture::Response::JSON(400, R"({"error":"redirect_uri_mismatch"})"),
       "Google answered \"redirect_uri_mismatch\" to the check"},
      {"no JSON", kClient, kSecret, HTTPFixture::Response::Text(502, "<html>bad gateway</html>"),
       "Google answered \"\" to the check"},
  };
  size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.answer) google.AnswerToken(*c.answer);
    auto r = CheckClient(Context::Background(), c.id, secrets::Secret(c.secret), kRedirect);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.want);
    }
    // Each case sends one request, also those that fail, so the count rises by one a case and a
    // retry would show.
    ++sent;
    ASSERT_EQ(google.TokenRequests().size(), sent);
  }
  auto requests = google.Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].path, "/oauth/token");
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  // The first case's form. The parentheses keep the macro from splitting the braced list at its
  // commas.
  EXPECT_EQ(google.TokenRequests()[0],
            (HTTPFixture::Fields{{"client_id", kClient},
                                 {"client_secret", kSecret},
                                 {"code", "zarnu-connect-google-client-check"},
                                 {"grant_type", "authorization_code"},
                                 {"redirect_uri", kRedirect}}));
  EXPECT_THAT(google.Problems(), IsEmpty());
}

TEST(CheckClient, AnIDWithoutTheSuffixSendsNothing) {
  GoogleFixture google;
  // The ID differs from a valid one in its domain alone, so it is the suffix check that stops it.
  auto r = CheckClient(Context::Background(), "1234-abc.apps.example.com", secrets::Secret(kSecret),
                       kRedirect);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "a Google client ID ends in .apps.googleusercontent.com");
  EXPECT_EQ(google.server().RequestCount(), 0u);
}

TEST(Addresses, ConsoleRedirectAndProjectID) {
  testutil::ScopedEnv console("ZARNU_GOOGLE_CONSOLE_URL", "https://console.example/");
  EXPECT_EQ(ConsoleURL("auth/branding", "p-1"),
            "https://console.example/auth/branding?project=p-1");
  EXPECT_EQ(ConsoleURL("projectcreate", ""), "https://console.example/projectcreate");
  // An unescaped & would start a second parameter and cut the project to "a b".
  EXPECT_EQ(ConsoleURL("auth/scopes", "a b&c"),
            "https://console.example/auth/scopes?project=a%20b%26c");
  EXPECT_EQ(RedirectURI("https://m.example.com//"),
            "https://m.example.com/api/connections/google/callback");
  EXPECT_EQ(RedirectURI("https://m.example.com/app"),
            "https://m.example.com/app/api/connections/google/callback");
  EXPECT_THAT(Scopes(), ElementsAre("https://www.googleapis.com/auth/gmail.modify",
                                    "https://www.googleapis.com/auth/gmail.send",
                                    "https://www.googleapis.com/auth/calendar",
                                    "https://www.googleapis.com/auth/drive",
                                    "https://www.googleapis.com/auth/contacts"));
  // The set drops repeats. With 26^6, about 309 million IDs, even one repeat among 20 is rare, so
  // fewer than 16 distinct ones would mean the letters barely vary.
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    std::string id = NewProjectID();
    EXPECT_TRUE(std::regex_match(id, std::regex("zarnu-[a-z]{6}"))) << id;
    seen.insert(id);
  }
  EXPECT_GT(seen.size(), 15u);
}

TEST(GcloudToken, TakesStandardOutputAlone) {
  testutil::TempDir dir;
  struct Case {
    std::string name;
    std::optional<Gcloud> gcloud;  // none: not on PATH
    std::optional<std::string> want;
  } cases[] = {
      {"signed in", Gcloud::SignedIn, "ya29.from-gcloud"},
      {"fails", Gcloud::Fails, std::nullopt},
      {"prints nothing", Gcloud::Silent, std::nullopt},
      {"absent", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A directory for each case, so the fake tool of one is not found by the next.
    auto bin = dir / c.name;
    std::filesystem::create_directories(bin);
    if (c.gcloud) testutil::WriteFakeGcloud(bin, *c.gcloud, "ya29.from-gcloud");
    // PATH is this directory alone, which hides a gcloud installed on the machine; the absent case
    // finds an empty directory.
    testutil::ScopedEnv path("PATH", bin.string());
    auto token = GcloudToken(Context::Background());
    // Stops on a mismatch, since want is dereferenced below when there is a token.
    ASSERT_EQ(token.has_value(), c.want.has_value());
    if (token) {
      EXPECT_TRUE(token->Reveal() == *c.want) << "the token differs";
    }
  }
}

}  // namespace
}  // namespace zarnu::google
