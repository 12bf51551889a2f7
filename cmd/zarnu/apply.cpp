// zarnu apply: brings the containers in line with zarnu.json and finishes the work of changes
// that stopped part-way.
#include <memory>
#include <vector>

#include "cmd/zarnu/shared/change.h"
#include "cmd/zarnu/shared/commands.h"
#include "cmd/zarnu/shared/mode_check.h"
#include "cmd/zarnu/shared/server_stack.h"
#include "cmd/zarnu/shared/setup.h"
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
  // The plan comes from the state as it stands once the lock is held: a wait for another
  // command (an upgrade, a move) may have changed it.
  auto changed = server->Runner.Apply(
      inv.ctx,
      [&](const stack::Plan& plan, const std::vector<components::Work>& pending) -> Result<bool> {
        if (plan.Empty() && pending.empty()) {
          ui::Done("Everything matches zarnu.json");
          return false;
        }
        printPlan(plan);
        for (const auto& work : pending) ui::Info("  > {}", describePending(work));
        return ui::Confirm(inv.ctx, "Apply these changes?", "", flags.yes);
      });
  if (!changed.Outcome) return changed.Outcome.error();
  // Nothing to do, or declined.
  if (!changed.Install) return Ok();
  ui::Done("Applied");
  printFinishedSetup(changed);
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
