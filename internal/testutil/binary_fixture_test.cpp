// The binary harness's own tests: a run's machine of its own, its streams and its status, and
// a machine left as it was.
#include "internal/testutil/binary_fixture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "internal/testutil/pty_fixture.h"
#include "internal/testutil/testutil.h"

namespace zarnu::testutil {
namespace {

namespace fs = std::filesystem;

// The names in a folder with their kinds; none for a missing one.
std::set<std::string> listing(const fs::path& dir) {
  std::set<std::string> out;
  // With an error_code the iterator of a folder that cannot be opened equals the end, so the loop
  // is skipped where the plain form would throw.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    // symlink_status looks at the link itself, so a link to a folder is listed without the slash.
    auto st = e.symlink_status(ec);
    out.insert(e.path().filename().string() + (fs::is_directory(st) ? "/" : ""));
  }
  return out;
}

// Only program and args are set here, over whatever the caller gave; the other options reach
// RunZarnu as the case wrote them.
ZarnuRun shell(const std::string& script, ZarnuOptions o = {}) {
  o.program = "/bin/sh";
  o.args = {"-c", script};
  return RunZarnu(o);
}

TEST(BinaryFixture, RunsOnAMachineOfItsOwnAndLeavesTheMachineAsItWas) {
  if (!NeedRoot()) return;
  const std::vector<fs::path> watched = {"/etc", "/run", "/etc/systemd/system", "/etc/zarnu"};
  std::vector<std::set<std::string>> before;
  // Taken before the first run, since the check at the end compares against it.
  for (const auto& d : watched) before.push_back(listing(d));
  // listing gives an empty set for a missing folder and for an empty one, so existence is kept
  // apart.
  bool hadEtcZarnu = fs::exists("/etc/zarnu");

  TempDir tmp;
  fs::create_directories(tmp / "run" / "systemd" / "system");
  fs::create_directories(tmp / "systemd");
  WriteTestFile(tmp / "input", "from a file\n");

  struct Case {
    std::string name;
    std::string script;
    ZarnuOptions options;
    int status;
    std::string out, err;
  };
  // The cases share tmp and compare both streams exactly. In "no marker" the folder lists as
  // empty, so the output is the user ID alone, and the file touched there must not turn up on the
  // machine.
  const std::vector<Case> cases = {
      {"no marker", "ls -A /etc/zarnu; id -u; touch /etc/zarnu/scratch", {}, 0, "0\n", ""},
      {"marker",
       "cat /etc/zarnu/install-dir",
       {.installDir = tmp / "install"},
       0,
       (tmp / "install").string() + "\n",
       ""},
      {"the machine's /etc shows through", "head -c 5 /etc/passwd", {}, 0, "root:", ""},
      {"own /run and systemd units",
       "test -d /run/systemd/system && touch /run/made /etc/systemd/system/made.service && "
       "ls /run; ls /etc/systemd/system",
       {.runDir = tmp / "run", .systemdDir = tmp / "systemd"},
       0,
       "made\nsystemd\nmade.service\n",
       ""},
      {"nobody", "id -u; id -g", {.nobody = true}, 0, "65534\n65534\n", ""},
      {"output apart and the status", "echo out; echo err >&2; exit 3", {}, 3, "out\n", "err\n"},
      {"input through a pipe",
       "cat; test -p /dev/stdin",
       {.stdinText = "typed\n"},
       0,
       "typed\n",
       ""},
      {"input from a file", "cat", {.stdinFile = tmp / "input"}, 0, "from a file\n", ""},
      {"input from nothing", "cat", {}, 0, "", ""},
      {"environment",
       "echo $ZARNU_LOOPBACK_ONLY $ZARNU_TEST_SETTING",
       {.env = {"ZARNU_TEST_SETTING=set"}},
       0,
       "1 set\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZarnuRun r = shell(c.script, c.options);
    EXPECT_EQ(r.exitStatus, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  // What a run made under /run and among the units lands in the folders the test gave.
  EXPECT_TRUE(fs::exists(tmp / "run" / "made"));
  EXPECT_TRUE(fs::exists(tmp / "systemd" / "made.service"));

  {
    // StartZarnu is used because the script waits for a line: the keys must be typed before get()
    // waits for its end.
    SCOPED_TRACE("a terminal");
    Pty pty;
    auto running =
        StartZarnu({.args = {"-c", "test -t 0 && test -t 1 && read line && echo \"got $line\""},
                    .terminal = &pty,
                    .program = "/bin/sh"});
    pty.Type("keys\n");
    ZarnuRun r = running.get();
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    // Searched for, not compared, as a terminal's output can also hold the echo of the keys.
    EXPECT_NE(pty.Close().find("got keys"), std::string::npos);
  }

  // Other programs on the machine may add to /run meanwhile; none of the runs' files is there.
  for (size_t i = 0; i < watched.size(); ++i) {
    auto after = listing(watched[i]);
    if (watched[i] == "/run") {
      // std::includes needs sorted ranges, which a set gives.
      EXPECT_TRUE(std::includes(after.begin(), after.end(), before[i].begin(), before[i].end()));
      EXPECT_EQ(after.count("made"), before[i].count("made"));
    } else {
      EXPECT_EQ(after, before[i]) << watched[i];
    }
  }
  EXPECT_EQ(fs::exists("/etc/zarnu"), hadEtcZarnu);
}

TEST(BinaryFixture, ReportsARunThatCannotStart) {
  if (!NeedRoot()) return;
  ZarnuRun r = RunZarnu({.program = "/nonexistent/zarnu"});
  // A program that cannot be executed shows as status -1 with the reason in err, apart from any
  // exit status of a program that ran.
  EXPECT_EQ(r.exitStatus, -1);
  EXPECT_NE(r.err.find("exec /nonexistent/zarnu"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace zarnu::testutil
