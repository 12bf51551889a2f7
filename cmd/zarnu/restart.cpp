// zarnu restart: restarts the containers of one component.
#include "cmd/zarnu/commands.h"
#include "cmd/zarnu/mode_check.h"
#include "cmd/zarnu/shapes.h"

namespace zarnu::cmd {

namespace {

Result<void> runRestart(cli::Invocation& inv) { return notBuilt(inv); }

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
