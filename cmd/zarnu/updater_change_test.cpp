// Tests that drive the built zarnu binary through `add updater` and `remove updater` on an install
// of the test's own: a /run with or without systemd/system, a folder of the test as
// /etc/systemd/system, a private system bus with the fake systemd manager, and the test Docker
// Engine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/process.h"
#include "internal/base/text.h"
#include "internal/components/components.h"
#include "internal/components/updater.h"
#include "internal/state/state.h"
#include "internal/testutil/binary_fixture.h"
#include "internal/testutil/dbus_fixture.h"
#include "internal/testutil/docker_fixture.h"
#include "internal/testutil/testutil.h"
#include "internal/ui/term.h"

namespace zarnu::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Strings = std::vector<std::string>;

constexpr const char* kApp = "zarnu-test/updater-app:1";
constexpr const char* kPreflight = "zarnu-test/updater-preflight:1";

const char* const kReload = "Reload()";
const char* const kEnable = R"(EnableUnitFiles(["zarnu-updater.service"], false, true))";
const char* const kDisable = R"(DisableUnitFiles(["zarnu-updater.service"], false))";
const char* const kSubscribe = "Subscribe()";
const char* const kRestart = R"(RestartUnit("zarnu-updater.service", "replace"))";
const char* const kStop = R"(StopUnit("zarnu-updater.service", "replace"))";

const std::string kNotice =
    "The Updates page disappears from the dashboard; upgrade with zarnu update\n";
const std::string kAppPlan = "  + create   zarnu-app\n  > run preflight\n";

class UpdaterChange : public testutil::DockerTest {
 protected:
  void SetUp() override {
    testutil::DockerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!testutil::NeedRoot()) return;
    if (on_.host.empty()) on_ = engine();
    for (const auto& spec :
         {testutil::ImageSpec{.name = kApp,
         .changes = {R"(CMD ["sh","-c","trap 'exit 0' TERM; while true; do sleep 1; done"])"}},
          testutil::ImageSpec{.name = kPreflight, .changes = {R"(CMD ["true"])"}}}) {
      auto id = testutil::BuildImage(on_, spec);
      ASSERT_TRUE(id) << id.error().message();
    }
    dir_ = tmp_ / "install";
    fs::create_directories(dir_);
    fs::create_directories(units_);
    fs::create_directories(tmpfiles_);
    fs::create_directories(run_);
    auto port = testutil::FreePort();
    ASSERT_TRUE(port) << port.error().message();
    state::State st = state::New();
    st.AppPort = *port;
    st.App.Version = "1.4.0";
    st.App.Images = {kApp, kPreflight, kApp};
    if (!mode_.empty()) st.Components.Updater = state::Updater{mode_};
    auto created = state::Create(Context::Background(), dir_, st);
    ASSERT_TRUE(created) << created.error().message();
    testutil::WriteTestFile(dir_ / ".env", "# the app\n");
    ::chmod((dir_ / ".env").c_str(), 0600);
  }

  // Makes the run see a machine booted with systemd.
  void systemdRuns() { fs::create_directories(run_ / "systemd" / "system"); }

  testutil::ZarnuRun run(const Strings& args, const std::string& busAddress) {
    std::vector<std::string> env = on_.Env();
    env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + busAddress);
    return testutil::RunZarnu({.args = args,
                               .env = env,
                               .installDir = dir_,
                               .runDir = run_,
                               .systemdDir = units_,
                               .tmpfilesDir = tmpfiles_});
  }

  std::string docker(const Strings& args) {
    auto out = testutil::RunDocker(on_, args);
    EXPECT_TRUE(out) << out.error().message();
    return out ? std::string(base::TrimSpace(*out)) : "";
  }
  // The names of the managed containers.
  std::string containers() {
    return docker(
        {"ps", "-a", "--filter", "label=email.brennock.managed=true", "--format", "{{.Names}}"});
  }
  std::string read(const fs::path& path) { return testutil::ReadTestFile(path); }
  state::State loadState() {
    auto st = state::Load(dir_);
    EXPECT_TRUE(st) << st.error().message();
    return st ? *st : state::State{};
  }
  fs::path unitFile() const { return units_ / "zarnu-updater.service"; }

  testutil::TempDir tmp_;
  fs::path dir_;
  fs::path units_ = tmp_ / "etc-systemd-system";
  fs::path tmpfiles_ = tmp_ / "etc-tmpfiles.d";
  fs::path run_ = tmp_ / "run";
  // The engine the runs use: the test engine, unless a test set another before SetUp.
  testutil::DockerEngine on_;
  std::string mode_;  // the updater's mode in the seeded state; empty: off
};

TEST_F(UpdaterChange, AddUnderSystemdInstallsTheUnitBeforeTheStack) {
  if (IsSkipped() || HasFatalFailure()) return;
  ZARNU_DBUS_OR_SKIP(bus);
  ZARNU_FAKE_SYSTEMD_OR_SKIP(systemd, *bus);
  systemdRuns();

  auto r = run({"add", "updater", "--yes"}, bus->Address());
  ASSERT_EQ(r.exitStatus, 0) << r.out << r.err << systemd->Log();
  EXPECT_TRUE(r.out.ends_with(kAppPlan)) << r.out;
  EXPECT_EQ(read(unitFile()), std::string(components::kUpdaterUnitFile));
  EXPECT_EQ(read(unitFile()).size(), 247u);
  EXPECT_EQ(testutil::FileMode(unitFile()), 0644u);
  EXPECT_THAT(systemd->Calls(), ElementsAre(kReload, kEnable, kSubscribe, kRestart));
  EXPECT_NE(read(dir_ / "zarnu.json").find(R"("updater": {
      "mode": "systemd"
    })"),
            std::string::npos)
      << read(dir_ / "zarnu.json");
  // The app reaches the daemon through the unit's runtime folder; no updater container runs.
  EXPECT_EQ(containers(), "zarnu-app");
  auto mounts = nlohmann::json::parse(
      docker({"inspect", "--format", "{{json .Mounts}}", "zarnu-app"}), nullptr, false);
  ASSERT_TRUE(mounts.is_array());
  bool bound = false;
  for (const auto& m : mounts) {
    if (m.value("Destination", "") != "/run/zarnu-updater") continue;
    bound = true;
    EXPECT_EQ(m.value("Type", ""), "bind");
    EXPECT_EQ(m.value("Source", ""), "/run/zarnu-updater");
    EXPECT_EQ(m.value("RW", true), false);
  }
  EXPECT_TRUE(bound) << mounts.dump();

  // Again, with systemd signalling the job's end before its reply: rewritten and restarted.
  testutil::WriteTestFile(unitFile(), "changed by hand\n");
  systemd->SetSignalBeforeReply(true);
  r = run({"add", "updater", "--yes"}, bus->Address());
  ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
  EXPECT_EQ(read(unitFile()), std::string(components::kUpdaterUnitFile));
  EXPECT_THAT(systemd->Calls(), ElementsAre(kReload, kEnable, kSubscribe, kRestart, kReload,
                                            kEnable, kSubscribe, kRestart));
}

TEST_F(UpdaterChange, AddFailsBeforeAnyContainerIsMade) {
  if (IsSkipped() || HasFatalFailure()) return;
  ZARNU_DBUS_OR_SKIP(bus);
  ZARNU_FAKE_SYSTEMD_OR_SKIP(systemd, *bus);
  const fs::path missing = tmp_ / "no-bus";
  struct Case {
    std::string name;
    bool systemd;
    Strings args;
    std::string address;  // empty: the test bus
    std::string want;
    Strings calls;
    bool unitWritten;  // else nothing is written at all
  };
  // A failed unit: the records hold the change and the unit's work, which apply finishes.
  const std::string again =
      "; the change is saved in " + dir_.string() + ": run sudo zarnu apply to finish it.";
  const std::vector<Case> cases = {
      {"job ends failed",
       true,
       {"add", "updater", "--yes"},
       "",
       "Systemd: restarting zarnu-updater.service: the job ended failed; see its log with sudo "
       "journalctl -u zarnu-updater.service" +
           again,
       {kReload, kEnable, kSubscribe, kRestart},
       true},
      {"--systemd without systemd",
       false,
       {"add", "updater", "--systemd", "--yes"},
       "",
       "--systemd needs systemd as PID 1; use --docker.",
       {},
       false},
      {"bus at a missing socket",
       true,
       {"add", "updater", "--yes"},
       "unix:path=" + missing.string(),
       "Connecting to systemd: Failed to connect to socket " + missing.string() +
           ": No such file or directory" + again,
       {},
       true},
  };
  const std::string dotenv = read(dir_ / ".env");
  systemd->SetJobResult("failed");
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(run_ / "systemd");
    fs::remove(unitFile());
    ASSERT_TRUE(state::Update(Context::Background(), dir_, [](state::State& st) -> Result<void> {
      st.Components.Updater.reset();
      return Ok();
    }));
    if (c.systemd) systemdRuns();
    const std::string json = read(dir_ / "zarnu.json");

    auto r = run(c.args, c.address.empty() ? bus->Address() : c.address);
    EXPECT_EQ(r.exitStatus, 1) << r.out;
    EXPECT_EQ(testutil::BlockMessage(r.err), c.want);
    auto calls = systemd->Calls();
    EXPECT_EQ(Strings(calls.begin() + static_cast<std::ptrdiff_t>(seen), calls.end()), c.calls);
    seen = calls.size();
    EXPECT_EQ(containers(), "");
    EXPECT_EQ(read(dir_ / ".env"), dotenv);
    if (c.unitWritten) {
      // The change's records are written and the unit file stays, for the command run again.
      EXPECT_EQ(read(unitFile()), std::string(components::kUpdaterUnitFile));
      EXPECT_EQ(loadState().Components.Updater, state::Updater{"systemd"});
    } else {
      EXPECT_TRUE(fs::is_empty(units_));
      EXPECT_EQ(read(dir_ / "zarnu.json"), json);
    }
  }

  // Unable to reach systemd, the component's status says so.
  auto updater = components::Get("updater");
  ASSERT_TRUE(updater) << updater.error().message();
  testutil::ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + missing.string());
  EXPECT_EQ((*updater)->Status(Context::Background(), loadState()).Detail,
            "systemd unit zarnu-updater.service (unknown)");
}

// The remedy that a failed unit names finishes the change: apply installs and starts the unit
// that the first run could not, then brings up the app that binds its folder.
// An updater in a container, on a machine booted with systemd.
class UpdaterInAContainer : public UpdaterChange {
 protected:
  void SetUp() override {
    mode_ = "docker";
    UpdaterChange::SetUp();
  }
};

// Adding the updater again in the other mode moves it: that is said and asked first, as a move of
// the object store is, and without an answer nothing is written.
TEST_F(UpdaterInAContainer, AddingItInTheOtherModeWarnsAndAsks) {
  if (IsSkipped() || HasFatalFailure()) return;
  ZARNU_DBUS_OR_SKIP(bus);
  ZARNU_FAKE_SYSTEMD_OR_SKIP(systemd, *bus);
  systemdRuns();
  const std::string warning =
      "updater runs as the container zarnu-updater; this change moves it to the systemd unit "
      "zarnu-updater.service (pass --docker to keep it where it is).";
  for (const Strings& args : {Strings{"add", "updater"}, Strings{"add", "updater", "--systemd"}}) {
    SCOPED_TRACE(base::Join(args, " "));
    const std::string json = read(dir_ / "zarnu.json"), dotenv = read(dir_ / ".env");
    auto r = run(args, bus->Address());
    EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
    EXPECT_EQ(r.out, ui::Yellow("! ") + warning + "\n");
    EXPECT_EQ(r.err, testutil::ErrorBlock("Go ahead? Pass --yes to go ahead without a terminal"));
    EXPECT_EQ(read(dir_ / "zarnu.json"), json);
    EXPECT_EQ(read(dir_ / ".env"), dotenv);
    EXPECT_FALSE(fs::exists(unitFile()));
    EXPECT_THAT(systemd->Calls(), IsEmpty());
  }

  // With --yes the warning stands and the updater moves.
  auto moved = run({"add", "updater", "--yes"}, bus->Address());
  ASSERT_EQ(moved.exitStatus, 0) << moved.out << moved.err;
  EXPECT_TRUE(moved.out.starts_with(ui::Yellow("! ") + warning + "\n")) << moved.out;
  EXPECT_EQ(loadState().Components.Updater, state::Updater{"systemd"});
  EXPECT_EQ(read(unitFile()), std::string(components::kUpdaterUnitFile));
}

TEST_F(UpdaterChange, ApplyFinishesTheUnitThatAFailedAddLeft) {
  if (IsSkipped() || HasFatalFailure()) return;
  ZARNU_DBUS_OR_SKIP(bus);
  ZARNU_FAKE_SYSTEMD_OR_SKIP(systemd, *bus);
  systemdRuns();
  systemd->SetJobResult("failed");
  auto failed = run({"add", "updater", "--yes"}, bus->Address());
  ASSERT_EQ(failed.exitStatus, 1) << failed.out;
  EXPECT_EQ(testutil::BlockMessage(failed.err),
            "Systemd: restarting zarnu-updater.service: the job ended failed; see its log with "
            "sudo journalctl -u zarnu-updater.service; the change is saved in " +
                dir_.string() + ": run sudo zarnu apply to finish it.");
  EXPECT_EQ(testutil::FileMode(dir_ / "pending-work"), 0600u);
  EXPECT_EQ(containers(), "");

  // Still failing, apply says what it would do and fails without a remedy of its own.
  auto asks = run({"apply"}, bus->Address());
  EXPECT_EQ(asks.exitStatus, 1);
  EXPECT_EQ(asks.out, kAppPlan + "  > install and start zarnu-updater.service\n");
  auto still = run({"apply", "--yes"}, bus->Address());
  EXPECT_EQ(still.exitStatus, 1);
  EXPECT_EQ(testutil::BlockMessage(still.err),
            "Systemd: restarting zarnu-updater.service: the job ended failed; see its log with "
            "sudo journalctl -u zarnu-updater.service.");
  EXPECT_EQ(containers(), "");

  systemd->SetJobResult("done");
  auto applied = run({"apply", "--yes"}, bus->Address());
  ASSERT_EQ(applied.exitStatus, 0) << applied.out << applied.err << systemd->Log();
  EXPECT_TRUE(applied.out.ends_with("Applied\n")) << applied.out;
  EXPECT_EQ(read(unitFile()), std::string(components::kUpdaterUnitFile));
  auto calls = systemd->Calls();
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(Strings(calls.end() - 4, calls.end()),
            (Strings{kReload, kEnable, kSubscribe, kRestart}));
  EXPECT_EQ(docker({"inspect", "--format", "{{.State.Status}}", "zarnu-app"}), "running");
  EXPECT_FALSE(fs::exists(dir_ / "pending-work"));
  auto again = run({"apply"}, bus->Address());
  EXPECT_EQ(again.exitStatus, 0) << again.err;
  EXPECT_TRUE(again.out.ends_with("Everything matches zarnu.json\n")) << again.out;
}

// A reboot of a machine whose updater runs as the unit: the engine of the test's own stops and
// starts again as a boot brings it back, on a fresh /run in which only systemd-tmpfiles has made
// the entries it was given. The app, which binds the unit's runtime folder, must come back
// without any zarnu command, before the unit starts.
class UpdaterReboot : public UpdaterChange {
 protected:
  void SetUp() override {
    if (!testutil::NeedRoot()) return;
    fs::create_directories(boot_ / "run");
    auto e = testutil::PrivateEngine::Start({.run = boot_ / "run"});
    ASSERT_TRUE(e) << e.error().message();
    engine_ = std::move(*e);
    on_ = engine_->engine();
    UpdaterChange::SetUp();
  }
  void TearDown() override { engine_.reset(); }

  // The state of zarnu-app, "running" once it runs again, within a minute.
  std::string appComesBack() {
    std::string status;
    for (int i = 0; i < 600; ++i) {
      auto out =
          testutil::RunDocker(on_, {"inspect", "--format", "{{.State.Status}}", "zarnu-app"});
      status = out ? std::string(base::TrimSpace(*out)) : out.error().message();
      if (status == "running") break;
      std::this_thread::sleep_for(100ms);
    }
    return status;
  }

  // The machine's root as the engine sees it: boot_ / "run" is its /run.
  fs::path boot_ = tmp_ / "boot";
  std::unique_ptr<testutil::PrivateEngine> engine_;
};

TEST_F(UpdaterReboot, AppComesBackWithTheSocketFolderThatTmpfilesMakes) {
  if (IsSkipped() || HasFatalFailure()) return;
  ZARNU_DBUS_OR_SKIP(bus);
  ZARNU_FAKE_SYSTEMD_OR_SKIP(systemd, *bus, {.RuntimeDir = boot_ / "run" / "zarnu-updater"});
  systemdRuns();
  auto r = run({"add", "updater", "--yes"}, bus->Address());
  ASSERT_EQ(r.exitStatus, 0) << r.out << r.err << systemd->Log();
  ASSERT_EQ(docker({"inspect", "--format", "{{.State.Status}}", "zarnu-app"}), "running");
  const fs::path entry = tmpfiles_ / "zarnu-updater.conf";
  ASSERT_EQ(read(entry), "d /run/zarnu-updater 0755 root root -\n");

  // The machine goes down; it comes up on an empty /run, in which systemd-tmpfiles makes what
  // its entries name before Docker starts.
  ASSERT_TRUE(engine_->Halt());
  for (const auto& e : fs::directory_iterator(boot_ / "run")) fs::remove_all(e.path());
  auto made = base::Run(Context::Background(),
                        base::Command{.argv = {"systemd-tmpfiles", "--create",
                                               "--root=" + boot_.string(), entry.string()}});
  ASSERT_TRUE(made) << made.error().message();
  ASSERT_TRUE(fs::is_directory(boot_ / "run" / "zarnu-updater"));
  ASSERT_TRUE(engine_->Resume());

  EXPECT_EQ(appComesBack(), "running")
      << docker({"inspect", "--format", "{{json .State}}", "zarnu-app"});
  EXPECT_EQ(docker({"inspect", "--format",
                    R"({{range .Mounts}}{{if eq .Destination "/run/zarnu-updater"}})"
                    R"({{.Type}} {{.Source}}{{end}}{{end}})",
                    "zarnu-app"}),
            "bind /run/zarnu-updater");
  // Nothing but the boot brought it back: systemd was not asked for anything more.
  EXPECT_THAT(systemd->Calls(), ElementsAre(kReload, kEnable, kSubscribe, kRestart));
}

class UpdaterRemove : public UpdaterChange, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    mode_ = GetParam() ? "systemd" : "docker";
    UpdaterChange::SetUp();
  }
};

TEST_P(UpdaterRemove, TakesTheUnitAwayAndSaysWhatGoes) {
  if (IsSkipped() || HasFatalFailure()) return;
  const bool systemdMode = GetParam();
  ZARNU_DBUS_OR_SKIP(bus);
  ZARNU_FAKE_SYSTEMD_OR_SKIP(systemd, *bus);
  if (systemdMode) {
    systemdRuns();
    testutil::WriteTestFile(unitFile(), std::string(components::kUpdaterUnitFile));
  }
  docker({"volume", "create", "zarnu-updater"});
  Strings args = {"remove", "updater", "--yes"};
  if (!systemdMode) args.push_back("--purge");

  auto r = run(args, bus->Address());
  ASSERT_EQ(r.exitStatus, 0) << r.out << r.err << systemd->Log();
  EXPECT_TRUE(r.out.ends_with(kNotice + kAppPlan)) << r.out;
  EXPECT_FALSE(loadState().Components.Updater);
  EXPECT_FALSE(fs::exists(unitFile()));
  if (systemdMode) {
    EXPECT_THAT(systemd->Calls(), ElementsAre(kSubscribe, kStop, kDisable, kReload));
    EXPECT_EQ(docker({"volume", "ls", "-q", "--filter", "name=zarnu-updater"}), "zarnu-updater");
  } else {
    EXPECT_THAT(systemd->Calls(), IsEmpty());
    EXPECT_EQ(docker({"volume", "ls", "-q", "--filter", "name=zarnu-updater"}), "");
  }
  EXPECT_EQ(containers(), "zarnu-app");
}

INSTANTIATE_TEST_SUITE_P(Modes, UpdaterRemove, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Systemd" : "DockerPurged"; });

}  // namespace
}  // namespace zarnu::cmd
