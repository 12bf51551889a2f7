// The caddy component: the install's public domain served with HTTPS through Caddy.
#include "internal/caddy/caddy.h"

#include <string>

#include "internal/base/text.h"
#include "internal/components/components.h"
#include "internal/components/install.h"
#include "internal/components/parts.h"

namespace zarnu::components {

namespace {

// The app on a public domain with HTTPS through the Caddy container.
struct caddyComponent final : Component {
  Result<void> Add(const Context& ctx, Install& install, const Options& options) const override;
  std::string Name() const override { return "caddy"; }
  Result<void> Remove(const Context& ctx, Install& install, const Options& options) const override;
  std::vector<std::string> Requires() const override { return {}; }
  ComponentStatus Status(const Context& ctx, const state::State& st) const override;
  Result<void> Validate(const state::State&) const override { return Ok(); }
  std::string Warning(const Install&, Direction, const Options&) const override { return ""; }
};

// Records the domain in the env and the state, then lets a direct object store follow it. An
// Install that is refused or fails on the way keeps its old env and Caddy record.
Result<void> caddyComponent::Add(const Context& ctx, Install& install,
                                 const Options& options) const {
  if (options.Domain.empty()) {
    return Errorf("caddy serves a domain; run zarnu domain set HOST");
  }
  // The edits go to a copy, so a failing Set leaves install.Env as it was.
  envfile::File next = install.Env;
  if (auto r = setAll(next, {{"ZARNU_DOMAIN", options.Domain},
                             {"BETTER_AUTH_URL", "https://" + options.Domain}});
      !r) {
    return r;
  }
  // Kept for the way back: the store's Add below can still fail once the new domain is in place.
  const auto before = install.State.Components.Caddy;
  envfile::File previous = std::move(install.Env);
  install.Env = std::move(next);
  // Has to precede the store's Add, which reads the new domain from the Install and refuses a
  // direct store without one.
  install.State.Components.Caddy = state::Caddy{.Domain = options.Domain};

  // A direct object store serves its files from storage.<domain>: its endpoint, CORS origin
  // and bucket follow the new domain.
  const auto& store = install.State.Components.Objstore;
  if (store && store->Direct) {
    // The folder is passed on, since empty options would mean the volume: a store in /srv/s3 stays
    // in /srv/s3.
    Options again{.DataDir = store->DataDir, .Direct = true};
    if (auto r = objstore().Add(ctx, install, again); !r) {
      install.Env = std::move(previous);
      install.State.Components.Caddy = before;
      return r;
    }
  }
  return Ok();
}

// Refuses while a direct store or the Resend gateway still depends on the domain, the store being
// named first when both do. Both checks precede the first edit.
Result<void> caddyComponent::Remove(const Context&, Install& install,
                                    const Options& options) const {
  const auto& components = install.State.Components;
  if (components.Objstore && components.Objstore->Direct) {
    return Errorf(
        "objstore --direct serves files from a public host on the domain; run zarnu add objstore "
        "without --direct first");
  }
  if (components.GatewayResend) {
    return Errorf(
        "the Resend gateway needs a public HTTPS address; run zarnu remove gateway-resend first");
  }
  envfile::File next = install.Env;
  next.Unset("ZARNU_DOMAIN");
  if (auto r =
          next.Set("BETTER_AUTH_URL", "http://localhost:" + std::to_string(install.State.AppPort));
      !r) {
    return r;
  }
  install.Env = std::move(next);
  install.State.Components.Caddy.reset();
  // The volumes are only listed here, not deleted.
  if (options.Purge) {
    install.Purge.emplace_back("zarnu-caddy-data");
    install.Purge.emplace_back("zarnu-caddy-config");
  }
  return Ok();
}

// Reads the recorded state alone and asks no engine, so true means configured, not reachable. A
// direct store adds its own host to the list.
ComponentStatus caddyComponent::Status(const Context&, const state::State& st) const {
  if (!st.Components.Caddy) return {};
  return {"serving " + base::Join(zarnu::caddy::Hosts(st), ", "), true};
}

}  // namespace

// One stateless instance, built on the first call and shared afterwards. What changes lives in the
// Install handed to its methods.
const Component& caddy() {
  static const caddyComponent component;
  return component;
}

}  // namespace zarnu::components
