// config set and config unset as the binary: away from the server on a deployment's env file
// (without Docker and with the test Docker Engine), and on the server of a seeded install.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "internal/base/text.h"
#include "internal/testutil/binary_fixture.h"
#include "internal/testutil/docker_fixture.h"
#include "internal/testutil/http_fixture.h"
#include "internal/testutil/install_fixture.h"
#include "internal/testutil/testutil.h"
#include "internal/ui/term.h"

namespace zarnu::cmd {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using Ran = testutil::ZarnuRun;

// The deployment's release as the away tests name it.
constexpr const char* kRepository = "zarnu-test/config-app";
// Prints its environment, then two lines that the command echoes and one it does not.
constexpr const char* kRemotePreflight = "zarnu-test/config-app:1.4.0-preflight";
// Exits 3.
constexpr const char* kFailingPreflight = "zarnu-test/config-app:1.5.0-preflight";

// The static flag makes later calls in the same process return at once. It is set after both
// builds succeed, so a failed build returns its error and the next test tries again.
Result<void> buildImages(const testutil::DockerEngine& engine) {
  static std::mutex mu;
  static bool built = false;
  std::lock_guard<std::mutex> lock(mu);
  if (built) return Ok();
  // The shell is process 1 of the container, so /proc/1/environ holds the variables in the order
  // they were handed over. The pipeline turns the NUL separators into lines, keeps the keys under
  // test, cuts off the values and joins the names with blanks.
  testutil::ImageSpec remote{
      .name = kRemotePreflight,
      .changes = {R"(CMD ["sh","-c","env; echo \"db: forced sections=llm )"
                  R"(F=$ZARNU__UPDATER__FORCE_UPDATE_CONFIG_KEYS B=$B A=$A\"; )"
                  R"(echo \"order: forced sections=$(tr '\\0' '\\n' </proc/1/environ | )"
                  R"(grep -E '^(ZARNU_|A=|B=)' | )"
                  R"(cut -d= -f1 | xargs)\"; )"
                  R"(echo 'other line'; echo 'auth: forced sections=none'"])"}};
  // It prints a line of the echoed form before it exits, so the exit status alone tells that the
  // run failed.
  testutil::ImageSpec failing{
      .name = kFailingPreflight,
      .changes = {R"(CMD ["sh","-c","echo 'x forced sections=llm'; exit 3"])"}};
  for (const auto& spec : {remote, failing}) {
    auto id = testutil::BuildImage(engine, spec);
    if (!id) return id.error();
  }
  built = true;
  return Ok();
}

std::string done(const std::string& text) { return ui::Green("✓ ") + text + "\n"; }

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Runs the binary with DOCKER_HOST on a socket path that nothing here creates, so no engine
// answers unless a test hands in its own host.
class ConfigAway : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = tmp_ / "deploy.env";
    // FOO stands twice so that a set has to settle duplicates: the first line takes the new value
    // and the later one goes, while the comment and KEEP stay in place.
    testutil::WriteTestFile(file_, "# the deployment\nFOO=0\nKEEP=1\nFOO=old\n");
  }
  Ran run(Strings args, Strings env = {}) {
    // The settings given come first and win over these.
    env.push_back("DOCKER_HOST=unix://" + (tmp_ / "no-docker.sock").string());
    env.push_back(std::string("ZARNU_IMAGE_REPOSITORY=") + kRepository);
    return testutil::RunZarnu({.args = std::move(args), .env = std::move(env)});
  }
  testutil::TempDir tmp_;
  fs::path file_;
};

TEST_F(ConfigAway, PlainKeysUpdateTheFileAndAskNoEngine) {
  // An engine's socket that notes every request.
  testutil::HTTPFixture engine({.unix_socket = true});
  const std::string host = "DOCKER_HOST=unix://" + engine.SocketPath().string();
  // Of the two FOO arguments the last value wins, so FOO=2 lands on the first FOO line. BAR is new
  // and goes to the end, with its empty value kept as BAR=.
  Ran r = run({"config", "set", "FOO=1", "FOO=2", "BAR=", "--env-file", file_.string()}, {host});
  ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
  EXPECT_EQ(testutil::ReadTestFile(file_), "# the deployment\nFOO=2\nKEEP=1\nBAR=\n");
  EXPECT_EQ(r.out, done("Updated " + file_.string()) +
                       "Set these on the platform that runs Zarnu:\n  FOO=2\n  BAR=\n"
                       "None of them is a dashboard setting, so the next deploy picks them up.\n");

  // GONE is not in the file. The unset still succeeds and lists it, since the platform may hold a
  // variable that the file lacks.
  Ran unset = run({"config", "unset", "KEEP", "GONE", "--env-file", file_.string()}, {host});
  ASSERT_EQ(unset.exitStatus, 0) << unset.out << unset.err;
  EXPECT_EQ(testutil::ReadTestFile(file_), "# the deployment\nFOO=2\nBAR=\n");
  EXPECT_TRUE(has(unset.out, "  remove KEEP\n  remove GONE\n")) << unset.out;
  // The count covers both the set and the unset above.
  EXPECT_EQ(engine.RequestCount(), 0u);

  // Away from the server the maintenance switch is one more variable, without the warning.
  Ran maintenance = run({"config", "set", "ZARNU_MAINTENANCE=1", "--env-file", file_.string()});
  ASSERT_EQ(maintenance.exitStatus, 0) << maintenance.out << maintenance.err;
  EXPECT_FALSE(has(maintenance.out + maintenance.err, "goes into .env")) << maintenance.out;
  EXPECT_TRUE(has(maintenance.out, "  ZARNU_MAINTENANCE=1\nNone of them is a dashboard setting"))
      << maintenance.out;

  // A dashboard key does ask it.
  Ran dashboard = run(
      {"config", "set", "ZARNU_LLM_DRIVER=x", "--env-file", file_.string(), "--version", "1.4.0"},
      {host});
  ASSERT_EQ(dashboard.exitStatus, 0) << dashboard.out << dashboard.err;
  // The count stood at zero and the maintenance run did not use this host, so the request comes
  // from this run. The lower bound leaves open how many requests the tool makes.
  EXPECT_GE(engine.RequestCount(), 1u);
}

TEST_F(ConfigAway, DashboardKeysNeedAReleaseVersion) {
  const std::string refusal =
      "ZARNU_LLM_DRIVER are dashboard settings; pass --version X.Y.Z, the release the deployment "
      "runs, to store them once through its preflight image";
  // The cases are no flag at all, a version of two numbers and one with a suffix. A leading v is
  // not what fails the last one: the next test passes v1.4.0 and succeeds.
  for (const std::string version : {"", "1.4", "v1.4.0-rc1"}) {
    SCOPED_TRACE(version);
    // The round before left ZARNU_LLM_DRIVER in the file, so it starts afresh to show that this
    // round's run wrote the key.
    testutil::WriteTestFile(file_, "FOO=0\n");
    Strings args = {"config", "set", "ZARNU_LLM_DRIVER=x", "--env-file", file_.string()};
    if (!version.empty()) args.insert(args.end(), {"--version", version});
    Ran r = run(args);
    EXPECT_EQ(r.exitStatus, 1);
    // The error block can wrap between words, so its lines are joined with blanks before the
    // search for a phrase.
    EXPECT_TRUE(has(base::Join(base::Split(r.err, "\n"), " "), "ZARNU_LLM_DRIVER are dashboard"))
        << r.err;
    EXPECT_TRUE(has(r.err, "X.Y.Z")) << r.err << refusal;
    // The file is written before the release check.
    EXPECT_EQ(testutil::ReadTestFile(file_), "FOO=0\nZARNU_LLM_DRIVER=x\n");
  }
}

TEST_F(ConfigAway, WithoutDockerPrintsTheCommand) {
  struct Case {
    std::string name;
    std::string quoted;  // the path as the docker run line shows it
  };
  // The second name holds a blank, so its path must come out in single quotes for the printed line
  // to work when pasted into a shell.
  for (const Case& c : {Case{"deploy.env", (tmp_ / "deploy.env").string()},
                        Case{"my deploy.env", "'" + (tmp_ / "my deploy.env").string() + "'"}}) {
    SCOPED_TRACE(c.name);
    const fs::path file = tmp_ / c.name;
    testutil::WriteTestFile(file, "A=1\n");
    // The v is dropped on the way to the image: v1.4.0 leads to the tag 1.4.0-preflight. A missing
    // Docker is no error here, as the file is updated and the user gets the command to run
    // elsewhere.
    Ran r = run({"config", "set", "ZARNU_LLM_DRIVER=x", "--env-file", file.string(), "--version",
                 "v1.4.0"});
    ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out,
                    "\nDocker is not running here. Store the dashboard settings once with:\n"
                    "  docker run --rm --env-file " +
                        c.quoted +
                        " -e ZARNU__UPDATER__FORCE_UPDATE_CONFIG_KEYS=ZARNU_LLM_DRIVER " +
                        kRemotePreflight + "\n"))
        << r.out;
    EXPECT_TRUE(
        has(r.out + r.err, "Never set ZARNU__UPDATER__FORCE_UPDATE_CONFIG_KEYS on the platform"))
        << r.out << r.err;
  }
}

// The deployment's file named through a symbolic link: the file it points to changes, and the
// link stays a link.
TEST_F(ConfigAway, ALinkedFileIsUpdatedWhereItPoints) {
  const fs::path link = tmp_ / "work" / "link.env";
  fs::create_directories(link.parent_path());
  // The relative target counts from the link's own folder, work, and not from the working
  // directory of the process.
  fs::create_symlink("../deploy.env", link);
  Ran r = run({"config", "set", "FOO=2", "--env-file", link.string()});
  ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
  // The message names the path as the user gave it, not the file behind the link.
  EXPECT_TRUE(r.out.starts_with(done("Updated " + link.string()))) << r.out;
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), "../deploy.env");
  EXPECT_EQ(testutil::ReadTestFile(file_), "# the deployment\nFOO=2\nKEEP=1\n");
  EXPECT_EQ(testutil::FileMode(file_), 0600u);
  // No temporary file may stay behind, neither beside the target nor beside the link.
  EXPECT_FALSE(fs::exists(tmp_ / "deploy.env.tmp"));
  EXPECT_FALSE(fs::exists(tmp_ / "work" / "link.env.tmp"));
}

// A mistyped path must fail and not create a new file. Without --env-file and away from a server
// there is no file to change, so that run fails too.
TEST_F(ConfigAway, RefusesAMissingFileAndRunsNowhereWithoutIt) {
  const fs::path missing = tmp_ / "typo.env";
  Ran r = run({"config", "set", "FOO=1", "--env-file", missing.string()});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_TRUE(has(r.err, missing.string() + " does not exist")) << r.err;
  EXPECT_FALSE(fs::exists(missing));

  Ran away = run({"config", "set", "FOO=1"});
  EXPECT_EQ(away.exitStatus, 1);
  EXPECT_TRUE(has(base::Join(base::Split(away.err, "\n"), " "), "pass --env-file FILE"))
      << away.err;
}

class ConfigEngine : public testutil::DockerTest {
 protected:
  void SetUp() override {
    testutil::DockerTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns from that function alone, so it has to
    // be checked here before the engine is used.
    if (IsSkipped() || HasFatalFailure()) return;
    auto built = buildImages(engine());
    ASSERT_TRUE(built) << built.error().message();
  }
  Ran run(Strings args) {
    Strings env = engine().Env();
    env.push_back(std::string("ZARNU_IMAGE_REPOSITORY=") + kRepository);
    return testutil::RunZarnu({.args = std::move(args), .env = std::move(env)});
  }
  // A failed docker command is recorded as a test failure and gives an empty text, so a caller
  // that expects no output cannot pass unnoticed.
  std::string docker(const Strings& args) {
    auto out = testutil::RunDocker(engine(), args);
    EXPECT_TRUE(out) << out.error().message();
    return out ? std::string(base::TrimSpace(*out)) : "";
  }
  testutil::TempDir tmp_;
};

TEST_F(ConfigEngine, AwayStoresDashboardKeysThroughThePreflight) {
  const fs::path file = tmp_ / "deploy.env";
  // The file has a force list of its own and B twice. The container must see the change's list
  // instead of mine, and B=3, the last value. A=9 reaches it as well but is not in the force list,
  // as it is no dashboard setting.
  testutil::WriteTestFile(file, "ZARNU__UPDATER__FORCE_UPDATE_CONFIG_KEYS=mine\nB=2\nA=1\nB=3\n");
  Ran r = run({"config", "set", "ZARNU_LLM_DRIVER=x", "A=9", "--env-file", file.string(),
               "--version", "1.4.0"});
  ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
  // The force list is the change's, once and first, then the file's keys in order.
  EXPECT_TRUE(r.out.ends_with(
      ui::FaintText("  db: forced sections=llm F=ZARNU_LLM_DRIVER B=3 A=9") + "\n" +
      ui::FaintText("  order: forced sections=ZARNU__UPDATER__FORCE_UPDATE_CONFIG_KEYS B A "
                    "ZARNU_LLM_DRIVER") +
      "\n" + ui::FaintText("  auth: forced sections=none") + "\n" +
      done("Stored ZARNU_LLM_DRIVER in the deployment's database")))
      << r.out;
  EXPECT_FALSE(has(r.out, "other line")) << r.out;
  // The image prints its whole environment, which can hold passwords, so the lines without "forced
  // sections=" must not reach the output.
  EXPECT_FALSE(has(r.out, "PATH=")) << "the container's environment was echoed: " << r.out;
  // The -a flag lists stopped containers too and the anchors match the exact name, so an empty
  // answer means the container was removed after the run.
  EXPECT_EQ(
      docker({"ps", "-a", "--filter", "name=^zarnu-preflight-config$", "--format", "{{.Names}}"}),
      "");

  Ran failing = run(
      {"config", "unset", "ZARNU_LLM_DRIVER", "--env-file", file.string(), "--version", "1.5.0"});
  EXPECT_EQ(failing.exitStatus, 1) << failing.out;
  EXPECT_TRUE(has(failing.err, "exited with code 3")) << failing.err;
  // The edit is not rolled back when the preflight fails: ZARNU_LLM_DRIVER is gone from the file.
  // Both B lines remain because neither command named B, and the file's own force list was never
  // rewritten.
  EXPECT_EQ(testutil::ReadTestFile(file),
            "ZARNU__UPDATER__FORCE_UPDATE_CONFIG_KEYS=mine\nB=2\nA=9\nB=3\n");
}

// The server of a seeded install, whose preflight fails unless .env's ZARNU_TEST_WANT_FORCED is
// what it was handed.
class ConfigServer : public testutil::InstallTest {};

TEST_F(ConfigServer, StoresAndForces) {
  // The seeded value is the list the preflight compares with. A successful run therefore shows
  // that ZARNU_LLM_DRIVER was forced and that ZARNU_MAINTENANCE, set in the same command, was not
  // added to the list.
  Seed(nullptr, "ZARNU_TEST_WANT_FORCED=ZARNU_LLM_DRIVER\nA=1\n");
  Ran set = Run({"config", "set", "ZARNU_LLM_DRIVER=x", "ZARNU_MAINTENANCE=", "--yes"});
  ASSERT_EQ(set.exitStatus, 0) << set.out << set.err;
  EXPECT_TRUE(set.out.ends_with(done("Stored in " + (dir_ / ".env").string() + " and applied")))
      << set.out;
  EXPECT_TRUE(has(set.out + set.err, "ZARNU_MAINTENANCE goes into .env")) << set.out << set.err;
  // An empty value is stored as a line of its own, not taken as a removal. New keys follow the
  // seeded lines in argument order.
  EXPECT_EQ(Read(".env"),
            "ZARNU_TEST_WANT_FORCED=ZARNU_LLM_DRIVER\nA=1\nZARNU_LLM_DRIVER=x\n"
            "ZARNU_MAINTENANCE=\n");

  // A dashboard key that .env does not hold is forced all the same, back to its default.
  Ran unset = Run({"config", "unset", "ZARNU_LLM_DRIVER", "ZARNU_MAINTENANCE"});
  ASSERT_EQ(unset.exitStatus, 0) << unset.out << unset.err;
  EXPECT_EQ(Read(".env"), "ZARNU_TEST_WANT_FORCED=ZARNU_LLM_DRIVER\nA=1\n");
  // The run before took the key out of .env, so this one unsets an absent key. An empty force list
  // would differ from the seeded one and fail the preflight.
  Ran again = Run({"config", "unset", "ZARNU_LLM_DRIVER"});
  ASSERT_EQ(again.exitStatus, 0) << again.out << again.err;
}

}  // namespace
}  // namespace zarnu::cmd
