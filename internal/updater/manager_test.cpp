/*
 * Runs the updater's manager through whole upgrades, undos, repairs, refusals and stops, with a
 * fake backend, release source and clock but a real state file and install lock in a temporary
 * folder. A typical case writes a state, arms failures or gates on named backend calls, builds a
 * manager, starts a run and waits for it. It then compares the backend's call list, the announced
 * steps, the last record, the stored state and the log. A run goes on in the background after
 * Upgrade or Rollback returns, so a case reads its results after Wait, or while a gate holds the
 * run still. Call names such as "Switch 1.5.0" are plain strings that must match between the armed
 * failures, the gates and the expected lists.
 */
#include "internal/updater/manager.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/rpc/rpc.h"
#include "internal/settings/settings.h"
#include "internal/stack/stack.h"
#include "internal/testutil/testutil.h"
#include "internal/updater/images.h"
#include "internal/updater/manager_testing.h"
#include "internal/updater/meta.h"
#include "internal/updater/service.h"

// Handed to posix_spawn below, so the lock holder's process runs with the environment of the test.
extern char** environ;

namespace zarnu::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

using updaterv1::EnumText;

// The state package's lock holder in a process of its own: holds the install lock of a folder
// until the object goes.
class Holder {
 public:
  // Starts the helper with its stdin and stdout on two pipes and returns after it has answered
  // with a line. The line has to be "locked", so when the constructor is done the lock is already
  // held and a case needs no sleep. The checks are EXPECTs because gtest's ASSERTs return from the
  // function, which a constructor does not allow.
  explicit Holder(const fs::path& dir) {
    // The helper reads from in[0] and writes to out[1]; this process keeps in[1] to end it and
    // out[0] to hear its answer.
    int in[2], out[2];
    // Close-on-exec keeps the pipe ends out of the helper. If it inherited in[1], closing our copy
    // would never show as end of input on its stdin, and the destructor would wait forever. The
    // two copies made by adddup2 on descriptors 0 and 1 do not carry the flag, so those stay open
    // in the helper.
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // A named string, because argv keeps a pointer into it; the characters of a temporary would be
    // gone before the spawn.
    std::string d = dir.string();
    const char* argv[] = {ZARNU_LOCK_HOLDER, d.c_str(), "try", nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, ZARNU_LOCK_HOLDER, &actions, nullptr, const_cast<char**>(argv),
                            environ),
              0);
    // After the spawn this process gives up its copies of the helper's two ends. While out[1]
    // stayed open here, the read loop below would see no end of file if the helper ended without a
    // newline, and the test would hang.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // Kept open for the life of the object: this is the one write end of the helper's input, and
    // closing it is the signal to end.
    stdin_ = in[1];
    // The answer is read byte by byte up to the newline. End of file or a read error ends the loop
    // too and leaves a partial or empty line, which then fails the comparison with "locked".
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    EXPECT_EQ(line, "locked");
  }
  // The object owns a descriptor and a child process; a copy would close and wait for them a
  // second time.
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  // Closes the helper's input first, then waits for the process. The other order would wait for a
  // helper that has had no sign to end. Since waitpid returns after the exit, the lock is free and
  // no zombie is left by the time the scope ends, so the next statement of a test may take the
  // lock.
  ~Holder() {
    ::close(stdin_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = 0;
  int stdin_ = -1;
};

// The starting point of the states in these tests: an install that names the version and its
// images and has the Sqld component. It carries no previous release and no run, so callers add
// those before they write it. An empty version makes an install that is not pinned to a release.
state::State installed(const std::string& version) {
  state::State st = state::New();
  st.App.Version = version;
  st.App.Images = ReleaseImages(version);
  st.Components.Sqld = state::Sqld{};
  return st;
}

// Adds the two parts of the timestamp, so 1767323045 s and 500000000 ns give a point half a second
// past that second. It is the reverse of the split in cutOff, which lets tests compare a stored
// time with the clock exactly.
TimePoint timeOf(const google::protobuf::Timestamp& ts) {
  return TimePoint(std::chrono::seconds(ts.seconds()) + std::chrono::nanoseconds(ts.nanos()));
}

// A record as the file would keep it after a successful upgrade from 1.4.0 to 1.5.0.
v1::Upgrade succeeded() {
  // The id has the form that TwoUpgradesAtOnceStartOneRun expects of real ones, 16 lowercase hex
  // digits. Many tests take this record as a base and change its kind, state or versions.
  v1::Upgrade r;
  r.set_id("00112233aabbccdd");
  r.set_kind(v1::UPGRADE_KIND_UPGRADE);
  r.set_from_version("1.4.0");
  r.set_to_version("1.5.0");
  r.set_state(v1::UPGRADE_STATE_SUCCEEDED);
  r.set_step(v1::UPGRADE_STEP_READY);
  // 1767323045 is 2026-01-02T03:04:05Z, half a second before the snapshot time that undoable
  // writes; the run ends 100 seconds later.
  r.mutable_started_at()->set_seconds(1767323045);
  r.mutable_finished_at()->set_seconds(1767323145);
  return r;
}

// An install that runs 1.5.0 after a successful upgrade from 1.4.0 with a snapshot.
state::State undoable() {
  // The parts agree with each other on purpose: the record goes from 1.4.0 to 1.5.0, the state
  // runs 1.5.0, and the previous images are those of 1.4.0. The undo is offered because they
  // agree. The Status test breaks one part at a time, so a change here shifts what its rows prove.
  state::State st = installed("1.5.0");
  st.Updater.Previous = ReleaseImages("1.4.0");
  st.Updater.SnapshotAt = "2026-01-02T03:04:05.5Z";
  EXPECT_TRUE(setLast(st, succeeded()));
  return st;
}

// Compares the whole message, not a part of it. The ASSERT comes first because a successful result
// has no error to look at; it prints the record that was started instead. It leaves this helper
// alone, so the calling test goes on after the failure.
void expectRPC(const Result<v1::Upgrade>& r, Code code, const std::string& message) {
  ASSERT_FALSE(r) << r->DebugString();
  EXPECT_EQ(CodeOf(r.error()), code) << r.error().message();
  EXPECT_EQ(r.error().message(), message);
}

// The world of one case. A table calls fresh() for each row, which replaces the folder, the
// backend, the log text and the noted steps, but not the clock or the release source: time runs on
// from row to row, and the source keeps its recorded calls and settings. The manager's step
// callback points at this object, so a run has to end before the fixture does.
class ManagerTest : public ::testing::Test {
 protected:
  // The log output is global, so it points at log_ while a test runs, and TearDown takes the
  // pointer back before log_ is destroyed.
  void SetUp() override {
    base::SetLogOutput(&log_);
    fresh();
  }
  // A new install folder, backend and log, for the next case of a table.
  void fresh() {
    // emplace destroys the old folder object before it makes the new one, so a reference from
    // dir() taken before fresh() must not be used after it.
    tmp_.emplace();
    // A new object instead of a reset: the failures, hooks, gates and recorded calls of the last
    // row go with the old one. A row therefore arms its failures after fresh() and before it
    // builds the manager.
    backend_ = std::make_shared<FakeBackend>();
    // The snapshot named "current" is the one an undo restores. Without it no undo is offered, as
    // a row of the Status test shows, so each case starts with it.
    backend_->SetHave({"current"});
    log_.str("");
    // The step callback adds to these lists from the thread of a run, so they are touched under
    // the mutex here as well.
    std::lock_guard l(mu_);
    announced_.clear();
    written_.clear();
  }
  const fs::path& dir() const { return tmp_->path(); }
  void TearDown() override { base::SetLogOutput(nullptr); }

  void write(state::State st) { ASSERT_TRUE(state::Create(Context::Background(), dir(), st)); }
  // A file that does not load fails the test but still gives an empty state, so callers can go
  // straight on to a field without looking at an error first.
  state::State read() {
    auto st = state::Load(dir());
    EXPECT_TRUE(st) << st.error().message();
    return st ? *st : state::New();
  }
  // Keeps two cases apart: a record that does not decode fails the test, while a file that holds
  // no record is a plain nullopt.
  std::optional<v1::Upgrade> stored() {
    auto rec = lastOf(read());
    EXPECT_TRUE(rec) << rec.error().message();
    return rec ? *rec : std::nullopt;
  }

  // A manager of the install with the fake backend, source and clock; it notes every announced
  // step together with the step that the state file held at that moment.
  std::shared_ptr<Manager> manager(const Context& ctx = Context::Background()) {
    // NewManager repairs a run that was cut off while it constructs, so that repair happens before
    // the clock and the callback below are set. It is stamped with the system clock and its steps
    // are not noted here. Tests that look at such a repair depend on this order.
    auto m = NewManager(ctx, dir(), backend_, source_);
    EXPECT_TRUE(m) << m.error().message();
    if (!m) return nullptr;
    (*m)->Clock = &clock_;
    (*m)->OnStep = [this](const v1::Upgrade& r) {
      // Loads the file at the very moment of the announcement. If the manager announced a step
      // before saving it, the file would still hold the step before, and written() would differ
      // from announced(). A file that does not load, or holds no record, counts as UNSPECIFIED,
      // which keeps both lists the same length.
      auto st = state::Load(dir());
      auto rec = st ? lastOf(*st) : Result<std::optional<v1::Upgrade>>(st.error());
      std::lock_guard l(mu_);
      announced_.push_back(r.step());
      written_.push_back(rec && *rec ? (*rec)->step() : v1::UPGRADE_STEP_UNSPECIFIED);
    };
    // The backend shares the clock, so its fake work takes fake time. UpgradeEnds builds on that:
    // it expects the snapshot step to begin 10 seconds after the start, once the pull is over.
    backend_->clock = &clock_;
    return *m;
  }
  // Returns a copy made under the lock, so the caller can compare it while a run may still add to
  // the list.
  std::vector<v1::UpgradeStep> announced() {
    std::lock_guard l(mu_);
    return announced_;
  }
  std::vector<v1::UpgradeStep> written() {
    std::lock_guard l(mu_);
    return written_;
  }
  // Drops the final newline before the split; otherwise back() would be an empty string instead of
  // the last line logged.
  std::vector<std::string> logLines() {
    return base::Split(base::TrimRight(log_.str(), "\n"), "\n");
  }

  std::optional<testutil::TempDir> tmp_;
  std::ostringstream log_;
  base::FakeClock clock_;
  std::shared_ptr<FakeBackend> backend_ = std::make_shared<FakeBackend>();
  std::shared_ptr<FakeSource> source_ = std::make_shared<FakeSource>();
  std::mutex mu_;
  std::vector<v1::UpgradeStep> announced_, written_;
};

// The rows follow the way a request takes: version syntax, state file, release source,
// publication, minimum tool, and the comparison with the running release. The first row has both a
// bad version and no state file, and the version's error wins, so the syntax is checked before the
// file is read. The recorded source calls show how far a request came: none before the lookup,
// then "Find 1.4.0 1.5.0" with the running and the wanted version.
TEST_F(ManagerTest, RefusesInCheckOrder) {
  struct Case {
    std::string name;
    std::optional<state::State> st;  // none: no state file
    std::string version;
    std::optional<std::string> sourceFails;
    std::string minCli;
    Code code;
    std::string message;
    std::vector<std::string> sourceCalls;
  };
  const std::string tooNew = MinCliMessage("9.0.0");
  std::vector<Case> cases = {
      {"a leading v, before the state file is read",
       std::nullopt,
       "v1.4.0",
       {},
       "",
       Code::InvalidArgument,
       "\"v1.4.0\" is not a release version such as 1.4.0",
       {}},
      {"no release version",
       installed("1.4.0"),
       "1.5",
       {},
       "",
       Code::InvalidArgument,
       "\"1.5\" is not a release version such as 1.4.0",
       {}},
      {"the state file is missing",
       std::nullopt,
       "1.5.0",
       {},
       "",
       Code::Internal,
       "reading zarnu.json: zarnu.json does not exist",
       {}},
      {"the release source fails",
       installed("1.4.0"),
       "1.5.0",
       "registry down",
       "",
       Code::Unavailable,
       "listing releases in " + settings::ImageRepository() + ": registry down",
       {"Find 1.4.0 1.5.0"}},
      {"not published",
       installed("1.4.0"),
       "1.7.0",
       {},
       "",
       Code::NotFound,
       "1.7.0 is not a published release",
       {"Find 1.4.0 1.7.0"}},
      {"a newer tool needed",
       installed("1.4.0"),
       "1.5.0",
       {},
       "9.0.0",
       Code::FailedPrecondition,
       tooNew,
       {"Find 1.4.0 1.5.0"}},
      {"older than the running release",
       installed("1.4.0"),
       "1.3.9",
       {},
       "",
       Code::FailedPrecondition,
       "1.3.9 is older than the running 1.4.0; only newer releases can be installed",
       {"Find 1.4.0 1.3.9"}},
      {"the running release",
       installed("1.4.0"),
       "1.4.0",
       {},
       "",
       Code::AlreadyExists,
       "1.4.0 is already running",
       {"Find 1.4.0 1.4.0"}},
  };
  // Sets the tool's version for this scope. At 0.1.2 it is below the minimum of 9.0.0 in one row,
  // and the other rows ask for no minimum.
  ScopedToolVersion tool("0.1.2");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    if (c.st) write(*c.st);
    // fresh() keeps the source, so the table replaces it here; otherwise the failure, the minimum
    // and the recorded calls of one row would carry over into the next.
    source_ = std::make_shared<FakeSource>();
    if (c.sourceFails) source_->fail = Error(*c.sourceFails);
    for (auto& r : source_->releases) r.MinCli = c.minCli;
    // A refused request must leave the file as it was byte for byte, so the text is compared and
    // not just the fields. A row without a file has nothing to read.
    std::string before = c.st ? testutil::ReadTestFile(state::Path(dir())) : "";
    auto m = manager();
    expectRPC(m->Upgrade(Context::Background(), c.version, "", {}), c.code, c.message);
    EXPECT_EQ(source_->Calls(), c.sourceCalls);
    EXPECT_THAT(backend_->Calls(), IsEmpty());
    if (c.st) {
      EXPECT_EQ(testutil::ReadTestFile(state::Path(dir())), before);
    }
    // Nothing holds the lock afterwards.
    EXPECT_TRUE(state::TryAcquire(dir()));
  }
}

// 1.3.9 is refused on an install that runs 1.4.0, but here the version is empty and the images
// belong to another repository, so there is no running release to be older than. The low tool
// version 0.0.1 passes because the release names no minimum. The log then says "unpinned" where
// the old version would stand.
TEST_F(ManagerTest, AcceptsAReleaseWithoutMinimumAndAnyReleaseWhenUnpinned) {
  ScopedToolVersion tool("0.0.1");
  state::State st = installed("");
  st.App.Images = {"other/app:x", "other/app:x-preflight", "other/app:x-worker"};
  write(st);
  auto m = manager();
  auto r = m->Upgrade(Context::Background(), "1.3.9", "", {});
  ASSERT_TRUE(r) << r.error().message();
  m->Wait();
  EXPECT_EQ(logLines().front(),
            "[updater] UPGRADE_KIND_UPGRADE unpinned → 1.3.9 started (" + r->id() + ")");
  EXPECT_EQ(stored()->state(), v1::UPGRADE_STATE_SUCCEEDED);
}

// The lock tells the manager that somebody is busy, and the state file tells it who. A record in
// state RUNNING means an upgrade or undo, a Running entry names a move or an export, and anything
// else, even a file that cannot be read, gets the general text. All of them end in Aborted and
// leave the file untouched.
TEST_F(ManagerTest, RefusesWhileTheLockIsHeldElsewhere) {
  state::State running = installed("1.4.0");
  v1::Upgrade rec = succeeded();
  rec.set_state(v1::UPGRADE_STATE_RUNNING);
  rec.clear_finished_at();
  ASSERT_TRUE(setLast(running, rec));
  state::State move = installed("1.4.0");
  move.Running = state::Operation{"move", "2026-01-02T03:04:05Z"};
  state::State exp = installed("1.4.0");
  exp.Running = state::Operation{"export", "2026-01-02T03:04:05.25Z"};
  struct Case {
    std::string name;
    std::optional<state::State> st;  // none: a file that does not read
    std::string message;
  };
  std::vector<Case> cases = {
      {"an upgrade in another process", running, "an upgrade or rollback is already running"},
      {"a database move", move, "a database move is running; try again once it ends"},
      {"an export", exp, "an export is running; try again once it ends"},
      {"another command", installed("1.4.0"),
       "another zarnu command is changing this install; try again in a moment"},
      {"an unreadable state file", std::nullopt,
       "another zarnu command is changing this install; try again in a moment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    if (c.st) {
      state::State st = *c.st;
      ASSERT_TRUE(state::Create(Context::Background(), dir.path(), st));
    } else {
      // A lone brace is no complete JSON, so the file exists but does not load. Building the
      // manager must still work, and Rollback falls back to the general message.
      testutil::WriteTestFile(state::Path(dir.path()), "{");
    }
    const std::string before = testutil::ReadTestFile(state::Path(dir.path()));
    // Takes the lock before the manager is built. With a free lock, construction would take the
    // RUNNING record of the first row for a run that was cut off and repair it, and the message
    // would be a different one.
    Holder holder(dir.path());
    auto m = NewManager(Context::Background(), dir.path(), backend_, source_);
    ASSERT_TRUE(m) << m.error().message();
    expectRPC((*m)->Rollback(""), Code::Aborted, c.message);
    if (c.st) {
      expectRPC((*m)->Upgrade(Context::Background(), "1.5.0", "", {}), Code::Aborted, c.message);
    }
    EXPECT_EQ(testutil::ReadTestFile(state::Path(dir.path())), before);
  }
  EXPECT_THAT(backend_->Calls(), IsEmpty());
}

TEST_F(ManagerTest, ALockThatFailsOtherwiseIsInternal) {
  write(installed("1.4.0"));
  auto m = manager();
  // Without its folder the lock cannot be taken, for a reason other than being held. The expected
  // text comes from a direct TryAcquire, so the test does not depend on how the system words that
  // error.
  fs::remove_all(dir());
  auto want = state::TryAcquire(dir());
  ASSERT_FALSE(want);
  expectRPC(m->Rollback(""), Code::Internal, want.error().message());
  // Construction fails the same way.
  auto again = NewManager(Context::Background(), dir(), backend_, source_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), want.error().message());
}

TEST_F(ManagerTest, RollbackWithoutATargetIsRefused) {
  write(installed("1.4.0"));
  auto m = manager();
  expectRPC(m->Rollback(""), Code::FailedPrecondition, "there is no upgrade to undo");
  // The refusal happens after the lock question, so this makes sure that a call which starts no
  // run keeps no lock either.
  EXPECT_TRUE(state::TryAcquire(dir()));
}

TEST_F(ManagerTest, TwoUpgradesAtOnceStartOneRun) {
  write(installed("1.4.0"));
  auto m = manager();
  // Holds the winner in its pull. Without the gate its run could be over before the other thread
  // calls Upgrade, and that call would be refused with "already running" for the release itself
  // instead of for the run.
  auto pull = backend_->GateAt("Pull 1.5.0");
  std::mutex mu;
  std::condition_variable cv;
  int ready = 0;
  std::vector<Result<v1::Upgrade>> results;
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      {
        // A meeting point: each thread counts itself and sleeps until both are there. The
        // predicate covers a wake-up without cause and a notification sent before the wait. The
        // block ends before Upgrade is called, so the mutex does not put the two calls in a row.
        std::unique_lock l(mu);
        ++ready;
        cv.notify_all();
        cv.wait(l, [&] { return ready == 2; });
      }
      auto r = m->Upgrade(Context::Background(), "1.5.0", "app", {});
      std::lock_guard l(mu);
      results.push_back(std::move(r));
    });
  }
  // Joined before the first ASSERT below, because a return from the test with a joinable thread
  // would end the whole process.
  for (auto& t : threads) t.join();
  ASSERT_EQ(results.size(), 2u);
  // The results stand in the order in which the calls returned, so either one can be the winner.
  // If results[0] is an error, started is 1 and 1 - started gives the refused one.
  int started = results[0] ? 0 : 1;
  ASSERT_TRUE(results[started]) << results[started].error().message();
  expectRPC(results[1 - started], Code::Aborted, "an upgrade or rollback is already running");
  ASSERT_TRUE(pull->WaitReached());

  // The run goes on: Last gives the record in progress, a copy that nothing outside changes.
  v1::Upgrade& first = *results[started];
  EXPECT_EQ(first.state(), v1::UPGRADE_STATE_RUNNING);
  EXPECT_EQ(first.step(), v1::UPGRADE_STEP_PULL);
  EXPECT_EQ(first.requested_by(), "app");
  EXPECT_EQ(first.from_version(), "1.4.0");
  EXPECT_EQ(first.to_version(), "1.5.0");
  EXPECT_THAT(first.id(), ::testing::MatchesRegex("[0-9a-f]{16}"));
  // Changes the caller's record alone; Last has to go on saying 1.5.0.
  first.set_to_version("9.9.9");
  auto last = m->Last();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->to_version(), "1.5.0");
  EXPECT_EQ(stored()->id(), first.id());
  expectRPC(m->Rollback(""), Code::Aborted, "an upgrade or rollback is already running");

  // Wait blocks until the run has ended, so the gate must be open before it is called.
  pull->Open();
  m->Wait();
  EXPECT_EQ(m->Last()->state(), v1::UPGRADE_STATE_SUCCEEDED);
  EXPECT_EQ(read().App.Version, "1.5.0");
  EXPECT_TRUE(state::TryAcquire(dir()));
}

// One row of the ends of a run: what fails, and what the run leaves.
struct End {
  // UpgradeEnds and UndoEnds share this row. The rows name their fields, which C++ wants in the
  // order of declaration, and a field left out starts empty or false. A row without .changed
  // therefore expects the fields of the last upgrade to stay as they were.
  std::string name;
  bool noBackup = false;
  // The key is the name under which the backend records the call. A call that fails is still
  // recorded, so it also appears in the expected list, usually as the last one before the way back
  // begins.
  std::map<std::string, std::string> fail;  // call -> error text
  v1::UpgradeState state;
  // True when a failed upgrade put the old release back and it answered again. It stays false when
  // nothing had been switched or restored, when the way back failed too, and for an undo.
  bool restored;
  std::string error;
  std::vector<std::string> calls;
  std::vector<v1::UpgradeStep> steps;
  // A Switch that fails still leaves the file naming its target. In an undo whose "Switch 1.4.0"
  // fails the file says 1.4.0, and in an upgrade whose restore stops before switching back it says
  // 1.5.0.
  std::string app;     // the version the state file names afterwards
  // For an undo, true means that both fields were cleared, since the upgrade they describe is
  // gone.
  bool changed;        // updater.previous and snapshotAt were written
  bool kept;           // snapshotAt names the snapshot (else empty)
  std::string logged;  // a line between the start and end lines, if any
};

constexpr auto PULL = v1::UPGRADE_STEP_PULL;
constexpr auto SNAPSHOT = v1::UPGRADE_STEP_SNAPSHOT;
constexpr auto PREFLIGHT = v1::UPGRADE_STEP_PREFLIGHT;
constexpr auto SWITCH = v1::UPGRADE_STEP_SWITCH;
constexpr auto READY = v1::UPGRADE_STEP_READY;
constexpr auto RESTORE = v1::UPGRADE_STEP_RESTORE;
constexpr auto FAILED = v1::UPGRADE_STATE_FAILED;
constexpr auto SUCCEEDED = v1::UPGRADE_STATE_SUCCEEDED;
constexpr auto ROLLBACK_FAILED = v1::UPGRADE_STATE_ROLLBACK_FAILED;

// The rows walk down the steps of an upgrade, and the way back depends on how far it came. A
// failed pull has changed nothing. A failed snapshot brings the old release up again: sqld,
// maintenance off, readiness. From the preflight on, a run with a snapshot restores it and
// switches back. Without a snapshot a failed preflight just ends, while a later failure switches
// the images back but not the database. If the way back fails too, the state is ROLLBACK_FAILED
// and the error joins both causes.
TEST_F(ManagerTest, UpgradeEnds) {
  const std::string pulling = "pulling " + ReleaseImages("1.5.0").App + ": ";
  // The calls that a run with a snapshot makes up to its preflight. The snapshot is saved as
  // "pending" and becomes "current" after success, so until then the older "current" is not
  // overwritten.
  const std::vector<std::string> snap = {"Pull 1.5.0", "Maintenance on", "SaveSnapshot pending",
                                         "Preflight 1.5.0"};
  // Takes the first list by value, so adding to it leaves the shared lists alone; calls can be
  // nested, as the row with the failed switch does.
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // The full way back. The snapshot is dropped last, after the old release has answered: if the
  // restore itself fails, the copy is still there and the error names its folder, /snap/pending. A
  // failure to leave maintenance does not stop the drop, since by then the old release runs.
  const std::vector<std::string> restored = {"Maintenance on",  "RestoreSnapshot pending",
                                             "Switch 1.4.0",    "WaitReady 1.4.0",
                                             "Maintenance off", "DropSnapshot pending"};
  // The tail of a text that begins with the version now running. Failing to leave maintenance does
  // not change how the run ended: a restored run stays FAILED with restored set, and an upgrade
  // stays SUCCEEDED with this text as its error.
  const std::string offFailed =
      "is running, but taking it out of maintenance failed: off boom. Run sudo zarnu apply on the "
      "server";
  std::vector<End> cases = {
      {.name = "the pull fails",
       .fail = {{"Pull 1.5.0", "pull boom"}},
       .state = FAILED,
       .restored = false,
       .error = pulling + "pull boom",
       .calls = {"Pull 1.5.0"},
       .steps = {PULL},
       .app = "1.4.0"},
      {.name = "the snapshot fails, resume succeeds",
       .fail = {{"Maintenance on", "on boom"}},
       .state = FAILED,
       .restored = false,
       .error = "taking the database snapshot: putting the app in maintenance: on boom",
       .calls = {"Pull 1.5.0", "Maintenance on", "StartSqld", "Maintenance off", "WaitReady 1.4.0"},
       .steps = {PULL, SNAPSHOT},
       .app = "1.4.0"},
      {.name = "the snapshot fails, resume fails",
       .fail = {{"SaveSnapshot pending", "save boom"}, {"StartSqld", "sqld boom"}},
       .state = ROLLBACK_FAILED,
       .restored = false,
       .error = "taking the database snapshot: save boom; starting 1.4.0 again also failed: sqld "
                "boom",
       .calls = {"Pull 1.5.0", "Maintenance on", "SaveSnapshot pending", "StartSqld"},
       .steps = {PULL, SNAPSHOT},
       .app = "1.4.0"},
      {.name = "the preflight fails without a snapshot",
       .noBackup = true,
       .fail = {{"Preflight 1.5.0", "preflight boom"}},
       .state = FAILED,
       .restored = false,
       .error = "preflight failed: preflight boom",
       .calls = {"Pull 1.5.0", "Preflight 1.5.0"},
       .steps = {PULL, PREFLIGHT},
       .app = "1.4.0"},
      {.name = "the preflight fails with a snapshot, restored",
       .fail = {{"Preflight 1.5.0", "preflight boom"}},
       .state = FAILED,
       .restored = true,
       .error = "preflight failed: preflight boom",
       .calls = with(snap, restored),
       .steps = {PULL, SNAPSHOT, PREFLIGHT, RESTORE},
       .app = "1.4.0"},
      {.name = "the switch fails, restored, leaving maintenance fails",
       .fail = {{"Switch 1.5.0", "switch boom"}, {"Maintenance off", "off boom"}},
       .state = FAILED,
       .restored = true,
       .error = "switching: switch boom; 1.4.0 " + offFailed,
       .calls = with(with(snap, {"Switch 1.5.0"}), restored),
       .steps = {PULL, SNAPSHOT, PREFLIGHT, SWITCH, RESTORE},
       .app = "1.4.0"},
      {.name = "the readiness fails without a snapshot, restored",
       .noBackup = true,
       .fail = {{"WaitReady 1.5.0", "1.5.0 not ready"}},
       .state = FAILED,
       .restored = true,
       .error = "1.5.0 not ready",
       .calls = {"Pull 1.5.0", "Preflight 1.5.0", "Switch 1.5.0", "WaitReady 1.5.0", "Switch 1.4.0",
                 "WaitReady 1.4.0"},
       .steps = {PULL, PREFLIGHT, SWITCH, READY, RESTORE},
       .app = "1.4.0"},
      {.name = "the readiness fails, the restore fails",
       .fail = {{"WaitReady 1.5.0", "1.5.0 not ready"}, {"RestoreSnapshot pending", "copy boom"}},
       .state = ROLLBACK_FAILED,
       .restored = false,
       .error = "1.5.0 not ready; restoring 1.4.0 also failed: copy boom (the database snapshot "
                "is in /snap/pending)",
       .calls = with(
           snap, {"Switch 1.5.0", "WaitReady 1.5.0", "Maintenance on", "RestoreSnapshot pending"}),
       .steps = {PULL, SNAPSHOT, PREFLIGHT, SWITCH, READY, RESTORE},
       .app = "1.5.0"},
      {.name = "the switch fails without a snapshot, switching back fails",
       .noBackup = true,
       .fail = {{"Switch 1.5.0", "switch boom"}, {"Switch 1.4.0", "back boom"}},
       .state = ROLLBACK_FAILED,
       .restored = false,
       .error = "switching: switch boom; restoring 1.4.0 also failed: back boom",
       .calls = {"Pull 1.5.0", "Preflight 1.5.0", "Switch 1.5.0", "Switch 1.4.0"},
       .steps = {PULL, PREFLIGHT, SWITCH, RESTORE},
       .app = "1.4.0"},
      {.name = "succeeds, leaving maintenance fails",
       .fail = {{"Maintenance off", "off boom"}},
       .state = SUCCEEDED,
       .restored = false,
       .error = "1.5.0 " + offFailed,
       .calls = with(snap, {"Switch 1.5.0", "WaitReady 1.5.0", "Maintenance off",
                            "PromoteSnapshot pending current"}),
       .steps = {PULL, SNAPSHOT, PREFLIGHT, SWITCH, READY},
       .app = "1.5.0",
       .changed = true,
       .kept = true},
      {.name = "succeeds, keeping the snapshot fails",
       .fail = {{"PromoteSnapshot pending current", "rename boom"}},
       .state = SUCCEEDED,
       .restored = false,
       .error = "",
       .calls = with(snap, {"Switch 1.5.0", "WaitReady 1.5.0", "Maintenance off",
                            "PromoteSnapshot pending current"}),
       .steps = {PULL, SNAPSHOT, PREFLIGHT, SWITCH, READY},
       .app = "1.5.0",
       .changed = true,
       .kept = false,
       .logged = "[updater] keeping the database snapshot failed, so this upgrade cannot be "
                 "undone: rename boom"},
      {.name = "succeeds with a snapshot",
       .state = SUCCEEDED,
       .restored = false,
       .error = "",
       .calls = with(snap, {"Switch 1.5.0", "WaitReady 1.5.0", "Maintenance off",
                            "PromoteSnapshot pending current"}),
       .steps = {PULL, SNAPSHOT, PREFLIGHT, SWITCH, READY},
       .app = "1.5.0",
       .changed = true,
       .kept = true},
      {.name = "succeeds without a snapshot",
       .noBackup = true,
       .state = SUCCEEDED,
       .restored = false,
       .error = "",
       .calls = {"Pull 1.5.0", "Preflight 1.5.0", "Switch 1.5.0", "WaitReady 1.5.0",
                 "DropSnapshot current"},
       .steps = {PULL, PREFLIGHT, SWITCH, READY},
       .app = "1.5.0",
       .changed = true,
       .kept = false},
      {.name = "succeeds without a snapshot, removing the old one fails",
       .noBackup = true,
       .fail = {{"DropSnapshot current", "rm boom"}},
       .state = SUCCEEDED,
       .restored = false,
       .error = "",
       .calls = {"Pull 1.5.0", "Preflight 1.5.0", "Switch 1.5.0", "WaitReady 1.5.0",
                 "DropSnapshot current"},
       .steps = {PULL, PREFLIGHT, SWITCH, READY},
       .app = "1.5.0",
       .changed = true,
       .kept = false,
       .logged = "[updater] removing the previous snapshot failed: rm boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    // Armed before the manager exists, under the exact names that the calls will have.
    for (const auto& [call, message] : c.fail) backend_->Fail(call, message);
    state::State st = installed("1.4.0");
    // An older upgrade's record; a failed run keeps it.
    st.Updater.Previous = ReleaseImages("1.3.9");
    st.Updater.SnapshotAt = "2025-01-01T00:00:00Z";
    write(st);
    auto m = manager();
    // The clock is not reset between rows, so the start is taken anew each time and the other
    // times are measured from it.
    const TimePoint start = clock_.Now();
    auto r = m->Upgrade(Context::Background(), "1.5.0", "", {.NoBackup = c.noBackup});
    ASSERT_TRUE(r) << r.error().message();
    m->Wait();

    EXPECT_EQ(backend_->Calls(), c.calls);
    EXPECT_EQ(announced(), c.steps);
    EXPECT_EQ(written(), c.steps) << "each step is in the state file before it is announced";
    auto last = m->Last();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->state(), c.state);
    EXPECT_EQ(last->restored(), c.restored);
    EXPECT_EQ(last->error(), c.error);
    EXPECT_EQ(last->step(), c.steps.back());
    EXPECT_EQ(last->id(), r->id());
    EXPECT_EQ(timeOf(last->started_at()), start);
    // Nothing moves the fake clock after the run has ended, so its present value is the end time
    // exactly.
    EXPECT_EQ(timeOf(last->finished_at()), clock_.Now());
    state::State after = read();
    EXPECT_EQ(after.App.Version, c.app);
    if (c.changed) {
      EXPECT_EQ(after.Updater.Previous, ReleaseImages("1.4.0"));
      // The snapshot's time is when its step began: after the pull, before maintenance.
      EXPECT_EQ(after.Updater.SnapshotAt, c.kept ? base::FormatRFC3339Nano(start + 10s) : "");
    } else {
      // A failed run must not touch the older upgrade's data; the values written before the run,
      // 1.3.9 and 2025-01-01, come back unchanged.
      EXPECT_EQ(after.Updater.Previous, ReleaseImages("1.3.9"));
      EXPECT_EQ(after.Updater.SnapshotAt, "2025-01-01T00:00:00Z");
    }
    // The whole log is compared, so a stray line fails the row too. The optional middle line is
    // for clean-up that failed after success: such a failure is logged but does not reach the
    // record's error.
    std::vector<std::string> lines = {"[updater] UPGRADE_KIND_UPGRADE 1.4.0 → 1.5.0 started (" +
                                      r->id() + ")"};
    if (!c.logged.empty()) lines.push_back(c.logged);
    lines.push_back("[updater] UPGRADE_KIND_UPGRADE " + EnumText(c.state) + " (" + r->id() + ")" +
                    (c.error.empty() ? "" : ": " + c.error));
    EXPECT_EQ(logLines(), lines);
    EXPECT_TRUE(state::TryAcquire(dir()));
  }
}

// An undo pulls, enters maintenance, restores the database, switches and waits, so RESTORE comes
// before SWITCH in its steps. It has no way back of its own: a failure to enter maintenance can
// still be taken back, but once the restore has begun a failure ends in ROLLBACK_FAILED. The
// snapshot then stays, and the error says where it is.
TEST_F(ManagerTest, UndoEnds) {
  const std::string offFailed =
      "1.4.0 is running, but taking it out of maintenance failed: off boom. Run sudo zarnu apply "
      "on "
      "the server";
  // The calls of an undo that comes through. "DropSnapshot current" stands at the end because the
  // snapshot is needed until 1.4.0 has answered.
  const std::vector<std::string> all = {
      "Pull 1.4.0",      "Maintenance on",  "RestoreSnapshot current", "Switch 1.4.0",
      "WaitReady 1.4.0", "Maintenance off", "DropSnapshot current"};
  std::vector<End> cases = {
      {.name = "the pull fails",
       .fail = {{"Pull 1.4.0", "pull boom"}},
       .state = FAILED,
       .restored = false,
       .error = "pulling " + ReleaseImages("1.4.0").App + ": pull boom",
       .calls = {"Pull 1.4.0"},
       .steps = {PULL},
       .app = "1.5.0"},
      {.name = "entering maintenance fails, leaving it succeeds",
       .fail = {{"Maintenance on", "on boom"}},
       .state = FAILED,
       .restored = false,
       .error = "putting the app in maintenance: on boom",
       .calls = {"Pull 1.4.0", "Maintenance on", "Maintenance off"},
       .steps = {PULL, RESTORE},
       .app = "1.5.0"},
      {.name = "entering maintenance fails, leaving it fails",
       .fail = {{"Maintenance on", "on boom"}, {"Maintenance off", "off boom"}},
       .state = ROLLBACK_FAILED,
       .restored = false,
       .error = "putting the app in maintenance: on boom; taking the app out of maintenance also "
                "failed: off boom",
       .calls = {"Pull 1.4.0", "Maintenance on", "Maintenance off"},
       .steps = {PULL, RESTORE},
       .app = "1.5.0"},
      {.name = "the database restore fails",
       .fail = {{"RestoreSnapshot current", "copy boom"}},
       .state = ROLLBACK_FAILED,
       .restored = false,
       .error = "restoring the database snapshot: copy boom (the database snapshot is in "
                "/snap/current)",
       .calls = {"Pull 1.4.0", "Maintenance on", "RestoreSnapshot current"},
       .steps = {PULL, RESTORE},
       .app = "1.5.0"},
      {.name = "the switch fails",
       .fail = {{"Switch 1.4.0", "switch boom"}},
       .state = ROLLBACK_FAILED,
       .restored = false,
       .error = "switching: switch boom (the database snapshot is in /snap/current)",
       .calls = {"Pull 1.4.0", "Maintenance on", "RestoreSnapshot current", "Switch 1.4.0"},
       .steps = {PULL, RESTORE, SWITCH},
       .app = "1.4.0"},
      {.name = "the readiness fails",
       .fail = {{"WaitReady 1.4.0", "1.4.0 not ready"}},
       .state = ROLLBACK_FAILED,
       .restored = false,
       .error = "1.4.0 not ready (the database snapshot is in /snap/current)",
       .calls = {"Pull 1.4.0", "Maintenance on", "RestoreSnapshot current", "Switch 1.4.0",
                 "WaitReady 1.4.0"},
       .steps = {PULL, RESTORE, SWITCH, READY},
       .app = "1.4.0"},
      {.name = "succeeds, leaving maintenance fails",
       .fail = {{"Maintenance off", "off boom"}},
       .state = SUCCEEDED,
       .restored = false,
       .error = offFailed,
       .calls = all,
       .steps = {PULL, RESTORE, SWITCH, READY},
       .app = "1.4.0",
       .changed = true},
      {.name = "succeeds, removing the snapshot fails",
       .fail = {{"DropSnapshot current", "rm boom"}},
       .state = SUCCEEDED,
       .restored = false,
       .error = "",
       .calls = all,
       .steps = {PULL, RESTORE, SWITCH, READY},
       .app = "1.4.0",
       .changed = true,
       .logged = "[updater] removing the restored snapshot failed: rm boom"},
      {.name = "succeeds",
       .state = SUCCEEDED,
       .restored = false,
       .error = "",
       .calls = all,
       .steps = {PULL, RESTORE, SWITCH, READY},
       .app = "1.4.0",
       .changed = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    for (const auto& [call, message] : c.fail) backend_->Fail(call, message);
    write(undoable());
    auto m = manager();
    auto r = m->Rollback("");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->kind(), v1::UPGRADE_KIND_ROLLBACK);
    EXPECT_EQ(r->from_version(), "1.5.0");
    EXPECT_EQ(r->to_version(), "1.4.0");
    m->Wait();

    EXPECT_EQ(backend_->Calls(), c.calls);
    EXPECT_EQ(announced(), c.steps);
    EXPECT_EQ(written(), c.steps);
    auto last = m->Last();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->state(), c.state);
    EXPECT_FALSE(last->restored());
    EXPECT_EQ(last->error(), c.error);
    state::State after = read();
    EXPECT_EQ(after.App.Version, c.app);
    if (c.changed) {
      // Cleared after success so that the same undo is not offered twice; the snapshot it would
      // need is dropped as well.
      EXPECT_EQ(after.Updater.Previous, std::nullopt);
      EXPECT_EQ(after.Updater.SnapshotAt, "");
    } else {
      EXPECT_EQ(after.Updater.Previous, ReleaseImages("1.4.0"));
      EXPECT_EQ(after.Updater.SnapshotAt, "2026-01-02T03:04:05.5Z");
    }
    std::vector<std::string> lines = {"[updater] UPGRADE_KIND_ROLLBACK 1.5.0 → 1.4.0 started (" +
                                      r->id() + ")"};
    if (!c.logged.empty()) lines.push_back(c.logged);
    lines.push_back("[updater] UPGRADE_KIND_ROLLBACK " + EnumText(c.state) + " (" + r->id() + ")" +
                    (c.error.empty() ? "" : ": " + c.error));
    EXPECT_EQ(logLines(), lines);
    // An undo that did not switch leaves the upgrade undoable; after one that switched or
    // succeeded there is nothing left to undo.
    if (c.app == "1.5.0") {
      auto status = m->Status(Context::Background());
      ASSERT_TRUE(status) << status.error().message();
      EXPECT_EQ(status->rollback_version(), "1.4.0");
    } else {
      expectRPC(m->Rollback(""), Code::FailedPrecondition, "there is no upgrade to undo");
    }
  }
}

TEST_F(ManagerTest, UpgradeThenUndoThenNothingToUndo) {
  write(installed("1.4.0"));
  // Starts without any snapshot, so the undo offered below rests on the one that this upgrade
  // saves and promotes.
  backend_->SetHave({});
  auto m = manager();
  ASSERT_TRUE(m->Upgrade(Context::Background(), "1.5.0", "", {}));
  m->Wait();
  auto status = m->Status(Context::Background());
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->current_version(), "1.5.0");
  EXPECT_EQ(status->rollback_version(), "1.4.0");
  ASSERT_TRUE(m->Rollback("app"));
  m->Wait();
  EXPECT_EQ(read().App.Version, "1.4.0");
  EXPECT_EQ(m->Last()->state(), v1::UPGRADE_STATE_SUCCEEDED);
  EXPECT_EQ(m->Last()->requested_by(), "app");
  expectRPC(m->Rollback(""), Code::FailedPrecondition, "there is no upgrade to undo");
}

TEST_F(ManagerTest, Cancellation) {
  struct Case {
    std::string name;
    bool undo;
    // How the pull meets the cancellation: it is interrupted, or it ends just as it comes.
    bool interrupted;
    std::string error;
  };
  std::vector<Case> cases = {
      {"an upgrade's pull is interrupted", false, true,
       "pulling " + ReleaseImages("1.5.0").App + ": context canceled"},
      {"an upgrade's pull ends as it comes", false, false,
       "stopped before anything changed: context canceled"},
      {"an undo's pull is interrupted", true, true,
       "pulling " + ReleaseImages("1.4.0").App + ": context canceled"},
      {"an undo's pull ends as it comes", true, false,
       "stopped before anything changed: context canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    write(c.undo ? undoable() : installed("1.4.0"));
    // This is the context that the manager is built with. The calls to Upgrade get their own
    // background context, so the cases show that a run ends with its manager's context.
    auto [ctx, cancel] = Context::Background().WithCancel();
    const std::string pull = c.undo ? "Pull 1.4.0" : "Pull 1.5.0";
    std::shared_ptr<Gate> gate;
    if (c.interrupted) {
      gate = backend_->GateAt(pull);
    } else {
      // The pull cancels the context and still reports success, as when the last image arrives
      // just as the stop comes. The run has to notice the ended context before it goes on to a
      // step that changes something, and says that nothing changed.
      backend_->On(pull, [cancel = cancel](const Context&) -> Result<void> {
        cancel();
        return Ok();
      });
    }
    auto m = manager(ctx);
    auto r = c.undo ? m->Rollback("") : m->Upgrade(Context::Background(), "1.5.0", "", {});
    ASSERT_TRUE(r) << r.error().message();
    if (gate) {
      // Waiting for the gate makes sure that the pull is under way; a cancel before it could end
      // the run with no call at all. The gate is never opened here: the ended context is what
      // makes the waiting pull return.
      ASSERT_TRUE(gate->WaitReached());
      cancel();
    }
    m->Wait();
    EXPECT_EQ(m->Last()->state(), v1::UPGRADE_STATE_FAILED);
    EXPECT_EQ(m->Last()->error(), c.error);
    EXPECT_EQ(backend_->Calls(), std::vector<std::string>{pull});
    EXPECT_EQ(read().App.Version, c.undo ? "1.5.0" : "1.4.0");
  }
}

TEST_F(ManagerTest, CancellingAfterThePullChangesNothing) {
  write(installed("1.4.0"));
  auto [ctx, cancel] = Context::Background().WithCancel();
  auto preflight = backend_->GateAt("Preflight 1.5.0");
  auto m = manager(ctx);
  ASSERT_TRUE(m->Upgrade(Context::Background(), "1.5.0", "", {}));
  ASSERT_TRUE(preflight->WaitReached());
  // After the pull the calls get a context that does not end with the manager's, so this leaves
  // the preflight waiting at its gate and Open lets it go on. Stopping half-way would leave an
  // install in maintenance between two releases. Stop() is the way to break off a later step.
  cancel();
  preflight->Open();
  m->Wait();
  EXPECT_EQ(m->Last()->state(), v1::UPGRADE_STATE_SUCCEEDED);
  EXPECT_EQ(m->Last()->error(), "");
  // No call after the pull was handed a context that had ended.
  EXPECT_THAT(backend_->DoneCalls(), IsEmpty());
  EXPECT_THAT(backend_->Calls(), ElementsAre("Pull 1.5.0", "Maintenance on", "SaveSnapshot pending",
                                             "Preflight 1.5.0", "Switch 1.5.0", "WaitReady 1.5.0",
                                             "Maintenance off", "PromoteSnapshot pending current"));
}

TEST_F(ManagerTest, AFailedSaveIsOnlyLogged) {
  write(installed("1.4.0"));
  auto m = manager();
  auto preflight = backend_->GateAt("Preflight 1.5.0");
  // The state file cannot be replaced while its temporary name is taken by a folder.
  const fs::path blocker = dir() / "zarnu.json.tmp";
  // Made after the manager and before the upgrade, so two saves meet it: the one at the start and
  // the one for the preflight step.
  fs::create_directory(blocker);
  auto r = m->Upgrade(Context::Background(), "1.5.0", "", {.NoBackup = true});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(preflight->WaitReached());
  // The file keeps its older record; the manager's own is correct.
  EXPECT_EQ(read().Updater.Last, "null");
  EXPECT_EQ(m->Last()->step(), v1::UPGRADE_STEP_PREFLIGHT);
  EXPECT_EQ(m->Last()->state(), v1::UPGRADE_STATE_RUNNING);
  // Removed while the gate still holds the run, so the saves from the switch on succeed and the
  // file catches up. That gives exactly four log lines: two failed saves, the start and the end.
  fs::remove(blocker);
  preflight->Open();
  m->Wait();

  auto lines = logLines();
  // The start's save comes before its log line; then the preflight step's.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[0], StartsWith("[updater] saving zarnu.json failed: "));
  EXPECT_THAT(lines[0], HasSubstr("zarnu.json.tmp"));
  EXPECT_EQ(lines[1], "[updater] UPGRADE_KIND_UPGRADE 1.4.0 → 1.5.0 started (" + r->id() + ")");
  EXPECT_EQ(lines[2], lines[0]);
  EXPECT_EQ(lines[3], "[updater] UPGRADE_KIND_UPGRADE UPGRADE_STATE_SUCCEEDED (" + r->id() + ")");
  EXPECT_EQ(stored()->state(), v1::UPGRADE_STATE_SUCCEEDED);
  EXPECT_EQ(read().App.Version, "1.5.0");
}

TEST_F(ManagerTest, ErrorTextsBecomeWellFormed) {
  write(installed("1.4.0"));
  // A one-shot error ends with the output's last 2,000 bytes: the cut may split a character at
  // the front, and output may hold bytes that are no UTF-8 at all.
  backend_->Fail("Preflight 1.5.0",
                 "zarnu-preflight exited with code 3:\n\xa9t\xc3 caf\xc3\xa9 \xff");
  auto m = manager();
  ASSERT_TRUE(m->Upgrade(Context::Background(), "1.5.0", "", {.NoBackup = true}));
  m->Wait();
  // EF BF BD is the replacement character U+FFFD. The lone continuation byte A9 at the front
  // becomes one, the C3 that is followed by a space becomes one, and so does FF. The C3 A9 in
  // "café" is a complete character and stays.
  const std::string want =
      "preflight failed: zarnu-preflight exited with code 3:\n\xef\xbf\xbdt\xef\xbf\xbd "
      "caf\xc3\xa9 \xef\xbf\xbd";
  EXPECT_EQ(m->Last()->error(), want);
  // The stored record reads back, as every later GetUpgrade and status does.
  auto again = NewManager(Context::Background(), dir(), backend_, source_);
  ASSERT_TRUE(again);
  auto last = (*again)->Last();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->error(), want);
  EXPECT_TRUE(base::ValidUTF8(testutil::ReadTestFile(state::Path(dir()))));
  EXPECT_TRUE(base::ValidUTF8(log_.str()));
}

// One replacement per stray byte, not one per broken sequence. A cut-off E2 82 gives two, the
// overlong C0 AF two, and the surrogate ED A0 80 three, although its bytes have the shape of a
// character. Complete characters of two, three and four bytes pass unchanged, and so does an empty
// text.
TEST(WellFormedUTF8, ReplacesEachStrayByte) {
  struct Case {
    std::string in, want;
  };
  std::vector<Case> cases = {
      {"", ""},
      {"plain", "plain"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"\x82\xac rest", "\xef\xbf\xbd\xef\xbf\xbd rest"},
      {"end \xe2\x82", "end \xef\xbf\xbd\xef\xbf\xbd"},
      {"\xc0\xaf overlong", "\xef\xbf\xbd\xef\xbf\xbd overlong"},
      {"\xed\xa0\x80 surrogate", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd surrogate"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WellFormedUTF8(c.in), c.want) << base::Quote(c.in);
  }
}

// A record that says running, as a process cut off at step s left it.
v1::Upgrade cutOff(v1::UpgradeKind kind, v1::UpgradeStep s, TimePoint started) {
  // Takes the finished record and makes it unfinished: the state is RUNNING and there is no end
  // time. An undo gets the versions the other way round, from 1.5.0 to 1.4.0, since it goes back
  // over the same upgrade.
  v1::Upgrade r = succeeded();
  r.set_kind(kind);
  if (kind == v1::UPGRADE_KIND_ROLLBACK) {
    r.set_from_version("1.5.0");
    r.set_to_version("1.4.0");
  }
  r.set_state(v1::UPGRADE_STATE_RUNNING);
  r.set_step(s);
  r.set_requested_by("app");
  r.clear_finished_at();
  // Splits the count of nanoseconds into whole seconds and the rest: 1,250,000,000 becomes 1 s and
  // 250,000,000 ns. The rest is below one second, so it fits in 32 bits.
  const auto ns = started.time_since_epoch().count();
  r.mutable_started_at()->set_seconds(ns / 1'000'000'000);
  r.mutable_started_at()->set_nanos(static_cast<int32_t>(ns % 1'000'000'000));
  return r;
}

// The repair runs inside NewManager, so the calls can be compared without a Wait. Its direction
// depends on the kind of run: an upgrade that was cut off goes back to the old release, while an
// undo is carried on to its end. How much work that takes depends on the step and, for an upgrade,
// on whether the pending snapshot is its own.
TEST_F(ManagerTest, RepairsARunCutOffWithItsProcess) {
  const std::vector<std::string> back = {
      "RemoveLeftovers", "Maintenance on",  "RestoreSnapshot pending", "Switch 1.4.0",
      "WaitReady 1.4.0", "Maintenance off", "DropSnapshot pending"};
  const std::vector<std::string> undone = {
      "RemoveLeftovers", "Maintenance on",  "RestoreSnapshot current", "Switch 1.4.0",
      "WaitReady 1.4.0", "Maintenance off", "DropSnapshot current"};
  // Mine is a pending snapshot made 10 seconds after the run started, Older one made an hour
  // before it. An older one was left by another run; restoring it would put back a database from
  // the wrong time, so it counts as no snapshot.
  enum Pending { None, Mine, Older };
  struct Case {
    std::string name;
    v1::UpgradeKind kind = v1::UPGRADE_KIND_UPGRADE;
    v1::UpgradeStep step;
    std::string running;  // the app version the state file names
    Pending pending = None;
    std::map<std::string, std::string> fail;
    std::vector<std::string> calls;
    v1::UpgradeState state;
    bool restored = false;
    v1::UpgradeStep endStep;
    std::string error;
    std::string app;   // afterwards
    // The rollback version that Status gives after the repair; empty means that none is offered.
    std::string undo;  // the undo offered afterwards
  };
  // A run cut off in its pull makes no backend call, since nothing had changed. The other rows
  // begin with RemoveLeftovers. An undo cut off in its restore does the restore again from the
  // start, but one in its readiness wait goes on from the switch, because its database is already
  // back.
  const std::vector<Case> cases = {
      {.name = "an upgrade in its pull",
       .step = PULL,
       .running = "1.4.0",
       .calls = {},
       .state = FAILED,
       .endStep = PULL,
       .error = "the updater stopped while pulling the images; nothing had changed",
       .app = "1.4.0",
       .undo = "1.3.9"},
      {.name = "an upgrade in its snapshot",
       .step = SNAPSHOT,
       .running = "1.4.0",
       .pending = Mine,
       .calls = {"RemoveLeftovers", "StartSqld", "Maintenance off", "WaitReady 1.4.0"},
       .state = FAILED,
       .endStep = SNAPSHOT,
       .error = "the updater stopped while taking the database snapshot; 1.4.0 runs again as "
                "before",
       .app = "1.4.0",
       .undo = "1.3.9"},
      {.name = "an upgrade in its snapshot, sqld does not start",
       .step = SNAPSHOT,
       .running = "1.4.0",
       .fail = {{"StartSqld", "sqld boom"}},
       .calls = {"RemoveLeftovers", "StartSqld"},
       .state = ROLLBACK_FAILED,
       .endStep = SNAPSHOT,
       .error = "the updater stopped while taking the database snapshot; starting 1.4.0 again "
                "also failed: sqld boom",
       .app = "1.4.0"},
      {.name = "an upgrade in its preflight, with its snapshot",
       .step = PREFLIGHT,
       .running = "1.4.0",
       .pending = Mine,
       .calls = back,
       .state = FAILED,
       .restored = true,
       .endStep = RESTORE,
       .error = "the updater stopped during the preflight; 1.4.0 is back with its database as it "
                "was before the upgrade",
       .app = "1.4.0",
       .undo = "1.3.9"},
      {.name = "an upgrade in its preflight, with an older run's snapshot only",
       .step = PREFLIGHT,
       .running = "1.4.0",
       .pending = Older,
       .calls = {"RemoveLeftovers"},
       .state = FAILED,
       .endStep = PREFLIGHT,
       .error = "the updater stopped during the preflight; it ran without a database snapshot, "
                "so what it changed in the database cannot be put back",
       .app = "1.4.0",
       .undo = "1.3.9"},
      {.name = "an upgrade in its readiness wait, with its snapshot",
       .step = READY,
       .running = "1.5.0",
       .pending = Mine,
       .calls = back,
       .state = FAILED,
       .restored = true,
       .endStep = RESTORE,
       .error = "the updater stopped while waiting for the app to answer; 1.4.0 is back with its "
                "database as it was before the upgrade",
       .app = "1.4.0",
       .undo = "1.3.9"},
      {.name = "an upgrade in its switch, without a snapshot",
       .step = SWITCH,
       .running = "1.5.0",
       .calls = {"RemoveLeftovers", "Switch 1.4.0", "WaitReady 1.4.0"},
       .state = FAILED,
       .restored = true,
       .endStep = RESTORE,
       .error = "the updater stopped while switching releases; 1.4.0 is back, on the database "
                "as the upgrade left it (it took no snapshot)",
       .app = "1.4.0",
       .undo = "1.3.9"},
      {.name = "an upgrade in its restore, whose restore fails again",
       .step = RESTORE,
       .running = "1.5.0",
       .pending = Mine,
       .fail = {{"RestoreSnapshot pending", "copy boom"}},
       .calls = {"RemoveLeftovers", "Maintenance on", "RestoreSnapshot pending"},
       .state = ROLLBACK_FAILED,
       .endStep = RESTORE,
       .error = "the updater stopped while restoring the previous release; restoring 1.4.0 also "
                "failed: copy boom (the database snapshot is in /snap/pending)",
       .app = "1.5.0"},
      {.name = "an undo in its pull",
       .kind = v1::UPGRADE_KIND_ROLLBACK,
       .step = PULL,
       .running = "1.5.0",
       .calls = {},
       .state = FAILED,
       .endStep = PULL,
       .error = "the updater stopped while pulling the images; nothing had changed",
       .app = "1.5.0",
       .undo = "1.4.0"},
      {.name = "an undo in its restore",
       .kind = v1::UPGRADE_KIND_ROLLBACK,
       .step = RESTORE,
       .running = "1.5.0",
       .calls = undone,
       .state = SUCCEEDED,
       .endStep = READY,
       .error = "the updater stopped while restoring the database snapshot; the undo was "
                "finished",
       .app = "1.4.0"},
      {.name = "an undo in its readiness wait",
       .kind = v1::UPGRADE_KIND_ROLLBACK,
       .step = READY,
       .running = "1.4.0",
       .calls = {"RemoveLeftovers", "Switch 1.4.0", "WaitReady 1.4.0", "Maintenance off",
                 "DropSnapshot current"},
       .state = SUCCEEDED,
       .endStep = READY,
       .error = "the updater stopped while waiting for the app to answer; the undo was finished",
       .app = "1.4.0"},
      {.name = "an undo in its restore, which cannot be finished",
       .kind = v1::UPGRADE_KIND_ROLLBACK,
       .step = RESTORE,
       .running = "1.5.0",
       .fail = {{"RestoreSnapshot current", "copy boom"}},
       .calls = {"RemoveLeftovers", "Maintenance on", "RestoreSnapshot current"},
       .state = ROLLBACK_FAILED,
       .endStep = RESTORE,
       .error = "the updater stopped while restoring the database snapshot; finishing the undo "
                "failed: restoring the database snapshot: copy boom (the database snapshot is in "
                "/snap/current)",
       .app = "1.5.0",
       .undo = "1.4.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    const TimePoint started = clock_.Now();
    // Puts the start of the run an hour before the clock's present, as for a process that died
    // some time ago.
    clock_.Advance(1h);
    for (const auto& [call, message] : c.fail) backend_->Fail(call, message);
    if (c.pending == Mine) backend_->SetMade("pending", started + 10s);
    if (c.pending == Older) backend_->SetMade("pending", started - 1h);
    state::State st = c.kind == v1::UPGRADE_KIND_ROLLBACK ? undoable() : installed("1.4.0");
    // Sets the release that the file names for this step: an upgrade cut off in its switch or
    // later already names 1.5.0, an earlier one still 1.4.0.
    st.App = {c.running, ReleaseImages(c.running)};
    if (c.kind == v1::UPGRADE_KIND_UPGRADE) {
      // An older upgrade's undo, which the repaired run leaves as it was.
      st.Updater.Previous = ReleaseImages("1.3.9");
      st.Updater.SnapshotAt = "2025-01-01T00:00:00Z";
    }
    const v1::Upgrade rec = cutOff(c.kind, c.step, started);
    ASSERT_TRUE(setLast(st, rec));
    write(st);

    // Read from the system clock, because the repair ends before manager() puts in the fake one.
    // The exact end is not known, so it is just compared as not earlier than this.
    const TimePoint before = base::SystemClock().Now();
    auto m = manager();
    ASSERT_TRUE(m);
    EXPECT_EQ(backend_->Calls(), c.calls);
    auto got = stored();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->id(), rec.id());
    EXPECT_EQ(got->requested_by(), "app");
    EXPECT_EQ(got->state(), c.state);
    EXPECT_EQ(got->restored(), c.restored);
    EXPECT_EQ(got->step(), c.endStep);
    EXPECT_EQ(got->error(), c.error);
    EXPECT_EQ(timeOf(got->started_at()), started);
    EXPECT_GE(timeOf(got->finished_at()), before);
    state::State after = read();
    EXPECT_EQ(after.App.Version, c.app);
    if (c.kind == v1::UPGRADE_KIND_UPGRADE) {
      EXPECT_EQ(after.Updater.Previous, ReleaseImages("1.3.9"));
    } else {
      // An undo that the repair finished clears the previous release, as an uninterrupted one
      // does; one that could not be finished keeps it, so that it can be tried again.
      EXPECT_EQ(after.Updater.Previous,
                c.state == SUCCEEDED ? std::nullopt : std::optional(ReleaseImages("1.4.0")));
    }
    // Own gives the repaired record with its old id, although another manager started the run.
    EXPECT_EQ(m->Own()->id(), rec.id());
    EXPECT_EQ(logLines().front(), "[updater] repairing " + EnumText(c.kind) + " " +
                                      rec.from_version() + " → " + rec.to_version() + " (" +
                                      rec.id() + "), cut off at " + EnumText(c.step));
    // A repaired run carries an explanation even when it ends in SUCCEEDED, so the text follows
    // the id in every row.
    EXPECT_EQ(logLines().back(), "[updater] " + EnumText(c.kind) + " " + EnumText(c.state) + " (" +
                                     rec.id() + "): " + c.error);
    // The lock is given up, and the undo of the last successful upgrade stays offered while the
    // release it goes back from still runs.
    EXPECT_TRUE(state::TryAcquire(dir()));
    auto status = m->Status(Context::Background());
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(status->rollback_version(), c.undo);
  }
}

TEST_F(ManagerTest, ARepairWaitsForAFreeLockAndAnAnsweringEngine) {
  const TimePoint started = clock_.Now();
  // The file says RUNNING, and that alone cannot tell a live run from a dead one. The two blocks
  // show what has to hold before a repair touches the install: a free lock, then an engine that
  // answers.
  state::State st = installed("1.5.0");
  ASSERT_TRUE(setLast(st, cutOff(v1::UPGRADE_KIND_UPGRADE, READY, started)));
  write(st);
  const std::string before = testutil::ReadTestFile(state::Path(dir()));
  {
    SCOPED_TRACE("the lock is busy: the run may be alive");
    {
      // The inner block ends the helper before the next part, which needs the lock to be free.
      Holder holder(dir());
      auto m = NewManager(Context::Background(), dir(), backend_, source_);
      ASSERT_TRUE(m);
      (*m)->Repair();
      EXPECT_EQ((*m)->Last()->state(), v1::UPGRADE_STATE_RUNNING);
    }
    EXPECT_EQ(testutil::ReadTestFile(state::Path(dir())), before);
    EXPECT_THAT(backend_->Calls(), IsEmpty());
  }
  {
    SCOPED_TRACE("the engine does not answer: the record waits for a later try");
    // RemoveLeftovers is the first call of a repair. If it fails, nothing has been changed yet, so
    // the record can stay RUNNING for another try instead of being closed as failed.
    backend_->Fail("RemoveLeftovers", "engine down");
    auto m = NewManager(Context::Background(), dir(), backend_, source_);
    ASSERT_TRUE(m);
    EXPECT_EQ(testutil::ReadTestFile(state::Path(dir())), before);
    EXPECT_THAT(backend_->Calls(), ElementsAre("RemoveLeftovers"));
    EXPECT_THAT(logLines().back(), HasSubstr("failed, trying again later: engine down"));
    // A try that did not get through must not count as this manager's run.
    EXPECT_FALSE((*m)->Own());
    // No run starts over a record that no repair has seen to.
    expectRPC((*m)->Upgrade(Context::Background(), "1.6.0", "", {}), Code::Aborted,
              "the last run was cut off and is not repaired yet; try again in a moment");
    EXPECT_EQ(testutil::ReadTestFile(state::Path(dir())), before);
    // The lock that this check takes is given back at the end of the statement; otherwise the
    // Repair below would find it busy.
    EXPECT_TRUE(state::TryAcquire(dir()));
    // Once the engine answers, the next call repairs it.
    backend_->On("RemoveLeftovers", [](const Context&) -> Result<void> { return Ok(); });
    (*m)->Repair();
    (*m)->Wait();
    EXPECT_EQ(stored()->state(), v1::UPGRADE_STATE_FAILED);
  }
}

TEST_F(ManagerTest, ARunningManagerRepairsARunOfAnotherProcess) {
  write(installed("1.4.0"));
  // Built while the file holds no run, so construction has nothing to repair. The record that is
  // cut off appears later, as if another process had written it.
  auto m = manager();
  ASSERT_TRUE(m);
  // Another process started an upgrade with a snapshot and died in its readiness wait.
  const TimePoint started = clock_.Now();
  backend_->SetMade("pending", started + 1min);
  // Set before the call that starts the repair. It stops the repair near its end, while it waits
  // for 1.4.0, so that the calls below meet it still running.
  auto wait = backend_->GateAt("WaitReady 1.4.0");
  ASSERT_TRUE(state::Update(Context::Background(), dir(), [&](state::State& st) -> Result<void> {
    st.App = {"1.5.0", ReleaseImages("1.5.0")};
    return setLast(st, cutOff(v1::UPGRADE_KIND_UPGRADE, READY, started));
  }));
  // The next call sees it: the repair is this manager's run while it lasts.
  auto during = m->Last();
  // Last itself noticed the dead run and started the repair, yet it answers at once with the
  // record still RUNNING. The refusals below name the repair as the reason, unlike those of an
  // ordinary run.
  ASSERT_TRUE(during);
  EXPECT_EQ(during->state(), v1::UPGRADE_STATE_RUNNING);
  ASSERT_TRUE(wait->WaitReached());
  expectRPC(m->Upgrade(Context::Background(), "1.6.0", "", {}), Code::Aborted,
            "a run that was cut off is being repaired; try again once it ends");
  expectRPC(m->Rollback(""), Code::Aborted,
            "a run that was cut off is being repaired; try again once it ends");
  wait->Open();
  m->Wait();
  EXPECT_EQ(m->Last()->state(), v1::UPGRADE_STATE_FAILED);
  EXPECT_TRUE(m->Last()->restored());
  EXPECT_EQ(read().App.Version, "1.4.0");
}

// A command that holds the install lock itself repairs under it, on its own thread, and keeps
// the lock; a manager made for it later touches nothing as it is made.
TEST_F(ManagerTest, ACommandRepairsACutOffRunUnderTheLockItHolds) {
  const TimePoint started = clock_.Now();
  backend_->SetMade("pending", started + 1min);
  state::State st = installed("1.5.0");
  ASSERT_TRUE(setLast(st, cutOff(v1::UPGRADE_KIND_UPGRADE, SWITCH, started)));
  write(st);
  // With CutOff::Later, construction leaves the dead run alone. The command can then take the lock
  // first and repair under it.
  auto m = NewManager(Context::Background(), dir(), backend_, source_, CutOff::Later);
  ASSERT_TRUE(m);
  EXPECT_THAT(backend_->Calls(), IsEmpty());
  auto lock = state::Acquire(Context::Background(), dir(), nullptr);
  ASSERT_TRUE(lock) << lock.error().message();
  {
    SCOPED_TRACE("the engine does not answer: nothing is repaired, and the command hears why");
    backend_->Fail("RemoveLeftovers", "engine down");
    // Works on the caller's thread, so its result can be checked without a Wait. It has three
    // outcomes: an error when the repair could not begin, a record when a run was repaired, and an
    // empty value when there was nothing to repair.
    auto r = (*m)->RepairHeld(*lock);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "engine down");
    EXPECT_EQ(stored()->state(), v1::UPGRADE_STATE_RUNNING);
    // Replaces the armed failure, so the next try finds an engine that answers.
    backend_->On("RemoveLeftovers", [](const Context&) -> Result<void> { return Ok(); });
  }
  auto r = (*m)->RepairHeld(*lock);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->state(), v1::UPGRADE_STATE_FAILED);
  EXPECT_EQ((*r)->error(),
            "the updater stopped while switching releases; 1.4.0 is back with its database as it "
            "was before the upgrade");
  EXPECT_EQ(stored()->state(), v1::UPGRADE_STATE_FAILED);
  EXPECT_EQ(read().App.Version, "1.4.0");
  // The lock is still the command's.
  EXPECT_FALSE(state::TryAcquire(dir()));
  // Nothing is left to repair.
  auto again = (*m)->RepairHeld(*lock);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_FALSE(*again);
  lock->Release();
  EXPECT_TRUE(state::TryAcquire(dir()));
}

// An export or a database move killed with the app in maintenance: a serving manager brings the
// app back once the lock is free, and again later when that fails.
TEST_F(ManagerTest, AServingManagerBringsBackAnAppLeftInMaintenance) {
  state::State st = installed("1.4.0");
  st.Running = state::Operation{.Kind = "export", .StartedAt = "2026-01-02T03:04:05Z"};
  write(st);
  auto m = manager();
  ASSERT_TRUE(m);
  {
    SCOPED_TRACE("the export is alive");
    // The entry in the file says "export" whether that process lives or not; the held lock is what
    // shows that it is alive, so the app must stay in maintenance.
    Holder holder(dir());
    m->RepairOperation();
    EXPECT_THAT(backend_->Calls(), IsEmpty());
  }
  backend_->Fail("Maintenance off", "the app does not answer");
  m->RepairOperation();
  EXPECT_THAT(backend_->Calls(), ElementsAre("Maintenance off"));
  // The entry stays in the file after the failed try. It is what makes the next call try again; if
  // it were cleared too early, the app would be left in maintenance.
  EXPECT_TRUE(read().Running);
  EXPECT_THAT(logLines().back(), HasSubstr("trying again later: the app does not answer"));
  backend_->On("Maintenance off", [](const Context&) -> Result<void> { return Ok(); });
  m->RepairOperation();
  EXPECT_THAT(backend_->Calls(), ElementsAre("Maintenance off", "Maintenance off"));
  EXPECT_FALSE(read().Running);
  EXPECT_EQ(logLines().back(), "[updater] the app is out of maintenance again");
  // Nothing more to do.
  m->RepairOperation();
  // With the entry gone a further call has nothing to do, so the count stays at the two tries
  // above.
  EXPECT_EQ(backend_->Calls().size(), 2u);
}

// A text that joins two failures of the same container carries its log once, at the end.
TEST_F(ManagerTest, AContainerLogAppearsOnceInARunsError) {
  write(installed("1.4.0"));
  // The message ends with the container's log, and the LogTail names the container and repeats
  // that same ending. This lets the joining code see that both failures carry the same log and cut
  // it from the first one. The two texts must match exactly, from the colon on.
  auto unhealthy = [](const Context&) -> Result<void> {
    return Error("zarnu-sqld was not healthy within 1m0s (starting):\nthe banner")
        .With(stack::LogTail{"zarnu-sqld", ":\nthe banner"});
  };
  // Saving the snapshot and starting sqld again fail alike, so both parts of the joined error
  // would bring the banner along.
  backend_->On("SaveSnapshot pending", unhealthy);
  backend_->On("StartSqld", unhealthy);
  auto m = manager();
  auto r = m->Upgrade(Context::Background(), "1.5.0", "", {});
  ASSERT_TRUE(r) << r.error().message();
  m->Wait();
  EXPECT_EQ(m->Last()->state(), ROLLBACK_FAILED);
  EXPECT_EQ(m->Last()->error(),
            "taking the database snapshot: zarnu-sqld was not healthy within 1m0s (starting); "
            "starting 1.4.0 again also failed: zarnu-sqld was not healthy within 1m0s "
            "(starting):\nthe banner");
}

TEST_F(ManagerTest, AServingManagerLooksForACutOffRunOnceEveryInterval) {
  write(installed("1.4.0"));
  auto m = manager();
  ASSERT_TRUE(m);
  // Another process died while it took the snapshot.
  ASSERT_TRUE(state::Update(Context::Background(), dir(), [&](state::State& st) -> Result<void> {
    return setLast(st, cutOff(v1::UPGRADE_KIND_UPGRADE, SNAPSHOT, clock_.Now()));
  }));
  // The clock counts all the sleep since the fixture was made, so the test compares the
  // difference.
  const Duration before = clock_.Slept();
  auto leftovers = backend_->GateAt("RemoveLeftovers");
  auto [ctx, cancel] = Context::Background().WithCancel();
  // The thread holds copies of the manager pointer and the context, so neither depends on the
  // variables of the test while the loop runs.
  std::thread ticks([m, ctx = ctx] { m->RepairEvery(ctx, 30s); });
  ASSERT_TRUE(leftovers->WaitReached());
  // The first look comes after one interval of the clock.
  EXPECT_EQ(clock_.Slept() - before, 30s);
  leftovers->Open();
  // RepairEvery goes on until its context ends, so the cancel has to come before the join.
  cancel();
  ticks.join();
  // The tick that found the run has made its repair this manager's run.
  m->Wait();
  EXPECT_EQ(stored()->state(), v1::UPGRADE_STATE_FAILED);
  EXPECT_EQ(stored()->error(),
            "the updater stopped while taking the database snapshot; 1.4.0 runs again as before");
}

// Stop reaches further than a cancelled context: it also breaks off an upgrade that is past its
// pull. The run then takes the same way back as after a failure, with an error that says it was
// stopped. An undo is different, since half of one leaves no working release: it runs to its end
// and succeeds with no error.
TEST_F(ManagerTest, AStopEndsAnUpgradeThroughItsFailurePathAndLetsAnUndoFinish) {
  struct Case {
    std::string name;
    bool undo;
    std::string gate;  // where the stop comes
    std::vector<std::string> calls;
    v1::UpgradeState state;
    bool restored;
    std::string error;
    std::string app;
    // Last and with a default, because these rows are filled by position; just the row without a
    // snapshot has to give it.
    bool noBackup = false;
  };
  const std::vector<Case> cases = {
      {"an upgrade still pulling",
       false,
       "Pull 1.5.0",
       {"Pull 1.5.0"},
       FAILED,
       false,
       "pulling " + ReleaseImages("1.5.0").App + ": context canceled",
       "1.4.0"},
      {"an upgrade in its preflight",
       false,
       "Preflight 1.5.0",
       {"Pull 1.5.0", "Maintenance on", "SaveSnapshot pending", "Preflight 1.5.0", "Maintenance on",
        "RestoreSnapshot pending", "Switch 1.4.0", "WaitReady 1.4.0", "Maintenance off",
        "DropSnapshot pending"},
       FAILED,
       true,
       "the updater was stopped during the preflight; 1.4.0 is back with its database as it "
       "was before the upgrade",
       "1.4.0"},
      {"an upgrade without a snapshot in its preflight",
       false,
       "Preflight 1.5.0",
       {"Pull 1.5.0", "Preflight 1.5.0"},
       FAILED,
       false,
       "the updater was stopped during the preflight; it ran without a database snapshot, so "
       "what it changed in the database cannot be put back",
       "1.4.0",
       true},
      {"an upgrade in its readiness wait",
       false,
       "WaitReady 1.5.0",
       {"Pull 1.5.0", "Maintenance on", "SaveSnapshot pending", "Preflight 1.5.0", "Switch 1.5.0",
        "WaitReady 1.5.0", "Maintenance on", "RestoreSnapshot pending", "Switch 1.4.0",
        "WaitReady 1.4.0", "Maintenance off", "DropSnapshot pending"},
       FAILED,
       true,
       "the updater was stopped while waiting for the app to answer; 1.4.0 is back with its "
       "database as it was before the upgrade",
       "1.4.0"},
      {"an undo in its restore",
       true,
       "RestoreSnapshot current",
       {"Pull 1.4.0", "Maintenance on", "RestoreSnapshot current", "Switch 1.4.0",
        "WaitReady 1.4.0", "Maintenance off", "DropSnapshot current"},
       SUCCEEDED,
       false,
       "",
       "1.4.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    write(c.undo ? undoable() : installed("1.4.0"));
    auto gate = backend_->GateAt(c.gate);
    auto m = manager();
    auto r = c.undo ? m->Rollback("")
                    : m->Upgrade(Context::Background(), "1.5.0", "", {.NoBackup = c.noBackup});
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(gate->WaitReached());
    // The gate still holds the step at this point. For an upgrade nobody opens it, so the step
    // returns because of the stop.
    m->Stop();
    // An undo's step is not cut short: it goes on once it may.
    if (c.undo) gate->Open();
    m->Wait();
    EXPECT_EQ(backend_->Calls(), c.calls);
    EXPECT_THAT(backend_->DoneCalls(), IsEmpty()) << "the failure path runs on a live context";
    EXPECT_EQ(m->Last()->state(), c.state);
    EXPECT_EQ(m->Last()->restored(), c.restored);
    EXPECT_EQ(m->Last()->error(), c.error);
    EXPECT_EQ(read().App.Version, c.app);
    // Nothing starts once stopped.
    expectRPC(m->Upgrade(Context::Background(), "1.6.0", "", {}), Code::Unavailable,
              "the updater is stopping");
  }
}

// Last reads the record as JSON from the state file. "null" means no run and is not worth a log
// line. Enum values may be names or numbers, and the schema's own field names with underscores are
// accepted. An unknown member makes the record unreadable: it is logged and treated as no run.
// None of the records says RUNNING, so building the manager repairs nothing.
TEST_F(ManagerTest, Last) {
  struct Case {
    std::string name;
    std::string last;  // updater.last as stored
    bool some;
    std::string logged;
  };
  std::vector<Case> cases = {
      {"null", "null", false, ""},
      {"a record", R"({"id":"0011223344556677","state":"UPGRADE_STATE_FAILED","step":2})", true,
       ""},
      {"field names of the schema", R"({"id":"0011223344556677","to_version":"1.5.0"})", true, ""},
      {"an unknown member", R"({"id":"0011223344556677","colour":"red"})", false,
       "[updater] reading the last upgrade from zarnu.json: reading zarnu.updater.v1.Upgrade from "
       "JSON: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    log_.str("");
    state::State st = installed("1.4.0");
    st.Updater.Last = c.last;
    write(st);
    auto m = manager();
    auto last = m->Last();
    EXPECT_EQ(last.has_value(), c.some);
    if (c.logged.empty()) {
      EXPECT_EQ(log_.str(), "");
    } else {
      EXPECT_THAT(log_.str(), StartsWith(c.logged));
    }
  }
  log_.str("");
  // Without the file a manager can still be built, and Last answers with nothing. The log must
  // hold this one line exactly, so it is emptied first.
  fs::remove(state::Path(dir()));
  EXPECT_FALSE(manager()->Last());
  EXPECT_EQ(log_.str(), "[updater] reading zarnu.json: zarnu.json does not exist\n");
}

// The rows start from undoable() and change one thing each, so an empty rollback version shows
// what the offer depends on: snapshot support, a previous release, a snapshot time, the "current"
// snapshot, and a last run that fits the running release. Rollback uses the same offer, so a wrong
// row here would mean an undo that is refused or one that cannot work.
TEST_F(ManagerTest, Status) {
  struct Case {
    std::string name;
    std::function<void(state::State&, FakeBackend&)> change;
    std::string rollback;
    // Whether a snapshot time is given. The time is for display: "yesterday" does not parse, so it
    // is left out, but the undo itself is still offered. An empty time means that no snapshot was
    // kept.
    bool at;
  };
  std::vector<Case> cases = {
      {"undoable", [](state::State&, FakeBackend&) {}, "1.4.0", true},
      {"a snapshot time that does not parse",
       [](state::State& st, FakeBackend&) { st.Updater.SnapshotAt = "yesterday"; }, "1.4.0", false},
      {"no snapshots", [](state::State&, FakeBackend& b) { b.SetSnapshots(false); }, "", false},
      {"no previous release", [](state::State& st, FakeBackend&) { st.Updater.Previous.reset(); },
       "", false},
      {"no snapshot time", [](state::State& st, FakeBackend&) { st.Updater.SnapshotAt = ""; }, "",
       false},
      {"the last run failed",
       [](state::State& st, FakeBackend&) {
         auto r = succeeded();
         r.set_state(v1::UPGRADE_STATE_FAILED);
         ASSERT_TRUE(setLast(st, r));
       },
       "", false},
      {"the last run was an undo",
       [](state::State& st, FakeBackend&) {
         auto r = succeeded();
         r.set_kind(v1::UPGRADE_KIND_ROLLBACK);
         ASSERT_TRUE(setLast(st, r));
       },
       "", false},
      {"another release runs now",
       [](state::State& st, FakeBackend&) {
         // The undo belongs to the upgrade that led to 1.5.0. With 1.6.0 running, the snapshot
         // would go back past a change the record knows nothing of.
         st.App = {"1.6.0", ReleaseImages("1.6.0")};
       },
       "", false},
      {"no current snapshot", [](state::State&, FakeBackend& b) { b.SetHave({"pending"}); }, "",
       false},
      {"the previous release is no release",
       [](state::State& st, FakeBackend&) {
         st.Updater.Previous = state::Images{"x/app:1", "x/app:1-preflight", "x/app:1-worker"};
       },
       "", false},
      {"no last record", [](state::State& st, FakeBackend&) { st.Updater.Last = "null"; }, "",
       false},
      {"a later upgrade that changed nothing",
       [](state::State& st, FakeBackend&) {
         // This upgrade went from 1.5.0 to 1.6.0 and ended as FAILED, so 1.5.0 runs as before and
         // the older undo is still good. The next row differs in its state alone: after
         // ROLLBACK_FAILED it is not known what the install was left with, so the offer goes.
         auto r = succeeded();
         r.set_from_version("1.5.0");
         r.set_to_version("1.6.0");
         r.set_state(v1::UPGRADE_STATE_FAILED);
         ASSERT_TRUE(setLast(st, r));
       },
       "1.4.0", true},
      {"a later upgrade whose restore failed",
       [](state::State& st, FakeBackend&) {
         auto r = succeeded();
         r.set_from_version("1.5.0");
         r.set_to_version("1.6.0");
         r.set_state(v1::UPGRADE_STATE_ROLLBACK_FAILED);
         ASSERT_TRUE(setLast(st, r));
       },
       "", false},
      {"an undo that failed before it switched",
       [](state::State& st, FakeBackend&) {
         // The undo failed while the file still names 1.5.0, the release it started from, so it
         // can be tried again.
         auto r = succeeded();
         r.set_kind(v1::UPGRADE_KIND_ROLLBACK);
         r.set_from_version("1.5.0");
         r.set_to_version("1.4.0");
         r.set_state(v1::UPGRADE_STATE_ROLLBACK_FAILED);
         ASSERT_TRUE(setLast(st, r));
       },
       "1.4.0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    state::State st = undoable();
    c.change(st, *backend_);
    write(st);
    auto m = manager();
    auto s = m->Status(Context::Background());
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->current_version(), st.App.Version);
    EXPECT_EQ(s->rollback_version(), c.rollback);
    EXPECT_EQ(s->has_rollback_snapshot_at(), c.at);
    if (c.at) {
      // 2026-01-02T03:04:05.5Z from undoable(), split into whole seconds and half a second in
      // nanoseconds.
      EXPECT_EQ(s->rollback_snapshot_at().seconds(), 1767323045);
      EXPECT_EQ(s->rollback_snapshot_at().nanos(), 500000000);
    }
    EXPECT_EQ(s->snapshots(), c.name != "no snapshots");
    ASSERT_EQ(s->releases_size(), 4);
    EXPECT_EQ(s->releases(1).version(), "1.5.0");
    EXPECT_EQ(s->releases(1).notes(), "Faster.");
    // The source stays the same from row to row and its calls pile up, so just the latest one is
    // looked at. It carries the running version, which is 1.6.0 in one row.
    EXPECT_EQ(source_->Calls().back(), "List " + st.App.Version);
  }

  source_->fail = Error("registry down");
  auto s = manager()->Status(Context::Background());
  ASSERT_FALSE(s);
  EXPECT_EQ(CodeOf(s.error()), Code::Unavailable);
  EXPECT_EQ(s.error().message(),
            "listing releases in " + settings::ImageRepository() + ": registry down");
  // The source still fails here, yet the error is that of the missing file, so Status reads the
  // state file before it asks for releases.
  fs::remove(state::Path(dir()));
  s = manager()->Status(Context::Background());
  ASSERT_FALSE(s);
  EXPECT_EQ(CodeOf(s.error()), Code::Internal);
  EXPECT_EQ(s.error().message(), "reading zarnu.json: zarnu.json does not exist");
}

TEST_F(ManagerTest, AnInstallWithoutSnapshotsUpgradesWithoutOne) {
  write(installed("1.4.0"));
  // An install that cannot take snapshots behaves as if NoBackup had been asked for, although the
  // options are empty. The old "current" snapshot is dropped, because it belongs to an earlier
  // upgrade and would not fit the release now running.
  backend_->SetSnapshots(false);
  auto m = manager();
  ASSERT_TRUE(m->Upgrade(Context::Background(), "1.5.0", "", {}));
  m->Wait();
  EXPECT_THAT(backend_->Calls(), ElementsAre("Pull 1.5.0", "Preflight 1.5.0", "Switch 1.5.0",
                                             "WaitReady 1.5.0", "DropSnapshot current"));
  EXPECT_EQ(read().Updater.SnapshotAt, "");
  expectRPC(m->Rollback(""), Code::FailedPrecondition, "there is no upgrade to undo");
}

TEST(MinCliMessage, NamesTheMinimum) {
  EXPECT_EQ(MinCliMessage("0.2.0"),
            "This release needs Zarnu CLI 0.2.0 or later. Run sudo zarnu self-update on the "
            "server, then try again.");
}

// The service passes each answer and each error of the manager on, with the RPC code of the
// manager's code and its message.
TEST_F(ManagerTest, ServiceCallsTheManager) {
  write(installed("1.4.0"));
  backend_->SetHave({});
  Service service(manager());
  const Context ctx = Context::Background();

  // Before the first run the answer is a success without a record, not an error.
  auto none = service.GetUpgrade(ctx, {});
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(none->has_upgrade());

  struct Refusal {
    std::string version;
    rpc::Code code;
    std::string message;
  };
  // An empty message means that just the code is compared. The last row passes the syntax check
  // and is refused by the comparison with the running release.
  const Refusal refusals[] = {
      {"", rpc::Code::InvalidArgument, "\"\" is not a release version such as 1.4.0"},
      {"v1.5.0", rpc::Code::InvalidArgument, "\"v1.5.0\" is not a release version such as 1.4.0"},
      {"1.4.0", rpc::Code::AlreadyExists, ""},
  };
  for (const auto& r : refusals) {
    v1::StartUpgradeRequest req;
    req.set_version(r.version);
    auto got = service.StartUpgrade(ctx, req);
    ASSERT_FALSE(got) << r.version;
    EXPECT_EQ(rpc::CodeOf(got.error()), r.code) << r.version;
    if (!r.message.empty()) {
      EXPECT_EQ(got.error().message(), r.message);
    }
  }

  auto status = service.GetStatus(ctx, {});
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->current_version(), "1.4.0");

  v1::StartUpgradeRequest req;
  req.set_version("1.5.0");
  req.set_requested_by("app");
  auto started = service.StartUpgrade(ctx, req);
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(started->upgrade().state(), v1::UPGRADE_STATE_RUNNING);
  EXPECT_EQ(started->upgrade().step(), v1::UPGRADE_STEP_PULL);
  // The test reaches the manager through the service alone, so it asks until the state is no
  // longer RUNNING, as a client would. The short sleep keeps the loop from spinning.
  for (;;) {
    auto last = service.GetUpgrade(ctx, {});
    ASSERT_TRUE(last && last->has_upgrade());
    if (last->upgrade().state() != v1::UPGRADE_STATE_RUNNING) {
      EXPECT_EQ(last->upgrade().state(), v1::UPGRADE_STATE_SUCCEEDED);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Upgrades over the RPC always take a snapshot.
  auto calls = backend_->Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "SaveSnapshot pending"), calls.end());

  v1::RollbackRequest undo;
  undo.set_requested_by("app");
  auto rolled = service.Rollback(ctx, undo);
  ASSERT_TRUE(rolled) << rolled.error().message();
  EXPECT_EQ(rolled->upgrade().kind(), v1::UPGRADE_KIND_ROLLBACK);
  // The new run replaces the finished upgrade as the last record, so the same loop now waits for
  // the undo. That it succeeded shows in the version read from the file below.
  for (;;) {
    auto last = service.GetUpgrade(ctx, {});
    ASSERT_TRUE(last && last->has_upgrade());
    if (last->upgrade().state() != v1::UPGRADE_STATE_RUNNING) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(read().App.Version, "1.4.0");
  auto again = service.Rollback(ctx, {});
  ASSERT_FALSE(again);
  EXPECT_EQ(rpc::CodeOf(again.error()), rpc::Code::FailedPrecondition);
  EXPECT_EQ(again.error().message(), "there is no upgrade to undo");
}

}  // namespace
}  // namespace zarnu::updater
