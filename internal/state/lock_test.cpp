/*
 * Sets the install lock against real competitors: a second process running the program at
 * ZARNU_LOCK_HOLDER, threads, and further Lock objects in this process. Holder starts that program
 * and drives it through its standard input and output: a test reads Line first, so that it knows
 * whether the lock is taken, and then ends the program with Finish or Kill. Other tests check that
 * a refused change leaves zarnu.json as it was, and that Create and Update give the lock up before
 * they return.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/file.h"
#include "internal/state/state.h"
#include "internal/testutil/testutil.h"

extern char** environ;

namespace zarnu::state {
namespace {

namespace fs = std::filesystem;

// The lock holder program in a process of its own, talking through two pipes.
class Holder {
 public:
  // Both pipes are close-on-exec, so the child keeps just the two ends that dup2 puts on its
  // descriptors 0 and 1. A child that inherited the write end of its own input would never read
  // end of file, and Finish would hang.
  Holder(const fs::path& dir, const char* how) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string d = dir.string();
    const char* argv[] = {ZARNU_LOCK_HOLDER, d.c_str(), how, nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, ZARNU_LOCK_HOLDER, &actions, nullptr, const_cast<char**>(argv),
                            environ),
              0);
    // From here the parent drops the child's pipe ends. With out[1] still open on this side, Line
    // would block forever on a child that ends without printing a line.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  ~Holder() {
    // Does nothing after Finish, which leaves pid_ at 0 and stdin_ at -1.
    Kill();
    if (stdin_ >= 0) ::close(stdin_);
    ::close(stdout_);
  }

  // The first line the holder prints: "locked", "busy" or an error.
  std::string Line() {
    // Stops at the newline, at end of file or on a read error, so a child that dies early gives an
    // empty or partial line instead of a hang.
    std::string line;
    char c;
    while (::read(stdout_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  // Lets the holder release the lock and end; its exit status.
  int Finish() {
    ::close(stdin_);
    // Keeps the destructor from closing this number again, when it may already belong to another
    // file.
    stdin_ = -1;
    return wait();
  }
  // Ends the holder the hard way: the lock must go with it.
  void Kill() {
    // A reaped child has pid_ 0, and kill with pid 0 would signal this process's whole group.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    wait();
  }

 private:
  // Reaps the child and forgets its pid, which the system may reuse. Returns the exit status, or
  // -1 when a signal ended the child, as after Kill.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  pid_t pid_ = 0;
  int stdin_ = -1;
  int stdout_ = -1;
};

TEST(Lock, BusyWhileAnotherProcessHoldsIt) {
  testutil::TempDir dir;
  Holder holder(dir.path(), "acquire");
  ASSERT_EQ(holder.Line(), "locked");

  auto lock = TryAcquire(dir.path());
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().message(), "another zarnu command is changing this install");
  // Callers add their own words to the error, so ErrBusy must still be found through the wrapping.
  Error wrapped = Errorf("starting the upgrade: {}", lock.error());
  EXPECT_TRUE(wrapped.Is(ErrBusy));

  EXPECT_EQ(holder.Finish(), 0);
  auto again = TryAcquire(dir.path());
  ASSERT_TRUE(again) << again.error().message();
}

TEST(Lock, OtherProcessesSeeThisOneHoldIt) {
  testutil::TempDir dir;
  auto lock = Acquire(Context::Background(), dir.path());
  ASSERT_TRUE(lock) << lock.error().message();
  {
    Holder holder(dir.path(), "try");
    EXPECT_EQ(holder.Line(), "busy");
    // 3 is the program's exit status for a busy lock; in that case it ends without waiting for its
    // input to close.
    EXPECT_EQ(holder.Finish(), 3);
  }
  lock->Release();
  Holder holder(dir.path(), "try");
  EXPECT_EQ(holder.Line(), "locked");
  EXPECT_EQ(holder.Finish(), 0);
}

TEST(Lock, AcquireWaitsUntilTheHolderEnds) {
  testutil::TempDir dir;
  Holder holder(dir.path(), "acquire");
  ASSERT_EQ(holder.Line(), "locked");

  // Set just before the kill, so an Acquire that returned while the holder was still alive would
  // find it false.
  std::atomic<bool> ended{false};
  std::thread killer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ended = true;
    holder.Kill();  // a holder that dies leaves no lock behind
  });
  auto lock = Acquire(Context::Background(), dir.path());
  EXPECT_TRUE(ended.load());
  // Joined before the ASSERT, which returns from the test on failure: destroying a thread that is
  // still joinable terminates the process.
  killer.join();
  ASSERT_TRUE(lock) << lock.error().message();
}

// A wait longer than a second is told once, with what the state file says holds the lock; a
// shorter one goes unmentioned.
TEST(Lock, AcquireTellsOfALongWaitAndWhatItWaitsFor) {
  testutil::TempDir dir;
  State st = New();
  // The holder program only takes the lock and writes no state, so the words "an export" can come
  // from this record alone.
  st.Running = Operation{"export", "2026-01-02T15:04:05Z"};
  ASSERT_TRUE(Create(Context::Background(), dir.path(), st));
  // One wait on each side of the one-second mark. The pauses of Acquire add up as
  // 5+10+20+40+80+160+250+250+250 = 1065 ms, so the notice is due well before 1800 ms.
  for (auto wait : {std::chrono::milliseconds(300), std::chrono::milliseconds(1800)}) {
    SCOPED_TRACE(wait.count());
    Holder holder(dir.path(), "acquire");
    ASSERT_EQ(holder.Line(), "locked");
    std::thread killer([&] {
      std::this_thread::sleep_for(wait);
      holder.Kill();
    });
    std::vector<std::string> told;
    auto lock = Acquire(Context::Background(), dir.path(),
                        [&](std::string_view what) { told.emplace_back(what); });
    killer.join();
    ASSERT_TRUE(lock) << lock.error().message();
    EXPECT_EQ(told, wait.count() < 1000 ? std::vector<std::string>{}
                                        : std::vector<std::string>{"an export"});
  }
}

TEST(Lock, AcquireEndsWithTheContext) {
  testutil::TempDir dir;
  Holder holder(dir.path(), "acquire");
  ASSERT_EQ(holder.Line(), "locked");

  // The holder outlives this timeout, so the wait can only end through the context.
  auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::milliseconds(100));
  auto lock = Acquire(ctx, dir.path());
  cancel();
  ASSERT_FALSE(lock);
  EXPECT_TRUE(lock.error().Is(base::ErrDeadlineExceeded));
  EXPECT_EQ(lock.error().message(), "waiting for the install lock of " + dir.path().string() +
                                        ": context deadline exceeded");
}

TEST(Lock, TwoLocksInOneProcessConflict) {
  testutil::TempDir dir;
  // Each TryAcquire opens the lock file anew, and flock ties the lock to that open file
  // description. This is why two locks conflict even within one process.
  auto first = TryAcquire(dir.path());
  ASSERT_TRUE(first) << first.error().message();
  auto second = TryAcquire(dir.path());
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(ErrBusy));

  // A moved lock is still held; the moved-from one releases nothing.
  Lock moved = std::move(*first);
  // The move left -1 as the descriptor here, so this call returns at once and the next attempt
  // must still find the lock held.
  first->Release();
  EXPECT_FALSE(TryAcquire(dir.path()));

  moved.Release();
  moved.Release();
  {
    auto third = TryAcquire(dir.path());
    ASSERT_TRUE(third);
  }
  // The destructor released it.
  EXPECT_TRUE(TryAcquire(dir.path()));
}

TEST(Lock, LockFileIsPrivate) {
  testutil::TempDir dir;
  auto lock = TryAcquire(dir.path());
  ASSERT_TRUE(lock);
  struct stat st;
  ASSERT_EQ(::stat((dir / "zarnu.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Lock, MissingFolder) {
  testutil::TempDir dir;
  // Opening creates the lock file but not its folder, so the error is that of open.
  auto lock = TryAcquire(dir / "missing");
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().message(), "taking the install lock: open " +
                                        (dir / "missing" / "zarnu.lock").string() +
                                        ": No such file or directory");
}

TEST(Lock, UpdateAfterReleaseFails) {
  testutil::TempDir dir;
  State st = New();
  ASSERT_TRUE(Create(Context::Background(), dir.path(), st));
  auto lock = TryAcquire(dir.path());
  ASSERT_TRUE(lock);
  lock->Release();
  // The state file exists, so the failure can only come from the check of the descriptor, made
  // before the load.
  auto r = lock->Update([](State&) { return Ok(); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the install lock of " + dir.path().string() + " is not held");
}

TEST(Update, FailingChangeLeavesTheFileAsItWas) {
  testutil::TempDir dir;
  State st = New();
  st.Components.Sqld.emplace();
  ASSERT_TRUE(Create(Context::Background(), dir.path(), st));
  std::string before = testutil::ReadTestFile(Path(dir.path()));

  const Error refused("refused");
  auto r = Update(Context::Background(), dir.path(), [&](State& s) -> Result<void> {
    // These edits reach only the record in memory; the error returned after them stops Update
    // before it writes.
    s.AppPort = 4000;
    s.Components.Sqld.reset();
    return refused;
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error() == refused);
  EXPECT_EQ(testutil::ReadTestFile(Path(dir.path())), before);
  // The lock was given up on the way out.
  EXPECT_TRUE(TryAcquire(dir.path()));
}

TEST(Update, WaitsForTheHolderAndApplies) {
  testutil::TempDir dir;
  State st = New();
  ASSERT_TRUE(Create(Context::Background(), dir.path(), st));
  Holder holder(dir.path(), "acquire");
  ASSERT_EQ(holder.Line(), "locked");

  std::atomic<bool> ended{false};
  std::thread finisher([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ended = true;
    EXPECT_EQ(holder.Finish(), 0);
  });
  auto r = Update(Context::Background(), dir.path(), [&](State& s) -> Result<void> {
    // Runs inside the change, which proves that the record is loaded and changed only once the
    // lock is taken.
    EXPECT_TRUE(ended.load());
    s.AppPort = 4000;
    return Ok();
  });
  finisher.join();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->AppPort, 4000);
  auto loaded = Load(dir.path());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, *r);
}

TEST(Create, ReleasesItsLock) {
  testutil::TempDir dir;
  State st = New();
  ASSERT_TRUE(Create(Context::Background(), dir.path(), st));
  // The runner takes the lock again right after, in the same process.
  auto lock = TryAcquire(dir.path());
  ASSERT_TRUE(lock) << lock.error().message();
}

TEST(Create, NeverOverwritesAnInstall) {
  testutil::TempDir dir;
  testutil::WriteTestFile(Path(dir.path()), "{\"appPort\": 4000}\n");
  State st = New();
  auto r = Create(Context::Background(), dir.path(), st);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            Path(dir.path()).string() + " already exists: this folder holds an install already");
  EXPECT_TRUE(r.error().Is(base::ErrExist));
  EXPECT_EQ(testutil::ReadTestFile(Path(dir.path())), "{\"appPort\": 4000}\n");
  // Create returned early here without calling Release, so the Lock's destructor has to free it.
  EXPECT_TRUE(TryAcquire(dir.path()));
}

}  // namespace
}  // namespace zarnu::state
