// update and undo as the binary on the server of a test engine: real releases of the test app in
// the test kit's registry, their metadata on a release site of the HTTP fixture, and the stack's
// own sqld with its snapshots.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <regex>
#include <thread>

#include "internal/base/text.h"
#include "internal/stack/engine.h"
#include "internal/stack/stack.h"
#include "internal/state/state.h"
#include "internal/testutil/binary_fixture.h"
#include "internal/testutil/docker_fixture.h"
#include "internal/testutil/engine_proxy.h"
#include "internal/testutil/http_fixture.h"
#include "internal/testutil/registry_fixture.h"
#include "internal/testutil/testutil.h"
#include "internal/updater/backend.h"
#include "internal/updater/images.h"
#include "internal/updater/manager.h"
#include "internal/updater/updater_testing.h"

namespace zarnu::cmd {
namespace {

namespace fs = std::filesystem;
namespace v1 = updater::v1;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Text without the styles' escape sequences, its runs of white space made one blank (the error
// block wraps long messages).
std::string plain(const std::string& s) {
  return std::regex_replace(s, std::regex("\x1b\\[[0-9;]*m"), "");
}
std::string flat(const std::string& s) {
  return std::regex_replace(plain(s), std::regex("\\s+"), " ");
}

class UpdateTest : public testutil::DockerTest {
 protected:
  void SetUp() override {
    testutil::DockerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!testutil::NeedRoot()) GTEST_SKIP();
    docker_.emplace("DOCKER_HOST", engine().host);
    // Token mode, as the app's real registry: a test holds a pull at its token request.
    auto reg = testutil::RegistryServer::Start({.token = true});
    ASSERT_TRUE(reg) << reg.error().message();
    registry_ = std::move(*reg);
    repo_ = updater::TestRepository(*registry_);
    repoEnv_.emplace("ZARNU_IMAGE_REPOSITORY", repo_);

    auto env = updater::NewTestEnv();
    ASSERT_TRUE(env) << env.error().message();
    token_ = env->Token;
    testutil::WriteTestFile(dir_ / ".env", env->Env);
    auto port = testutil::FreePort();
    ASSERT_TRUE(port) << port.error().message();
    st_ = state::New();
    st_.AppPort = *port;
    st_.Components.Sqld = state::Sqld{};
    st_.Components.Worker = state::Worker{1};
    auto e = stack::Connect();
    ASSERT_TRUE(e) << e.error().message();
    stack_ = stack::New(*e, dir_.path(), [](std::string_view) {});
  }

  // Pushes the release and publishes its metadata.
  void publish(const updater::TestRelease& release) {
    auto r = updater::PushRelease(engine(), *registry_, release);
    ASSERT_TRUE(r) << r.error().message();
    const std::string meta = R"({"version":")" + release.Version + R"(","minCli":"0.1.0"})";
    site_.Handle("GET", "/v" + release.Version + "/zarnu.json",
                 [meta](const auto&) { return testutil::HTTPFixture::Response::JSON(200, meta); });
  }

  // The install of version, up and ready, with a table t of one row.
  void up(const std::string& version) {
    st_.App = {version, updater::ReleaseImages(version)};
    ASSERT_TRUE(state::Create(ctx_, dir_.path(), st_));
    for (const auto& image :
         {st_.App.Images.App, st_.App.Images.Preflight, st_.App.Images.Worker}) {
      ASSERT_TRUE(testutil::RunDocker(engine(), {"pull", image}));
    }
    auto plan = stack_->Apply(ctx_, st_, {});
    ASSERT_TRUE(plan) << plan.error().message();
    auto ready =
        updater::WaitReady(ctx_, "http://127.0.0.1:" + std::to_string(st_.AppPort) + "/api/readyz",
                           std::chrono::seconds(30));
    ASSERT_TRUE(ready) << ready.error().message();
    sql("CREATE TABLE t (x INTEGER)");
    sql("INSERT INTO t VALUES (1)");
  }

  hrana::Rows sql(const std::string& statement) {
    auto db = updater::AppDatabase(ctx_, *stack_, token_);
    EXPECT_TRUE(db) << db.error().message();
    if (!db) return {};
    auto rows = db->Query(ctx_, statement);
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? *rows : hrana::Rows{};
  }
  std::vector<int64_t> rows() {
    std::vector<int64_t> out;
    for (const auto& row : sql("SELECT x FROM t ORDER BY x").Rows) out.push_back(row[0].integer());
    return out;
  }

  testutil::ZarnuRun run(std::vector<std::string> args, std::vector<std::string> extra = {}) {
    return testutil::RunZarnu(options(std::move(args), std::move(extra)));
  }
  // The run started in the background; the future's pid is known once it has started.
  std::future<testutil::ZarnuRun> start(std::vector<std::string> args, std::promise<pid_t>& pid,
                                        const testutil::DockerEngine* via = nullptr) {
    auto o = options(std::move(args), {}, via);
    o.started = [&pid](pid_t p) { pid.set_value(p); };
    return testutil::StartZarnu(std::move(o));
  }
  testutil::ZarnuOptions options(std::vector<std::string> args, std::vector<std::string> extra,
                                 const testutil::DockerEngine* via = nullptr) {
    std::vector<std::string> env = via != nullptr ? via->Env() : engine().Env();
    env.push_back("ZARNU_IMAGE_REPOSITORY=" + repo_);
    env.push_back("ZARNU_RELEASE_BASE_URL=" + site_.URL());
    // extra settles a variable that is also here.
    bool timeout = false;
    for (const auto& e : extra) timeout = timeout || e.starts_with("ZARNU_UPDATER_READY_TIMEOUT=");
    if (!timeout) env.push_back("ZARNU_UPDATER_READY_TIMEOUT=30s");
    env.insert(env.end(), extra.begin(), extra.end());
    return {.args = std::move(args), .env = env, .installDir = dir_.path()};
  }

  // The step lines of a run's output (two blanks, not four), and its first and last lines.
  static std::vector<std::string> steps(const testutil::ZarnuRun& r) {
    std::vector<std::string> out;
    for (const auto& line : base::Split(plain(r.out), "\n")) {
      if (line.starts_with("  ") && !line.starts_with("   ")) out.push_back(line.substr(2));
    }
    return out;
  }
  static std::string firstLine(const testutil::ZarnuRun& r) {
    return base::Split(plain(r.out), "\n").front();
  }
  static std::string lastLine(const testutil::ZarnuRun& r) {
    auto lines = base::Split(std::string(base::TrimRight(plain(r.out), "\n")), "\n");
    return lines.back();
  }
  std::string running() {
    auto st = state::Load(dir_.path());
    EXPECT_TRUE(st) << st.error().message();
    return st ? st->App.Version : "";
  }

  Context ctx_ = Context::Background();
  std::optional<testutil::ScopedEnv> docker_;
  std::unique_ptr<testutil::RegistryServer> registry_;
  std::string repo_;
  std::optional<testutil::ScopedEnv> repoEnv_;
  testutil::HTTPFixture site_;
  testutil::TempDir dir_;
  state::State st_;
  std::string token_;
  std::shared_ptr<stack::Stack> stack_;
};

TEST_F(UpdateTest, UpgradesUndoesAndRestores) {
  publish({.Version = "1.3.9"});
  publish({.Version = "1.4.0"});
  up("1.3.9");

  // A bad time-out stops the command before anything else.
  auto bad = run({"update"}, {"ZARNU_UPDATER_READY_TIMEOUT=0"});
  EXPECT_EQ(bad.exitStatus, 1);
  EXPECT_EQ(flat(bad.err),
            " ERROR ZARNU_UPDATER_READY_TIMEOUT=\"0\" is not a positive duration such as 5m. ");
  EXPECT_EQ(bad.out, "");

  // Another install folder in the environment changes nothing.
  testutil::TempDir elsewhere;
  auto up1 = run({"update"}, {"ZARNU_INSTALL_DIR=" + elsewhere.path().string()});
  ASSERT_EQ(up1.exitStatus, 0) << up1.err << up1.out;
  EXPECT_EQ(firstLine(up1), "1.3.9 → 1.4.0");
  EXPECT_THAT(
      steps(up1),
      ElementsAre("Pulling the images",
                  "Putting the app in maintenance and snapshotting the database",
                  "Running preflight", "Switching releases", "Waiting for the app to answer"));
  EXPECT_EQ(lastLine(up1), "✓ Now running 1.4.0");
  EXPECT_THAT(plain(up1.out), HasSubstr("\n    pulling " + repo_ + ":1.4.0"));
  EXPECT_THAT(up1.err, HasSubstr("[updater] UPGRADE_KIND_UPGRADE 1.3.9 → 1.4.0 started"));
  EXPECT_EQ(running(), "1.4.0");
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  sql("INSERT INTO t VALUES (2)");

  auto again = run({"update", "v1.4.0"});
  EXPECT_EQ(again.exitStatus, 1);
  EXPECT_EQ(flat(again.err), " ERROR 1.4.0 is already running. ");
  auto newest = run({"update"});
  EXPECT_EQ(newest.exitStatus, 1);
  EXPECT_EQ(flat(newest.err), " ERROR 1.4.0 is the newest release. ");
  EXPECT_EQ(newest.out, "");

  const std::string snapshotAt = state::Load(dir_.path())->Updater.SnapshotAt;
  auto undo = run({"undo"});
  ASSERT_EQ(undo.exitStatus, 0) << undo.err << undo.out;
  // Before it starts, the undo says what it drops: the snapshot's time as status writes times.
  ASSERT_GE(snapshotAt.size(), 19u) << snapshotAt;
  EXPECT_EQ(firstLine(undo), "! The database goes back to the snapshot of " +
                                 snapshotAt.substr(0, 10) + " " + snapshotAt.substr(11, 8) +
                                 " UTC: changes since then are lost.");
  EXPECT_EQ(base::Split(plain(undo.out), "\n")[1], "1.4.0 → 1.3.9");
  EXPECT_THAT(steps(undo), ElementsAre("Pulling the images", "Restoring the previous release",
                                       "Switching releases", "Waiting for the app to answer"));
  EXPECT_EQ(lastLine(undo), "✓ Now running 1.3.9");
  EXPECT_EQ(running(), "1.3.9");
  EXPECT_THAT(rows(), ElementsAre(1));

  // A release whose preflight fails: the previous release comes back with its database.
  publish({.Version = "1.4.1", .PreflightExit = 3, .PreflightSQL = "INSERT INTO t VALUES (9)"});
  auto failed = run({"update", "1.4.1"});
  EXPECT_EQ(failed.exitStatus, 1);
  EXPECT_THAT(flat(failed.err), HasSubstr("1.4.1 failed and 1.3.9 runs again with its database: "
                                          "preflight failed: zarnu-preflight exited with code 3"));
  EXPECT_EQ(steps(failed).back(), "Restoring the previous release");
  EXPECT_EQ(running(), "1.3.9");
  EXPECT_THAT(rows(), ElementsAre(1));

  // Without a backup the upgrade cannot be undone.
  auto noBackup = run({"update", "--no-backup", "1.4.0"});
  ASSERT_EQ(noBackup.exitStatus, 0) << noBackup.err << noBackup.out;
  const std::string out = plain(noBackup.out);
  const size_t warning =
      out.find("! --no-backup takes no database snapshot, so this upgrade cannot be undone\n");
  ASSERT_NE(warning, std::string::npos) << out;
  EXPECT_LT(warning, out.find("1.3.9 → 1.4.0"));
  EXPECT_THAT(steps(noBackup), ElementsAre("Pulling the images", "Running preflight",
                                           "Switching releases", "Waiting for the app to answer"));
  auto nothing = run({"undo"});
  EXPECT_EQ(nothing.exitStatus, 1);
  EXPECT_EQ(flat(nothing.err), " ERROR There is no upgrade to undo. ");
}

// A Ctrl-C during the pull of the next release changes nothing, and leaves the undo of the last
// upgrade as it was.
TEST_F(UpdateTest, ACtrlCDuringThePullKeepsTheUndo) {
  publish({.Version = "1.3.9"});
  publish({.Version = "1.4.0"});
  publish({.Version = "1.5.0"});
  up("1.3.9");
  auto up1 = run({"update", "1.4.0"});
  ASSERT_EQ(up1.exitStatus, 0) << up1.err << up1.out;
  sql("INSERT INTO t VALUES (2)");

  registry_->HoldTokens();
  std::promise<pid_t> pid;
  auto stopped = start({"update", "1.5.0"}, pid);
  const pid_t p = pid.get_future().get();
  ASSERT_TRUE(registry_->WaitTokenHeld(std::chrono::seconds(120)));
  ASSERT_EQ(::kill(p, SIGINT), 0);
  // The pull ends with the cancellation, or else once its token comes: either way before
  // anything changed.
  for (int i = 0; i < 300; ++i) {
    auto st = state::Load(dir_.path());
    if (st && !st->RunningUpgradeStart()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  registry_->ReleaseTokens();
  auto r = stopped.get();
  EXPECT_EQ(r.exitStatus, 1) << r.err << r.out;
  EXPECT_THAT(plain(r.out), HasSubstr("! Stopping before anything changed"));
  EXPECT_THAT(flat(r.err), HasSubstr("1.5.0 was not installed; 1.4.0 kept running: "));
  EXPECT_EQ(running(), "1.4.0");

  auto undo = run({"undo"});
  ASSERT_EQ(undo.exitStatus, 0) << undo.err << undo.out;
  EXPECT_EQ(lastLine(undo), "✓ Now running 1.3.9");
  EXPECT_EQ(running(), "1.3.9");
  EXPECT_THAT(rows(), ElementsAre(1));
}

// An undo killed before its restore is repaired as if it had not run, and the undo stays offered;
// one killed during its restore is finished. Either way one release runs, on its own database:
// the table that the newer release wrote is there exactly while it runs.
TEST_F(UpdateTest, AKilledUndoEndsInOneReleaseOnItsOwnDatabase) {
  publish({.Version = "1.3.9"});
  publish({.Version = "1.4.0"});
  up("1.3.9");
  const auto older = updater::ReleaseImages("1.3.9");
  auto hasLater = [this] {
    auto r = sql("SELECT count(*) FROM sqlite_master WHERE name = 'later'");
    return !r.Rows.empty() && r.Rows[0][0].integer() == 1;
  };
  auto upgrade = [&] {
    auto r = run({"update", "1.4.0"});
    ASSERT_EQ(r.exitStatus, 0) << r.err << r.out;
    sql("CREATE TABLE later (x INTEGER)");
  };
  auto stored = [this] {
    auto st = state::Load(dir_.path());
    EXPECT_TRUE(st) << st.error().message();
    auto rec = st ? updater::lastOf(*st) : Result<std::optional<v1::Upgrade>>(std::nullopt);
    return rec && *rec ? **rec : v1::Upgrade{};
  };

  {
    SCOPED_TRACE("killed in its pull");
    upgrade();
    // The older images have to come from the registry again, where the test holds them.
    for (const auto& image : {older.App, older.Preflight, older.Worker}) {
      ASSERT_TRUE(testutil::RunDocker(engine(), {"rmi", image}));
    }
    registry_->HoldTokens();
    std::promise<pid_t> pid;
    auto killed = start({"undo"}, pid);
    const pid_t p = pid.get_future().get();
    ASSERT_TRUE(registry_->WaitTokenHeld(std::chrono::seconds(120)));
    ASSERT_EQ(::kill(p, SIGKILL), 0);
    EXPECT_EQ(killed.get().exitStatus, 128 + SIGKILL);
    registry_->ReleaseTokens();
    EXPECT_EQ(stored().state(), v1::UPGRADE_STATE_RUNNING);
    EXPECT_EQ(running(), "1.4.0");
    EXPECT_TRUE(hasLater());

    // The next undo repairs it, finds the undo still offered and runs it.
    auto undo = run({"undo"});
    ASSERT_EQ(undo.exitStatus, 0) << undo.err << undo.out;
    EXPECT_THAT(flat(undo.out),
                HasSubstr("! A run that was cut off was repaired first: the updater stopped while "
                          "pulling the images; nothing had changed."));
    EXPECT_EQ(lastLine(undo), "✓ Now running 1.3.9");
    EXPECT_EQ(running(), "1.3.9");
    EXPECT_FALSE(hasLater());
  }
  {
    SCOPED_TRACE("killed in its restore, while sqld is stopped");
    upgrade();
    std::promise<pid_t> pid;
    auto killed = start({"undo"}, pid);
    const pid_t p = pid.get_future().get();
    bool stoppedSqld = false;
    for (int i = 0; i < 3000 && !stoppedSqld; ++i) {
      if (stored().step() == v1::UPGRADE_STEP_RESTORE) {
        auto r = testutil::RunDocker(engine(),
                                     {"inspect", "--format", "{{.State.Running}}", "zarnu-sqld"});
        stoppedSqld = r && base::TrimSpace(*r) == "false";
      }
      if (!stoppedSqld) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(stoppedSqld) << "the undo never stopped sqld for its restore";
    ASSERT_EQ(::kill(p, SIGKILL), 0);
    EXPECT_EQ(killed.get().exitStatus, 128 + SIGKILL);
    EXPECT_EQ(stored().state(), v1::UPGRADE_STATE_RUNNING);

    // The next undo finishes the one that was cut off: that is the undo it reports.
    auto undo = run({"undo"});
    ASSERT_EQ(undo.exitStatus, 0) << undo.err << undo.out;
    EXPECT_THAT(plain(undo.out), HasSubstr("\n✓ Now running 1.3.9\n"));
    EXPECT_EQ(stored().state(), v1::UPGRADE_STATE_SUCCEEDED);
    EXPECT_EQ(stored().error(),
              "the updater stopped while restoring the database snapshot; the undo was finished");
    EXPECT_EQ(running(), "1.3.9");
    EXPECT_FALSE(hasLater());
    EXPECT_THAT(rows(), ElementsAre(1));
    auto nothing = run({"undo"});
    EXPECT_EQ(flat(nothing.err), " ERROR There is no upgrade to undo. ");
  }
}

// zarnu update killed after each step of its switch, then apply: the apply repairs the cut-off
// run before it changes anything, so that one release runs on its own database, and the record
// no longer says running, so that no later repair rolls back what was written after the apply.
TEST_F(UpdateTest, AnUpdateKilledInItsSwitchIsRepairedByTheNextApply) {
  publish({.Version = "1.3.9"});
  publish({.Version = "1.4.0"});
  up("1.3.9");
  auto proxy = testutil::EngineProxy::Start(engine());
  ASSERT_TRUE(proxy) << proxy.error().message();
  const testutil::DockerEngine via = (*proxy)->Engine();
  auto stored = [this] {
    auto st = state::Load(dir_.path());
    auto rec = st ? updater::lastOf(*st) : Result<std::optional<v1::Upgrade>>(std::nullopt);
    return rec && *rec ? **rec : v1::Upgrade{};
  };
  // The request's method and path, without the API version and the query.
  auto op = [](const std::string& request) {
    std::string r = request.substr(0, request.find('?'));
    static const std::regex version(" /v[0-9.]+/");
    return std::regex_replace(r, version, " /");
  };
  struct Cut {
    std::string name;
    std::string drop;    // the first request of the switch that does not reach the engine
    bool after = false;  // drop the request that follows drop instead
  };
  const std::vector<Cut> cuts = {
      {"the new app made beside the old one", "POST /containers/zarnu-app/stop"},
      {"the old app stopped", "POST /containers/zarnu-app/rename"},
      {"the old app moved away", "POST /containers/zarnu-app.next/rename"},
      {"the new app in place", "POST /containers/zarnu-app/start"},
      {"the new app started", "POST /containers/zarnu-app/start", true},
  };
  int written = 1;
  for (const Cut& c : cuts) {
    SCOPED_TRACE(c.name);
    std::atomic<pid_t> victim = 0;
    std::atomic<bool> seen = false, cut = false;
    (*proxy)->OnRequest([&](const std::string& request) {
      if (cut || victim == 0 || stored().step() != v1::UPGRADE_STEP_SWITCH) return true;
      const bool match = op(request) == c.drop;
      if (c.after && !seen) {
        seen = match;
        return true;
      }
      if (!c.after && !match) return true;
      cut = true;
      ::kill(victim, SIGKILL);
      return false;
    });
    std::promise<pid_t> pid;
    auto killed = start({"update", "1.4.0"}, pid, &via);
    victim = pid.get_future().get();
    auto r = killed.get();
    (*proxy)->OnRequest(nullptr);
    ASSERT_TRUE(cut) << r.out << r.err;
    EXPECT_EQ(r.exitStatus, 128 + SIGKILL);
    EXPECT_EQ(stored().state(), v1::UPGRADE_STATE_RUNNING);

    auto apply = run({"apply", "--yes"});
    ASSERT_EQ(apply.exitStatus, 0) << apply.err << apply.out;
    EXPECT_THAT(flat(apply.out),
                HasSubstr("! A run that was cut off was repaired first: the updater stopped while "
                          "switching releases; 1.3.9 is back with its database as it was before "
                          "the upgrade."));
    EXPECT_EQ(stored().state(), v1::UPGRADE_STATE_FAILED);
    EXPECT_EQ(running(), "1.3.9");
    auto names = testutil::RunDocker(engine(), {"ps", "-a", "--format", "{{.Names}} {{.Image}}"});
    ASSERT_TRUE(names);
    EXPECT_EQ(names->find(".next"), std::string::npos) << *names;
    EXPECT_EQ(names->find(".prev"), std::string::npos) << *names;
    EXPECT_THAT(*names, HasSubstr("zarnu-app " + updater::ReleaseImages("1.3.9").App));
    auto ready =
        updater::WaitReady(ctx_, "http://127.0.0.1:" + std::to_string(st_.AppPort) + "/api/readyz",
                           std::chrono::seconds(30));
    EXPECT_TRUE(ready) << ready.error().message();

    // Written after the apply, and kept by whatever comes next.
    sql("INSERT INTO t VALUES (" + std::to_string(++written) + ")");
    auto again = run({"apply", "--yes"});
    ASSERT_EQ(again.exitStatus, 0) << again.err << again.out;
    EXPECT_THAT(plain(again.out), Not(HasSubstr("cut off")));
    std::vector<int64_t> want;
    for (int i = 1; i <= written; ++i) want.push_back(i);
    EXPECT_EQ(rows(), want);
  }
}

}  // namespace
}  // namespace zarnu::cmd
