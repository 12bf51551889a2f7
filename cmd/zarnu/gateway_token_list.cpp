// zarnu gateway token list: lists the addresses that have a mailbox token.
#include "cmd/zarnu/commands.h"
#include "cmd/zarnu/shapes.h"

namespace zarnu::cmd {

namespace {

Result<void> runGatewayTokenList(cli::Invocation& inv) { return notBuilt(inv); }

}  // namespace

cli::Command newGatewayTokenListCommand() {
  cli::Command cmd("list DOMAIN",
                   "List the addresses that have a mailbox token, with their sender names");
  cmd.args = cli::ExactArgs(1);
  cmd.run = runGatewayTokenList;
  return cmd;
}

}  // namespace zarnu::cmd
