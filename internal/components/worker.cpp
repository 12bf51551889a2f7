// The worker component: the app's background work in one or more worker containers.
#include <algorithm>

#include "internal/components/components.h"
#include "internal/components/install.h"
#include "internal/components/parts.h"

namespace zarnu::components {

namespace {

// The app's workflow workers in containers of their own.
struct workerComponent final : Component {
  Result<void> Add(const Context& ctx, Install& install, const Options& options) const override;
  std::string Name() const override { return "worker"; }
  Result<void> Remove(const Context& ctx, Install& install, const Options& options) const override;
  std::vector<std::string> Requires() const override { return {"redis"}; }
  ComponentStatus Status(const Context& ctx, const state::State& st) const override;
  Result<void> Validate(const state::State&) const override { return Ok(); }
  std::string Warning(const Install& install, Direction direction, const Options&) const override;
};

constexpr std::string_view kRunnerKey = "ZARNU_WORKFLOW_RUNNER_DRIVER";
constexpr std::string_view kRedisURLKey = "ZARNU_WORKFLOW_REDIS_URL";

Result<void> workerComponent::Add(const Context&, Install& install, const Options& options) const {
  // A count no server reaches would only build container specs without end.
  if (options.Replicas > kMaxReplicas) {
    return Errorf("--replicas {} is more than {}, the most worker containers one install runs",
                  options.Replicas, kMaxReplicas);
  }
  // Both keys are set in a copy first, so when setAll fails the install keeps its old environment
  // and its old state. Nothing below this check can return an error.
  envfile::File next = install.Env;
  if (auto r = setAll(next, {{kRunnerKey, "bullmq"}, {kRedisURLKey, "redis://redis:6379"}}); !r) {
    return r;
  }
  install.Env = std::move(next);
  // Zero and negative counts become 1: Replicas 0 is stored as 1, and 3 stays 3. Only the upper
  // bound is refused with an error.
  install.State.Components.Worker = state::Worker{std::max(options.Replicas, 1)};
  install.Force({kRunnerKey, kRedisURLKey});
  return Ok();
}

Result<void> workerComponent::Remove(const Context&, Install& install, const Options&) const {
  // The one step that can return an error comes first, so a failure leaves the Redis URL and the
  // recorded worker in place.
  if (auto r = install.Env.Set(kRunnerKey, "internal"); !r) return r;
  install.Env.Unset(kRedisURLKey);
  install.State.Components.Worker.reset();
  install.Force({kRunnerKey});
  return Ok();
}

ComponentStatus workerComponent::Status(const Context&, const state::State& st) const {
  // Reports what the state records and does not ask the server whether the containers run.
  const auto& w = st.Components.Worker;
  if (!w) return {"", false};
  return {fmt::format("{} replica(s), bullmq runner", w->Replicas), true};
}

std::string workerComponent::Warning(const Install& install, Direction direction,
                                     const Options&) const {
  // Removing a worker that was never recorded gives no warning. Adding gives it even when a worker
  // is already recorded.
  if (direction == Direction::Remove && !install.State.Components.Worker) return "";
  return "This stores the whole workflow runner section from .env, so runner settings changed on "
         "the dashboard (cadence, budget, batch size, concurrency, retention) go back to their "
         ".env values or defaults.";
}

}  // namespace

const Component& worker() {
  // Built on the first call and kept until the program ends, so callers may hold the reference.
  // The component has no fields; what it changes lives in Install.
  static const workerComponent component;
  return component;
}

}  // namespace zarnu::components
