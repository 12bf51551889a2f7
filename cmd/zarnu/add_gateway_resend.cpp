// zarnu add gateway-resend: adds the gateway-resend component, or changes it.
#include "cmd/zarnu/commands.h"
#include "cmd/zarnu/shapes.h"

namespace zarnu::cmd {

namespace {

Result<void> runAddGatewayResend(cli::Invocation& inv) { return notBuilt(inv); }

}  // namespace

cli::Command newAddGatewayResendCommand() {
  cli::Command cmd("gateway-resend", "Set up the Resend gateway for a domain");
  cmd.args = cli::NoArgs();
  cmd.run = runAddGatewayResend;
  return cmd;
}

}  // namespace zarnu::cmd
