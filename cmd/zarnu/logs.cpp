// zarnu logs: streams the container logs of one component.
#include "cmd/zarnu/commands.h"
#include "cmd/zarnu/mode_check.h"
#include "cmd/zarnu/shapes.h"

namespace zarnu::cmd {

namespace {

Result<void> runLogs(cli::Invocation& inv) { return notBuilt(inv); }

}  // namespace

cli::Command newLogsCommand() {
  cli::Command cmd("logs COMPONENT", "Show a component's container logs (app, sqld, worker, …)");
  modes(cmd, {"server"});
  cmd.args = cli::ExactArgs(1);
  cmd.run = runLogs;
  return cmd;
}

}  // namespace zarnu::cmd
