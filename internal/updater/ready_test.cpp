/*
 * Checks how WaitReady polls an address until it answers 200 or the time is up. The requests go to
 * a local HTTP server, but the pauses run on a fake clock, whose Slept total shows when the wait
 * ended. Error texts are compared as well, since they name the last outcome seen. The last test
 * reaches the same wait through StackBackend, which supplies the address, the clock and the limit.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "internal/base/text.h"
#include "internal/testutil/http_fixture.h"
#include "internal/testutil/testutil.h"
#include "internal/updater/backend.h"

namespace zarnu::updater {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testutil::HTTPFixture;

// Only a final 200 counts as ready: a 204 does not, and a redirect is judged by the answer it
// leads to. Giving up after 2 minutes leaves 120500 ms on the clock, one half-second pause past
// the limit. Ready on the third attempt costs two pauses, 1 s.
TEST(WaitReady, AnswersUntilTheDeadline) {
  struct Case {
    std::string name;
    // The answers in order; the last one repeats.
    std::vector<HTTPFixture::Response> answers;
    std::string error;  // after the URL; empty: ready
    Duration slept;     // on the clock
  };
  std::vector<Case> cases = {
      {"503 throughout",
       {HTTPFixture::Response::Text(503, "starting")},
       " was not ready within 2m0s (last: answered 503)",
       120500ms},
      {"204 is not ready",
       {HTTPFixture::Response::Text(204, "")},
       " was not ready within 2m0s (last: answered 204)",
       120500ms},
      {"ready at once", {HTTPFixture::Response::Text(200, "ok")}, "", 0s},
      {"ready on the third attempt",
       {HTTPFixture::Response::Text(503, ""), HTTPFixture::Response::Text(502, ""),
        HTTPFixture::Response::Text(200, "")},
       "",
       1s},
      {"a redirect to 200", {HTTPFixture::Response::Redirect(302, "/elsewhere")}, "", 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HTTPFixture server;
    std::mutex mu;
    size_t next = 0;
    server.Handle("GET", "/api/readyz", [&](const HTTPFixture::Request&) {
      std::lock_guard l(mu);
      // The index stops at the last answer: with three answers, the fourth request has next = 3
      // and still gets element 2. The list must hold at least one answer, or size() - 1 wraps
      // round.
      const auto& a = c.answers[std::min(next, c.answers.size() - 1)];
      ++next;
      return a;
    });
    server.Handle("GET", "/elsewhere",
                  [](const HTTPFixture::Request&) { return HTTPFixture::Response::Text(200, ""); });
    // A new clock for each case, so Slept starts from zero.
    base::FakeClock clock;
    const std::string url = server.URL("/api/readyz");
    auto r = WaitReady(Context::Background(), url, 2min, clock);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), url + c.error);
    }
    EXPECT_EQ(clock.Slept(), c.slept);
  }
}

// Nothing listens on the free port, so the attempts end in a transport error instead of a status.
// That error must not end the wait early: it is retried for the full 10 s and then quoted as the
// last outcome.
TEST(WaitReady, ARefusedConnectionIsTheLastOutcome) {
  auto port = testutil::FreePort();
  ASSERT_TRUE(port);
  const std::string url = "http://127.0.0.1:" + std::to_string(*port) + "/api/readyz";
  base::FakeClock clock;
  auto r = WaitReady(Context::Background(), url, 10s, clock);
  ASSERT_FALSE(r);
  // Matched by its start and one word, which leaves the rest of the transport's wording open.
  EXPECT_THAT(r.error().message(), StartsWith(url + " was not ready within 10s (last: GET " + url));
  EXPECT_THAT(r.error().message(), HasSubstr("refused"));
  EXPECT_EQ(clock.Slept(), 10500ms);
}

// The app's first 200 is seen within half a second, wherever it falls, and no two attempts come
// closer than half a second.
TEST(WaitReady, NoticesTheFirst200WithinHalfASecond) {
  // The moments fall on and between the half-second steps. For 1200 ms, attempts at 0, 500 and
  // 1000 ms see 503 and the one at 1500 ms sees 200, within the allowed 1200 to 1700 ms.
  for (Duration after : {Duration(0s), Duration(1200ms), Duration(3700ms), Duration(61010ms)}) {
    SCOPED_TRACE(base::FormatDuration(after));
    HTTPFixture server;
    base::FakeClock clock;
    // Measured on the fake clock, so the server turns ready through WaitReady's own pauses and not
    // through real time.
    const TimePoint ready = clock.Now() + after;
    std::mutex mu;
    std::vector<TimePoint> attempts;
    server.Handle("GET", "/api/readyz", [&](const HTTPFixture::Request&) {
      std::lock_guard l(mu);
      attempts.push_back(clock.Now());
      return HTTPFixture::Response::Text(clock.Now() >= ready ? 200 : 503, "");
    });
    auto r = WaitReady(Context::Background(), server.URL("/api/readyz"), 2min, clock);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_GE(clock.Slept(), after);
    EXPECT_LE(clock.Slept(), after + 500ms);
    std::lock_guard l(mu);
    for (size_t i = 1; i < attempts.size(); ++i) {
      EXPECT_GE(attempts[i] - attempts[i - 1], 500ms);
    }
  }
}

// The handler cancels the context while it answers 503, so the wait has a reason to go on and must
// still stop. The error is the bare context error, without the address or the last answer that a
// timeout reports.
TEST(WaitReady, TheContextEndsInAPause) {
  HTTPFixture server;
  auto [ctx, cancel] = Context::Background().WithCancel();
  server.Handle("GET", "/api/readyz", [cancel = cancel](const HTTPFixture::Request&) {
    cancel();
    return HTTPFixture::Response::Text(503, "");
  });
  base::FakeClock clock;
  auto r = WaitReady(ctx, server.URL("/api/readyz"), 2min, clock);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrCanceled));
  EXPECT_EQ(r.error().message(), "context canceled");
}

// The broken %zz escape cannot get better with time, so the call must fail without a single pause.
TEST(WaitReady, AnAddressThatDoesNotParseFailsAtOnce) {
  base::FakeClock clock;
  auto r = WaitReady(Context::Background(), "http://127.0.0.1:3000/a b%zz", 2min, clock);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("GET http://127.0.0.1:3000/a b%zz: "));
  EXPECT_EQ(clock.Slept(), 0s);
}

// The address follows a fixed precedence: ReadyURL if set, else the state's AppPort, which is 3000
// in a new state.
TEST(WaitReady, TheBackendProbesTheAppPortUnlessToldOtherwise) {
  StackBackend b;
  b.Stack = std::make_shared<stack::Stack>();
  state::State st = state::New();
  EXPECT_EQ(b.readyURL(st), "http://127.0.0.1:3000/api/readyz");
  st.AppPort = 8123;
  EXPECT_EQ(b.readyURL(st), "http://127.0.0.1:8123/api/readyz");
  b.ReadyURL = "http://127.0.0.1:9/custom";
  EXPECT_EQ(b.readyURL(st), "http://127.0.0.1:9/custom");

  // The method waits on the stack's clock for ReadyTimeout.
  HTTPFixture server;
  // Registered at the root, yet it has to answer /up as well; the expected 503 below depends on
  // that.
  server.Handle("GET", "/",
                [](const HTTPFixture::Request&) { return HTTPFixture::Response::Text(503, ""); });
  base::FakeClock clock;
  // The stack keeps a bare pointer, so the clock must live until WaitReady returns.
  b.Stack->Clock = &clock;
  b.ReadyURL = server.URL("/up");
  b.ReadyTimeout = 5s;
  auto r = b.WaitReady(Context::Background(), st);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            server.URL("/up") + " was not ready within 5s (last: answered 503)");
  EXPECT_EQ(clock.Slept(), 5500ms);
}

}  // namespace
}  // namespace zarnu::updater
