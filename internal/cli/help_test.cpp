/*
 * Checks the help pages, the error block, the completion scripts and the man page, partly as exact
 * text and partly by handing the output to the shells and to man. The Small fixture builds a
 * little command tree, runs it through Execute and returns what was printed. That run also adds
 * the default commands to the tree, so the completion and man tests call help once before they
 * generate anything from the root. Where a needed tool is not installed the check is skipped, but
 * in CI its absence is a failure.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "internal/base/process.h"
#include "internal/base/text.h"
#include "internal/cli/cli.h"
#include "internal/testutil/testutil.h"

namespace zarnu::cli {
namespace {

// Drops each colour sequence from the escape byte through its closing 'm'. The inner loop stops on
// the 'm' and the outer loop's step then passes it; a sequence that ends in another letter would
// swallow text up to the next 'm'.
std::string strip(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\x1b') {
      while (i < s.size() && s[i] != 'm') ++i;
      continue;
    }
    out += s[i];
  }
  return out;
}

// The command tree under test. Its flags are bound to the fields by address, so a Small has to
// stay where it was built for as long as its root is used.
struct Small {
  bool accessible = false, follow = false, yes = false;
  std::string tail;
  int replicas = 0;
  Command root{"zarnu", "Install and run a Zarnu Suite server"};
  Small() {
    // Persistent, so the pages of the subcommands list it too, among their inherited flags.
    root.PersistentFlags().Bool(&accessible, "accessible", false,
                                "ask questions as plain prompts, for screen readers");
    // Running the root without a command prints its page, which is how help({}) gets the root
    // page.
    root.run = [](Invocation& inv) -> Result<void> {
      inv.PrintHelp();
      return Ok();
    };
    Command add("add", "Add a component, or change one that is already on");
    Command worker("worker", "Run background work in worker containers, or change how many");
    worker.Flags().Int(&replicas, "replicas", 1, "how many worker containers to run");
    worker.Flags().Bool(&yes, "yes", false, "go ahead without asking");
    worker.run = [](Invocation&) -> Result<void> { return Ok(); };
    // Each command gets its flags and children before it is moved into its parent, because the
    // local variable is moved from afterwards.
    add.Add(std::move(worker));
    // Listed nowhere: the group page, the completion of "zarnu add " and the man page are all
    // expected to leave it out.
    Command hiddenOne("secret", "Not listed");
    hiddenOne.hidden = true;
    add.Add(std::move(hiddenOne));
    root.Add(std::move(add));
    Command logs("logs COMPONENT", "Show a component's container logs (app, sqld, worker, …)");
    logs.Flags().Bool(&follow, "follow", false, "keep printing new lines").Short('f');
    logs.Flags().String(&tail, "tail", "100", "how many lines to start from, or all");
    logs.run = [](Invocation&) -> Result<void> { return Ok(); };
    root.Add(std::move(logs));
  }
  // Runs the arguments as a command line and returns the output. The program name is put in front
  // because argv starts with it, and the width is fixed at 120 so that the expected pages do not
  // depend on the terminal of whoever runs the tests.
  std::string help(std::vector<std::string> args, Terminal term = {false, 120}) {
    std::ostringstream out;
    args.insert(args.begin(), "zarnu");
    RunOptions options;
    options.argv = args;
    options.version = "0.1.2";
    options.out = &out;
    options.out_term = term;
    // A failed run marks the test as failed, but the text printed so far is still returned for the
    // caller's own checks.
    auto r = Execute(Context::Background(), root, options);
    EXPECT_TRUE(r.ok());
    return out.str();
  }
};

TEST(Help, GroupPage) {
  Small s;
  EXPECT_EQ(s.help({"add", "--help"}),
            "\n"
            "  Add a component, or change one that is already on\n"
            "\n"
            "  USAGE\n"
            "\n"
            "    zarnu add [command] [--flags]\n"
            "\n"
            "  COMMANDS\n"
            "\n"
            "    worker  Run background work in worker containers, or change how many\n"
            "\n"
            "  FLAGS\n"
            "\n"
            "    -h --help        Help for add\n"
            "       --accessible  ask questions as plain prompts, for screen readers\n"
            "\n");
}

// Defaults appear for the text and number flags (100 and 1) but not for the booleans, whose
// default is false. The inherited --accessible comes after the command's own flags, and as the
// longest entry it sets the column for all of them.
TEST(Help, CommandPageShowsDefaultsAndShortForms) {
  Small s;
  EXPECT_EQ(s.help({"logs", "-h"}),
            "\n"
            "  Show a component's container logs (app, sqld, worker, …)\n"
            "\n"
            "  USAGE\n"
            "\n"
            "    zarnu logs COMPONENT [--flags]\n"
            "\n"
            "  FLAGS\n"
            "\n"
            "    -f --follow      keep printing new lines\n"
            "    -h --help        Help for logs\n"
            "       --tail        how many lines to start from, or all (default 100)\n"
            "       --accessible  ask questions as plain prompts, for screen readers\n"
            "\n");
  std::string worker = s.help({"add", "worker", "-h"});
  EXPECT_NE(worker.find("    zarnu add worker [--flags]\n"), std::string::npos);
  EXPECT_NE(worker.find("--replicas    how many worker containers to run (default 1)\n"),
            std::string::npos);
  EXPECT_NE(worker.find("--yes         go ahead without asking\n"), std::string::npos);
}

TEST(Help, RootPageListsHelpAndCompletionButNoHiddenCommand) {
  Small s;
  std::string page = s.help({});
  EXPECT_NE(page.find("    zarnu [command] [--flags]\n"), std::string::npos);
  // The four leading blanks tie the search to the start of a row, so the same word inside a
  // description does not count.
  EXPECT_NE(page.find("    add         Add a component"), std::string::npos);
  EXPECT_NE(page.find("    help        Show the help of a command\n"), std::string::npos);
  EXPECT_NE(page.find("    completion  Print a script"), std::string::npos);
  EXPECT_EQ(page.find("    man "), std::string::npos);
  EXPECT_NE(page.find("    -v --version     Version for zarnu\n"), std::string::npos) << page;
  // The default commands belong to the root only, so the page of a group below it must not list
  // them.
  EXPECT_EQ(s.help({"add"}).find("completion"), std::string::npos);
}

TEST(Help, ExamplesOnlyWhereACommandHasThem) {
  Small s;
  EXPECT_EQ(s.help({"logs", "-h"}).find("EXAMPLES"), std::string::npos);
  // Changes the tree in place; the next help call on the same Small prints the new section between
  // USAGE and FLAGS.
  s.root.Child("logs")->example = "zarnu logs app -f\nzarnu logs sqld --tail all";
  EXPECT_NE(s.help({"logs", "-h"})
                .find("    zarnu logs COMPONENT [--flags]\n\n  EXAMPLES\n\n"
                      "    zarnu logs app -f\n    zarnu logs sqld --tail all\n\n  FLAGS\n"),
            std::string::npos);
}

TEST(Help, ColoursChangeNoLayout) {
  Small s;
  std::string plain = s.help({"logs", "-h"});
  std::string colour = s.help({"logs", "-h"}, {true, 120});
  EXPECT_NE(colour, plain);
  EXPECT_NE(colour.find("\x1b[1mUSAGE\x1b[0m"), std::string::npos);
  EXPECT_NE(colour.find("\x1b[36m-f --follow\x1b[0m"), std::string::npos);
  // Equal text once the colours are gone shows that widths and padding are worked out on the
  // uncoloured entries.
  EXPECT_EQ(strip(colour), plain);
}

TEST(Help, DescriptionsWrapAtTheWidth) {
  Small s;
  // Flag descriptions start after column 21, which leaves 19 of the 40 columns, so the minimum of
  // 20 applies. "start from, or all" takes 18 and "(default" no longer fits behind it.
  std::string page = s.help({"logs", "-h"}, {false, 40});
  EXPECT_NE(page.find("       --tail        how many lines to\n"
                      "                     start from, or all\n"
                      "                     (default 100)\n"),
            std::string::npos)
      << page;
  // The command's description wraps at 40 - 2 = 38 columns. "Show a component's container logs"
  // takes 33, and " (app," would make it 39.
  EXPECT_NE(page.find("  Show a component's container logs\n  (app, sqld, worker, …)\n"),
            std::string::npos)
      << page;
}

TEST(ErrorBlock, PlainAndWithTheUsageHint) {
  std::ostringstream out;
  PrintErrorBlock(out, {false, 120}, "Zarnu status runs on the Linux server that hosts Zarnu");
  EXPECT_EQ(out.str(),
            "\n   ERROR \n\n  Zarnu status runs on the Linux server that hosts Zarnu.\n\n");

  // Empties the stream, so the second comparison sees the second block alone.
  out.str("");
  // The transform changes only the first letter. The usage hint still follows, since it is decided
  // on the untransformed message.
  PrintErrorBlock(out, {false, 120}, "unknown command \"bogus\" for \"zarnu add\"",
                  [](std::string_view m) { return "U" + std::string(m.substr(1)); });
  EXPECT_EQ(out.str(),
            "\n   ERROR \n\n  Unknown command \"bogus\" for \"zarnu add\".\n\n"
            "  Try --help for usage.\n\n");
}

// The closing period sits inside the red text, and "Try" and the flag are coloured one by one,
// each with its own reset.
TEST(ErrorBlock, ColoursOnATerminal) {
  std::ostringstream out;
  PrintErrorBlock(out, {true, 120}, "unknown flag: --x");
  EXPECT_EQ(out.str(),
            "\n  \x1b[1;97;41m ERROR \x1b[0m\n\n  \x1b[31munknown flag: --x.\x1b[0m\n\n"
            "  \x1b[31mTry\x1b[0m\x1b[36m --help \x1b[0mfor usage.\n\n");
}

TEST(ErrorBlock, WrapsFourColumnsShortOfTheWidth) {
  std::string word(10, 'w');
  std::string message;
  for (int i = 0; i < 12; ++i) message += (i ? " " : "") + word;  // 131 columns
  std::ostringstream out;
  PrintErrorBlock(out, {false, 120}, message);
  auto lines = base::Split(out.str(), "\n");
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[3], "  " + message.substr(0, 109));  // ten words: 109 columns, 11 would be 120
  // The period is added before wrapping, so it counts towards the last line's width.
  EXPECT_EQ(lines[4], "  " + word + " " + word + ".");
}

// The scripts are checked by the shells themselves.
TEST(Completion, ScriptsAreValidShell) {
  Small s;
  s.help({});  // adds the default commands
  testutil::TempDir dir;
  struct Shell {
    std::string name;
    std::vector<std::string> check;
  };
  // Each shell is told to parse the script without running it.
  for (const Shell& sh : std::vector<Shell>{
           {"bash", {"bash", "-n"}}, {"zsh", {"zsh", "-n"}}, {"fish", {"fish", "--no-execute"}}}) {
    SCOPED_TRACE(sh.name);
    // A shell that is not there is passed over, so the remaining ones are still checked.
    if (!base::LookPath(sh.check[0]).ok()) {
      if (testutil::InCI()) ADD_FAILURE() << sh.check[0] << " is not installed";
      continue;
    }
    auto path = dir / ("zarnu." + sh.name);
    testutil::WriteTestFile(path, CompletionScript(s.root, sh.name));
    auto argv = sh.check;
    argv.push_back(path.native());
    auto r = base::Run(Context::Background(), base::Command{argv});
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message()) << "\n" << (r.ok() ? *r : "");
    if (!r.ok()) {
      // The exit error carries what the shell printed, which names the place of the syntax error.
      if (auto* e = r.error().Find<base::ExitError>()) ADD_FAILURE() << e->output;
    }
  }
}

// Loads the script into a real bash and calls its completion function by hand, with the variables
// that bash would set.
TEST(Completion, BashCompletesCommandsAndFlags) {
  Small s;
  s.help({});
  testutil::TempDir dir;
  testutil::WriteTestFile(dir / "zarnu.bash", CompletionScript(s.root, "bash"));
  struct Case {
    std::string line;  // words typed; the last one is being completed
    std::string want;
  };
  // Flags and their values in front of the word must not upset the command lookup: the 2 after
  // --replicas is a value, not an argument. An unknown command offers nothing.
  std::vector<Case> cases = {
      {"zarnu a", "add"},
      {"zarnu ", "add logs help completion"},
      {"zarnu add ", "worker"},
      {"zarnu --accessible add w", "worker"},
      {"zarnu add worker --r", "--replicas"},
      {"zarnu add worker --replicas 2 --y", "--yes"},
      {"zarnu logs -", "--follow -f --help -h --tail --accessible"},
      {"zarnu logs --tail 5 app ", ""},
      {"zarnu completion ", "bash zsh fish"},
      {"zarnu bogus ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // A line that ends in a blank starts a new, empty word, which has to be added by hand. "zarnu
    // add " becomes (zarnu add ''), three words, so COMP_CWORD is 2 and the empty word is the one
    // completed.
    std::string script = "source " + (dir / "zarnu.bash").native() + "\nCOMP_WORDS=(" + c.line +
                         (c.line.back() == ' ' ? "''" : "") +
                         ")\nCOMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n_zarnu\necho -n "
                         "\"${COMPREPLY[*]}\"\n";
    auto r = base::Run(Context::Background(), base::Command{{"bash", "-c", script}});
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
}

TEST(Completion, FishCompletesCommandsAndFlags) {
  if (!base::LookPath("fish").ok()) {
    if (testutil::InCI()) FAIL() << "fish is not installed";
    GTEST_SKIP() << "fish is not installed";
  }
  Small s;
  s.help({});
  testutil::TempDir dir;
  testutil::WriteTestFile(dir / "zarnu.fish", CompletionScript(s.root, "fish"));
  struct Case {
    std::string line, want;  // want: the offered words, one per line
  };
  std::vector<Case> cases = {
      {"zarnu ad", "add\n"},
      {"zarnu add ", "worker\n"},
      {"zarnu --accessible add w", "worker\n"},
      {"zarnu logs --t", "--tail\n"},
      {"zarnu logs --tail 5 -", "--accessible\n--follow\n--help\n--tail\n-f\n-h\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Fish prints each offer as the word, a tab and its description. Only the word is kept, and
    // the sort makes the order independent of fish.
    std::string script = "source " + (dir / "zarnu.fish").native() + "; for l in (complete -C " +
                         "'" + c.line + "'); echo $l | string split -f1 \\t; end | sort";
    auto r = base::Run(Context::Background(), base::Command{{"fish", "-c", script}});
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
}

TEST(Man, PageRendersWithoutWarnings) {
  if (!base::LookPath("man").ok()) {
    if (testutil::InCI()) FAIL() << "man is not installed";
    GTEST_SKIP() << "man is not installed";
  }
  Small s;
  s.help({});
  std::string page = ManPage(s.root, "0.1.2");
  // Searching backwards from position 0 can match only at the very start, so this checks that the
  // page begins with its title line.
  EXPECT_EQ(page.rfind(".TH \"ZARNU\" \"1\"", 0), 0u);
  testutil::TempDir dir;
  testutil::WriteTestFile(dir / "zarnu.1", page);
  // The page goes in on standard input and the error output goes to a file, so that a formatting
  // warning can be told from the rendered text. The file must end up empty.
  base::Command cmd{{"sh", "-c",
                     "man --warnings -l - < " + (dir / "zarnu.1").native() + " 2>" +
                         (dir / "warnings").native()}};
  // A plain pager, a fixed width and a UTF-8 locale keep man from waiting for a key and keep the
  // rendered text the same on each machine.
  cmd.env = {"MANPAGER=cat", "PAGER=cat", "MANWIDTH=100", "LC_ALL=C.UTF-8"};
  auto r = base::Run(Context::Background(), cmd);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(testutil::ReadTestFile(dir / "warnings"), "");
  EXPECT_NE(r->find("zarnu - Install and run a Zarnu Suite server"), std::string::npos) << *r;
  EXPECT_NE(r->find("zarnu add worker"), std::string::npos);
  EXPECT_NE(r->find("--replicas value"), std::string::npos);
  EXPECT_EQ(r->find("zarnu add secret"), std::string::npos);
}

}  // namespace
}  // namespace zarnu::cli
