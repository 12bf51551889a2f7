// zarnu gateway token name: sets or removes the sender name of an address.
#include "cmd/zarnu/commands.h"
#include "cmd/zarnu/shapes.h"

namespace zarnu::cmd {

namespace {

Result<void> runGatewayTokenName(cli::Invocation& inv) { return notBuilt(inv); }

}  // namespace

cli::Command newGatewayTokenNameCommand() {
  cli::Command cmd("name ADDRESS NAME",
                   "Set the sender name mail from an address carries, or remove it with \"\"");
  cmd.args = cli::ExactArgs(2);
  cmd.run = runGatewayTokenName;
  return cmd;
}

}  // namespace zarnu::cmd
