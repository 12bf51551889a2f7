// zarnu gateway token revoke: revokes a mailbox token.
#include "cmd/zarnu/commands.h"
#include "cmd/zarnu/shapes.h"

namespace zarnu::cmd {

namespace {

Result<void> runGatewayTokenRevoke(cli::Invocation& inv) { return notBuilt(inv); }

}  // namespace

cli::Command newGatewayTokenRevokeCommand() {
  cli::Command cmd("revoke ADDRESS", "Revoke an address's mailbox token");
  cmd.args = cli::ExactArgs(1);
  cmd.run = runGatewayTokenRevoke;
  return cmd;
}

}  // namespace zarnu::cmd
