// Tests that drive the built zarnu binary. Where the machine matters they run it in a mount
// namespace whose /etc/zarnu holds a marker of their own, optionally as the user nobody.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "internal/base/process.h"
#include "internal/base/text.h"
#include "internal/settings/settings.h"
#include "internal/testutil/testutil.h"

namespace zarnu::cmd {
namespace {

namespace fs = std::filesystem;

struct Ran {
  int code = -1;
  std::string out, err;
};

struct Machine {
  std::optional<fs::path> install;  // the marker names this folder
  bool nobody = false;              // run as the user nobody
};

class Binary : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("ZARNU_BINARY");
    ASSERT_NE(bin, nullptr) << "ZARNU_BINARY is not set";
    // A copy in a folder that every user may enter, so that nobody can run it too.
    ::chmod(tmp_.path().c_str(), 0755);
    fs::create_directories(tmp_ / "bin");
    fs::copy_file(bin, tmp_ / "bin" / "zarnu");
    binary_ = (tmp_ / "bin" / "zarnu").native();
  }

  // Runs zarnu with args on the machine described. As root this happens in a mount namespace
  // whose /etc/zarnu is the test's own; otherwise only runs that need no marker can be made.
  Ran run(const std::vector<std::string>& args, const Machine& m = {}) {
    Ran ran;
    std::string cmdline = base::ShellQuote(binary_);
    for (const auto& a : args) cmdline += " " + base::ShellQuote(a);
    std::string script;
    if (::geteuid() == 0) {
      fs::path etc = tmp_ / ("etc" + std::to_string(runs_++));
      fs::create_directories(etc / "upper" / "zarnu");
      fs::create_directories(etc / "work");
      if (m.install) {
        testutil::WriteTestFile(etc / "upper" / "zarnu" / "install-dir",
                                m.install->native() + "\n");
      }
      std::string mount = "if [ -d /etc/zarnu ]; then mount --bind " +
                          base::ShellQuote((etc / "upper" / "zarnu").native()) +
                          " /etc/zarnu; else mount -t overlay overlay -o lowerdir=/etc,upperdir=" +
                          (etc / "upper").native() + ",workdir=" + (etc / "work").native() +
                          " /etc; fi";
      std::string user = m.nobody ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
      script = "unshare -m sh -c " + base::ShellQuote("mount --make-rprivate / && " + mount +
                                                      " && exec " + user + cmdline);
    } else {
      if (m.install || m.nobody) {
        ADD_FAILURE() << "these runs need root";
        return ran;
      }
      script = cmdline;
    }
    fs::path out = tmp_ / "out", err = tmp_ / "err";
    script += " >" + base::ShellQuote(out.native()) + " 2>" + base::ShellQuote(err.native()) +
              "; echo $?";
    auto r = base::Run(Context::Background(), base::Command{{"sh", "-c", script}});
    if (!r.ok()) {
      ADD_FAILURE() << r.error().message();
      return ran;
    }
    ran.code = std::atoi(r->c_str());
    ran.out = testutil::ReadTestFile(out);
    ran.err = testutil::ReadTestFile(err);
    return ran;
  }

  void needRoot() {
    if (::geteuid() != 0) {
      if (testutil::InCI()) FAIL() << "CI runs as root";
      GTEST_SKIP() << "needs root for a mount namespace";
    }
  }

  // An install folder that nobody may read into or not.
  fs::path install(bool readable) {
    fs::path dir = tmp_ / (readable ? "open-install" : "closed-install");
    testutil::WriteTestFile(dir / "zarnu.json", "{}\n");
    ::chmod(dir.c_str(), readable ? 0755 : 0700);
    return dir;
  }

  testutil::TempDir tmp_;
  std::string binary_;
  int runs_ = 0;
};

TEST_F(Binary, HelpPagesMatchTheirGoldenFiles) {
  std::string root = testutil::ReadTestFile("testdata/root_help.txt");
  std::string add = testutil::ReadTestFile("testdata/add_help.txt");
  for (auto args : std::vector<std::vector<std::string>>{{}, {"--help"}, {"-h"}, {"help"}}) {
    SCOPED_TRACE(base::Join(args, " "));
    Ran r = run(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, root);
    EXPECT_EQ(r.err, "");
  }
  for (auto args :
       std::vector<std::vector<std::string>>{{"add"}, {"add", "--help"}, {"help", "add"}}) {
    SCOPED_TRACE(base::Join(args, " "));
    Ran r = run(args);
    EXPECT_EQ(r.code, 0);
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
    Ran r = run(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("  USAGE\n\n    zarnu " + args[0]), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(Binary, AwayFromAServer) {
  needRoot();
  Ran status = run({"status"});
  EXPECT_EQ(status.code, 1);
  EXPECT_EQ(status.out, "");
  EXPECT_EQ(status.err,
            "\n   ERROR \n\n  Zarnu status runs on the Linux server that hosts Zarnu.\n\n");

  Ran domain = run({"domain"});
  EXPECT_EQ(domain.code, 1);
  EXPECT_EQ(domain.err,
            "\n   ERROR \n\n  Zarnu domain runs on the Linux server that hosts Zarnu.\n\n");

  Ran domainHelp = run({"domain", "--help"});
  EXPECT_EQ(domainHelp.code, 0);
  EXPECT_NE(domainHelp.out.find("    zarnu domain [command] [--flags]\n"), std::string::npos);

  Ran addBogus = run({"add", "bogus"});
  EXPECT_EQ(addBogus.code, 1);
  EXPECT_EQ(addBogus.err,
            "\n   ERROR \n\n  Unknown command \"bogus\" for \"zarnu add\".\n\n"
            "  Try --help for usage.\n\n");

  Ran statusBogus = run({"status", "--bogus"});
  EXPECT_EQ(statusBogus.code, 1);
  EXPECT_EQ(statusBogus.err,
            "\n   ERROR \n\n  Unknown flag: --bogus.\n\n  Try --help for usage.\n\n");

  Ran logs = run({"logs"});
  EXPECT_EQ(logs.code, 1);
  EXPECT_EQ(logs.err, "\n   ERROR \n\n  Accepts 1 arg(s), received 0.\n\n");

  Ran noInstall = run({"add", "sqld"});
  EXPECT_EQ(noInstall.code, 1);
  EXPECT_EQ(noInstall.err, "\n   ERROR \n\n  This machine has no Zarnu install.\n\n");
}

TEST_F(Binary, RootIsNeededOnTheServer) {
  needRoot();
  for (bool readable : {true, false}) {
    SCOPED_TRACE(readable ? "install folder readable" : "install folder closed to the user");
    Machine server{install(readable), true};
    Ran apply = run({"--accessible", "apply"}, server);
    EXPECT_EQ(apply.code, 1);
    EXPECT_EQ(apply.err, "\n   ERROR \n\n  Zarnu apply changes the server; run it as root: sudo " +
                             binary_ + " --accessible apply.\n\n");

    Ran config = run({"config", "set", "A=1"}, server);
    EXPECT_EQ(config.code, 1);
    EXPECT_EQ(config.err,
              "\n   ERROR \n\n  Zarnu config set changes the server; run it as root: "
              "sudo " +
                  binary_ + " config set A=1.\n\n");

    Ran status = run({"status"}, server);
    EXPECT_EQ(status.code, 1);
    EXPECT_EQ(status.err, "\n   ERROR \n\n  Zarnu status is not built in this version.\n\n");
  }

  // Away from the server, config needs no root.
  Ran away = run({"config", "set", "A=1"}, Machine{std::nullopt, true});
  EXPECT_EQ(away.code, 1);
  EXPECT_EQ(away.err, "\n   ERROR \n\n  Zarnu config set is not built in this version.\n\n");

  // As root on the server the check passes.
  Ran asRoot = run({"undo"}, Machine{install(true), false});
  EXPECT_EQ(asRoot.code, 1);
  EXPECT_EQ(asRoot.err, "\n   ERROR \n\n  Zarnu undo is not built in this version.\n\n");
}

TEST_F(Binary, CompletionScriptsPassTheirShells) {
  struct Shell {
    std::string name;
    std::vector<std::string> check;
  };
  for (const Shell& sh : std::vector<Shell>{
           {"bash", {"bash", "-n"}}, {"zsh", {"zsh", "-n"}}, {"fish", {"fish", "--no-execute"}}}) {
    SCOPED_TRACE(sh.name);
    Ran r = run({"completion", sh.name});
    ASSERT_EQ(r.code, 0) << r.err;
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
  Ran bash = run({"completion", "bash"});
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
  Ran page = run({"man"});
  ASSERT_EQ(page.code, 0) << page.err;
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
  Ran r = run({"--version"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "zarnu version " + settings::Version() + "\n");
}

}  // namespace
}  // namespace zarnu::cmd
