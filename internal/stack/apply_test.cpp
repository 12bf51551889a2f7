// Applies against the real engine, with real programs in the containers.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <utility>

#include "internal/base/text.h"
#include "internal/caddy/caddy.h"
#include "internal/stack/stack.h"
#include "internal/stack/stack_testing.h"
#include "internal/testutil/registry_fixture.h"

namespace zarnu::stack {

// Declared beside Plan, outside the unnamed namespace, so that GoogleTest finds it by
// argument-dependent lookup when a check prints a plan; inside the unnamed namespace this line
// would declare a different function.
void PrintTo(const Plan& p, std::ostream* os);

namespace {

using Strings = std::vector<std::string>;

// Takes off the newline that ends the output of a docker command, so that the rest compares with a
// plain literal.
std::string trimmed(const std::string& s) { return std::string(base::TrimSpace(s)); }

// The tests compare managed() with a complete list, so a container left over fails them just as a
// missing one does.
class ApplyTest : public StackTest {
 protected:
  // Names of the managed containers the engine has.
  Strings managed() {
    auto m = stack_->Managed(ctx);
    EXPECT_TRUE(m) << m.error().message();
    Strings out;
    // EXPECT_TRUE does not leave the function: a failed lookup is reported above and then gives an
    // empty list, as the value must not be read.
    if (m) {
      for (const auto& [name, c] : *m) out.push_back(name);
    }
    return out;
  }
};

// The test state with sqld, redis and the given number of worker replicas; 2 gives zarnu-worker-1
// and zarnu-worker-2.
state::State withSqldAndWorkers(int workers) {
  state::State st = testState();
  st.Components.Sqld = state::Sqld{};
  st.Components.Redis = state::Redis{};
  st.Components.Worker = state::Worker{workers};
  return st;
}

// Installs from a registry the test starts itself, so that the pulls are real, then applies the
// same state again to show that the second run changes nothing.
TEST_F(ApplyTest, FreshInstall) {
  // The sqld image is built outside this test. Without it a developer's run is skipped, but a CI
  // run fails, so that the gap cannot pass unseen there.
  if (!testutil::RunDocker(engine(), {"image", "inspect", testutil::kSqldImage})) {
    if (testutil::InCI()) FAIL() << "no sqld test image: run scripts/peers.sh build/peers";
    GTEST_SKIP() << "no sqld test image: run scripts/peers.sh build/peers";
  }
  auto reg = testutil::RegistryServer::Start();
  ASSERT_TRUE(reg) << reg.error().message();
  state::State st = withSqldAndWorkers(2);
  std::string app = (*reg)->Address() + "/test/app:1";
  for (auto [image, ref] : {std::pair{kAppImage, app},
                            {kPreflightImage, app + "-preflight"},
                            {kWorkerImage, app + "-worker"}}) {
    // The repository is the reference without the registry's address and the slash after it:
    // "<address>/test/app:1" becomes "test/app:1".
    auto pushed = testutil::PushImage(engine(), (*reg)->Address(), image,
                                      ref.substr((*reg)->Address().size() + 1));
    ASSERT_TRUE(pushed) << pushed.error().message();
    // Takes the reference out of the engine again, so that the apply has to pull it; the pull
    // lines and ImagePull calls expected below depend on that.
    docker({"rmi", ref});
  }
  st.App.Images = {app, app + "-preflight", app + "-worker"};

  RecordingEngine& rec = record();
  int hookRuns = 0;
  Strings atHook;
  std::string sqldHealth;
  Options options;
  // The hook notes what the engine holds at the moment it runs. The checks after the apply then
  // show that sqld was already healthy and that nothing else had been created.
  options.AfterSqld = [&](const Context&) -> Result<void> {
    ++hookRuns;
    atHook = managed();
    sqldHealth = inspect("zarnu-sqld", "{{.State.Health.Status}}");
    return Ok();
  };
  Plan p = apply(st, options);

  // Pulls come before any container. Sqld and redis are created before the preflight, and the app
  // only after it, followed by its workers. The parentheses around the list keep the preprocessor
  // from splitting it at its commas.
  EXPECT_EQ(lines_, (Strings{"pulling " + app + "-preflight", "pulling " + app,
                             "pulling " + app + "-worker", "creating zarnu-sqld",
                             "creating zarnu-redis", "running preflight", "creating zarnu-app",
                             "creating zarnu-worker-1", "creating zarnu-worker-2"}));
  EXPECT_EQ(p.Create, (Strings{"zarnu-sqld", "zarnu-redis", "zarnu-app", "zarnu-worker-1",
                               "zarnu-worker-2"}));
  // The preflight is a flag of the plan, not a name in Create, because its container does not
  // stay.
  EXPECT_TRUE(p.Preflight);
  EXPECT_EQ(hookRuns, 1);
  EXPECT_EQ(atHook, Strings{"zarnu-sqld"});
  EXPECT_EQ(sqldHealth, "healthy");
  EXPECT_EQ(rec.Calls("NetworkCreate"), Strings{"zarnu"});
  EXPECT_EQ(rec.Calls("VolumeCreate"), (Strings{"zarnu-sqld", "zarnu-redis"}));
  EXPECT_EQ(rec.Calls("ImagePull"), (Strings{app + "-preflight", app, app + "-worker"}));
  EXPECT_EQ(managed(), (Strings{"zarnu-app", "zarnu-redis", "zarnu-sqld", "zarnu-worker-1",
                                "zarnu-worker-2"}));
  EXPECT_EQ(inspect("zarnu-app", "{{.State.Health.Status}}"), "healthy");
  EXPECT_EQ(inspect("zarnu-worker-2", "{{.State.Status}}"), "running");
  // The preflight ran and was removed.
  EXPECT_FALSE(testutil::RunDocker(engine(), {"inspect", "zarnu-preflight"}));
  // The label filter leaves out volumes that other programs or tests keep on the same engine.
  EXPECT_EQ(
      trimmed(docker({"volume", "ls", "-q", "--filter", "label=email.brennock.managed=true"})),
      "zarnu-redis\nzarnu-sqld");

  // Once in line, nothing is pulled, created or started again.
  lines_.clear();
  // The recorded calls, the lines and the hook counter all start again from nothing, so that the
  // checks below see the second apply alone.
  rec.calls.clear();
  hookRuns = 0;
  p = apply(st, options);
  EXPECT_TRUE(p.Empty()) << ::testing::PrintToString(p);
  EXPECT_TRUE(lines_.empty());
  // The hook is not tied to creating sqld: it runs once in this apply too, although the plan is
  // empty.
  EXPECT_EQ(hookRuns, 1);
  EXPECT_TRUE(rec.Calls("ImagePull").empty());
  EXPECT_TRUE(rec.Calls("ContainerCreate").empty());
  EXPECT_TRUE(rec.Calls("ContainerStart").empty());
  EXPECT_TRUE(rec.Calls("NetworkCreate").empty());
}

// An apply with nothing to change still reloads Caddy, exactly once, and touches no container.
TEST_F(ApplyTest, InstallInLineReloadsCaddyOnce) {
  state::State st = testState();
  st.Components.Caddy = state::Caddy{"mail.localhost"};
  apply(st);
  ASSERT_EQ(managed(), (Strings{"zarnu-app", "zarnu-caddy"}));
  // Compares the whole file, tab and final newline included, so a change in how the site is
  // written shows up here.
  EXPECT_EQ(testutil::ReadTestFile(caddy::Path(dir_.path())),
            "mail.localhost {\n\treverse_proxy app:3000\n}\n");

  lines_.clear();
  RecordingEngine& rec = record();
  Plan p = apply(st);
  EXPECT_TRUE(p.Empty()) << ::testing::PrintToString(p);
  EXPECT_TRUE(lines_.empty());
  EXPECT_EQ(rec.Calls("ExecCreate"),
            Strings{"zarnu-caddy caddy reload --config /etc/caddy/Caddyfile"});
  // One inspection for each container: neither the reload nor the empty plan may cost a second
  // look.
  EXPECT_EQ(rec.Calls("ContainerInspect"), (Strings{"zarnu-app", "zarnu-caddy"}));
  EXPECT_TRUE(rec.Calls("ContainerCreate").empty());
  EXPECT_TRUE(rec.Calls("ContainerStart").empty());
  EXPECT_TRUE(rec.Calls("ImagePull").empty());
}

TEST_F(ApplyTest, ChangesComeInCatalogOrderWithThePreflightRightBeforeTheApp) {
  state::State st = withSqldAndWorkers(3);
  // Sqld is left out because its image may be missing, as in FreshInstall; the order of the other
  // services can be tested without it.
  st.Components.Sqld.reset();
  write(".env", "ZARNU_NAME=one\n");
  apply(st);

  lines_.clear();
  // The app and the workers take this value into their environment and redis does not, so the edit
  // calls for new app and worker containers but leaves redis as it is.
  write(".env", "ZARNU_NAME=two\n");
  st.Components.Worker->Replicas = 1;
  // Stops redis behind the stack's back, with one second of grace before the engine kills it, so
  // that the plan finds a container that is right but not running.
  docker({"stop", "-t", "1", "zarnu-redis"});
  Plan p = apply(st);
  // Going from three workers to one re-creates worker 1 for the new .env, while 2 and 3 are
  // removed without a replacement. Starting redis prints no line; it shows only in the plan's
  // Start.
  EXPECT_EQ(lines_, (Strings{"running preflight", "removing zarnu-app", "creating zarnu-app",
                             "removing zarnu-worker-1", "creating zarnu-worker-1",
                             "removing zarnu-worker-2", "removing zarnu-worker-3"}));
  EXPECT_EQ(p.Start, Strings{"zarnu-redis"});
  EXPECT_EQ(p.Recreate, (Strings{"zarnu-app", "zarnu-worker-1"}));
  EXPECT_EQ(p.Remove, (Strings{"zarnu-worker-2", "zarnu-worker-3"}));
  EXPECT_EQ(managed(), (Strings{"zarnu-app", "zarnu-redis", "zarnu-worker-1"}));
  EXPECT_EQ(inspect("zarnu-redis", "{{.State.Status}}"), "running");
  EXPECT_TRUE(base::Contains(inspect("zarnu-app", "{{json .Config.Env}}"), "\"ZARNU_NAME=two\""));

  // Only a worker change: no preflight.
  lines_.clear();
  // From one worker to two: worker 1 still matches, so only worker 2 is created.
  st.Components.Worker->Replicas = 2;
  p = apply(st);
  EXPECT_EQ(lines_, Strings{"creating zarnu-worker-2"});
  EXPECT_FALSE(p.Preflight);
}

// The paced clock, and how long each of its sleeps was.
struct CountingClock : PacedClock {
  // Notes the length first and then sleeps as the paced clock does, so that counting does not
  // alter the apply.
  Result<void> Sleep(const Context& ctx, Duration d) override {
    sleeps.push_back(d);
    return PacedClock::Sleep(ctx, d);
  }
  // In the order they were asked for, whatever they waited for; the test picks out those of length
  // kSettle.
  std::vector<Duration> sleeps;
};

// Containers without a health check that one apply starts settle together: ten workers wait the
// settle time once, not once each, and all run at its end.
TEST_F(ApplyTest, StartedContainersSettleTogether) {
  state::State st = testState();
  st.Components.Worker = state::Worker{10};
  CountingClock clock;
  // The stack holds only a pointer, so the clock must live as long as the applies that use it.
  stack_->Clock = &clock;
  auto p = stack_->Apply(ctx, st, {});
  ASSERT_TRUE(p) << p.error().message();
  // The app and ten workers.
  EXPECT_EQ(p->Create.size(), 11u);
  // Waiting for each worker in turn would give ten sleeps of this length.
  EXPECT_EQ(std::count(clock.sleeps.begin(), clock.sleeps.end(), kSettle), 1);
  for (int i = 1; i <= 10; ++i) {
    EXPECT_EQ(inspect(ContainerName("worker", i), "{{.State.Status}}"), "running") << i;
  }
}

TEST_F(ApplyTest, FailedPreflightLeavesTheAppAlone) {
  state::State st = testState();
  // PREFLIGHT_NOTE stands here twice to show that an override replaces the key as a whole: neither
  // "first" nor "second" may reach the output. PREFLIGHT_EXIT makes the preflight end with code 3.
  write(".env", "PREFLIGHT_NOTE=first\nPREFLIGHT_EXIT=3\nPREFLIGHT_NOTE=second\n");
  Options options;
  options.PreflightOverrides = {{"PREFLIGHT_NOTE", "overridden"},
                                {"ZARNU__UPDATER__FORCE_UPDATE_CONFIG_KEYS", "MAIL_FROM,SMTP_URL"}};
  stack_->Clock = &paced_;
  auto p = stack_->Apply(ctx, st, options);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(),
            "preflight failed: zarnu-preflight exited with code 3:\n"
            "preflight overridden\nforced MAIL_FROM,SMTP_URL");
  // The error carries the plan, so a caller can still tell what the apply had meant to do; Create
  // names the app although it was never created.
  const Plan* plan = p.error().Find<Plan>();
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->Create, Strings{"zarnu-app"});
  EXPECT_EQ(lines_, Strings{"running preflight"});
  EXPECT_TRUE(managed().empty());
  EXPECT_FALSE(testutil::RunDocker(engine(), {"inspect", "zarnu-preflight"}));

  // Never, and the app goes ahead.
  lines_.clear();
  // The .env still asks for exit code 3, so the app can only be created if the preflight is really
  // skipped.
  apply(st, {.Preflight = PreflightNever});
  EXPECT_EQ(lines_, Strings{"creating zarnu-app"});
}

// The state has no sqld and its app is kept, so no container is there to trigger the hook; it must
// run all the same, and its error must end the apply unchanged.
TEST_F(ApplyTest, HookRunsOnceEvenWhenTheFirstContainerIsKept) {
  state::State st = testState();
  int runs = 0;
  Options options;
  // Keep takes the service's name, not the container's "zarnu-app".
  options.Keep = {"app"};
  options.AfterSqld = [&](const Context&) -> Result<void> {
    ++runs;
    return Error("the restore failed");
  };
  stack_->Clock = &paced_;
  auto p = stack_->Apply(ctx, st, options);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "the restore failed");
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(managed().empty());
}

TEST_F(ApplyTest, UnhealthyContainerEndsTheApplyWithItsLog) {
  state::State st = testState();
  write(".env", "APP_HEALTH=bad\n");
  stack_->Clock = &paced_;
  auto p = stack_->Apply(ctx, st, {});
  ASSERT_FALSE(p);
  // Only the start is compared, as the text in the parentheses is not fixed here.
  EXPECT_TRUE(p.error().message().starts_with("zarnu-app was not healthy within 1m0s ("))
      << p.error().message();
  // The sleeps add up to exactly the limit that the message gives as 1m0s.
  EXPECT_EQ(paced_.fake().Slept(), std::chrono::seconds(60));
  EXPECT_EQ(lines_, (Strings{"running preflight", "creating zarnu-app"}));
}

// A paced clock that cancels a context at its first sleep: an interrupt while the apply waits.
struct InterruptingClock : PacedClock {
  Result<void> Sleep(const Context& ctx, Duration d) override {
    // The exchange empties cancel before calling it, so only the first sleep interrupts; later
    // ones, such as those while the old containers come back, just sleep. With cancel empty the
    // clock never interrupts.
    if (cancel) std::exchange(cancel, nullptr)();
    return PacedClock::Sleep(ctx, d);
  }
  std::function<void()> cancel;
};

// A re-created container that cannot run, or an interrupt before it is up, puts the old ones
// back: they run again under their names, nothing temporary is left, and the error says so. A
// switch cut off with the old one moved away is finished by the next apply.
TEST_F(ApplyTest, AFailedReplacementPutsTheOldContainersBack) {
  const std::string crash = "zarnu-test/app-crash:1";
  auto built = testutil::BuildBusyboxImage(engine(), crash, {"sh", "-c", "echo crashed; exit 1"});
  ASSERT_TRUE(built) << built.error().message();
  state::State st = testState();
  st.Components.Worker = state::Worker{1};
  write(".env", "NOTE=1\n");
  apply(st, {.Preflight = PreflightNever});
  // The ids are kept because a name alone proves little: an equal id afterwards shows that the old
  // container itself came back and not a new one made like it.
  const std::string app = inspect("zarnu-app", "{{.Id}}");
  const std::string worker = inspect("zarnu-worker-1", "{{.Id}}");

  struct Case {
    std::string name;
    std::string env;                            // .env for the new containers
    std::function<void(state::State&)> change;  // of the state
    bool maintenance = false;                   // the maintenance switch, not an apply
    bool interrupt = false;                     // cancelled at the first wait
    std::string starts;                         // the error's start
    std::string ends;                           // and its end
  };
  const std::vector<Case> cases = {
      {.name = "a new app image that dies at once",
       .env = "NOTE=1\n",
       .change = [&](state::State& s) { s.App.Images.App = crash; },
       // It restarts until the wait gives up, or it is seen exited.
       .starts = "zarnu-app ",
       .ends = "; the old zarnu-app runs again"},
      {.name = "a new worker that dies once the app was replaced",
       .env = "NOTE=2\n",
       .change = [&](state::State& s) { s.App.Images.Worker = crash; },
       .starts = "zarnu-worker-1 ",
       .ends = "; the old zarnu-app and zarnu-worker-1 run again"},
      {.name = "a health check that never passes",
       .env = "NOTE=1\nAPP_HEALTH=bad\n",
       .starts = "zarnu-app was not healthy within 1m0s (",
       .ends = "; the old zarnu-app runs again"},
      {.name = "an interrupt while the new app starts",
       .env = "NOTE=1\nAPP_HEALTH=bad\n",
       .interrupt = true,
       .starts = "context canceled",
       .ends = "; the old zarnu-app runs again"},
      {.name = "a maintenance switch whose new app is not healthy",
       .env = "NOTE=1\nAPP_HEALTH=bad\n",
       .maintenance = true,
       .starts = "zarnu-app was not healthy within 1m0s (",
       .ends = "; the old zarnu-app runs again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The installed containers have NOTE=1, so a case that keeps it replaces only what its other
    // change touches. NOTE=2 changes app and worker alike: the app is replaced first, then the
    // worker crashes, and both must be put back.
    write(".env", c.env);
    state::State changed = st;
    // Cases that change only .env leave this empty, and calling an empty std::function would
    // throw.
    if (c.change) c.change(changed);
    InterruptingClock clock;
    auto [cctx, cancel] = Context::Background().WithCancel();
    if (c.interrupt) clock.cancel = cancel;
    stack_->Clock = &clock;
    // Apply returns a plan and Maintenance does not; only the error is carried over, so that one
    // set of checks serves both.
    Result<void> r = Ok();
    if (c.maintenance) {
      r = stack_->Maintenance(cctx, changed, MaintenanceMode::On);
    } else if (auto p = stack_->Apply(cctx, changed, {.Preflight = PreflightNever}); !p) {
      r = p.error();
    }
    cancel();
    ASSERT_FALSE(r);
    const std::string& message = r.error().message();
    EXPECT_TRUE(message.starts_with(c.starts)) << message;
    EXPECT_TRUE(message.ends_with(c.ends)) << message;
    // The ending checked above proves that the phrase is there; equal first and last positions
    // prove that it is there only once.
    EXPECT_EQ(message.find("; the old "), message.rfind("; the old ")) << message;
    EXPECT_EQ(managed(), (Strings{"zarnu-app", "zarnu-worker-1"}));
    EXPECT_EQ(inspect("zarnu-app", "{{.Id}}"), app);
    EXPECT_EQ(inspect("zarnu-worker-1", "{{.Id}}"), worker);
    EXPECT_EQ(inspect("zarnu-app", "{{.State.Health.Status}}"), "healthy");
    EXPECT_EQ(inspect("zarnu-worker-1", "{{.State.Running}}"), "true");
    // The new app of a maintenance switch would have this variable, so its absence shows that the
    // old one is back.
    EXPECT_FALSE(base::Contains(inspect("zarnu-app", "{{json .Config.Env}}"), "ZARNU_MAINTENANCE"));
  }

  // A switch cut off once it had moved the old app away: the next apply puts it back in place.
  write(".env", "NOTE=1\n");
  stack_->Clock = &paced_;
  docker({"stop", "zarnu-app"});
  // Imitates by hand the state an interrupted switch leaves: the old app stopped under its
  // temporary name and nothing called zarnu-app.
  docker({"rename", "zarnu-app", "zarnu-app.prev"});
  lines_.clear();
  Plan p = apply(st, {.Preflight = PreflightNever});
  // The plan counts the moved container as zarnu-app and starts it; creating a new one would also
  // lose the id checked below.
  EXPECT_EQ(p.Start, Strings{"zarnu-app"});
  EXPECT_EQ(managed(), (Strings{"zarnu-app", "zarnu-worker-1"}));
  EXPECT_EQ(inspect("zarnu-app", "{{.Id}}"), app);
  EXPECT_EQ(inspect("zarnu-app", "{{.State.Health.Status}}"), "healthy");
}

TEST_F(ApplyTest, FrozenSiteIsHandedBackAtTheEnd) {
  state::State st = testState();
  st.Components.Caddy = state::Caddy{"mail.localhost"};
  apply(st);
  ASSERT_TRUE(caddy::WriteMaintenance(dir_.path(), st, {clock_.Now(), "1.4.0"}));
  stack_->Clock = &paced_;
  // Writing the maintenance site changes only the file; the reload makes the running Caddy read
  // it.
  auto reloaded = stack_->reloadCaddy(ctx);
  ASSERT_TRUE(reloaded) << reloaded.error().message();
  ASSERT_TRUE(caddy::Frozen(dir_.path()));

  // Keeping caddy leaves the frozen site as it is.
  lines_.clear();
  Plan p = apply(st, {.Keep = {"caddy"}});
  EXPECT_TRUE(p.Empty());
  EXPECT_TRUE(caddy::Frozen(dir_.path()));

  p = apply(st);
  // No container differs, so the hand-back is reported by a flag of its own, Site.
  EXPECT_TRUE(p.Site);
  EXPECT_EQ(lines_, Strings{"taking the site out of maintenance"});
  EXPECT_FALSE(caddy::Frozen(dir_.path()));
  // A plan made afterwards is empty: handing the site back leaves nothing for the next apply.
  EXPECT_TRUE(stack_->Plan(ctx, st, {})->Empty());
}

}  // namespace
}  // namespace zarnu::stack
