// The in-process run of update and undo over the scripted backend: the step lines, the report,
// the refusals, and real SIGINTs sent to this process while a run is pulling or past its pull.
#include "cmd/zarnu/shared/upgrade_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <regex>
#include <streambuf>
#include <thread>

#include "cmd/zarnu/shared/mode_check.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/testutil/testutil.h"
#include "internal/ui/ui.h"
#include "internal/updater/images.h"
#include "internal/updater/manager_testing.h"

namespace zarnu::cmd {
namespace {

namespace fs = std::filesystem;
namespace v1 = updater::v1;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Output that several threads print to; its text without the styles' escape sequences.
class sharedOut : public std::streambuf {
 public:
  // The styles are stripped from the whole text at each call, not as it is written, because one
  // escape sequence may arrive in several writes.
  std::string Plain() {
    std::lock_guard l(mu_);
    return std::regex_replace(text_, std::regex("\x1b\\[[0-9;]*m"), "");
  }
  // The final newline is trimmed before the split, so that back() is the last line printed.
  std::vector<std::string> Lines() { return base::Split(base::TrimRight(Plain(), "\n"), "\n"); }
  // Waits until the plain text holds what n times; false after 10 seconds.
  bool WaitFor(const std::string& what, int n = 1) {
    // Each pass counts from the start of the text, so output from before the call counts too: n =
    // 2 waits for the second occurrence, not for two more.
    for (int i = 0; i < 1000; ++i) {
      std::string t = Plain();
      int found = 0;
      for (size_t at = t.find(what); at != std::string::npos; at = t.find(what, at + 1)) ++found;
      if (found >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 protected:
  // No put area is set, so single characters arrive here and strings in xsputn. Nothing is held
  // back: another thread sees the text in Plain() without a flush.
  int overflow(int c) override {
    std::lock_guard l(mu_);
    if (c != EOF) text_ += static_cast<char>(c);
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard l(mu_);
    text_.append(s, static_cast<size_t>(n));
    return n;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// The images are set along with the version so that the two agree, and the stack has sqld, whose
// database the upgrade snapshots.
state::State installed(const std::string& version) {
  state::State st = state::New();
  st.App.Version = version;
  st.App.Images = updater::ReleaseImages(version);
  st.Components.Sqld = state::Sqld{};
  return st;
}

// Points the process-wide ui streams, log output and currentMode at this fixture and creates a
// 1.4.0 install in its folder. The state file is real while the backend and the source are fakes,
// so a test can compare what was printed, which backend steps were called and what was saved.
class UpgradeRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = ui::SetStreams({.out = &stream_});
    base::SetLogOutput(&log_);
    savedMode_ = currentMode;
    // The folder reaches runInProcess through this global and no argument; factory() checks that
    // it arrives in the config.
    currentMode = CurrentMode{1, tmp_.path().string()};
    state::State st = installed("1.4.0");
    ASSERT_TRUE(state::Create(Context::Background(), tmp_.path(), st));
  }
  // The globals must be put back here, while buf_ and log_ still exist; later output would
  // otherwise go to destroyed streams.
  void TearDown() override {
    currentMode = savedMode_;
    base::SetLogOutput(nullptr);
    ui::SetStreams(saved_);
  }

  // The manager over the scripted backend; the stack's line function is kept for the backend's
  // hooks.
  managerFactory factory() {
    // logf_ is empty until runInProcess calls this function, so hooks may use it only from within
    // a run. Of the config only the folder is passed on; the backend and the source are the
    // fixture's own, which the tests script.
    return [this](const Context& ctx, stack::LineFunc logf,
                  const updater::Config& cfg) -> Result<std::shared_ptr<updater::Manager>> {
      EXPECT_EQ(cfg.InstallDir, tmp_.path().string());
      logf_ = std::move(logf);
      return updater::NewManager(ctx, cfg.InstallDir, backend_, source_);
    };
  }
  // The lambda must hand on the ctx it is given, not the background one: a SIGINT cancels that
  // context, and this is how the pull learns of it.
  Result<void> upgrade(const std::string& version) {
    return runInProcess(
        Context::Background(),
        [version](const Context& ctx, updater::Manager& m) {
          return m.Upgrade(ctx, version, "", {});
        },
        factory());
  }
  // Reads the last run from the file rather than from the manager, so it shows what a later
  // command would find. It is nullopt when the file cannot be loaded or holds no run.
  std::optional<v1::Upgrade> stored() {
    auto st = state::Load(tmp_.path());
    EXPECT_TRUE(st);
    if (!st) return std::nullopt;
    auto rec = updater::lastOf(*st);
    return rec ? *rec : std::nullopt;
  }
  // Sends SIGINT to this process once the gate is reached, n times.
  std::thread interruptAt(std::shared_ptr<updater::Gate> gate, int n = 1) {
    // Waiting for the gate puts the signal inside the run, where SIGINT is handled instead of
    // ending the test process. The gate stays closed, so the step held there can only end by
    // cancellation. A failed ASSERT leaves just this thread's function, and no signal is sent.
    return std::thread([gate, n] {
      ASSERT_TRUE(gate->WaitReached());
      for (int i = 0; i < n; ++i) ::kill(::getpid(), SIGINT);
    });
  }

  testutil::TempDir tmp_;
  sharedOut buf_;
  // Declared after buf_, whose address it takes, and so destroyed before it.
  std::ostream stream_{&buf_};
  std::ostringstream log_;
  ui::Streams saved_;
  CurrentMode savedMode_;
  // Held jointly with the manager, so a test can add hooks and gates before the run and still read
  // Calls() after it.
  std::shared_ptr<updater::FakeBackend> backend_ = std::make_shared<updater::FakeBackend>();
  std::shared_ptr<updater::FakeSource> source_ = std::make_shared<updater::FakeSource>();
  stack::LineFunc logf_;
};

TEST_F(UpgradeRunTest, PrintsEachStepOnceBehindTheHeading) {
  backend_->On("Pull 1.5.0", [this](const Context&) -> Result<void> {
    // Called from within the pull, so the line must appear under that step, indented by four
    // spaces where the step has two, and before the next step.
    logf_("pulling " + updater::ReleaseImages("1.5.0").App);
    return Ok();
  });
  auto r = runInProcess(
      Context::Background(),
      [](const Context& ctx, updater::Manager& m) -> Result<v1::Upgrade> {
        auto started = m.Upgrade(ctx, "1.5.0", "", {});
        // A step announced again prints nothing more.
        if (started) m.OnStep(*started);
        return started;
      },
      factory());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(buf_.Lines(),
              ElementsAre("1.4.0 → 1.5.0", "  Pulling the images",
                          "    pulling " + updater::ReleaseImages("1.5.0").App,
                          "  Putting the app in maintenance and snapshotting the database",
                          "  Running preflight", "  Switching releases",
                          "  Waiting for the app to answer", "✓ Now running 1.5.0"));
  EXPECT_EQ(stored()->state(), v1::UPGRADE_STATE_SUCCEEDED);
}

TEST_F(UpgradeRunTest, AnUnpinnedInstallShowsUnpinned) {
  // An empty version in the state means an unpinned install; the heading must show a word in its
  // place, not a blank before the arrow.
  ASSERT_TRUE(
      state::Update(Context::Background(), tmp_.path(), [](state::State& st) -> Result<void> {
        st.App.Version = "";
        return Ok();
      }));
  backend_->SetSnapshots(false);
  ASSERT_TRUE(upgrade("1.5.0"));
  EXPECT_EQ(buf_.Lines().front(), "unpinned → 1.5.0");
}

TEST_F(UpgradeRunTest, RefusalsShowTheBareMessage) {
  auto older = upgrade("1.3.9");
  ASSERT_FALSE(older);
  EXPECT_EQ(older.error().message(),
            "1.3.9 is older than the running 1.4.0; only newer releases can be installed");
  // The same refusal carries failed_precondition when the daemon answers it. At the command line
  // the code must be gone, leaving the message alone.
  EXPECT_FALSE(updater::CodeOf(older.error()));
  // The install is fresh and the upgrade above was refused, so no run is recorded that could be
  // undone.
  auto undo = runInProcess(
      Context::Background(), [](const Context&, updater::Manager& m) { return m.Rollback(""); },
      factory());
  ASSERT_FALSE(undo);
  EXPECT_EQ(undo.error().message(), "there is no upgrade to undo");
  // Both refusals come before a run starts, so not even the heading may be printed.
  EXPECT_EQ(buf_.Plain(), "");
}

TEST_F(UpgradeRunTest, AMalformedTimeOutStopsBeforeTheManager) {
  testutil::ScopedEnv env("ZARNU_UPDATER_READY_TIMEOUT", "soon");
  bool made = false;
  auto r = runInProcess(
      Context::Background(),
      [](const Context&, updater::Manager&) -> Result<v1::Upgrade> { return Error("not reached"); },
      [&](const Context&, stack::LineFunc,
          const updater::Config&) -> Result<std::shared_ptr<updater::Manager>> {
        // An error from either callback would replace the message expected below; the flag also
        // shows that no manager was made before the duration was checked.
        made = true;
        return Error("not reached");
      });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "ZARNU_UPDATER_READY_TIMEOUT=\"soon\" is not a positive duration such as 5m");
  EXPECT_FALSE(made);
}

TEST_F(UpgradeRunTest, AnotherInstallFolderInTheEnvironmentChangesNothing) {
  testutil::TempDir other;
  // The daemon takes its folder from this variable. A run in this process must keep to the folder
  // in currentMode, or it would change another install than the one the command works on.
  testutil::ScopedEnv env("ZARNU_INSTALL_DIR", other.path().string());
  ASSERT_TRUE(upgrade("1.5.0"));  // the factory checks the folder
  EXPECT_EQ(stored()->to_version(), "1.5.0");
}

TEST_F(UpgradeRunTest, ASignalWhilePullingStopsTheRun) {
  // Holds the pull so that the signal lands during it. The gate is never opened: the cancelled
  // context releases the pull, which is why the error ends in "context canceled".
  auto gate = backend_->GateAt("Pull 1.5.0");
  std::thread sender = interruptAt(gate);
  auto r = upgrade("1.5.0");
  sender.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "1.5.0 was not installed; 1.4.0 kept running: pulling " +
                                     updater::ReleaseImages("1.5.0").App + ": context canceled");
  EXPECT_THAT(buf_.Lines(), ElementsAre("1.4.0 → 1.5.0", "  Pulling the images",
                                        "! Stopping before anything changed"));
  // Nothing may follow the pull, not even maintenance or the snapshot; that is what makes the
  // printed "before anything changed" true.
  EXPECT_THAT(backend_->Calls(), ElementsAre("Pull 1.5.0"));
  auto st = state::Load(tmp_.path());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->App.Version, "1.4.0");
}

TEST_F(UpgradeRunTest, ASignalBeforeTheRunStopsItBeforeAnythingChanged) {
  auto r = runInProcess(
      Context::Background(),
      [](const Context& ctx, updater::Manager& m) -> Result<v1::Upgrade> {
        ::kill(::getpid(), SIGINT);
        // The signal takes effect on its own time, so this waits up to 10 seconds for the
        // cancellation; Upgrade then starts with a context that is already done.
        for (int i = 0; i < 1000 && !ctx.Done(); ++i) std::this_thread::sleep_for(10ms);
        return m.Upgrade(ctx, "1.5.0", "", {});
      },
      factory());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "1.5.0 was not installed; 1.4.0 kept running: stopped before anything changed: "
            "context canceled");
  // The pull is still called, but without a gate it does not fail. The cancellation is noticed
  // after it and before the next step, so the error says "stopped before anything changed" and
  // names no image.
  EXPECT_THAT(backend_->Calls(), ElementsAre("Pull 1.5.0"));
}

TEST_F(UpgradeRunTest, SignalsPastThePullOnlyWarn) {
  // Preflight follows maintenance and the snapshot, so the run is past the point where a signal
  // may cancel it.
  auto gate = backend_->GateAt("Preflight 1.5.0");
  std::thread sender([&] {
    ASSERT_TRUE(gate->WaitReached());
    ::kill(::getpid(), SIGINT);
    EXPECT_TRUE(buf_.WaitFor("can no longer be stopped")) << buf_.Plain();
    // The second signal must not end the process either (one still pending would merge with
    // the first).
    ::kill(::getpid(), SIGINT);
    EXPECT_TRUE(buf_.WaitFor("can no longer be stopped", 2)) << buf_.Plain();
    // Opened only after both warnings are out, which fixes their place between the preflight and
    // switching lines compared below.
    gate->Open();
  });
  auto r = upgrade("1.5.0");
  sender.join();
  ASSERT_TRUE(r) << r.error().message();
  const std::string warning =
      "! The upgrade continues and can no longer be stopped. Follow it with zarnu status.";
  EXPECT_THAT(buf_.Lines(),
              ElementsAre("1.4.0 → 1.5.0", "  Pulling the images",
                          "  Putting the app in maintenance and snapshotting the database",
                          "  Running preflight", warning, warning, "  Switching releases",
                          "  Waiting for the app to answer", "✓ Now running 1.5.0"));
}

TEST_F(UpgradeRunTest, AFailedFinalSaveStillEndsWithTheRunsReport) {
  // The state file can no longer be replaced once the new release answers.
  backend_->On("WaitReady 1.5.0", [this](const Context&) -> Result<void> {
    // A folder at the temporary file's name makes the save fail, for root too, whom missing write
    // permission would not stop. The hook runs in the last backend step, so the earlier saves have
    // already succeeded.
    fs::create_directory(tmp_.path() / "zarnu.json.tmp");
    return Ok();
  });
  auto r = upgrade("1.5.0");
  // The new release answers, so the run counts as a success although its end was not saved. The
  // file keeps the running state of the last good save, and the failure goes to the log instead of
  // the printed report.
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(buf_.Lines().back(), "✓ Now running 1.5.0");
  EXPECT_EQ(stored()->state(), v1::UPGRADE_STATE_RUNNING);
  EXPECT_THAT(log_.str(), HasSubstr("[updater] saving zarnu.json failed"));
}

TEST(Report, TellsHowTheRunEnded) {
  struct Case {
    std::string name;
    v1::UpgradeKind kind;
    std::string from, to;
    v1::UpgradeState state;
    // Separates two endings of a failed run: true means the old release had to be brought back
    // with its database, false that it kept running throughout.
    bool restored;
    std::string error;
    // Only a success prints; a failure comes back as the error and leaves this empty. A success
    // that carries an error prints it as a second line, a warning, and still returns no error.
    std::string out;      // plain
    std::string message;  // empty: success
  };
  // The kind decides which version a failed switch back names. An upgrade from 1.4.0 to 1.5.0
  // names its from version and says "failed too", since the upgrade had failed first. An undo from
  // 1.5.0 to 1.4.0 names its to version and says just "failed", as switching back was the run
  // itself.
  const std::vector<Case> cases = {
      {"succeeded", v1::UPGRADE_KIND_UPGRADE, "1.4.0", "1.5.0", v1::UPGRADE_STATE_SUCCEEDED, false,
       "", "✓ Now running 1.5.0\n", ""},
      {"succeeded, still in maintenance", v1::UPGRADE_KIND_UPGRADE, "1.4.0", "1.5.0",
       v1::UPGRADE_STATE_SUCCEEDED, false, "taking it out failed",
       "✓ Now running 1.5.0\n! taking it out failed.\n", ""},
      {"restored", v1::UPGRADE_KIND_UPGRADE, "1.4.0", "1.5.0", v1::UPGRADE_STATE_FAILED, true,
       "preflight failed: boom", "",
       "1.5.0 failed and 1.4.0 runs again with its database: preflight failed: boom"},
      {"restored, unpinned", v1::UPGRADE_KIND_UPGRADE, "", "1.5.0", v1::UPGRADE_STATE_FAILED, true,
       "x", "", "1.5.0 failed and  runs again with its database: x"},
      {"not installed", v1::UPGRADE_KIND_UPGRADE, "", "1.5.0", v1::UPGRADE_STATE_FAILED, false,
       "pulling a: b", "", "1.5.0 was not installed; unpinned kept running: pulling a: b"},
      {"rollback failed", v1::UPGRADE_KIND_UPGRADE, "1.4.0", "1.5.0",
       v1::UPGRADE_STATE_ROLLBACK_FAILED, false, "e", "",
       "switching back to 1.4.0 failed too and the install needs attention: e"},
      {"an undo", v1::UPGRADE_KIND_ROLLBACK, "1.5.0", "1.4.0", v1::UPGRADE_STATE_SUCCEEDED, false,
       "", "✓ Now running 1.4.0\n", ""},
      {"a failed undo", v1::UPGRADE_KIND_ROLLBACK, "1.5.0", "1.4.0", v1::UPGRADE_STATE_FAILED,
       false, "m", "", "1.4.0 was not installed; 1.5.0 kept running: m"},
      {"an undo that could not switch back", v1::UPGRADE_KIND_ROLLBACK, "1.5.0", "1.4.0",
       v1::UPGRADE_STATE_ROLLBACK_FAILED, false, "switching: boom", "",
       "switching back to 1.4.0 failed and the install needs attention: switching: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sharedOut buf;
    std::ostream out(&buf);
    auto saved = ui::SetStreams({.out = &out});
    v1::Upgrade run;
    run.set_kind(c.kind);
    run.set_from_version(c.from);
    run.set_to_version(c.to);
    run.set_state(c.state);
    run.set_restored(c.restored);
    run.set_error(c.error);
    auto r = report(run);
    // Put back before the checks, since a failing ASSERT returns from the test and would leave the
    // ui writing to this loop's local stream.
    ui::SetStreams(saved);
    EXPECT_EQ(buf.Plain(), c.out);
    if (c.message.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

}  // namespace
}  // namespace zarnu::cmd
