// zarnu add gateway-ses: adds the gateway-ses component, or changes it.
#include "cmd/zarnu/commands.h"
#include "cmd/zarnu/shapes.h"

namespace zarnu::cmd {

namespace {

Result<void> runAddGatewaySES(cli::Invocation& inv) { return notBuilt(inv); }

}  // namespace

cli::Command newAddGatewaySESCommand() {
  cli::Command cmd("gateway-ses", "Set up the Amazon SES gateway for a domain");
  cmd.args = cli::NoArgs();
  cmd.run = runAddGatewaySES;
  return cmd;
}

}  // namespace zarnu::cmd
