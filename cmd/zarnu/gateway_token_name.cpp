// zarnu gateway token name: sets or removes the sender name of an address.
#include <string>

#include "cmd/zarnu/shared/commands.h"
#include "cmd/zarnu/shared/token_flags.h"
#include "internal/base/text.h"
#include "internal/components/gateways.h"
#include "internal/gateways/gateways.h"
#include "internal/ui/ui.h"

namespace zarnu::cmd {

namespace {

// Sets or clears the sender name of one address. The name is trimmed once and that value serves
// both the request and the closing message, so a blank argument such as " " reaches the gateway as
// an empty name and is reported as no name. A failed lookup of the gateway or a failed request
// returns before anything is reported as done.
Result<void> runGatewayTokenName(cli::Invocation& inv) {
  std::string address = normalizeGatewayAddress(inv.args[0]);
  std::string name(base::TrimSpace(inv.args[1]));
  auto gw = tokenFlags().access(address);
  if (!gw) return gw.error();
  auto set = gateways::SetName(inv.ctx, gw->Endpoint, gw->AdminToken, address, name);
  if (!set) return set.error();
  if (name.empty()) {
    ui::Done("{} sends with no name", address);
  } else {
    ui::Done("{} sends as {}", address, name);
  }
  return Ok();
}

}  // namespace

cli::Command newGatewayTokenNameCommand() {
  cli::Command cmd("name ADDRESS NAME",
                   "Set the sender name mail from an address carries, or remove it with \"\"");
  // Both arguments are required, so a name is removed by an explicit blank one and not by leaving
  // it out.
  cmd.args = cli::ExactArgs(2);
  cmd.run = runGatewayTokenName;
  return cmd;
}

}  // namespace zarnu::cmd
