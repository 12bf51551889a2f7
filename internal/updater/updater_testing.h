// What the stack backend's engine tests and the upgrade benchmark share: releases of a test app
// built from busybox and pushed to the test kit's registry, an install of them on the test
// engine, and a clock that paces the waits on real containers. Used by tests and bench/upgrade.sh
// only, also by the updater daemon's engine tests in cmd/zarnu.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/hrana/hrana.h"
#include "internal/stack/stack.h"
#include "internal/state/state.h"
#include "internal/testutil/docker_fixture.h"
#include "internal/testutil/registry_fixture.h"
#include "internal/updater/backend.h"

namespace zarnu::updater {

// A release of the test app.
struct TestRelease {
  std::string Version;
  // The app answers GET /api/readyz on port 3000 with 200 (404 when it does not), and with 404
  // while ZARNU_MAINTENANCE is set.
  bool Ready = true;
  // The preflight exits with this code after printing "preflight of <version>".
  int PreflightExit = 0;
  // A statement the preflight runs on the app's database (app.sqld) before it exits.
  std::string PreflightSQL;
  // Seconds the preflight sleeps before anything else.
  int PreflightSleep = 0;
  // Seconds the preflight sleeps after its statement, before it exits.
  int PreflightSleepAfter = 0;
};

// The image repository of the test releases in registry: "<address>/zarnu/suite".
std::string TestRepository(const testutil::RegistryServer& registry);

// Builds the release's three images (app, preflight, worker) and pushes them to registry under
// TestRepository as <version>, <version>-preflight and <version>-worker; the engine keeps none
// of those tags, so that a pull has to fetch them.
Result<void> PushRelease(const testutil::DockerEngine& engine,
                         const testutil::RegistryServer& registry, const TestRelease& release);

// A clock for waits on real containers: Now stands still but for Sleep, which moves it on by the
// asked time while sleeping an eighth of it for real (at most a quarter second).
class PacedClock : public base::Clock {
 public:
  TimePoint Now() override { return fake_.Now(); }
  Result<void> Sleep(const Context& ctx, Duration d) override;
  // The time slept on the fake clock so far.
  Duration Slept() { return fake_.Slept(); }

 private:
  base::FakeClock fake_;
};

// The .env of an install whose app keeps its database on the stack's sqld, with a fresh key
// pair and its token, and an admin key that lets the tests make the app's namespace.
inline constexpr const char* kTestAdminKey = "test-admin-key";
struct TestEnv {
  std::string Env;    // the .env text
  std::string Token;  // DATABASE_AUTH_TOKEN
};
Result<TestEnv> NewTestEnv();

// The app's database on the running zarnu-sqld, through its published ports: makes the
// namespace "app" when it is missing and returns a client with token that sends the Host
// app.sqld.
Result<hrana::Client> AppDatabase(const Context& ctx, const stack::Stack& st,
                                  const std::string& token);

// An install of the test app's release 1.4.0 in dir: the .env of NewTestEnv and a zarnu.json
// with the app on a free loopback port, sqld and one worker.
struct TestInstall {
  state::State State;
  std::string Token;  // DATABASE_AUTH_TOKEN
};
Result<TestInstall> SeedTestInstall(const Context& ctx, const std::filesystem::path& dir);

// Brings the install up through backend: pulls the release's images (pushed already), applies
// the stack and waits until the app is ready; then makes the table t holding one row, 1.
Result<void> StartTestInstall(const Context& ctx, StackBackend& backend, const state::State& st,
                              const std::string& token);

}  // namespace zarnu::updater
