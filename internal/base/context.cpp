/*
 * Keeps contexts as a tree of shared states and carries cancellation down it. A child holds its
 * parent strongly and the parent lists its children weakly, so ancestors outlive their descendants
 * and abandoned children can go. Cancelling stores the error, wakes sleepers, runs the callbacks
 * and then descends; a single timer thread does the same when a deadline passes. Queries also walk
 * up the parents, so they see a passed deadline before the timer has acted on it. The clocks at
 * the end build on this: the real one sleeps through the context, the fake one just moves its own
 * time.
 */
#include "internal/base/context.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace zarnu::base {

using SteadyTime = std::chrono::steady_clock::time_point;

// One callback, shared between the handle and the state's list. mu is held while f runs, so ending
// the registration from another thread waits for a running f to finish. For the same reason f must
// not end its own registration.
struct Context::Registration::Impl {
  std::mutex mu;
  std::function<void()> f;
  bool active = true;
  // The state whose list holds this registration, so that an ended registration leaves it.
  std::weak_ptr<Context::State> state;
  void Run() {
    std::lock_guard lock(mu);
    if (active && f) {
      // Cleared before the call, so a second Run, from the timer after OnDone for instance, does
      // nothing.
      active = false;
      f();
    }
  }
};

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;
  std::optional<SteadyTime> deadline;
  std::shared_ptr<State> parent;
  std::vector<std::weak_ptr<State>> children;
  std::vector<std::shared_ptr<Registration::Impl>> callbacks;
};

namespace {

// The first error wins: a state that already has one returns at once. Storing the error and taking
// both lists happen under one lock, so a callback or child added at the same moment either is in
// the lists or sees the error.
void cancelState(const std::shared_ptr<Context::State>& s, const Error& err) {
  std::vector<std::shared_ptr<Context::Registration::Impl>> callbacks;
  std::vector<std::weak_ptr<Context::State>> children;
  {
    std::lock_guard lock(s->mu);
    if (s->err) return;
    s->err = err;
    callbacks.swap(s->callbacks);
    children.swap(s->children);
  }
  s->cv.notify_all();
  // Runs with the state unlocked, because a callback may query the same context, which takes that
  // lock.
  for (auto& cb : callbacks) cb->Run();
  for (auto& w : children) {
    if (auto c = w.lock()) cancelState(c, err);
  }
}

// One thread turns deadlines into cancellations, so that sleepers wake and callbacks run.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();  // lives until exit; its thread never joins
    return *t;
  }

  void Add(SteadyTime when, std::weak_ptr<Context::State> s) {
    {
      std::lock_guard lock(mu_);
      queue_.push(Entry{when, std::move(s)});
      if (!started_) {
        started_ = true;
        std::thread([this] { loop(); }).detach();
      }
    }
    // Wakes the loop even if it is waiting for a later deadline, so that it looks at the top of
    // the queue again.
    cv_.notify_one();
  }

 private:
  struct Entry {
    SteadyTime when;
    std::weak_ptr<Context::State> state;
    // Together with std::greater this puts the earliest deadline on top of the queue.
    bool operator>(const Entry& o) const { return when > o.when; }
  };

  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto when = queue_.top().when;
      if (std::chrono::steady_clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      auto e = queue_.top();
      queue_.pop();
      // Unlocked during the cancellation, since a callback may create another timeout and so call
      // Add, which takes mu_. An entry whose context is gone or already cancelled has no effect.
      lock.unlock();
      if (auto s = e.state.lock()) cancelState(s, ErrDeadlineExceeded);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue_;
  bool started_ = false;
};

std::shared_ptr<Context::State> newChild(const std::shared_ptr<Context::State>& parent) {
  auto child = std::make_shared<Context::State>();
  child->parent = parent;
  std::optional<Error> parentErr;
  {
    std::lock_guard lock(parent->mu);
    if (parent->err) {
      parentErr = parent->err;
    } else {
      auto& ch = parent->children;
      // Dead children are swept out with each new one, so a long-lived parent does not gather them
      // without end.
      ch.erase(std::remove_if(ch.begin(), ch.end(), [](auto& w) { return w.expired(); }), ch.end());
      ch.push_back(child);
    }
  }
  // Needs no lock: a child that gets the error here was not put on the parent's list, so no other
  // thread can reach it yet.
  if (parentErr) child->err = parentErr;
  return child;
}

}  // namespace

Context Context::Background() {
  static auto* background = new std::shared_ptr<State>(std::make_shared<State>());
  return Context(*background);
}

std::pair<Context, std::function<void()>> Context::WithCancel() const {
  auto child = newChild(s_);
  // The cancel function holds the state weakly, so keeping it does not keep the context alive;
  // once the state is gone, calling it does nothing.
  std::weak_ptr<State> weak = child;
  return {Context(child), [weak] {
            if (auto s = weak.lock()) cancelState(s, ErrCanceled);
          }};
}

std::pair<Context, std::function<void()>> Context::WithTimeout(Duration timeout) const {
  auto [ctx, cancel] = WithCancel();
  auto when = std::chrono::steady_clock::now() +
              std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  {
    // The child is already on its parent's list and may be in use by a cancelling thread, hence
    // the lock. The deadline is set before the timer learns of it.
    std::lock_guard lock(ctx.s_->mu);
    ctx.s_->deadline = when;
  }
  DeadlineTimer::Get().Add(when, ctx.s_);
  return {ctx, cancel};
}

std::optional<Error> Context::Err() const {
  auto now = std::chrono::steady_clock::now();
  // Raw pointers are enough here, because s_ keeps the whole chain of parents alive. One lock is
  // held at a time.
  for (State* s = s_.get(); s != nullptr; s = s->parent.get()) {
    std::lock_guard lock(s->mu);
    if (s->err) return s->err;
    if (s->deadline && now >= *s->deadline) return ErrDeadlineExceeded;
  }
  return std::nullopt;
}

bool Context::Done() const { return Err().has_value(); }

std::optional<SteadyTime> Context::Deadline() const {
  std::optional<SteadyTime> out;
  for (State* s = s_.get(); s != nullptr; s = s->parent.get()) {
    std::lock_guard lock(s->mu);
    if (s->deadline && (!out || *s->deadline < *out)) out = s->deadline;
  }
  return out;
}

Result<void> Context::Sleep(Duration d) const {
  auto until = std::chrono::steady_clock::now() +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  // The wait is cut to the earliest deadline in the chain, so this thread wakes by itself then and
  // Err() reports the deadline without help from the timer. A cancelled parent wakes it through
  // cancelState.
  if (auto dl = Deadline(); dl && *dl < until) until = *dl;
  {
    std::unique_lock lock(s_->mu);
    s_->cv.wait_until(lock, until, [&] { return s_->err.has_value(); });
  }
  return Err();
}

namespace {

// Ends a registration and takes it off its context's list: a context that is never done (the
// background one) would otherwise keep every callback registered on it.
void deactivate(const std::shared_ptr<Context::Registration::Impl>& impl) {
  if (!impl) return;
  {
    std::lock_guard lock(impl->mu);
    impl->active = false;
    impl->f = nullptr;
  }
  if (auto s = impl->state.lock()) {
    std::lock_guard lock(s->mu);
    std::erase(s->callbacks, impl);
  }
}

}  // namespace

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  // Without this test a self-assignment would end the registration it is meant to keep.
  if (this != &other) {
    deactivate(impl_);
    impl_ = std::move(other.impl_);
  }
  return *this;
}

Context::Registration::~Registration() { deactivate(impl_); }

Context::Registration Context::OnDone(std::function<void()> f) const {
  Registration r;
  r.impl_ = std::make_shared<Registration::Impl>();
  r.impl_->f = std::move(f);
  // The state keeps a handle too; the registration's destructor switches it off.
  auto shared = r.impl_;
  bool runNow = false;
  {
    std::lock_guard lock(s_->mu);
    if (s_->err) {
      runNow = true;
    } else {
      s_->callbacks.push_back(shared);
      shared->state = s_;
    }
  }
  // Also catches a deadline that has passed but that the timer has not handled yet. The callback
  // may then be on the list too, and its active flag keeps it to one run.
  if (!runNow && Done()) runNow = true;  // a parent that is already done
  if (runNow) r.impl_->Run();
  return r;
}

namespace {

class SystemClockImpl : public Clock {
 public:
  TimePoint Now() override {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  }
  Result<void> Sleep(const Context& ctx, Duration d) override { return ctx.Sleep(d); }
};

}  // namespace

Clock& SystemClock() {
  static SystemClockImpl* c = new SystemClockImpl();
  return *c;
}

struct FakeClock::Impl {
  std::mutex mu;
  TimePoint now;
  Duration slept{0};
};

FakeClock::FakeClock(TimePoint start) : impl_(std::make_shared<Impl>()) { impl_->now = start; }

TimePoint FakeClock::Now() {
  std::lock_guard lock(impl_->mu);
  return impl_->now;
}

Result<void> FakeClock::Sleep(const Context& ctx, Duration d) {
  // A context that is done leaves the fake time and the sum of sleeps as they were. A deadline in
  // ctx still follows the real clock.
  if (auto err = ctx.Err()) return *err;
  std::lock_guard lock(impl_->mu);
  impl_->now += d;
  impl_->slept += d;
  return Ok();
}

// Moves the time without counting it as sleep, so Slept() stays unchanged.
void FakeClock::Advance(Duration d) {
  std::lock_guard lock(impl_->mu);
  impl_->now += d;
}

Duration FakeClock::Slept() {
  std::lock_guard lock(impl_->mu);
  return impl_->slept;
}

}  // namespace zarnu::base
