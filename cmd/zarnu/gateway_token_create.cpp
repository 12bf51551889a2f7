// zarnu gateway token create: mints a mailbox token.
#include <memory>
#include <string>

#include "cmd/zarnu/shared/commands.h"
#include "cmd/zarnu/shared/token_flags.h"
#include "internal/base/text.h"
#include "internal/components/gateways.h"
#include "internal/gateways/gateways.h"
#include "internal/ui/ui.h"

namespace zarnu::cmd {

namespace {

// Mints a token for one address and prints it. The factory puts the flags in a shared_ptr that the
// run lambda captures by value, so the parsed name is still alive when the command runs after the
// factory has returned. The run step normalizes the address, gets the endpoint and admin token
// from the shared token flags, and then asks the gateway.
struct gatewayTokenCreateFlags {
  std::string name;
};

Result<void> runGatewayTokenCreate(cli::Invocation& inv, const gatewayTokenCreateFlags& flags) {
  std::string address = normalizeGatewayAddress(inv.args[0]);
  // Refused before access() and CreateToken, so an argument such as " Ann " fails without a
  // request to the gateway.
  if (!base::Contains(address, "@")) {
    return Errorf("gateway token create needs an address such as ann@example.com");
  }
  auto gw = tokenFlags().access(address);
  if (!gw) return gw.error();
  auto token = gateways::CreateToken(inv.ctx, gw->Endpoint, gw->AdminToken, address, flags.name);
  if (!token) return token.error();
  ui::Info("Token for {} (shown once; paste it when connecting the mailbox):", address);
  ui::PrintLine(token->Reveal());
  return Ok();
}

}  // namespace

cli::Command newGatewayTokenCreateCommand() {
  auto flags = std::make_shared<gatewayTokenCreateFlags>();
  cli::Command cmd("create ADDRESS", "Mint a mailbox token for an address");
  cmd.args = cli::ExactArgs(1);
  cmd.Flags().String(&flags->name, "name", "", "the sender name mail from the address carries");
  cmd.run = [flags](cli::Invocation& inv) { return runGatewayTokenCreate(inv, *flags); };
  return cmd;
}

}  // namespace zarnu::cmd
