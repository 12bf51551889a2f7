// zarnu status: shows the components, the containers and the last upgrade.
#include "cmd/zarnu/commands.h"
#include "cmd/zarnu/mode_check.h"
#include "cmd/zarnu/shapes.h"

namespace zarnu::cmd {

namespace {

Result<void> runStatus(cli::Invocation& inv) { return notBuilt(inv); }

}  // namespace

cli::Command newStatusCommand() {
  cli::Command cmd("status", "Show the components, containers and the last upgrade");
  modes(cmd, {"server"});
  cmd.args = cli::NoArgs();
  cmd.run = runStatus;
  return cmd;
}

}  // namespace zarnu::cmd
