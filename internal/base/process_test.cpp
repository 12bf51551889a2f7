#include "internal/base/process.h"

#include <gtest/gtest.h>

#include "internal/testutil/testutil.h"

namespace zarnu::base {
namespace {

TEST(Run, CapturesBothStreamsAndExtraEnvironment) {
  auto r =
      base::Run(Context::Background(),
                Command{{"sh", "-c", "echo out; echo err >&2; echo $ZARNU_T; cat"}, {"ZARNU_T=v"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "out\nerr\nv\n");  // standard input is /dev/null: cat ends at once
}

TEST(Run, FeedsStandardInput) {
  Command c{{"cat"}};
  c.stdin_data = std::string(200000, 'x');
  auto r = base::Run(Context::Background(), c);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 200000u);
}

TEST(Run, NonZeroExitCarriesStatusAndOutput) {
  auto r = base::Run(Context::Background(), Command{{"sh", "-c", "echo broke; exit 3"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "exit status 3");
  auto* ee = r.error().Find<ExitError>();
  ASSERT_NE(ee, nullptr);
  EXPECT_EQ(ee->code, 3);
  EXPECT_EQ(ee->output, "broke\n");
}

TEST(Run, FolderThatCannotBeEntered) {
  testutil::TempDir tmp;
  testutil::WriteTestFile(tmp / "file", "x");
  struct Case {
    std::string dir, want;
  } cases[] = {
      {(tmp / "missing").native(),
       "chdir " + (tmp / "missing").native() + ": No such file or directory"},
      {(tmp / "file").native(), "chdir " + (tmp / "file").native() + ": Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    Command cmd{{"true"}};
    cmd.dir = c.dir;
    auto r = base::Run(Context::Background(), cmd);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST(Run, MissingProgram) {
  auto r = base::Run(Context::Background(), Command{{"zarnu-no-such-program"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "exec: \"zarnu-no-such-program\": executable file not found in $PATH");
}

TEST(Run, CancelledContextKillsTheProgram) {
  auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::milliseconds(50));
  auto r = base::Run(ctx, Command{{"sleep", "30"}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded));
  cancel();
}

}  // namespace
}  // namespace zarnu::base
