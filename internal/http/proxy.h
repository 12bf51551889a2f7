// The operator's proxy settings: HTTP_PROXY, HTTPS_PROXY and NO_PROXY, and the choice of proxy
// for one request. Internal to the http package.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zarnu::http::detail {

struct ProxyConfig {
  std::string http_proxy;   // for http requests, as given ("" for none)
  std::string https_proxy;  // for https requests
  // Hosts reached directly: a comma list of "*", host names (which match their sub-domains
  // too; a leading "." or "*." matches only sub-domains), IP addresses and CIDR ranges, each
  // optionally with ":port".
  std::string no_proxy;

  // The upper-case variables, else the lower-case ones.
  static ProxyConfig FromEnvironment();

  // The proxy setting for a request to scheme://host:port ("" for a direct connection). host
  // is a name or an IP address without brackets. localhost and loopback addresses always go
  // directly.
  std::string ProxyFor(std::string_view scheme, std::string_view host, uint16_t port) const;
};

// True for an IP address (v4 or v6, without brackets) in 127.0.0.0/8 or ::1 (also v4-mapped).
bool IsLoopbackAddress(std::string_view ip);
// True when s is an IP address literal.
bool IsIPAddress(std::string_view s);

}  // namespace zarnu::http::detail
