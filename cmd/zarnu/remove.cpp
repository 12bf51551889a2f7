// zarnu remove: the group of commands that remove a component.
#include "cmd/zarnu/shared/commands.h"
#include "cmd/zarnu/shared/mode_check.h"
#include "cmd/zarnu/shared/shapes.h"

namespace zarnu::cmd {

// Builds the parent command and hangs eight subcommands on it, one for each component; it sets no
// run handler of its own. A component's constructor must be added here before remove can reach it.
cli::Command newRemoveCommand() {
  cli::Command cmd("remove", "Remove a component");
  modes(cmd, {"server", "remote"});
  strictGroup(cmd);
  cmd.Add(newRemoveSqldCommand());
  cmd.Add(newRemoveRedisCommand());
  cmd.Add(newRemoveWorkerCommand());
  cmd.Add(newRemoveObjstoreCommand());
  cmd.Add(newRemoveUpdaterCommand());
  cmd.Add(newRemoveGatewayCloudflareCommand());
  cmd.Add(newRemoveGatewayResendCommand());
  cmd.Add(newRemoveGatewaySESCommand());
  return cmd;
}

}  // namespace zarnu::cmd
