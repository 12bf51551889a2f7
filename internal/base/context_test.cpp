/*
 * Exercises contexts with real threads and short real waits, and the fake clock without waiting.
 * The tests follow cancellation from parent to child, a deadline through the timer thread, and the
 * ways a registration can end before its context does. Handles are kept in named variables where
 * the callback should run, since dropping one ends the registration.
 */
#include "internal/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace zarnu::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenAndWakesSleepers) {
  auto [parent, cancel] = Context::Background().WithCancel();
  auto [child, cancelChild] = parent.WithCancel();
  std::atomic<bool> ran{false};
  auto reg = child.OnDone([&] { ran = true; });
  // The thread gets its own copy of the cancel function and calls it while the child is asleep.
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = child.Sleep(std::chrono::hours(1));
  // Sleepers are woken before callbacks run, so ran may still be false when Sleep returns. The
  // cancel call runs the callbacks before it returns, and after the join they are finished.
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCanceled));
  EXPECT_TRUE(ran);
  EXPECT_TRUE(child.Done());
  // Cancellation travels down the tree, not up to the parent.
  EXPECT_FALSE(Context::Background().Done());
  cancelChild();
}

TEST(Context, DeadlineEndsSleepAndFiresCallback) {
  auto [ctx, cancel] = Context::Background().WithTimeout(30ms);
  std::atomic<bool> ran{false};
  auto reg = ctx.OnDone([&] { ran = true; });
  auto r = ctx.Sleep(std::chrono::hours(1));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded));
  // Sleep ends at the deadline by its own wait, perhaps before the timer thread has run the
  // callback, so this polls for up to 200 times 5 ms, about a second.
  for (int i = 0; i < 200 && !ran; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(ran);
  cancel();
  // Already done: the error stays the deadline's.
  EXPECT_TRUE(ctx.Err()->Is(ErrDeadlineExceeded));
}

TEST(Context, DroppedRegistrationNeverRuns) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  // A plain bool will do, because cancel() runs callbacks on the calling thread.
  bool ran = false;
  {
    auto reg = ctx.OnDone([&] { ran = true; });
  }
  cancel();
  EXPECT_FALSE(ran);
}

TEST(Context, RegistrationReplacedByAssignmentNeverRuns) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  bool first = false, second = false;
  auto reg = ctx.OnDone([&] { first = true; });
  reg = ctx.OnDone([&] { second = true; });
  cancel();
  EXPECT_FALSE(first);
  EXPECT_TRUE(second);
}

TEST(Context, EndedRegistrationReleasesItsCallback) {
  // The background context is never done: what is registered on it must go with the handle.
  auto token = std::make_shared<int>(0);
  {
    auto reg = Context::Background().OnDone([token] {});
    // One reference is the local variable and the other is the capture inside the stored callback.
    EXPECT_EQ(token.use_count(), 2);
  }
  EXPECT_EQ(token.use_count(), 1);
}

TEST(FakeClock, SleepsAdvanceTimeAtOnce) {
  FakeClock clock;
  auto t0 = clock.Now();
  ASSERT_TRUE(clock.Sleep(Context::Background(), std::chrono::minutes(2)));
  EXPECT_EQ(clock.Now() - t0, std::chrono::minutes(2));
  auto [ctx, cancel] = Context::Background().WithCancel();
  cancel();
  // A cancelled context makes the fake sleep fail too.
  EXPECT_FALSE(clock.Sleep(ctx, 1s));
}

}  // namespace
}  // namespace zarnu::base
