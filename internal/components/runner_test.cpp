// The runner against the test Docker Engine: the order of its duties, its hooks, the purge
// list and the lock.
#include <gtest/gtest.h>
#include <stdlib.h>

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
constexpr const char* kPreflight = "zarnu-test/runner-preflight:1";

Result<void> buildImages(const testutil::DockerEngine& engine) {
  static std::mutex mu;
  static bool built = false;
  std::lock_guard<std::mutex> lock(mu);
  if (built) return Ok();
  for (const auto& spec : {
           testutil::ImageSpec{.name = kApp,
          .changes = {R"(CMD ["sh","-c","trap 'exit 0' TERM; while true; do sleep 1; done"])"}},
           testutil::ImageSpec{.name = kPreflight, .changes = {R"(CMD ["true"])"}},
       }) {
    auto id = testutil::BuildImage(engine, spec);
    if (!id) return id.error();
  }
  built = true;
  return Ok();
}

class RunnerTest : public testutil::DockerTest {
 protected:
  void SetUp() override {
    testutil::DockerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(buildImages(engine()));
    ::setenv("DOCKER_HOST", engine().host.c_str(), 1);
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
  ASSERT_TRUE(testutil::RunDocker(engine(), {"volume", "create", "zarnu-redis"}));
  Strings events;
  auto changed = runner_.Change(ctx, [&](Install& in) -> Result<void> {
    EXPECT_EQ(in.Stack, runner_.Stack);
    events.push_back("change");
    if (auto r = Get("sqld"); r) {
      if (auto a = (*r)->Add(ctx, in, Options{}); !a) return a;
    }
    in.Force({"ZARNU_S3_SERVERS"});
    in.Purge = {"zarnu-redis", "zarnu-gone"};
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
  EXPECT_EQ(changed.Plan.Create, (Strings{"zarnu-sqld", "zarnu-app"}));
  EXPECT_TRUE(changed.Plan.Preflight);
  // Both purged volumes count as deleted, the missing one too.
  auto volumes = testutil::RunDocker(engine(), {"volume", "ls", "-q"});
  ASSERT_TRUE(volumes);
  EXPECT_EQ(volumes->find("zarnu-redis"), std::string::npos) << *volumes;
  EXPECT_NE(volumes->find("zarnu-sqld"), std::string::npos) << *volumes;
}

TEST_F(RunnerTest, AHookFailureEndsTheChangeAfterTheRecordsAreWritten) {
  seed();
  std::string before = testutil::ReadTestFile(dir_ / "zarnu.json");
  bool afterRan = false;
  auto changed = runner_.Change(ctx, [&](Install& in) -> Result<void> {
    in.State.Components.Redis = state::Redis{};
    in.Notice("noted");
    in.Before.push_back([](const Context&) -> Result<void> { return Errorf("unit failed"); });
    in.After.push_back([&](const Context&) -> Result<void> {
      afterRan = true;
      return Ok();
    });
    return Ok();
  });
  ASSERT_FALSE(changed.Outcome);
  EXPECT_EQ(changed.Outcome.error().message(), "unit failed");
  ASSERT_NE(changed.Install, nullptr);
  EXPECT_EQ(changed.Install->Notices, Strings{"noted"});
  EXPECT_FALSE(afterRan);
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
  auto missing = runner_.Change(ctx, change);
  ASSERT_FALSE(missing.Outcome);
  EXPECT_TRUE(missing.Outcome.error().Is(state::ErrNotExist));
  EXPECT_EQ(missing.Install, nullptr);

  seed();
  auto held = state::Acquire(ctx, dir_.path());
  ASSERT_TRUE(held);
  auto [waiting, cancel] = ctx.WithTimeout(std::chrono::milliseconds(300));
  auto busy = runner_.Change(waiting, change);
  cancel();
  ASSERT_FALSE(busy.Outcome);
  EXPECT_EQ(busy.Install, nullptr);
  EXPECT_FALSE(called);
}

TEST_F(RunnerTest, FirstCreatesTheStateFileAndBringsTheStackUp) {
  auto in = NewInstall(dir_.path(), st_);
  ASSERT_TRUE(in);
  ASSERT_TRUE((*in)->Env.Set("A", "1"));
  auto plan = runner_.First(ctx, **in);
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ((*in)->Stack, runner_.Stack);
  EXPECT_EQ(plan->Create, Strings{"zarnu-app"});
  EXPECT_EQ(testutil::ReadTestFile(dir_ / ".env"), "A=1\n");
  EXPECT_TRUE(state::Load(dir_.path()));
  EXPECT_TRUE(exists("zarnu-app"));

  // An install is never created twice.
  auto again = NewInstall(dir_.path(), st_);
  ASSERT_TRUE(again);
  auto twice = runner_.First(ctx, **again);
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().Is(base::ErrExist));
}

}  // namespace
}  // namespace zarnu::components
