// The small shared pieces in process: the fixed tables, KEY=VALUE arguments, byte counts, files
// that never overwrite, and the lines of a plan.
#include "cmd/zarnu/shared/helpers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "cmd/zarnu/shared/change.h"
#include "cmd/zarnu/shared/tables.h"
#include "internal/base/error.h"
#include "internal/stack/stack.h"
#include "internal/testutil/testutil.h"
#include "internal/ui/ui.h"

namespace zarnu::cmd {
namespace {

// Pins the shared tables and helpers by exact results. Most tests call a helper directly and
// compare its value or message; the file test works in a temporary folder, and the plan test
// redirects the UI output into a string and has to put the streams back afterwards.
TEST(Tables, SqldHostsAndStepLabels) {
  EXPECT_EQ(sqldHosts(),
            (std::map<std::string, std::string>{{"app.sqld", "zarnu-sqld"},
                                                {"mastra.sqld", "zarnu-sqld"},
                                                {"resend.sqld", "zarnu-sqld"},
                                                {"sqld-resend", "zarnu-sqld-resend"}}));
  // The numbering starts at 1, so a lookup of step 0 finds nothing.
  EXPECT_EQ(stepLabels().count(0), 0u);
  EXPECT_EQ(stepLabels().at(1), "Pulling the images");
  EXPECT_EQ(stepLabels().at(2), "Running preflight");
  EXPECT_EQ(stepLabels().at(3), "Switching releases");
  EXPECT_EQ(stepLabels().at(4), "Waiting for the app to answer");
  EXPECT_EQ(stepLabels().at(5), "Restoring the previous release");
  EXPECT_EQ(stepLabels().at(6), "Putting the app in maintenance and snapshotting the database");
}

TEST(Helpers, ParseEnvPairsKeepsFirstPlaceAndLastValue) {
  // " A =1" shows the key being trimmed and "A=3" then replaces its value without moving it, which
  // is why A stays ahead of B. The URL shows that later '=' signs and spaces belong to the value.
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
  // The messages quote the argument with its control characters escaped, so a tab or line break
  // shows as \t or \n and the error stays on one line.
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
    // A good pair comes first, to show that one bad argument fails the call and no partial result
    // is returned.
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
  // The values sit on both sides of each unit's boundary. 1048575 / 1024 is 1023.999, which rounds
  // to 1024.0 but stays in KB. GB is the largest unit, so 5 * 2^40 bytes print as 5120.0 GB.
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
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Different data on purpose, so that reading the file back below tells whether the second call
  // touched it.
  auto again = writeNew(path, "other\n", 0600);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(),
            path.native() + " already exists; pick another name with --out");
  EXPECT_EQ(testutil::ReadTestFile(path), "secret\n");

  // The parent folder does not exist and is not created. The error must still be recognizable as
  // ErrNotExist, since writeNew rewrites just the case of an existing file.
  auto missing = writeNew(dir / "no" / "folder.key", "x", 0600);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(base::ErrNotExist));
}

TEST(Helpers, PrintPlanLinesUpTheNames) {
  std::ostringstream out;
  ui::Streams saved = ui::SetStreams(ui::Streams{.out = &out});
  // An empty plan prints nothing, so the same stream can be used for the full plan without
  // clearing it.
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
  // Restored before the comparison and before out is destroyed; otherwise later output would go to
  // a stream that no longer exists.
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

}  // namespace
}  // namespace zarnu::cmd
