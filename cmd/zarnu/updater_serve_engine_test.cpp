// zarnu updater serve, run as the binary over an install on the test engine: whole runs started
// over the wire with the releases of a test app in the test kit's registry, their undo, a run
// that fails and brings the previous release back, a daemon stopped during a run, and runs cut
// off with their process (the daemon's own, a killed update) that a daemon repairs.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/zarnu/updater_serve_testing.h"
#include "internal/base/context.h"
#include "internal/base/text.h"
#include "internal/stack/engine.h"
#include "internal/state/state.h"
#include "internal/testutil/binary_fixture.h"
#include "internal/testutil/docker_fixture.h"
#include "internal/testutil/registry_fixture.h"
#include "internal/testutil/release_fixture.h"
#include "internal/testutil/testutil.h"
#include "internal/updater/backend.h"
#include "internal/updater/images.h"
#include "internal/updater/updater_testing.h"

namespace zarnu::cmd {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

class UpdaterServeEngineTest : public testutil::DockerTest {
 protected:
  void SetUp() override {
    if (!testutil::NeedRoot()) GTEST_SKIP();
    testutil::DockerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    docker_host_.emplace("DOCKER_HOST", engine().host);
    auto e = stack::Connect();
    ASSERT_TRUE(e) << e.error().message();
    auto reg = testutil::RegistryServer::Start();
    ASSERT_TRUE(reg) << reg.error().message();
    registry_ = std::move(*reg);
    repo_.emplace("ZARNU_IMAGE_REPOSITORY", updater::TestRepository(*registry_));

    install_ = tmp_.path() / "install";
    fs::create_directories(install_);
    auto seeded = updater::SeedTestInstall(ctx_, install_);
    ASSERT_TRUE(seeded) << seeded.error().message();
    st_ = seeded->State;
    token_ = seeded->Token;
    socket_ = (tmp_.path() / "run" / "updater.sock").string();

    stack_ = stack::New(*e, install_, [](std::string_view) {});
    stack_->Clock = &clock_;
    backend_ = std::make_shared<updater::StackBackend>();
    backend_->Stack = stack_;
    backend_->ReadyTimeout = 20s;
  }

  // Pushes the release and publishes its metadata and notes.
  void publish(const updater::TestRelease& release) {
    auto r = updater::PushRelease(engine(), *registry_, release);
    ASSERT_TRUE(r) << r.error().message();
    site_.PublishApp(release.Version, "0.1.0", "Notes of " + release.Version + ".");
  }

  // Brings the install of 1.4.0 up, with the table t holding one row.
  void up() {
    publish({.Version = "1.4.0"});
    auto r = updater::StartTestInstall(ctx_, *backend_, st_, token_);
    ASSERT_TRUE(r) << r.error().message();
  }

  int64_t count() {
    auto db = updater::AppDatabase(ctx_, *stack_, token_);
    EXPECT_TRUE(db) << db.error().message();
    if (!db) return -1;
    auto rows = db->Query(ctx_, "SELECT count(*) FROM t");
    EXPECT_TRUE(rows) << rows.error().message();
    return rows && !rows->Rows.empty() ? rows->Rows[0][0].integer() : -1;
  }
  void insert(int x) {
    auto db = updater::AppDatabase(ctx_, *stack_, token_);
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_TRUE(db->Query(ctx_, "INSERT INTO t VALUES (" + std::to_string(x) + ")"));
  }

  std::vector<std::string> env() const {
    auto env = engine().Env();
    env.push_back("ZARNU_INSTALL_DIR=" + install_.string());
    env.push_back("ZARNU_UPDATER_SOCKET=" + socket_);
    env.push_back("ZARNU_IMAGE_REPOSITORY=" + updater::TestRepository(*registry_));
    return env;
  }

  std::string appImage() {
    auto r =
        testutil::RunDocker(engine(), {"inspect", "--format", "{{.Config.Image}}", "zarnu-app"});
    EXPECT_TRUE(r) << r.error().message();
    return r ? std::string(base::TrimSpace(*r)) : "";
  }

  state::State load() {
    auto st = state::Load(install_);
    EXPECT_TRUE(st) << st.error().message();
    return st ? *st : state::State{};
  }

  json call(const std::string& method, json request = json::object()) {
    auto got = Calls(tmp_.path(), socket_, {{{"method", method}, {"request", request}}});
    EXPECT_EQ(got.size(), 1u);
    return got.empty() ? json::object() : got[0];
  }

  // Waits until the stored run has reached step (at most three minutes).
  bool waitForStep(const std::string& step) {
    for (auto until = std::chrono::steady_clock::now() + 180s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(200ms)) {
      auto st = state::Load(install_);
      if (!st) continue;
      auto last = json::parse(st->Updater.Last, nullptr, false);
      if (last.is_object() && last.value("step", "") == step) return true;
    }
    ADD_FAILURE() << "the run did not reach " << step;
    return false;
  }
  // Waits until the table t holds n rows (at most three minutes), through sqld as it runs.
  bool waitForCount(int64_t n) {
    for (auto until = std::chrono::steady_clock::now() + 180s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(500ms)) {
      auto db = updater::AppDatabase(ctx_, *stack_, token_);
      if (!db) continue;
      auto rows = db->Query(ctx_, "SELECT count(*) FROM t");
      if (rows && !rows->Rows.empty() && rows->Rows[0][0].integer() == n) return true;
    }
    return false;
  }
  // The install runs version, out of maintenance and ready, with no one-shot container left.
  void expectInLine(const std::string& version) {
    EXPECT_EQ(appImage(), updater::ReleaseImages(version).App);
    auto env =
        testutil::RunDocker(engine(), {"inspect", "--format", "{{json .Config.Env}}", "zarnu-app"});
    ASSERT_TRUE(env) << env.error().message();
    EXPECT_EQ(env->find("ZARNU_MAINTENANCE"), std::string::npos) << *env;
    auto ready = updater::WaitReady(
        ctx_, "http://127.0.0.1:" + std::to_string(st_.AppPort) + "/api/readyz", 30s);
    EXPECT_TRUE(ready) << ready.error().message();
    auto left = testutil::RunDocker(engine(), {"ps", "-a", "--format", "{{.Names}}"});
    ASSERT_TRUE(left) << left.error().message();
    EXPECT_EQ(left->find("zarnu-snapshot"), std::string::npos) << *left;
    EXPECT_EQ(left->find("zarnu-preflight"), std::string::npos) << *left;
  }
  static std::vector<std::string> withReadyTimeout(std::vector<std::string> env,
                                                   const std::string& d) {
    env.push_back("ZARNU_UPDATER_READY_TIMEOUT=" + d);
    return env;
  }

  Context ctx_ = Context::Background();
  testutil::TempDir tmp_;
  fs::path install_;
  std::string socket_;
  std::optional<testutil::ScopedEnv> docker_host_, repo_;
  std::unique_ptr<testutil::RegistryServer> registry_;
  testutil::ReleaseFixture site_;
  state::State st_;
  std::string token_;
  updater::PacedClock clock_;
  std::shared_ptr<stack::Stack> stack_;
  std::shared_ptr<updater::StackBackend> backend_;
};

// An upgrade started over the wire runs to its end without its caller, offers its undo, and the
// undo brings the rows back as they were before the upgrade.
TEST_F(UpdaterServeEngineTest, AnUpgradeAndItsUndo) {
  publish({.Version = "1.5.0"});
  up();
  Daemon daemon(socket_, {}, env());
  ASSERT_TRUE(daemon.Serving());

  auto status = call("getStatus");
  ASSERT_TRUE(status.value("ok", false)) << status.dump();
  EXPECT_EQ(status["response"],
            (json{{"currentVersion", "1.4.0"},
                  {"releases",
                   {{{"version", "1.5.0"}, {"notes", "Notes of 1.5.0."}}, {{"version", "1.4.0"}}}},
                  {"snapshots", true}}));

  // Two starts in quick succession; the client is gone once they are answered.
  auto started = Calls(tmp_.path(), socket_,
                       {{{"method", "startUpgrade"},
                         {"request", {{"version", "1.5.0"}, {"requestedBy", "admin@example.org"}}}},
                        {{"method", "startUpgrade"}, {"request", {{"version", "1.5.0"}}}}});
  ASSERT_EQ(started.size(), 2u);
  ASSERT_TRUE(started[0].value("ok", false)) << started[0].dump();
  const json run = started[0]["response"]["upgrade"];
  EXPECT_EQ(run.value("kind", ""), "UPGRADE_KIND_UPGRADE");
  EXPECT_EQ(run.value("state", ""), "UPGRADE_STATE_RUNNING");
  EXPECT_EQ(run.value("step", ""), "UPGRADE_STEP_PULL");
  EXPECT_EQ(run.value("fromVersion", ""), "1.4.0");
  EXPECT_EQ(run.value("toVersion", ""), "1.5.0");
  EXPECT_EQ(run.value("requestedBy", ""), "admin@example.org");
  EXPECT_EQ(started[1].value("code", ""), "aborted") << started[1].dump();
  EXPECT_EQ(started[1].value("message", ""), "an upgrade or rollback is already running");

  auto last = WaitForRun(socket_, 180s);
  EXPECT_EQ(last.value("id", ""), run.value("id", "-"));
  EXPECT_EQ(last.value("state", ""), "UPGRADE_STATE_SUCCEEDED") << last.dump();
  EXPECT_EQ(last.value("step", ""), "UPGRADE_STEP_READY");
  EXPECT_EQ(load().App, (state::App{"1.5.0", updater::ReleaseImages("1.5.0")}));
  EXPECT_EQ(appImage(), updater::ReleaseImages("1.5.0").App);

  status = call("getStatus");
  EXPECT_EQ(status["response"].value("rollbackVersion", ""), "1.4.0") << status.dump();
  EXPECT_TRUE(status["response"].contains("rollbackSnapshotAt")) << status.dump();

  // Written after the snapshot: the undo does not keep it.
  insert(2);
  ASSERT_EQ(count(), 2);
  auto undo = call("rollback", {{"requestedBy", "ops"}});
  ASSERT_TRUE(undo.value("ok", false)) << undo.dump();
  EXPECT_EQ(undo["response"]["upgrade"].value("kind", ""), "UPGRADE_KIND_ROLLBACK");
  last = WaitForRun(socket_, 180s);
  EXPECT_EQ(last.value("kind", ""), "UPGRADE_KIND_ROLLBACK");
  EXPECT_EQ(last.value("state", ""), "UPGRADE_STATE_SUCCEEDED") << last.dump();
  EXPECT_EQ(count(), 1);
  EXPECT_EQ(load().App.Version, "1.4.0");
  EXPECT_EQ(appImage(), updater::ReleaseImages("1.4.0").App);

  auto again = call("rollback");
  EXPECT_EQ(again.value("code", ""), "failed_precondition") << again.dump();
  EXPECT_EQ(again.value("message", ""), "there is no upgrade to undo");
  EXPECT_EQ(daemon.Stop(SIGTERM).exitStatus, 0);
}

// A release that never gets ready is rolled back, database included, once the ready time-out
// of the flag has passed: --ready-timeout beats ZARNU_UPDATER_READY_TIMEOUT.
TEST_F(UpdaterServeEngineTest, AFailedReleaseIsRolledBack) {
  publish({.Version = "1.6.0", .Ready = false, .PreflightSQL = "INSERT INTO t VALUES (2)"});
  up();
  auto env = this->env();
  env.push_back("ZARNU_UPDATER_READY_TIMEOUT=10m");
  Daemon daemon(socket_, {"--ready-timeout", "3s"}, env);
  ASSERT_TRUE(daemon.Serving());

  auto started = call("startUpgrade", {{"version", "1.6.0"}});
  ASSERT_TRUE(started.value("ok", false)) << started.dump();
  auto last = WaitForRun(socket_, 180s);
  EXPECT_EQ(last.value("state", ""), "UPGRADE_STATE_FAILED") << last.dump();
  EXPECT_EQ(last.value("restored", false), true);
  EXPECT_EQ(last.value("error", ""),
            "http://127.0.0.1:" + std::to_string(st_.AppPort) +
                "/api/readyz was not ready within 3s (last: answered 404)");
  EXPECT_EQ(count(), 1);
  EXPECT_EQ(load().App.Version, "1.4.0");
  EXPECT_EQ(appImage(), updater::ReleaseImages("1.4.0").App);
  auto status = call("getStatus");
  EXPECT_FALSE(status["response"].contains("rollbackVersion")) << status.dump();
  EXPECT_EQ(daemon.Stop(SIGTERM).exitStatus, 0);
}

// SIGTERM during the preflight (what systemctl stop and a reboot send): the daemon cuts the
// preflight short and ends within the container's stop grace; the previous release and its
// database come back, by that daemon's failure path or, where the grace cut it off too, by the
// next daemon's repair, and the record names them.
TEST_F(UpdaterServeEngineTest, SIGTERMDuringThePreflight) {
  publish(
      {.Version = "1.7.0", .PreflightSQL = "INSERT INTO t VALUES (2)", .PreflightSleepAfter = 600});
  up();
  {
    Daemon daemon(socket_, {}, env());
    ASSERT_TRUE(daemon.Serving());
    auto started = call("startUpgrade", {{"version", "1.7.0"}});
    ASSERT_TRUE(started.value("ok", false)) << started.dump();
    ASSERT_TRUE(waitForStep("UPGRADE_STEP_PREFLIGHT"));
    ASSERT_TRUE(waitForCount(2)) << "the preflight wrote its row";
    const auto before = std::chrono::steady_clock::now();
    auto run = daemon.Stop(SIGTERM);
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    // Within the updater container's stop grace.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  }
  Daemon next(socket_, {}, env());
  ASSERT_TRUE(next.Serving());
  auto last = WaitForRun(socket_, 180s);
  EXPECT_EQ(last.value("state", ""), "UPGRADE_STATE_FAILED") << last.dump();
  EXPECT_EQ(last.value("restored", false), true);
  const std::string error = last.value("error", "");
  EXPECT_TRUE(error.starts_with("the updater was stopped during the preflight; ") ||
              error.starts_with("the updater stopped while restoring the previous release; "))
      << error;
  EXPECT_TRUE(error.ends_with("; 1.4.0 is back with its database as it was before the upgrade"))
      << error;
  EXPECT_EQ(count(), 1);
  EXPECT_EQ(load().App.Version, "1.4.0");
  expectInLine("1.4.0");
  EXPECT_EQ(next.Stop(SIGTERM).exitStatus, 0);
}

// kill -9 of the daemon in the readiness wait of a release that never gets ready: the next
// daemon serves at once and brings the previous release back with its database.
TEST_F(UpdaterServeEngineTest, TheNextDaemonRepairsARunCutOffInItsReadinessWait) {
  publish({.Version = "1.6.0", .Ready = false, .PreflightSQL = "INSERT INTO t VALUES (2)"});
  up();
  {
    Daemon daemon(socket_, {"--ready-timeout", "10m"}, env());
    ASSERT_TRUE(daemon.Serving());
    auto started = call("startUpgrade", {{"version", "1.6.0"}});
    ASSERT_TRUE(started.value("ok", false)) << started.dump();
    ASSERT_TRUE(waitForStep("UPGRADE_STEP_READY"));
    EXPECT_EQ(count(), 2);
    EXPECT_EQ(daemon.Stop(SIGKILL).exitStatus, 128 + SIGKILL);
  }
  auto kept = json::parse(load().Updater.Last);
  EXPECT_EQ(kept.value("state", ""), "UPGRADE_STATE_RUNNING") << kept.dump();
  EXPECT_EQ(load().App.Version, "1.6.0");

  // The next daemon serves at once: the repair is its run in progress, and no run starts beside
  // it.
  const auto before = std::chrono::steady_clock::now();
  Daemon next(socket_, {}, env());
  ASSERT_TRUE(next.Serving());
  auto during = json::parse(Curl(socket_, "GetUpgrade", "{}").body)["upgrade"];
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  EXPECT_EQ(during.value("id", ""), kept.value("id", "-"));
  EXPECT_EQ(during.value("state", ""), "UPGRADE_STATE_RUNNING") << during.dump();
  EXPECT_NE(during.value("step", ""), "") << during.dump();
  auto refused = call("startUpgrade", {{"version", "1.6.0"}});
  EXPECT_EQ(refused.value("code", ""), "aborted") << refused.dump();
  EXPECT_EQ(refused.value("message", ""),
            "a run that was cut off is being repaired; try again once it ends");
  auto last = WaitForRun(socket_, 180s);
  EXPECT_EQ(last.value("id", ""), kept.value("id", "-"));
  EXPECT_EQ(last.value("state", ""), "UPGRADE_STATE_FAILED") << last.dump();
  EXPECT_EQ(last.value("restored", false), true);
  EXPECT_EQ(last.value("error", ""),
            "the updater stopped while waiting for the app to answer; 1.4.0 is back with its "
            "database as it was before the upgrade");
  EXPECT_EQ(count(), 1);
  EXPECT_EQ(load().App.Version, "1.4.0");
  expectInLine("1.4.0");
  EXPECT_EQ(next.Stop(SIGTERM).exitStatus, 0);
}

// A daemon that serves repairs runs that die in another process: zarnu update killed in its
// readiness wait, then in its preflight; and it brings back an app that a killed export left in
// maintenance.
TEST_F(UpdaterServeEngineTest, AServingDaemonRepairsAnUpdateThatWasKilled) {
  publish({.Version = "1.6.0", .Ready = false, .PreflightSQL = "INSERT INTO t VALUES (2)"});
  publish(
      {.Version = "1.7.0", .PreflightSQL = "INSERT INTO t VALUES (3)", .PreflightSleepAfter = 600});
  up();
  auto env = this->env();
  env.push_back("ZARNU_UPDATER_REPAIR_INTERVAL=2s");
  Daemon daemon(socket_, {}, env);
  ASSERT_TRUE(daemon.Serving());

  struct Case {
    std::string version, step, error;
  };
  for (const Case& c : std::vector<Case>{
           {"1.6.0", "UPGRADE_STEP_READY",
            "the updater stopped while waiting for the app to answer; 1.4.0 is back with its "
            "database as it was before the upgrade"},
           {"1.7.0", "UPGRADE_STEP_PREFLIGHT",
            "the updater stopped during the preflight; 1.4.0 is back with its database as it was "
            "before the upgrade"},
       }) {
    SCOPED_TRACE(c.version);
    std::promise<pid_t> pid;
    auto update = testutil::StartZarnu({.args = {"update", c.version},
                                        .env = withReadyTimeout(env, "10m"),
                                        .installDir = install_,
                                        .started = [&](pid_t p) { pid.set_value(p); }});
    const pid_t p = pid.get_future().get();
    ASSERT_TRUE(waitForStep(c.step));
    ASSERT_TRUE(waitForCount(2)) << "the preflight wrote its row";
    ASSERT_EQ(::kill(p, SIGKILL), 0);
    EXPECT_EQ(update.get().exitStatus, 128 + SIGKILL);

    auto last = WaitForRun(socket_, 180s);
    EXPECT_EQ(last.value("kind", ""), "UPGRADE_KIND_UPGRADE");
    EXPECT_EQ(last.value("toVersion", ""), c.version);
    EXPECT_EQ(last.value("state", ""), "UPGRADE_STATE_FAILED") << last.dump();
    EXPECT_EQ(last.value("restored", false), true);
    EXPECT_EQ(last.value("error", ""), c.error);
    EXPECT_EQ(count(), 1);
    EXPECT_EQ(load().App.Version, "1.4.0");
    expectInLine("1.4.0");
  }

  // A server export killed with the app in maintenance leaves its mark in the state and the
  // lock free: the daemon takes the app out of maintenance and clears the mark.
  {
    // Held as the export held it.
    auto lock = state::Acquire(ctx_, install_, nullptr);
    ASSERT_TRUE(lock) << lock.error().message();
    auto written = lock->Update([](state::State& st) -> Result<void> {
      st.Running = state::Operation{.Kind = "export", .StartedAt = "2026-01-02T03:04:05Z"};
      return Ok();
    });
    ASSERT_TRUE(written) << written.error().message();
    auto on = backend_->Maintenance(ctx_, *written, stack::MaintenanceMode::On);
    ASSERT_TRUE(on) << on.error().message();
  }
  bool back = false;
  for (auto until = std::chrono::steady_clock::now() + 120s;
       !back && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(500ms)) {
    back = !load().Running;
  }
  EXPECT_TRUE(back) << "the export's mark is still there";
  expectInLine("1.4.0");
  EXPECT_EQ(daemon.Stop(SIGTERM).exitStatus, 0);
}

}  // namespace
}  // namespace zarnu::cmd
