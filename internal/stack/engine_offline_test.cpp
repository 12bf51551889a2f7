// The Docker Engine client against the HTTP fixture, for what the test engine cannot produce:
// peers that never finish an answer, refusals that quote a container's environment.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "internal/stack/engine.h"
#include "internal/testutil/http_fixture.h"
#include "internal/testutil/testutil.h"

namespace zarnu::stack {
namespace {

using namespace std::chrono_literals;
using Fixture = testutil::HTTPFixture;
using testutil::ScopedEnv;

// Interim answers and nothing else.
void endlessContinue(const std::function<bool(std::string_view)>& send) {
  // The loop has no end of its own: it runs until send reports false, so the client has to be the
  // side that gives up.
  while (send("HTTP/1.1 100 Continue\r\n\r\n")) {
  }
}

// A valid answer whose body comes one byte every 50 ms: it never stalls.
void drip(const std::function<bool(std::string_view)>& send) {
  // The promised length matches the body exactly: one bracket, 198 spaces and one bracket make 200
  // bytes, which parse as an empty JSON list. At 50 ms a byte the whole body takes about 10 s, so
  // a client that waited for it would succeed, far too late.
  if (!send("HTTP/1.1 200 OK\r\nContent-Length: 200\r\n\r\n")) return;
  std::string body = "[" + std::string(198, ' ') + "]";
  for (char c : body) {
    if (!send(std::string_view(&c, 1))) return;
    std::this_thread::sleep_for(50ms);
  }
}

// A limit on silence alone would catch neither peer, since both keep sending. The first has to be
// stopped by a count of interim answers, the second by a limit on the call as a whole.
TEST(EngineLimits, CallsEndWithinTheirLimitWhateverThePeerSends) {
  Fixture server;
  server.Handle("GET", "/_ping",
                [](const auto&) { return Fixture::Response{.raw = endlessContinue}; });
  server.Handle("GET", "/v1.47/containers/json",
                [](const auto&) { return Fixture::Response{.raw = drip}; });
  // The same address is needed in two spellings: the error quotes DOCKER_HOST with its tcp scheme,
  // but the request itself goes to an http URL.
  const std::string host = "tcp://" + server.Address();
  const std::string base = "http://" + server.Address();
  ScopedEnv dockerHost("DOCKER_HOST", host.c_str());
  ScopedEnv certPath("DOCKER_CERT_PATH", nullptr);
  ScopedEnv verify("DOCKER_TLS_VERIFY", nullptr);
  struct Case {
    const char* name;
    const char* version;
    std::string want;
  };
  // The version decides which handler is reached. Without one, the first call has to ping and gets
  // stuck there; with 1.47 set there is no ping, and the list request itself meets the dripping
  // body.
  const Case cases[] = {
      {"interim answers to the ping", nullptr,
       "the Docker Engine at " + host + " does not answer: GET " + base +
           "/_ping: reading the response from " + server.Address() +
           ": more than 5 interim (1xx) answers"},
      {"a dripping answer to a call", "1.47",
       "GET " + base + "/v1.47/containers/json: reading the response body from " +
           server.Address() + ": request timed out after 400ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv version("DOCKER_API_VERSION", c.version);
    // Connect succeeds even with these peers because it sends nothing; the 400 ms given here take
    // effect in the call below.
    auto engine = Connect(400ms);
    ASSERT_TRUE(engine) << engine.error().message();
    auto start = std::chrono::steady_clock::now();
    auto list = (*engine)->ContainerList(Context::Background(), {});
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().message(), c.want);
    // The bound leaves a slow machine ample room above 400 ms, yet stays well below the 10 s that
    // the full dripping body would need.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  }
}

// A wait lasts as long as the container runs, so the limit for ordinary calls must not cut it off.
// Here the call limit is 300 ms and the answer takes longer than that.
TEST(EngineLimits, WaitsOutlastTheCallLimit) {
  Fixture server;
  Fixture::Response exit;
  // The object is split between its key and its value, so neither piece parses alone and the
  // client has to join them into {"StatusCode":3}.
  exit.chunks = {R"({"StatusCode":)", "3}"};
  // The 700 ms pause before a chunk is more than twice the call limit, so the limit would show
  // whether it covered the whole answer or a single read.
  exit.before_chunk = [](size_t) { std::this_thread::sleep_for(700ms); };
  server.Handle("POST", "/v1.47/containers/zarnu-app/wait", [&](const auto&) { return exit; });
  ScopedEnv dockerHost("DOCKER_HOST", ("tcp://" + server.Address()).c_str());
  ScopedEnv certPath("DOCKER_CERT_PATH", nullptr);
  ScopedEnv verify("DOCKER_TLS_VERIFY", nullptr);
  ScopedEnv version("DOCKER_API_VERSION", "1.47");
  auto engine = Connect(300ms);
  ASSERT_TRUE(engine) << engine.error().message();
  auto waiter = (*engine)->ContainerWait(Context::Background(), "zarnu-app", "next-exit");
  ASSERT_TRUE(waiter) << waiter.error().message();
  auto exited = (*waiter)->Wait();
  ASSERT_TRUE(exited) << exited.error().message();
  EXPECT_EQ(exited->StatusCode, 3);
}

// The Docker client variables for an engine on the fixture that speaks version 1.47.
struct FixtureEnv {
  explicit FixtureEnv(const Fixture& server)
      : host("DOCKER_HOST", ("tcp://" + server.Address()).c_str()),
        certPath("DOCKER_CERT_PATH", nullptr),
        verify("DOCKER_TLS_VERIFY", nullptr),
        version("DOCKER_API_VERSION", "1.47") {}
  // The variables are members so that they stay set for as long as the struct is in scope; it must
  // therefore outlive the calls to Connect.
  ScopedEnv host, certPath, verify, version;
};

TEST(EngineRefusals, QuoteNoValueOfTheEnvironment) {
  Fixture server;
  FixtureEnv env(server);
  // The token's length is given because a plain literal would end at the NUL: six characters of
  // "TOKEN=", then "ab", the NUL and "cd" make 11. The other values bring a quote, a tab, nothing
  // at all, and spaces.
  const std::vector<std::string> entries = {
      "PASSWORD=s3cr\"et\tword", std::string("TOKEN=ab\0cd", 11), "EMPTY=", "LONG=a b c"};
  struct Case {
    const char* name;
    std::string engineSays, want;
  };
  // A value can come back as it was sent, escaped, or in a spelling that matches no known escape.
  // In the last case the text after the key is cut up to the closing quote, or to the end of the
  // message if there is none, which loses "and more" too.
  const Case cases[] = {
      {"the value as it is", "invalid env LONG=a b c: no", "invalid env LONG=[redacted]: no"},
      {"the value quoted with escapes", R"(invalid environment variable "PASSWORD=s3cr\"et\tword")",
       R"(invalid environment variable "PASSWORD=[redacted]")"},
      {"a NUL escaped", R"(invalid argument: "TOKEN=ab\x00cd" (env))",
       R"(invalid argument: "TOKEN=[redacted]" (env))"},
      {"a form of its own, up to the quote", R"(bad "TOKEN=ab\u0000cd", see docs)",
       R"(bad "TOKEN=[redacted]", see docs)"},
      {"a form of its own at the end", "bad TOKEN=ab?cd and more", "bad TOKEN=[redacted]"},
      {"a key inside another name is left", "MY_LONG=1 and LONG=a b c",
       "MY_LONG=1 and LONG=[redacted]"},
      {"nothing quoted", "Conflict. The container name is already in use",
       "Conflict. The container name is already in use"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json answer = {{"message", c.engineSays}};
    // The handlers refer to answer, which lives for one pass of the loop, so they are registered
    // again for each case.
    server.Handle("POST", "/v1.47/containers/create",
                  [&](const auto&) { return Fixture::Response::JSON(400, answer.dump()); });
    server.Handle("POST", "/v1.47/containers/zarnu-app/start",
                  [&](const auto&) { return Fixture::Response::JSON(500, answer.dump()); });
    // ContainerStart is given a name and no environment, so the values to hide have to be learnt
    // by inspecting the container. This answer holds the same entries that create gets in its
    // config.
    server.Handle("GET", "/v1.47/containers/zarnu-app/json", [&](const auto&) {
      nlohmann::json inspect = {{"Id", "abc"}, {"Config", {{"Env", entries}}}};
      return Fixture::Response::JSON(200, inspect.dump());
    });
    auto engine = Connect();
    ASSERT_TRUE(engine) << engine.error().message();
    Config config;
    config.Image = "busybox";
    config.Env = entries;
    auto created = (*engine)->ContainerCreate(Context::Background(), config, {}, {}, "zarnu-app");
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().message(), "Error response from daemon: " + c.want);
    // The typed error is checked as well as the text, because a caller that reads Message directly
    // must not see the value either. The status stays available beside it.
    ASSERT_NE(created.error().Find<EngineError>(), nullptr);
    EXPECT_EQ(created.error().Find<EngineError>()->Message, c.want);
    EXPECT_EQ(created.error().Find<EngineError>()->Status, 400);
    // Starting a container it made earlier: the engine's own record of the environment.
    auto started = (*engine)->ContainerStart(Context::Background(), "zarnu-app");
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), "Error response from daemon: " + c.want);
  }
}

}  // namespace
}  // namespace zarnu::stack
