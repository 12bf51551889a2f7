// Tests that drive the built zarnu binary on a machine of their own (binary_fixture.h): an
// /etc/zarnu with or without a marker, as root or as the user nobody.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "internal/base/process.h"
#include "internal/base/text.h"
#include "internal/settings/settings.h"
#include "internal/testutil/binary_fixture.h"
#include "internal/testutil/testutil.h"

namespace zarnu::cmd {
namespace {

namespace fs = std::filesystem;

using testutil::ZarnuRun;

struct Machine {
  std::optional<fs::path> install;  // the marker names this folder
  bool nobody = false;              // run as the user nobody
};

class Binary : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every user may enter the test's folder, so that nobody can reach an install in it.
    ::chmod(tmp_.path().c_str(), 0755);
  }

  // Runs zarnu with args on the machine described (see binary_fixture.h).
  ZarnuRun run(const std::vector<std::string>& args, const Machine& m = {}) {
    return testutil::RunZarnu({.args = args, .installDir = m.install, .nobody = m.nobody});
  }

  // An install folder that nobody may read into or not.
  fs::path install(bool readable) {
    fs::path dir = tmp_ / (readable ? "open-install" : "closed-install");
    testutil::WriteTestFile(dir / "zarnu.json", "{}\n");
    ::chmod(dir.c_str(), readable ? 0755 : 0700);
    return dir;
  }

  testutil::TempDir tmp_;
};

TEST_F(Binary, HelpPagesMatchTheirGoldenFiles) {
  std::string root = testutil::ReadTestFile("testdata/root_help.txt");
  std::string add = testutil::ReadTestFile("testdata/add_help.txt");
  for (auto args : std::vector<std::vector<std::string>>{{}, {"--help"}, {"-h"}, {"help"}}) {
    SCOPED_TRACE(base::Join(args, " "));
    ZarnuRun r = run(args);
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.out, root);
    EXPECT_EQ(r.err, "");
  }
  for (auto args :
       std::vector<std::vector<std::string>>{{"add"}, {"add", "--help"}, {"help", "add"}}) {
    SCOPED_TRACE(base::Join(args, " "));
    ZarnuRun r = run(args);
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.out, add);
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(root.find("updater"), std::string::npos);
  EXPECT_EQ(root.find(" man "), std::string::npos);
}

TEST_F(Binary, PlainGroupsPrintTheirHelp) {
  for (auto args : std::vector<std::vector<std::string>>{
           {"config"}, {"config", "bogus"}, {"export", "recipients"}, {"updater"}, {"db"}}) {
    SCOPED_TRACE(base::Join(args, " "));
    ZarnuRun r = run(args);
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_NE(r.out.find("  USAGE\n\n    zarnu " + args[0]), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(Binary, AwayFromAServer) {
  if (!testutil::NeedRoot()) return;
  ZarnuRun status = run({"status"});
  EXPECT_EQ(status.exitStatus, 1);
  EXPECT_EQ(status.out, "");
  EXPECT_EQ(status.err,
            "\n   ERROR \n\n  Zarnu status runs on the Linux server that hosts Zarnu.\n\n");

  ZarnuRun domain = run({"domain"});
  EXPECT_EQ(domain.exitStatus, 1);
  EXPECT_EQ(domain.err,
            "\n   ERROR \n\n  Zarnu domain runs on the Linux server that hosts Zarnu.\n\n");

  ZarnuRun domainHelp = run({"domain", "--help"});
  EXPECT_EQ(domainHelp.exitStatus, 0);
  EXPECT_NE(domainHelp.out.find("    zarnu domain [command] [--flags]\n"), std::string::npos);

  ZarnuRun addBogus = run({"add", "bogus"});
  EXPECT_EQ(addBogus.exitStatus, 1);
  EXPECT_EQ(addBogus.err,
            "\n   ERROR \n\n  Unknown command \"bogus\" for \"zarnu add\".\n\n"
            "  Try --help for usage.\n\n");

  ZarnuRun statusBogus = run({"status", "--bogus"});
  EXPECT_EQ(statusBogus.exitStatus, 1);
  EXPECT_EQ(statusBogus.err,
            "\n   ERROR \n\n  Unknown flag: --bogus.\n\n  Try --help for usage.\n\n");

  ZarnuRun logs = run({"logs"});
  EXPECT_EQ(logs.exitStatus, 1);
  EXPECT_EQ(logs.err, "\n   ERROR \n\n  Accepts 1 arg(s), received 0.\n\n");

  ZarnuRun noInstall = run({"add", "sqld"});
  EXPECT_EQ(noInstall.exitStatus, 1);
  EXPECT_EQ(noInstall.err, "\n   ERROR \n\n  This machine has no Zarnu install.\n\n");
}

TEST_F(Binary, UpdaterCommandsListTheirFlags) {
  struct Case {
    std::vector<std::string> args;
    std::string help;
  };
  const Case cases[] = {
      {{"add", "updater", "--help"},
       "\n  Run the updater, or switch how it runs\n\n  USAGE\n\n    zarnu add updater "
       "[--flags]\n\n"
       "  FLAGS\n\n"
       "       --docker      run it as a container\n"
       "    -h --help        Help for updater\n"
       "       --systemd     run it as a systemd service (the default when systemd runs)\n"
       "       --yes         go ahead without asking\n"
       "       --accessible  ask questions as plain prompts, for screen readers\n\n"},
      {{"remove", "updater", "--help"},
       "\n  Remove the updater\n\n  USAGE\n\n    zarnu remove updater [--flags]\n\n  FLAGS\n\n"
       "    -h --help        Help for updater\n"
       "       --purge       also delete the component's data\n"
       "       --yes         go ahead without asking\n"
       "       --accessible  ask questions as plain prompts, for screen readers\n\n"},
      {{"updater", "serve", "--help"},
       "\n  Serve the updater protocol on its socket\n\n  USAGE\n\n    zarnu updater serve "
       "[--flags]\n\n  FLAGS\n\n"
       "    -h --help           Help for serve\n"
       "       --ready-timeout  how long a new release has to answer /api/readyz "
       "(ZARNU_UPDATER_READY_TIMEOUT) (default 2m0s)\n"
       "       --releases-ttl   how long the release list is cached (ZARNU_UPDATER_RELEASES_TTL) "
       "(default 5m0s)\n"
       "       --socket         the Unix socket to serve on (ZARNU_UPDATER_SOCKET) (default "
       "/run/zarnu-updater/updater.sock)\n"
       "       --accessible     ask questions as plain prompts, for screen readers\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Join(c.args, " "));
    ZarnuRun r = run(c.args);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.out, c.help);
    EXPECT_EQ(r.err, "");
  }

  // Both modes at once are refused before anything else, on the server or away from it.
  if (!testutil::NeedRoot()) return;
  for (const Machine& m : {Machine{}, Machine{install(true), true}, Machine{install(true)}}) {
    SCOPED_TRACE(m.install ? (m.nobody ? "server, nobody" : "server, root") : "away");
    ZarnuRun r = run({"add", "updater", "--systemd", "--docker", "--yes"}, m);
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "\n   ERROR \n\n  Pass --systemd or --docker, not both.\n\n");
  }
}

TEST_F(Binary, RootIsNeededOnTheServer) {
  if (!testutil::NeedRoot()) return;
  for (bool readable : {true, false}) {
    SCOPED_TRACE(readable ? "install folder readable" : "install folder closed to the user");
    Machine server{install(readable), true};
    ZarnuRun apply = run({"--accessible", "apply"}, server);
    EXPECT_EQ(apply.exitStatus, 1);
    EXPECT_EQ(apply.err, "\n   ERROR \n\n  Zarnu apply changes the server; run it as root: sudo " +
                             apply.program + " --accessible apply.\n\n");

    ZarnuRun config = run({"config", "set", "A=1"}, server);
    EXPECT_EQ(config.exitStatus, 1);
    EXPECT_EQ(testutil::BlockMessage(config.err),
              "Zarnu config set changes the server; run it as root, with each … filled in: sudo " +
                  config.program + " config set A=….");

    // connect needs no root: it runs and reads the file it was given.
    ZarnuRun google = run({"connect", "google", "--env-file", "/nonexistent/deploy.env"}, server);
    EXPECT_EQ(google.exitStatus, 1);
    EXPECT_EQ(google.err, "\n   ERROR \n\n  /nonexistent/deploy.env sets no BETTER_AUTH_URL.\n\n");
  }

  // Away from the server, config needs no root.
  ZarnuRun away = run({"config", "set", "A=1"}, Machine{std::nullopt, true});
  EXPECT_EQ(away.exitStatus, 1);
  EXPECT_EQ(away.err,
            "\n   ERROR \n\n  Away from the server, pass --env-file FILE: the deployment's "
            "environment, which this command updates.\n\n");

  // As root on the server the check passes.
  ZarnuRun asRoot = run({"update", "../x"}, Machine{install(true), false});
  EXPECT_EQ(asRoot.exitStatus, 1);
  EXPECT_EQ(asRoot.err, "\n   ERROR \n\n  \"../x\" is not a release version such as 1.4.0.\n\n");
}

// A root-only command run by another user is told the line to run with sudo, and no secret given
// on its command line shows in anything it prints: the line has "…" in its place and says so.
TEST_F(Binary, NoSecretOfTheCommandLineIsEchoed) {
  if (!testutil::NeedRoot()) return;
  const std::string secret = "s3cr3t-value";
  struct Case {
    std::vector<std::string> args;
    bool refused;  // the root check's refusal, with its line
  };
  const std::vector<Case> cases = {
      {{"db", "move", "--to", "libsql://a.example", "--token", secret, "--mastra-url",
        "libsql://b.example", "--mastra-token=" + secret, "--yes"},
       true},
      {{"setup", "--owner-email", "o@example.com", "--database-url", "libsql://a.example",
        "--database-token", secret, "--env", "EXTRA=" + secret, "--yes"},
       true},
      // Refused by add itself, which echoes no command line.
      {{"add", "gateway-ses", "--domain", "mail.example", "--region", "eu-west-1", "--database-url",
        "libsql://a.example", "--database-token", secret, "--yes"},
       false},
      {{"config", "set", "SMTP_PASSWORD=" + secret, "PLAIN=" + secret, "--yes"}, true},
      {{"connect", "google", "--client-id", "id", "--client-secret", secret}, false},
      {{"gateway", "token", "list", "acme.test", "--admin-token", secret}, false},
      {{"db", "load", "x.zarnu", "--database-url", "libsql://a.example", "--database-token", secret,
        "--mastra-url", "libsql://b.example", "--mastra-token", secret},
       false},
  };
  fs::path dir = install(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Join(c.args, " "));
    ZarnuRun r = run(c.args, Machine{dir, true});
    EXPECT_EQ(r.out.find(secret), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
    if (c.refused) {
      EXPECT_EQ(r.exitStatus, 1);
      const std::string message = testutil::BlockMessage(r.err);
      EXPECT_NE(message.find("; run it as root, with each … filled in: sudo " + r.program + " " +
                             c.args[0] + " "),
                std::string::npos)
          << message;
    }
  }
}

// The install's records are root's: a command that only reads them, run without sudo, is told to
// use it.
TEST_F(Binary, RecordsClosedToTheUserNameSudo) {
  if (!testutil::NeedRoot()) return;
  fs::path dir = install(true);
  ::chmod((dir / "zarnu.json").c_str(), 0600);
  const std::string want =
      "Open " + (dir / "zarnu.json").string() + ": Permission denied; run it with sudo.";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"status"}, {"gateway", "token", "list", "acme.test"}}) {
    SCOPED_TRACE(base::Join(args, " "));
    ZarnuRun r = run(args, Machine{dir, true});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(testutil::BlockMessage(r.err), want) << r.err;
  }
}

// What is root's on the server beside the records, as the engine's socket, is named the same way.
TEST_F(Binary, ASocketClosedToTheUserNamesSudo) {
  if (!testutil::NeedRoot()) return;
  fs::path dir = install(true);
  ::chmod((dir / "zarnu.json").c_str(), 0644);
  const fs::path socket = tmp_ / "docker.sock";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  ::chmod(socket.c_str(), 0600);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"status"}, {"logs", "app"}}) {
    SCOPED_TRACE(base::Join(args, " "));
    ZarnuRun r = testutil::RunZarnu({.args = args,
                                     .env = {"DOCKER_HOST=unix://" + socket.string()},
                                     .installDir = dir,
                                     .nobody = true});
    EXPECT_EQ(r.exitStatus, 1);
    const std::string message = testutil::BlockMessage(r.err);
    EXPECT_TRUE(message.ends_with(": Permission denied; run it with sudo.")) << r.err;
  }
  ::close(fd);
}

TEST_F(Binary, CompletionScriptsPassTheirShells) {
  struct Shell {
    std::string name;
    std::vector<std::string> check;
  };
  for (const Shell& sh : std::vector<Shell>{
           {"bash", {"bash", "-n"}}, {"zsh", {"zsh", "-n"}}, {"fish", {"fish", "--no-execute"}}}) {
    SCOPED_TRACE(sh.name);
    ZarnuRun r = run({"completion", sh.name});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    if (!base::LookPath(sh.check[0]).ok()) {
      if (testutil::InCI()) ADD_FAILURE() << sh.check[0] << " is not installed";
      continue;
    }
    testutil::WriteTestFile(tmp_ / ("zarnu." + sh.name), r.out);
    auto argv = sh.check;
    argv.push_back((tmp_ / ("zarnu." + sh.name)).native());
    auto checked = base::Run(Context::Background(), base::Command{argv});
    EXPECT_TRUE(checked.ok()) << (checked.ok() ? "" : checked.error().message());
  }
  ZarnuRun bash = run({"completion", "bash"});
  EXPECT_NE(bash.out.find("'zarnu gateway token'"), std::string::npos);
  EXPECT_EQ(bash.out.find("'zarnu updater"), std::string::npos)
      << "hidden commands are not offered";
  EXPECT_EQ(bash.out.find("'zarnu man'"), std::string::npos);
}

TEST_F(Binary, ManPageRenders) {
  if (!base::LookPath("man").ok()) {
    if (testutil::InCI()) FAIL() << "man is not installed";
    GTEST_SKIP() << "man is not installed";
  }
  ZarnuRun page = run({"man"});
  ASSERT_EQ(page.exitStatus, 0) << page.err;
  testutil::WriteTestFile(tmp_ / "zarnu.1", page.out);
  base::Command cmd{{"sh", "-c",
                     "man --warnings -l - < " + base::ShellQuote((tmp_ / "zarnu.1").native()) +
                         " 2>" + base::ShellQuote((tmp_ / "warnings").native())}};
  cmd.env = {"MANPAGER=cat", "PAGER=cat", "MANWIDTH=120", "LC_ALL=C.UTF-8"};
  auto shown = base::Run(Context::Background(), cmd);
  ASSERT_TRUE(shown.ok()) << shown.error().message();
  EXPECT_EQ(testutil::ReadTestFile(tmp_ / "warnings"), "");
  for (const char* part : {"zarnu - Install and run a Zarnu Suite server", "zarnu add gateway-ses",
                           "zarnu export recipients remove", "--accessible"}) {
    EXPECT_NE(shown->find(part), std::string::npos) << part;
  }
}

TEST_F(Binary, VersionFlag) {
  ZarnuRun r = run({"--version"});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, "zarnu version " + settings::Version() + "\n");
}

// A run that only prints its version starts no signal watcher: a signal that comes before then
// waits, pending, and the run still ends as the policy says. Here the signals are pending from
// before the exec (blocked and sent by a Perl one-liner that then runs zarnu), as one sent during
// start-up would be.
TEST_F(Binary, ASignalDuringStartUpStillEndsTheRun) {
  const char* bin = std::getenv("ZARNU_BINARY");
  ASSERT_NE(bin, nullptr);
  const std::string version = "zarnu version " + settings::Version() + "\n";
  struct Case {
    std::string name;
    std::string signals;  // for Perl's kill, in the order sent
    int status;
    std::string out;
  } cases[] = {
      {"SIGINT", "INT", 130, version},
      {"SIGTERM", "TERM", 143, version},
      // Taken in the order of their numbers: SIGINT stops the run, SIGTERM is the second signal,
      // told in the faint line (escaped also on a pipe, as every line printer does).
      {"SIGTERM and SIGINT", "TERM INT", 130,
       version + "\x1B[2m  cleaning up; one moment\x1B[0m\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string script =
        "use POSIX; sigprocmask(SIG_BLOCK, POSIX::SigSet->new(SIGINT, "
        "SIGTERM, SIGHUP)) or die; kill $_, $$ for qw(" +
        c.signals + "); exec @ARGV or die";
    ZarnuRun r = testutil::RunZarnu(
        {.args = {"-e", script, bin, "--version"}, .program = fs::path("/usr/bin/perl")});
    EXPECT_EQ(r.exitStatus, c.status) << r.out << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
}  // namespace zarnu::cmd
