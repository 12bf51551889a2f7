// The stack backend on the test engine: database snapshots of the real sqld, the switch, the
// preflight, and whole runs of the manager over releases pushed to the test kit's registry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <mutex>

#include "internal/base/text.h"
#include "internal/http/http.h"
#include "internal/testutil/docker_fixture.h"
#include "internal/testutil/registry_fixture.h"
#include "internal/testutil/testutil.h"
#include "internal/updater/backend.h"
#include "internal/updater/images.h"
#include "internal/updater/manager.h"
#include "internal/updater/updater_testing.h"

namespace zarnu::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::StartsWith;

// Lists exactly the releases a test pushed.
class Published : public ReleaseSource {
 public:
  // The other two fields of each release stay empty; only the version is matched.
  explicit Published(std::vector<std::string> versions) {
    for (auto& v : versions) releases_.push_back({std::move(v), "", ""});
  }
  // A version that was not pushed gives an empty optional and no error, so the caller has to tell
  // "not found" from "look-up failed".
  Result<std::optional<Release>> Find(const Context&, std::string_view,
                                      std::string_view version) override {
    for (const auto& r : releases_) {
      if (r.Version == version) return std::optional<Release>(r);
    }
    return std::optional<Release>();
  }
  Result<std::vector<Release>> List(const Context&, std::string_view) override { return releases_; }

 private:
  std::vector<Release> releases_;
};

// The real engine until the call named cut has been answered; from there on every call fails
// unanswered, as if the process that made them had died there. Records the calls it passed on
// ("ContainerRename zarnu-app zarnu-app.prev").
class CutEngine : public stack::Engine {
 public:
  // An empty cut matches no call, since each recorded call starts with a method name; the engine
  // then just records and passes on.
  CutEngine(std::shared_ptr<stack::Engine> real, std::string cut)
      : real_(std::move(real)), cut_(std::move(cut)) {}
  std::vector<std::string> calls;
  bool cut() const { return dead_; }

  Result<std::string> ContainerCreate(const Context& ctx, const stack::Config& config,
                                      const stack::HostConfig& host,
                                      const stack::NetworkingConfig& network,
                                      const std::string& name) override {
    return pass("ContainerCreate " + name,
                [&] { return real_->ContainerCreate(ctx, config, host, network, name); });
  }
  Result<stack::ContainerJSON> ContainerInspect(const Context& ctx,
                                                const std::string& name) override {
    return pass("ContainerInspect " + name, [&] { return real_->ContainerInspect(ctx, name); });
  }
  Result<std::vector<stack::ContainerSummary>> ContainerList(
      const Context& ctx, const stack::ContainerListOptions& o) override {
    return pass("ContainerList", [&] { return real_->ContainerList(ctx, o); });
  }
  Result<std::unique_ptr<stack::LogStream>> ContainerLogs(const Context& ctx,
                                                          const std::string& name,
                                                          const stack::LogsOptions& o) override {
    return pass("ContainerLogs " + name, [&] { return real_->ContainerLogs(ctx, name, o); });
  }
  Result<void> ContainerRemove(const Context& ctx, const std::string& name,
                               stack::Force force) override {
    return pass("ContainerRemove " + name,
                [&] { return real_->ContainerRemove(ctx, name, force); });
  }
  Result<void> ContainerRename(const Context& ctx, const std::string& name,
                               const std::string& newName) override {
    return pass("ContainerRename " + name + " " + newName,
                [&] { return real_->ContainerRename(ctx, name, newName); });
  }
  Result<void> ContainerRestart(const Context& ctx, const std::string& name) override {
    return pass("ContainerRestart " + name, [&] { return real_->ContainerRestart(ctx, name); });
  }
  Result<void> ContainerStart(const Context& ctx, const std::string& name) override {
    return pass("ContainerStart " + name, [&] { return real_->ContainerStart(ctx, name); });
  }
  Result<void> ContainerStop(const Context& ctx, const std::string& name) override {
    return pass("ContainerStop " + name, [&] { return real_->ContainerStop(ctx, name); });
  }
  Result<std::unique_ptr<stack::ContainerWaiter>> ContainerWait(
      const Context& ctx, const std::string& name, const std::string& condition) override {
    return pass("ContainerWait " + name,
                [&] { return real_->ContainerWait(ctx, name, condition); });
  }
  Result<std::string> ExecCreate(const Context& ctx, const std::string& container,
                                 const std::vector<std::string>& cmd) override {
    return pass("ExecCreate " + container, [&] { return real_->ExecCreate(ctx, container, cmd); });
  }
  Result<stack::ExecInspectResult> ExecInspect(const Context& ctx, const std::string& id) override {
    return pass("ExecInspect", [&] { return real_->ExecInspect(ctx, id); });
  }
  Result<void> ExecStart(const Context& ctx, const std::string& id) override {
    return pass("ExecStart", [&] { return real_->ExecStart(ctx, id); });
  }
  Result<stack::ImageInspectResult> ImageInspect(const Context& ctx,
                                                 const std::string& ref) override {
    return pass("ImageInspect " + ref, [&] { return real_->ImageInspect(ctx, ref); });
  }
  Result<void> ImagePull(const Context& ctx, const std::string& ref) override {
    return pass("ImagePull " + ref, [&] { return real_->ImagePull(ctx, ref); });
  }
  Result<std::string> NetworkCreate(const Context& ctx, const std::string& name,
                                    const std::string& driver,
                                    const std::map<std::string, std::string>& labels) override {
    return pass("NetworkCreate " + name,
                [&] { return real_->NetworkCreate(ctx, name, driver, labels); });
  }
  Result<stack::NetworkResource> NetworkInspect(const Context& ctx,
                                                const std::string& name) override {
    return pass("NetworkInspect " + name, [&] { return real_->NetworkInspect(ctx, name); });
  }
  Result<void> VolumeCreate(const Context& ctx, const std::string& name,
                            const std::map<std::string, std::string>& labels) override {
    return pass("VolumeCreate " + name, [&] { return real_->VolumeCreate(ctx, name, labels); });
  }
  Result<void> VolumeRemove(const Context& ctx, const std::string& name,
                            stack::Force force) override {
    return pass("VolumeRemove " + name, [&] { return real_->VolumeRemove(ctx, name, force); });
  }
  Result<std::vector<std::string>> VolumeList(const Context& ctx) override {
    return pass("VolumeList", [&] { return real_->VolumeList(ctx); });
  }

 private:
  // The one way to the real engine for all the overrides. The return type is taken from the
  // wrapped call, so the same error converts to whichever Result that call gives.
  template <class F>
  auto pass(std::string call, F f) -> decltype(f()) {
    if (dead_) return Error("the process is gone");
    // Recorded before the call runs, so a call the engine refuses is in the list too. Calls after
    // the cut are not.
    calls.push_back(call);
    auto r = f();
    // Set after the engine has done the work: cut at "ContainerStop zarnu-app", the container is
    // really stopped and the caller gets its answer, but the rename that follows fails.
    if (call == cut_) dead_ = true;
    return r;
  }
  std::shared_ptr<stack::Engine> real_;
  std::string cut_;
  bool dead_ = false;
};

// The real engine, but the zarnu-app that runs while the snapshot copy runs shows as exited with
// code 3 once the copy is done: an app that died in maintenance while the copy ran. The one it
// replaced, once back, runs.
class AppDiesDuringTheCopy : public CutEngine {
 public:
  explicit AppDiesDuringTheCopy(std::shared_ptr<stack::Engine> real)
      : CutEngine(std::move(real), "") {}
  Result<stack::ContainerJSON> ContainerInspect(const Context& ctx,
                                                const std::string& name) override {
    auto c = CutEngine::ContainerInspect(ctx, name);
    // Matched by ID, not by name: once the old app is renamed back to zarnu-app, the same name
    // leads to another container, whose real state must show.
    if (c && c->State && copied_ && c->ID == dying_) {
      c->State->Running = false;
      c->State->ExitCode = 3;
    }
    return c;
  }
  Result<void> ContainerStart(const Context& ctx, const std::string& name) override {
    // The start of the copy is the moment at which zarnu-app is the maintenance container, so its
    // ID is noted here. If it can't be inspected, the start fails and the copy is not made.
    if (name == kSnapshotContainer) {
      auto app = CutEngine::ContainerInspect(ctx, "zarnu-app");
      if (!app) return app.error();
      dying_ = app->ID;
    }
    return CutEngine::ContainerStart(ctx, name);
  }
  Result<void> ContainerRemove(const Context& ctx, const std::string& name,
                               stack::Force force) override {
    // The removal of the snapshot container marks the end of the copy. A removal before any start,
    // such as clearing a leftover, does not count, because no ID has been noted by then.
    if (name == kSnapshotContainer && !dying_.empty()) copied_ = true;
    return CutEngine::ContainerRemove(ctx, name, force);
  }

 private:
  std::string dying_;
  bool copied_ = false;
};

// Gives each test its own install directory, registry and seeded 1.4.0 state. No container of the
// install exists until up() is called, so a test can push further releases before or after it.
class StackBackendTest : public testutil::DockerTest {
 protected:
  void SetUp() override {
    testutil::DockerTest::SetUp();
    // A fatal failure in the base set-up only returns from that function, so it has to be checked
    // here, or the lines below would run without an engine.
    if (IsSkipped() || HasFatalFailure()) return;
    ::setenv("DOCKER_HOST", engine().host.c_str(), 1);
    auto e = stack::Connect();
    ASSERT_TRUE(e) << e.error().message();
    auto reg = testutil::RegistryServer::Start();
    ASSERT_TRUE(reg) << reg.error().message();
    registry_ = std::move(*reg);
    // Set before SeedTestInstall, which records the image names of 1.4.0 in the state; they must
    // lie in the repository that PushRelease fills.
    repo_.emplace("ZARNU_IMAGE_REPOSITORY", TestRepository(*registry_));

    auto seeded = SeedTestInstall(ctx, dir_.path());
    ASSERT_TRUE(seeded) << seeded.error().message();
    st_ = seeded->State;
    token_ = seeded->Token;

    stack_ = stack::New(*e, dir_.path(), [](std::string_view) {});
    // The stack's waits count in full on this clock but take at most 250 ms of real time per
    // sleep.
    stack_->Clock = &clock_;
    backend_ = std::make_shared<StackBackend>();
    backend_->Stack = stack_;
    // Appears in the error of a release that doesn't get ready ("not ready within 20s"), so the
    // text expected there changes with it.
    backend_->ReadyTimeout = 20s;
  }

  // The assertion leaves only this helper: after a failed push the test is marked failed but goes
  // on.
  void push(const TestRelease& release) {
    auto r = PushRelease(engine(), *registry_, release);
    ASSERT_TRUE(r) << r.error().message();
  }

  // Brings the install of 1.4.0 up, with a table t holding one row.
  void up() {
    push({.Version = "1.4.0"});
    auto started = StartTestInstall(ctx, *backend_, st_, token_);
    ASSERT_TRUE(started) << started.error().message();
  }

  // Runs a statement on the app's database (its address changes whenever sqld restarts).
  hrana::Rows sql(const std::string& statement) {
    auto db = AppDatabase(ctx, *stack_, token_);
    EXPECT_TRUE(db) << db.error().message();
    if (!db) return {};
    auto rows = db->Query(ctx, statement);
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? *rows : hrana::Rows{};
  }
  int64_t count() {
    auto rows = sql("SELECT count(*) FROM t");
    // -1 keeps a failed query apart from an empty table, whose count would be 0.
    return rows.Rows.empty() ? -1 : rows.Rows[0][0].integer();
  }

  // Records a failing command as a test failure. Where a command is meant to fail, the tests call
  // testutil::RunDocker themselves.
  std::string docker(const std::vector<std::string>& args) {
    auto r = testutil::RunDocker(engine(), args);
    EXPECT_TRUE(r) << r.error().message();
    return r ? std::string(base::TrimSpace(*r)) : "";
  }
  std::string inspect(const std::string& container, const std::string& format) {
    return docker({"inspect", "--format", format, container});
  }
  // The release the app answers as, on its published port.
  std::string appVersion() {
    auto client = http::Client::New(http::Options{});
    EXPECT_TRUE(client);
    http::Request req;
    req.url = "http://127.0.0.1:" + std::to_string(st_.AppPort) + "/version";
    auto resp = client->Do(ctx, std::move(req));
    // The error text is returned in place of a version, so a failed comparison shows why the app
    // did not answer.
    if (!resp) return resp.error().message();
    return std::string(base::TrimSpace(resp->body));
  }

  // Each call builds a new manager over the same directory and state, as a restarted updater
  // would. A run left unfinished in that state is repaired while the manager is being built.
  std::shared_ptr<Manager> manager(std::vector<std::string> published) {
    auto m =
        NewManager(ctx, dir_.path(), backend_, std::make_shared<Published>(std::move(published)));
    EXPECT_TRUE(m) << m.error().message();
    return m ? *m : nullptr;
  }

  Context ctx = Context::Background();
  testutil::TempDir dir_;
  std::unique_ptr<testutil::RegistryServer> registry_;
  // Optional because its value, the registry's address, is known only once the registry runs.
  std::optional<testutil::ScopedEnv> repo_;
  state::State st_;
  std::string token_;
  // Declared before stack_, which holds a plain pointer to it: members are destroyed in reverse
  // order, so the clock outlives the stack.
  PacedClock clock_;
  std::shared_ptr<stack::Stack> stack_;
  std::shared_ptr<StackBackend> backend_;
};

TEST_F(StackBackendTest, ASnapshotSavedAndRestored) {
  up();
  // A name with a leading dot shows whether the copy takes the whole directory; a plain * in a
  // shell would pass over it.
  docker({"exec", "zarnu-sqld", "sh", "-c", "echo kept > /var/lib/sqld/.hidden"});
  ASSERT_TRUE(backend_->Snapshots(st_));
  auto saved = backend_->SaveSnapshot(ctx, st_, "pending");
  ASSERT_TRUE(saved) << saved.error().message();
  const fs::path snaps = dir_ / "snapshots";
  // The directory holds copies of the database, so its owner alone may enter it.
  EXPECT_EQ(testutil::FileMode(snaps), 0700u);
  EXPECT_TRUE(backend_->HasSnapshot("pending"));
  EXPECT_EQ(testutil::ReadTestFile(snaps / "pending" / ".hidden"), "kept\n");
  // sqld answers as the save returns, before the engine's first health check (2 s after the
  // start) has said so.
  EXPECT_EQ(count(), 1);

  // What happens after the snapshot goes with the restore, hidden files included.
  sql("INSERT INTO t VALUES (2)");
  // One file removed and one added since the snapshot: the restore has to bring back the first and
  // drop the second. Copying over the present files would leave .later in place.
  docker(
      {"exec", "zarnu-sqld", "sh", "-c", "rm /var/lib/sqld/.hidden; touch /var/lib/sqld/.later"});
  ASSERT_EQ(count(), 2);
  auto restored = backend_->RestoreSnapshot(ctx, st_, "pending");
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(count(), 1);
  EXPECT_EQ(docker({"exec", "zarnu-sqld", "cat", "/var/lib/sqld/.hidden"}), "kept");
  // "test -e" exits with a non-zero code when the file is missing, which comes back as an error;
  // docker() would count that as a failure of the test.
  EXPECT_FALSE(
      testutil::RunDocker(engine(), {"exec", "zarnu-sqld", "test", "-e", "/var/lib/sqld/.later"}));
  // The snapshot container is gone.
  EXPECT_FALSE(testutil::RunDocker(engine(), {"inspect", "zarnu-snapshot"}));
}

TEST_F(StackBackendTest, RestoringAMissingSnapshotDeletesNothing) {
  up();
  auto r = backend_->RestoreSnapshot(ctx, st_, "missing");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("zarnu-snapshot exited with code 1:"));
  // A failed restore leaves sqld stopped, so the test starts it itself before it can count. The
  // row still being there shows that the restore found the snapshot missing before it touched the
  // data.
  EXPECT_EQ(inspect("zarnu-sqld", "{{.State.Running}}"), "false");
  ASSERT_TRUE(backend_->StartSqld(ctx));
  EXPECT_EQ(count(), 1);
}

TEST_F(StackBackendTest, ASaveReplacesASnapshotOfTheSameName) {
  up();
  ASSERT_TRUE(backend_->SaveSnapshot(ctx, st_, "pending"));
  // A file that sqld knows nothing of: it disappears only if the old snapshot is replaced as a
  // whole, not if the new one is copied over it.
  testutil::WriteTestFile(dir_ / "snapshots" / "pending" / "stale", "from before");
  auto r = backend_->SaveSnapshot(ctx, st_, "pending");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(fs::exists(dir_ / "snapshots" / "pending" / "stale"));
  // Rules out that the old snapshot was merely deleted: the new copy has to be there.
  EXPECT_TRUE(fs::exists(dir_ / "snapshots" / "pending" / "data.sqld"));
}

// The upgrade's snapshot step: the app and worker that maintenance re-creates are watched while
// the copy runs, not waited for to settle first; one that has died by then fails the step.
TEST_F(StackBackendTest, TheSnapshotStepWaitsNoSettleForTheMaintenanceContainers) {
  up();
  // Slept() adds up the durations asked for, not the real time spent, so the difference can be
  // held against kSettle however fast the test runs.
  const Duration before = clock_.Slept();
  auto r = backend_->SnapshotInMaintenance(ctx, st_, "pending");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_LT(clock_.Slept() - before, stack::kSettle);
  EXPECT_TRUE(backend_->HasSnapshot("pending"));
  // After a successful step the maintenance containers stay in place; putting the normal ones back
  // is not part of this step.
  EXPECT_THAT(inspect("zarnu-app", "{{.Config.Env}}"), ::testing::HasSubstr("ZARNU_MAINTENANCE="));
  EXPECT_EQ(inspect("zarnu-app", "{{.State.Running}}"), "true");
  EXPECT_EQ(count(), 1);
}

TEST_F(StackBackendTest, AnAppThatDiesInMaintenanceFailsTheSnapshotStep) {
  up();
  // Put in only after up(), so that the install starts on the plain engine and just the snapshot
  // step sees the app die.
  stack_->Engine = std::make_shared<AppDiesDuringTheCopy>(stack_->Engine);
  auto r = backend_->SnapshotInMaintenance(ctx, st_, "pending");
  ASSERT_FALSE(r);
  // The code 3 is the one AppDiesDuringTheCopy reports. The second half of the message tells the
  // user that the way back worked as well.
  EXPECT_EQ(r.error().message(),
            "putting the app in maintenance: zarnu-app exited with code 3; the old zarnu-app and "
            "zarnu-worker-1 run again");
  // The app and worker from before maintenance are back and run.
  EXPECT_EQ(inspect("zarnu-app", "{{.State.Running}}"), "true");
  // Both the old and the maintenance container are called zarnu-app at their time; the variable
  // tells which of them this is.
  EXPECT_THAT(inspect("zarnu-app", "{{.Config.Env}}"),
              ::testing::Not(::testing::HasSubstr("ZARNU_MAINTENANCE=")));
  // The copy was made, and sqld answers again.
  EXPECT_TRUE(backend_->HasSnapshot("pending"));
  // The copy needs sqld stopped or at rest for a while, so a failed step must also leave the
  // database answering.
  EXPECT_EQ(count(), 1);
}

TEST_F(StackBackendTest, ASwitchRecreatesOnlyTheAppAndWorkers) {
  push({.Version = "1.5.0"});
  up();
  // A re-created container keeps its name but gets a new ID, so the IDs show what the switch
  // replaced and what it left alone.
  const std::string sqld = inspect("zarnu-sqld", "{{.Id}}");
  const std::string app = inspect("zarnu-app", "{{.Id}}");
  const std::string worker = inspect("zarnu-worker-1", "{{.Id}}");
  // The images are pulled ahead of the switch, as a step of its own, so that no download falls
  // into the time the app is down.
  ASSERT_TRUE(backend_->Pull(ctx, ReleaseImages("1.5.0")));
  // Switch takes the held lock as an argument: it saves the new release in the state, which the
  // test reads back from disk below.
  auto lock = state::TryAcquire(dir_.path());
  ASSERT_TRUE(lock);
  auto r = backend_->Switch(ctx, *lock, ReleaseImages("1.5.0"));
  ASSERT_TRUE(r) << r.error().message();
  lock->Release();
  auto st = state::Load(dir_.path());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->App, (state::App{"1.5.0", ReleaseImages("1.5.0")}));
  EXPECT_EQ(inspect("zarnu-sqld", "{{.Id}}"), sqld);
  EXPECT_NE(inspect("zarnu-app", "{{.Id}}"), app);
  EXPECT_NE(inspect("zarnu-worker-1", "{{.Id}}"), worker);
  EXPECT_EQ(inspect("zarnu-worker-1", "{{.Config.Image}}"), ReleaseImages("1.5.0").Worker);
  // Switch returns once the containers are up; the app answering is a separate wait, needed before
  // its version is asked for.
  ASSERT_TRUE(backend_->WaitReady(ctx, *st));
  EXPECT_EQ(appVersion(), "1.5.0");
}

// The switch makes the new containers before it stops the old ones, renames them into place,
// and removes the old ones only once all new ones are up.
TEST_F(StackBackendTest, ASwitchCreatesFirstAndMovesTheNameByRename) {
  push({.Version = "1.5.0"});
  up();
  ASSERT_TRUE(backend_->Pull(ctx, ReleaseImages("1.5.0")));
  // With an empty cut the engine just records. It goes in after up() and Pull, so the list holds
  // the calls of the switch alone.
  auto recorder = std::make_shared<CutEngine>(stack_->Engine, "");
  stack_->Engine = recorder;
  auto lock = state::TryAcquire(dir_.path());
  ASSERT_TRUE(lock);
  auto r = backend_->Switch(ctx, *lock, ReleaseImages("1.5.0"));
  ASSERT_TRUE(r) << r.error().message();
  lock->Release();
  std::vector<std::string> changes;
  for (const auto& c : recorder->calls) {
    // Only calls that change a container are compared. Reads such as ContainerInspect are left
    // out, so the test fixes the order of the changes and not how often the state is looked up.
    if (c.starts_with("ContainerCreate") || c.starts_with("ContainerStop") ||
        c.starts_with("ContainerRename") || c.starts_with("ContainerStart") ||
        c.starts_with("ContainerRemove")) {
      changes.push_back(c);
    }
  }
  // The app is replaced completely before the worker's turn begins, yet zarnu-app.prev stays until
  // the new worker has started. Should the worker fail, the old app can still be renamed back.
  EXPECT_EQ(changes, (std::vector<std::string>{
                         "ContainerCreate zarnu-app.next",
                         "ContainerStop zarnu-app",
                         "ContainerRename zarnu-app zarnu-app.prev",
                         "ContainerRename zarnu-app.next zarnu-app",
                         "ContainerStart zarnu-app",
                         "ContainerCreate zarnu-worker-1.next",
                         "ContainerStop zarnu-worker-1",
                         "ContainerRename zarnu-worker-1 zarnu-worker-1.prev",
                         "ContainerRename zarnu-worker-1.next zarnu-worker-1",
                         "ContainerStart zarnu-worker-1",
                         // Stopped already.
                         "ContainerRemove zarnu-app.prev",
                         "ContainerRemove zarnu-worker-1.prev",
                     }));
  // Docker's name filter also matches parts of names, so a leftover zarnu-app.next or
  // zarnu-app.prev would be listed here too.
  EXPECT_EQ(docker({"ps", "-a", "--format", "{{.Names}}", "--filter", "name=zarnu-app"}),
            "zarnu-app");
  EXPECT_EQ(appVersion(), "1.5.0");
}

// A switch cut off at any of its steps (the process killed there), then the repair of the run by
// the next manager: the previous release serves again, under the containers' own names, with no
// container left over; up to the removal of the old containers the way back renames them into
// place again instead of making new ones.
TEST_F(StackBackendTest, ASwitchCutOffAtAnyStepIsRepaired) {
  push({.Version = "1.5.0"});
  up();
  ASSERT_TRUE(backend_->Pull(ctx, ReleaseImages("1.5.0")));
  // Kept because each case wraps it anew; wrapping the engine of the case before would start with
  // one that is already dead.
  const auto real = stack_->Engine;
  struct Case {
    // Must equal the text that the CutEngine override passes to pass(), names included.
    std::string cut;
    bool oldAppBack;  // the 1.4.0 container itself serves again
  };
  // In the last case the old app is already deleted when the cut comes, so the way back has to
  // make a new 1.4.0 container and the ID differs. In the others the old one still exists, under
  // its own name or as zarnu-app.prev.
  const Case cases[] = {
      {"ContainerCreate zarnu-app.next", true},
      {"ContainerStop zarnu-app", true},
      {"ContainerRename zarnu-app zarnu-app.prev", true},
      {"ContainerRename zarnu-app.next zarnu-app", true},
      {"ContainerStart zarnu-app", true},
      {"ContainerRename zarnu-worker-1 zarnu-worker-1.prev", true},
      {"ContainerStart zarnu-worker-1", true},
      {"ContainerRemove zarnu-app.prev", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cut);
    // Read again in each case, because a repair may leave a new container. The cases build on one
    // another: each starts from the 1.4.0 that the repair before it brought back.
    const std::string oldApp = inspect("zarnu-app", "{{.Id}}");
    auto cutter = std::make_shared<CutEngine>(real, c.cut);
    stack_->Engine = cutter;
    {
      auto lock = state::TryAcquire(dir_.path());
      ASSERT_TRUE(lock);
      EXPECT_FALSE(backend_->Switch(ctx, *lock, ReleaseImages("1.5.0")));
      // Switch could also fail earlier for some other reason; this makes sure that it got as far
      // as the cut.
      ASSERT_TRUE(cutter->cut()) << "never reached";
      // What the killed run had recorded.
      v1::Upgrade rec;
      // Written by hand because the test calls Switch directly, without a manager that would
      // record the run. RUNNING marks it as unfinished, and the step decides the wording "while
      // switching releases" below.
      rec.set_id("cut");
      rec.set_kind(v1::UPGRADE_KIND_UPGRADE);
      rec.set_from_version("1.4.0");
      rec.set_to_version("1.5.0");
      rec.set_state(v1::UPGRADE_STATE_RUNNING);
      rec.set_step(v1::UPGRADE_STEP_SWITCH);
      rec.mutable_started_at()->set_seconds(1);
      ASSERT_TRUE(lock->Update([&](state::State& st) { return setLast(st, rec); }));
      lock->Release();
    }
    // The real engine has to be back before the manager is built, since building it does the
    // repair. That is why Last() can be read right away, without Wait().
    stack_->Engine = real;
    auto m = manager({"1.5.0"});
    ASSERT_TRUE(m);
    auto last = m->Last();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->state(), v1::UPGRADE_STATE_FAILED) << last->error();
    EXPECT_EQ(last->error(),
              "the updater stopped while switching releases; 1.4.0 is back, on the database as "
              "the upgrade left it (it took no snapshot)");
    EXPECT_EQ(appVersion(), "1.4.0");
    // Left, all containers with their real state; right, the running ones with the word "running"
    // added. The two are equal only if no container is stopped.
    EXPECT_EQ(docker({"ps", "-a", "--format", "{{.Names}} {{.State}}"}),
              docker({"ps", "--format", "{{.Names}} running"}));
    const std::string names = docker({"ps", "-a", "--format", "{{.Names}}"});
    EXPECT_EQ(names.find(".next"), std::string::npos) << names;
    EXPECT_EQ(names.find(".prev"), std::string::npos) << names;
    EXPECT_EQ(inspect("zarnu-worker-1", "{{.Config.Image}}"), ReleaseImages("1.4.0").Worker);
    // Compared both ways: where oldAppBack is false, the same ID would fail the test too.
    EXPECT_EQ(inspect("zarnu-app", "{{.Id}}") == oldApp, c.oldAppBack);
    EXPECT_EQ(count(), 1);
  }
}

TEST_F(StackBackendTest, AFailingPreflightGivesTheOneShotError) {
  // The preflight image prints its line and then exits with 3; both turn up in the error expected
  // below.
  push({.Version = "1.7.0", .PreflightExit = 3});
  up();
  ASSERT_TRUE(backend_->Pull(ctx, ReleaseImages("1.7.0")));
  auto r = backend_->Preflight(ctx, st_, ReleaseImages("1.7.0"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "zarnu-preflight exited with code 3:\npreflight of 1.7.0");
  // The preflight runs beside the install, so its failure leaves the app serving the old release.
  EXPECT_EQ(appVersion(), "1.4.0");
}

TEST_F(StackBackendTest, AnUpgradeWithASnapshotThenAnUndo) {
  push({.Version = "1.5.0"});
  up();
  auto m = manager({"1.5.0"});
  // The default options leave the snapshot on, which the undo further down depends on.
  auto r = m->Upgrade(ctx, "1.5.0", "", {});
  ASSERT_TRUE(r) << r.error().message();
  // Upgrade returns when the run has started; its result is settled only after Wait().
  m->Wait();
  auto last = m->Last();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->state(), v1::UPGRADE_STATE_SUCCEEDED) << last->error();
  EXPECT_EQ(last->error(), "");
  EXPECT_EQ(appVersion(), "1.5.0");
  // During the run the snapshot is called "pending"; after a success it is kept as "current", the
  // one an undo restores.
  EXPECT_TRUE(backend_->HasSnapshot("current"));
  EXPECT_FALSE(backend_->HasSnapshot("pending"));
  auto status = m->Status(ctx);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->rollback_version(), "1.4.0");

  // Written after the snapshot, so the undo does not keep it.
  sql("INSERT INTO t VALUES (2)");
  ASSERT_TRUE(m->Rollback(""));
  m->Wait();
  last = m->Last();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->state(), v1::UPGRADE_STATE_SUCCEEDED) << last->error();
  EXPECT_EQ(appVersion(), "1.4.0");
  EXPECT_EQ(count(), 1);
  // The undo uses up its snapshot and clears Previous, so the state offers no second undo.
  EXPECT_FALSE(backend_->HasSnapshot("current"));
  auto st = state::Load(dir_.path());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->App.Version, "1.4.0");
  EXPECT_EQ(st->Updater.Previous, std::nullopt);
}

TEST_F(StackBackendTest, AReleaseThatNeverGetsReadyBringsThePreviousBack) {
  // The new release's preflight migrates the database; the restore must undo that too.
  push({.Version = "1.6.0", .Ready = false, .PreflightSQL = "INSERT INTO t VALUES (2)"});
  up();
  auto m = manager({"1.6.0"});
  // OnStep is called from within the run, so the count is handed over to the test under a mutex.
  std::mutex mu;
  int64_t migrated = -1;
  // Set before Upgrade, so that no step of the run is missed.
  m->OnStep = [&](const v1::Upgrade& r) {
    // By the ready step the preflight has migrated the database and the restore has not begun, so
    // this is where the extra row can be seen: one from up() and one from the preflight make 2. A
    // migrated still at -1 would mean that the step was not reached.
    if (r.step() != v1::UPGRADE_STEP_READY) return;
    int64_t n = count();
    std::lock_guard l(mu);
    migrated = n;
  };
  ASSERT_TRUE(m->Upgrade(ctx, "1.6.0", "", {}));
  m->Wait();
  auto last = m->Last();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->state(), v1::UPGRADE_STATE_FAILED);
  EXPECT_TRUE(last->restored());
  // The 404 comes from the image itself: with Ready = false it has no /api/readyz file, so its
  // httpd runs but does not find the page.
  EXPECT_EQ(last->error(), "http://127.0.0.1:" + std::to_string(st_.AppPort) +
                               "/api/readyz was not ready within 20s (last: answered 404)");
  {
    std::lock_guard l(mu);
    EXPECT_EQ(migrated, 2);
  }
  // Back from 2 to 1: the preflight's row went with the restore, not just the release with the
  // switch back.
  EXPECT_EQ(count(), 1);
  EXPECT_EQ(appVersion(), "1.4.0");
  EXPECT_EQ(inspect("zarnu-app", "{{.Config.Image}}"), ReleaseImages("1.4.0").App);
  // The restored snapshot is not kept: the install is where it was before the run.
  EXPECT_FALSE(backend_->HasSnapshot("pending"));
  auto st = state::Load(dir_.path());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->App.Version, "1.4.0");
}

}  // namespace
}  // namespace zarnu::updater
