// One-shot runs, commands, waits, logs, published ports and the site hand-back, against the
// real engine.
#include <gtest/gtest.h>

#include <thread>

#include "internal/base/process.h"
#include "internal/base/text.h"
#include "internal/caddy/caddy.h"
#include "internal/stack/stack.h"
#include "internal/stack/stack_testing.h"

namespace zarnu::stack {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

class RunTest : public StackTest {
 protected:
  // A busybox container running cmd, with extra settings.
  Spec busybox(const std::string& name, Strings cmd = {}) {
    Spec s;
    s.Name = name;
    s.Config.Image = testutil::kBusyboxImage;
    if (!cmd.empty()) s.Config.Cmd = std::move(cmd);
    return s;
  }
  // Waits for real until the engine reports what wanted asks of a container.
  void until(const std::string& container, const std::string& format, const std::string& want) {
    for (int i = 0; i < 200; ++i) {
      if (inspect(container, format) == want) return;
      std::this_thread::sleep_for(100ms);
    }
    FAIL() << container << " never reported " << format << " = " << want;
  }
  bool gone(const std::string& container) {
    auto c = engine_->ContainerInspect(ctx, container);
    return !c && c.error().Is(ErrNotFound);
  }
};

TEST_F(RunTest, WaitForAnUnhealthyContainerEndsWithItsLog) {
  Spec s = busybox("zarnu-sick", {"sh", "-c", "echo one; echo two >&2; exec sleep 1000"});
  s.Config.Healthcheck = HealthConfig{{"CMD", "false"}, 200ms, 1s, 0s, 1};
  ASSERT_NO_FATAL_FAILURE(create(s));
  ASSERT_NO_FATAL_FAILURE(until("zarnu-sick", "{{.State.Health.Status}}", "unhealthy"));
  auto r = stack_->Wait(ctx, "zarnu-sick");
  ASSERT_FALSE(r);
  std::string log = r.error().message();
  // The two lines come from two streams, in the order the engine recorded them.
  EXPECT_TRUE(log == "zarnu-sick was not healthy within 1m0s (unhealthy):\none\ntwo" ||
              log == "zarnu-sick was not healthy within 1m0s (unhealthy):\ntwo\none")
      << log;
  EXPECT_EQ(clock_.Slept(), 60s);
}

TEST_F(RunTest, WaitForAContainerThatExits) {
  Spec s = busybox("zarnu-gone", {"sh", "-c", "echo going away; exit 5"});
  ASSERT_NO_FATAL_FAILURE(create(s));
  ASSERT_NO_FATAL_FAILURE(until("zarnu-gone", "{{.State.Status}}", "exited"));
  auto r = stack_->Wait(ctx, "zarnu-gone");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "zarnu-gone exited with code 5:\ngoing away");
  EXPECT_EQ(clock_.Slept(), 0s);

  // Without output, nothing follows the code.
  Spec quiet = busybox("zarnu-quiet", {"sh", "-c", "exit 2"});
  ASSERT_NO_FATAL_FAILURE(create(quiet));
  ASSERT_NO_FATAL_FAILURE(until("zarnu-quiet", "{{.State.Status}}", "exited"));
  EXPECT_EQ(stack_->Wait(ctx, "zarnu-quiet").error().message(), "zarnu-quiet exited with code 2");
}

TEST_F(RunTest, WaitPassesARunningContainerWithoutHealthCheckAtOnce) {
  ASSERT_NO_FATAL_FAILURE(create(busybox("zarnu-plain")));
  EXPECT_TRUE(stack_->Wait(ctx, "zarnu-plain"));
  EXPECT_EQ(clock_.Slept(), 0s);
  auto missing = stack_->Wait(ctx, "zarnu-missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNotFound));
}

TEST_F(RunTest, WaitStopsWithTheContext) {
  Spec s = busybox("zarnu-slow");
  s.Config.Healthcheck = HealthConfig{{"CMD", "false"}, 10s, 1s, 0s, 1};
  ASSERT_NO_FATAL_FAILURE(create(s));
  auto [c, cancel] = ctx.WithCancel();
  cancel();
  stack_->Clock = &base::SystemClock();
  auto r = stack_->Wait(c, "zarnu-slow");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrCanceled)) << r.error().message();
}

// The engine reports a container that its restart policy is about to bring back as running; the
// real engine holds that state only for moments, so an engine that only answers inspections
// plays it here.
TEST_F(RunTest, WaitDoesNotTakeARestartingContainerForARunningOne) {
  auto fake = std::make_shared<InspectOnlyEngine>();
  ContainerJSON c;
  c.State =
      ContainerState{.Status = "restarting", .Running = true, .Restarting = true, .ExitCode = 1};
  fake->containers["zarnu-app"] = c;
  ContainerJSON stateless;
  fake->containers["zarnu-odd"] = stateless;
  stack_->Engine = fake;
  auto r = stack_->Wait(ctx, "zarnu-app");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "zarnu-app was not healthy within 1m0s (restarting)");
  // A look every tenth of a second up to the deadline.
  EXPECT_EQ(fake->inspections, 601);
  EXPECT_EQ(clock_.Slept(), 60s);

  // Back up, it passes.
  fake->containers["zarnu-app"].State->Restarting = false;
  EXPECT_TRUE(stack_->Wait(ctx, "zarnu-app"));

  EXPECT_EQ(stack_->Wait(ctx, "zarnu-odd").error().message(), "zarnu-odd has no state");
  EXPECT_EQ(stack_->PublishedPort(ctx, "zarnu-odd", "80/tcp").error().message(),
            "zarnu-odd publishes no ports");
}

// An engine whose container turns healthy at a given time of the clock.
struct HealthyAtEngine : InspectOnlyEngine {
  base::Clock* clock = nullptr;
  TimePoint at;
  Result<ContainerJSON> ContainerInspect(const Context& ctx, const std::string& name) override {
    auto c = InspectOnlyEngine::ContainerInspect(ctx, name);
    if (c && c->State) c->State->Health = Health{clock->Now() >= at ? "healthy" : "starting"};
    return c;
  }
};

// The wait notices the health check's verdict within a tenth of a second, wherever it falls.
TEST_F(RunTest, WaitNoticesHealthAtOnce) {
  for (Duration after : {Duration(0s), Duration(1050ms), Duration(7330ms), Duration(59990ms)}) {
    SCOPED_TRACE(base::FormatDuration(after));
    auto fake = std::make_shared<HealthyAtEngine>();
    fake->containers["zarnu-sqld"].State = ContainerState{.Status = "running", .Running = true};
    fake->clock = &clock_;
    const Duration before = clock_.Slept();
    fake->at = clock_.Now() + after;
    stack_->Engine = fake;
    auto r = stack_->Wait(ctx, "zarnu-sqld");
    ASSERT_TRUE(r) << r.error().message();
    const Duration waited = clock_.Slept() - before;
    EXPECT_GE(waited, after);
    EXPECT_LE(waited, after + 100ms);
  }
}

// With Probe::Yes the wait runs the container's own health test and ends once it passes, long
// before the engine's first check (here a minute after the start); without it, the wait goes by
// the engine alone.
TEST_F(RunTest, WaitWithAProbeRunsTheHealthTestItself) {
  Spec s = busybox("zarnu-probed", {"sh", "-c", "touch /tmp/up; exec sleep 1000"});
  s.Config.Healthcheck = HealthConfig{{"CMD-SHELL", "test -e /tmp/up"}, 60s, 1s, 0s, 1};
  ASSERT_NO_FATAL_FAILURE(create(s));
  ASSERT_NO_FATAL_FAILURE(until("zarnu-probed", "{{.State.Status}}", "running"));

  auto r = stack_->Wait(ctx, "zarnu-probed", Fresh::No, Probe::Yes);
  ASSERT_TRUE(r) << r.error().message();
  // Each look at the probe's exec advances the fake clock while the engine runs it in real
  // time, so a slow engine adds seconds here; the engine's own check is a minute away.
  EXPECT_LT(clock_.Slept(), 30s);
  EXPECT_EQ(inspect("zarnu-probed", "{{.State.Health.Status}}"), "starting");

  const Duration before = clock_.Slept();
  auto engineOnly = stack_->Wait(ctx, "zarnu-probed");
  ASSERT_FALSE(engineOnly);
  EXPECT_EQ(engineOnly.error().message(), "zarnu-probed was not healthy within 1m0s (starting)");
  EXPECT_EQ(clock_.Slept() - before, 60s);
}

// A container that the apply has just started, without a health check, passes only once it has
// stayed up for the settle time: the engine shows a process that dies at once as running for a
// moment. On the real clock, as the engine runs in real time.
TEST_F(RunTest, WaitForAFreshContainerLetsItSettleFirst) {
  stack_->Clock = &base::SystemClock();
  struct Case {
    std::string name;
    Strings cmd;
    std::string want;  // empty: it passes
  };
  const Case cases[] = {
      {"zarnu-crash",
       {"sh", "-c", "echo crashed; exit 1"},
       "zarnu-crash exited with code 1:\ncrashed"},
      {"zarnu-late",
       {"sh", "-c", "sleep 0.5; echo late; exit 3"},
       "zarnu-late exited with code 3:\nlate"},
      {"zarnu-later",
       {"sh", "-c", "sleep 2; echo later; exit 4"},
       "zarnu-later exited with code 4:\nlater"},
      {"zarnu-up", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(create(busybox(c.name, c.cmd)));
    auto r = stack_->Wait(ctx, c.name, Fresh::Yes);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().message();
      EXPECT_EQ(inspect(c.name, "{{.State.Status}}"), "running");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
}

// Each look at the container finds a new run: one that its restart policy brings back as fast
// as it dies.
struct CrashLoopEngine : InspectOnlyEngine {
  Result<ContainerJSON> ContainerInspect(const Context& ctx, const std::string& name) override {
    auto c = InspectOnlyEngine::ContainerInspect(ctx, name);
    if (c && c->State && loop) {
      c->RestartCount = inspections;
      c->State->StartedAt = fmt::format("2026-03-15T14:25:{:02}Z", inspections % 60);
    }
    return c;
  }
  bool loop = true;
};

TEST_F(RunTest, WaitForAFreshContainerThatKeepsComingBack) {
  auto fake = std::make_shared<CrashLoopEngine>();
  ContainerJSON c;
  c.State =
      ContainerState{.Status = "running", .Running = true, .StartedAt = "2026-03-15T14:25:00Z"};
  fake->containers["zarnu-worker-1"] = c;
  stack_->Engine = fake;
  auto r = stack_->Wait(ctx, "zarnu-worker-1", Fresh::Yes);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "zarnu-worker-1 was not healthy within 1m0s (restarting)");
  // A look when it starts and one every settle time (5 s) up to the deadline.
  EXPECT_EQ(fake->inspections, 13);
  EXPECT_EQ(clock_.Slept(), 60s);

  // The same run a settle time later passes; without Fresh it passes at once.
  fake->loop = false;
  fake->inspections = 0;
  EXPECT_TRUE(stack_->Wait(ctx, "zarnu-worker-1", Fresh::Yes));
  EXPECT_EQ(fake->inspections, 2);
  EXPECT_EQ(clock_.Slept(), 65s);
  EXPECT_TRUE(stack_->Wait(ctx, "zarnu-worker-1"));
  EXPECT_EQ(fake->inspections, 3);
  EXPECT_EQ(clock_.Slept(), 65s);
}

TEST_F(RunTest, RunOnceReturnsTheOutputAndAlwaysRemovesTheContainer) {
  Spec s = busybox("zarnu-preflight", {"sh", "-c", "echo checked; exit 0"});
  auto out = stack_->RunOnce(ctx, s);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "checked\n");
  EXPECT_TRUE(gone("zarnu-preflight"));

  // A leftover of an earlier run, managed or not, goes first.
  docker({"run", "-d", "--name", "zarnu-preflight", testutil::kBusyboxImage});
  std::string big;
  for (int i = 0; i < 300; ++i) big += fmt::format("line {:03} of the failing run\n", i);
  testutil::WriteTestFile(dir_ / "out.txt", big);
  Spec failing = busybox("zarnu-preflight", {"sh", "-c", "cat /in/out.txt; exit 3"});
  failing.Host.Mounts = {{"bind", dir_.path().string(), "/in", true}};
  auto r = stack_->RunOnce(ctx, failing);
  ASSERT_FALSE(r);
  std::string tail = big.substr(big.size() - 2000);
  tail.pop_back();
  EXPECT_EQ(r.error().message(), "zarnu-preflight exited with code 3:\n" + tail);
  const auto* exit = r.error().Find<base::ExitError>();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 3);
  EXPECT_EQ(exit->output, big);
  EXPECT_TRUE(gone("zarnu-preflight"));
}

TEST_F(RunTest, RunOnceRemovesTheContainerOfACancelledRun) {
  Spec s = busybox("zarnu-preflight", {"sleep", "60"});
  auto [c, cancel] = ctx.WithCancel();
  std::thread canceller([&, cancel = cancel] {
    for (int i = 0; i < 100; ++i) {
      if (inspect("zarnu-preflight", "{{.State.Status}}") == "running") break;
      std::this_thread::sleep_for(100ms);
    }
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = stack_->RunOnce(c, s);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("waiting for zarnu-preflight: "))
      << r.error().message();
  EXPECT_TRUE(r.error().Is(base::ErrCanceled)) << r.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_TRUE(gone("zarnu-preflight"));
}

TEST_F(RunTest, RunOnceNamesTheStepThatFailed) {
  Spec s = busybox("zarnu-preflight", {"true"});
  s.Host.Mounts = {{"bind", (dir_ / "missing").string(), "/in", true}};
  auto r = stack_->RunOnce(ctx, s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(
      r.error().message().starts_with("creating zarnu-preflight: Error response from daemon: "))
      << r.error().message();

  Spec start = busybox("zarnu-preflight", {"/no/such/program"});
  r = stack_->RunOnce(ctx, start);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("starting zarnu-preflight: ")) << r.error().message();
  EXPECT_TRUE(gone("zarnu-preflight"));
}

TEST_F(RunTest, ExecWaitsForTheCommand) {
  ASSERT_NO_FATAL_FAILURE(create(busybox("zarnu-exec")));
  stack_->Clock = &paced_;
  auto ok = stack_->Exec(ctx, "zarnu-exec", {"sh", "-c", "sleep 0.3"});
  EXPECT_TRUE(ok) << ok.error().message();
  auto failed = stack_->Exec(ctx, "zarnu-exec", {"sh", "-c", "exit 3"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "sh -c exit 3 exited with code 3");
  stack_->Clock = &clock_;
  auto slow = stack_->Exec(ctx, "zarnu-exec", {"sleep", "120"});
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message(), "sleep 120 did not finish within 1m0s");
  EXPECT_EQ(clock_.Slept(), 60s);
  auto stopped = stack_->Exec(ctx, "zarnu-nothing", {"true"});
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().Is(ErrNotFound));
}

TEST_F(RunTest, PublishedPortAsTheEngineReportsIt) {
  ASSERT_TRUE(engine_->NetworkCreate(ctx, "zarnu", "bridge", {}));
  Spec s = busybox("zarnu-ports");
  s.Host.NetworkMode = "zarnu";
  s.Config.ExposedPorts = {"8080/tcp", "9000/tcp", "9090/tcp", "7000/tcp"};
  s.Host.PortBindings = {
      {"8080/tcp", {{"127.0.0.1", ""}}}, {"9000/tcp", {{"", ""}}}, {"9090/tcp", {{"::1", ""}}}};
  ASSERT_NO_FATAL_FAILURE(create(s));
  struct Case {
    const char* port;
    std::string host;
  } cases[] = {{"8080/tcp", "127.0.0.1"}, {"9000/tcp", "127.0.0.1"}, {"9090", "[::1]"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    std::string key = base::Contains(c.port, "/") ? c.port : std::string(c.port) + "/tcp";
    std::string hostPort = inspect(
        "zarnu-ports", "{{(index (index .NetworkSettings.Ports \"" + key + "\") 0).HostPort}}");
    ASSERT_FALSE(hostPort.empty());
    auto got = stack_->PublishedPort(ctx, "zarnu-ports", c.port);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.host + ":" + hostPort);
  }
  EXPECT_EQ(stack_->PublishedPort(ctx, "zarnu-ports", "7000/tcp").error().message(),
            "zarnu-ports does not publish 7000/tcp");
  EXPECT_EQ(stack_->PublishedPort(ctx, "zarnu-ports", "1/udp").error().message(),
            "zarnu-ports does not publish 1/udp");
  EXPECT_EQ(stack_->PublishedPort(ctx, "zarnu-ports", "http").error().message(),
            "invalid port \"http\"");
}

TEST_F(RunTest, LogTailKeepsTheLast2000Bytes) {
  std::string big;
  for (int i = 0; i < 300; ++i) big += fmt::format("recent output line {:03}\n", i);
  testutil::WriteTestFile(dir_ / "out.txt", big);
  Spec s = busybox("zarnu-chatty", {"sh", "-c", "cat /in/out.txt; echo; echo; exec sleep 1000"});
  s.Host.Mounts = {{"bind", dir_.path().string(), "/in", true}};
  ASSERT_NO_FATAL_FAILURE(create(s));
  ASSERT_NO_FATAL_FAILURE(until("zarnu-chatty", "{{.State.Status}}", "running"));
  std::string got;
  for (int i = 0; i < 50 && got.size() < 2002; ++i) {
    got = stack_->logTail(ctx, "zarnu-chatty");
    std::this_thread::sleep_for(100ms);
  }
  std::string all = big + "\n\n";
  std::string want = all.substr(all.size() - 2000);
  EXPECT_EQ(got, ":\n" + std::string(base::TrimRight(want, "\n")));
  auto all200 = stack_->Logs(ctx, "zarnu-chatty", "all");
  ASSERT_TRUE(all200);
  EXPECT_EQ(*all200, all);

  ASSERT_NO_FATAL_FAILURE(create(busybox("zarnu-silent")));
  EXPECT_EQ(stack_->logTail(ctx, "zarnu-silent"), "");
  EXPECT_EQ(stack_->logTail(ctx, "zarnu-nothing"), "");
}

// A fake clock whose short pauses (the polls of a command run in a container) also take a little
// real time, so that a command the engine is slow to finish on a busy machine is not given up on
// after a burst of instant polls; its longer pauses stay instant.
class PacedFakeClock : public base::FakeClock {
 public:
  Result<void> Sleep(const Context& ctx, Duration d) override {
    if (d <= 200ms) std::this_thread::sleep_for(d / 4);
    return base::FakeClock::Sleep(ctx, d);
  }
};

// A Caddy container that cannot reload and an app that never answers: the hand-back tries three
// times and reports both causes.
TEST_F(RunTest, ThawReportsTheWaitAndTheLastFailedTry) {
  PacedFakeClock clock;
  stack_->Clock = &clock;
  ASSERT_TRUE(engine_->NetworkCreate(ctx, "zarnu", "bridge", {}));
  Spec fakeCaddy = busybox("zarnu-caddy");
  fakeCaddy.Host.NetworkMode = "zarnu";
  ASSERT_NO_FATAL_FAILURE(create(fakeCaddy));
  // An app that the network knows by name (an unknown name would be asked of the machine's own
  // resolver) but that does not listen.
  Spec deaf = busybox("zarnu-app");
  deaf.Host.NetworkMode = "zarnu";
  deaf.Network.EndpointsConfig["zarnu"].Aliases = {"app"};
  ASSERT_NO_FATAL_FAILURE(create(deaf));
  state::State st = testState();
  st.Components.Caddy = state::Caddy{"mail.localhost"};
  ASSERT_TRUE(caddy::WriteMaintenance(dir_.path(), st, {clock.Now(), ""}));

  auto r = stack_->thaw(ctx, st, std::nullopt);
  ASSERT_FALSE(r);
  Strings parts = base::Split(r.error().message(), "\n");
  ASSERT_EQ(parts.size(), 2u) << r.error().message();
  EXPECT_EQ(parts[0],
            "the app did not answer caddy within 2m0s: wget -q -O /dev/null "
            "http://app:3000/api/readyz exited with code 1");
  EXPECT_TRUE(parts[1].starts_with("reloading caddy: ")) << parts[1];
  // The site files are written even so.
  EXPECT_FALSE(caddy::Frozen(dir_.path()));
  ASSERT_EQ(lines_.size(), 3u);
  EXPECT_EQ(lines_[0], "taking the site out of maintenance");
  EXPECT_EQ(lines_[1], "handing the site back failed (" + parts[1] + "), trying again");
  EXPECT_EQ(lines_[2], lines_[1]);
  // 2 minutes of readiness checks, then two pauses of 2 seconds (each try's reload polls too).
  EXPECT_GE(clock.Slept(), 124s);
}

// A clock whose n-th sleep cancels the context instead of sleeping.
class CancellingClock : public base::FakeClock {
 public:
  CancellingClock(int n, std::function<void()> cancel) : n_(n), cancel_(std::move(cancel)) {}
  Result<void> Sleep(const Context& ctx, Duration d) override {
    if (d == 2s && ++pauses_ == n_) cancel_();
    return base::FakeClock::Sleep(ctx, d);
  }

 private:
  int n_;
  int pauses_ = 0;
  std::function<void()> cancel_;
};

TEST_F(RunTest, ThawCancelledInItsSecondPause) {
  state::State st = testState();
  st.Components.Caddy = state::Caddy{"mail.localhost"};
  auto [c, cancel] = ctx.WithCancel();
  CancellingClock clock(2, cancel);
  stack_->Clock = &clock;
  auto r = stack_->thaw(c, st, Error("zarnu-app exited with code 1"));
  ASSERT_FALSE(r);
  Strings parts = base::Split(r.error().message(), "\n");
  ASSERT_EQ(parts.size(), 3u) << r.error().message();
  EXPECT_EQ(parts[0], "zarnu-app exited with code 1");
  EXPECT_TRUE(parts[1].starts_with("reloading caddy: ")) << parts[1];
  EXPECT_EQ(parts[2], "context canceled");
  EXPECT_TRUE(r.error().Is(base::ErrCanceled));
}

}  // namespace
}  // namespace zarnu::stack
