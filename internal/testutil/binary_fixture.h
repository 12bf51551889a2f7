// Runs the built zarnu (or another program) as an operator would, on a machine of the test's own:
// a private mount namespace whose /etc/zarnu is a folder of the run (empty, or holding the marker
// install-dir that names an install folder), optionally with the test's own /run and
// /etc/systemd/system, as root or as the user nobody. Nothing is created on the machine itself:
// /etc in the namespace is a tmpfs whose entries are bind mounts of the machine's, so that a
// missing /etc/zarnu or /etc/systemd/system never has to be made on the machine.
//
//   auto r = testutil::RunZarnu({.args = {"add", "redis"}, .env = engine().Env(),
//                                .installDir = dir});
//   EXPECT_EQ(r.exitStatus, 0) << r.err;
//   EXPECT_EQ(refused.err, testutil::ErrorBlock("Sqld has no containers"));
//   EXPECT_EQ(testutil::BlockMessage(r.err), "A message that the block wraps over lines.");
//
// RunZarnu waits for the end of the run (sending the signals asked for at their lines);
// StartZarnu runs it in the background (for a terminal the test types into, or runs side by
// side). The run's process is a PeerProcess (its setup
// steps, made in the child, build the mount namespace). Every test of a command run as the
// binary goes through this harness, and compares the error block zarnu prints with ErrorBlock
// and BlockMessage. Tests that use it add TEST_DEPS binary_fixture; the binary is $ZARNU_BINARY
// (set for every test).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarnu::testutil {

class Pty;

// How a run ended: its exit status (128+N when signal N ended it, -1 when it could not start:
// then err says why), what it wrote on standard output and standard error, and the program that
// ran (as zarnu names itself in its messages).
struct ZarnuRun {
  int exitStatus = -1;
  std::string out;
  std::string err;
  std::string program;
  // How many of ZarnuOptions::signals were sent before the run ended.
  size_t signalled = 0;
};

// A signal sent to a run once its text shows in what the run wrote (standard output or standard
// error) after the signal before it was sent: an interrupt at a chosen progress line.
struct SignalAt {
  std::string after;
  int number = SIGINT;
};

struct ZarnuOptions {
  std::vector<std::string> args;
  // KEY=VALUE settings over the test's own environment (which holds ZARNU_LOOPBACK_ONLY=1), e.g.
  // DockerEngine::Env().
  std::vector<std::string> env;
  // The folder the marker /etc/zarnu/install-dir names; none: /etc/zarnu is empty.
  std::optional<std::filesystem::path> installDir;
  // A folder of the test shown as /etc/zarnu (the marker written into it when installDir is
  // given), so that the test sees what the run left there; none: a folder of the run's own.
  std::optional<std::filesystem::path> etcZarnu;
  // Standard input: the text through a pipe, else the file, else the terminal (which then is
  // standard output too, and the controlling terminal), else /dev/null.
  std::optional<std::string> stdinText;
  std::optional<std::filesystem::path> stdinFile;
  Pty* terminal = nullptr;
  // Folders of the test shown as /run and /etc/systemd/system (e.g. one that holds systemd/system,
  // which makes the run see a machine booted with systemd).
  std::optional<std::filesystem::path> runDir;
  std::optional<std::filesystem::path> systemdDir;
  // A folder of the test shown as /etc/tmpfiles.d; with systemdDir but without this, a folder of
  // the run's own, so that a unit's tmpfiles.d entry never reaches the machine.
  std::optional<std::filesystem::path> tmpfilesDir;
  // A folder of the test shown as /etc/apt, for a run that installs packages (with the test's
  // own apt-get on PATH): the package sources it writes never reach the machine.
  std::optional<std::filesystem::path> aptDir;
  // Run as the user nobody (65534) instead of root. The binary is run from a copy every user may
  // read.
  bool nobody = false;
  // Another program than $ZARNU_BINARY (the harness's own tests run a shell).
  std::optional<std::filesystem::path> program;
  std::optional<std::filesystem::path> cwd;
  // A run still going after this is killed (exit status 128+9).
  std::chrono::seconds timeout{300};
  // Sent to the run by its pid, in order (SIGKILL for kill -9).
  std::vector<SignalAt> signals;
  // Told the run's pid once it has started, for a test that signals it (kill -9 at a chosen
  // step); called on the thread that runs it.
  std::function<void(pid_t)> started;
};

// Runs zarnu as described and waits for its end. Needs root (a test that needs it skips
// elsewhere, see NeedRoot), except for runs that ask nothing of the machine: those run zarnu as it
// is, on the machine's own /etc.
ZarnuRun RunZarnu(const ZarnuOptions& options);
// The same, in the background: for runs that wait on a terminal the test types into, or that run
// side by side.
std::future<ZarnuRun> StartZarnu(ZarnuOptions options);

// Fails the test in CI, else skips it, when the tests do not run as root. Use as
// `if (!testutil::NeedRoot()) return;` or in SetUp.
bool NeedRoot();

// The error block as zarnu prints it on a standard error that is no terminal, for message as the
// block shows it (its first word capitalised; the full stop is added unless it ends with one):
// ErrorBlock("Sqld has no containers") is "\n   ERROR \n\n  Sqld has no containers.\n\n". The
// block wraps a message too long for its width: compare one with BlockMessage.
std::string ErrorBlock(std::string_view message);

// Where BlockMessage finds the error block: all of err, or at its end after what the run wrote
// before it (a form's questions).
enum class BlockAt { Whole, End };

// The message of the error block in err, its wrapped lines (and the usage hint's paragraph)
// joined again by one blank, with its full stop: for err == ErrorBlock(m), m with its full stop,
// however the block wrapped it. "(no error block) <err>" when err is not exactly such a block.
std::string BlockMessage(std::string_view err, BlockAt at = BlockAt::Whole);

}  // namespace zarnu::testutil
