// zarnu remove gateway-resend: removes the gateway-resend component.
#include "cmd/zarnu/commands.h"
#include "cmd/zarnu/shapes.h"

namespace zarnu::cmd {

namespace {

Result<void> runRemoveGatewayResend(cli::Invocation& inv) { return notBuilt(inv); }

}  // namespace

cli::Command newRemoveGatewayResendCommand() {
  cli::Command cmd("gateway-resend", "Remove the Resend gateway");
  cmd.args = cli::NoArgs();
  cmd.run = runRemoveGatewayResend;
  return cmd;
}

}  // namespace zarnu::cmd
