// The change driver and the pieces around it.
#include "cmd/zarnu/shared/change.h"

#include <system_error>

#include "cmd/zarnu/shared/mode_check.h"
#include "cmd/zarnu/shared/server_stack.h"
#include "cmd/zarnu/shared/setup.h"
#include "internal/components/components.h"
#include "internal/components/install.h"
#include "internal/state/state.h"
#include "internal/ui/ui.h"

namespace zarnu::cmd {

namespace fs = std::filesystem;

// Returned by serverComponent for the component commands before any install is read.
const Error ErrNoInstall("This machine has no Zarnu install");

void printPlan(const stack::Plan& plan) {
  for (const auto& name : plan.Create) ui::Info("  + create   {}", name);
  for (const auto& name : plan.Recreate) ui::Info("  ~ recreate {}", name);
  for (const auto& name : plan.Start) ui::Info("  ^ start    {}", name);
  for (const auto& name : plan.Remove) ui::Info("  - remove   {}", name);
  if (plan.Preflight) ui::Info("  > run preflight");
  if (plan.Site) ui::Info("  > take the site out of maintenance");
}

// Runs in three stages: the warning's question on a read of its own, the runner's change, then the
// printing of what came back. fn edits the Install the runner hands it, not the one the warning
// saw, so nothing may be carried from one to the other.
Result<void> change(const Context& ctx, bool yes, const WarningFunc& warning,
                    const components::ChangeFunc& fn) {
  auto server = serverStack();
  if (!server) return server.error();
  // A null warning, as runConfig passes, skips both the extra read and the question, and yes then
  // has no effect.
  if (warning) {
    // A read of its own, before the lock: the warning only informs the question.
    auto st = state::Load(currentMode.dir);
    if (!st) return st.error();
    auto install = components::NewInstall(currentMode.dir, std::move(*st));
    if (!install) return install.error();
    std::string text = warning(**install);
    if (!text.empty()) {
      ui::Warn("{}", text);
      auto ok = ui::Confirm(ctx, "Go ahead?", "", yes);
      // Either the question itself failed or it was answered with no. Both return before the
      // runner is called, so no change has begun.
      if (!ok) return ok.error();
      if (!*ok) return Errorf("nothing changed");
    }
  }
  auto changed = server->Runner.Change(ctx, fn);
  // Install may be unset, so it is tested before its notices are read. They come before the check
  // of Outcome, which would otherwise return without showing them.
  if (changed.Install) {
    for (const auto& notice : changed.Install->Notices) ui::Info("{}", notice);
  }
  if (!changed.Outcome) return changed.Outcome.error();
  printPlan(changed.Plan);
  // A change may be the one that finishes a first run of setup that stopped part-way.
  printFinishedSetup(changed);
  return Ok();
}

namespace {

// The refusals before anything is read: away from the server, and without root.
Result<const components::Component*> serverComponent(std::string_view name, std::string_view verb) {
  // The name is looked up first, so a mistyped component is reported as such on any machine and
  // for any user.
  auto c = components::Get(name);
  if (!c) return c.error();
  if (currentMode.mode != 1) return ErrNoInstall;
  if (platform().euid() != 0) {
    return Errorf("zarnu {} changes the server; run it with sudo", verb);
  }
  return *c;
}

}  // namespace

Result<void> addComponent(const Context& ctx, std::string_view name, bool yes,
                          const components::Options& options) {
  auto c = serverComponent(name, "add");
  if (!c) return c.error();
  const components::Component* component = *c;
  // Both lambdas hold options by reference and the component as a plain pointer, so these must
  // stay alive until change returns.
  return change(
      ctx, yes,
      [component, &options](const components::Install& in) {
        return component->Warning(in, components::Direction::Add, options);
      },
      [&ctx, component, &options](components::Install& in) {
        return components::AddWithRequirements(ctx, in, *component, options);
      });
}

Result<void> removeComponent(const Context& ctx, std::string_view name, bool yes,
                             const components::Options& options) {
  auto c = serverComponent(name, "remove");
  if (!c) return c.error();
  const components::Component* component = *c;
  return change(
      ctx, yes,
      [component, &options](const components::Install& in) {
        return component->Warning(in, components::Direction::Remove, options);
      },
      [&ctx, component, &options](components::Install& in) {
        // Unlike add, which goes through AddWithRequirements, removal calls the component's own
        // Remove directly.
        return component->Remove(ctx, in, options);
      });
}

}  // namespace zarnu::cmd
