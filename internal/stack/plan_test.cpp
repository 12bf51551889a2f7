// Plans against the containers that the real engine runs.
#include <gtest/gtest.h>

#include <map>

#include "internal/caddy/caddy.h"
#include "internal/stack/stack.h"
#include "internal/stack/stack_testing.h"
#include "internal/testutil/engine_proxy.h"

namespace zarnu::stack {

// Lets gtest show a Plan in failure messages, with each list as in "create[zarnu-redis zarnu-app]
// ". It stands outside the unnamed namespace because maintenance_test.cpp declares and links to it
// as well.
void PrintTo(const Plan& p, std::ostream* os) {
  auto list = [&](const char* name, const std::vector<std::string>& v) {
    *os << name << "[";
    for (size_t i = 0; i < v.size(); ++i) *os << (i ? " " : "") << v[i];
    *os << "] ";
  };
  list("create", p.Create);
  list("recreate", p.Recreate);
  list("start", p.Start);
  list("remove", p.Remove);
  *os << "preflight=" << p.Preflight << " site=" << p.Site;
}

namespace {

using Strings = std::vector<std::string>;

class PlanTest : public StackTest {
 protected:
  // A plan that cannot be computed fails the test and comes back as an empty Plan, so the caller
  // never dereferences an error.
  Plan planFor(const state::State& st, const Options& options = {}) {
    auto p = stack_->Plan(ctx, st, options);
    EXPECT_TRUE(p) << p.error().message();
    return p ? *p : Plan{};
  }
};

// The count n sets how many numbered containers are wanted: 2 asks for zarnu-worker-1 and
// zarnu-worker-2.
state::State withWorkers(int n) {
  state::State st = testState();
  st.Components.Redis = state::Redis{};
  st.Components.Worker = state::Worker{n};
  return st;
}

TEST_F(PlanTest, FreshInstallCreatesEverythingInCatalogOrder) {
  state::State st = withWorkers(2);
  st.Components.Sqld = state::Sqld{};
  st.Components.Objstore = state::Objstore{};
  Plan p = planFor(st);
  // The comparison is sensitive to order: the components come before the app, and the workers
  // after it in the order of their numbers.
  EXPECT_EQ(p.Create, (Strings{"zarnu-sqld", "zarnu-redis", "zarnu-objstore", "zarnu-app",
                               "zarnu-worker-1", "zarnu-worker-2"}));
  EXPECT_TRUE(p.Recreate.empty());
  EXPECT_TRUE(p.Start.empty());
  EXPECT_TRUE(p.Remove.empty());
  EXPECT_TRUE(p.Preflight);
  EXPECT_FALSE(p.Site);
  EXPECT_FALSE(p.Empty());
}

TEST_F(PlanTest, InstallInLineHasAnEmptyPlanAndAStoppedContainerIsOnlyStarted) {
  state::State st = withWorkers(1);
  ASSERT_NO_FATAL_FAILURE(createAll(st));
  Plan p = planFor(st);
  EXPECT_TRUE(p.Empty()) << ::testing::PrintToString(p);

  // Stopping changes the state but not the spec hash, so redis is listed under Start and not
  // Recreate. The app is untouched, so no preflight is due.
  docker({"stop", "-t", "1", "zarnu-redis"});
  p = planFor(st);
  EXPECT_EQ(p.Start, Strings{"zarnu-redis"});
  EXPECT_TRUE(p.Create.empty());
  EXPECT_TRUE(p.Recreate.empty());
  EXPECT_TRUE(p.Remove.empty());
  EXPECT_FALSE(p.Preflight);
}

TEST_F(PlanTest, WorkerReplicasDownAndUp) {
  ASSERT_NO_FATAL_FAILURE(createAll(withWorkers(3)));
  // Planning changes nothing in the engine, so the surplus workers still exist afterwards and are
  // removed by hand before the way up is tested.
  Plan down = planFor(withWorkers(1));
  // The highest numbers go first out of the wanted set: with one replica left, numbers 2 and 3 are
  // surplus and number 1 stays as it is.
  EXPECT_EQ(down.Remove, (Strings{"zarnu-worker-2", "zarnu-worker-3"}));
  EXPECT_TRUE(down.Create.empty());
  EXPECT_TRUE(down.Recreate.empty());
  EXPECT_FALSE(down.Preflight);

  docker({"rm", "-f", "zarnu-worker-2", "zarnu-worker-3"});
  Plan up = planFor(withWorkers(2));
  // Only the missing number is created. zarnu-worker-1 was made for a count of three and still
  // matches, so the replica count must not enter a worker's hash.
  EXPECT_EQ(up.Create, Strings{"zarnu-worker-2"});
  EXPECT_TRUE(up.Remove.empty());
  EXPECT_FALSE(up.Preflight);
}

TEST_F(PlanTest, EnvFileChangeRecreatesExactlyItsReaders) {
  state::State st = withWorkers(2);
  st.Components.Objstore = state::Objstore{};
  write(".env", "ZARNU_NAME=one\n");
  write("env/objstore.env", "RUSTFS_ACCESS_KEY=a\n");
  ASSERT_NO_FATAL_FAILURE(createAll(st));
  ASSERT_TRUE(planFor(st).Empty());

  // Only the object store reads this file, so the app keeps its hash and no preflight is due.
  write("env/objstore.env", "RUSTFS_ACCESS_KEY=b\n");
  Plan p = planFor(st);
  EXPECT_EQ(p.Recreate, Strings{"zarnu-objstore"});
  EXPECT_FALSE(p.Preflight);

  // Putting the old content back brings the object store in line again without recreating it,
  // since the content counts and not the time of writing. That leaves .env as the only difference,
  // which the app and both workers read and redis does not.
  write("env/objstore.env", "RUSTFS_ACCESS_KEY=a\n");
  write(".env", "ZARNU_NAME=two\n");
  p = planFor(st);
  EXPECT_EQ(p.Recreate, (Strings{"zarnu-app", "zarnu-worker-1", "zarnu-worker-2"}));
  EXPECT_TRUE(p.Create.empty());
  EXPECT_TRUE(p.Preflight);
  // Only the preflight mode decides then.
  EXPECT_FALSE(planFor(st, {.Preflight = PreflightNever}).Preflight);
}

TEST_F(PlanTest, NewContentBehindTheSameTagRecreatesItsContainers) {
  state::State st = withWorkers(1);
  // The test moves a tag of its own. The images are built once per program, so moving kWorkerImage
  // itself would change the worker for the tests that follow.
  docker({"tag", kWorkerImage, "zarnu-test/moving:1"});
  st.App.Images.Worker = "zarnu-test/moving:1";
  ASSERT_NO_FATAL_FAILURE(createAll(st));
  ASSERT_TRUE(planFor(st).Empty());
  // The reference in the spec stays the same and only the image behind it changes. The worker is
  // noticed because the hash also covers the image ID.
  docker({"tag", kAppImage, "zarnu-test/moving:1"});
  Plan p = planFor(st);
  EXPECT_EQ(p.Recreate, Strings{"zarnu-worker-1"});
  docker({"rmi", "zarnu-test/moving:1"});
  // A missing image is hashed with an empty ID, and pulled only by an apply.
  p = planFor(st);
  EXPECT_EQ(p.Recreate, Strings{"zarnu-worker-1"});
}

TEST_F(PlanTest, LeftoverPreflightGoesUnlessTheAppIsKept) {
  state::State st = testState();
  ASSERT_NO_FATAL_FAILURE(createAll(st));
  auto cat = stack_->Catalog(ctx, st);
  ASSERT_TRUE(cat);
  auto want = stack_->desired(ctx, *cat);
  ASSERT_TRUE(want);
  ASSERT_TRUE(want->Preflight);
  EXPECT_EQ(want->Preflight->Name, "zarnu-preflight");
  // The preflight container carries no spec hash, so a leftover one cannot pass for a container
  // that is in line.
  EXPECT_FALSE(want->Preflight->Config.Labels.count("email.brennock.spec"));
  // Created but not started, like one left by a run that broke off in between.
  ASSERT_NO_FATAL_FAILURE(create(*want->Preflight, false));

  Plan p = planFor(st);
  EXPECT_EQ(p.Remove, Strings{"zarnu-preflight"});
  // The preflight belongs to the app component, so keeping the app keeps the leftover too.
  p = planFor(st, {.Keep = {"app"}});
  EXPECT_TRUE(p.Empty()) << ::testing::PrintToString(p);
}

TEST_F(PlanTest, KeptComponentsAreLeftAlone) {
  state::State st = withWorkers(2);
  ASSERT_NO_FATAL_FAILURE(createAll(st));
  write(".env", "ZARNU_NAME=changed\n");
  docker({"rm", "-f", "zarnu-worker-1"});
  // Three differences are ready for the worker: number 1 is missing, number 2 is above the new
  // count, and .env has changed. Keep has to hold back all of them, which leaves only the app to
  // recreate.
  Plan p = planFor(withWorkers(1), {.Keep = {"worker", "redis"}});
  // zarnu-worker-1 is missing, zarnu-worker-2 no longer wanted: both belong to a kept component.
  EXPECT_TRUE(p.Create.empty());
  EXPECT_TRUE(p.Remove.empty());
  EXPECT_EQ(p.Recreate, Strings{"zarnu-app"});

  // Keep can also hold a component that is switched off: its containers stay.
  p = planFor(testState(), {.Keep = {"worker", "redis"}});
  EXPECT_TRUE(p.Remove.empty());
  p = planFor(testState());
  // zarnu-worker-1 was deleted by hand above, so only number 2 is left to remove.
  EXPECT_EQ(p.Remove, (Strings{"zarnu-redis", "zarnu-worker-2"}));
}

TEST_F(PlanTest, ContainersWithoutTheManagedLabelAreNeverSeen) {
  state::State st = withWorkers(1);
  // One container has a wanted name and the other a component label, but neither has the managed
  // label. The plan therefore still lists zarnu-redis under Create and does not list zarnu-stray
  // under Remove.
  docker({"run", "-d", "--name", "zarnu-redis", testutil::kBusyboxImage});
  docker({"run", "-d", "--name", "zarnu-stray", "--label", "email.brennock.component=redis",
          testutil::kBusyboxImage});
  Plan p = planFor(st);
  EXPECT_EQ(p.Create, (Strings{"zarnu-redis", "zarnu-app", "zarnu-worker-1"}));
  EXPECT_TRUE(p.Remove.empty());
  auto managed = stack_->Managed(ctx);
  ASSERT_TRUE(managed);
  EXPECT_TRUE(managed->empty());
}

TEST_F(PlanTest, ManagedNamesLoseTheirSlash) {
  ASSERT_NO_FATAL_FAILURE(createAll(testState()));
  auto managed = stack_->Managed(ctx);
  ASSERT_TRUE(managed) << managed.error().message();
  // An ASSERT, because the lines below dereference begin(), which an empty map does not allow.
  ASSERT_EQ(managed->size(), 1u);
  EXPECT_EQ(managed->begin()->first, "zarnu-app");
  // Only the map's key loses the slash; the record keeps the name as the engine gives it.
  EXPECT_EQ(managed->begin()->second.Names, Strings{"/zarnu-app"});
  EXPECT_EQ(managed->begin()->second.State, "running");
}

TEST_F(PlanTest, PreflightModeAndFrozenSiteMakeAPlanNonEmpty) {
  state::State st = testState();
  ASSERT_NO_FATAL_FAILURE(createAll(st));
  EXPECT_TRUE(planFor(st).Empty());
  Plan always = planFor(st, {.Preflight = PreflightAlways});
  EXPECT_TRUE(always.Preflight);
  EXPECT_FALSE(always.Empty());

  state::State fronted = st;
  fronted.Components.Caddy = state::Caddy{"mail.localhost"};
  // WriteMaintenance freezes the site files and the plain Write below thaws them, so frozenSite
  // can be checked in both positions without a running Caddy.
  ASSERT_TRUE(caddy::WriteMaintenance(dir_.path(), fronted, {clock_.Now(), "1.4.0"}));
  auto site = [&](const state::State& s, const Options& o) { return stack_->frozenSite(s, o); };
  EXPECT_TRUE(site(fronted, {}));
  EXPECT_FALSE(site(fronted, {.Keep = {"caddy"}}));
  EXPECT_FALSE(site(st, {}));  // no domain served
  ASSERT_TRUE(caddy::Write(dir_.path(), fronted));
  EXPECT_FALSE(site(fronted, {}));

  ASSERT_TRUE(caddy::WriteMaintenance(dir_.path(), fronted, {clock_.Now(), "1.4.0"}));
  Plan frozen = planFor(fronted, {.Keep = {"caddy"}});
  EXPECT_FALSE(frozen.Site);
  frozen = planFor(fronted);
  // Both hold at once: the site files are still frozen, and Caddy's container was never created,
  // since createAll ran for the state without it.
  EXPECT_TRUE(frozen.Site);
  EXPECT_EQ(frozen.Create, Strings{"zarnu-caddy"});
}

// Many containers share an image (the workers, and redis with the object store): a plan, an
// apply and a maintenance switch each ask the engine about every distinct reference once, as
// the engine's own requests show.
TEST_F(PlanTest, EachImageIsInspectedOncePerRun) {
  auto proxy = testutil::EngineProxy::Start(engine());
  ASSERT_TRUE(proxy) << proxy.error().message();
  {
    // Nested over the DOCKER_HOST that SetUp set, and put back to it at the end of the block.
    // Connect reads the variable inside the block, so only this client goes through the proxy.
    ScopedEnv host("DOCKER_HOST", (*proxy)->Host());
    auto relayed = Connect();
    ASSERT_TRUE(relayed) << relayed.error().message();
    // Only the stack's client is replaced. engine_ still talks to the engine directly, so calls
    // the fixture makes through it are not counted.
    stack_->Engine = *relayed;
  }
  state::State st = withWorkers(3);
  st.Components.Objstore = state::Objstore{};
  // The image inspections of the requests so far, by path, and forgets them.
  auto inspections = [&] {
    std::map<std::string, int> out;
    for (const auto& r : (*proxy)->Requests()) {
      auto at = r.find("/images/");
      if (r.starts_with("GET ") && at != std::string::npos && r.ends_with("/json")) {
        // Cutting at "/images/" drops the method and any API version, so "GET
        // /v1.43/images/zarnu-test/app:1/json" counts under "/images/zarnu-test/app:1/json".
        ++out[r.substr(at)];
      }
    }
    (*proxy)->Clear();
    return out;
  };
  const std::map<std::string, int> each = {{"/images/zarnu-test/app:1/json", 1},
                                           {"/images/zarnu-test/busybox:1/json", 1},
                                           {"/images/zarnu-test/worker:1/json", 1}};
  // An apply also looks up the preflight's image, even when it then has nothing to do; a plan
  // alone does not.
  std::map<std::string, int> withPreflight = each;
  withPreflight["/images/zarnu-test/preflight:1/json"] = 1;

  // A fresh install: the look-ups before the pulls serve the hashes and the preflight's run.
  Plan first = apply(st);
  // Redis, the object store, the app and three workers make six containers, from three images plus
  // the preflight's.
  EXPECT_EQ(first.Create.size(), 6u) << ::testing::PrintToString(first);
  EXPECT_EQ(inspections(), withPreflight);
  // The plan of the install in line, as a no-op apply computes it.
  EXPECT_TRUE(planFor(st).Empty());
  EXPECT_EQ(inspections(), each);
  EXPECT_TRUE(apply(st).Empty());
  EXPECT_EQ(inspections(), withPreflight);

  stack_->Clock = &paced_;
  ASSERT_TRUE(stack_->Maintenance(ctx, st, MaintenanceMode::On));
  // Without a domain the switch replaces the app and the workers only, so the images of redis and
  // of the preflight are not asked for.
  EXPECT_EQ(inspections(), (std::map<std::string, int>{{"/images/zarnu-test/app:1/json", 1},
                                                       {"/images/zarnu-test/worker:1/json", 1}}));
}

// A desired container of the component with the spec hash.
desired want(std::string name, std::string component, std::string hash) {
  desired d;
  d.Spec.Name = std::move(name);
  d.Spec.Component = std::move(component);
  d.Hash = std::move(hash);
  return d;
}

// A managed container of the component, labelled with the spec hash unless it is empty.
ContainerSummary have(std::string component, std::string hash, std::string state) {
  ContainerSummary c;
  c.Labels = {{"email.brennock.managed", "true"}, {"email.brennock.component", component}};
  if (!hash.empty()) c.Labels["email.brennock.spec"] = hash;
  c.State = std::move(state);
  return c;
}

// Runs without an engine on made-up hashes. zarnu-sqld matches but has exited, so it is started;
// zarnu-app has "old" where "h2" is wanted, so it is recreated and needs a preflight;
// zarnu-worker-1 matches and runs; zarnu-caddy is missing; the other two are not wanted.
TEST(PlanOf, ComparesHashesAndStates) {
  std::vector<desired> w = {want("zarnu-sqld", "sqld", "h1"), want("zarnu-app", "app", "h2"),
                            want("zarnu-worker-1", "worker", "h3"),
                            want("zarnu-caddy", "caddy", "h4")};
  std::map<std::string, ContainerSummary> m = {
      {"zarnu-sqld", have("sqld", "h1", "exited")},
      {"zarnu-app", have("app", "old", "running")},
      {"zarnu-worker-1", have("worker", "h3", "running")},
      {"zarnu-worker-2", have("worker", "h3", "running")},
      {"zarnu-objstore", have("objstore", "h5", "running")},
  };
  Plan p = plan(w, m, {});
  EXPECT_EQ(p.Create, Strings{"zarnu-caddy"});
  EXPECT_EQ(p.Recreate, Strings{"zarnu-app"});
  EXPECT_EQ(p.Start, Strings{"zarnu-sqld"});
  EXPECT_EQ(p.Remove, (Strings{"zarnu-objstore", "zarnu-worker-2"}));
  EXPECT_TRUE(p.Preflight);

  m["zarnu-app"] = have("app", "h2", "running");
  // The app now matches, which also clears the preflight. Keeping three components holds back one
  // start, one removal and one creation, so only the surplus worker is left.
  p = plan(w, m, {"sqld", "objstore", "caddy"});
  EXPECT_TRUE(p.Create.empty());
  EXPECT_TRUE(p.Start.empty());
  EXPECT_EQ(p.Remove, Strings{"zarnu-worker-2"});
  EXPECT_FALSE(p.Preflight);
}

// What a replacement cut off between its steps leaves: the wanted container under a temporary
// name is started from there (no preflight: it was made before), the other temporary ones go.
TEST(PlanOf, TemporaryNamesOfAReplacement) {
  std::vector<desired> w = {want("zarnu-app", "app", "new"),
                            want("zarnu-worker-1", "worker", "new-w")};
  struct Case {
    std::string name;
    std::map<std::string, ContainerSummary> managed;
    Plan want;
  };
  // The hash decides here, not the suffix: a .next or .prev container with the wanted hash is not
  // removed. If the real name is held by another spec the result is Recreate, and if it is free
  // the result is Start under the real name. In the last case zarnu-app.prev has "older" where
  // "new" is wanted, so it goes. A check after the loop uses cases[3], so further cases belong at
  // the end.
  const Case cases[] = {
      {"the new one made, the old one still serving",
       {{"zarnu-app", have("app", "old", "running")},
        {"zarnu-app.next", have("app", "new", "exited")},
        {"zarnu-worker-1", have("worker", "new-w", "running")}},
       {.Recreate = {"zarnu-app"}, .Preflight = true}},
      {"the old one renamed away, the new one not yet in its place",
       {{"zarnu-app.prev", have("app", "old", "exited")},
        {"zarnu-app.next", have("app", "new", "exited")},
        {"zarnu-worker-1", have("worker", "new-w", "running")}},
       {.Start = {"zarnu-app"}, .Remove = {"zarnu-app.prev"}}},
      {"the way back: the old spec wanted again",
       {{"zarnu-app", have("app", "old", "running")},
        {"zarnu-app.prev", have("app", "new", "exited")},
        {"zarnu-worker-1.prev", have("worker", "new-w", "exited")},
        {"zarnu-worker-1", have("worker", "old-w", "running")}},
       {.Recreate = {"zarnu-app", "zarnu-worker-1"}, .Preflight = true}},
      {"a stale one of another spec",
       {{"zarnu-app", have("app", "new", "running")},
        {"zarnu-app.prev", have("app", "older", "exited")},
        {"zarnu-worker-1", have("worker", "new-w", "running")},
        {"zarnu-worker-1.next", have("worker", "newer-w", "exited")}},
       {.Remove = {"zarnu-app.prev", "zarnu-worker-1.next"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plan(w, c.managed, {}), c.want);
  }
  // Those of a kept component are left alone.
  EXPECT_EQ(plan(w, cases[3].managed, {"app"}), (Plan{.Remove = {"zarnu-worker-1.next"}}));
  // An empty result means that the name is not a temporary one; a bare suffix with no name before
  // it counts as such too.
  EXPECT_EQ(ReplacedName("zarnu-worker-1.prev"), "zarnu-worker-1");
  EXPECT_EQ(ReplacedName("zarnu-app.next"), "zarnu-app");
  EXPECT_EQ(ReplacedName("zarnu-app"), "");
  EXPECT_EQ(ReplacedName(".next"), "");
}

}  // namespace
}  // namespace zarnu::stack
