/*
 * Decides whether a request goes through a proxy, by bringing IP addresses into one 16-byte form
 * and testing the host against the no_proxy list. ProxyFor picks the setting by scheme, then looks
 * for a reason to go directly, and returns the trimmed setting when it finds none. It lower-cases
 * host and entries first, because entryMatches compares bytes exactly. The two address predicates
 * use the same parser, so they agree with ProxyFor on what counts as an address.
 */
#include "internal/http/proxy.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "internal/base/text.h"

namespace zarnu::http::detail {
namespace {

// An IP address as 16 bytes; IPv4 in its v4-mapped form, so the two compare alike.
struct IP {
  std::array<unsigned char, 16> b{};
  bool v4 = false;
};

std::optional<IP> parseIP(std::string_view s) {
  std::string str(s);
  IP ip;
  in_addr a4{};
  if (::inet_pton(AF_INET, str.c_str(), &a4) == 1) {
    ip.v4 = true;
    ip.b[10] = ip.b[11] = 0xff;
    std::memcpy(ip.b.data() + 12, &a4, 4);
    return ip;
  }
  in6_addr a6{};
  if (::inet_pton(AF_INET6, str.c_str(), &a6) == 1) {
    std::memcpy(ip.b.data(), &a6, 16);
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    ip.v4 = std::memcmp(ip.b.data(), kMapped, 12) == 0;
    return ip;
  }
  return std::nullopt;
}

bool loopback(const IP& ip) {
  if (ip.v4) return ip.b[12] == 127;
  for (int i = 0; i < 15; ++i) {
    if (ip.b[i] != 0) return false;
  }
  return ip.b[15] == 1;
}

// The first `bits` bits of a and b are equal.
bool samePrefix(const IP& a, const IP& b, int bits) {
  // Whole bytes are compared first, then the rest of the prefix under a mask: 108 bits take 13
  // full bytes and the top 4 bits of the next (mask 0xf0). With 0 bits everything matches.
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((a.b[i] & mask) != (b.b[i] & mask)) return false;
  }
  return true;
}

std::string getenvAny(const char* upper, const char* lower) {
  // An empty upper-case variable counts as unset, so the lower-case one is still consulted.
  if (const char* v = std::getenv(upper); v != nullptr && *v != '\0') return v;
  if (const char* v = std::getenv(lower); v != nullptr) return v;
  return "";
}

// Splits "host:port" or "[v6]:port"; false when there is no port.
bool splitHostPort(std::string_view s, std::string_view& host, std::string_view& port) {
  if (!s.empty() && s.front() == '[') {
    auto close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') {
      return false;
    }
    host = s.substr(1, close - 1);
    port = s.substr(close + 2);
    return true;
  }
  auto colon = s.rfind(':');
  // More than one colon without brackets is a bare IPv6 address, in which no port can be told
  // apart.
  if (colon == std::string_view::npos || s.find(':') != colon) return false;
  host = s.substr(0, colon);
  port = s.substr(colon + 1);
  return true;
}

// Whether one NO_PROXY entry sends host:port directly.
bool entryMatches(std::string_view entry, std::string_view host, const std::optional<IP>& hostIP,
                  std::string_view port) {
  // A CIDR range.
  if (auto slash = entry.find('/'); slash != std::string_view::npos) {
    auto net = parseIP(entry.substr(0, slash));
    int bits = 0;
    auto len = entry.substr(slash + 1);
    auto [end, ec] = std::from_chars(len.data(), len.data() + len.size(), bits);
    if (!net || ec != std::errc() || end != len.data() + len.size()) return false;
    if (net->v4) bits += 96;
    if (bits < 0 || bits > 128 || !hostIP) return false;
    return samePrefix(*net, *hostIP, bits);
  }
  std::string_view ehost = entry, eport;
  if (!parseIP(entry)) {
    std::string_view h, p;
    if (splitHostPort(entry, h, p)) {
      ehost = h;
      eport = p;
    }
  }
  if (ehost.size() >= 2 && ehost.front() == '[' && ehost.back() == ']') {
    ehost = ehost.substr(1, ehost.size() - 2);
  }
  if (ehost.empty()) return false;
  bool portOK = eport.empty() || eport == port;
  if (auto eip = parseIP(ehost)) {
    return hostIP && eip->b == hostIP->b && portOK;
  }
  // "*.example.com" and ".example.com" match sub-domains only; "example.com" also itself.
  bool matchSelf = true;
  // Dropping just the "*" leaves the leading dot, so the next test handles both spellings.
  if (ehost.substr(0, 2) == "*.") {
    ehost.remove_prefix(1);
  }
  if (ehost.front() == '.') {
    matchSelf = false;
    ehost.remove_prefix(1);
  }
  if (ehost.empty()) return false;
  // The byte before the suffix must be a dot: "api.example.com" matches "example.com",
  // "badexample.com" does not.
  bool hostOK = (matchSelf && host == ehost) ||
                (host.size() > ehost.size() && host.substr(host.size() - ehost.size()) == ehost &&
                 host[host.size() - ehost.size() - 1] == '.');
  return hostOK && portOK;
}

}  // namespace

ProxyConfig ProxyConfig::FromEnvironment() {
  ProxyConfig c;
  c.http_proxy = getenvAny("HTTP_PROXY", "http_proxy");
  c.https_proxy = getenvAny("HTTPS_PROXY", "https_proxy");
  c.no_proxy = getenvAny("NO_PROXY", "no_proxy");
  return c;
}

std::string ProxyConfig::ProxyFor(std::string_view scheme, std::string_view host,
                                  uint16_t port) const {
  const std::string& proxy = scheme == "https" ? https_proxy : http_proxy;
  if (base::TrimSpace(proxy).empty()) return "";
  std::string h = base::ToLower(host);
  // A fully qualified name may end in a dot; without this "localhost." would miss the comparisons
  // below.
  if (!h.empty() && h.back() == '.') h.pop_back();
  if (h == "localhost") return "";
  auto ip = parseIP(h);
  if (ip && loopback(*ip)) return "";
  std::string p = std::to_string(port);
  for (const auto& part : base::Split(no_proxy, ",")) {
    std::string entry = base::ToLower(base::TrimSpace(part));
    if (entry.empty()) continue;
    if (entry == "*") return "";
    if (entryMatches(entry, h, ip, p)) return "";
  }
  return std::string(base::TrimSpace(proxy));
}

bool IsLoopbackAddress(std::string_view s) {
  auto ip = parseIP(s);
  return ip && loopback(*ip);
}

bool IsIPAddress(std::string_view s) { return parseIP(s).has_value(); }

}  // namespace zarnu::http::detail
