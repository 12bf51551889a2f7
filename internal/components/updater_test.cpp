/*
 * Checks the updater's unit functions and its component against a fake systemd on a test bus, with
 * systemd's folders moved into a temporary one. The fixture redirects the paths, and a test that
 * needs the bus points DBUS_SYSTEM_BUS_ADDRESS at it before calling the code. Results are judged
 * by the files left on disk, the error texts and the fake's call log, which grows over a whole
 * test, so later expectations repeat the earlier calls. The component tests add a layer on top:
 * they call Add or Remove on an Install and then run the scheduled hooks by hand.
 */
#include "internal/components/updater.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/hex.h"
#include "internal/base/process.h"
#include "internal/components/install.h"
#include "internal/testutil/dbus_fixture.h"
#include "internal/testutil/testutil.h"

namespace zarnu::components {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testutil::FileMode;
using testutil::ReadTestFile;
using testutil::ScopedEnv;
using testutil::WriteTestFile;

// These are entries of the fake's call log, with the arguments written out, so a changed argument
// fails a test as much as a changed order. In kEnable, false asks for a lasting change rather than
// one until reboot, and true replaces conflicting links.
const char* const kReload = "Reload()";
const char* const kEnable = R"(EnableUnitFiles(["zarnu-updater.service"], false, true))";
const char* const kDisable = R"(DisableUnitFiles(["zarnu-updater.service"], false))";
const char* const kSubscribe = "Subscribe()";
const char* const kRestart = R"(RestartUnit("zarnu-updater.service", "replace"))";
const char* const kStop = R"(StopUnit("zarnu-updater.service", "replace"))";
const char* const kLoad = R"(LoadUnit("zarnu-updater.service"))";
const char* const kGetActive = R"(Get("org.freedesktop.systemd1.Unit", "ActiveState"))";

// A context that ends a wait that would otherwise hang the test.
struct TestContext {
  // The pair holds the context and its cancel function, which the destructor calls. Twenty seconds
  // is a ceiling for a wait whose signal does not come; a passing test does not wait for it.
  std::pair<Context, std::function<void()>> p =
      Context::Background().WithTimeout(std::chrono::seconds(20));
  ~TestContext() { p.second(); }
  const Context& operator*() const { return p.first; }
};

// Redirects the process-wide systemdPaths for the length of one test. The paths are shared state,
// so tests of this fixture must not run side by side in one process.
class UpdaterUnit : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved before the overwrite, so that TearDown can put the real paths back.
    saved_ = systemdPaths();
    systemdPaths() = {dir_ / "run-systemd-system", dir_ / "etc-systemd-system",
                      dir_ / "etc-tmpfiles.d"};
    // The unit folder is the one folder made here. The tmpfiles.d folder is left for InstallUnit
    // to make, and the missing run folder means SystemdRunning is false until a test creates it.
    std::filesystem::create_directories(dir_ / "etc-systemd-system");
  }
  void TearDown() override { systemdPaths() = saved_; }

  std::filesystem::path unitFile() const {
    return dir_ / "etc-systemd-system" / "zarnu-updater.service";
  }
  // Names the folder that the fake makes and takes away in place of /run/zarnu-updater.
  testutil::FakeSystemdOptions fakeOptions() const { return {dir_ / "zarnu-updater"}; }

  testutil::TempDir dir_;
  SystemdPaths saved_;
};

// Covers a first install over a stale file, the boot entry, and a second install over a file
// edited by hand.
TEST_F(UpdaterUnit, InstallWritesTheUnitThenReloadsEnablesAndRestartsIt) {
  ZARNU_DBUS_OR_SKIP(bus);
  ZARNU_FAKE_SYSTEMD_OR_SKIP(systemd, *bus, fakeOptions());
  ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", bus->Address());
  // A stale unit with a narrower mode, and a umask that would narrow a new one.
  WriteTestFile(unitFile(), std::string(600, 'x'));
  // The mode given to open counts only for a file it creates, so the later fchmod has to widen
  // this one to 0644. The 600 old bytes are longer than the unit's 247: without truncation, 353 of
  // them would remain at the end.
  ASSERT_EQ(::chmod(unitFile().c_str(), 0600), 0);
  // Under this umask a newly created file gets 0600 instead of 0644, which puts the new tmpfiles.d
  // entry to the test. The old umask is restored before the first assertion, because a failed
  // ASSERT returns at once and would leave it set for the process.
  mode_t old = ::umask(077);
  TestContext ctx;

  auto r = InstallUnit(*ctx);
  ::umask(old);
  // The text after << is evaluated only when the assertion fails, so error() is not called on a
  // successful result.
  ASSERT_TRUE(r) << r.error().message() << "\n" << systemd->Log();
  std::string text = ReadTestFile(unitFile());
  EXPECT_EQ(text, std::string(kUpdaterUnitFile));
  EXPECT_EQ(text.size(), 247u);
  EXPECT_EQ(base::SHA256Hex(text),
            "ffe24c7cc386502d7a9790f8e7a6ea1bbcbc0eedd5eb2e6e640c652f8ed6efe5");
  EXPECT_EQ(FileMode(unitFile()), 0644u);
  // Subscribe stands between enabling and restarting because waitJob subscribes just before it
  // asks for the job. Its AddMatch does not appear in the log.
  EXPECT_THAT(systemd->Calls(), ElementsAre(kReload, kEnable, kSubscribe, kRestart));
  // The fake made the runtime folder as systemd does for the unit.
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "zarnu-updater"));
  // This query is itself logged, which is why the second list below has LoadUnit and Get between
  // the two installs.
  EXPECT_EQ(UnitState(*ctx), "active");
  // The entry that makes the folder at boot, before Docker brings the app back; read by the real
  // systemd-tmpfiles as a boot does, under a root of the test's own.
  const auto entry = dir_ / "etc-tmpfiles.d" / "zarnu-updater.conf";
  EXPECT_EQ(ReadTestFile(entry), "d /run/zarnu-updater 0755 root root -\n");
  EXPECT_EQ(FileMode(entry), 0644u);
  const auto boot = dir_ / "boot";
  std::filesystem::create_directories(boot / "run");
  // With --root the entry's /run/zarnu-updater is made below the boot folder, so the machine's own
  // /run is left alone.
  auto created = base::Run(Context::Background(),
                           base::Command{.argv = {"systemd-tmpfiles", "--create",
                                                  "--root=" + boot.string(), entry.string()}});
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_TRUE(std::filesystem::is_directory(boot / "run" / "zarnu-updater"));
  EXPECT_EQ(FileMode(boot / "run" / "zarnu-updater"), 0755u);

  // Again: rewritten and restarted, over a connection of its own.
  WriteTestFile(unitFile(), "changed by hand\n");
  r = InstallUnit(*ctx);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(ReadTestFile(unitFile()), std::string(kUpdaterUnitFile));
  // Four calls of the first install, two of UnitState and four of the second install.
  EXPECT_THAT(systemd->Calls(), ElementsAre(kReload, kEnable, kSubscribe, kRestart, kLoad,
                                            kGetActive, kReload, kEnable, kSubscribe, kRestart));
}

// Runs a restart for good and bad job results with the JobRemoved signal on either side of the
// reply. A wait that began listening after the reply would miss the early signals and run into the
// context's deadline.
TEST_F(UpdaterUnit, TheJobsResultDecidesWhenItsSignalComes) {
  ZARNU_DBUS_OR_SKIP(bus);
  ZARNU_FAKE_SYSTEMD_OR_SKIP(systemd, *bus, fakeOptions());
  ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", bus->Address());
  struct Case {
    const char* name;
    const char* result;
    bool beforeReply;
    const char* want;  // empty: success
  };
  const Case cases[] = {
      {"done after the reply", "done", false, ""},
      {"done before the reply", "done", true, ""},
      {"failed after the reply", "failed", false,
       "systemd: restarting zarnu-updater.service: the job ended failed; see its log with sudo "
       "journalctl -u zarnu-updater.service"},
      {"canceled before the reply", "canceled", true,
       "systemd: restarting zarnu-updater.service: the job ended canceled; see its log with sudo "
       "journalctl -u zarnu-updater.service"},
      {"dependency before the reply", "dependency", true,
       "systemd: restarting zarnu-updater.service: the job ended dependency; see its log with sudo "
       "journalctl -u zarnu-updater.service"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    systemd->SetJobResult(c.result);
    systemd->SetSignalBeforeReply(c.beforeReply);
    // Made inside the loop, so a slow case does not eat into the time of the next one.
    TestContext ctx;
    auto r = RestartUnit(*ctx);
    if (*c.want == '\0') {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
  // A restart makes two calls to the manager, Subscribe and RestartUnit, so the five cases give
  // 10.
  EXPECT_EQ(systemd->Members().size(), 2 * std::size(cases));

  // A failed restart while installing leaves the unit file.
  systemd->SetJobResult("failed");
  // The early signal is still switched on from the last case, so this failure also arrives ahead
  // of its reply.
  TestContext ctx;
  auto r = InstallUnit(*ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "systemd: restarting zarnu-updater.service: the job ended failed; see its log with "
            "sudo journalctl -u zarnu-updater.service");
  // The restart is the last step of InstallUnit and nothing is rolled back, so the file stays for
  // another attempt.
  EXPECT_EQ(ReadTestFile(unitFile()), std::string(kUpdaterUnitFile));
  EXPECT_EQ(UnitState(*ctx), "failed");
}

// Calls waitJob directly with start functions of its own, to cover what RestartUnit cannot bring
// about: a foreign job in the queue, a start that fails, and a job that does not end.
TEST_F(UpdaterUnit, WaitJobFollowsTheJobOfItsReply) {
  ZARNU_DBUS_OR_SKIP(bus);
  ZARNU_FAKE_SYSTEMD_OR_SKIP(systemd, *bus, fakeOptions());
  ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", bus->Address());
  // Both signals now arrive while start is still running, so they are queued, the foreign one
  // first, before waitJob reads any.
  systemd->SetSignalBeforeReply(true);
  TestContext ctx;
  // The namespace is spelled out because the fake, a local variable also named systemd, hides the
  // function.
  auto r = components::systemd(*ctx, [&](dbus::Connection& conn) {
    return waitJob(*ctx, conn, [&](const Context& c) -> Result<std::string> {
      // Another job fails first; its signal is queued ahead of ours and must not count.
      systemd->SetJobResult("failed");
      auto other =
          conn.Call(c, {"org.freedesktop.systemd1",
                        "/org/freedesktop/systemd1",
                        "org.freedesktop.systemd1.Manager",
                        "RestartUnit",
                        {dbus::Value::String("other.service"), dbus::Value::String("replace")}});
      if (!other) return other.error();
      // The call above has returned, and its signal was sent before its reply, so the new result
      // applies to the second job alone. If waitJob took the first signal without comparing paths,
      // it would report "failed".
      systemd->SetJobResult("done");
      auto ours = conn.Call(
          c, {"org.freedesktop.systemd1",
              "/org/freedesktop/systemd1",
              "org.freedesktop.systemd1.Manager",
              "RestartUnit",
              {dbus::Value::String("zarnu-updater.service"), dbus::Value::String("replace")}});
      if (!ours) return ours.error();
      // The path of the second job is what waitJob compares with the signals; returning the first
      // one would turn the result into a failure.
      return *(*ours)[0].Text();
    });
  });
  EXPECT_TRUE(r) << r.error().message();
  // There is one Subscribe for two jobs, because both are requested inside a single waitJob.
  EXPECT_THAT(systemd->Calls(),
              ElementsAre(kSubscribe, R"(RestartUnit("other.service", "replace"))", kRestart));

  // The start's error as it is, and a wait that the context ends.
  r = components::systemd(*ctx, [&](dbus::Connection& conn) {
    return waitJob(*ctx, conn, [](const Context&) -> Result<std::string> { return Error("boom"); });
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "boom");
  // The deadline is cut from 20 seconds to 200 milliseconds because this wait is meant to run out:
  // start returns a made-up path without asking for a job, so no signal can match it.
  auto [shortCtx, cancel] = (*ctx).WithTimeout(std::chrono::milliseconds(200));
  r = components::systemd(shortCtx, [&](dbus::Connection& conn) {
    return waitJob(shortCtx, conn, [](const Context&) -> Result<std::string> {
      return std::string("/org/freedesktop/systemd1/job/999");
    });
  });
  // Called after the result is in, so the error checked below comes from the deadline and not from
  // this cancel.
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrDeadlineExceeded)) << r.error().message();
}

// Goes through RemoveUnit without a unit, with a stop that fails, and with one that succeeds, on
// the same fake.
TEST_F(UpdaterUnit, RemoveStopsDisablesDeletesAndReloads) {
  ZARNU_DBUS_OR_SKIP(bus);
  ZARNU_FAKE_SYSTEMD_OR_SKIP(systemd, *bus, fakeOptions());
  ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", bus->Address());
  TestContext ctx;

  // No unit file: nothing to do, and systemd is not asked.
  auto r = RemoveUnit(*ctx);
  ASSERT_TRUE(r) << r.error().message();
  // The bus is reachable here, so the empty log shows that RemoveUnit chose not to ask, not that
  // it failed to connect.
  EXPECT_THAT(systemd->Calls(), IsEmpty());

  // A stop job that fails ends it before anything is disabled or deleted.
  WriteTestFile(unitFile(), std::string(kUpdaterUnitFile));
  systemd->SetJobResult("failed");
  r = RemoveUnit(*ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "systemd: stopping zarnu-updater.service: the job ended failed; see its log with sudo "
            "journalctl -u zarnu-updater.service");
  EXPECT_TRUE(std::filesystem::exists(unitFile()));
  // The list ends at StopUnit, so a daemon that could not be stopped keeps its unit file and can
  // be removed later.
  EXPECT_THAT(systemd->Calls(), ElementsAre(kSubscribe, kStop));

  systemd->SetJobResult("done");
  systemd->SetSignalBeforeReply(true);
  const auto entry = dir_ / "etc-tmpfiles.d" / "zarnu-updater.conf";
  // Written by hand because this test does not run InstallUnit, which would otherwise have left
  // it.
  WriteTestFile(entry, std::string(kUpdaterTmpFiles));
  r = RemoveUnit(*ctx);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(std::filesystem::exists(unitFile()));
  EXPECT_FALSE(std::filesystem::exists(entry));
  // The first Subscribe and StopUnit belong to the failed attempt above; the other four are the
  // removal that went through. Reload comes last so that systemd reads its folders after the files
  // are gone.
  EXPECT_THAT(systemd->Calls(),
              ElementsAre(kSubscribe, kStop, kSubscribe, kStop, kDisable, kReload));
  EXPECT_EQ(UnitState(*ctx), "inactive");
}

// A refused call must stop the sequence and keep systemd's own message and error name behind the
// added step and unit.
TEST_F(UpdaterUnit, ReturnsSystemdsErrorAsItIs) {
  ZARNU_DBUS_OR_SKIP(bus);
  ZARNU_FAKE_SYSTEMD_OR_SKIP(systemd, *bus, fakeOptions());
  ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", bus->Address());
  systemd->FailCall("EnableUnitFiles", "org.freedesktop.DBus.Error.AccessDenied", "Access denied");
  TestContext ctx;
  auto r = InstallUnit(*ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "systemd: enabling zarnu-updater.service: Access denied");
  // The cause survives the added text, so a caller can still tell errors apart by their D-Bus name
  // and need not parse the message.
  ASSERT_NE(r.error().Find<dbus::CallError>(), nullptr);
  EXPECT_EQ(r.error().Find<dbus::CallError>()->Name, "org.freedesktop.DBus.Error.AccessDenied");
  EXPECT_EQ(ReadTestFile(unitFile()), std::string(kUpdaterUnitFile));
  // Enabling failed, so neither Subscribe nor RestartUnit follows.
  EXPECT_THAT(systemd->Calls(), ElementsAre(kReload, kEnable));

  // The failure set for EnableUnitFiles does not matter here, since RemoveUnit does not call it.
  // The stop succeeds and disabling is the step that ends the removal.
  systemd->FailCall("DisableUnitFiles", "org.freedesktop.systemd1.NoSuchUnit",
                    "Unit file zarnu-updater.service does not exist.");
  r = RemoveUnit(*ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "systemd: disabling zarnu-updater.service: Unit file zarnu-updater.service does not "
            "exist.");
  // The file is deleted after disabling, so a failed disable leaves it, and a later RemoveUnit
  // does not mistake the unit for one already gone.
  EXPECT_TRUE(std::filesystem::exists(unitFile()));
}

// Runs install, restart, remove and state with two kinds of unreachable systemd, in an order where
// each step sets up the file that the next one meets.
TEST_F(UpdaterUnit, WithoutSystemdOnTheBus) {
  // A bus at a missing socket, and a bus that systemd is not on.
  const auto missing = dir_ / "no-bus";
  const std::string noSocket = "connecting to systemd: Failed to connect to socket " +
                               missing.string() + ": No such file or directory";
  ZARNU_DBUS_OR_SKIP(bus);
  struct Case {
    const char* name;
    std::string address;
    std::string want;
  };
  const Case cases[] = {
      {"missing socket", "unix:path=" + missing.string(), noSocket},
      {"no systemd", bus->Address(),
       "connecting to systemd: org.freedesktop.systemd1 is not on the system bus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case leaves its unit file behind. Without this the second case would begin with a
    // unit and its first RemoveUnit would go to the bus and fail.
    std::filesystem::remove(unitFile());
    ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", c.address);
    TestContext ctx;
    // Without a unit file there is nothing to remove and no bus to reach.
    auto r = RemoveUnit(*ctx);
    EXPECT_TRUE(r) << r.error().message();

    // InstallUnit writes its files before it connects, so the unit is complete on disk although
    // the call fails.
    r = InstallUnit(*ctx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_EQ(ReadTestFile(unitFile()), std::string(kUpdaterUnitFile));
    EXPECT_EQ(FileMode(unitFile()), 0644u);
    r = RestartUnit(*ctx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    // Now that a unit file exists, the same call that succeeded at the start of the case needs the
    // bus. It fails before deleting anything.
    r = RemoveUnit(*ctx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_TRUE(std::filesystem::exists(unitFile()));
    EXPECT_EQ(UnitState(*ctx), "unknown");
  }
}

TEST_F(UpdaterUnit, AMaskedUnitLeavesTheDevicesModeAlone) {
  // A masked unit is a link to the null device: writing into it is harmless, changing the
  // device's mode is not.
  const auto device = dir_ / "null";
  // Major 1 and minor 3 are Linux's null device. Its mode is set to 0600 so that a chmod to 0644
  // would show.
  if (::mknod(device.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0) {
    GTEST_SKIP() << "making a device needs root";
  }
  std::filesystem::create_symlink(device, unitFile());
  // With no bus the install ends right after its files are written. The connection error below
  // therefore also shows that writing through the link succeeded.
  ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir_ / "no-bus").string());
  TestContext ctx;
  auto r = InstallUnit(*ctx);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("connecting to systemd: "));
  EXPECT_EQ(FileMode(device), 0600u);
  // The file is written in place, not replaced by a new one, so the mask stays.
  EXPECT_TRUE(std::filesystem::is_symlink(unitFile()));
}

// Changes the fake step by step and reads the state again after each one.
TEST_F(UpdaterUnit, UnitStateSaysUnknownWhenItCannotBeRead) {
  ZARNU_DBUS_OR_SKIP(bus);
  ZARNU_FAKE_SYSTEMD_OR_SKIP(systemd, *bus, fakeOptions());
  ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", bus->Address());
  TestContext ctx;
  // Read from the object LoadUnit names: a unit systemd never ran is "inactive".
  EXPECT_EQ(UnitState(*ctx), "inactive");
  EXPECT_THAT(systemd->Calls(), ElementsAre(kLoad, kGetActive));
  // In order: each step adds to what the fake does.
  const std::vector<std::pair<std::string, std::function<void()>>> steps = {
      {"activating", [&] { systemd->SetActiveState("activating"); }},
      {"unknown", [&] { systemd->SetActiveStateNumber(3); }},
      {"unknown",
       [&] {
         systemd->SetActiveState("active");
         systemd->FailCall("Get", "org.freedesktop.DBus.Error.UnknownProperty", "no");
       }},
      {"unknown",
       [&] { systemd->FailCall("LoadUnit", "org.freedesktop.systemd1.NoSuchUnit", "no"); }},
  };
  // The number 3 gives "unknown" because its type is not a string. The next step first sets a
  // valid "active", so that its "unknown" can come from the failing Get alone, and the last one
  // fails at LoadUnit, before the property is read.
  for (const auto& [want, step] : steps) {
    step();
    EXPECT_EQ(UnitState(*ctx), want);
  }
}

// A plain file at the path is not enough; it has to be a folder.
TEST_F(UpdaterUnit, SystemdRunsWhenItsRunFolderIsThere) {
  EXPECT_FALSE(SystemdRunning());
  EXPECT_EQ(DefaultUpdaterMode(), "docker");
  WriteTestFile(dir_ / "run-systemd-system", "not a folder");
  EXPECT_FALSE(SystemdRunning());
  // The file has to go first, since a folder cannot be created under a name that is taken.
  std::filesystem::remove(dir_ / "run-systemd-system");
  std::filesystem::create_directories(dir_ / "run-systemd-system");
  EXPECT_TRUE(SystemdRunning());
  EXPECT_EQ(DefaultUpdaterMode(), "systemd");
}

// Tests the fake itself: a leftover runtime folder could make a later check for it pass for the
// wrong reason.
TEST_F(UpdaterUnit, TheFakeTakesAwayOnlyTheRuntimeFolderItMade) {
  ZARNU_DBUS_OR_SKIP(bus);
  ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", bus->Address());
  const auto runtime = dir_ / "zarnu-updater";
  for (bool existed : {false, true}) {
    SCOPED_TRACE(existed ? "there before" : "missing before");
    if (existed) std::filesystem::create_directories(runtime);
    {
      // The fake lives in this inner block, so its cleanup has run by the time the folder is
      // checked below.
      ZARNU_FAKE_SYSTEMD_OR_SKIP(systemd, *bus, fakeOptions());
      TestContext ctx;
      auto r = InstallUnit(*ctx);
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_TRUE(std::filesystem::is_directory(runtime));
    }
    // Missing before means gone afterwards, and there before means still there.
    EXPECT_EQ(std::filesystem::exists(runtime), existed);
    std::filesystem::remove_all(runtime);
  }
}

// ---- the component

class UpdaterComponent : public UpdaterUnit {
 protected:
  void SetUp() override {
    // Must come first, because it moves the systemd paths into the temporary folder that the
    // component's code will use.
    UpdaterUnit::SetUp();
    std::filesystem::create_directories(dir_ / "install");
    auto c = Get("updater");
    ASSERT_TRUE(c) << c.error().message();
    updater_ = *c;
  }
  // Returns null when the install cannot be opened. It uses EXPECT because ASSERT returns without
  // a value and so does not compile in a function that returns one.
  std::unique_ptr<Install> open(state::State st = state::New()) {
    auto in = NewInstall(dir_ / "install", std::move(st));
    EXPECT_TRUE(in) << in.error().message();
    return in ? std::move(*in) : nullptr;
  }
  void systemdRuns() { std::filesystem::create_directories(dir_ / "run-systemd-system"); }
  // Runs the hooks in list order and stops at the first error, which it returns.
  static Result<void> runAll(const std::vector<Hook>& hooks, const Context& ctx) {
    for (const auto& h : hooks) {
      if (auto r = h(ctx); !r) return r;
    }
    return Ok();
  }

  const Component* updater_ = nullptr;
};

// Crosses the requested mode with whether systemd runs, and checks the recorded mode and the
// scheduled work.
TEST_F(UpdaterComponent, AddPicksTheModeOrRefusesSystemdWithoutIt) {
  struct Case {
    const char* name;
    bool systemd;
    const char* asked;
    const char* want;  // the recorded mode; empty: refused
    // The number of hooks expected in each list. Systemd mode puts the install of the unit in
    // Before, docker mode puts its removal in After, and a refusal schedules neither.
    size_t before, after;
  };
  const Case cases[] = {
      {"default with systemd", true, "", "systemd", 1, 0},
      {"default without systemd", false, "", "docker", 0, 1},
      {"docker with systemd", true, "docker", "docker", 0, 1},
      {"systemd without it", false, "systemd", "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one temporary folder, so a run folder from the case before would make
    // systemd seem to run.
    std::filesystem::remove_all(dir_ / "run-systemd-system");
    if (c.systemd) systemdRuns();
    state::State st = state::New();
    // Another component in the record lets the comparison after a refusal show that Add left the
    // rest of the state as it was.
    st.Components.Redis = state::Redis{};
    auto in = open(st);
    auto r = updater_->Add(Context::Background(), *in, Options{.UpdaterMode = c.asked});
    if (*c.want == '\0') {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "--systemd needs systemd as PID 1; use --docker");
      EXPECT_EQ(in->State, st);
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(in->State.Components.Updater, state::Updater{c.want});
    }
    EXPECT_EQ(in->Before.size(), c.before);
    EXPECT_EQ(in->After.size(), c.after);
    EXPECT_TRUE(in->AfterSqld.empty());
    EXPECT_TRUE(in->Notices.empty());
    EXPECT_TRUE(in->Purge.empty());
    // After a successful Add the recorded mode equals the one asked for, and after the refusal
    // there is no record; either way nothing would move.
    EXPECT_EQ(updater_->Warning(*in, Direction::Add, Options{.UpdaterMode = c.asked}), "");
    EXPECT_TRUE(updater_->Validate(in->State));
  }
}

// Warning compares the recorded mode with the one that Add would take. With "docker" recorded,
// systemd running and no flag, the default is "systemd", so the move is announced; the flag it
// suggests is the recorded mode, --docker.
TEST_F(UpdaterComponent, AddingItInAnotherModeWarnsOfTheMove) {
  const std::string toUnit =
      "updater runs as the container zarnu-updater; this change moves it to the systemd unit "
      "zarnu-updater.service (pass --docker to keep it where it is).";
  const std::string toContainer =
      "updater runs as the systemd unit zarnu-updater.service; this change moves it to the "
      "container zarnu-updater (pass --systemd to keep it where it is).";
  struct Case {
    const char* name;
    const char* recorded;  // empty: off
    bool systemd;
    const char* asked;
    Direction direction;
    std::string want;
  };
  const Case cases[] = {
      {"off: nothing moves", "", true, "", Direction::Add, ""},
      {"the default of a machine with systemd", "docker", true, "", Direction::Add, toUnit},
      {"asked for", "docker", false, "systemd", Direction::Add, toUnit},
      {"the default of a machine without systemd", "systemd", false, "", Direction::Add,
       toContainer},
      {"the same mode again", "docker", false, "", Direction::Add, ""},
      {"kept by its flag", "docker", true, "docker", Direction::Add, ""},
      {"a removal", "docker", true, "", Direction::Remove, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_ / "run-systemd-system");
    if (c.systemd) systemdRuns();
    state::State st = state::New();
    if (*c.recorded != '\0') st.Components.Updater = state::Updater{c.recorded};
    auto in = open(st);
    // Warning compares modes and leaves refusing to Add: the "asked for" case gets its text even
    // though systemd does not run there.
    EXPECT_EQ(updater_->Warning(*in, c.direction, Options{.UpdaterMode = c.asked}), c.want);
  }
}

// Carries the state from one Install to the next, as successive commands would, and follows the
// unit from install to removal.
TEST_F(UpdaterComponent, SwitchesBetweenTheUnitAndTheContainer) {
  ZARNU_DBUS_OR_SKIP(bus);
  ZARNU_FAKE_SYSTEMD_OR_SKIP(systemd, *bus, fakeOptions());
  ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", bus->Address());
  // Makes systemd the default mode, which the first Add below takes because it is given no flag.
  systemdRuns();
  TestContext ctx;

  // In systemd mode the Before hook installs and starts the unit.
  auto in = open();
  ASSERT_TRUE(updater_->Add(*ctx, *in, Options{}));
  auto r = runAll(in->Before, *ctx);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(ReadTestFile(unitFile()), std::string(kUpdaterUnitFile));
  EXPECT_THAT(systemd->Calls(), ElementsAre(kReload, kEnable, kSubscribe, kRestart));
  // The "active" is read over the bus, which adds LoadUnit and Get to the log between the install
  // and the removal.
  EXPECT_EQ(updater_->Status(*ctx, in->State),
            (ComponentStatus{"systemd unit zarnu-updater.service (active)", true}));

  // Switched to docker, the After hook stops, disables and deletes it.
  auto docker = open(in->State);
  ASSERT_TRUE(updater_->Add(*ctx, *docker, Options{.UpdaterMode = "docker"}));
  EXPECT_EQ(docker->State.Components.Updater, state::Updater{"docker"});
  ASSERT_TRUE(docker->Before.empty());
  r = runAll(docker->After, *ctx);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(std::filesystem::exists(unitFile()));
  EXPECT_THAT(systemd->Calls(), ElementsAre(kReload, kEnable, kSubscribe, kRestart, kLoad,
                                            kGetActive, kSubscribe, kStop, kDisable, kReload));
  EXPECT_EQ(updater_->Status(*ctx, docker->State),
            (ComponentStatus{"container zarnu-updater", true}));

  // Added in docker mode again, there is no unit to take away and systemd is not asked.
  auto again = open(docker->State);
  ASSERT_TRUE(updater_->Add(*ctx, *again, Options{.UpdaterMode = "docker"}));
  r = runAll(again->After, *ctx);
  ASSERT_TRUE(r) << r.error().message();
  // Four calls for the install, two for the status and four for the removal. Docker mode's status
  // and a removal without a unit file add none.
  EXPECT_EQ(systemd->Calls().size(), 10u);
}

// Remove schedules the same cleanup whatever mode is recorded, so the file on disk decides whether
// systemd is called.
TEST_F(UpdaterComponent, RemoveTakesTheUnitAwayInEveryMode) {
  ZARNU_DBUS_OR_SKIP(bus);
  ZARNU_FAKE_SYSTEMD_OR_SKIP(systemd, *bus, fakeOptions());
  ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", bus->Address());
  TestContext ctx;
  const std::vector<std::string> notice = {
      "The Updates page disappears from the dashboard; upgrade with zarnu update"};
  struct Case {
    const char* name;
    const char* mode;
    bool unit, purge;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"systemd, unit there", "systemd", true, false, {kSubscribe, kStop, kDisable, kReload}},
      {"docker, purged", "docker", false, true, {}},
      {"docker, a unit left over", "docker", true, true, {kSubscribe, kStop, kDisable, kReload}},
  };
  // The fake's log runs on across the cases, so this marks where the current one begins: 0, then
  // 4, and still 4 for the third case because the second adds nothing.
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.unit) WriteTestFile(unitFile(), std::string(kUpdaterUnitFile));
    state::State st = state::New();
    st.Components.Updater = state::Updater{c.mode};
    auto in = open(st);
    ASSERT_TRUE(updater_->Remove(*ctx, *in, Options{.Purge = c.purge}));
    EXPECT_FALSE(in->State.Components.Updater);
    EXPECT_EQ(in->Notices, notice);
    EXPECT_EQ(in->Purge,
              c.purge ? std::vector<std::string>{"zarnu-updater"} : std::vector<std::string>{});
    EXPECT_TRUE(in->Before.empty());
    EXPECT_EQ(updater_->Warning(*in, Direction::Remove, {}), "");
    // Without a record Status returns before it reads the unit's state, so no LoadUnit or Get gets
    // into this case's calls.
    EXPECT_EQ(updater_->Status(*ctx, in->State), (ComponentStatus{"", false}));
    auto r = runAll(in->After, *ctx);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(std::filesystem::exists(unitFile()));
    auto calls = systemd->Calls();
    EXPECT_EQ(
        std::vector<std::string>(calls.begin() + static_cast<std::ptrdiff_t>(seen), calls.end()),
        c.calls);
    seen = calls.size();
  }
}

// Whether the updater is on comes from the recorded state, so an unreachable bus changes the text
// in brackets but not the flag.
TEST_F(UpdaterComponent, StatusSaysUnknownWithoutTheBus) {
  ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir_ / "no-bus").string());
  state::State st = state::New();
  st.Components.Updater = state::Updater{"systemd"};
  EXPECT_EQ(updater_->Status(Context::Background(), st),
            (ComponentStatus{"systemd unit zarnu-updater.service (unknown)", true}));
}

}  // namespace
}  // namespace zarnu::components
