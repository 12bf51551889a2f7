// zarnu add gateway-cloudflare: adds the gateway-cloudflare component, or changes it.
#include "cmd/zarnu/commands.h"
#include "cmd/zarnu/shapes.h"

namespace zarnu::cmd {

namespace {

Result<void> runAddGatewayCloudflare(cli::Invocation& inv) { return notBuilt(inv); }

}  // namespace

cli::Command newAddGatewayCloudflareCommand() {
  cli::Command cmd("gateway-cloudflare", "Set up the Cloudflare Email gateway for a domain");
  cmd.args = cli::NoArgs();
  cmd.run = runAddGatewayCloudflare;
  return cmd;
}

}  // namespace zarnu::cmd
