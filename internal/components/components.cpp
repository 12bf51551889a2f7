#include "internal/components/components.h"

#include <algorithm>

#include "internal/base/text.h"
#include "internal/components/install.h"
#include "internal/secrets/secrets.h"

namespace zarnu::components {

// ---------------------------------------------------------------------------------------------
// The registry

namespace {

// Every component, in registry order. Components that come later take their place here: caddy
// and the updater after sqld, the object store after the worker, the gateways at the end.
std::vector<const Component*> makeRegistry() {
  static const sqldComponent sqld;
  static const redisComponent redis;
  static const workerComponent worker;
  return {
      &sqld,
      &redis,
      &worker,
  };
}

}  // namespace

const std::vector<const Component*>& Registry() {
  static const std::vector<const Component*> registry = makeRegistry();
  return registry;
}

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
  for (const auto& required : c.Requires()) {
    if (Enabled(install.State, required)) continue;
    auto r = Get(required);
    if (!r) return r.error();
    if (auto v = (*r)->Validate(install.State); !v) {
      return Errorf("{} needs {}: {}", c.Name(), required, v.error());
    }
    if (auto a = (*r)->Add(ctx, install, Options{}); !a) return a;
    install.Notice("Added {}, which {} needs", required, c.Name());
  }
  if (auto v = c.Validate(install.State); !v) return v;
  return c.Add(ctx, install, options);
}

// ---------------------------------------------------------------------------------------------
// sqld

namespace {

constexpr std::string_view kStackDatabaseURL = "http://app.sqld:8080";
constexpr std::string_view kStackMastraURL = "http://mastra.sqld:8080";

// Sets the keys in order; the first failure ends it.
Result<void> setAll(envfile::File& env,
                    std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
  for (const auto& [key, value] : pairs) {
    if (auto r = env.Set(key, value); !r) return r;
  }
  return Ok();
}

}  // namespace

Result<void> sqldComponent::Add(const Context&, Install& install, const Options&) const {
  envfile::File& env = install.Env;
  // Every edit is made on a copy, so that a failure leaves the Install as it was.
  envfile::File next = env;
  if (next.Value("SQLD_ADMIN_KEY").empty()) {
    if (auto r = next.Set("SQLD_ADMIN_KEY", secrets::Token().Reveal()); !r) return r;
  }
  // The app keeps its key pair only while it already uses this sqld with tokens of that key.
  bool keep =
      !next.Value("SQLD_AUTH_JWT_KEY").empty() && next.Value("DATABASE_URL") == kStackDatabaseURL;
  if (!keep) {
    auto auth = secrets::NewSqldAuth();
    if (!auth) return auth.error();
    if (auto r = setAll(next, {{"SQLD_AUTH_JWT_KEY", auth->key},
                               {"DATABASE_AUTH_TOKEN", auth->token.Reveal()},
                               {"MASTRA_DATABASE_AUTH_TOKEN", auth->token.Reveal()}});
        !r) {
      return r;
    }
  }
  if (auto r = setAll(next, {{"ZARNU_DB_DRIVER", "sqld"},
                             {"DATABASE_URL", kStackDatabaseURL},
                             {"MASTRA_DATABASE_URL", kStackMastraURL}});
      !r) {
    return r;
  }
  env = std::move(next);
  install.State.Components.Sqld = state::Sqld{};
  return Ok();
}

Result<void> sqldComponent::Remove(const Context&, Install& install, const Options& options) const {
  std::vector<std::string> users;
  for (const char* key : {"DATABASE_URL", "MASTRA_DATABASE_URL"}) {
    if (install.Env.Value(key).ends_with(".sqld:8080")) users.emplace_back(key);
  }
  const auto& resend = install.State.Components.GatewayResend;
  if (resend && resend->Database == "stack") users.emplace_back("gateway-resend --database stack");
  if (!users.empty()) {
    return Errorf(
        "sqld is in use by {}; move the app's databases with sudo zarnu db move, or point them "
        "at another database first",
        base::Join(users, ", "));
  }
  install.State.Components.Sqld.reset();
  install.Env.Unset("SQLD_AUTH_JWT_KEY");
  install.Env.Unset("SQLD_ADMIN_KEY");
  if (options.Purge) install.Purge.emplace_back("zarnu-sqld");
  return Ok();
}

ComponentStatus sqldComponent::Status(const Context&, const state::State& st) const {
  return {"namespaces app and mastra", st.Components.Sqld.has_value()};
}

std::string sqldComponent::Warning(const Install& install, bool adding) const {
  if (!adding) return "";
  std::string url = install.Env.Value("DATABASE_URL");
  if (url.empty() || url == kStackDatabaseURL) return "";
  return fmt::format(
      "DATABASE_URL is {}. The app moves to an empty database on the server's sqld; nothing is "
      "copied from the current one.",
      url);
}

// ---------------------------------------------------------------------------------------------
// redis

Result<void> redisComponent::Add(const Context&, Install& install, const Options&) const {
  install.State.Components.Redis = state::Redis{};
  return Ok();
}

Result<void> redisComponent::Remove(const Context&, Install& install,
                                    const Options& options) const {
  if (install.State.Components.Worker) {
    return Errorf("the workers use redis; run zarnu remove worker first");
  }
  install.State.Components.Redis.reset();
  if (options.Purge) install.Purge.emplace_back("zarnu-redis");
  return Ok();
}

ComponentStatus redisComponent::Status(const Context&, const state::State& st) const {
  return {"Valkey, noeviction", st.Components.Redis.has_value()};
}

// ---------------------------------------------------------------------------------------------
// worker

namespace {

constexpr std::string_view kRunnerKey = "ZARNU_WORKFLOW_RUNNER_DRIVER";
constexpr std::string_view kRedisURLKey = "ZARNU_WORKFLOW_REDIS_URL";

}  // namespace

Result<void> workerComponent::Add(const Context&, Install& install, const Options& options) const {
  envfile::File next = install.Env;
  if (auto r = setAll(next, {{kRunnerKey, "bullmq"}, {kRedisURLKey, "redis://redis:6379"}}); !r) {
    return r;
  }
  install.Env = std::move(next);
  install.State.Components.Worker = state::Worker{std::max(options.Replicas, 1)};
  install.Force({kRunnerKey, kRedisURLKey});
  return Ok();
}

Result<void> workerComponent::Remove(const Context&, Install& install, const Options&) const {
  if (auto r = install.Env.Set(kRunnerKey, "internal"); !r) return r;
  install.Env.Unset(kRedisURLKey);
  install.State.Components.Worker.reset();
  install.Force({kRunnerKey});
  return Ok();
}

ComponentStatus workerComponent::Status(const Context&, const state::State& st) const {
  const auto& w = st.Components.Worker;
  if (!w) return {"", false};
  return {fmt::format("{} replica(s), bullmq runner", w->Replicas), true};
}

std::string workerComponent::Warning(const Install& install, bool adding) const {
  if (!adding && !install.State.Components.Worker) return "";
  return "This stores the whole workflow runner section from .env, so runner settings changed on "
         "the dashboard (cadence, budget, batch size, concurrency, retention) go back to their "
         ".env values or defaults.";
}

}  // namespace zarnu::components
