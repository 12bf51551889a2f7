// The registry of components, built in one place in registry order, and AddWithRequirements.
#include "internal/components/components.h"

#include <algorithm>

#include "internal/base/text.h"
#include "internal/components/install.h"
#include "internal/components/parts.h"

namespace zarnu::components {

// ---------------------------------------------------------------------------------------------
// The registry

namespace {

// Every component, in registry order; the SES gateway takes its place at the end.
std::vector<const Component*> makeRegistry() {
  return {&sqld(),      &caddy(),    &updater(),           &redis(),
          &worker(),    &objstore(), &cloudflareGateway(), &resendGateway(),
          &sesGateway()};
}

}  // namespace

const std::vector<const Component*>& Registry() {
  // The static is filled on the first call, and C++ lets just one thread do it, so callers in any
  // order, even during static initialisation, find the full list.
  static const std::vector<const Component*> registry = makeRegistry();
  return registry;
}

// The names gathered on the way serve the error alone: when nothing matches, the loop has passed
// the whole registry, so the message lists all of it.
Result<const Component*> Get(std::string_view name) {
  std::vector<std::string> names;
  for (const Component* c : Registry()) {
    if (c->Name() == name) return c;
    names.push_back(c->Name());
  }
  return Errorf("{} is not a component; the components are {}", name, base::Join(names, ", "));
}

bool Enabled(const state::State& st, std::string_view name) {
  auto c = Get(name);
  if (!c) return false;
  return (*c)->Status(Context::Background(), st).On;
}

Result<void> AddWithRequirements(const Context& ctx, Install& install, const Component& c,
                                 const Options& options) {
  // Requirements are followed one level deep: what a required component itself requires is not
  // looked up here, so c has to list it too, ahead of its user.
  for (const auto& required : c.Requires()) {
    // This reads the state as earlier rounds left it, so a requirement listed twice is added once.
    if (Enabled(install.State, required)) continue;
    auto r = Get(required);
    if (!r) return r.error();
    if (auto v = (*r)->Validate(install.State); !v) {
      return Errorf("{} needs {}: {}", c.Name(), required, v.error());
    }
    if (auto a = (*r)->Add(ctx, install, Options{}); !a) return a;
    install.Notice("Added {}, which {} needs", required, c.Name());
  }
  // c is validated after its requirements are in the state, so its precondition can rely on them.
  if (auto v = c.Validate(install.State); !v) return v;
  return c.Add(ctx, install, options);
}

// Stops at the first key that cannot be set; the pairs before it stay in env.
Result<void> setAll(envfile::File& env,
                    std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
  for (const auto& [key, value] : pairs) {
    if (auto r = env.Set(key, value); !r) return r;
  }
  return Ok();
}

}  // namespace zarnu::components
