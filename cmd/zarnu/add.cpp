// zarnu add: the group of commands that add or change a component.
#include "cmd/zarnu/shared/commands.h"
#include "cmd/zarnu/shared/mode_check.h"
#include "cmd/zarnu/shared/shapes.h"

namespace zarnu::cmd {

cli::Command newAddCommand() {
  cli::Command cmd("add", "Add a component, or change one that is already on");
  modes(cmd, {"server", "remote"});
  strictGroup(cmd);
  cmd.Add(newAddSqldCommand());
  cmd.Add(newAddRedisCommand());
  cmd.Add(newAddWorkerCommand());
  cmd.Add(newAddObjstoreCommand());
  cmd.Add(newAddUpdaterCommand());
  cmd.Add(newAddGatewayCloudflareCommand());
  cmd.Add(newAddGatewayResendCommand());
  cmd.Add(newAddGatewaySESCommand());
  return cmd;
}

}  // namespace zarnu::cmd
