// zarnu restart: restarts the containers of one component.
#include "cmd/zarnu/shared/commands.h"
#include "cmd/zarnu/shared/containers.h"
#include "cmd/zarnu/shared/mode_check.h"

namespace zarnu::cmd {

cli::Command newRestartCommand() {
  cli::Command cmd("restart COMPONENT", "Restart a component's containers");
  modes(cmd, {"server"});
  needsRoot(cmd);
  cmd.args = cli::ExactArgs(1);
  cmd.run = [](cli::Invocation& inv) { return restartComponent(inv.ctx, inv.args[0]); };
  return cmd;
}

}  // namespace zarnu::cmd
