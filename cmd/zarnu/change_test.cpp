// Tests that drive the built zarnu binary against the test Docker Engine: apply, add and remove
// on an install folder of the test's own, named by a marker in a mount namespace, also when a
// signal interrupts them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>

#include "internal/aws/aws.h"
#include "internal/base/process.h"
#include "internal/base/text.h"
#include "internal/envfile/envfile.h"
#include "internal/secrets/secrets.h"
#include "internal/state/state.h"
#include "internal/testutil/binary_fixture.h"
#include "internal/testutil/cloudflare_fixture.h"
#include "internal/testutil/docker_fixture.h"
#include "internal/testutil/http_fixture.h"
#include "internal/testutil/install_fixture.h"
#include "internal/testutil/moto_fixture.h"
#include "internal/testutil/release_fixture.h"
#include "internal/testutil/testutil.h"
#include "internal/testutil/token_fixture.h"
#include "internal/ui/term.h"

namespace zarnu::cmd {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// A worker whose process dies at once, and one that dies two seconds after its start.
constexpr const char* kCrashingWorker = "zarnu-test/change-crash:1";
// Both images print "crashed" before they exit with code 1, and tests look for that word in the
// log part of an error message. The first image also serves as a broken app image further down.
constexpr const char* kLateCrashingWorker = "zarnu-test/change-crash-late:1";

using Ran = testutil::ZarnuRun;

// Fixture of every test here. The base supplies the install folder, the engine and the helpers
// that run the binary. This class adds the two crashing images and a view of the containers by
// age.
class Change : public testutil::InstallTest {
 protected:
  // A skip or a fatal failure in the base returns from the base's SetUp only, so it has to be
  // checked again here before anything is built on the engine.
  void SetUp() override {
    testutil::InstallTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The images are built once per test process. The result is static as well, because call_once
    // does not run the lambda again after it returned normally: when a build fails, later tests
    // still see that error instead of starting without their images.
    static std::once_flag built;
    static Result<std::string> crash = std::string();
    std::call_once(built, [&] {
      crash = testutil::BuildImage(
          engine(),
          {.name = kCrashingWorker, .changes = {R"(CMD ["sh","-c","echo crashed; exit 1"])"}});
      // Stops at the first failure, as the second build would overwrite its error in `crash`.
      if (!crash) return;
      crash = testutil::BuildImage(
          engine(), {.name = kLateCrashingWorker,
                     .changes = {R"(CMD ["sh","-c","sleep 2; echo crashed; exit 1"])"}});
    });
    // A fatal failure in SetUp keeps gtest from running the test body, so no test starts without
    // both images.
    ASSERT_TRUE(crash) << crash.error().message();
  }

  // The names of the running managed containers in the order they were created.
  Strings createdOrder() {
    // The creation time comes first in the pair, so sorting the pairs orders the containers by
    // that text. The name decides between equal times.
    std::vector<std::pair<std::string, std::string>> created;
    for (const auto& [name, _] : Containers()) {
      created.emplace_back(Docker({"inspect", "--format", "{{.Created}}", name}), name);
    }
    std::sort(created.begin(), created.end());
    Strings names;
    for (const auto& [_, name] : created) names.push_back(name);
    return names;
  }
};

// The success line as the terminal gets it: the tick and its space are green, the text is plain.
// The line feed is part of it, so ends_with(done(...)) also proves that nothing is printed
// afterwards.
std::string done(const std::string& text) { return ui::Green("✓ ") + text + "\n"; }

// Seeds a stack as records alone, lets apply create it, and then checks that a second apply finds
// nothing to do and touches neither containers nor files.
TEST_F(Change, ApplyCreatesTheStackInCatalogOrderAndThenMatches) {
  // Setting the component in the state skips `add sqld`, the command that would write these keys,
  // so the test has to put a usable pair into .env itself.
  auto auth = secrets::NewSqldAuth();
  ASSERT_TRUE(auth);
  Seed(
      [](state::State& st) {
        st.Components.Sqld = state::Sqld{};
        st.Components.Redis = state::Redis{};
        // Two replicas, which become zarnu-worker-1 and zarnu-worker-2 in the plan below.
        st.Components.Worker = state::Worker{2};
      },
      "SQLD_ADMIN_KEY=admin\nSQLD_AUTH_JWT_KEY=" + auth->key + "\n");

  Ran first = Run({"apply", "--yes"});
  ASSERT_EQ(first.exitStatus, 0) << first.out << first.err;
  const std::string plan =
      "  + create   zarnu-sqld\n"
      "  + create   zarnu-redis\n"
      "  + create   zarnu-app\n"
      "  + create   zarnu-worker-1\n"
      "  + create   zarnu-worker-2\n"
      "  > run preflight\n";
  // The plan is compared as a prefix because progress lines follow it. Its order is checked again
  // on the real containers through createdOrder().
  EXPECT_TRUE(first.out.starts_with(plan)) << first.out;
  EXPECT_TRUE(first.out.ends_with(done("Applied"))) << first.out;
  // Progress comes as faint lines indented by two.
  EXPECT_NE(first.out.find(ui::FaintText("  running preflight")), std::string::npos) << first.out;
  EXPECT_EQ(createdOrder(), (Strings{"zarnu-sqld", "zarnu-redis", "zarnu-app", "zarnu-worker-1",
                                     "zarnu-worker-2"}));
  auto before = Containers();
  // The mapped value is the container's id and its state with a space between, so the suffix is
  // enough to test for a running container.
  for (const auto& [name, idState] : before) {
    EXPECT_TRUE(idState.ends_with(" running")) << name << " " << idState;
  }
  std::string json = Read("zarnu.json"), dotenv = Read(".env");

  // Run without --yes on purpose: when the plan is empty there is nothing to confirm, so the
  // command succeeds without a terminal.
  Ran again = Run({"apply"});
  EXPECT_EQ(again.exitStatus, 0) << again.err;
  EXPECT_EQ(again.out, done("Everything matches zarnu.json"));
  EXPECT_EQ(again.err, "");
  // The values hold ids, so equality means the very same containers, not new ones under the old
  // names.
  EXPECT_EQ(Containers(), before);
  EXPECT_EQ(Read("zarnu.json"), json);
  EXPECT_EQ(Read(".env"), dotenv);
}

// The plan goes to stdout and the unanswered question to stderr as an error block. The exit status
// is 1, and neither containers nor files change.
TEST_F(Change, ApplyWithoutATerminalAsksForYes) {
  Seed(nullptr, "# nothing yet\n");
  std::string json = Read("zarnu.json"), dotenv = Read(".env");
  Ran r = Run({"apply"});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.out, "  + create   zarnu-app\n  > run preflight\n");
  EXPECT_EQ(r.err,
            "\n   ERROR \n\n  Apply these changes? Pass --yes to go ahead without a terminal.\n\n");
  EXPECT_TRUE(Containers().empty());
  EXPECT_EQ(Read("zarnu.json"), json);
  EXPECT_EQ(Read(".env"), dotenv);
}

// Covers three effects of one add: the needed redis comes along, the runner keys in .env are
// overwritten, and the preflight is told which keys were forced. A refused removal of redis
// follows on the same install.
TEST_F(Change, AddWorkerBringsRedisAndForcesTheRunnerKeys) {
  // The test app's preflight compares the forced keys it receives with this list and fails on a
  // difference; AFailedApplyKeepsTheRecordsForApply shows its message. The driver is seeded as
  // "internal", so the check for "bullmq" below proves that an existing value is replaced.
  Seed(nullptr,
       "ZARNU_TEST_WANT_FORCED=ZARNU_WORKFLOW_RUNNER_DRIVER,ZARNU_WORKFLOW_REDIS_URL\n"
       "ZARNU_WORKFLOW_RUNNER_DRIVER=internal\n");
  Ran add = Run({"add", "worker", "--yes", "--replicas", "2"});
  ASSERT_EQ(add.exitStatus, 0) << add.out << add.err;
  EXPECT_TRUE(add.out.starts_with(
      ui::Yellow("! ") +
      "This stores the whole workflow runner section from .env, so runner settings changed on the "
      "dashboard (cadence, budget, batch size, concurrency, retention) go back to their .env "
      "values or defaults.\n"))
      << add.out;
  // Unlike apply, add ends its stdout with the plan: no "Applied" line comes after it.
  EXPECT_TRUE(
      add.out.ends_with("Added redis, which worker needs\n"
                        "  + create   zarnu-redis\n"
                        "  + create   zarnu-app\n"
                        "  + create   zarnu-worker-1\n"
                        "  + create   zarnu-worker-2\n"
                        "  > run preflight\n"))
      << add.out;
  state::State st = LoadState();
  EXPECT_TRUE(st.Components.Redis);
  EXPECT_EQ(st.Components.Worker, state::Worker{2});
  EXPECT_EQ(Env().Value("ZARNU_WORKFLOW_RUNNER_DRIVER"), "bullmq");
  EXPECT_EQ(Env().Value("ZARNU_WORKFLOW_REDIS_URL"), "redis://redis:6379");
  EXPECT_EQ(createdOrder(),
            (Strings{"zarnu-redis", "zarnu-app", "zarnu-worker-1", "zarnu-worker-2"}));
  // The cache is a server that answers.
  EXPECT_NE(Docker({"exec", "zarnu-redis", "sh", "-c",
                    "printf 'PING\\r\\nQUIT\\r\\n' | nc 127.0.0.1 6379"})
                .find("+PONG"),
            std::string::npos);

  // Taken after the successful add, so that the refused removal can be compared with containers,
  // state and .env alike.
  auto before = Containers();
  std::string json = Read("zarnu.json"), dotenv = Read(".env");
  // With --purge, a removal that went ahead would also delete the volume. The volume check at the
  // end therefore shows that the refusal comes before any of that work.
  Ran refused = Run({"remove", "redis", "--yes", "--purge"});
  EXPECT_EQ(refused.exitStatus, 1);
  EXPECT_EQ(refused.err,
            "\n   ERROR \n\n  The workers use redis; run zarnu remove worker first.\n\n");
  EXPECT_EQ(Read("zarnu.json"), json);
  EXPECT_EQ(Read(".env"), dotenv);
  EXPECT_EQ(Containers(), before);
  // The engine's name filter matches parts of names, so the exact comparison also shows that no
  // second volume carries this name in its own.
  EXPECT_EQ(Docker({"volume", "ls", "-q", "--filter", "name=zarnu-redis"}), "zarnu-redis");
}

// The records are written before the preflight runs and are not rolled back when it refuses. That
// is what lets a plain apply finish the change later.
TEST_F(Change, AFailedApplyKeepsTheRecordsForApply) {
  // The preflight refuses: the change's records are written all the same.
  Seed(nullptr, "ZARNU_TEST_WANT_FORCED=something-else\n");
  Ran add = Run({"add", "worker", "--yes"});
  EXPECT_EQ(add.exitStatus, 1);
  EXPECT_NE(testutil::BlockMessage(add.err).find(
                "forced [ZARNU_WORKFLOW_RUNNER_DRIVER,ZARNU_WORKFLOW_REDIS_URL], "
                "want [something-else]"),
            std::string::npos)
      << add.err;
  // The plan lines that close a successful add are absent here: stdout stops at the note about
  // redis.
  EXPECT_TRUE(add.out.ends_with("Added redis, which worker needs\n")) << add.out;
  // Without --replicas, add records one worker.
  EXPECT_EQ(LoadState().Components.Worker, state::Worker{1});
  EXPECT_EQ(Env().Value("ZARNU_WORKFLOW_RUNNER_DRIVER"), "bullmq");

  // Once the cause is fixed, apply finishes the job from the records.
  auto dotenv = Env();
  // The demand "something-else" can be met by no list of forced keys, so it is taken out of .env.
  // The recorded change stays as the failed add left it.
  dotenv.Unset("ZARNU_TEST_WANT_FORCED");
  ASSERT_TRUE(dotenv.Write(dir_ / ".env"));
  // This command names neither worker nor redis. Both containers checked below can come only from
  // the records.
  Ran apply = Run({"apply", "--yes"});
  ASSERT_EQ(apply.exitStatus, 0) << apply.out << apply.err;
  EXPECT_TRUE(apply.out.ends_with(done("Applied"))) << apply.out;
  auto now = Containers();
  EXPECT_EQ(now.count("zarnu-worker-1"), 1u);
  EXPECT_EQ(now.count("zarnu-redis"), 1u);
}

// Interrupted once its records are written, a change ends with the driver's remedy, and the
// remedy finishes it.
TEST_F(Change, AnInterruptedChangeNamesApplyWhichFinishesIt) {
  Seed();
  // The last argument pairs a progress text with the signal to send once that text appears. Redis
  // is created before the workers, so the interrupt arrives when the records are written but the
  // stack is not complete.
  Ran add = Start({"add", "worker", "--yes"}, {}, {{"creating zarnu-redis", SIGINT}}).get();
  CheckRecords();
  EXPECT_EQ(add.signalled, 1u) << add.out << add.err;
  // 130 is the shell's convention for an end by signal: 128 plus 2, the number of SIGINT.
  EXPECT_EQ(add.exitStatus, 130) << add.out << add.err;
  EXPECT_EQ(testutil::BlockMessage(add.err), "Stopped by SIGINT; the change is saved in " +
                                                 dir_.string() +
                                                 ": run sudo zarnu apply to finish it.");
  EXPECT_EQ(LoadState().Components.Worker, state::Worker{1});
  // The change stopped at redis, so the worker that comes later in the order cannot exist yet.
  EXPECT_EQ(Containers().count("zarnu-worker-1"), 0u);

  Ran apply = Run({"apply", "--yes"});
  ASSERT_EQ(apply.exitStatus, 0) << apply.out << apply.err;
  EXPECT_EQ(Containers().count("zarnu-worker-1"), 1u);
  EXPECT_EQ(Containers().count("zarnu-redis"), 1u);
}

// The list of forced keys has to outlive the command that forced them. Here add fails before its
// preflight could use the list, so it travels to the next apply in the file forced-keys.
TEST_F(Change, ForcedKeysOfAChangeThatFailedBeforeItsPreflightReachTheNextApply) {
  Seed(nullptr, "ZARNU_TEST_WANT_FORCED=ZARNU_WORKFLOW_RUNNER_DRIVER,ZARNU_WORKFLOW_REDIS_URL\n");
  // A name taken by a container of someone else's: the stack step fails before the preflight.
  Docker({"create", "--name", "zarnu-redis", images_.app});
  Ran add = Run({"add", "worker", "--yes"});
  EXPECT_EQ(add.exitStatus, 1);
  std::string message = testutil::BlockMessage(add.err);
  // Only the two ends of the message are compared, since the engine's own words about the name
  // conflict stand between them.
  EXPECT_TRUE(message.starts_with("Creating zarnu-redis: ")) << add.err;
  EXPECT_TRUE(message.ends_with("; the change is saved in " + dir_.string() +
                                ": run sudo zarnu apply to finish it."))
      << add.err;
  // One key to a line, in the order in which the preflight expects them.
  EXPECT_EQ(Read("forced-keys"), "ZARNU_WORKFLOW_RUNNER_DRIVER\nZARNU_WORKFLOW_REDIS_URL\n");

  // The preflight fails unless it is handed both keys.
  Docker({"rm", "zarnu-redis"});
  // The foreign container is gone, so the stack step gets through and the preflight runs. It
  // passes only with both keys, which shows that apply read them from the file.
  Ran apply = Run({"apply", "--yes"});
  ASSERT_EQ(apply.exitStatus, 0) << apply.out << apply.err;
  EXPECT_NE(apply.out.find("  > run preflight\n"), std::string::npos) << apply.out;
  // The file goes once a preflight has passed. If it stayed, each later apply would plan another
  // preflight.
  EXPECT_FALSE(fs::exists(dir_ / "forced-keys"));

  // Keys still waiting are reason enough for an apply that would change nothing else.
  testutil::WriteTestFile(dir_ / "forced-keys",
                          "ZARNU_WORKFLOW_RUNNER_DRIVER\nZARNU_WORKFLOW_REDIS_URL\n");
  auto before = Containers();
  Ran again = Run({"apply", "--yes"});
  ASSERT_EQ(again.exitStatus, 0) << again.out << again.err;
  // No container line stands before the preflight, so the waiting keys alone made up the plan. The
  // unchanged container ids below confirm it.
  EXPECT_TRUE(again.out.starts_with("  > run preflight\n")) << again.out;
  EXPECT_FALSE(fs::exists(dir_ / "forced-keys"));
  EXPECT_EQ(Containers(), before);
  // With the file consumed there is no work left, and apply needs no --yes again.
  Ran matches = Run({"apply"});
  EXPECT_EQ(matches.out, done("Everything matches zarnu.json"));
}

// A worker that dies at once, or soon after its start (within the settle time), is no success.
TEST_F(Change, AWorkerThatDiesAtOnceFailsTheChange) {
  for (const char* image : {kCrashingWorker, kLateCrashingWorker}) {
    SCOPED_TRACE(image);
    // The first round leaves a failed worker and its record behind. Engine and zarnu.json are both
    // cleared, so that the second image is tried by an add of its own and not by one that finds
    // the worker already recorded.
    ASSERT_TRUE(testutil::ResetDocker(engine()));
    fs::remove(dir_ / "zarnu.json");
    // The broken image is set in the state before the add, because the command has no flag here
    // that names an image.
    Seed([&](state::State& st) { st.App.Images.Worker = image; }, "");
    Ran add = Run({"add", "worker", "--yes"});
    EXPECT_EQ(add.exitStatus, 1) << add.out << add.err;
    std::string message = testutil::BlockMessage(add.err);
    // Which message comes depends on when the wait looks: the engine restarts the worker, so it
    // can be seen as exited or still be restarting when the minute is over. Both are correct
    // results.
    EXPECT_TRUE(message.starts_with("zarnu-worker-1 was not healthy within 1m0s (restarting): ") ||
                message.starts_with("zarnu-worker-1 exited with code 1: "))
        << add.err;
    // This word is the container's own output, so the message has to carry the log and not just
    // the exit code.
    EXPECT_NE(message.find("crashed"), std::string::npos) << add.err;
    EXPECT_TRUE(message.ends_with(": run sudo zarnu apply to finish it.")) << add.err;
  }
}

// Whether the app answers its readiness path on the loopback port.
bool answers(int port) {
  // curl drops the body and prints the status code alone. It does not follow redirects, so a 302
  // counts as no answer, as do a refused connection and a reply that takes more than five seconds.
  base::Command c;
  c.argv = {"curl",       "-s", "-o",
            "/dev/null",  "-w", "%{http_code}",
            "--max-time", "5",  "http://127.0.0.1:" + std::to_string(port) + "/api/readyz"};
  auto out = base::Run(Context::Background(), c);
  return out && base::TrimSpace(*out) == "200";
}

// A new app that cannot run ends apply, config set and add with the old app put back: it runs
// (the same container) and answers, nothing temporary is left, and the message says so.
TEST_F(Change, AReplacementThatCannotRunLeavesTheOldAppServing) {
  // This image answers the readiness path properly, but its health command is `false`. It shows
  // that the engine's health verdict decides and not an HTTP answer. One failed probe, a second
  // after the start, makes it unhealthy. The shell is process 1 and would ignore TERM without the
  // trap, so stopping the container would last until the engine kills it.
  constexpr const char* kUnhealthy = "zarnu-test/change-unhealthy:1";
  auto built = testutil::BuildImage(
      engine(),
      {.name = kUnhealthy,
       .files = {{"/www/api/readyz", "ready\n"}},
       .changes = {R"(CMD ["sh","-c","trap 'exit 0' TERM; httpd -f -p 3000 -h /www & wait"])",
                   "HEALTHCHECK --interval=1s --retries=1 CMD false"}});
  ASSERT_TRUE(built) << built.error().message();
  // This test needs an app that answers over HTTP, so it replaces the default app image with the
  // serving one.
  Seed([&](state::State& st) { st.App.Images.App = images_.servingApp; });
  Ran first = Run({"apply", "--yes"});
  ASSERT_EQ(first.exitStatus, 0) << first.out << first.err;
  ASSERT_TRUE(answers(port_));
  // The id is kept to show later that the old container itself came back, not a new one made from
  // the same settings.
  const std::string app = Docker({"inspect", "--format", "{{.Id}}", "zarnu-app"});
  // Every round below starts from these two texts.
  const std::string stateFile = Read("zarnu.json"), dotenv = Read(".env");

  // A port that another process holds.
  auto held = testutil::FreePort();
  ASSERT_TRUE(held) << held.error().message();
  // The socket is closed on exec, so the zarnu processes started below do not inherit it. The port
  // is then held by this test alone, until the close at the end.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(*held));
  // Loopback is the address where answers() reaches the app, so the listener stands in the way of
  // exactly that publication.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);

  struct Failure {
    std::string name;
    std::function<void(state::State&)> change;
    std::string cause;  // in the message, as the error block shows it
    bool slow = false;  // a wait of its full minute: once, not for every command
  };
  // The causes strike at different stages: a container that starts and dies, one that cannot start
  // because of its port, and one that runs but never gets healthy.
  const std::vector<Failure> failures = {
      // The engine restarts it, so that the wait sees it exited or gives up on it restarting;
      // either way the message carries its log.
      {"a new app image that dies at once",
       [](state::State& st) { st.App.Images.App = kCrashingWorker; }, ": crashed"},
      {"an app port taken", [&](state::State& st) { st.AppPort = *held; }, "Starting zarnu-app: "},
      {"a health check that never passes", [](state::State& st) { st.App.Images.App = kUnhealthy; },
       "zarnu-app was not healthy within 1m0s (unhealthy)", true},
  };
  // Numbers the config set runs. The three failures set ZARNU_TEST_NOTE to 1, 2 and 3, and each
  // value is a real change against the restored .env.
  int note = 0;
  const std::vector<Strings> commands = {
      {"apply", "--yes"}, {"config", "set", "ZARNU_TEST_NOTE="}, {"add", "worker", "--yes"}};
  for (const auto& f : failures) {
    // The arguments are copied for each round, because the number is appended to one of them
    // below.
    for (Strings args : commands) {
      // The slow failure runs with config set alone. That makes seven rounds: two quick failures
      // with three commands each, and one slow round.
      if (f.slow && args[0] != "config") continue;
      SCOPED_TRACE(f.name + ", " + args[0]);
      // The install as the first apply left it, with the change that cannot run on record.
      testutil::WriteTestFile(dir_ / "zarnu.json", stateFile);
      testutil::WriteTestFile(dir_ / ".env", dotenv);
      // Work or keys left waiting by the round before would add steps of their own to this round's
      // plan.
      fs::remove(dir_ / "pending-work");
      fs::remove(dir_ / "forced-keys");
      // The broken setting is written straight into the state, so config set and add meet it as a
      // change already on record, next to the one they were asked for.
      ASSERT_TRUE(state::Update(Context::Background(), dir_, [&](state::State& st) -> Result<void> {
        f.change(st);
        return Ok();
      }));
      if (args[0] == "config") args[2] += std::to_string(++note);
      Ran r = Run(args);
      EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
      const std::string message = testutil::BlockMessage(r.err);
      EXPECT_NE(message.find(f.cause), std::string::npos) << r.err;
      EXPECT_NE(message.find("; the old zarnu-app runs again"), std::string::npos) << r.err;
      for (const auto& [name, _] : Containers()) {
        // While the app is replaced, containers with these suffixes can exist beside it. After the
        // old app is put back, neither may be left.
        EXPECT_EQ(name.find(".next"), std::string::npos) << name;
        EXPECT_EQ(name.find(".prev"), std::string::npos) << name;
      }
      // Id and status are compared in one text: the same container as after the first apply, and
      // running.
      EXPECT_EQ(Docker({"inspect", "--format", "{{.Id}} {{.State.Status}}", "zarnu-app"}),
                app + " running");
      EXPECT_TRUE(answers(port_));
    }
  }
  ::close(listener);
}

// An apply that had to wait for the lock says what it waits for, and plans only once it holds the
// lock: for the state the other command left, not the one before the wait.
TEST_F(Change, ApplyThatWaitsForTheLockPlansWhatItFinds) {
  // The waiting message is built from this record: the upgrade kind and toVersion 3.5.0 become "an
  // upgrade to 3.5.0".
  Seed([](state::State& st) {
    st.Updater.Last =
        R"({"id":"0123456789abcdef","kind":"UPGRADE_KIND_UPGRADE","toVersion":"3.5.0",)"
        R"("state":"UPGRADE_STATE_RUNNING","startedAt":"2026-12-01T10:00:00Z"})";
  });
  // The test process itself plays the other command by holding the lock.
  auto lock = state::Acquire(Context::Background(), dir_);
  ASSERT_TRUE(lock) << lock.error().message();
  auto apply = Start({"apply", "--yes"});
  // A timeout is the wanted result: after three seconds apply has still not ended.
  EXPECT_EQ(apply.wait_for(std::chrono::seconds(3)), std::future_status::timeout);
  // What the upgrade leaves: Redis on as well, and its record done.
  auto written = lock->Update([](state::State& st) -> Result<void> {
    st.Components.Redis = state::Redis{};
    // The field holds JSON text, so a cleared record is the text "null" and not an empty string.
    st.Updater.Last = "null";
    return Ok();
  });
  ASSERT_TRUE(written) << written.error().message();
  // Released only after the new state is written, so apply cannot find the old one when it gets
  // the lock.
  lock->Release();

  Ran r = apply.get();
  ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
  // Redis was not in the state when apply was started. Its line in the plan proves that the state
  // was read after the wait.
  EXPECT_TRUE(
      r.out.starts_with(ui::FaintText("  waiting for another zarnu command to finish: an upgrade "
                                      "to 3.5.0") +
                        "\n  + create   zarnu-redis\n  + create   zarnu-app\n  > run preflight\n"))
      << r.out;
  EXPECT_TRUE(r.out.ends_with(done("Applied"))) << r.out;
  EXPECT_EQ(Containers().count("zarnu-redis"), 1u);
}

// Records that no change can work with, and a change that asks too much, are refused before
// anything is written, naming the file and the field, or the bound.
TEST_F(Change, RefusalsBeforeAnythingIsWritten) {
  // One refusal: how to spoil the records, the command to run, and the message to expect. An empty
  // `want` marks the parse error, whose text holds a position and is compared by its ends.
  struct Case {
    const char* name;
    std::function<void(state::State&)> components;
    std::string env;
    std::string tail;  // appended to zarnu.json
    Strings args;
    std::string want;
  };
  // The length is given because a plain literal would end at its first byte: one NUL and the 14
  // characters of the object make 15. The text before the NUL is a complete zarnu.json, so a
  // reader that stopped at the NUL would not notice the rest.
  const std::string nulTail("\0{\"appPort\": 1}", 15);
  const Case cases[] = {
      {"a NUL in a .env value",
       nullptr,
       std::string("A=1\nSECRET=s3cr\0et\n", 19),
       "",
       {"add", "redis", "--yes"},
       (dir_ / ".env").string() + ": the value of SECRET holds a NUL byte."},
      {"a NUL and more after zarnu.json", nullptr, "", nulTail, {"add", "redis", "--yes"}, ""},
      {"an app port out of range",
       [](state::State& st) { st.AppPort = 70000; },
       "",
       "",
       {"add", "redis", "--yes"},
       "zarnu.json: appPort 70000 is not a port from 1 to 65535; correct it in " +
           (dir_ / "zarnu.json").string() + "."},
      {"the same for apply",
       [](state::State& st) { st.AppPort = 70000; },
       "",
       "",
       {"apply", "--yes"},
       "zarnu.json: appPort 70000 is not a port from 1 to 65535; correct it in " +
           (dir_ / "zarnu.json").string() + "."},
      {"too many workers",
       nullptr,
       "",
       "",
       {"add", "worker", "--yes", "--replicas", "1000000"},
       "--replicas 1000000 is more than 100, the most worker containers one install runs."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts in an empty folder, since the spoiled records of the case before would be
    // refused for their own reason.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    Seed(c.components, c.env);
    if (!c.tail.empty()) {
      testutil::WriteTestFile(dir_ / "zarnu.json", Read("zarnu.json") + c.tail);
      ::chmod((dir_ / "zarnu.json").c_str(), 0600);
    }
    // Read after the tail was appended, so the comparison below covers the spoiled file byte for
    // byte.
    const std::string json = Read("zarnu.json"), dotenv = Read(".env");
    Ran r = Run(c.args);
    EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
    std::string message = testutil::BlockMessage(r.err);
    if (c.want.empty()) {
      EXPECT_TRUE(message.starts_with("zarnu.json: parse error at line ")) << r.err;
      EXPECT_TRUE(message.ends_with(": unexpected NUL byte.")) << r.err;
    } else {
      EXPECT_EQ(message, c.want) << r.err;
    }
    // "s3cr" is the part of the secret before its NUL. The message may name the key but must not
    // print this piece of the value.
    EXPECT_EQ(r.err.find("s3cr"), std::string::npos) << "the value shows: " << r.err;
    EXPECT_EQ(Read("zarnu.json"), json);
    EXPECT_EQ(Read(".env"), dotenv);
    EXPECT_FALSE(fs::exists(dir_ / "forced-keys"));
    EXPECT_TRUE(Containers().empty());
  }
}

// Engines that cannot be reached, or that never finish an answer, end the command with the
// error block.
TEST_F(Change, AnEngineThatCannotAnswerEndsWithTheErrorBlock) {
  Seed(nullptr, "");
  testutil::HTTPFixture hostile;
  hostile.Handle("", "/", [](const auto&) {
    // A raw answer writes its own bytes. "100 Continue" announces that the real answer is still to
    // come, so a client without a limit would read on for ever. The loop ends when a send fails,
    // which happens once the client has hung up.
    return testutil::HTTPFixture::Response{.raw = [](const auto& send) {
      while (send("HTTP/1.1 100 Continue\r\n\r\n")) {
      }
    }};
  });
  // A Unix socket address holds a path of about a hundred bytes, 108 on Linux. The file name of
  // 200 characters alone exceeds that.
  const std::string longSocket = (tmp_ / std::string(200, 's')).string();
  struct Case {
    const char* name;
    std::string host;
    std::string want;  // a part of the message
  };
  const Case cases[] = {
      {"a socket path too long for an address", "unix://" + longSocket, "File name too long"},
      {"endless interim answers", "tcp://" + hostile.Address(),
       "more than 5 interim (1xx) answers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Calls the runner directly to pass another DOCKER_HOST. The limit of 60 seconds turns a
    // command that hangs into a failed test.
    Ran r = testutil::RunZarnu({.args = {"apply", "--yes"},
                                .env = {"DOCKER_HOST=" + c.host},
                                .installDir = dir_,
                                .timeout = std::chrono::seconds(60)});
    EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
    EXPECT_TRUE(r.err.starts_with("\n   ERROR \n\n")) << r.err;
    EXPECT_NE(testutil::BlockMessage(r.err).find(c.want), std::string::npos) << r.err;
  }
}

// Follows sqld through a first add, a repeated one and a refused removal. The keys it creates have
// to stay the same, because the running server and the stored token depend on them.
TEST_F(Change, AddSqldWritesItsKeysOnceAndRefusesRemovalWhileUsed) {
  Seed(nullptr, "# the app\nBETTER_AUTH_URL=http://localhost:3000\n");
  Ran add = Run({"add", "sqld", "--yes"});
  ASSERT_EQ(add.exitStatus, 0) << add.out << add.err;
  EXPECT_TRUE(
      add.out.ends_with("  + create   zarnu-sqld\n  + create   zarnu-app\n"
                        "  > run preflight\n"))
      << add.out;
  envfile::File e = Env();
  // The key that was there stays first and the new ones follow in the order they are written, so
  // this comparison also pins the layout of .env.
  EXPECT_EQ(e.Keys(), (Strings{"BETTER_AUTH_URL", "SQLD_ADMIN_KEY", "SQLD_AUTH_JWT_KEY",
                               "DATABASE_AUTH_TOKEN", "MASTRA_DATABASE_AUTH_TOKEN",
                               "ZARNU_DB_DRIVER", "DATABASE_URL", "MASTRA_DATABASE_URL"}));
  EXPECT_TRUE(Read(".env").starts_with("# the app\n"));
  // Checks the signature and not just that the fields are filled: the token has to verify with the
  // key that the server gets.
  EXPECT_TRUE(
      testutil::VerifiesToken(e.Value("SQLD_AUTH_JWT_KEY"), e.Value("DATABASE_AUTH_TOKEN")));
  EXPECT_EQ(e.Value("MASTRA_DATABASE_AUTH_TOKEN"), e.Value("DATABASE_AUTH_TOKEN"));
  // Both databases live on one server and port. The host name tells them apart.
  EXPECT_EQ(e.Value("DATABASE_URL"), "http://app.sqld:8080");
  EXPECT_EQ(e.Value("MASTRA_DATABASE_URL"), "http://mastra.sqld:8080");
  EXPECT_EQ(e.Value("ZARNU_DB_DRIVER"), "sqld");
  EXPECT_TRUE(LoadState().Components.Sqld);
  // The server runs with the key that signed the token.
  EXPECT_EQ(Docker({"inspect", "--format", "{{.State.Health.Status}}", "zarnu-sqld"}), "healthy");
  std::string envs = Docker({"inspect", "--format", "{{json .Config.Env}}", "zarnu-sqld"});
  EXPECT_NE(envs.find("SQLD_AUTH_JWT_KEY=" + e.Value("SQLD_AUTH_JWT_KEY")), std::string::npos);

  std::string dotenv = Read(".env");
  // A second add must keep the pair. If it made a new signing key, the token already in use would
  // no longer verify.
  Ran again = Run({"add", "sqld", "--yes"});
  ASSERT_EQ(again.exitStatus, 0) << again.out << again.err;
  EXPECT_EQ(Read(".env"), dotenv);

  std::string json = Read("zarnu.json");
  auto before = Containers();
  // The two database addresses in .env still point at sqld, so the removal is refused and the
  // message names both keys.
  Ran refused = Run({"remove", "sqld", "--yes"});
  EXPECT_EQ(refused.exitStatus, 1);
  EXPECT_EQ(testutil::BlockMessage(refused.err),
            "Sqld is in use by DATABASE_URL, MASTRA_DATABASE_URL; move the app's databases with "
            "sudo zarnu db move, or point them at another database first.");
  EXPECT_EQ(Read(".env"), dotenv);
  EXPECT_EQ(Read("zarnu.json"), json);
  EXPECT_EQ(Containers(), before);
}

// Two commands that change different parts of the same records wait for one lock. Whichever comes
// second has to read what the first wrote, or its own write would drop the other's component.
TEST_F(Change, SecondProcessWaitsAndNoChangeIsLost) {
  Seed(nullptr, "");
  std::string json = Read("zarnu.json");
  auto lock = state::Acquire(Context::Background(), dir_);
  ASSERT_TRUE(lock) << lock.error().message();
  auto redis = Start({"add", "redis", "--yes"});
  auto sqld = Start({"add", "sqld", "--yes"});
  // Both wait for the lock: nothing is written meanwhile.
  EXPECT_EQ(redis.wait_for(std::chrono::seconds(2)), std::future_status::timeout);
  // Zero seconds is enough here: this process has already had the two seconds spent waiting for
  // the other one.
  EXPECT_EQ(sqld.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_EQ(Read("zarnu.json"), json);
  EXPECT_EQ(Read(".env"), "");
  lock->Release();

  // The order in which the two get the lock is open, so the test checks the sum of both changes
  // and no sequence.
  Ran r = redis.get(), s = sqld.get();
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
  EXPECT_EQ(s.exitStatus, 0) << s.out << s.err;
  CheckRecords();
  state::State st = LoadState();
  EXPECT_TRUE(st.Components.Redis);
  EXPECT_TRUE(st.Components.Sqld);
  EXPECT_EQ(Env().Value("DATABASE_URL"), "http://app.sqld:8080");
  auto now = Containers();
  EXPECT_EQ(now.count("zarnu-sqld"), 1u);
  EXPECT_EQ(now.count("zarnu-redis"), 1u);
}

// Goes through the whole life of the store: an add that cannot finish, an apply that makes the
// bucket, repeated adds, refusals, and the removal with its data.
TEST_F(Change, AddObjstoreMakesTheBucketOnceTheStoreAnswers) {
  if (!testutil::MotoAvailable()) {
    // A developer's machine may lack moto and skip the test. In CI that would hide the gap, so
    // there it is a failure.
    if (testutil::InCI()) FAIL() << "moto is missing: python3 cannot import moto";
    GTEST_SKIP() << "moto is missing: python3 cannot import moto";
  }
  Seed(nullptr, "BETTER_AUTH_URL=http://localhost:3000\n");

  // Nothing answers S3 in the store yet: the records stay for the next run.
  Ran early = Run({"add", "objstore", "--yes"});
  EXPECT_EQ(early.exitStatus, 1);
  EXPECT_TRUE(
      testutil::BlockMessage(early.err).starts_with("Creating the bucket drive on objstore: "))
      << early.err;
  // The lambda lets a failed read be reported while the test goes on with an empty file, instead
  // of dereferencing an error.
  envfile::File keys = [&] {
    auto f = envfile::Read(dir_ / "env" / "objstore.env");
    EXPECT_TRUE(f) << f.error().message();
    return f ? *f : envfile::File{};
  }();
  const std::string access = keys.Value("RUSTFS_ACCESS_KEY");
  const std::string secret = keys.Value("RUSTFS_SECRET_KEY");
  EXPECT_EQ(access.size(), 20u);
  EXPECT_EQ(access.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(secret.size(), 40u);
  // Parsing with exceptions off gives a discarded value for broken JSON. The next assertion then
  // fails with the text instead of the test ending in an exception.
  auto servers = nlohmann::json::parse(Env().Value("ZARNU_S3_SERVERS"), nullptr, false);
  ASSERT_TRUE(servers.is_array() && servers.size() == 1u) << Env().Value("ZARNU_S3_SERVERS");
  EXPECT_EQ(servers[0]["id"], "zarnu-objstore");
  EXPECT_EQ(servers[0]["endpoint"], "http://objstore:9000");
  EXPECT_EQ(servers[0]["transfer"], "relay");
  // EXPECT_TRUE reports just the expression when it fails, whereas EXPECT_EQ would print both
  // keys.
  EXPECT_TRUE(servers[0]["accessKeyId"] == access);
  EXPECT_TRUE(servers[0]["secretAccessKey"] == secret);
  EXPECT_EQ(LoadState().Components.Objstore, state::Objstore{});
  // Holds the store's container id from the failed add, for comparison with later runs.
  auto before = Containers();
  ASSERT_EQ(before.count("zarnu-objstore"), 1u);

  // The bucket is work that apply finishes: it says so, and without the store it fails with the
  // store's error alone.
  EXPECT_TRUE(testutil::BlockMessage(early.err).ends_with(": run sudo zarnu apply to finish it."))
      << early.err;
  Ran asks = Run({"apply"});
  EXPECT_EQ(asks.exitStatus, 1);
  // The containers already match, so the bucket is the entire plan.
  EXPECT_EQ(asks.out, "  > create the bucket drive on objstore\n");
  Ran still = Run({"apply", "--yes"});
  EXPECT_EQ(still.exitStatus, 1);
  EXPECT_TRUE(
      testutil::BlockMessage(still.err).starts_with("Creating the bucket drive on objstore: "))
      << still.err;
  // The other commands tell the user to run apply. When apply itself fails, that advice would
  // point back to the same command.
  EXPECT_EQ(still.err.find("to finish it"), std::string::npos) << still.err;
  EXPECT_FALSE(still.out.ends_with(done("Applied"))) << still.out;

  {
    // From here to the end of the block an S3 server answers in the store. Everything that needs
    // the bucket happens while this object lives.
    auto moto = testutil::MotoInStore(engine());
    ASSERT_TRUE(moto) << moto.error().message();
    // apply makes the bucket, and only then reports success.
    Ran apply = Run({"apply", "--yes"});
    ASSERT_EQ(apply.exitStatus, 0) << apply.out << apply.err << (*moto)->Log();
    EXPECT_EQ(apply.out, "  > create the bucket drive on objstore\n" + done("Applied"));
    // The remembered bucket work is dropped once it is done, which is why the next apply reports
    // that everything matches.
    EXPECT_FALSE(fs::exists(dir_ / "pending-work"));
    EXPECT_EQ(Run({"apply"}).out, done("Everything matches zarnu.json"));
    const std::string store = Read("env/objstore.env");
    // Adding the store again must neither make new keys nor replace the container, however often
    // it is done.
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(i == 0 ? "made" : "found");
      Ran add = Run({"add", "objstore", "--yes"});
      ASSERT_EQ(add.exitStatus, 0) << add.out << add.err << (*moto)->Log();
      EXPECT_EQ(Read("env/objstore.env"), store);
      EXPECT_EQ(Containers().at("zarnu-objstore"), before.at("zarnu-objstore"));
    }
    // The check signs with the keys that add generated, and goes to moto directly instead of
    // through zarnu.
    aws::Config config{.Region = "us-east-1",
                       .Credentials = aws::StaticCredentials(access, secrets::Secret(secret))};
    auto s3 = aws::Client::New(config, "s3", (*moto)->URL());
    ASSERT_TRUE(s3) << s3.error().message();
    // HEAD on a bucket succeeds only when it exists, and it transfers no content.
    auto head = s3->REST(Context::Background(),
                         {.Operation = "HeadBucket", .Method = "HEAD", .Bucket = "drive"});
    EXPECT_TRUE(head) << head.error().message();

    // Refusals leave every record as it was.
    struct Refusal {
      Strings args;
      std::string want;
    };
    std::vector<Refusal> refusals = {
        {{"add", "objstore", "--direct", "--yes"},
         "--direct serves files from storage. plus the domain; run zarnu domain set HOST first."},
        {{"add", "objstore", "--data-dir", "rel", "--yes"},
         "--data-dir rel is not an absolute path."},
    };
    for (const auto& r : refusals) {
      SCOPED_TRACE(base::Join(r.args, " "));
      // The snapshot is taken anew before each refused command, so a difference belongs to that
      // command.
      auto files = Records();
      Ran refused = Run(r.args);
      EXPECT_EQ(refused.exitStatus, 1);
      EXPECT_EQ(testutil::BlockMessage(refused.err), r.want);
      EXPECT_EQ(Records(), files);
    }

    auto files = Records();
    // Without --yes the warning is printed, but the question has no terminal to be answered on, so
    // the removal does not begin.
    Ran asked = Run({"remove", "objstore"});
    EXPECT_EQ(asked.exitStatus, 1);
    EXPECT_EQ(asked.out, ui::Yellow("! ") +
                             "Drives connected through Server storage are quarantined when the app "
                             "restarts.\n");
    EXPECT_EQ(asked.err,
              "\n   ERROR \n\n  Go ahead? Pass --yes to go ahead without a terminal.\n\n");
    EXPECT_EQ(Records(), files);
  }

  // By now the S3 server of the block above is gone, so the removal has to work without asking the
  // store.
  Ran removed = Run({"remove", "objstore", "--purge", "--yes"});
  ASSERT_EQ(removed.exitStatus, 0) << removed.out << removed.err;
  EXPECT_NE(removed.out.find("  - remove   zarnu-objstore\n"), std::string::npos) << removed.out;
  EXPECT_EQ(Containers().count("zarnu-objstore"), 0u);
  EXPECT_EQ(Docker({"volume", "ls", "-q", "--filter", "name=zarnu-objstore"}), "");
  EXPECT_FALSE(fs::exists(dir_ / "env" / "objstore.env"));
  EXPECT_EQ(Env().Value("ZARNU_S3_SERVERS"), "");
  EXPECT_FALSE(LoadState().Components.Objstore);
}

// Adding a recorded store again with flags that would serve another place asks first, and
// without a terminal or --yes nothing changes.
TEST_F(Change, ReAddingObjstoreElsewhereAsksAndRefusesWithoutYes) {
  // The store is seeded as records and never started; the questions are settled from the records
  // alone. A domain is on record because --direct needs one.
  Seed(
      [](state::State& st) {
        st.Components.Caddy = state::Caddy{"mail.example.com"};
        st.Components.Objstore = state::Objstore{.DataDir = "", .Direct = true};
      },
      "BETTER_AUTH_URL=https://mail.example.com\n");
  testutil::WriteTestFile(dir_ / "env" / "objstore.env",
                          "RUSTFS_ACCESS_KEY=a\nRUSTFS_SECRET_KEY=b\n");
  ::chmod((dir_ / "env").c_str(), 0700);
  ::chmod((dir_ / "env" / "objstore.env").c_str(), 0600);
  const fs::path elsewhere = tmp_ / "s3-data";
  // Each command changes one thing against the record. The first keeps --direct and moves the
  // data, so it warns about the data. The second leaves out both flags: the empty data folder
  // equals the recorded one, so it warns about direct transfers alone.
  struct Case {
    Strings args;
    std::string warning;
  } cases[] = {
      {{"add", "objstore", "--data-dir", elsewhere.string(), "--direct"},
       "objstore keeps its data in the volume zarnu-objstore; this change serves " +
           elsewhere.string() + ", and the data in the volume zarnu-objstore stays where it is."},
      {{"add", "objstore"},
       "objstore's direct transfers turn off; files travel through the app again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Join(c.args, " "));
    auto files = Records();
    Ran asked = Run(c.args);
    EXPECT_EQ(asked.exitStatus, 1);
    EXPECT_EQ(asked.out, ui::Yellow("! ") + c.warning + "\n");
    EXPECT_EQ(asked.err,
              testutil::ErrorBlock("Go ahead? Pass --yes to go ahead without a terminal"));
    EXPECT_EQ(Records(), files);
    // The new data folder must not be created before the question is answered.
    EXPECT_FALSE(fs::exists(elsewhere));
  }
}

// A NUL in the store's env file: refused by key before the store is recorded, so that the next
// apply does not stumble on a half-made change.
TEST_F(Change, AnEnvFileTheEngineCannotTakeIsRefusedBeforeTheStoreIsRecorded) {
  Seed(nullptr, "BETTER_AUTH_URL=http://localhost:3000\n");
  fs::create_directories(dir_ / "env");
  ::chmod((dir_ / "env").c_str(), 0700);
  // The length keeps the NUL and what follows it: 18 bytes up to and including the equals sign,
  // then "a", the NUL, "b" and the line feed make 22.
  testutil::WriteTestFile(dir_ / "env" / "objstore.env",
                          std::string("RUSTFS_ACCESS_KEY=a\0b\n", 22));
  ::chmod((dir_ / "env" / "objstore.env").c_str(), 0600);
  auto files = Records();
  Ran refused = Run({"add", "objstore", "--yes"});
  EXPECT_EQ(refused.exitStatus, 1);
  EXPECT_EQ(testutil::BlockMessage(refused.err),
            (dir_ / "env" / "objstore.env").string() +
                ": the value of RUSTFS_ACCESS_KEY holds a NUL byte.");
  EXPECT_EQ(Records(), files);
  // If the store were on record already, the next apply would try to start it with the same
  // unusable file.
  EXPECT_FALSE(LoadState().Components.Objstore);
  EXPECT_TRUE(Containers().empty());
}

// The gateway's Blobs field names objstore, and this ties the two components together. The refusal
// has to come before --purge can delete what the gateway stored.
TEST_F(Change, RemoveObjstoreWaitsForTheResendGateway) {
  Seed(
      [](state::State& st) {
        st.Components.Caddy = state::Caddy{"mail.example.com"};
        st.Components.Objstore = state::Objstore{};
        st.Components.GatewayResend =
            state::GatewayResend{.Domain = "example.com", .Database = "own", .Blobs = "objstore"};
      },
      "R=1\n");
  testutil::WriteTestFile(dir_ / "env" / "objstore.env", "RUSTFS_ACCESS_KEY=a\n");
  ::chmod((dir_ / "env").c_str(), 0700);
  ::chmod((dir_ / "env" / "objstore.env").c_str(), 0600);
  auto files = Records();
  Ran refused = Run({"remove", "objstore", "--purge", "--yes"});
  EXPECT_EQ(refused.exitStatus, 1);
  EXPECT_EQ(testutil::BlockMessage(refused.err),
            "The Resend gateway keeps its blobs on objstore; run zarnu remove gateway-resend "
            "first.");
  EXPECT_EQ(Records(), files);
  EXPECT_TRUE(Containers().empty());
}

TEST_F(Change, AGatewayDeployedFromABadAnswerLeavesTheRecordsAsTheyWere) {
  Seed(nullptr, "");
  // zarnu.json, .env and the env files; the release cache is no record.
  auto records = [this] {
    auto all = Records();
    // Release files may be downloaded before the bad answer arrives, so the cache is left out of
    // the comparison.
    std::erase_if(all, [](const auto& f) { return f.first.starts_with("cache/"); });
    return all;
  };
  const auto before = records();
  // In an expected error, {cf} stands for the address of the fake Cloudflare, which is known only
  // once the fixture of that round exists. setUp runs after the good answers are in place and
  // spoils a single one.
  struct Case {
    std::string name, error;
    std::function<void(testutil::CloudflareFixture&, testutil::ReleaseFixture&)> setUp;
  } cases[] = {
      {"an empty Workers subdomain",
       "Reading the account's Workers subdomain: Cloudflare's answer to GET {cf}/accounts/acc1/"
       "workers/subdomain: the subdomain is empty; run the same command again to finish it.",
       [](auto& cf, auto&) {
         cf.Answer("GET", "accounts/acc1/workers/subdomain",
                   testutil::HTTPFixture::Response::JSON(
                       200, testutil::CloudflareFixture::Envelope(R"({"subdomain":""})")));
       }},
      {"a Workers subdomain that is no text",
       "Reading the account's Workers subdomain: Cloudflare's answer to GET {cf}/accounts/acc1/"
       "workers/subdomain: the subdomain is not a text; run the same command again to finish it.",
       [](auto& cf, auto&) {
         cf.Answer("GET", "accounts/acc1/workers/subdomain",
                   testutil::HTTPFixture::Response::JSON(
                       200, testutil::CloudflareFixture::Envelope(R"({"subdomain":7})")));
       }},
      {"a zone listing of the wrong shape",
       "Listing Cloudflare zones: Cloudflare's answer to GET {cf}/zones: the result is not a list.",
       [](auto& cf, auto&) {
         cf.Answer("GET", "zones",
                   testutil::HTTPFixture::Response::JSON(
                       200, testutil::CloudflareFixture::Envelope(R"({"id":"z1"})")));
       }},
      {"a wrangler.jsonc the sums do not list", "SHA256SUMS lists no wrangler.jsonc.",
       [](auto&, auto& site) { site.Unlist("gateway-cloudflare", "0.4.2", "wrangler.jsonc"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::CloudflareFixture cf;
    cf.AddToken("cf-test-token-change");
    cf.AddZone({"z1", "acme.test", "acc1"});
    cf.SetWorkersSubdomain("acc1", "acme-co");
    testutil::ReleaseFixture site;
    site.SetLatest("gateway-cloudflare", "0.4.2");
    site.PublishCloudflare("0.4.2");
    c.setUp(cf, site);
    auto env = engine().Env();
    env.push_back("CLOUDFLARE_API_TOKEN=cf-test-token-change");
    Ran r = Run({"add", "gateway-cloudflare", "--domain", "acme.test", "--yes"}, env);
    EXPECT_EQ(r.exitStatus, 1) << r.out;
    std::string want = c.error;
    // Replaces the four characters of {cf} with the real base address. The wrangler.jsonc case has
    // no such mark and stays as it is.
    if (auto at = want.find("{cf}"); at != std::string::npos) want.replace(at, 4, cf.BaseURL());
    EXPECT_EQ(testutil::BlockMessage(r.err), want);
    EXPECT_EQ(records(), before) << "a record was written from the answer";
    EXPECT_TRUE(cf.Problems().empty());
  }
}

TEST_F(Change, AddGatewayCloudflareRecordsItAndRemoveDropsIt) {
  testutil::CloudflareFixture cf;
  cf.AddToken("cf-test-token-change");
  cf.AddZone({"z1", "acme.test", "acc1"});
  cf.SetWorkersSubdomain("acc1", "acme-co");
  testutil::ReleaseFixture site;
  site.SetLatest("gateway-cloudflare", "0.4.2");
  site.PublishCloudflare("0.4.2");
  Seed(nullptr, "");
  // The app has to exist already, so that the add below must recreate it instead of creating it
  // for the first time.
  ASSERT_EQ(Run({"apply", "--yes"}).exitStatus, 0);
  // Adds the API token to the environment of each gateway command and checks the records after
  // every one of them, also after the removal.
  auto gateway = [&](const Strings& args) {
    auto env = engine().Env();
    env.push_back("CLOUDFLARE_API_TOKEN=cf-test-token-change");
    Ran r = testutil::StartZarnu({.args = args, .env = env, .installDir = dir_}).get();
    CheckRecords();
    return r;
  };
  // The values derive from the domain: acme.test becomes acme-test in the id and in the worker's
  // name, and the account's subdomain acme-co completes the host
  // zarnu-mail-acme-test.acme-co.workers.dev.
  const std::string entry =
      R"([{"domain":"acme.test","endpoint":"https://zarnu-mail-acme-test.acme-co.workers.dev",)"
      R"("id":"zarnu-cloudflare-acme-test","name":"acme.test"}])";
  const fs::path envFile = dir_ / "env" / "gateway-cloudflare-acme-test.env";

  std::string app = Containers()["zarnu-app"];
  Ran add = gateway({"add", "gateway-cloudflare", "--domain", "acme.test", "--yes"});
  ASSERT_EQ(add.exitStatus, 0) << add.out << add.err;
  EXPECT_NE(add.out.find("  ~ recreate zarnu-app\n"), std::string::npos) << add.out;
  // A container's environment is fixed when it is created, so the new server list reaches the app
  // only through a new container, which has another id.
  EXPECT_NE(Containers()["zarnu-app"], app);
  state::State st = LoadState();
  ASSERT_EQ(st.Components.GatewayCloudflare.size(), 1u);
  EXPECT_EQ(st.Components.GatewayCloudflare.at("acme.test").Version, "0.4.2");
  EXPECT_EQ(Env().Value("ZARNU_CLOUDFLARE_SERVERS"), entry);
  auto token = envfile::Read(envFile);
  ASSERT_TRUE(token) << token.error().message();
  std::string admin = token->Value("API_TOKEN");
  EXPECT_EQ(admin.size(), 64u);

  // The other spelling has to lead to the same gateway. A second database or a new admin token
  // would mean that the domain was compared with its capitals.
  Ran again = gateway({"add", "gateway-cloudflare", "--domain", "Acme.Test", "--yes"});
  ASSERT_EQ(again.exitStatus, 0) << again.out << again.err;
  EXPECT_TRUE(envfile::Read(envFile)->Value("API_TOKEN") == admin) << "the admin token changed";
  EXPECT_EQ(cf.D1("acc1").size(), 1u);

  Ran removed = gateway({"remove", "gateway-cloudflare", "--domain", "acme.test", "--yes"});
  ASSERT_EQ(removed.exitStatus, 0) << removed.out << removed.err;
  EXPECT_TRUE(LoadState().Components.GatewayCloudflare.empty());
  EXPECT_EQ(Read("zarnu.json").find("gateway-cloudflare"), std::string::npos);
  EXPECT_FALSE(fs::exists(envFile));
  // Get is used to check that the key itself is gone from .env, not merely emptied.
  EXPECT_FALSE(Env().Get("ZARNU_CLOUDFLARE_SERVERS"));
  EXPECT_FALSE(cf.Worker("acc1", "zarnu-mail-acme-test"));
  // Without --purge the gateway's data stays.
  EXPECT_EQ(cf.D1("acc1").size(), 1u);
  EXPECT_TRUE(cf.Problems().empty()) << base::Join(cf.Problems(), "\n");
}

}  // namespace
}  // namespace zarnu::cmd
