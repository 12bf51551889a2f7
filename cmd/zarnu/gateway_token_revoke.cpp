// zarnu gateway token revoke: revokes a mailbox token.
#include <string>

#include "cmd/zarnu/shared/commands.h"
#include "cmd/zarnu/shared/token_flags.h"
#include "internal/components/gateways.h"
#include "internal/gateways/gateways.h"
#include "internal/ui/ui.h"

namespace zarnu::cmd {

namespace {

// Revokes the token of one address. The normalized address selects the gateway, goes into the
// request and appears in the message, so the three agree whatever case or spacing was typed. The
// success line is printed after the gateway has accepted the request, and each failure before it
// is returned unchanged.
Result<void> runGatewayTokenRevoke(cli::Invocation& inv) {
  std::string address = normalizeGatewayAddress(inv.args[0]);
  auto gw = tokenFlags().access(address);
  if (!gw) return gw.error();
  auto revoked = gateways::RevokeToken(inv.ctx, gw->Endpoint, gw->AdminToken, address);
  if (!revoked) return revoked.error();
  ui::Done("Revoked the token for {}", address);
  return Ok();
}

}  // namespace

cli::Command newGatewayTokenRevokeCommand() {
  cli::Command cmd("revoke ADDRESS", "Revoke an address's mailbox token");
  cmd.args = cli::ExactArgs(1);
  cmd.run = runGatewayTokenRevoke;
  return cmd;
}

}  // namespace zarnu::cmd
