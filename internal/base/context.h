// Context: cancellation and a deadline that every wait selects on. Copies share one state; a
// derived context is done when its parent is. Clock: the wall clock and a sleeper that tests
// replace, so waits of minutes run in milliseconds.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "internal/base/result.h"

namespace zarnu::base {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

class Context {
 public:
  // A context that nothing cancels and that has no deadline.
  static Context Background();

  // A child context and the function that cancels it (and its children). Calling the function
  // more than once does nothing more.
  std::pair<Context, std::function<void()>> WithCancel() const;
  // A child context that is done once timeout has passed (on the monotonic clock).
  std::pair<Context, std::function<void()>> WithTimeout(Duration timeout) const;

  // True once the context is cancelled or past its deadline.
  bool Done() const;
  // ErrCanceled or ErrDeadlineExceeded once done, else nothing.
  std::optional<Error> Err() const;
  // The earliest deadline of this context and its parents.
  std::optional<std::chrono::steady_clock::time_point> Deadline() const;

  // Blocks for d of real time, or until the context is done; returns Err() when it is done.
  Result<void> Sleep(Duration d) const;

  // Registers f to run once when the context is done (at once if it already is), on the thread
  // that cancels it or on a timer thread for a deadline. The registration ends with the returned
  // handle; f never runs after the handle is destroyed.
  class Registration;
  [[nodiscard]] Registration OnDone(std::function<void()> f) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

class Context::Registration {
 public:
  Registration() = default;
  Registration(Registration&&) noexcept = default;
  // Ends the registration held so far, then takes over other's.
  Registration& operator=(Registration&& other) noexcept;
  ~Registration();

  struct Impl;

 private:
  friend class Context;
  std::shared_ptr<Impl> impl_;
};

// The wall clock and the sleeper of waits that poll.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  // Sleeps for d or until ctx is done; returns ctx.Err() when it is.
  virtual Result<void> Sleep(const Context& ctx, Duration d) = 0;
};

// The real clock.
Clock& SystemClock();

// A clock for tests: Now() stands still until Sleep() moves it forward by the asked duration,
// at once. Thread-safe.
class FakeClock : public Clock {
 public:
  explicit FakeClock(TimePoint start = TimePoint(std::chrono::hours(24 * 365 * 56)));
  TimePoint Now() override;
  Result<void> Sleep(const Context& ctx, Duration d) override;
  void Advance(Duration d);
  // The sum of every sleep so far.
  Duration Slept();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace zarnu::base

namespace zarnu {
using base::Clock;
using base::Context;
using base::Duration;
using base::TimePoint;
}  // namespace zarnu
