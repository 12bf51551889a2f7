// The command tree in process: every command's shape and inherited annotations, and the mode
// check on a replaced platform: its refusals, the current mode filled before the body, parser
// errors first, and the accessible flag reaching the forms.
#include <gtest/gtest.h>

#include <sstream>

#include "cmd/zarnu/shared/commands.h"
#include "cmd/zarnu/shared/mode_check.h"
#include "cmd/zarnu/shared/shapes.h"
#include "internal/base/text.h"
#include "internal/ui/ui.h"

namespace zarnu::cmd {
namespace {

// Walks down from the root one word at a time and returns null at the first name that has no
// child. The word zarnu is skipped, so the paths can be written as a user types them, and "zarnu"
// alone gives the root.
cli::Command* find(cli::Command& root, const std::string& path) {
  cli::Command* c = &root;
  for (const auto& word : base::Split(path, " ")) {
    if (word == "zarnu") continue;
    c = c->Child(word);
    if (c == nullptr) return nullptr;
  }
  return c;
}

// The shape of every command of the tree: use line, short help, its own annotations, whether it
// is hidden and what kind it is.
TEST(Tree, EveryCommandHasItsShape) {
  // modes and root hold what the command itself is annotated with, so a subcommand that relies on
  // its parent has empty strings here. "zarnu domain set" is an example: its limits come from
  // "zarnu domain".
  struct Shape {
    std::string path, use, modes, root;
    // A command has a body and no subcommands, a strict group has both, and a plain group has
    // subcommands but no body. The checks in the loop below follow from these three cases.
    std::string kind;  // command, strict, plain
    bool hidden = false;
  };
  std::vector<Shape> shapes = {
      {"zarnu setup", "setup", "install", "true", "command"},
      {"zarnu status", "status", "server", "", "command"},
      {"zarnu apply", "apply", "server", "true", "command"},
      {"zarnu add", "add", "server,remote", "", "strict"},
      {"zarnu remove", "remove", "server,remote", "", "strict"},
      {"zarnu logs", "logs COMPONENT", "server", "", "command"},
      {"zarnu restart", "restart COMPONENT", "server", "true", "command"},
      {"zarnu domain", "domain", "server", "true", "strict"},
      {"zarnu domain set", "set HOST", "", "", "command"},
      {"zarnu domain remove", "remove", "", "", "command"},
      {"zarnu config", "config", "server,remote", "true", "plain"},
      {"zarnu config set", "set KEY=VALUE…", "", "", "command"},
      {"zarnu config unset", "unset KEY…", "", "", "command"},
      {"zarnu connect", "connect", "server,remote", "", "plain"},
      {"zarnu connect google", "google", "", "", "command"},
      {"zarnu gateway", "gateway", "server,remote", "", "plain"},
      {"zarnu gateway token", "token", "", "", "strict"},
      {"zarnu gateway token create", "create ADDRESS", "", "", "command"},
      {"zarnu gateway token name", "name ADDRESS NAME", "", "", "command"},
      {"zarnu gateway token list", "list DOMAIN", "", "", "command"},
      {"zarnu gateway token revoke", "revoke ADDRESS", "", "", "command"},
      {"zarnu sqld-auth", "sqld-auth", "server,remote", "", "command"},
      {"zarnu keygen", "keygen", "server,remote", "", "command"},
      {"zarnu db", "db", "server,remote", "", "plain"},
      {"zarnu db export", "export", "", "", "command"},
      {"zarnu db load", "load FILE", "", "", "command"},
      {"zarnu db move", "move", "server", "true", "command"},
      {"zarnu export", "export", "server,remote", "", "plain"},
      {"zarnu export decrypt", "decrypt FILE", "", "", "command"},
      {"zarnu export inspect", "inspect FILE", "", "", "command"},
      {"zarnu export recipients", "recipients", "server", "true", "plain"},
      {"zarnu export recipients add", "add FILE", "", "", "command"},
      {"zarnu export recipients list", "list", "", "", "command"},
      {"zarnu export recipients remove", "remove FINGERPRINT", "", "", "command"},
      {"zarnu update", "update [VERSION]", "server", "true", "command"},
      {"zarnu undo", "undo", "server", "true", "command"},
      {"zarnu self-update", "self-update [VERSION]", "server,remote", "true", "command"},
      {"zarnu version", "version", "server,remote", "", "command"},
      {"zarnu updater", "updater", "", "", "plain", true},
      {"zarnu updater serve", "serve", "", "", "command"},
  };
  cli::Command root = newRootCommand();
  for (const auto& s : shapes) {
    SCOPED_TRACE(s.path);
    cli::Command* c = find(root, s.path);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->use, s.use);
    EXPECT_FALSE(c->short_help.empty());
    // Reads the command's own map and not annotation(), which would fill in a parent's value and
    // hide an annotation set in the wrong place. A missing key and an empty value look the same
    // here.
    auto own = [&](const std::string& key) {
      auto it = c->annotations.find(key);
      return it == c->annotations.end() ? std::string() : it->second;
    };
    EXPECT_EQ(own("modes"), s.modes);
    EXPECT_EQ(own("root"), s.root);
    EXPECT_EQ(c->hidden, s.hidden);
    if (s.kind == "plain") {
      EXPECT_FALSE(c->run);
    } else {
      EXPECT_TRUE(c->run);
      // A command with a body must also check its arguments, so that a surplus or missing one is
      // refused before the body runs.
      EXPECT_TRUE(c->args);
    }
    // Says both that groups have subcommands and that a kind of "command" has none.
    EXPECT_EQ(!c->Commands().empty(), s.kind != "command");
  }
  // The order counts: it is the order of the AddLazy calls in newRootCommand. A new top-level
  // command needs an entry here and a row in the shapes above.
  std::vector<std::string> top;
  for (const auto& c : root.Commands()) top.push_back(c->Name());
  EXPECT_EQ(top, (std::vector<std::string>{
                     "setup",  "status", "apply",   "add",         "remove",    "logs",   "restart",
                     "domain", "config", "connect", "gateway",     "sqld-auth", "keygen", "db",
                     "export", "update", "undo",    "self-update", "version",   "updater"}));
  // Both groups must offer the same components in the same order, so a component that can be added
  // can also be removed.
  std::vector<std::string> adds, removes;
  for (const auto& c : root.Child("add")->Commands()) adds.push_back(c->Name());
  for (const auto& c : root.Child("remove")->Commands()) removes.push_back(c->Name());
  std::vector<std::string> components = {"sqld",           "redis",      "worker",
                                         "objstore",       "updater",    "gateway-cloudflare",
                                         "gateway-resend", "gateway-ses"};
  EXPECT_EQ(adds, components);
  EXPECT_EQ(removes, components);
  EXPECT_EQ(root.Child("gateway")->Child("token")->Child("name")->short_help,
            "Set the sender name mail from an address carries, or remove it with \"\"");
}

// The nearest command that carries the key decides. "export recipients add" gets "server" from
// recipients and not "server,remote" from export, which is one level further up. Where no command
// on the way to the root has the key, as for "updater serve", the result is empty.
TEST(Tree, AnnotationsAreInherited) {
  cli::Command root = newRootCommand();
  EXPECT_EQ(annotation(*find(root, "zarnu add sqld"), "modes"), "server,remote");
  EXPECT_EQ(annotation(*find(root, "zarnu config set"), "root"), "true");
  EXPECT_EQ(annotation(*find(root, "zarnu export recipients add"), "modes"), "server");
  EXPECT_EQ(annotation(*find(root, "zarnu export inspect"), "modes"), "server,remote");
  EXPECT_EQ(annotation(*find(root, "zarnu updater serve"), "modes"), "");
  EXPECT_EQ(annotation(root, "modes"), "");
  cli::Command c("x");
  cli::Command& child = c.Add(cli::Command("y"));
  c.annotations["modes"] = "remote";
  // The key is present with an empty value. The lookup must stop at it and not go on to "remote"
  // on the parent, so a subcommand can lift a limit it would otherwise inherit.
  child.annotations["modes"] = "";
  EXPECT_EQ(annotation(child, "modes"), "") << "an empty value on the nearer command wins";
}

// Runs the tree in process on a made-up machine.
class ModeCheck : public ::testing::Test {
 protected:
  // Keeps a copy of the process-wide platform, whose fields machine() replaces.
  void SetUp() override { saved_ = platform(); }
  // Puts back the three globals that a run changes. The streams matter most: execute points them
  // at out_, which is destroyed together with this fixture.
  void TearDown() override {
    platform() = saved_;
    currentMode = CurrentMode{};
    ui::SetStreams(ui::Streams{});
  }
  // server: whether the machine is the server of an install in /srv/zarnu.
  void machine(std::string os, std::string arch, uid_t euid, bool server) {
    platform().os = std::move(os);
    platform().arch = std::move(arch);
    // Captures the number by value, because the function is called long after the parameter is
    // gone.
    platform().euid = [euid] { return euid; };
    platform().detect = [this, server] {
      // Counting the calls lets a test show that a command finished or failed without looking for
      // an install at all.
      ++detections_;
      // Mode 1 is the server with its install folder. The default value stands for no install,
      // which the tests below see as mode 0 and an empty folder.
      return server ? mode::Detected{1, "/srv/zarnu"} : mode::Detected{};
    };
  }
  // Builds a new tree for each line, so no parsed flag is carried over from an earlier run. Output
  // and errors share one stream.
  Result<void> run(const std::string& line) {
    out_.str("");
    cli::Command root = newRootCommand();
    // Splits at single spaces without any quoting, so an argument in these tests cannot contain a
    // space. The first word is the program's own path, which a refusal repeats in the sudo command
    // it suggests.
    std::vector<std::string> argv = base::Split(line, " ");
    return execute(root, argv, &out_, &out_);
  }
  Platform saved_;
  int detections_ = 0;
  std::ostringstream out_;
};

TEST_F(ModeCheck, Refusals) {
  // The rows also fix the order of the checks. For setup, the system and architecture come first,
  // then root, then an existing install, and last the missing --owner-email. "db move" as uid 1000
  // with no install is told about the server and not about root. Both "add updater" rows with two
  // service flags get the flag error, although one has no install and the other lacks root.
  struct Case {
    std::string line, os, arch;
    // Root is demanded only where there is an install to change: "self-update ../x" as uid 1000
    // away from a server gets as far as the version check, while "self-update" as the same user on
    // the server is refused.
    uid_t euid;
    bool server;
    std::string want;  // the error
  };
  // A suggested sudo command must not repeat secrets. "config set A=1" comes back as A=…, and both
  // "--token s3cret" and "--mastra-token=s3cret" lose their value, while the addresses and --yes
  // stay. A line with nothing to hide, such as "apply --accessible", is repeated in full so that
  // it can be pasted.
  std::vector<Case> cases = {
      {"zarnu status", "linux", "amd64", 0, false,
       "zarnu status runs on the Linux server that hosts Zarnu"},
      {"zarnu connect google --env-file /nonexistent/deploy.env", "linux", "amd64", 1000, true,
       "/nonexistent/deploy.env sets no BETTER_AUTH_URL"},
      {"zarnu domain", "linux", "amd64", 0, false,
       "zarnu domain runs on the Linux server that hosts Zarnu"},
      {"zarnu add sqld", "other", "other", 1000, false, "This machine has no Zarnu install"},
      {"zarnu add worker --yes", "linux", "amd64", 1000, true,
       "zarnu add changes the server; run it with sudo"},
      {"zarnu remove redis --purge", "linux", "amd64", 1000, true,
       "zarnu remove changes the server; run it with sudo"},
      {"zarnu remove sqld", "linux", "amd64", 0, false, "This machine has no Zarnu install"},
      {"zarnu config set A=1", "linux", "amd64", 1000, false,
       "away from the server, pass --env-file FILE: the deployment's environment, which this "
       "command updates"},
      {"zarnu config set A=1", "linux", "amd64", 1000, true,
       "zarnu config set changes the server; run it as root, with each … filled in: sudo zarnu "
       "config set A=…"},
      {"zarnu db move --to libsql://a.example --token s3cret --mastra-url libsql://b.example "
       "--mastra-token=s3cret --yes",
       "linux", "amd64", 1000, true,
       "zarnu db move changes the server; run it as root, with each … filled in: sudo zarnu db "
       "move --to libsql://a.example --token … --mastra-url libsql://b.example --mastra-token=… "
       "--yes"},
      {"zarnu config set A=1 --env-file /nonexistent/deploy.env", "linux", "amd64", 0, true,
       "/nonexistent/deploy.env does not exist"},
      {"/usr/local/bin/zarnu apply --accessible", "linux", "arm64", 1000, true,
       "zarnu apply changes the server; run it as root: sudo /usr/local/bin/zarnu apply "
       "--accessible"},
      {"zarnu self-update ../x", "linux", "amd64", 1000, false,
       "\"../x\" is not a release version such as 1.4.0"},
      {"zarnu self-update", "linux", "amd64", 1000, true,
       "zarnu self-update changes the server; run it as root: sudo zarnu self-update"},
      {"zarnu setup", "darwin", "arm64", 0, false, "a Zarnu server runs on Linux (amd64 or arm64)"},
      {"zarnu setup", "linux", "riscv64", 0, false,
       "a Zarnu server runs on Linux (amd64 or arm64)"},
      {"zarnu setup", "linux", "arm64", 1000, false,
       "zarnu setup changes the server; run it as root: sudo zarnu setup"},
      {"zarnu setup --yes", "linux", "amd64", 0, true,
       "this server already holds a Zarnu install (the install in /srv/zarnu); setup makes a new "
       "install only where none is: manage that one with zarnu, or remove it first"},
      {"zarnu setup --yes", "linux", "amd64", 0, false,
       "setup needs --owner-email you@example.com"},
      {"zarnu export recipients list", "linux", "amd64", 0, false,
       "zarnu export recipients list runs on the Linux server that hosts Zarnu"},
      {"zarnu export inspect a.zarnu", "linux", "amd64", 1000, true,
       "open a.zarnu: No such file or directory"},
      {"zarnu db move", "linux", "amd64", 1000, false,
       "zarnu db move runs on the Linux server that hosts Zarnu"},
      {"zarnu updater serve extra", "other", "other", 1000, true,
       "unknown command \"extra\" for \"zarnu updater serve\""},
      {"zarnu add updater --systemd --docker", "other", "other", 1000, false,
       "pass --systemd or --docker, not both"},
      {"zarnu add updater --docker --systemd --yes", "linux", "amd64", 1000, true,
       "pass --systemd or --docker, not both"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line + " on " + c.os + "/" + c.arch + (c.server ? " server" : "") + " uid " +
                 std::to_string(c.euid));
    machine(c.os, c.arch, c.euid, c.server);
    auto r = run(c.line);
    ASSERT_FALSE(r.ok());
    // Compared whole, so a hint added on the way out would show. "export inspect a.zarnu" fails as
    // uid 1000 on a server, where withSudoHint may add its advice, but a missing file is not a
    // denied one and the message stays bare.
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST_F(ModeCheck, FillsTheCurrentModeBeforeTheBody) {
  machine("linux", "amd64", 0, true);
  // Leftovers that the run has to overwrite; without them a check that never fills the mode could
  // go unnoticed.
  currentMode = CurrentMode{0, "stale"};
  // The command is expected to fail, and its error is not examined. What counts is that the mode
  // was filled in along the way.
  EXPECT_FALSE(run("zarnu status").ok());
  EXPECT_EQ(currentMode.mode, 1);
  EXPECT_EQ(currentMode.dir, "/srv/zarnu");

  machine("linux", "amd64", 0, false);
  // This command is also allowed away from a server, so it passes the mode check with no install.
  // The values of the first run must then be cleared, not kept.
  EXPECT_FALSE(run("zarnu connect google").ok());
  EXPECT_EQ(currentMode.mode, 0);
  EXPECT_EQ(currentMode.dir, "");
}

// The machine has an unsupported system, no root and no install, so a check that ran by mistake
// would have much to object to. Help must work there for restricted commands too: "domain --help"
// prints and succeeds, and so does "config", which is annotated as needing root but has no body.
TEST_F(ModeCheck, CommandsWithoutModesRunNoCheck) {
  machine("other", "other", 1000, false);
  for (const char* line :
       {"zarnu", "zarnu help", "zarnu completion bash", "zarnu man", "zarnu updater",
        "zarnu help status", "zarnu domain --help", "zarnu config"}) {
    SCOPED_TRACE(line);
    // Set to zero for each line, so that a count belongs to that line alone.
    detections_ = 0;
    auto r = run(line);
    EXPECT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(detections_, 0);
  }
  // Unlike the lines above, this one has a body, and the body fails here. It carries no modes,
  // neither its own nor inherited, so even then no install is looked for.
  EXPECT_FALSE(run("zarnu updater serve").ok());
  EXPECT_EQ(detections_, 0);
}

TEST_F(ModeCheck, ParserErrorsComeBeforeTheModeCheck) {
  // A server command such as status or logs would be refused on this machine. Getting the parser's
  // message instead shows which of the two came first.
  machine("linux", "amd64", 1000, false);
  struct Case {
    std::string line, want;
  };
  // The rows cover a wrong number of arguments, an unknown flag and an unknown word. The unknown
  // word is tried on the root, on a strict group and on a command without subcommands, and the
  // error names the one that met it.
  std::vector<Case> cases = {
      {"zarnu logs", "accepts 1 arg(s), received 0"},
      {"zarnu status --bogus", "unknown flag: --bogus"},
      {"zarnu status now", R"(unknown command "now" for "zarnu status")"},
      {"zarnu add bogus", R"(unknown command "bogus" for "zarnu add")"},
      {"zarnu bogus", R"(unknown command "bogus" for "zarnu")"},
      {"zarnu update 1 2", "accepts at most 1 arg(s), received 2"},
      {"zarnu gateway token name a@x", "accepts 2 arg(s), received 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    detections_ = 0;
    auto r = run(c.line);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
    // The message alone would not show whether detection had already run; the count does.
    EXPECT_EQ(detections_, 0);
  }
}

TEST_F(ModeCheck, AccessibleFlagReachesTheForms) {
  machine("linux", "amd64", 0, true);
  // The status command fails here, but the flag is parsed before that, so the global is already
  // set.
  EXPECT_FALSE(run("zarnu --accessible status").ok());
  EXPECT_TRUE(ui::Accessible);
  // ui::Accessible outlives the run. The second tree registers the flag with its default of false,
  // so the true of the first run must not remain.
  EXPECT_FALSE(run("zarnu status").ok());
  EXPECT_FALSE(ui::Accessible);
}

}  // namespace
}  // namespace zarnu::cmd
