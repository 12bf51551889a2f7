// zarnu remove gateway-cloudflare: removes the gateway-cloudflare component.
#include "cmd/zarnu/commands.h"
#include "cmd/zarnu/shapes.h"

namespace zarnu::cmd {

namespace {

Result<void> runRemoveGatewayCloudflare(cli::Invocation& inv) { return notBuilt(inv); }

}  // namespace

cli::Command newRemoveGatewayCloudflareCommand() {
  cli::Command cmd("gateway-cloudflare", "Remove the Cloudflare Email gateway");
  cmd.args = cli::NoArgs();
  cmd.run = runRemoveGatewayCloudflare;
  return cmd;
}

}  // namespace zarnu::cmd
