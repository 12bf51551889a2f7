// The flags of the mailbox token commands and how they find the gateway they talk to.
#include "cmd/zarnu/shared/token_flags.h"

#include <utility>

#include "cmd/zarnu/shared/mode_check.h"
#include "internal/base/text.h"
#include "internal/components/gateways.h"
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
  // A given endpoint wins even on the server, and the address then plays no part.
  if (!endpoint.empty()) {
    if (adminToken.empty()) return Errorf("pass --admin-token, the gateway's API_TOKEN");
    return components::GatewayAccess{endpoint, secrets::Secret(adminToken)};
  }
  // From here on the install's state is needed, so any mode but 1 ends before the load.
  if (currentMode.mode != 1) {
    return Errorf("away from the server, pass --endpoint and --admin-token");
  }
  std::string_view domain = address;
  if (auto at = address.find('@'); at != std::string_view::npos) domain = address.substr(at + 1);
  auto st = state::Load(currentMode.dir);
  if (!st) return st.error();
  // The state is moved into the install, so st must not be read after this line.
  auto install = components::NewInstall(currentMode.dir, std::move(*st));
  if (!install) return install.error();
  return components::FindGateway(**install, domain);
}

}  // namespace zarnu::cmd
