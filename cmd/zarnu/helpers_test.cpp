#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <sstream>

#include "cmd/zarnu/change.h"
#include "cmd/zarnu/commands.h"
#include "internal/base/error.h"
#include "internal/testutil/testutil.h"
#include "internal/ui/ui.h"

namespace zarnu::cmd {
namespace {

TEST(Tables, SqldHostsAndStepLabels) {
  EXPECT_EQ(sqldHosts(),
            (std::map<std::string, std::string>{{"app.sqld", "zarnu-sqld"},
                                                {"mastra.sqld", "zarnu-sqld"},
                                                {"resend.sqld", "zarnu-sqld"},
                                                {"sqld-resend", "zarnu-sqld-resend"}}));
  EXPECT_EQ(stepLabels().count(0), 0u);
  EXPECT_EQ(stepLabels().at(1), "Pulling the images");
  EXPECT_EQ(stepLabels().at(2), "Running preflight");
  EXPECT_EQ(stepLabels().at(3), "Switching releases");
  EXPECT_EQ(stepLabels().at(4), "Waiting for the app to answer");
  EXPECT_EQ(stepLabels().at(5), "Restoring the previous release");
  EXPECT_EQ(stepLabels().at(6), "Putting the app in maintenance and snapshotting the database");
}

TEST(Helpers, ValidHost) {
  std::string label63(63, 'a'), label64(64, 'a');
  struct Case {
    std::string host;
    bool ok;
  };
  std::vector<Case> cases = {
      {"", true},
      {"mail.example.com", true},
      {"Mail.Example-Site.COM", true},
      {"a.b", true},
      {"x1.y-2.z3", true},
      {label63 + ".com", true},
      {label64 + ".com", false},
      {"localhost", false},
      {"-mail.example.com", false},
      {"mail-.example.com", false},
      {"mail..example.com", false},
      {"mail.example.com.", false},
      {"https://mail.example.com", false},
      {"mail.example.com:443", false},
      {"mail.example.com/x", false},
      {"mail example.com", false},
      {"mail.example.com\n", false},
      {"mail_x.example.com", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto r = validHost(c.host);
    EXPECT_EQ(r.ok(), c.ok);
    if (!r.ok()) {
      EXPECT_EQ(r.error().message(),
                "enter a host name such as mail.example.com, without https:// in front");
    }
  }
}

TEST(Helpers, ParseEnvPairsKeepsFirstPlaceAndLastValue) {
  auto r = parseEnvPairs({" A =1", "B==2", "A=3", "EMPTY=", "URL=http://x/?a=b c"});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->keys, (std::vector<std::string>{"A", "B", "EMPTY", "URL"}));
  EXPECT_EQ(r->values.at("A"), "3");
  EXPECT_EQ(r->values.at("B"), "=2");
  EXPECT_EQ(r->values.at("EMPTY"), "");
  EXPECT_EQ(r->values.at("URL"), "http://x/?a=b c");
}

TEST(Helpers, ParseEnvPairsRefusesWhatAnEnvFileCannotHold) {
  struct Case {
    std::string arg, want;
  };
  std::vector<Case> cases = {
      {"NOEQUALS", R"("NOEQUALS" is not KEY=VALUE)"},
      {"=1", R"("=1" is not KEY=VALUE)"},
      {"  =1", R"("  =1" is not KEY=VALUE)"},
      {"MY KEY=1", R"("MY KEY=1" is not KEY=VALUE)"},
      {"MY\tKEY=1", R"("MY\tKEY=1" is not KEY=VALUE)"},
      {"#A=1", R"("#A=1" is not KEY=VALUE)"},
      {"A=1\nB=2", R"("A=1\nB=2" is not KEY=VALUE)"},
      {"A=1\r", R"("A=1\r" is not KEY=VALUE)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    auto r = parseEnvPairs({"OK=1", c.arg});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST(Helpers, HumanSize) {
  struct Case {
    int64_t n;
    std::string want;
  };
  std::vector<Case> cases = {
      {-5, "-5 bytes"},       {0, "0 bytes"},
      {1023, "1023 bytes"},   {1024, "1.0 KB"},
      {1536, "1.5 KB"},       {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},    {1073741823, "1024.0 MB"},
      {1073741824, "1.0 GB"}, {int64_t{5} << 40, "5120.0 GB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(humanSize(c.n), c.want);
  }
}

TEST(Helpers, WriteNewNeverOverwrites) {
  testutil::TempDir dir;
  auto path = dir / "zarnu.key";
  ASSERT_TRUE(writeNew(path, "secret\n", 0600).ok());
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto again = writeNew(path, "other\n", 0600);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(),
            path.native() + " already exists; pick another name with --out");
  EXPECT_EQ(testutil::ReadTestFile(path), "secret\n");

  auto missing = writeNew(dir / "no" / "folder.key", "x", 0600);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(base::ErrNotExist));
}

TEST(Helpers, PrintPlanLinesUpTheNames) {
  std::ostringstream out;
  ui::Streams saved = ui::SetStreams(ui::Streams{.out = &out});
  printPlan(stack::Plan{});
  EXPECT_EQ(out.str(), "");
  stack::Plan plan;
  plan.Create = {"zarnu-sqld", "zarnu-app"};
  plan.Recreate = {"zarnu-worker-1"};
  plan.Start = {"zarnu-redis"};
  plan.Remove = {"zarnu-caddy", "zarnu-objstore"};
  plan.Preflight = true;
  plan.Site = true;
  printPlan(plan);
  ui::SetStreams(saved);
  EXPECT_EQ(out.str(),
            "  + create   zarnu-sqld\n"
            "  + create   zarnu-app\n"
            "  ~ recreate zarnu-worker-1\n"
            "  ^ start    zarnu-redis\n"
            "  - remove   zarnu-caddy\n"
            "  - remove   zarnu-objstore\n"
            "  > run preflight\n"
            "  > take the site out of maintenance\n");
}

TEST(ErrorText, SentenceStart) {
  struct Case {
    std::string in, want;
  };
  std::vector<Case> cases = {
      {"nothing changed", "Nothing changed"},
      {"zarnu.json does not exist", "zarnu.json does not exist"},
      {"self-update failed", "self-update failed"},
      {"sqld2 is down", "sqld2 is down"},
      {"This machine has no Zarnu install", "This machine has no Zarnu install"},
      {"pass --domain", "Pass --domain"},
      {"refused: no", "Refused: no"},
      {"  leading blanks", "  Leading blanks"},
      {"éclair tastes", "Éclair tastes"},
      {"...", "..."},
      {"", ""},
      {"   ", "   "},
      {"\"quoted\" word", "\"quoted\" word"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(sentenceStart(c.in), c.want);
  }
}

TEST(ErrorText, WithoutFinalPeriodKeepsTheCause) {
  const Error cause("zarnu.json does not exist");
  Error wrapped = Errorf("loading the install: {}.", cause);
  Error shown = withoutFinalPeriod(wrapped);
  EXPECT_EQ(shown.message(), "loading the install: zarnu.json does not exist");
  EXPECT_TRUE(shown.Is(cause));
  EXPECT_TRUE(shown.Is(wrapped));

  Error plain("no period \n");
  EXPECT_EQ(withoutFinalPeriod(plain), plain);
}

TEST(ErrorText, ErrorBlockEndsWithExactlyOnePeriod) {
  struct Case {
    std::string message, shown;
  };
  std::vector<Case> cases = {
      {"nothing changed", "Nothing changed."},
      {"nothing changed.", "Nothing changed."},
      {"nothing changed. \n", "Nothing changed."},
      {"really?", "Really?."},
      {"", "."},
      {"zarnu.json does not exist", "zarnu.json does not exist."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    std::ostringstream out;
    printError(out, {false, 120}, Error(c.message));
    EXPECT_EQ(out.str(), "\n   ERROR \n\n  " + c.shown + "\n\n");
  }
  std::ostringstream out;
  printError(out, {false, 120}, Error("unknown flag: --bogus"));
  EXPECT_EQ(out.str(), "\n   ERROR \n\n  Unknown flag: --bogus.\n\n  Try --help for usage.\n\n");
}

}  // namespace
}  // namespace zarnu::cmd
