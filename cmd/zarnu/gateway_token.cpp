// zarnu gateway token: the group of mailbox token commands.
#include "cmd/zarnu/shared/commands.h"
#include "cmd/zarnu/shared/shapes.h"
#include "cmd/zarnu/shared/token_flags.h"

namespace zarnu::cmd {

// Builds the parent command that groups the create, name, list and revoke subcommands. The two
// gateway flags are persistent and bound to the one object that tokenFlags() returns by reference.
// The run functions of the subcommands read the parsed values back through that same accessor.
cli::Command newGatewayTokenCommand() {
  cli::Command cmd(
      "token", "Mint, list, name or revoke mailbox tokens on the gateway that serves an address");
  strictGroup(cmd);
  gatewayTokenFlags& flags = tokenFlags();
  cmd.PersistentFlags().String(&flags.endpoint, "endpoint", "",
                               "away from the server: the gateway's URL");
  cmd.PersistentFlags()
      .String(&flags.adminToken, "admin-token", "", "away from the server: the gateway's API_TOKEN")
      .Secret();
  cmd.Add(newGatewayTokenCreateCommand());
  cmd.Add(newGatewayTokenNameCommand());
  cmd.Add(newGatewayTokenListCommand());
  cmd.Add(newGatewayTokenRevokeCommand());
  return cmd;
}

}  // namespace zarnu::cmd
