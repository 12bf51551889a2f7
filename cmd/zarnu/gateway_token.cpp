// zarnu gateway token: the group of mailbox token commands, and what they share.
#include <utility>

#include "cmd/zarnu/shared/commands.h"
#include "cmd/zarnu/shared/mode_check.h"
#include "cmd/zarnu/shared/shapes.h"
#include "cmd/zarnu/shared/token_flags.h"
#include "internal/base/text.h"
#include "internal/components/install.h"
#include "internal/state/state.h"

namespace zarnu::cmd {

gatewayTokenFlags& tokenFlags() {
  static gatewayTokenFlags flags;
  return flags;
}

std::string normalizeGatewayAddress(std::string_view text) {
  return base::ToLower(base::TrimSpace(text));
}

Result<components::GatewayAccess> gatewayTokenFlags::access(std::string_view address) const {
  if (!endpoint.empty()) {
    if (adminToken.empty()) return Errorf("pass --admin-token, the gateway's API_TOKEN");
    return components::GatewayAccess{endpoint, secrets::Secret(adminToken)};
  }
  if (currentMode.mode != 1) {
    return Errorf("away from the server, pass --endpoint and --admin-token");
  }
  std::string_view domain = address;
  if (auto at = address.find('@'); at != std::string_view::npos) domain = address.substr(at + 1);
  auto st = state::Load(currentMode.dir);
  if (!st) return st.error();
  auto install = components::NewInstall(currentMode.dir, std::move(*st));
  if (!install) return install.error();
  return components::FindGateway(**install, domain);
}

cli::Command newGatewayTokenCommand() {
  cli::Command cmd(
      "token", "Mint, list, name or revoke mailbox tokens on the gateway that serves an address");
  strictGroup(cmd);
  gatewayTokenFlags& flags = tokenFlags();
  cmd.PersistentFlags().String(&flags.endpoint, "endpoint", "",
                               "away from the server: the gateway's URL");
  cmd.PersistentFlags().String(&flags.adminToken, "admin-token", "",
                               "away from the server: the gateway's API_TOKEN");
  cmd.Add(newGatewayTokenCreateCommand());
  cmd.Add(newGatewayTokenNameCommand());
  cmd.Add(newGatewayTokenListCommand());
  cmd.Add(newGatewayTokenRevokeCommand());
  return cmd;
}

}  // namespace zarnu::cmd
