// The runner against the test Docker Engine: the order of its duties, its hooks, the purge
// list and the lock.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <mutex>

#include "internal/base/text.h"
#include "internal/components/components.h"
#include "internal/components/install.h"
#include "internal/testutil/docker_fixture.h"
#include "internal/testutil/testutil.h"

namespace zarnu::components {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

constexpr const char* kApp = "zarnu-test/runner-app:1";
// Runs the command true, so this preflight succeeds whatever environment it is given.
constexpr const char* kPreflight = "zarnu-test/runner-preflight:1";
// Fails unless it is handed the forced keys that .env names in ZARNU_TEST_WANT_FORCED.
constexpr const char* kCheckingPreflight = "zarnu-test/runner-preflight-forced:1";

// Builds the three images once per test process. The lock lets one caller build while others wait.
Result<void> buildImages(const testutil::DockerEngine& engine) {
  static std::mutex mu;
  static bool built = false;
  std::lock_guard<std::mutex> lock(mu);
  if (built) return Ok();
  // The app's shell loops forever and traps TERM: as the container's first process it would
  // otherwise ignore the signal and be killed only at the stop timeout. With the trap it ends once
  // the current one-second sleep is over.
  for (const auto& spec : {
           testutil::ImageSpec{.name = kApp,
          .changes = {R"(CMD ["sh","-c","trap 'exit 0' TERM; while true; do sleep 1; done"])"}},
           testutil::ImageSpec{.name = kPreflight, .changes = {R"(CMD ["true"])"}},
           testutil::ImageSpec{.name = kCheckingPreflight,
           .changes = {R"(CMD ["sh","-c","got=\"$ZARNU__UPDATER__FORCE_UPDATE_CONFIG_KEYS\"; )"
                       R"(echo \"forced [$got]\"; [ \"$got\" = \"$ZARNU_TEST_WANT_FORCED\" ]"])"}},
       }) {
    auto id = testutil::BuildImage(engine, spec);
    if (!id) return id.error();
  }
  // Set only after every image is built, so a failed build is tried again by the next test.
  built = true;
  return Ok();
}

class RunnerTest : public testutil::DockerTest {
 protected:
  void SetUp() override {
    testutil::DockerTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // asked for here before the engine is used.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(buildImages(engine()));
    ::setenv("DOCKER_HOST", engine().host.c_str(), 1);
    // Connect is given no address: it finds the test engine through DOCKER_HOST, which must be set
    // first.
    auto e = stack::Connect();
    ASSERT_TRUE(e) << e.error().message();
    runner_.Dir = dir_.path();
    runner_.Stack = stack::New(*e, dir_.path(), [](std::string_view) {});
    st_ = state::New();
    auto port = testutil::FreePort();  // for the app's published port
    ASSERT_TRUE(port) << port.error().message();
    st_.AppPort = *port;
    st_.App.Images = {kApp, kPreflight, kPreflight};
  }

  // Writes st_ as the state file. SetUp leaves this to each test, because some need a folder
  // without one; edits to st_ that should reach the disk must come before it.
  void seed() {
    auto r = state::Create(ctx, dir_.path(), st_);
    ASSERT_TRUE(r) << r.error().message();
  }

  // Whether the engine has a container of that name.
  bool exists(const std::string& name) {
    return testutil::RunDocker(engine(), {"inspect", name}).ok();
  }

  Context ctx = Context::Background();
  testutil::TempDir dir_;
  Runner runner_;
  state::State st_;
};

TEST_F(RunnerTest, DutiesRunInTheirOrder) {
  seed();
  // Redis is not part of this install, so its volume is made by hand to give the purge list
  // something that exists.
  ASSERT_TRUE(testutil::RunDocker(engine(), {"volume", "create", "zarnu-redis"}));
  Strings events;
  auto changed = runner_.Change(ctx, [&](Install& in) -> Result<void> {
    EXPECT_EQ(in.Stack, runner_.Stack);
    events.push_back("change");
    // Uses the component's own Add instead of setting the record, so that .env changes along with
    // the state: the first hook looks for DATABASE_URL there.
    if (auto r = Get("sqld"); r) {
      if (auto a = (*r)->Add(ctx, in, Options{}); !a) return a;
    }
    in.Force({"ZARNU_S3_SERVERS"});
    in.Purge = {"zarnu-redis", "zarnu-gone"};
    // The hooks run inside Change but after this function has returned. They may refer to the
    // test's locals, not to locals of this function.
    in.Before.push_back([&](const Context&) -> Result<void> {
      // The records are on disk before the stack is touched.
      auto st = state::Load(dir_.path());
      EXPECT_TRUE(st && st->Components.Sqld);
      EXPECT_NE(testutil::ReadTestFile(dir_ / ".env").find("DATABASE_URL="), std::string::npos);
      EXPECT_FALSE(exists("zarnu-sqld"));
      events.push_back("before");
      return Ok();
    });
    for (const char* name : {"after-sqld 1", "after-sqld 2"}) {
      // name is captured by value, because the loop is over by the time the hook runs. Two hooks
      // of one kind show that they run in the order they were added, between the start of sqld and
      // the creation of the app.
      in.AfterSqld.push_back([&, name](const Context&) -> Result<void> {
        EXPECT_TRUE(exists("zarnu-sqld"));
        EXPECT_FALSE(exists("zarnu-app"));
        events.push_back(name);
        return Ok();
      });
    }
    in.After.push_back([&](const Context&) -> Result<void> {
      EXPECT_TRUE(exists("zarnu-app"));
      events.push_back("after");
      return Ok();
    });
    return Ok();
  });
  ASSERT_TRUE(changed.Outcome) << changed.Outcome.error().message();
  ASSERT_NE(changed.Install, nullptr);
  EXPECT_EQ(events, (Strings{"change", "before", "after-sqld 1", "after-sqld 2", "after"}));
  // Create names the containers in the order they are made, the database before the app. The
  // preflight is not among them and has its own flag.
  EXPECT_EQ(changed.Plan.Create, (Strings{"zarnu-sqld", "zarnu-app"}));
  EXPECT_TRUE(changed.Plan.Preflight);
  // Both purged volumes count as deleted, the missing one too.
  auto volumes = testutil::RunDocker(engine(), {"volume", "ls", "-q"});
  ASSERT_TRUE(volumes);
  EXPECT_EQ(volumes->find("zarnu-redis"), std::string::npos) << *volumes;
  // The volume of sqld is not on the purge list and has to survive the purge.
  EXPECT_NE(volumes->find("zarnu-sqld"), std::string::npos) << *volumes;
  // The preflight carried the forced key: none waits for the next apply.
  EXPECT_FALSE(fs::exists(PendingForcedPath(dir_.path())));
}

TEST_F(RunnerTest, AFailureOnceTheChangeIsSavedNamesTheRemedy) {
  seed();
  // A container of someone else's under the app's name: the stack step fails.
  ASSERT_TRUE(testutil::RunDocker(engine(), {"create", "--name", "zarnu-app", kApp}));
  // The middle part shared by every remedy. A failed stack step reads "creating zarnu-app:
  // <cause>; the change is saved in <folder>: run sudo zarnu apply to finish it".
  const std::string saved = "; the change is saved in " + dir_.path().string() + ": ";
  auto fail = [](const Context&) -> Result<void> { return Errorf("hook failed"); };
  // An empty wantEnd means that the message must carry no remedy at all.
  struct Case {
    const char* name;
    std::function<void(Install&)> edit;
    Remedy remedy;
    std::string wantStart, wantEnd;
  };
  // The foreign container stays in place for all three cases. The last one still reports its hook,
  // since Before hooks run ahead of the stack step that would meet the conflict.
  const Case cases[] = {
      {"the stack, which apply finishes", [](Install&) {}, Remedy::Name,
       "creating zarnu-app: ", saved + "run sudo zarnu apply to finish it"},
      {"a caller that names its own", [](Install&) {}, Remedy::Omit, "creating zarnu-app: ", ""},
      {"a hook, which apply does not run", [&](Install& in) { in.Before.push_back(fail); },
       Remedy::Name, "hook failed", saved + "run the same command again to finish it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto changed = runner_.Change(
        ctx,
        [&](Install& in) -> Result<void> {
          c.edit(in);
          return Ok();
        },
        c.remedy);
    ASSERT_FALSE(changed.Outcome);
    const std::string& m = changed.Outcome.error().message();
    EXPECT_TRUE(m.starts_with(c.wantStart)) << m;
    if (c.wantEnd.empty()) {
      EXPECT_EQ(m.find(saved), std::string::npos) << m;
      continue;
    }
    EXPECT_TRUE(m.ends_with(c.wantEnd)) << m;
    // The first and the last match are the same position. That the text is there at all is settled
    // by the check of the ending above, as both searches would also agree on a missing text.
    EXPECT_EQ(m.find(saved), m.rfind(saved)) << "the remedy comes once: " << m;
  }
  // The cause stays recognisable behind the remedy.
  auto conflict = runner_.Change(ctx, [](Install&) -> Result<void> { return Ok(); });
  ASSERT_FALSE(conflict.Outcome);
  EXPECT_TRUE(conflict.Outcome.error().Is(stack::ErrConflict));

  ASSERT_TRUE(testutil::RunDocker(engine(), {"rm", "zarnu-app"}));
  // With the foreign container gone the stack step succeeds, so the After hook is reached. Its
  // failure names the same command and not apply, although the stack is already up.
  auto after = runner_.Change(ctx, [&](Install& in) -> Result<void> {
    in.After.push_back(fail);
    return Ok();
  });
  ASSERT_FALSE(after.Outcome);
  EXPECT_EQ(after.Outcome.error().message(),
            "hook failed" + saved + "run the same command again to finish it");
}

TEST_F(RunnerTest, ForcedKeysWaitInTheFolderForAPreflightThatCarriesThem) {
  // Has to be set before seed(), which writes the image name into the state file that each change
  // loads. This preflight compares the forced keys it receives with the value in .env and fails on
  // a difference.
  st_.App.Images.Preflight = kCheckingPreflight;
  seed();
  testutil::WriteTestFile(dir_ / ".env", "ZARNU_TEST_WANT_FORCED=K1,K2\n");
  // A name taken by a foreign container: the change fails before its preflight runs.
  ASSERT_TRUE(testutil::RunDocker(engine(), {"create", "--name", "zarnu-redis", kApp}));
  const fs::path pending = PendingForcedPath(dir_.path());
  // Each change fails but leaves its key waiting: the file holds K1, then K1 and K2, and the
  // repeated K1 adds nothing.
  for (const char* key : {"K1", "K2", "K1"}) {
    SCOPED_TRACE(key);
    auto changed = runner_.Change(ctx, [key](Install& in) -> Result<void> {
      in.State.Components.Redis = state::Redis{};
      in.Force({key});
      return Ok();
    });
    ASSERT_FALSE(changed.Outcome);
    EXPECT_TRUE(changed.Outcome.error().message().starts_with("creating zarnu-redis: "))
        << changed.Outcome.error().message();
    EXPECT_FALSE(exists("zarnu-app"));
  }
  EXPECT_EQ(testutil::ReadTestFile(pending), "K1\nK2\n");
  // Readable and writable by the owner only.
  EXPECT_EQ(testutil::FileMode(pending), 0600u);

  // Once the name is free, a change that forces nothing hands them to the preflight.
  ASSERT_TRUE(testutil::RunDocker(engine(), {"rm", "zarnu-redis"}));
  auto applied = runner_.Change(ctx, [](Install&) -> Result<void> { return Ok(); });
  // Success shows that the preflight was handed exactly "K1,K2": the two lines of the file, in
  // their order, joined by a comma. The file is removed once they are delivered.
  ASSERT_TRUE(applied.Outcome) << applied.Outcome.error().message();
  EXPECT_TRUE(applied.Plan.Preflight);
  EXPECT_TRUE(exists("zarnu-app"));
  EXPECT_FALSE(fs::exists(pending));
}

TEST_F(RunnerTest, RecordsThatCannotWorkAreRefusedBeforeAnythingIsWritten) {
  // The bad port goes into the state file itself, so a change that does not touch it is refused as
  // well.
  st_.AppPort = 70000;
  seed();
  testutil::WriteTestFile(dir_ / ".env", "A=1\n");
  const std::string json = testutil::ReadTestFile(dir_ / "zarnu.json");
  // Edits the state, the forced keys and .env together; the checks below then look at the file of
  // each one.
  auto port = runner_.Change(ctx, [](Install& in) -> Result<void> {
    in.State.Components.Redis = state::Redis{};
    in.Force({"K1"});
    return in.Env.Set("A", "2");
  });
  ASSERT_FALSE(port.Outcome);
  EXPECT_EQ(port.Outcome.error().message(),
            "zarnu.json: appPort 70000 is not a port from 1 to 65535; correct it in " +
                (dir_ / "zarnu.json").string());
  EXPECT_EQ(testutil::ReadTestFile(dir_ / "zarnu.json"), json);
  EXPECT_EQ(testutil::ReadTestFile(dir_ / ".env"), "A=1\n");
  EXPECT_FALSE(fs::exists(PendingForcedPath(dir_.path())));

  // A NUL in .env, named by its key, never its value.
  auto nul = runner_.Change(ctx, [](Install& in) -> Result<void> {
    // Corrects the port for this change only. The change is refused, so the disk keeps 70000 and
    // each later change has to correct it again to get past that check.
    in.State.AppPort = 3000;
    return in.Env.Set("SECRET", std::string("s3cr\0et", 7));
  });
  ASSERT_FALSE(nul.Outcome);
  EXPECT_EQ(nul.Outcome.error().message(),
            (dir_ / ".env").string() +
                " line 2: the value of SECRET holds a NUL byte, which no process can be handed; "
                "remove it from that line");
  EXPECT_EQ(testutil::ReadTestFile(dir_ / "zarnu.json"), json);
  EXPECT_EQ(testutil::ReadTestFile(dir_ / ".env"), "A=1\n");

  // A component's env file the same: as the change found it on disk, or as it edited it.
  const std::string store = std::string("RUSTFS_ACCESS_KEY=a\0b\n", 22);
  testutil::WriteTestFile(EnvFilePath(dir_.path(), "objstore.env"), store);
  auto component = runner_.Change(ctx, [](Install& in) -> Result<void> {
    in.State.AppPort = 3000;
    in.State.Components.Objstore = state::Objstore{};
    auto f = in.EnvFile("objstore.env");
    if (!f) return f.error();
    return (*f)->Set("RUSTFS_SECRET_KEY", "s");
  });
  ASSERT_FALSE(component.Outcome);
  EXPECT_EQ(component.Outcome.error().message(),
            EnvFilePath(dir_.path(), "objstore.env").string() +
                " line 1: the value of RUSTFS_ACCESS_KEY holds a NUL byte, which no process can "
                "be handed; remove it from that line");
  auto utf8 = runner_.Change(ctx, [](Install& in) -> Result<void> {
    in.State.AppPort = 3000;
    auto f = in.EnvFile("gateway-resend.env");
    if (!f) return f.error();
    // The byte 0xff occurs nowhere in valid UTF-8. This file is not on disk yet, and the check
    // reads it as the change would write it.
    return (*f)->Set("API_TOKEN", "\xff");
  });
  ASSERT_FALSE(utf8.Outcome);
  EXPECT_EQ(utf8.Outcome.error().message(),
            EnvFilePath(dir_.path(), "gateway-resend.env").string() +
                " line 1: the value of API_TOKEN is not valid UTF-8; write it in UTF-8");
  EXPECT_EQ(testutil::ReadTestFile(dir_ / "zarnu.json"), json);
  EXPECT_EQ(testutil::ReadTestFile(dir_ / ".env"), "A=1\n");
  EXPECT_EQ(testutil::ReadTestFile(EnvFilePath(dir_.path(), "objstore.env")), store);
  EXPECT_FALSE(fs::exists(EnvFilePath(dir_.path(), "gateway-resend.env")));
  fs::remove(EnvFilePath(dir_.path(), "objstore.env"));

  // The first run checks the same, before the state file exists.
  testutil::TempDir fresh;
  Runner first{fresh.path(), runner_.Stack};
  // st_ still holds port 70000, because the corrections above were made in the Installs of those
  // changes and not here.
  auto in = NewInstall(fresh.path(), st_);
  ASSERT_TRUE(in);
  auto plan = first.First(ctx, **in);
  ASSERT_FALSE(plan);
  EXPECT_TRUE(plan.error().message().starts_with("zarnu.json: appPort 70000 is not a port"));
  EXPECT_FALSE(fs::exists(fresh / "zarnu.json"));
  EXPECT_FALSE(fs::exists(fresh / ".env"));
  EXPECT_FALSE(exists("zarnu-app"));
}

TEST_F(RunnerTest, AHookFailureEndsTheChangeAfterTheRecordsAreWritten) {
  seed();
  std::string before = testutil::ReadTestFile(dir_ / "zarnu.json");
  bool afterRan = false;
  auto changed = runner_.Change(ctx, [&](Install& in) -> Result<void> {
    in.State.Components.Redis = state::Redis{};
    in.Notice("noted");
    // Fails after the records are saved and before the stack is touched, which is what the checks
    // below tell apart: redis is in the state file but has no container.
    in.Before.push_back([](const Context&) -> Result<void> { return Errorf("unit failed"); });
    in.After.push_back([&](const Context&) -> Result<void> {
      afterRan = true;
      return Ok();
    });
    return Ok();
  });
  ASSERT_FALSE(changed.Outcome);
  EXPECT_EQ(changed.Outcome.error().message(), "unit failed; the change is saved in " +
                                                   dir_.path().string() +
                                                   ": run the same command again to finish it");
  // The Install comes back even from a failed change, so that the caller can still show its
  // notices.
  ASSERT_NE(changed.Install, nullptr);
  EXPECT_EQ(changed.Install->Notices, Strings{"noted"});
  EXPECT_FALSE(afterRan);
  // The stack step was not reached, so there is no plan to report.
  EXPECT_TRUE(changed.Plan.Empty());
  EXPECT_FALSE(exists("zarnu-redis"));
  EXPECT_NE(testutil::ReadTestFile(dir_ / "zarnu.json"), before);
  auto st = state::Load(dir_.path());
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Components.Redis);
}

TEST_F(RunnerTest, AFailedChangeWritesNothing) {
  seed();
  testutil::WriteTestFile(dir_ / ".env", "A=1\n");
  std::string json = testutil::ReadTestFile(dir_ / "zarnu.json");
  auto changed = runner_.Change(ctx, [](Install& in) -> Result<void> {
    // Both edits are made before the error, to show that they are dropped with the Install. An
    // error from the change function itself means that nothing was saved, hence the bare message
    // without a remedy.
    if (auto r = in.Env.Set("A", "2"); !r) return r;
    in.State.Components.Redis = state::Redis{};
    return Errorf("refused");
  });
  ASSERT_FALSE(changed.Outcome);
  EXPECT_EQ(changed.Outcome.error().message(), "refused");
  EXPECT_NE(changed.Install, nullptr);
  EXPECT_EQ(testutil::ReadTestFile(dir_ / ".env"), "A=1\n");
  EXPECT_EQ(testutil::ReadTestFile(dir_ / "zarnu.json"), json);
}

TEST_F(RunnerTest, WithoutTheLockOrTheStateThereIsNoInstall) {
  bool called = false;
  auto change = [&](Install&) -> Result<void> {
    called = true;
    return Ok();
  };
  // No seed() yet: the folder has no state file, and Change stops before it calls the function.
  auto missing = runner_.Change(ctx, change);
  ASSERT_FALSE(missing.Outcome);
  EXPECT_TRUE(missing.Outcome.error().Is(state::ErrNotExist));
  EXPECT_EQ(missing.Install, nullptr);

  seed();
  // Keeps the lock until the test ends, so the next change can only wait for it.
  auto held = state::Acquire(ctx, dir_.path());
  ASSERT_TRUE(held);
  // The deadline ends that wait after 300 milliseconds; it bounds the time spent on a lock that is
  // not released here.
  auto [waiting, cancel] = ctx.WithTimeout(std::chrono::milliseconds(300));
  auto busy = runner_.Change(waiting, change);
  cancel();
  ASSERT_FALSE(busy.Outcome);
  EXPECT_EQ(busy.Install, nullptr);
  // Covers both attempts, as they share the same function and flag.
  EXPECT_FALSE(called);
}

TEST_F(RunnerTest, FirstCreatesTheStateFileAndBringsTheStackUp) {
  // Works without seed(), since First creates the state file itself from the Install it is given.
  auto in = NewInstall(dir_.path(), st_);
  ASSERT_TRUE(in);
  ASSERT_TRUE((*in)->Env.Set("A", "1"));
  auto plan = runner_.First(ctx, **in);
  ASSERT_TRUE(plan) << plan.error().message();
  // First puts the Runner's Stack into the caller's Install.
  EXPECT_EQ((*in)->Stack, runner_.Stack);
  EXPECT_EQ(plan->Create, Strings{"zarnu-app"});
  EXPECT_EQ(testutil::ReadTestFile(dir_ / ".env"), "A=1\n");
  EXPECT_TRUE(state::Load(dir_.path()));
  EXPECT_TRUE(exists("zarnu-app"));

  // An install is never created twice.
  auto again = NewInstall(dir_.path(), st_);
  // Preparing a second Install in the same folder succeeds; it is First that refuses, because the
  // state file exists by now.
  ASSERT_TRUE(again);
  auto twice = runner_.First(ctx, **again);
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().Is(base::ErrExist));
}

}  // namespace
}  // namespace zarnu::components
