// Scripted stand-ins for what the upgrade manager drives, for the tests of the manager and of
// the commands that run it in process (TEST_DEPS manager_testing): a Backend that records its
// calls and can hold one at a gate, and a ReleaseSource with a fixed list.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/state/state.h"
#include "internal/updater/images.h"
#include "internal/updater/manager.h"
#include "internal/updater/releases.h"

namespace zarnu::updater {

// A point where a backend call waits until the test opens it, or until the call's context
// ends (then the call fails with the context's error).
class Gate {
 public:
  Result<void> Pass(const Context& ctx) {
    auto reg = ctx.OnDone([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    reached_ = true;
    cv_.notify_all();
    cv_.wait(lk, [&] { return open_ || ctx.Done(); });
    if (open_) return Ok();
    return *ctx.Err();
  }
  // Waits until a call has reached the gate; false after 10 seconds.
  bool WaitReached() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return reached_; });
  }
  void Open() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool reached_ = false;
  bool open_ = false;
};

// The release a triple is, for the call records: its version, else its app image.
std::string ver(const state::Images& images);

// A scripted Backend. Each call is recorded with its arguments ("Pull 1.5.0", "Maintenance on",
// "SaveSnapshot pending", "WaitReady 1.5.0" with the version of the state it was given); a call
// runs the hook scripted for its text (none: success), after waiting at its gate if it has one.
// Switch writes the app record through the lock first, as the stack backend does. The snapshots
// that exist follow the calls that succeed, each with the time it was made (the clock's, else
// the system's; those given to SetHave were made long ago). With a clock, Pull takes 10 seconds
// of it, Maintenance on 1 second and SaveSnapshot a minute.
class FakeBackend : public Backend {
 public:
  using Hook = std::function<Result<void>(const Context&)>;

  void Fail(const std::string& call, const std::string& message) {
    std::lock_guard l(mu_);
    hooks_[call] = [message](const Context&) -> Result<void> { return Error(message); };
  }
  void On(const std::string& call, Hook hook) {
    std::lock_guard l(mu_);
    hooks_[call] = std::move(hook);
  }
  std::shared_ptr<Gate> GateAt(const std::string& call) {
    std::lock_guard l(mu_);
    auto g = std::make_shared<Gate>();
    gates_[call] = g;
    return g;
  }
  std::vector<std::string> Calls() {
    std::lock_guard l(mu_);
    return calls_;
  }
  // The calls that were handed a context that had already ended.
  std::vector<std::string> DoneCalls() {
    std::lock_guard l(mu_);
    return done_;
  }
  void SetSnapshots(bool on) {
    std::lock_guard l(mu_);
    snapshots_ = on;
  }
  void SetHave(std::set<std::string> names) {
    std::lock_guard l(mu_);
    have_ = std::move(names);
    made_.clear();
    for (const auto& n : have_) made_[n] = TimePoint{};
  }
  // A snapshot that exists, made at t.
  void SetMade(const std::string& name, TimePoint t) {
    std::lock_guard l(mu_);
    have_.insert(name);
    made_[name] = t;
  }
  base::FakeClock* clock = nullptr;

  Result<void> DropSnapshot(const std::string& name) override {
    auto r = call(Context::Background(), "DropSnapshot " + name);
    if (r) forget(name);
    return r;
  }
  bool HasSnapshot(const std::string& name) override {
    std::lock_guard l(mu_);
    return have_.contains(name);
  }
  Result<void> Maintenance(const Context& ctx, const state::State&,
                           stack::MaintenanceMode mode) override {
    return call(ctx, mode == stack::MaintenanceMode::On ? "Maintenance on" : "Maintenance off");
  }
  Result<void> Preflight(const Context& ctx, const state::State&,
                         const state::Images& images) override {
    return call(ctx, "Preflight " + ver(images));
  }
  Result<void> PromoteSnapshot(const std::string& from, const std::string& to) override {
    auto r = call(Context::Background(), "PromoteSnapshot " + from + " " + to);
    if (r) {
      std::lock_guard l(mu_);
      made_[to] = made_[from];
      have_.insert(to);
      have_.erase(from);
      made_.erase(from);
    }
    return r;
  }
  Result<void> Pull(const Context& ctx, const state::Images& images) override {
    return call(ctx, "Pull " + ver(images));
  }
  Result<void> RestoreSnapshot(const Context& ctx, const state::State&,
                               const std::string& name) override {
    return call(ctx, "RestoreSnapshot " + name);
  }
  Result<void> SaveSnapshot(const Context& ctx, const state::State&,
                            const std::string& name) override {
    auto r = call(ctx, "SaveSnapshot " + name);
    if (r) keep(name);
    return r;
  }
  std::string SnapshotDir() override { return "/snap"; }
  std::optional<TimePoint> SnapshotTime(const std::string& name) override {
    std::lock_guard l(mu_);
    if (!have_.contains(name)) return std::nullopt;
    return made_[name];
  }
  Result<void> RemoveLeftovers(const Context& ctx) override { return call(ctx, "RemoveLeftovers"); }
  bool Snapshots(const state::State&) override {
    std::lock_guard l(mu_);
    return snapshots_;
  }
  Result<void> StartSqld(const Context& ctx) override { return call(ctx, "StartSqld"); }
  Result<void> Switch(const Context& ctx, state::Lock& lock, const state::Images& images) override {
    auto w = lock.Update([&](state::State& st) -> Result<void> {
      st.App.Version = ImagesVersion(images);
      st.App.Images = images;
      return Ok();
    });
    if (!w) return Errorf("writing zarnu.json: {}", w.error());
    return call(ctx, "Switch " + ver(images));
  }
  Result<void> WaitReady(const Context& ctx, const state::State& st) override {
    return call(ctx, "WaitReady " + st.App.Version);
  }

 private:
  Result<void> call(const Context& ctx, const std::string& what) {
    std::shared_ptr<Gate> gate;
    Hook hook;
    {
      std::lock_guard l(mu_);
      calls_.push_back(what);
      if (ctx.Done()) done_.push_back(what);
      if (auto it = gates_.find(what); it != gates_.end()) gate = it->second;
      if (auto it = hooks_.find(what); it != hooks_.end()) hook = it->second;
    }
    if (clock != nullptr) {
      if (what.starts_with("Pull ")) clock->Advance(std::chrono::seconds(10));
      if (what == "Maintenance on") clock->Advance(std::chrono::seconds(1));
      if (what.starts_with("SaveSnapshot ")) clock->Advance(std::chrono::minutes(1));
    }
    if (gate) {
      if (auto r = gate->Pass(ctx); !r) return r;
    }
    if (hook) return hook(ctx);
    return Ok();
  }
  void keep(const std::string& name) {
    const TimePoint now = clock != nullptr ? clock->Now() : base::SystemClock().Now();
    std::lock_guard l(mu_);
    have_.insert(name);
    made_[name] = now;
  }
  void forget(const std::string& name) {
    std::lock_guard l(mu_);
    have_.erase(name);
    made_.erase(name);
  }

  std::mutex mu_;
  std::vector<std::string> calls_, done_;
  std::map<std::string, Hook> hooks_;
  std::map<std::string, std::shared_ptr<Gate>> gates_;
  bool snapshots_ = true;
  std::set<std::string> have_;
  std::map<std::string, TimePoint> made_;
};

// A scripted ReleaseSource that records its calls ("Find 1.4.0 1.5.0", "List 1.4.0").
class FakeSource : public ReleaseSource {
 public:
  std::vector<Release> releases = {
      {"1.6.0", "", ""}, {"1.5.0", "Faster.", ""}, {"1.4.0", "", ""}, {"1.3.9", "", ""}};
  std::optional<Error> fail;

  Result<std::optional<Release>> Find(const Context&, std::string_view current,
                                      std::string_view version) override {
    record(fmt::format("Find {} {}", current, version));
    if (fail) return *fail;
    for (const auto& r : releases) {
      if (r.Version == version) return std::optional<Release>(r);
    }
    return std::optional<Release>();
  }
  Result<std::vector<Release>> List(const Context&, std::string_view current) override {
    record(fmt::format("List {}", current));
    if (fail) return *fail;
    return releases;
  }
  std::vector<std::string> Calls() {
    std::lock_guard l(mu_);
    return calls_;
  }

 private:
  void record(std::string c) {
    std::lock_guard l(mu_);
    calls_.push_back(std::move(c));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

}  // namespace zarnu::updater
