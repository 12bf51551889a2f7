// zarnu gateway token list: lists the addresses that have a mailbox token.
#include <ostream>
#include <string>

#include "cmd/zarnu/shared/commands.h"
#include "cmd/zarnu/shared/token_flags.h"
#include "internal/components/gateways.h"
#include "internal/gateways/gateways.h"

namespace zarnu::cmd {

namespace {

Result<void> runGatewayTokenList(cli::Invocation& inv) {
  std::string domain = normalizeGatewayAddress(inv.args[0]);
  auto gw = tokenFlags().access(domain);
  if (!gw) return gw.error();
  auto tokens = gateways::ListTokens(inv.ctx, gw->Endpoint, gw->AdminToken);
  if (!tokens) return tokens.error();
  // The records are the gateway's: passed through as it wrote them, one per line.
  for (const auto& element : *tokens) inv.out << element << '\n';
  inv.out.flush();
  if (!inv.out) return Errorf("printing the token list failed");
  return Ok();
}

}  // namespace

cli::Command newGatewayTokenListCommand() {
  cli::Command cmd("list DOMAIN",
                   "List the addresses that have a mailbox token, with their sender names");
  cmd.args = cli::ExactArgs(1);
  cmd.run = runGatewayTokenList;
  return cmd;
}

}  // namespace zarnu::cmd
