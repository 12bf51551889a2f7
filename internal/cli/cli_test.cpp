/*
 * Runs the command-line parser against real Command trees and checks the results, the printed text
 * and which bodies ran. The shared Tree binds its flags to fields of its own, its pre-run and
 * bodies append lines to ran, and Tree::run puts the program name in front of the words and calls
 * Execute with output captured in out. A test then compares the returned error, ran, out and the
 * flag fields. ran keeps growing over several runs of one Tree while out is cleared each time, so
 * the table tests build a new Tree per case. The later tests cover redaction of secrets, lazily
 * built commands and moving a whole tree.
 */
#include "internal/cli/cli.h"

#include <gtest/gtest.h>

#include <sstream>

#include "internal/base/text.h"

namespace zarnu::cli {
namespace {

// A small tree with every shape the tool uses, recording what ran.
struct Tree {
  // Targets the parser writes into. Some initial values differ from the registered defaults
  // (replicas is 0 here but 1 on the worker flag, tail is empty here but "100" on logs), so a
  // default seen in a test came from the flag code and not from this struct.
  struct Flags {
    bool accessible = false;
    int replicas = 0;
    bool yes = false;
    bool follow = false;
    std::string tail;
    std::string envFile;
    std::vector<std::string> env;
    std::vector<std::string> addresses;
    base::Duration timeout{};
  };
  // The commands hold the addresses of these fields and their closures hold this, so a Tree has to
  // stay where it was constructed.
  Flags flags;
  std::vector<std::string> ran;  // "prerun <path>", "run <path> <args…>"
  Command root{"zarnu", "Install and run a Zarnu Suite server"};

  // Prints help without adding to ran, so a command with this body leaves only its pre-run line
  // behind. That is how tests tell "add", which has a body, from "config", which has none.
  static RunFunc helpRun() {
    return [](Invocation& inv) -> Result<void> {
      inv.PrintHelp();
      return Ok();
    };
  }
  // Only positional arguments reach inv.args, so "logs --tail 5 -f app" is recorded as "run zarnu
  // logs app".
  RunFunc record() {
    return [this](Invocation& inv) -> Result<void> {
      std::string line = "run " + inv.command.Path();
      for (const auto& a : inv.args) line += " " + a;
      ran.push_back(line);
      return Ok();
    };
  }

  Tree() {
    root.args = NoArgs();
    root.run = helpRun();
    // Set on the root alone, yet it runs for sub-commands too; inv.command is the command reached,
    // not the root, so the line for logs reads "prerun zarnu logs".
    root.persistent_pre_run = [this](Invocation& inv) -> Result<void> {
      ran.push_back("prerun " + inv.command.Path());
      return Ok();
    };
    // Being persistent, this flag is accepted both before and after the sub-command's name.
    root.PersistentFlags().Bool(&flags.accessible, "accessible", false, "plain prompts");

    Command status("status", "Show the status");
    status.args = NoArgs();
    status.run = record();
    // Add takes over the local object, so args, flags and run have to be set before this move.
    root.Add(std::move(status));

    Command add("add", "Add a component");
    add.args = NoArgs();
    add.run = helpRun();
    Command worker("worker", "Run workers");
    worker.args = NoArgs();
    worker.Flags().Int(&flags.replicas, "replicas", 1, "how many");
    worker.Flags().Bool(&flags.yes, "yes", false, "go ahead");
    worker.run = record();
    // worker is attached while add is still a local. Its path nevertheless comes out as "zarnu add
    // worker", because the path is asked for when the body runs, after add has joined the root.
    add.Add(std::move(worker));
    root.Add(std::move(add));

    // The first word is the name used for lookup and paths; the rest only shows up in the usage
    // line of the help page.
    Command logs("logs COMPONENT", "Show logs");
    logs.args = ExactArgs(1);
    logs.Flags().Bool(&flags.follow, "follow", false, "keep printing").Short('f');
    logs.Flags().String(&flags.tail, "tail", "100", "lines");
    logs.run = record();
    root.Add(std::move(logs));

    // No run and no args rule on purpose: "config" and even "config bogus" print help and succeed,
    // whereas "add bogus" fails because add has a body and NoArgs.
    Command config("config", "Change settings");
    Command set("set KEY=VALUE…", "Set variables");
    set.args = MinimumNArgs(1);
    set.Flags().String(&flags.envFile, "env-file", "", "the file");
    set.run = record();
    config.Add(std::move(set));
    root.Add(std::move(config));

    Command update("update [VERSION]", "Upgrade");
    update.args = MaximumNArgs(1);
    update.run = record();
    root.Add(std::move(update));

    Command kinds("kinds", "Every flag kind");
    kinds.Flags().Strings(&flags.env, "env", {}, "KEY=VALUE");
    // The default list is replaced, not extended, by the first value given on the command line.
    kinds.Flags().StringList(&flags.addresses, "addresses", {"all"}, "addresses");
    kinds.Flags().Duration(&flags.timeout, "timeout", std::chrono::seconds(30), "time");
    kinds.run = record();
    root.Add(std::move(kinds));

    Command updater("updater", "The daemon");
    // Left out of the completion scripts but still runnable by name.
    updater.hidden = true;
    Command serve("serve", "Serve");
    serve.run = record();
    updater.Add(std::move(serve));
    root.Add(std::move(updater));
  }

  Result<void> run(std::vector<std::string> args) {
    // Clears the text of the previous run so a test can compare out exactly; ran is left alone.
    out.str("");
    args.insert(args.begin(), "zarnu");
    RunOptions options;
    options.argv = args;
    options.version = "0.1.2";
    options.out = &out;
    // Errors and normal output share one stream, so a test finds either in out.
    options.err = &out;
    options.out_term = Terminal{false, 120};
    return Execute(Context::Background(), root, options);
  }
  std::ostringstream out;
};

TEST(Parser, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // Each row fails at a different check. 99999999999 is a whole number but above the 32-bit limit
  // of 2147483647, so it gets "out of range" where "v" gets "not a whole number". For a bad group
  // such as -fx the message names both the letter and the whole word. A surplus word under NoArgs
  // is reported as an unknown command, not as a count.
  std::vector<Case> cases = {
      {{"bogus"}, R"(unknown command "bogus" for "zarnu")"},
      {{"add", "bogus"}, R"(unknown command "bogus" for "zarnu add")"},
      {{"status", "bogus"}, R"(unknown command "bogus" for "zarnu status")"},
      {{"status", "--bogus"}, "unknown flag: --bogus"},
      {{"status", "--bogus=1"}, "unknown flag: --bogus"},
      {{"status", "-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"logs", "-fx", "app"}, "unknown shorthand flag: 'x' in -fx"},
      {{"logs", "app", "--tail"}, "flag needs an argument: --tail"},
      {{"add", "worker", "--replicas", "v"},
       R"(invalid argument "v" for "--replicas" flag: not a whole number)"},
      {{"add", "worker", "--replicas=99999999999"},
       R"(invalid argument "99999999999" for "--replicas" flag: out of range)"},
      {{"add", "worker", "--yes=maybe"},
       R"(invalid argument "maybe" for "--yes" flag: want true or false)"},
      {{"logs", "-f=maybe", "app"},
       R"(invalid argument "maybe" for "-f, --follow" flag: want true or false)"},
      {{"kinds", "--timeout", "soon"},
       R"(invalid argument "soon" for "--timeout" flag: time: invalid duration "soon")"},
      {{"logs"}, "accepts 1 arg(s), received 0"},
      {{"logs", "a", "b"}, "accepts 1 arg(s), received 2"},
      {{"update", "1", "2"}, "accepts at most 1 arg(s), received 2"},
      {{"config", "set"}, "requires at least 1 arg(s), only received 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    Tree t;
    auto r = t.run(c.args);
    // Must be an ASSERT, since the next line reads the error of a result that has to have failed.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_TRUE(t.ran.empty()) << "nothing runs, not even the pre-run";
  }
}

TEST(Parser, FlagsAndArgumentsInAnyOrder) {
  struct Case {
    std::vector<std::string> args;
    std::string ran;
    bool follow;
    std::string tail;
    bool accessible;
  };
  // The edge rows: "--" ends the flags, so "-app" becomes an argument; a lone "-" is an argument
  // as well; an empty word after --tail is taken as its value instead of falling back to "100".
  std::vector<Case> cases = {
      {{"logs", "app"}, "run zarnu logs app", false, "100", false},
      {{"logs", "--tail", "5", "-f", "app"}, "run zarnu logs app", true, "5", false},
      {{"logs", "app", "--tail=all", "--follow"}, "run zarnu logs app", true, "all", false},
      {{"logs", "-f", "--tail", "", "app"}, "run zarnu logs app", true, "", false},
      {{"--accessible", "logs", "app"}, "run zarnu logs app", false, "100", true},
      {{"logs", "app", "--accessible=true"}, "run zarnu logs app", false, "100", true},
      {{"logs", "--", "-app"}, "run zarnu logs -app", false, "100", false},
      {{"logs", "-", "--follow=false"}, "run zarnu logs -", false, "100", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Join(c.args, " "));
    Tree t;
    auto r = t.run(c.args);
    ASSERT_TRUE(r.ok()) << r.error().message();
    // Stops the case here if a line is missing, because the next checks index ran directly.
    ASSERT_EQ(t.ran.size(), 2u);
    EXPECT_EQ(t.ran[0], "prerun zarnu logs");
    EXPECT_EQ(t.ran[1], c.ran);
    EXPECT_EQ(t.flags.follow, c.follow);
    EXPECT_EQ(t.flags.tail, c.tail);
    EXPECT_EQ(t.flags.accessible, c.accessible);
  }
}

TEST(Parser, GroupedShortFlagsTakeTheirValueAttachedOrNext) {
  Tree t;
  Command cmd("short", "Short flags");
  bool a = false, b = false;
  std::string n;
  cmd.Flags().Bool(&a, "all", false, "").Short('a');
  cmd.Flags().Bool(&b, "brief", false, "").Short('b');
  cmd.Flags().String(&n, "name", "", "").Short('n');
  cmd.run = t.record();
  t.root.Add(std::move(cmd));
  // a and b take no value, so the parser goes on through the group; n comes last and takes the
  // next word, "x".
  ASSERT_TRUE(t.run({"short", "-abn", "x"}).ok());
  EXPECT_TRUE(a && b);
  EXPECT_EQ(n, "x");
  // Once n is reached the rest of the word is its value: "-bnvalue" gives b and "value". a is
  // false again because flags return to their defaults before each run.
  ASSERT_TRUE(t.run({"short", "-bnvalue"}).ok());
  EXPECT_FALSE(a);
  EXPECT_EQ(n, "value");
  // An "=" right after the letter is a separator and not part of the value.
  ASSERT_TRUE(t.run({"short", "-n=v"}).ok());
  EXPECT_EQ(n, "v");
  auto r = t.run({"short", "-an"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "flag needs an argument: 'n' in -an");
}

TEST(Parser, ListAndDurationFlags) {
  Tree t;
  ASSERT_TRUE(t.run({"kinds"}).ok());
  EXPECT_TRUE(t.flags.env.empty());
  EXPECT_EQ(t.flags.addresses, std::vector<std::string>{"all"});
  EXPECT_EQ(t.flags.timeout, std::chrono::seconds(30));

  // Strings keeps each value whole, so "A=1,2" stays one entry, while StringList splits at commas
  // and gathers repeats: "a@x,b@x" and then "c@x" make three entries, without the default "all".
  ASSERT_TRUE(t.run({"kinds", "--env", "A=1,2", "--env=B=2", "--addresses", "a@x,b@x",
                     "--addresses", "c@x", "--timeout", "1m30s"})
                  .ok());
  EXPECT_EQ(t.flags.env, (std::vector<std::string>{"A=1,2", "B=2"}));
  EXPECT_EQ(t.flags.addresses, (std::vector<std::string>{"a@x", "b@x", "c@x"}));
  // 1m30s is 60 + 30 = 90 seconds.
  EXPECT_EQ(t.flags.timeout, std::chrono::seconds(90));

  // Every run starts from the defaults again.
  ASSERT_TRUE(t.run({"kinds"}).ok());
  EXPECT_TRUE(t.flags.env.empty());
  EXPECT_EQ(t.flags.addresses, std::vector<std::string>{"all"});
}

TEST(Parser, ChangedTellsAGivenFlagFromADefault) {
  Tree t;
  std::vector<bool> seen;
  // Replaces the recording body, since Changed can only be asked of the running Invocation.
  t.root.Child("logs")->run = [&](Invocation& inv) -> Result<void> {
    seen = {inv.Changed("tail"), inv.Changed("follow"), inv.Changed("accessible"),
            inv.Changed("nonexistent")};
    return Ok();
  };
  ASSERT_TRUE(t.run({"logs", "app", "--tail", "100", "--accessible"}).ok());
  // tail counts as changed although "100" equals its default, accessible is found through the
  // root, and a name no flag has gives false instead of an error.
  EXPECT_EQ(seen, (std::vector<bool>{true, false, true, false}));
}

// "logs a b -h" breaks ExactArgs(1), so its success shows that help is handled first.
TEST(Parser, HelpComesBeforeArgumentChecksAndThePreRun) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"logs", "--help"}, {"logs", "-h"}, {"logs", "a", "b", "-h"}}) {
    SCOPED_TRACE(base::Join(args, " "));
    Tree t;
    auto r = t.run(args);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_TRUE(t.ran.empty());
    EXPECT_NE(t.out.str().find("zarnu logs COMPONENT [--flags]"), std::string::npos);
  }
}

TEST(Parser, HelpCommandPrintsThePageOfTheCommandNamed) {
  Tree t;
  ASSERT_TRUE(t.run({"help", "logs"}).ok());
  EXPECT_NE(t.out.str().find("zarnu logs COMPONENT [--flags]"), std::string::npos);
  // Unlike --help, the help command is a command of its own and so goes through the pre-run.
  EXPECT_EQ(t.ran, std::vector<std::string>{"prerun zarnu help"});
}

TEST(Parser, GroupsWithoutABodyPrintTheirHelp) {
  for (std::vector<std::string> args :
       std::vector<std::vector<std::string>>{{"config"}, {"config", "bogus"}, {"updater"}}) {
    SCOPED_TRACE(base::Join(args, " "));
    Tree t;
    auto r = t.run(args);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_TRUE(t.ran.empty()) << "a group without a body runs no pre-run";
    EXPECT_NE(t.out.str().find("USAGE"), std::string::npos);
  }
  Tree t;
  ASSERT_TRUE(t.run({"add"}).ok());
  EXPECT_EQ(t.ran, std::vector<std::string>{"prerun zarnu add"});
}

TEST(Parser, HelpCommandNamesAnUnknownTopic) {
  Tree t;
  auto r = t.run({"help", "add", "bogus"});
  ASSERT_FALSE(r.ok());
  // The topic is followed word by word, and the error names the last command found, "zarnu add".
  EXPECT_EQ(r.error().message(), R"(unknown command "bogus" for "zarnu add")");
}

TEST(Parser, HiddenCommandsStillRun) {
  Tree t;
  ASSERT_TRUE(t.run({"updater", "serve"}).ok());
  EXPECT_EQ(t.ran.back(), "run zarnu updater serve");
}

TEST(Parser, VersionFlagOnTheRootOnly) {
  Tree t;
  ASSERT_TRUE(t.run({"--version"}).ok());
  EXPECT_EQ(t.out.str(), "zarnu version 0.1.2\n");
  ASSERT_TRUE(t.run({"-v"}).ok());
  EXPECT_EQ(t.out.str(), "zarnu version 0.1.2\n");
  // The short form belongs to the root alone; below it, -v is just a letter no flag has.
  auto r = t.run({"status", "-v"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "unknown shorthand flag: 'v' in -v");
}

TEST(Parser, PreRunFailureStopsTheBody) {
  Tree t;
  // This replacement records nothing, so an empty ran proves that the body of status was skipped.
  t.root.persistent_pre_run = [](Invocation&) -> Result<void> { return Errorf("refused"); };
  auto r = t.run({"status"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "refused");
  EXPECT_TRUE(t.ran.empty());
}

TEST(Parser, NearestPreRunWins) {
  Tree t;
  // A pre-run on a nearer ancestor replaces the root's; the two are not chained, so no "prerun"
  // line appears.
  t.root.Child("add")->persistent_pre_run = [&t](Invocation&) -> Result<void> {
    t.ran.push_back("add prerun");
    return Ok();
  };
  ASSERT_TRUE(t.run({"add", "worker"}).ok());
  EXPECT_EQ(t.ran, (std::vector<std::string>{"add prerun", "run zarnu add worker"}));
}

// The check sees only the message text, so rewording one of these parser errors means changing
// IsUsageError with it. Wrong argument counts do not qualify, even though they also stop a command
// before it runs.
TEST(Parser, UsageErrorPrefixes) {
  EXPECT_TRUE(IsUsageError("unknown command \"x\" for \"zarnu\""));
  EXPECT_TRUE(IsUsageError("unknown flag: --x"));
  EXPECT_TRUE(IsUsageError("unknown shorthand flag: 'x' in -x"));
  EXPECT_TRUE(IsUsageError("flag needs an argument: --x"));
  EXPECT_TRUE(IsUsageError("invalid argument \"v\" for \"--replicas\" flag: x"));
  EXPECT_FALSE(IsUsageError("accepts 1 arg(s), received 0"));
  EXPECT_FALSE(IsUsageError("zarnu status runs on the Linux server that hosts Zarnu"));
}

// A lazy command is built only when the command line names it or the tree is listed; once built
// it behaves as one added at once: its place in the listing, the help flag, flags reset per run.
TEST(Redacted, SecretValuesAreLeftOutInEveryForm) {
  // No command is executed here: Redacted uses the tree only to learn which words hold secrets.
  std::string token, key, other;
  std::vector<std::string> env;
  bool yes = false;
  Command root("zarnu");
  root.PersistentFlags().String(&key, "admin-token", "", "the admin token").Secret();
  Command move("move", "Move");
  move.Flags().String(&token, "token", "", "its token").Secret().Short('t');
  move.Flags().String(&other, "to", "", "where");
  // With SecretPart::Value the key stays readable: "A=s3cret" becomes "A=…". A word without "="
  // has no key to keep, so "C" is hidden entirely.
  move.Flags().Strings(&env, "env", {}, "KEY=VALUE").Secret(SecretPart::Value);
  move.Flags().Bool(&yes, "yes", false, "go ahead").Short('y');
  root.Add(std::move(move));
  Command set("set KEY=VALUE…", "Set");
  // The same rule for positional arguments; "--" itself stays, and the words after it are still
  // covered.
  set.secret_args = SecretPart::Value;
  root.Add(std::move(set));
  struct Case {
    std::vector<std::string> args, want;
  };
  const std::vector<Case> cases = {
      {{"move", "--to", "u", "--token", "s3cret", "--yes"},
       {"move", "--to", "u", "--token", "…", "--yes"}},
      {{"move", "--token=s3cret"}, {"move", "--token=…"}},
      {{"move", "-t", "s3cret"}, {"move", "-t", "…"}},
      {{"move", "-ts3cret"}, {"move", "-t…"}},
      {{"move", "-yt", "s3cret"}, {"move", "-yt", "…"}},
      {{"move", "--env", "A=s3cret", "--env=B=s3cret", "--env", "C"},
       {"move", "--env", "A=…", "--env=B=…", "--env", "…"}},
      {{"move", "--admin-token", "s3cret"}, {"move", "--admin-token", "…"}},
      {{"set", "A=s3cret", "B=", "--", "C=s3cret"}, {"set", "A=…", "B=…", "--", "C=…"}},
      {{"move", "--to", "u"}, {"move", "--to", "u"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Join(c.args, " "));
    std::vector<std::string> argv = c.args;
    argv.insert(argv.begin(), "zarnu");
    Echo e = Redacted(root, argv);
    std::vector<std::string> want = c.want;
    want.insert(want.begin(), "zarnu");
    EXPECT_EQ(e.words, want);
    // The redacted mark is set only if some word was replaced, so the row with just --to expects
    // false.
    EXPECT_EQ(e.redacted, c.want != c.args);
  }
}

TEST(Command, LazyCommandsAreBuiltWhenNeeded) {
  struct Lazy {
    Tree t;
    int builds = 0;
    bool deep = false;
    Lazy() {
      // The builder keeps this and runs later, inside Execute, so the Lazy object must stay in
      // place as well.
      t.root.AddLazy("doctor", [this] {
        ++builds;
        Command cmd("doctor [TOPIC]", "Check the machine");
        cmd.args = MaximumNArgs(1);
        cmd.Flags().Bool(&deep, "deep", false, "look harder");
        cmd.run = t.record();
        return cmd;
      });
      // Added after the lazy command, to show that doctor keeps its slot even when it is built
      // later.
      Command after("after", "Added after it");
      after.run = t.record();
      t.root.Add(std::move(after));
    }
  };
  Lazy l;
  ASSERT_TRUE(l.t.run({"status"}).ok());
  ASSERT_TRUE(l.t.run({"--version"}).ok());
  ASSERT_TRUE(l.t.run({"after"}).ok());
  EXPECT_EQ(l.builds, 0);
  ASSERT_TRUE(l.t.run({"doctor", "--deep", "disk"}).ok());
  EXPECT_EQ(l.t.ran.back(), "run zarnu doctor disk");
  EXPECT_TRUE(l.deep);
  ASSERT_TRUE(l.t.run({"doctor"}).ok());
  EXPECT_FALSE(l.deep) << "set back to its default before the run";
  // Two runs of doctor but one build: the built command is kept and only its flags are reset.
  EXPECT_EQ(l.builds, 1);

  Lazy help;
  ASSERT_TRUE(help.t.run({"doctor", "-h"}).ok());
  EXPECT_NE(help.t.out.str().find("Help for doctor"), std::string::npos) << help.t.out.str();
  EXPECT_TRUE(help.t.ran.empty());

  Lazy listed;
  // The root's help page shows each short description, which forces the build even though doctor
  // was not named.
  ASSERT_TRUE(listed.t.run({"--help"}).ok());
  EXPECT_EQ(listed.builds, 1);
  std::string page = listed.t.out.str();
  // The padding is part of the match, so another column width in the listing breaks this line.
  size_t doctor = page.find("doctor      Check the machine");
  ASSERT_NE(doctor, std::string::npos) << page;
  EXPECT_LT(page.find("kinds"), doctor) << page;
  EXPECT_LT(doctor, page.find("after")) << page;
  std::vector<std::string> names;
  // Commands() also returns the hidden updater. help, completion and man come last although Tree
  // does not add them.
  for (const auto& c : listed.t.root.Commands()) names.push_back(c->Name());
  EXPECT_EQ(base::Join(names, " "),
            "status add logs config update kinds updater doctor after help completion man");
}

TEST(Command, SurvivesMovesWithItsTree) {
  // leaf is attached before group is returned and moved twice more, so any parent link still aimed
  // at an old address would show up below.
  auto make = [] {
    Command group("group", "A group");
    Command leaf("leaf", "A leaf");
    group.Add(std::move(leaf));
    return group;
  };
  Command root("zarnu", "root");
  root.Add(make());
  Command moved = std::move(root);
  ASSERT_NE(moved.Child("group"), nullptr);
  EXPECT_EQ(moved.Child("group")->Child("leaf")->Path(), "zarnu group leaf");
  // The parent must be the new root object, not the moved-from one.
  EXPECT_EQ(moved.Child("group")->Parent(), &moved);
}

}  // namespace
}  // namespace zarnu::cli
