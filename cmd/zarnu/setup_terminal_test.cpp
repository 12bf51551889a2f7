// setup as a new operator runs it: the binary on the test Docker Engine answered on its
// terminal, drawn or as plain prompts, through the questions, the install with the updater
// under the fake systemd manager, a Cloudflare gateway that deploys, a Resend gateway that
// cannot yet, and Google sign-in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cmd/zarnu/setup_testing.h"
#include "internal/base/text.h"
#include "internal/testutil/cloudflare_fixture.h"
#include "internal/testutil/dbus_fixture.h"
#include "internal/testutil/google_fixture.h"

namespace zarnu::cmd {
namespace {

namespace fs = std::filesystem;
using setuptest::Answer;
using setuptest::InOrder;
using setuptest::Plain;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Strings = std::vector<std::string>;

constexpr const char* kCloudflareToken = "cf-test-token-setup";
constexpr const char* kGoogleToken = "ya29.setup-test";
constexpr const char* kClient = "1234-abc.apps.googleusercontent.com";
constexpr const char* kSecret = "GOCSPX-setup-test-secret";

// How the questions come: drawn, as plain prompts asked for with --accessible, or as plain
// prompts on a dumb terminal.
enum class Form { Drawn, Accessible, Dumb };

bool urlSafe(const std::string& s) {
  return s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
         std::string::npos;
}

class SetupTerminal : public setuptest::SetupTest {
 protected:
  void SetUp() override {
    SetupTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    cf_.AddToken(kCloudflareToken);
    cf_.AddZone({"z1", "acme.test", "acc1"});
    cf_.SetWorkersSubdomain("acc1", "acme-co");
    site_.SetLatest("gateway-cloudflare", "0.4.2");
    site_.PublishCloudflare("0.4.2");
    google_.AddToken(kGoogleToken);
    google_.AddClient(kClient, kSecret);
    testutil::WriteFakeGcloud(bin_, testutil::Gcloud::SignedIn, kGoogleToken);
    // A machine booted with systemd, whose units are a folder of the test.
    fs::create_directories(run_ / "systemd" / "system");
    fs::create_directories(units_);
  }

  // The whole first install on the terminal, answered as form asks.
  void rowOne(Form form) {
    ZARNU_DBUS_OR_SKIP(bus);
    ZARNU_FAKE_SYSTEMD_OR_SKIP(systemd, *bus);
    const fs::path pub = Keygen("export");
    const bool drawn = form == Form::Drawn;
    const std::string enter = drawn ? "\r" : "\n";
    std::string questions, google;
    if (drawn) {
      // Blank domain; an owner with a display name (refused), cleared and typed plain; sqld;
      // components: updater stays, worker, Cloudflare and Resend on; the key; Google now.
      questions =
          "\rOwner <o@example.com>\r\x15o@example.com\r\rj jj j \r" + pub.string() + "\rj\r";
      // The guide's four pages, a client ID Google would not issue (refused, cleared), the
      // client.
      google =
          "\r\r\r\r1234-abc.apps.example.com\r\x15" + std::string(kClient) + "\r" + kSecret + "\r";
    } else {
      questions = "\nOwner <o@example.com>\no@example.com\n\n1,2,4,5\n" + pub.string() + "\n2\n";
      google = "\n\n\n\n1234-abc.apps.example.com\n" + std::string(kClient) + "\n" + kSecret + "\n";
    }
    Strings args = {"setup", "--dir", dir_.string(), "--app-port", std::to_string(port_)};
    if (form == Form::Accessible) args.push_back("--accessible");
    Strings extra = {"DBUS_SYSTEM_BUS_ADDRESS=" + bus->Address(),
                     std::string("CLOUDFLARE_API_TOKEN=") + kCloudflareToken};
    if (form == Form::Dumb) extra.push_back("TERM=dumb");

    testutil::Pty pty(100);
    auto running = testutil::StartZarnu({.args = args,
                                         .env = Env(extra),
                                         .etcZarnu = etc_,
                                         .terminal = &pty,
                                         .runDir = run_,
                                         .systemdDir = units_,
                                         .timeout = std::chrono::seconds(600)});
    testutil::ZarnuRun r;
    {
      setuptest::Typist typist(pty, {
                                        {"", questions},
                                        {"", drawn ? "y\r" : "y\n"},
                                        {"Setting up gateway-cloudflare", "acme.test" + enter},
                                        {"Setting up gateway-resend", "acme.test" + enter},
                                        {"Connecting Google", enter},
                                        {"Turned on the Gmail", google},
                                    });
      r = running.get();
    }
    const std::string out = Plain(pty.Close());
    const std::string asked = Plain(r.err);
    ASSERT_EQ(r.exitStatus, 0) << out << asked << systemd->Log();
    const std::string port = std::to_string(port_);
    const std::string envPath = (dir_ / ".env").string();

    // The questions in their order, the remote databases hidden, the refused owner, the
    // summary.
    EXPECT_TRUE(InOrder(
        asked, {"Domain", "Owner email",
                "enter an email address such as "
                "you@example.com",
                "Database", "Components", "Export key", "Google sign-in", "Install Zarnu?",
                "Install folder: " + dir_.string(), "Owner: o@example.com",
                "Domain: none, 127.0.0.1:" + port + " only", "Database: sqld on this server",
                "Components: updater, worker", "Mail domain", "Mail domain"}))
        << asked;
    EXPECT_THAT(asked, Not(HasSubstr("App database URL")));
    EXPECT_THAT(asked, Not(HasSubstr(kSecret))) << "the secret was shown";

    envfile::File env = ReadEnv(dir_);
    const std::string code = env.Value("ZARNU_SETUP_CODE");
    EXPECT_TRUE(InOrder(
        out,
        {"Installing Zarnu in " + dir_.string() + "\n", "✓ Docker Engine answers\n",
         "✓ Using Zarnu 1.4.0\n", "Added redis, which worker needs\n", "✓ Zarnu is running\n\n",
         "Zarnu listens on 127.0.0.1:" + port + ". Reach it with ssh -L " + port +
             ":127.0.0.1:" + port + ", then open http://localhost:" + port + "/setup,\n" +
             "or give it a domain with sudo zarnu domain set mail.example.com.\n" +
             "Setup code: " + code + "\n",
         "! Back up ZARNU_ENCRYPTION_KEY from " + envPath +
             "; losing it means reconnecting every mailbox, calendar, drive and address book.\n",
         "\nSetting up gateway-cloudflare\n", "\nSetting up gateway-resend\n",
         "! gateway-resend was not set up: the Resend gateway needs a public HTTPS address for its "
         "webhook; run zarnu domain set mail.example.com first. Run sudo zarnu add gateway-resend "
         "later.\n",
         "\nConnecting Google\n", "✓ Google accepts the client\n",
         "✓ Stored in " + envPath + " and applied\n"}))
        << out;

    // .env: the owner, the local address and the four secrets first, in that order.
    Strings keys = env.Keys();
    ASSERT_GE(keys.size(), 6u);
    EXPECT_EQ(Strings(keys.begin(), keys.begin() + 6),
              (Strings{"ZARNU_OWNER_EMAIL", "BETTER_AUTH_URL", "BETTER_AUTH_SECRET",
                       "ZARNU_ENCRYPTION_KEY", "ZARNU_DRIVE_RELAY_SECRET", "ZARNU_SETUP_CODE"}));
    EXPECT_EQ(env.Value("ZARNU_OWNER_EMAIL"), "o@example.com");
    EXPECT_EQ(env.Value("BETTER_AUTH_URL"), "http://localhost:" + port);
    for (const char* key : {"BETTER_AUTH_SECRET", "ZARNU_DRIVE_RELAY_SECRET", "ZARNU_SETUP_CODE"}) {
      EXPECT_EQ(env.Value(key).size(), 40u) << key;
      EXPECT_TRUE(urlSafe(env.Value(key))) << key;
    }
    const std::string key = env.Value("ZARNU_ENCRYPTION_KEY");
    EXPECT_EQ(key.size(), 44u);
    EXPECT_TRUE(key.ends_with("=") && !key.ends_with("=="));
    EXPECT_EQ(env.Value("GOOGLE_CLIENT_ID"), kClient);
    EXPECT_TRUE(env.Value("GOOGLE_CLIENT_SECRET") == kSecret) << "the secret was not stored";
    EXPECT_THAT(env.Value("ZARNU_CLOUDFLARE_SERVERS"), HasSubstr(R"("name":"acme.test")"));

    // zarnu.json, the marker, the containers, the unit, the gateway.
    state::State st = LoadState(dir_);
    EXPECT_EQ(st.AppPort, port_);
    EXPECT_EQ(st.App.Version, "1.4.0");
    EXPECT_EQ(st.App.Images.App, repo_ + ":1.4.0");
    EXPECT_TRUE(st.Components.Sqld && st.Components.Redis && st.Components.Worker);
    ASSERT_TRUE(st.Components.Updater);
    EXPECT_EQ(st.Components.Updater->Mode, "systemd");
    EXPECT_FALSE(st.Components.Caddy);
    EXPECT_FALSE(st.Components.Objstore);
    EXPECT_EQ(st.Components.GatewayCloudflare.count("acme.test"), 1u);
    EXPECT_FALSE(st.Components.GatewayResend);
    EXPECT_EQ(st.ExportRecipients, Strings{testutil::ReadTestFile(pub)});
    EXPECT_EQ(testutil::ReadTestFile(etc_ / "install-dir"), dir_.string() + "\n");
    EXPECT_EQ(testutil::FileMode(dir_), 0700u);
    EXPECT_EQ(testutil::FileMode(dir_ / ".env"), 0600u);
    auto containers = Containers();
    for (const char* name : {"zarnu-sqld", "zarnu-redis", "zarnu-app", "zarnu-worker-1"}) {
      ASSERT_EQ(containers.count(name), 1u) << name;
      EXPECT_TRUE(containers[name].ends_with(" running")) << name << " " << containers[name];
    }
    EXPECT_EQ(containers.count("zarnu-updater"), 0u);
    EXPECT_TRUE(fs::exists(units_ / "zarnu-updater.service"));
    EXPECT_THAT(systemd->Calls(),
                ::testing::Contains(R"(RestartUnit("zarnu-updater.service", "replace"))"));
    EXPECT_TRUE(cf_.Worker("acc1", "zarnu-mail-acme-test"));
    EXPECT_THAT(cf_.Problems(), IsEmpty());
    EXPECT_THAT(google_.Problems(), IsEmpty());

    // What setup made is what the install's records ask for.
    auto apply = testutil::RunZarnu({.args = {"apply", "--yes"},
                                     .env = Env({"DBUS_SYSTEM_BUS_ADDRESS=" + bus->Address()}),
                                     .installDir = dir_,
                                     .runDir = run_,
                                     .systemdDir = units_});
    ASSERT_EQ(apply.exitStatus, 0) << apply.out << apply.err;
    EXPECT_EQ(Plain(apply.out), "✓ Everything matches zarnu.json\n");
  }

  testutil::CloudflareFixture cf_;
  testutil::GoogleFixture google_;
  fs::path run_ = tmp_ / "run";
  fs::path units_ = tmp_ / "etc-systemd-system";
};

// A first run that fails at the updater's unit: the error names apply and then what the questions
// chose for later, as commands; the apply that finishes the install prints how to reach it, its
// setup code and those commands again.
TEST_F(SetupTerminal, AFailedFirstRunNamesWhatIsLeftAndApplyFinishesIt) {
  ZARNU_DBUS_OR_SKIP(bus);
  ZARNU_FAKE_SYSTEMD_OR_SKIP(systemd, *bus);
  systemd->SetJobResult("failed");
  // Blank domain, the owner, sqld, the updater and the Cloudflare gateway, no export key, Google
  // once the install runs.
  const std::string questions = "\no@example.com\n\n1,4\n\n2\n";
  Strings env = {"DBUS_SYSTEM_BUS_ADDRESS=" + bus->Address(), "TERM=dumb"};
  testutil::Pty pty(100);
  auto running = testutil::StartZarnu(
      {.args = {"setup", "--dir", dir_.string(), "--app-port", std::to_string(port_)},
       .env = Env(env),
       .etcZarnu = etc_,
       .terminal = &pty,
       .runDir = run_,
       .systemdDir = units_,
       .timeout = std::chrono::seconds(600)});
  testutil::ZarnuRun r;
  {
    setuptest::Typist typist(pty, {{"", questions}, {"", "y\n"}});
    r = running.get();
  }
  const std::string out = Plain(pty.Close());
  ASSERT_EQ(r.exitStatus, 1) << out << r.err;
  const std::string err = setuptest::Flat(r.err);
  EXPECT_THAT(
      err,
      HasSubstr("Systemd: restarting zarnu-updater.service: the job ended failed; see its log with "
                "sudo journalctl -u zarnu-updater.service Fix the cause, then run sudo zarnu apply "
                "then: sudo zarnu add gateway-cloudflare --domain … then: sudo "
                "zarnu connect google."))
      << err;
  EXPECT_THAT(out, Not(HasSubstr("Setup code")));
  EXPECT_THAT(out, Not(HasSubstr("Setting up gateway-cloudflare")));

  systemd->SetJobResult("done");
  auto apply = testutil::RunZarnu({.args = {"apply", "--yes"},
                                   .env = Env({"DBUS_SYSTEM_BUS_ADDRESS=" + bus->Address()}),
                                   .installDir = dir_,
                                   .runDir = run_,
                                   .systemdDir = units_});
  ASSERT_EQ(apply.exitStatus, 0) << apply.out << apply.err << systemd->Log();
  const std::string port = std::to_string(port_);
  const std::string code = ReadEnv(dir_).Value("ZARNU_SETUP_CODE");
  ASSERT_FALSE(code.empty());
  EXPECT_TRUE(InOrder(
      Plain(apply.out),
      {"  > install and start zarnu-updater.service\n",
       "  > finish setup: how to reach Zarnu and its setup code\n", "✓ Applied\n",
       "✓ Zarnu is running\n\n",
       "Zarnu listens on 127.0.0.1:" + port + ". Reach it with ssh -L " + port +
           ":127.0.0.1:" + port + ", then open http://localhost:" + port + "/setup,\n",
       "Setup code: " + code + "\n", "! Back up ZARNU_ENCRYPTION_KEY from ",
       "then: sudo zarnu add gateway-cloudflare --domain …\nthen: sudo zarnu connect google\n"}))
      << Plain(apply.out);
  auto containers = Containers();
  ASSERT_EQ(containers.count("zarnu-app"), 1u);
  EXPECT_TRUE(containers["zarnu-app"].ends_with(" running")) << containers["zarnu-app"];
  EXPECT_TRUE(fs::exists(units_ / "zarnu-updater.service"));
  EXPECT_FALSE(fs::exists(dir_ / "pending-work"));

  // Once finished, it is said once: the next apply has nothing to do.
  auto again = testutil::RunZarnu({.args = {"apply"},
                                   .env = Env({"DBUS_SYSTEM_BUS_ADDRESS=" + bus->Address()}),
                                   .installDir = dir_,
                                   .runDir = run_,
                                   .systemdDir = units_});
  EXPECT_EQ(Plain(again.out), "✓ Everything matches zarnu.json\n") << again.err;
}

TEST_F(SetupTerminal, ANewOperatorInstallsEverythingFromTheQuestions) { rowOne(Form::Drawn); }
TEST_F(SetupTerminal, TheSameAsPlainPromptsWithAccessible) { rowOne(Form::Accessible); }
TEST_F(SetupTerminal, TheSameAsPlainPromptsOnADumbTerminal) { rowOne(Form::Dumb); }

}  // namespace
}  // namespace zarnu::cmd
