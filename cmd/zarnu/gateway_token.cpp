// zarnu gateway token: the group of mailbox token commands.
#include "cmd/zarnu/commands.h"
#include "cmd/zarnu/shapes.h"

namespace zarnu::cmd {

cli::Command newGatewayTokenCommand() {
  cli::Command cmd(
      "token", "Mint, list, name or revoke mailbox tokens on the gateway that serves an address");
  strictGroup(cmd);
  cmd.Add(newGatewayTokenCreateCommand());
  cmd.Add(newGatewayTokenNameCommand());
  cmd.Add(newGatewayTokenListCommand());
  cmd.Add(newGatewayTokenRevokeCommand());
  return cmd;
}

}  // namespace zarnu::cmd
