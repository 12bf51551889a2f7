// The redis component.
#include "internal/components/components.h"
#include "internal/components/install.h"
#include "internal/components/parts.h"

namespace zarnu::components {

namespace {

// The Valkey cache that the workflow workers queue their jobs in.
struct redisComponent final : Component {
  Result<void> Add(const Context& ctx, Install& install, const Options& options) const override;
  std::string Name() const override { return "redis"; }
  Result<void> Remove(const Context& ctx, Install& install, const Options& options) const override;
  std::vector<std::string> Requires() const override { return {}; }
  ComponentStatus Status(const Context& ctx, const state::State& st) const override;
  Result<void> Validate(const state::State&) const override { return Ok(); }
  std::string Warning(const Install&, Direction, const Options&) const override { return ""; }
};

// Sets the state record and nothing else; the container follows when the Runner brings the stack
// in line with the state.
Result<void> redisComponent::Add(const Context&, Install& install, const Options&) const {
  install.State.Components.Redis = state::Redis{};
  return Ok();
}

Result<void> redisComponent::Remove(const Context&, Install& install,
                                    const Options& options) const {
  // Checked before any edit, so that a refused Remove leaves both the record and the purge list as
  // they were.
  if (install.State.Components.Worker) {
    return Errorf("the workers use redis; run zarnu remove worker first");
  }
  install.State.Components.Redis.reset();
  // Only queues the volume's name; the deletion is the Runner's work. Without Purge the volume is
  // not queued.
  if (options.Purge) install.Purge.emplace_back("zarnu-redis");
  return Ok();
}

// The text is the same with or without redis; only the flag tells whether it is installed.
ComponentStatus redisComponent::Status(const Context&, const state::State& st) const {
  return {"Valkey, noeviction", st.Components.Redis.has_value()};
}

}  // namespace

// Built on the first call and shared from then on. It has no fields, as everything lasting is in
// the Install.
const Component& redis() {
  static const redisComponent component;
  return component;
}

}  // namespace zarnu::components
