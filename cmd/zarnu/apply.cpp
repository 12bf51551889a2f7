// zarnu apply: brings the containers in line with zarnu.json.
#include <memory>

#include "cmd/zarnu/shared/change.h"
#include "cmd/zarnu/shared/commands.h"
#include "cmd/zarnu/shared/mode_check.h"
#include "cmd/zarnu/shared/server_stack.h"
#include "internal/state/state.h"
#include "internal/ui/ui.h"

namespace zarnu::cmd {

namespace {

struct applyFlags {
  bool yes = false;
};

Result<void> runApply(cli::Invocation& inv, const applyFlags& flags) {
  auto server = serverStack();
  if (!server) return server.error();
  auto st = state::Load(currentMode.dir);
  if (!st) return st.error();
  if (auto r = components::CheckState(currentMode.dir, *st); !r) return r.error();
  // Keys forced by a change whose preflight never ran still have to reach the app.
  auto pending = components::PendingForced(currentMode.dir);
  if (!pending) return pending.error();
  stack::Options options;
  if (!pending->empty()) options.Preflight = stack::PreflightAlways;
  auto plan = server->Stack->Plan(inv.ctx, *st, options);
  if (!plan) return plan.error();
  if (plan->Empty()) {
    ui::Done("Everything matches zarnu.json");
    return Ok();
  }
  printPlan(*plan);
  auto yes = ui::Confirm(inv.ctx, "Apply these changes?", "", flags.yes);
  if (!yes) return yes.error();
  if (!*yes) return Ok();
  auto changed =
      server->Runner.Change(inv.ctx, [](components::Install&) -> Result<void> { return Ok(); });
  if (!changed.Outcome) return changed.Outcome.error();
  ui::Done("Applied");
  return Ok();
}

}  // namespace

cli::Command newApplyCommand() {
  auto flags = std::make_shared<applyFlags>();
  cli::Command cmd("apply", "Bring the containers in line with zarnu.json");
  modes(cmd, {"server"});
  needsRoot(cmd);
  cmd.args = cli::NoArgs();
  cmd.Flags().Bool(&flags->yes, "yes", false, "apply without asking");
  cmd.run = [flags](cli::Invocation& inv) { return runApply(inv, *flags); };
  return cmd;
}

}  // namespace zarnu::cmd
