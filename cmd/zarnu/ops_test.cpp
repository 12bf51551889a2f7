// status, logs and restart, run as the built binary against the test Docker Engine on a seeded
// install; restart of the updater's unit against a private bus with the fake systemd.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "cmd/zarnu/shared/containers.h"
#include "internal/base/text.h"
#include "internal/stack/stack.h"
#include "internal/state/state.h"
#include "internal/testutil/binary_fixture.h"
#include "internal/testutil/dbus_fixture.h"
#include "internal/testutil/docker_fixture.h"
#include "internal/testutil/testutil.h"
#include "internal/ui/term.h"

namespace zarnu::cmd {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using Ran = testutil::ZarnuRun;

// Tags of the images that buildImages makes. seed records all three in the state, and some tests
// also start containers from them directly, without going through apply.
constexpr const char* kApp = "zarnu-test/ops-app:1";
constexpr const char* kWorker = "zarnu-test/ops-worker:1";
constexpr const char* kPreflight = "zarnu-test/ops-preflight:1";

// Builds the images once for the whole test process. The flag is set only after all of them have
// succeeded, so after a failure the next test tries again.
Result<void> buildImages(const testutil::DockerEngine& engine) {
  static std::mutex mu;
  static bool built = false;
  std::lock_guard<std::mutex> lock(mu);
  if (built) return Ok();
  // The shell runs as the container's first process, where TERM has no effect without a handler.
  // The trap makes a stop take about a second, the rest of the current sleep, and not the engine's
  // full grace period. "app up" is printed once per start, which lets a test count restarts.
  testutil::ImageSpec app{
      .name = kApp,
      .changes = {
          R"(CMD ["sh","-c","echo app up; trap 'exit 0' TERM; while true; do sleep 1; done"])"}};
  // Known lines on both streams, one of them ended by CR LF.
  testutil::ImageSpec worker{
      .name = kWorker,
      .changes = {R"(CMD ["sh","-c","echo out line; echo err line >&2; printf 'crlf line\\r\\n'; )"
                  R"(trap 'exit 0' TERM; while true; do sleep 1; done"])"}};
  testutil::ImageSpec preflight{.name = kPreflight, .changes = {R"(CMD ["echo","preflight ran"])"}};
  for (const auto& spec : {app, worker, preflight}) {
    auto id = testutil::BuildImage(engine, spec);
    if (!id) return id.error();
  }
  built = true;
  return Ok();
}

std::string done(const std::string& text) { return ui::Green("✓ ") + text + "\n"; }

// The lines of text without trailing blanks.
Strings lines(const std::string& text) {
  Strings out;
  for (const auto& l : base::Split(text, "\n")) out.emplace_back(base::TrimRight(l, " "));
  // Text that ends in a newline splits into a last empty piece, which is removed once. A blank
  // line before it survives: "a\n\n" gives "a" and "", and the status tests expect that closing
  // "".
  if (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

Strings sorted(Strings s) {
  std::sort(s.begin(), s.end());
  return s;
}

// Gives each test its own install directory and a free port for the app. A test usually calls seed
// to write the state, then up to have the binary create the containers, then run for the command
// it checks; docker goes to the engine behind the binary's back to prepare or inspect things.
// Tests that need an odd container skip up and create it themselves.
class Ops : public testutil::DockerTest {
 protected:
  void SetUp() override {
    testutil::DockerTest::SetUp();
    // A skip or a fatal failure leaves only the function it happens in, so the base class's
    // outcome has to be asked for before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    if (!testutil::NeedRoot()) return;
    auto built = buildImages(engine());
    ASSERT_TRUE(built) << built.error().message();
    dir_ = tmp_ / "install";
    fs::create_directories(dir_);
    auto port = testutil::FreePort();
    ASSERT_TRUE(port) << port.error().message();
    port_ = *port;
  }

  // The change runs after the defaults are set and can therefore override them. It may be null, as
  // in seed(nullptr), and is tested first because calling an empty std::function throws.
  void seed(const std::function<void(state::State&)>& change) {
    state::State st = state::New();
    st.AppPort = port_;
    st.App.Version = "1.5.0";
    st.App.Images = {kApp, kPreflight, kWorker};
    if (change) change(st);
    auto created = state::Create(Context::Background(), dir_, st);
    ASSERT_TRUE(created) << created.error().message();
    testutil::WriteTestFile(dir_ / ".env", "");
  }

  Ran run(const Strings& args, Strings env = {}) {
    // The extra variables are added to those of the engine and do not replace them, so a test that
    // passes a bus address still reaches the test engine.
    Strings all = engine().Env();
    all.insert(all.end(), env.begin(), env.end());
    return testutil::RunZarnu({.args = args, .env = all, .installDir = dir_});
  }

  // Returns the output without surrounding blanks. A failing command marks the test as failed and
  // gives an empty string, and the test carries on.
  std::string docker(const Strings& args) {
    auto out = testutil::RunDocker(engine(), args);
    EXPECT_TRUE(out) << out.error().message();
    return out ? std::string(base::TrimSpace(*out)) : "";
  }

  // Applies the seeded state: the app and three workers.
  void up() {
    Ran apply = run({"apply", "--yes"});
    ASSERT_EQ(apply.exitStatus, 0) << apply.out << apply.err;
  }

  testutil::TempDir tmp_;
  fs::path dir_;
  int port_ = 0;
};

// The state exists but apply has not run, so there is no container. status still exits with 0: an
// unhealthy app is something it reports, not a failure of the command.
TEST_F(Ops, StatusOfAFreshInstallMatchesItsGoldenFile) {
  seed(nullptr);
  Ran json = run({"status", "--json"});
  ASSERT_EQ(json.exitStatus, 0) << json.err;
  EXPECT_EQ(json.err, "");
  EXPECT_EQ(json.out, testutil::ReadTestFile("testdata/status_fresh.json"));

  Ran text = run({"status"});
  ASSERT_EQ(text.exitStatus, 0) << text.err;
  EXPECT_EQ(lines(text.out), (Strings{ui::Bold("Zarnu 1.5.0"), "app  NOT HEALTHY  1.5.0", ""}));
}

TEST_F(Ops, StatusShowsTheContainersAndTheLastUpgrade) {
  seed([](state::State& st) {
    st.Components.Redis = state::Redis{};
    // Three workers, of which one is stopped below. The row must then be unhealthy although the
    // other two still run.
    st.Components.Worker = state::Worker{3};
    // Members out of alphabetical order, a "<" in a string and a number as written.
    st.Updater.Last =
        R"({"state":"UPGRADE_STATE_SUCCEEDED","kind":"UPGRADE_KIND_UPGRADE","fromVersion":"1.4.0",)"
        R"("toVersion":"1.5.0","step":"UPGRADE_STEP_DONE","note":"<none>","took":1.0})";
  });
  up();
  docker({"stop", "zarnu-worker-2"});
  // The state's writer normalises numbers; the record as the file holds it is what status shows.
  std::string json0 = testutil::ReadTestFile(dir_ / "zarnu.json");
  // apply has rewritten the file by now, which turned the seeded 1.0 into 1. The search includes
  // the newline so that it matches just this value at the end of its line.
  size_t took = json0.find("\"took\": 1\n");
  ASSERT_NE(took, std::string::npos) << json0;
  // The ten characters replaced are the whole match, from the opening quote to the newline.
  // Putting 1.0 back lets the golden file show that status copies the record as it stands.
  json0.replace(took, 10, "\"took\": 1.0\n");
  testutil::WriteTestFile(dir_ / "zarnu.json", json0);

  Ran json = run({"status", "--json"});
  ASSERT_EQ(json.exitStatus, 0) << json.err;
  EXPECT_EQ(json.out, testutil::ReadTestFile("testdata/status_containers.json"));

  Ran text = run({"status"});
  ASSERT_EQ(text.exitStatus, 0) << text.err;
  EXPECT_EQ(lines(text.out), (Strings{
                                 ui::Bold("Zarnu 1.5.0"),
                                 "app     ok           1.5.0",
                                 "redis   ok           Valkey, noeviction",
                                 "worker  NOT HEALTHY  3 replica(s), bullmq runner",
                                 "",
                                 "zarnu-app       running",
                                 "zarnu-redis     running",
                                 "zarnu-worker-1  running",
                                 "zarnu-worker-2  exited",
                                 "zarnu-worker-3  running",
                                 "",
                                 "Last upgrade: 1.4.0 → 1.5.0, succeeded",
                             }));
}

TEST_F(Ops, StatusReadsEachContainersHealth) {
  seed(nullptr);
  // An app whose health check passes once the test says so.
  docker({"run", "-d", "--name", "zarnu-app", "--label", "email.brennock.managed=true", "--label",
          "email.brennock.component=app", "--health-cmd", "test -f /tmp/healthy",
          "--health-interval", "1s", "--health-start-period", "120s", kApp});
  // The checked file does not exist yet, so the probes fail. Within the start period of 120
  // seconds such failures do not count, which keeps the container at "starting" and not
  // "unhealthy".
  Ran starting = run({"status"});
  ASSERT_EQ(starting.exitStatus, 0) << starting.err;
  EXPECT_EQ(lines(starting.out), (Strings{ui::Bold("Zarnu 1.5.0"), "app  NOT HEALTHY  1.5.0", "",
                                          "zarnu-app  running  starting"}));

  docker({"exec", "zarnu-app", "touch", "/tmp/healthy"});
  // Up to 60 polls half a second apart, roughly 30 seconds. Running out of tries is not reported
  // here; the expectation on the next status run fails instead.
  for (int i = 0; i < 60; ++i) {
    if (docker({"inspect", "--format", "{{.State.Health.Status}}", "zarnu-app"}) == "healthy") {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  Ran healthy = run({"status"});
  ASSERT_EQ(healthy.exitStatus, 0) << healthy.err;
  EXPECT_EQ(lines(healthy.out), (Strings{ui::Bold("Zarnu 1.5.0"), "app  ok  1.5.0", "",
                                         "zarnu-app  running  healthy"}));
}

// What a server export killed in its maintenance leaves: the app's container in maintenance and
// no command holding the install. status shows the maintenance and, while no command holds the
// install lock, the remedy.
TEST_F(Ops, StatusShowsAnAppLeftInMaintenanceAndTheRemedy) {
  seed(nullptr);
  // The maintenance time comes from the container's environment alone, as the seeded state says
  // nothing about it. The two labels are what lets the binary find a container that it did not
  // create.
  docker({"run", "-d", "--name", "zarnu-app", "--label", "email.brennock.managed=true", "--label",
          "email.brennock.component=app", "-e", "ZARNU_MAINTENANCE=2026-03-04T05:06:07Z", kApp});
  const Strings head = {ui::Bold("Zarnu 1.5.0"),
                        "app  ok  1.5.0 (in maintenance since 2026-03-04 05:06:07 UTC)", "",
                        "zarnu-app  running"};
  Ran idle = run({"status"});
  ASSERT_EQ(idle.exitStatus, 0) << idle.err;
  Strings want = head;
  want.insert(want.end(), {"", ui::Yellow("! ") + "No zarnu command is running: run sudo zarnu "
                                                  "apply to take the app out of maintenance"});
  EXPECT_EQ(lines(idle.out), want);

  // While a command holds the install, its maintenance is its own.
  auto lock = state::TryAcquire(dir_);
  // The test process takes the lock in the place of a running command. The binary is another
  // process and finds the install held, so it must keep the maintenance note in the row but leave
  // out the advice.
  ASSERT_TRUE(lock) << lock.error().message();
  Ran busy = run({"status"});
  ASSERT_EQ(busy.exitStatus, 0) << busy.err;
  EXPECT_EQ(lines(busy.out), head);
  lock->Release();

  // The JSON adds nothing.
  Ran json = run({"status", "--json"});
  ASSERT_EQ(json.exitStatus, 0) << json.err;
  // The first letter is left out so that both "maintenance" and "Maintenance" would be found.
  EXPECT_EQ(json.out.find("aintenance"), std::string::npos) << json.out;
}

TEST_F(Ops, LogsPrefixAComponentsContainersOnlyWhenThereAreSeveral) {
  seed([](state::State& st) {
    st.Components.Redis = state::Redis{};
    st.Components.Worker = state::Worker{3};
  });
  up();
  // A preflight left behind never shows.
  docker({"create", "--name", "zarnu-preflight", "--label", "email.brennock.managed=true",
          "--label", "email.brennock.component=app", kPreflight});
  // It carries the app's component label and has printed a line of its own, so the exact
  // comparison of the app's log below would fail if it were picked up.
  docker({"start", "zarnu-preflight"});

  Strings want;
  // Three workers with three lines each, from both output streams. The line that ends in CR LF is
  // expected without its CR.
  for (const char* n : {"worker-1", "worker-2", "worker-3"}) {
    for (const char* l : {"out line", "err line", "crlf line"}) {
      want.push_back(std::string(n) + " | " + l);
    }
  }
  Ran workers = run({"logs", "worker", "--tail", "all"});
  ASSERT_EQ(workers.exitStatus, 0) << workers.err;
  // The workers are read in parallel and their lines mix in no fixed order, so both sides are
  // sorted before they are compared.
  EXPECT_EQ(sorted(lines(workers.out)), sorted(want)) << workers.out;

  Ran app = run({"logs", "app"});
  ASSERT_EQ(app.exitStatus, 0) << app.err;
  // The app has a single container, hence no prefix.
  EXPECT_EQ(app.out, "app up\n");

  Ran tail = run({"logs", "worker", "--tail", "1"});
  ASSERT_EQ(tail.exitStatus, 0) << tail.err;
  // The tail counts for each container separately: one line from each of three workers makes
  // three.
  EXPECT_EQ(lines(tail.out).size(), 3u) << tail.out;

  Ran none = run({"logs", "sqld"});
  EXPECT_EQ(none.exitStatus, 1);
  // The command's own message starts in lower case and has no full stop; the error block adds
  // both.
  EXPECT_EQ(none.err, testutil::ErrorBlock("Sqld has no containers."));
  Ran unknown = run({"logs", "bogus"});
  EXPECT_EQ(unknown.exitStatus, 1);
  EXPECT_TRUE(unknown.err.starts_with("\n   ERROR \n\n  Bogus is not a component;")) << unknown.err;
}

// A followed log goes on across the container's restarts: every run of the app says "app up",
// and with --tail 0 only the runs after the command's start show.
TEST_F(Ops, LogsFollowTheContainerAcrossItsRestarts) {
  seed(nullptr);
  up();
  // The interrupt is tied to the output: it is sent once two starts of the app have been printed,
  // so the command ends only after it has followed the log across a restart.
  auto follow = testutil::StartZarnu({.args = {"logs", "app", "-f", "--tail", "0"},
                                      .env = engine().Env(),
                                      .installDir = dir_,
                                      .timeout = std::chrono::seconds(120),
                                      .signals = {{"app up\napp up\n", SIGINT}}});
  // Restarted until two runs after the start have shown, whenever the follow began.
  for (int i = 0; i < 30 && follow.wait_for(std::chrono::seconds(1)) != std::future_status::ready;
       ++i) {
    // A restart that happens before the follow has begun is not shown, because of --tail 0.
    // Restarting about once a second, at most 30 times, makes the test independent of how long the
    // command takes to attach.
    docker({"restart", "-t", "1", "zarnu-app"});
  }
  Ran r = follow.get();
  EXPECT_EQ(r.signalled, 1u) << r.out << r.err;
  EXPECT_TRUE(r.out.starts_with("app up\napp up\n")) << r.out;
}

// A followed container that does not run again ends the log with the reason and a failure, once
// the engine has given up bringing it back; the wait runs on the stack's clock.
TEST_F(Ops, LogsOfAContainerThatStopsForGoodEndWithTheReason) {
  // followLog is called in this process and not through the binary, so the engine's address has to
  // be in the test's own environment before Connect.
  testutil::ScopedEnv host("DOCKER_HOST", engine().host);
  auto e = stack::Connect();
  ASSERT_TRUE(e) << e.error().message();
  struct Case {
    const char* name;
    Strings restart;  // the container's restart policy
    std::string want;
  };
  // The container exits with 3, a failure, so on-failure:1 makes the engine start it exactly once
  // more and the line appears twice. Without a policy it appears once.
  const Case cases[] = {
      {"no restart policy", {}, "first run\n"},
      {"brought back once by the engine", {"--restart", "on-failure:1"}, "first run\nfirst run\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "zarnu-logs-once";
    (void)testutil::RunDocker(engine(), {"rm", "-f", name});
    Strings args = {"run", "-d", "--name", name};
    args.insert(args.end(), c.restart.begin(), c.restart.end());
    args.insert(args.end(), {kApp, "sh", "-c", "echo first run; sleep 2; exit 3"});
    docker(args);
    auto st = stack::New(*e, dir_, [](std::string_view) {});
    // The wait for another run is measured on this clock, so the minute named in the message does
    // not have to pass in real time. The time it has slept is compared with kRestartWait at the
    // end.
    base::FakeClock clock;
    st->Clock = &clock;
    std::mutex mu;
    std::ostringstream out;
    auto r =
        followLog(Context::Background(), *st, name, {.Follow = true}, prefixWriter(mu, out, ""));
    ASSERT_FALSE(r) << out.str();
    EXPECT_EQ(r.error().message(),
              name + " stopped (exited with code 3) and did not run again within 1m0s");
    EXPECT_EQ(out.str(), c.want);
    EXPECT_GE(clock.Slept(), kRestartWait);
    docker({"rm", "-f", name});
  }
}

TEST_F(Ops, RestartGoesInNameOrderAndStopsAtTheFirstFailure) {
  seed([](state::State& st) {
    st.Components.Redis = state::Redis{};
    // Ten workers are the fewest that give a name with two digits, which is what sets string order
    // apart from numeric order.
    st.Components.Worker = state::Worker{10};
  });
  up();
  std::string before1 = docker({"inspect", "--format", "{{.State.StartedAt}}", "zarnu-worker-1"});
  std::string before3 = docker({"inspect", "--format", "{{.State.StartedAt}}", "zarnu-worker-3"});
  // Worker 2 cannot start again: its command is gone.
  docker({"exec", "zarnu-worker-2", "rm", "/bin/sh"});

  // Worker 1 and worker 10 restart, worker 2 fails and the command stops there. What was already
  // done stays done and printed, and worker 3 keeps its old start time.
  Ran r = run({"restart", "worker"});
  EXPECT_EQ(r.exitStatus, 1);
  // Plain string order: zarnu-worker-10 comes before zarnu-worker-2.
  EXPECT_EQ(r.out, done("Restarted zarnu-worker-1") + done("Restarted zarnu-worker-10")) << r.out;
  EXPECT_TRUE(r.err.find("Restarting zarnu-worker-2") != std::string::npos) << r.err;
  EXPECT_NE(docker({"inspect", "--format", "{{.State.StartedAt}}", "zarnu-worker-1"}), before1);
  EXPECT_EQ(docker({"inspect", "--format", "{{.State.StartedAt}}", "zarnu-worker-3"}), before3);

  Ran app = run({"restart", "app"});
  EXPECT_EQ(app.exitStatus, 0) << app.err;
  EXPECT_EQ(app.out, done("Restarted zarnu-app"));
}

// The updater has no container in this mode, so restart goes to systemd over the bus. The last
// call that the fake received must be RestartUnit.
TEST_F(Ops, RestartUpdaterUnderSystemdRestartsItsUnit) {
  ZARNU_DBUS_OR_SKIP(bus);
  ZARNU_FAKE_SYSTEMD_OR_SKIP(systemd, *bus, testutil::FakeSystemdOptions{tmp_ / "runtime"});
  seed([](state::State& st) { st.Components.Updater = state::Updater{"systemd"}; });
  Ran r = run({"restart", "updater"}, {"DBUS_SYSTEM_BUS_ADDRESS=" + bus->Address()});
  EXPECT_EQ(r.exitStatus, 0) << r.err << systemd->Log();
  EXPECT_EQ(r.out, done("Restarted zarnu-updater.service"));
  EXPECT_EQ(systemd->Members().back(), "RestartUnit");

  // The unit's restart is a job whose outcome arrives after the call was accepted. Making only the
  // job fail shows that the command waits for the outcome and reports it.
  systemd->SetJobResult("failed");
  Ran failed = run({"restart", "updater"}, {"DBUS_SYSTEM_BUS_ADDRESS=" + bus->Address()});
  EXPECT_EQ(failed.exitStatus, 1);
  EXPECT_EQ(testutil::BlockMessage(failed.err),
            "Systemd: restarting zarnu-updater.service: the job ended failed; see its log with "
            "sudo journalctl -u zarnu-updater.service.");
}

// The updater under systemd: its row is healthy exactly when the unit is active, and it has no
// containers whose logs could be shown.
TEST_F(Ops, UpdaterUnderSystemdInStatusAndLogs) {
  ZARNU_DBUS_OR_SKIP(bus);
  ZARNU_FAKE_SYSTEMD_OR_SKIP(systemd, *bus, testutil::FakeSystemdOptions{tmp_ / "runtime"});
  seed([](state::State& st) { st.Components.Updater = state::Updater{"systemd"}; });
  const Strings onBus = {"DBUS_SYSTEM_BUS_ADDRESS=" + bus->Address()};
  auto updaterRow = [&](const Strings& env) {
    Ran r = run({"status"}, env);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    for (const auto& l : lines(r.out)) {
      // The blank after the name limits the match to the row whose first cell is exactly
      // "updater".
      if (l.starts_with("updater ")) return l;
    }
    ADD_FAILURE() << "no updater row in:\n" << r.out;
    // Reached only without such a row. The failure is already recorded, and the empty string makes
    // the caller's comparison fail as well.
    return std::string();
  };
  struct Case {
    const char* name;
    std::string activeState;
    Strings env;
    std::string want;
  } cases[] = {
      {"active", "active", onBus,
       "updater  ok           systemd unit zarnu-updater.service (active)"},
      {"failed", "failed", onBus,
       "updater  NOT HEALTHY  systemd unit zarnu-updater.service (failed)"},
      {"no bus",
       "active",
       {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (tmp_ / "none").string()},
       "updater  NOT HEALTHY  systemd unit zarnu-updater.service (unknown)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set for the "no bus" case too: the unit is active there, but the binary cannot ask, so the
    // row says "unknown" and counts as not healthy.
    systemd->SetActiveState(c.activeState);
    EXPECT_EQ(updaterRow(c.env), c.want);
  }

  // No container is found for the updater, and for this one name the command points to the journal
  // in place of the general message about missing containers.
  Ran logs = run({"logs", "updater"}, onBus);
  EXPECT_EQ(logs.exitStatus, 1);
  EXPECT_EQ(logs.err, testutil::ErrorBlock(
                          "The updater runs under systemd: journalctl -u zarnu-updater.service."));
}

}  // namespace
}  // namespace zarnu::cmd
