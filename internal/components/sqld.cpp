// The sqld component: the database server of the install's stack.
#include "internal/base/text.h"
#include "internal/components/components.h"
#include "internal/components/install.h"
#include "internal/components/parts.h"
#include "internal/secrets/secrets.h"

namespace zarnu::components {

namespace {

// The database server that holds the app's two databases (namespaces app and mastra).
struct sqldComponent final : Component {
  Result<void> Add(const Context& ctx, Install& install, const Options& options) const override;
  std::string Name() const override { return "sqld"; }
  Result<void> Remove(const Context& ctx, Install& install, const Options& options) const override;
  std::vector<std::string> Requires() const override { return {}; }
  ComponentStatus Status(const Context& ctx, const state::State& st) const override;
  Result<void> Validate(const state::State&) const override { return Ok(); }
  std::string Warning(const Install& install, Direction direction, const Options&) const override;
};

// Add and Warning compare DATABASE_URL with this exact text to tell whether the app already uses
// this sqld, while Remove looks for the ending .sqld:8080. Both addresses have to keep that
// ending, or Remove would no longer count them as users.
constexpr std::string_view kStackDatabaseURL = "http://app.sqld:8080";
constexpr std::string_view kStackMastraURL = "http://mastra.sqld:8080";

// Secrets come first, then the addresses, and the result replaces install.Env in one move after
// the last step that can fail. The order matters: the choice to keep the key reads the old
// DATABASE_URL, which the second setAll overwrites.
Result<void> sqldComponent::Add(const Context&, Install& install, const Options&) const {
  envfile::File& env = install.Env;
  // Every edit is made on a copy, so that a failure leaves the Install as it was.
  envfile::File next = env;
  // An admin key that is already set survives a second Add.
  if (next.Value("SQLD_ADMIN_KEY").empty()) {
    if (auto r = next.Set("SQLD_ADMIN_KEY", secrets::Token().Reveal()); !r) return r;
  }
  // The app keeps its key pair only while it already uses this sqld with tokens of that key.
  bool keep =
      !next.Value("SQLD_AUTH_JWT_KEY").empty() && next.Value("DATABASE_URL") == kStackDatabaseURL;
  if (!keep) {
    auto auth = secrets::NewSqldAuth();
    if (!auth) return auth.error();
    // The key and both tokens come from one NewSqldAuth result and are replaced together, since a
    // new key beside an old token would not match it. With a key present but DATABASE_URL pointing
    // elsewhere, keep is false and the three values are replaced.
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

// The refusal comes before the first change, and the users are gathered first so that one message
// names them together. With both addresses on the stack it lists "DATABASE_URL,
// MASTRA_DATABASE_URL".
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

std::string sqldComponent::Warning(const Install& install, Direction direction,
                                   const Options&) const {
  if (direction == Direction::Remove) return "";
  std::string url = install.Env.Value("DATABASE_URL");
  // An unset address, or the stack's own, means there is no database to leave behind, so a
  // repeated Add stays quiet.
  if (url.empty() || url == kStackDatabaseURL) return "";
  return fmt::format(
      "DATABASE_URL is {}. The app moves to an empty database on the server's sqld; nothing is "
      "copied from the current one.",
      url);
}

}  // namespace

const Component& sqld() {
  static const sqldComponent component;
  return component;
}

}  // namespace zarnu::components
