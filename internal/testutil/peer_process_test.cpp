// The peer-process helper's own tests: what a process gets (descriptors, environment, folder),
// the readiness wait and its failures with the log's tail, the stop that ends even a process
// deaf to SIGTERM, and a released process stopped later by its pid.
#include "internal/testutil/peer_process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "internal/testutil/testutil.h"

namespace zarnu::testutil {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

PeerOptions shell(const TempDir& dir, const std::string& script) {
  return {.argv = {"/bin/sh", "-c", script}, .log = dir / "log", .dir = dir.path()};
}

TEST(PeerProcess, HandsTheProcessItsOutputFilesEnvironmentAndFolder) {
  TempDir dir;
  PeerOptions o = shell(dir, "echo \"$ZARNU_TEST_A$ZARNU_TEST_B\"; pwd; echo to-log >&2; read x");
  o.env = {"ZARNU_TEST_A=set", "ZARNU_TEST_B="};
  o.out = dir / "out";
  auto p = PeerProcess::Start(o);
  ASSERT_TRUE(p) << p.error().message();
  // Standard input is /dev/null: the read ends at once, and with it the script.
  EXPECT_EQ(p->Wait(10s), 1);
  EXPECT_EQ(ReadTestFile(dir / "out"), "set\n" + dir.path().string() + "\n");
  EXPECT_EQ(ReadTestFile(dir / "log"), "to-log\n");
  EXPECT_EQ(p->Pid(), -1);
}

TEST(PeerProcess, WaitsUntilItAnswersThenStopsItWithKillWhenTermIsIgnored) {
  TempDir dir;
  PeerOptions o = shell(dir, "trap '' TERM; sleep 0.2; touch ready; exec sleep 100");
  o.grace = 300ms;
  auto p = PeerProcess::Start(o);
  ASSERT_TRUE(p) << p.error().message();
  auto up = p->WaitReady(
      "sh", [&] { return fs::exists(dir / "ready"); }, 30s);
  ASSERT_TRUE(up) << up.error().message();
  const pid_t pid = p->Pid();
  EXPECT_TRUE(ProcessRunning(pid));
  p->Stop();
  EXPECT_EQ(p->ExitStatus(), 128 + SIGKILL);
  EXPECT_FALSE(ProcessRunning(pid));
}

TEST(PeerProcess, FailuresNameTheCauseAndShowTheLogsTail) {
  struct Case {
    std::string name, script;
    std::string want;  // the error's start
    int status;        // how the process ended
  };
  const Case cases[] = {
      {"ends first", "echo one >&2; echo two >&2; exit 3",
       "sh ended before it answered (exit status 3); its log:\none\ntwo", 3},
      {"never answers", "echo waiting >&2; exec sleep 100",
       "sh did not answer within 200ms; its log:\nwaiting", 128 + SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto p = PeerProcess::Start(shell(dir, c.script));
    ASSERT_TRUE(p) << p.error().message();
    // The log may not hold the lines yet when the wait starts.
    while (ReadTestFile(dir / "log").empty()) std::this_thread::sleep_for(10ms);
    auto up = p->WaitReady(
        "sh", [] { return false; }, 200ms);
    ASSERT_FALSE(up);
    EXPECT_EQ(up.error().message(), c.want);
    EXPECT_FALSE(p->Running());
    EXPECT_EQ(p->ExitStatus(), c.status);
  }
}

TEST(PeerProcess, StartFailsNamingWhatCouldNotBeDone) {
  TempDir dir;
  auto missing = PeerProcess::Start({.argv = {"/nonexistent/peer"}, .log = dir / "log"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "exec /nonexistent/peer: No such file or directory");

  PeerOptions o = shell(dir, "true");
  o.steps = {{"making the machine", [] {
                errno = EACCES;
                return -1;
              }}};
  auto step = PeerProcess::Start(o);
  ASSERT_FALSE(step);
  EXPECT_EQ(step.error().message(), "making the machine: Permission denied");
}

TEST(PeerProcess, AReleasedProcessOutlivesTheObjectUntilStoppedByItsPid) {
  TempDir dir;
  pid_t pid = -1;
  {
    auto p = PeerProcess::Start(shell(dir, "exec sleep 100"));
    ASSERT_TRUE(p) << p.error().message();
    pid = p->Release();
    EXPECT_EQ(p->Pid(), -1);
  }
  EXPECT_TRUE(ProcessRunning(pid));
  StopProcess(pid, 5s);
  EXPECT_FALSE(ProcessRunning(pid));
}

}  // namespace
}  // namespace zarnu::testutil
