// The maintenance switch against the real engine, with Debian's caddy serving the site.
#include <gtest/gtest.h>

#include "internal/base/process.h"
#include "internal/base/text.h"
#include "internal/caddy/caddy.h"
#include "internal/stack/stack.h"
#include "internal/stack/stack_testing.h"

namespace zarnu::stack {

// Defined in plan_test.cpp. It has to be declared outside the unnamed namespace, where
// argument-dependent lookup lets gtest find it and print a Plan field by field.
void PrintTo(const Plan& p, std::ostream* os);

namespace {

using Strings = std::vector<std::string>;

// What curl got: the status line, the header lines and the body.
struct Answer {
  std::string status;
  std::map<std::string, std::string> headers;
  std::string body;
};

// Asks the site for "/" over HTTPS on the published address, the host name resolved there.
Answer ask(const std::string& address, const std::string& accept) {
  auto port = address.substr(address.rfind(':') + 1);
  base::Command c;
  // "-D -" writes the headers to standard output ahead of the body, which the split below relies
  // on. "--resolve" keeps mail.localhost as the host name in both TLS and HTTP while connecting to
  // the loopback address. HTTP/1.1 is forced because HTTP/2 has no reason phrase, and the tests
  // compare the whole status line.
  c.argv = {"curl",       "-sk",       "--http1.1",
            "--max-time", "20",        "-D",
            "-",          "--resolve", "mail.localhost:" + port + ":127.0.0.1"};
  if (!accept.empty()) c.argv.insert(c.argv.end(), {"-H", "Accept: " + accept});
  c.argv.push_back("https://mail.localhost:" + port + "/");
  auto out = base::Run(Context::Background(), c);
  EXPECT_TRUE(out) << out.error().message();
  Answer a;
  // A failed curl has already failed the test; the empty answer lets the caller go on to its other
  // checks.
  if (!out) return a;
  // The first blank line ends the headers, so later ones stay in the body. Without one the whole
  // output counts as headers and the body is empty.
  auto split = out->find("\r\n\r\n");
  std::string head = out->substr(0, split);
  a.body = split == std::string::npos ? "" : out->substr(split + 4);
  auto lines = base::Split(head, "\r\n");
  a.status = lines.empty() ? "" : lines[0];
  for (size_t i = 1; i < lines.size(); ++i) {
    auto colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    // Cutting at the first colon keeps values whole that contain colons themselves, such as a time
    // of day. Names keep the case the server sent, so lookups must match it, and a repeated header
    // keeps its last value.
    a.headers[lines[i].substr(0, colon)] =
        std::string(base::TrimSpace(std::string_view(lines[i]).substr(colon + 1)));
  }
  return a;
}

class MaintenanceTest : public StackTest {
 protected:
  void SetUp() override {
    StackTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!base::LookPath("curl")) {
      // In CI a missing curl fails the test, since a skip there could go unnoticed.
      if (testutil::InCI()) FAIL() << "curl is needed: apt-get install curl";
      GTEST_SKIP() << "curl is not installed";
    }
  }
  bool running(const std::string& container) {
    return inspect(container, "{{.State.Running}}") == "true";
  }
  std::string env(const std::string& container) {
    return inspect(container, "{{json .Config.Env}}");
  }
};

TEST_F(MaintenanceTest, SiteBehindCaddyIsFrozenAndHandedBack) {
  state::State st = testState();
  st.Components.Caddy = state::Caddy{"mail.localhost"};
  st.Components.Worker = state::Worker{2};
  apply(st);
  auto address = stack_->PublishedPort(ctx, "zarnu-caddy", "443/tcp");
  ASSERT_TRUE(address) << address.error().message();
  EXPECT_TRUE(stack_->caddyReadsFolder(ctx));
  // Kept to show later that the switch only stopped the container: a new one with a maintenance
  // variable would have another environment.
  std::string envBefore = env("zarnu-app");

  stack_->Clock = &paced_;
  // Read before the switch and later compared as text with the header and the JSON body, so the
  // clock must still format to the same value when the switch takes its own time.
  std::string since = base::FormatRFC3339(paced_.Now());
  lines_.clear();
  auto on = stack_->Maintenance(ctx, st, MaintenanceMode::On);
  ASSERT_TRUE(on) << on.error().message();
  EXPECT_EQ(lines_, (Strings{"putting the site in maintenance", "stopping zarnu-app",
                             "stopping zarnu-worker-1", "stopping zarnu-worker-2"}));
  EXPECT_TRUE(caddy::Frozen(dir_.path()));
  EXPECT_FALSE(running("zarnu-app"));
  EXPECT_FALSE(running("zarnu-worker-1"));
  EXPECT_FALSE(running("zarnu-worker-2"));
  EXPECT_EQ(env("zarnu-app"), envBefore);

  Answer page = ask(*address, "text/html,application/xhtml+xml");
  EXPECT_EQ(page.status, "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(page.headers["Retry-After"], "300");
  EXPECT_EQ(page.headers["Cache-Control"], "no-store");
  EXPECT_EQ(page.headers["Zarnu-Maintenance"], since);
  EXPECT_EQ(page.headers["Zarnu-Version"], "1.4.0");
  EXPECT_TRUE(base::Contains(page.body, "<title>Down for maintenance</title>")) << page.body;

  Answer json = ask(*address, "");
  EXPECT_EQ(json.status, "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(json.headers["Content-Type"], "application/json");
  EXPECT_EQ(json.headers["Retry-After"], "300");
  EXPECT_EQ(json.headers["Cache-Control"], "no-store");
  EXPECT_EQ(json.headers["Zarnu-Maintenance"], since);
  EXPECT_EQ(json.headers["Zarnu-Version"], "1.4.0");
  EXPECT_EQ(json.body, R"({"error":"maintenance","since":")" + since + R"("})");

  lines_.clear();
  auto off = stack_->Maintenance(ctx, st, MaintenanceMode::Off);
  ASSERT_TRUE(off) << off.error().message();
  EXPECT_EQ(lines_,
            (Strings{"taking the app out of maintenance", "taking the site out of maintenance"}));
  EXPECT_FALSE(caddy::Frozen(dir_.path()));
  EXPECT_TRUE(running("zarnu-app"));
  EXPECT_TRUE(running("zarnu-worker-2"));
  // The app answers again behind Caddy.
  Answer served = ask(*address, "text/html");
  // The app image holds no page for "/", only /www/api/readyz, so the test asks for the absence of
  // the maintenance answer and not for a 200.
  EXPECT_EQ(served.headers.count("Zarnu-Maintenance"), 0u);
  EXPECT_FALSE(base::Contains(served.status, "503")) << served.status;
  // An empty plan shows that going in and out of maintenance left no container different from what
  // the state wants.
  auto plan = stack_->Plan(ctx, st, {});
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_TRUE(plan->Empty()) << ::testing::PrintToString(*plan);
}

// With no Caddy in the state, maintenance is passed as an environment variable. A container's
// environment is fixed when it is created, so both directions replace the app and the worker
// instead of stopping and starting them.
TEST_F(MaintenanceTest, WithoutADomainTheAppLearnsItFromItsEnvironment) {
  state::State st = testState();
  st.Components.Worker = state::Worker{1};
  apply(st);
  stack_->Clock = &paced_;
  std::string since = base::FormatRFC3339(paced_.Now());
  lines_.clear();
  auto on = stack_->Maintenance(ctx, st, MaintenanceMode::On);
  ASSERT_TRUE(on) << on.error().message();
  EXPECT_EQ(lines_,
            (Strings{"putting the app in maintenance", "removing zarnu-app", "creating zarnu-app",
                     "removing zarnu-worker-1", "creating zarnu-worker-1"}));
  for (const char* c : {"zarnu-app", "zarnu-worker-1"}) {
    SCOPED_TRACE(c);
    // The quotes are those of the JSON array, so the match covers one whole entry and not the
    // start of a longer value.
    EXPECT_TRUE(base::Contains(env(c), "\"ZARNU_MAINTENANCE=" + since + "\"")) << env(c);
    EXPECT_TRUE(running(c));
  }
  EXPECT_EQ(inspect("zarnu-app", "{{.State.Health.Status}}"), "healthy");
  // The state itself does not record the maintenance, so an ordinary plan sees the added variable
  // as a difference and would recreate both containers without it.
  auto plan = stack_->Plan(ctx, st, {});
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->Recreate, (Strings{"zarnu-app", "zarnu-worker-1"}));

  lines_.clear();
  auto off = stack_->Maintenance(ctx, st, MaintenanceMode::Off);
  ASSERT_TRUE(off) << off.error().message();
  EXPECT_EQ(lines_,
            (Strings{"taking the app out of maintenance", "removing zarnu-app",
                     "creating zarnu-app", "removing zarnu-worker-1", "creating zarnu-worker-1"}));
  EXPECT_FALSE(base::Contains(env("zarnu-app"), "ZARNU_MAINTENANCE"));
  plan = stack_->Plan(ctx, st, {});
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->Empty()) << ::testing::PrintToString(*plan);
}

TEST_F(MaintenanceTest, CaddyThatDoesNotReadTheSiteFolderMeansTheEnvironmentWay) {
  state::State st = testState();
  apply(st);
  EXPECT_FALSE(stack_->caddyReadsFolder(ctx));  // there is none
  // This container has the right name but no mount of the site folder, so the name alone must not
  // count as a Caddy that can show the maintenance page.
  docker({"run", "-d", "--name", "zarnu-caddy", testutil::kBusyboxImage});
  EXPECT_FALSE(stack_->caddyReadsFolder(ctx));

  // The state now names a domain, yet the container under Caddy's name cannot serve the frozen
  // site. The switch has to fall back to the environment and leave the site files unfrozen.
  state::State fronted = st;
  fronted.Components.Caddy = state::Caddy{"mail.localhost"};
  stack_->Clock = &paced_;
  lines_.clear();
  auto on = stack_->Maintenance(ctx, fronted, MaintenanceMode::On);
  ASSERT_TRUE(on) << on.error().message();
  EXPECT_EQ(lines_, (Strings{"putting the app in maintenance", "removing zarnu-app",
                             "creating zarnu-app"}));
  EXPECT_FALSE(caddy::Frozen(dir_.path()));
  EXPECT_TRUE(base::Contains(env("zarnu-app"), "ZARNU_MAINTENANCE="));
}

TEST_F(MaintenanceTest, StopAppSkipsMissingContainers) {
  state::State st = testState();
  st.Components.Worker = state::Worker{3};
  apply(st);
  docker({"rm", "-f", "zarnu-worker-2"});
  lines_.clear();
  // The names follow from the three replicas in the state, so zarnu-worker-2 is still announced
  // although it was removed. Its absence must not end the run, because zarnu-worker-3 comes after
  // it.
  ASSERT_TRUE(stack_->stopApp(ctx, st));
  EXPECT_EQ(lines_, (Strings{"stopping zarnu-app", "stopping zarnu-worker-1",
                             "stopping zarnu-worker-2", "stopping zarnu-worker-3"}));
  EXPECT_FALSE(running("zarnu-app"));
  EXPECT_FALSE(running("zarnu-worker-3"));
}

}  // namespace
}  // namespace zarnu::stack
