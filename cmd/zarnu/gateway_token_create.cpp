// zarnu gateway token create: mints a mailbox token.
#include "cmd/zarnu/commands.h"
#include "cmd/zarnu/shapes.h"

namespace zarnu::cmd {

namespace {

Result<void> runGatewayTokenCreate(cli::Invocation& inv) { return notBuilt(inv); }

}  // namespace

cli::Command newGatewayTokenCreateCommand() {
  cli::Command cmd("create ADDRESS", "Mint a mailbox token for an address");
  cmd.args = cli::ExactArgs(1);
  cmd.run = runGatewayTokenCreate;
  return cmd;
}

}  // namespace zarnu::cmd
