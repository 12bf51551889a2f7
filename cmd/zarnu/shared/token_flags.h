// What the mailbox token commands share: the flags of `gateway token`, how an address is
// written, and how a command finds the gateway it talks to.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/components/fwd.h"

namespace zarnu::cmd {

// The persistent flags of `gateway token`, which its sub-commands inherit. One record for the
// process: the constructors of the group and of its sub-commands are separate, and the parser
// sets the flags back to their defaults before every run.
struct gatewayTokenFlags {
  std::string endpoint;
  std::string adminToken;

  // The gateway that serves address (the part after its first "@", or the whole text without
  // one). With --endpoint: it and --admin-token as they are, or "pass --admin-token, the
  // gateway's API_TOKEN" without the latter. On the server of an install, without --endpoint:
  // components::FindGateway of the install's state (--admin-token is not consulted). Anywhere
  // else: "away from the server, pass --endpoint and --admin-token". Every refusal comes before
  // any request.
  Result<components::GatewayAccess> access(std::string_view address) const;
};
gatewayTokenFlags& tokenFlags();

// An ADDRESS or DOMAIN argument as the gateway keys it: white space trimmed at both ends and
// lower-cased.
std::string normalizeGatewayAddress(std::string_view text);

}  // namespace zarnu::cmd
