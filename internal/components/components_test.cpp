/*
 * Checks the registry, the adding of requirements, and the sqld, redis and worker components. A
 * test opens an Install from .env text and, where needed, a state, runs an operation on it, and
 * compares what that left behind: the .env text, the state records, the forced keys, the volumes
 * to purge and the notices. Messages and .env text are compared to the letter, so key order and
 * wording are part of what is fixed here. Tests that call a component's Add directly bypass
 * Validate and the requirements, which AddWithRequirements handles.
 */
#include "internal/components/components.h"

#include <gtest/gtest.h>

#include "internal/components/components_testing.h"
#include "internal/components/install.h"
#include "internal/testutil/testutil.h"
#include "internal/testutil/token_fixture.h"

namespace zarnu::components {
namespace {

// The registry's names as Get joins them for its error; a new component has to be entered here and
// in the order test below.
const std::string kAll =
    "sqld, caddy, updater, redis, worker, objstore, gateway-cloudflare, gateway-resend, "
    "gateway-ses";

using ComponentsTest = testing::ComponentTest;

TEST_F(ComponentsTest, RegistryHoldsTheServerComponentsInOrder) {
  std::vector<std::string> names;
  for (const Component* c : Registry()) names.push_back(c->Name());
  EXPECT_EQ(names,
            (std::vector<std::string>{"sqld", "caddy", "updater", "redis", "worker", "objstore",
                                      "gateway-cloudflare", "gateway-resend", "gateway-ses"}));
  EXPECT_EQ(get("worker").Requires(), std::vector<std::string>{"redis"});
  EXPECT_TRUE(get("redis").Requires().empty());
  EXPECT_TRUE(get("sqld").Requires().empty());
  EXPECT_TRUE(get("updater").Requires().empty());
}

TEST_F(ComponentsTest, GetNamesEveryComponentForAnUnknownName) {
  // The lookup neither folds case nor trims: "SQLD" and "sqld " with its trailing space are both
  // unknown.
  for (std::string name : {"bogus", "SQLD", "", "sqld "}) {
    SCOPED_TRACE(name);
    auto c = Get(name);
    // ASSERT ends the test here, because the error may be read only from a Result that failed.
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(), name + " is not a component; the components are " + kAll);
  }
}

TEST_F(ComponentsTest, EnabledFollowsTheStateRecords) {
  state::State st = state::New();
  EXPECT_FALSE(Enabled(st, "redis"));
  st.Components.Redis = state::Redis{};
  st.Components.Worker = state::Worker{3};
  EXPECT_TRUE(Enabled(st, "redis"));
  EXPECT_TRUE(Enabled(st, "worker"));
  // False has two causes here: sqld is registered but has no record in the state, while bogus is
  // not registered at all.
  EXPECT_FALSE(Enabled(st, "sqld"));
  EXPECT_FALSE(Enabled(st, "bogus"));
}

TEST_F(ComponentsTest, StatusTexts) {
  state::State st = state::New();
  // The whole status is compared for the worker, so its detail must be empty while it is off; for
  // sqld and redis the off state is checked by On alone.
  EXPECT_EQ(get("worker").Status(ctx, st), (ComponentStatus{"", false}));
  EXPECT_FALSE(get("sqld").Status(ctx, st).On);
  EXPECT_FALSE(get("redis").Status(ctx, st).On);
  st.Components.Sqld = state::Sqld{};
  st.Components.Redis = state::Redis{};
  st.Components.Worker = state::Worker{2};
  EXPECT_EQ(get("sqld").Status(ctx, st), (ComponentStatus{"namespaces app and mastra", true}));
  EXPECT_EQ(get("redis").Status(ctx, st), (ComponentStatus{"Valkey, noeviction", true}));
  EXPECT_EQ(get("worker").Status(ctx, st), (ComponentStatus{"2 replica(s), bullmq runner", true}));
}

TEST_F(ComponentsTest, AddingTheWorkerAddsRedisFirst) {
  auto in = open("");
  // The options are meant for the worker: redis is added first with default ones, then the worker
  // receives the 3.
  ASSERT_TRUE(AddWithRequirements(ctx, *in, get("worker"), Options{.Replicas = 3}));
  EXPECT_TRUE(in->State.Components.Redis);
  ASSERT_TRUE(in->State.Components.Worker);
  EXPECT_EQ(in->State.Components.Worker->Replicas, 3);
  EXPECT_EQ(in->Notices, std::vector<std::string>{"Added redis, which worker needs"});

  // With redis on there is nothing to add and no notice.
  auto again = open("", in->State);
  ASSERT_TRUE(AddWithRequirements(ctx, *again, get("worker"), Options{}));
  EXPECT_TRUE(again->Notices.empty());
  // The state handed over still recorded 3 replicas. Adding the worker again without a count sets
  // 1; the earlier number is not kept.
  EXPECT_EQ(again->State.Components.Worker->Replicas, 1);
}

// A component whose precondition fails, to see how AddWithRequirements reports it.
struct refusing final : Component {
  // Add succeeds, so a failure seen in the test below comes from a requirement or from Validate,
  // not from here.
  Result<void> Add(const Context&, Install&, const Options&) const override { return Ok(); }
  std::string Name() const override { return "picky"; }
  Result<void> Remove(const Context&, Install&, const Options&) const override { return Ok(); }
  std::vector<std::string> Requires() const override { return needs; }
  ComponentStatus Status(const Context&, const state::State&) const override { return {}; }
  Result<void> Validate(const state::State&) const override { return Errorf("not today"); }
  std::string Warning(const Install&, Direction, const Options&) const override { return ""; }
  std::vector<std::string> needs;
};

TEST_F(ComponentsTest, AddWithRequirementsReportsWhatStopsIt) {
  auto in = open("");
  refusing picky;
  // The order matters: redis is really added in the first round, then the lookup of "nothing"
  // fails in the second, before picky's own Validate is reached.
  picky.needs = {"redis", "nothing"};
  auto r = AddWithRequirements(ctx, *in, picky, Options{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "nothing is not a component; the components are " + kAll);
  // The requirement added before stays in the Install, which the runner does not save.
  EXPECT_TRUE(in->State.Components.Redis);

  // With no requirements left, the call goes straight to picky's Validate. Its message comes back
  // bare, without the "picky needs" prefix that a failing requirement would get.
  picky.needs = {};
  auto own = AddWithRequirements(ctx, *in, picky, Options{});
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().message(), "not today");
}

// ---- sqld

TEST_F(ComponentsTest, SqldAddWritesTheSevenKeysInOrder) {
  auto in = open("# the app\nZARNU_DOMAIN=mail.example.com\n");
  ASSERT_TRUE(get("sqld").Add(ctx, *in, Options{}));
  EXPECT_TRUE(in->State.Components.Sqld);
  // ZARNU_DOMAIN was there before and keeps its place; the seven keys follow it in the order they
  // are set.
  EXPECT_EQ(in->Env.Keys(),
            (std::vector<std::string>{"ZARNU_DOMAIN", "SQLD_ADMIN_KEY", "SQLD_AUTH_JWT_KEY",
                                      "DATABASE_AUTH_TOKEN", "MASTRA_DATABASE_AUTH_TOKEN",
                                      "ZARNU_DB_DRIVER", "DATABASE_URL", "MASTRA_DATABASE_URL"}));
  EXPECT_EQ(in->Env.Value("SQLD_ADMIN_KEY").size(), 40u);
  EXPECT_EQ(in->Env.Value("ZARNU_DB_DRIVER"), "sqld");
  EXPECT_EQ(in->Env.Value("DATABASE_URL"), "http://app.sqld:8080");
  EXPECT_EQ(in->Env.Value("MASTRA_DATABASE_URL"), "http://mastra.sqld:8080");
  std::string token = in->Env.Value("DATABASE_AUTH_TOKEN");
  // One token serves both databases, and the key stored for the server must verify it.
  EXPECT_EQ(in->Env.Value("MASTRA_DATABASE_AUTH_TOKEN"), token);
  EXPECT_TRUE(testutil::VerifiesToken(in->Env.Value("SQLD_AUTH_JWT_KEY"), token));
  EXPECT_TRUE(in->Forced.empty());
  // The first 10 characters are the comment line with its line break, so the edit has kept the
  // operator's comment.
  EXPECT_EQ(in->Env.String().substr(0, 10), "# the app\n");

  // Again on the stack's sqld: every value stays.
  std::string before = in->Env.String();
  ASSERT_TRUE(get("sqld").Add(ctx, *in, Options{}));
  EXPECT_EQ(in->Env.String(), before);
}

TEST_F(ComponentsTest, SqldAddMakesANewPairUnlessTheAppIsOnThisSqld) {
  struct Case {
    std::string name, env;
    // True when Add has to replace the key and the token. The old pair is kept only if the key is
    // filled and DATABASE_URL is exactly the app's alias; resend.sqld, another alias of the same
    // server, does not count.
    bool newPair;
  };
  std::vector<Case> cases = {
      {"another database",
       "SQLD_ADMIN_KEY=admin\nSQLD_AUTH_JWT_KEY=old\n"
       "DATABASE_URL=libsql://db-org.turso.io\nDATABASE_AUTH_TOKEN=t\n",
       true},
      {"empty key", "SQLD_AUTH_JWT_KEY=\nDATABASE_URL=http://app.sqld:8080\n", true},
      {"another alias", "SQLD_AUTH_JWT_KEY=old\nDATABASE_URL=http://resend.sqld:8080\n", true},
      {"on this sqld", "SQLD_AUTH_JWT_KEY=old\nDATABASE_URL=http://app.sqld:8080\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = open(c.env);
    // Read before Add, so that an admin key already present can be shown to survive even when the
    // pair is replaced.
    std::string admin = in->Env.Value("SQLD_ADMIN_KEY");
    ASSERT_TRUE(get("sqld").Add(ctx, *in, Options{}));
    if (!admin.empty()) {
      EXPECT_EQ(in->Env.Value("SQLD_ADMIN_KEY"), admin);
    }
    // For the empty key this comparison would hold even if nothing were made, since an empty value
    // differs from "old" too; the token check below is what proves the new pair.
    EXPECT_EQ(in->Env.Value("SQLD_AUTH_JWT_KEY") != "old", c.newPair);
    if (c.newPair) {
      EXPECT_TRUE(testutil::VerifiesToken(in->Env.Value("SQLD_AUTH_JWT_KEY"),
                                          in->Env.Value("DATABASE_AUTH_TOKEN")));
    }
    EXPECT_EQ(in->Env.Value("DATABASE_URL"), "http://app.sqld:8080");
  }
}

TEST_F(ComponentsTest, SqldWarnsWhenTheAppLeavesAnotherDatabase) {
  auto turso = open("DATABASE_URL=libsql://db-org.turso.io\n");
  EXPECT_EQ(get("sqld").Warning(*turso, Direction::Add, {}),
            "DATABASE_URL is libsql://db-org.turso.io. The app moves to an empty database on the "
            "server's sqld; nothing is copied from the current one.");
  EXPECT_EQ(get("sqld").Warning(*turso, Direction::Remove, {}), "");
  // The app is already on the server's sqld, so it leaves nothing behind. An empty DATABASE_URL,
  // below, likewise names no database to leave.
  EXPECT_EQ(get("sqld").Warning(*open("DATABASE_URL=http://app.sqld:8080\n"), Direction::Add, {}),
            "");
  EXPECT_EQ(get("sqld").Warning(*open("DATABASE_URL=\n"), Direction::Add, {}), "");
}

TEST_F(ComponentsTest, SqldRemoveRefusesWhileSomethingUsesIt) {
  struct Case {
    std::string name, env;
    bool resendOnStack;
    // The users as the refusal lists them, in this order: the app's URL, then Mastra's. The
    // gateway is found through its state record, not through .env, so it blocks the removal even
    // when neither URL points at sqld.
    std::string users;
  };
  std::vector<Case> cases = {
      {"both URLs",
       "DATABASE_URL=http://app.sqld:8080\nMASTRA_DATABASE_URL=http://mastra.sqld:8080\n", false,
       "DATABASE_URL, MASTRA_DATABASE_URL"},
      {"Mastra alone, on any alias",
       "DATABASE_URL=libsql://x.turso.io\nMASTRA_DATABASE_URL=http://resend.sqld:8080\n", false,
       "MASTRA_DATABASE_URL"},
      {"the Resend gateway", "DATABASE_URL=libsql://x.turso.io\n", true,
       "gateway-resend --database stack"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state::State st = state::New();
    st.Components.Sqld = state::Sqld{};
    if (c.resendOnStack) st.Components.GatewayResend = state::GatewayResend{.Database = "stack"};
    auto in = open(c.env + "SQLD_ADMIN_KEY=a\n", st);
    // A refused removal must leave no trace: the text is compared with this copy afterwards, the
    // record must stay, and no volume may be queued although Purge was asked for.
    std::string before = in->Env.String();
    auto r = get("sqld").Remove(ctx, *in, Options{.Purge = true});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "sqld is in use by " + c.users +
                  "; move the app's databases with sudo zarnu db move, or point them at another "
                  "database first");
    EXPECT_EQ(in->Env.String(), before);
    EXPECT_TRUE(in->State.Components.Sqld);
    EXPECT_TRUE(in->Purge.empty());
  }
}

TEST_F(ComponentsTest, SqldRemoveAfterAMoveDropsTheKeysOnly) {
  state::State st = state::New();
  st.Components.Sqld = state::Sqld{};
  // A gateway with a database of its own does not hold sqld back, unlike one recorded with
  // "stack".
  st.Components.GatewayResend = state::GatewayResend{.Database = "own"};
  // SQLD_ADMIN_KEY stands here twice, as a and as b; both lines have to go. The tokens, the driver
  // and the URL are the app's settings for its database and stay.
  auto in = open(
      "SQLD_ADMIN_KEY=a\nSQLD_AUTH_JWT_KEY=k\nDATABASE_AUTH_TOKEN=t\nMASTRA_DATABASE_AUTH_TOKEN=t\n"
      "ZARNU_DB_DRIVER=turso\nDATABASE_URL=libsql://x.turso.io\nSQLD_ADMIN_KEY=b\n",
      st);
  ASSERT_TRUE(get("sqld").Remove(ctx, *in, Options{.Purge = true}));
  EXPECT_FALSE(in->State.Components.Sqld);
  EXPECT_EQ(in->Env.String(),
            "DATABASE_AUTH_TOKEN=t\nMASTRA_DATABASE_AUTH_TOKEN=t\nZARNU_DB_DRIVER=turso\n"
            "DATABASE_URL=libsql://x.turso.io\n");
  EXPECT_EQ(in->Purge, std::vector<std::string>{"zarnu-sqld"});

  auto keep = open("", st);
  // Without Purge the removal succeeds as well, but the data volume is not listed for deletion.
  ASSERT_TRUE(get("sqld").Remove(ctx, *keep, Options{}));
  EXPECT_TRUE(keep->Purge.empty());
}

// ---- redis and worker

TEST_F(ComponentsTest, RedisIsKeptWhileTheWorkersRun) {
  state::State st = state::New();
  st.Components.Redis = state::Redis{};
  st.Components.Worker = state::Worker{1};
  auto in = open("A=1\n", st);
  // The worker's record alone blocks this, and the refusal comes before the volume is listed for
  // purging.
  auto r = get("redis").Remove(ctx, *in, Options{.Purge = true});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the workers use redis; run zarnu remove worker first");
  EXPECT_TRUE(in->State.Components.Redis);
  EXPECT_TRUE(in->Purge.empty());

  // The workers have to go first. Their removal leaves redis on, even though adding them would
  // have brought it in, so redis needs a removal of its own.
  ASSERT_TRUE(get("worker").Remove(ctx, *in, Options{}));
  EXPECT_TRUE(in->State.Components.Redis);
  ASSERT_TRUE(get("redis").Remove(ctx, *in, Options{.Purge = true}));
  EXPECT_FALSE(in->State.Components.Redis);
  EXPECT_EQ(in->Purge, std::vector<std::string>{"zarnu-redis"});
  EXPECT_EQ(get("redis").Warning(*in, Direction::Add, {}), "");
  EXPECT_EQ(get("redis").Warning(*in, Direction::Remove, {}), "");

  ASSERT_TRUE(get("redis").Add(ctx, *in, Options{}));
  EXPECT_TRUE(in->State.Components.Redis);
  // The driver line stems from the worker's Remove above, which writes internal even where the key
  // was absent. Removing redis and adding it again leaves the text alone.
  EXPECT_EQ(in->Env.String(), "A=1\nZARNU_WORKFLOW_RUNNER_DRIVER=internal\n");
}

TEST_F(ComponentsTest, WorkerAddRefusesMoreReplicasThanOneInstallRuns) {
  auto in = open("A=1\n");
  // The limit itself is accepted: kMaxReplicas is 100, and 100 replicas are recorded.
  ASSERT_TRUE(get("worker").Add(ctx, *in, Options{.Replicas = kMaxReplicas}));
  EXPECT_EQ(in->State.Components.Worker, state::Worker{100});
  // 101 is the first count past the limit, and 2147483647 is the largest a 32-bit int holds. Such
  // counts are refused, not cut down to 100.
  for (int replicas : {101, 1000000, 2147483647}) {
    SCOPED_TRACE(replicas);
    auto fresh = open("A=1\n");
    auto r = get("worker").Add(ctx, *fresh, Options{.Replicas = replicas});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              fmt::format("--replicas {} is more than 100, the most worker containers one "
                          "install runs",
                          replicas));
    // The count is checked before anything is edited, so the state, the .env text and the forced
    // keys are as they were opened.
    EXPECT_FALSE(fresh->State.Components.Worker);
    EXPECT_EQ(fresh->Env.String(), "A=1\n");
    EXPECT_TRUE(fresh->Forced.empty());
  }
}

TEST_F(ComponentsTest, WorkerAddSetsTheRunnerAndForcesIt) {
  // Zero and negative counts are not errors: 0 and -2 both end as 1 replica, the same as asking
  // for 1.
  for (int replicas : {0, -2, 1}) {
    SCOPED_TRACE(replicas);
    // The driver key stands twice. Setting it rewrites the first line in place and drops the
    // second, while the Redis URL, not yet present, goes to the end.
    auto in = open("ZARNU_WORKFLOW_RUNNER_DRIVER=internal\nA=1\nZARNU_WORKFLOW_RUNNER_DRIVER=x\n");
    // A key forced earlier in the same change has to stay, ahead of the two that the worker adds.
    in->Force({"OTHER"});
    ASSERT_TRUE(get("worker").Add(ctx, *in, Options{.Replicas = replicas}));
    EXPECT_EQ(in->State.Components.Worker, state::Worker{1});
    EXPECT_EQ(get("worker").Status(ctx, in->State).Detail, "1 replica(s), bullmq runner");
    EXPECT_EQ(
        in->Env.String(),
        "ZARNU_WORKFLOW_RUNNER_DRIVER=bullmq\nA=1\nZARNU_WORKFLOW_REDIS_URL=redis://redis:6379\n");
    EXPECT_EQ(in->Forced, (std::vector<std::string>{"OTHER", "ZARNU_WORKFLOW_RUNNER_DRIVER",
                                                    "ZARNU_WORKFLOW_REDIS_URL"}));
  }
}

TEST_F(ComponentsTest, WorkerRemoveGoesBackToTheInternalRunner) {
  state::State st = state::New();
  st.Components.Redis = state::Redis{};
  st.Components.Worker = state::Worker{2};
  auto in = open(
      "ZARNU_WORKFLOW_RUNNER_DRIVER=bullmq\nZARNU_WORKFLOW_REDIS_URL=redis://redis:6379\n", st);
  const std::string warning =
      "This stores the whole workflow runner section from .env, so runner settings changed on the "
      "dashboard (cadence, budget, batch size, concurrency, retention) go back to their .env "
      "values or defaults.";
  // The warning is the same in both directions, because adding and removing both force the
  // runner's driver setting.
  EXPECT_EQ(get("worker").Warning(*in, Direction::Add, {}), warning);
  EXPECT_EQ(get("worker").Warning(*in, Direction::Remove, {}), warning);
  ASSERT_TRUE(get("worker").Remove(ctx, *in, Options{.Purge = true}));
  EXPECT_FALSE(in->State.Components.Worker);
  EXPECT_TRUE(in->State.Components.Redis);
  // The driver is set back to internal rather than removed, while the Redis URL is removed
  // outright; so the driver alone is forced.
  EXPECT_EQ(in->Env.String(), "ZARNU_WORKFLOW_RUNNER_DRIVER=internal\n");
  EXPECT_EQ(in->Forced, std::vector<std::string>{"ZARNU_WORKFLOW_RUNNER_DRIVER"});
  // Purge was asked for, but the worker lists no volume of its own, and redis keeps its data
  // because it stays on.
  EXPECT_TRUE(in->Purge.empty());
  // Off, removing it warns of nothing; adding it still does.
  EXPECT_EQ(get("worker").Warning(*in, Direction::Remove, {}), "");
  EXPECT_EQ(get("worker").Warning(*in, Direction::Add, {}), warning);
}

}  // namespace
}  // namespace zarnu::components
