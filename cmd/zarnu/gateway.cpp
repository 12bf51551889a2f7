// zarnu gateway: the group of commands that work with a mail gateway.
#include "cmd/zarnu/shared/commands.h"
#include "cmd/zarnu/shared/mode_check.h"

namespace zarnu::cmd {

cli::Command newGatewayCommand() {
  cli::Command cmd("gateway", "Work with a mail gateway");
  modes(cmd, {"server", "remote"});
  cmd.Add(newGatewayTokenCommand());
  return cmd;
}

}  // namespace zarnu::cmd
