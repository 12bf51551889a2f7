// zarnu restart: restarts the containers of one component.
#include "cmd/zarnu/shared/commands.h"
#include "cmd/zarnu/shared/containers.h"
#include "cmd/zarnu/shared/install_stack.h"
#include "cmd/zarnu/shared/mode_check.h"
#include "internal/components/updater.h"
#include "internal/stack/stack.h"
#include "internal/state/state.h"
#include "internal/ui/ui.h"

namespace zarnu::cmd {

namespace {

Result<void> runRestart(cli::Invocation& inv) {
  const std::string& name = inv.args[0];
  auto st = state::Load(currentMode.dir);
  if (!st) return st.error();
  if (name == "updater" && st->Components.Updater && st->Components.Updater->Mode == "systemd") {
    if (auto r = components::RestartUnit(inv.ctx); !r) return r;
    ui::Done("Restarted {}", components::kUpdaterUnit);
    return Ok();
  }
  auto stk = installStack();
  if (!stk) return stk.error();
  auto names = componentContainers(inv.ctx, **stk, name);
  if (!names) return names.error();
  if (names->empty()) return Errorf("{} has no containers", name);
  // The first failure stops the command; the containers before it stay restarted.
  for (const auto& container : *names) {
    if (auto r = (*stk)->Engine->ContainerRestart(inv.ctx, container); !r) {
      return Errorf("restarting {}: {}", container, r.error());
    }
    // Restarted, it must stay up through the settle: one that dies soon after is no success.
    if (auto r = (*stk)->Wait(inv.ctx, container, stack::Fresh::Yes); !r) return r;
    ui::Done("Restarted {}", container);
  }
  return Ok();
}

}  // namespace

cli::Command newRestartCommand() {
  cli::Command cmd("restart COMPONENT", "Restart a component's containers");
  modes(cmd, {"server"});
  needsRoot(cmd);
  cmd.args = cli::ExactArgs(1);
  cmd.run = runRestart;
  return cmd;
}

}  // namespace zarnu::cmd
