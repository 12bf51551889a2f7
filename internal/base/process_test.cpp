#include "internal/base/process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>

#include "internal/base/text.h"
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

TEST(Run, StandardErrorApartLeavesStandardOutputAlone) {
  // More than a pipe holds on standard error, so that reading only one stream would stall.
  Command c{{"sh", "-c", "echo notice >&2; head -c 200000 /dev/zero | tr '\\0' e >&2; echo out"}};
  c.stderr_to = StderrTo::Apart;
  auto r = base::Run(Context::Background(), c);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "out\n");

  c.argv = {"sh", "-c", "echo out; echo why >&2; exit 4"};
  auto failed = base::Run(Context::Background(), c);
  ASSERT_FALSE(failed);
  auto* ee = failed.error().Find<ExitError>();
  ASSERT_NE(ee, nullptr);
  EXPECT_EQ(ee->code, 4);
  EXPECT_EQ(ee->output, "out\n");
  EXPECT_EQ(ee->errors, "why\n");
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

// Feeds a large input to a program that closes its standard input at once, with SIGPIPE at its
// default disposition; exits 0 when Run returns the program's own success.
void runProgramThatClosesStandardInput() {
  ::signal(SIGPIPE, SIG_DFL);
  Command c{{"sh", "-c", "exec 0<&-; sleep 1"}};
  c.stdin_data = std::string(4 << 20, 'x');
  auto r = base::Run(Context::Background(), c);
  std::exit(r ? 0 : 2);
}

TEST(Run, ProgramThatClosesStandardInputEarly) {
  // Run in a process of its own, without the ignored SIGPIPE of the test program: a child that
  // stops reading must not end the caller.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runProgramThatClosesStandardInput(), testing::ExitedWithCode(0), "");
}

TEST(Run, ProgramGetsTheDefaultSigpipe) {
  struct sigaction ignore = {};
  struct sigaction old = {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
  auto r = base::Run(Context::Background(), Command{{"grep", "^SigIgn:", "/proc/self/status"}});
  ::sigaction(SIGPIPE, &old, nullptr);
  ASSERT_TRUE(r) << r.error().message();
  auto fields = Split(std::string(TrimSpace(*r)), "\t");
  ASSERT_EQ(fields.size(), 2u) << *r;
  unsigned long long ignored = std::strtoull(fields[1].c_str(), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << *r;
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

TEST(Run, DoneContextEndsTheRunWhileGrandchildrenHoldTheOutput) {
  auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::milliseconds(300));
  auto start = std::chrono::steady_clock::now();
  auto r = base::Run(ctx, Command{{"sh", "-c", "sleep 4 & sleep 10"}});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded)) << r.error().message();
  // Generous: the output stays open for at least four seconds.
  EXPECT_LT(took, std::chrono::seconds(3));
  cancel();
}

}  // namespace
}  // namespace zarnu::base
