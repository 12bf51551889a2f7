// zarnu remove gateway-ses: removes the gateway-ses component.
#include "cmd/zarnu/commands.h"
#include "cmd/zarnu/shapes.h"

namespace zarnu::cmd {

namespace {

Result<void> runRemoveGatewaySES(cli::Invocation& inv) { return notBuilt(inv); }

}  // namespace

cli::Command newRemoveGatewaySESCommand() {
  cli::Command cmd("gateway-ses", "Remove the Amazon SES gateway");
  cmd.args = cli::NoArgs();
  cmd.run = runRemoveGatewaySES;
  return cmd;
}

}  // namespace zarnu::cmd
