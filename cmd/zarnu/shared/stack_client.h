// How the host reaches a database of the install's stack: an sqld container is reached through
// the port 8080 that it publishes on the loopback address, and picks the namespace by the Host
// header; a database elsewhere is reached directly. Used by db export, db move and setup.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/hrana/hrana.h"
#include "internal/stack/fwd.h"

namespace zarnu::cmd {

// The host name of an authority without its port or the brackets of an IPv6 address:
// "app.sqld:8080" gives "app.sqld", "[::1]:8080" gives "::1".
std::string_view authorityHost(std::string_view authority);

// A client for the database at url with token. A host of the sqld host-alias table (sqldHosts)
// is reached at the address where its container publishes 8080/tcp, the URL's host sent as
// written (its port included) as the Host header; any other URL is reached as it is. Fails with
// "<url quoted> is not a database URL", "reaching <container>: <cause>" or hrana::New's error.
Result<hrana::Client> stackClient(const Context& ctx, const stack::Stack& st, std::string_view url,
                                  std::string token);

}  // namespace zarnu::cmd
