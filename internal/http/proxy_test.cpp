/*
 * Checks the choice of proxy, the reading of the environment and the address predicates. Most of
 * the cases sit in one table that runs ProxyFor on a hand-built ProxyConfig, so they do not depend
 * on the variables of the machine. The environment test is the one that changes process-wide
 * state, and it unsets the variables it used.
 */
#include "internal/http/proxy.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace zarnu::http::detail {
namespace {

// Each row is one request against one no_proxy value; an empty want means a direct connection.
// Rows come largely in pairs, a match beside a near miss, such as port 8080 against port 80 for
// "example.com:8080".
TEST(ProxyConfig, ChoosesTheProxyBySchemeAndNoProxy) {
  struct Case {
    const char* name;
    const char* no_proxy;
    const char* scheme;
    const char* host;
    uint16_t port;
    const char* want;
  };
  const Case cases[] = {
      {"http uses HTTP_PROXY", "", "http", "api.example.com", 80, "http://hp:3128"},
      {"https uses HTTPS_PROXY", "", "https", "api.example.com", 443, "sp:3129"},
      {"localhost is direct", "", "http", "localhost", 80, ""},
      {"loopback v4 is direct", "", "http", "127.0.0.5", 80, ""},
      {"loopback v6 is direct", "", "https", "::1", 443, ""},
      {"star", "*", "http", "api.example.com", 80, ""},
      {"exact host", "api.example.com", "http", "api.example.com", 80, ""},
      {"host matches sub-domain", "example.com", "http", "api.example.com", 80, ""},
      {"host not a mere suffix", "example.com", "http", "badexample.com", 80, "http://hp:3128"},
      {"dot only sub-domains", ".example.com", "http", "example.com", 80, "http://hp:3128"},
      {"dot sub-domain", ".example.com", "http", "a.example.com", 80, ""},
      {"star-dot sub-domain", "*.example.com", "http", "a.example.com", 80, ""},
      {"case and blanks", " Other.org , EXAMPLE.com ", "http", "api.example.com", 80, ""},
      {"port matches", "example.com:8080", "http", "example.com", 8080, ""},
      {"port differs", "example.com:8080", "http", "example.com", 80, "http://hp:3128"},
      {"default port counts", "example.com:443", "https", "example.com", 443, ""},
      {"ip", "10.1.2.3", "http", "10.1.2.3", 80, ""},
      {"ip other", "10.1.2.3", "http", "10.1.2.4", 80, "http://hp:3128"},
      {"ip with port", "10.1.2.3:81", "http", "10.1.2.3", 80, "http://hp:3128"},
      {"cidr", "10.0.0.0/8", "http", "10.200.0.1", 80, ""},
      {"cidr outside", "10.0.0.0/8", "http", "11.0.0.1", 80, "http://hp:3128"},
      {"cidr v6", "2001:db8::/32", "https", "2001:db8::7", 443, ""},
      {"bracketed v6 with port", "[2001:db8::7]:443", "https", "2001:db8::7", 443, ""},
      {"cidr leaves names alone", "10.0.0.0/8", "http", "ten.example", 80, "http://hp:3128"},
      {"empty entries", ",,", "http", "api.example.com", 80, "http://hp:3128"},
  };
  for (const auto& c : cases) {
    // Adds the row's name to a failure message, since all rows share the one expectation below.
    SCOPED_TRACE(c.name);
    // The two proxies differ in host and port, so a mix-up of schemes shows in the result. The
    // https one has no scheme prefix and is expected back exactly as given.
    ProxyConfig p{"http://hp:3128", "sp:3129", c.no_proxy};
    EXPECT_EQ(p.ProxyFor(c.scheme, c.host, c.port), c.want);
  }
}

TEST(ProxyConfig, NoProxySettingMeansDirect) {
  ProxyConfig p{"", "", ""};
  EXPECT_EQ(p.ProxyFor("http", "api.example.com", 80), "");
  EXPECT_EQ(p.ProxyFor("https", "api.example.com", 443), "");
}

// HTTP_PROXY is set in both spellings to show which wins; the other two exist in lower case alone
// to show the fallback. Existing values are overwritten and not restored.
TEST(ProxyConfig, ReadsUpperCaseBeforeLowerCase) {
  ::setenv("HTTP_PROXY", "http://upper:1", 1);
  ::setenv("http_proxy", "http://lower:1", 1);
  ::unsetenv("HTTPS_PROXY");
  ::setenv("https_proxy", "http://lower:2", 1);
  ::unsetenv("NO_PROXY");
  ::setenv("no_proxy", "internal", 1);
  // The config holds its own strings, so the variables can be unset before the expectations run,
  // and a failed expectation leaves none of them behind.
  auto p = ProxyConfig::FromEnvironment();
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("http_proxy");
  ::unsetenv("https_proxy");
  ::unsetenv("no_proxy");
  EXPECT_EQ(p.http_proxy, "http://upper:1");
  EXPECT_EQ(p.https_proxy, "http://lower:2");
  EXPECT_EQ(p.no_proxy, "internal");
}

// The edges are the mapped IPv4 form, which counts as loopback, "::", which differs from ::1 in
// its last byte, and "localhost", which is a name and so no address literal.
TEST(Addresses, LoopbackAndIPLiterals) {
  EXPECT_TRUE(IsLoopbackAddress("127.0.0.1"));
  EXPECT_TRUE(IsLoopbackAddress("127.255.0.9"));
  EXPECT_TRUE(IsLoopbackAddress("::1"));
  EXPECT_TRUE(IsLoopbackAddress("::ffff:127.0.0.1"));
  EXPECT_FALSE(IsLoopbackAddress("10.255.255.1"));
  EXPECT_FALSE(IsLoopbackAddress("::"));
  EXPECT_FALSE(IsLoopbackAddress("localhost"));
  EXPECT_TRUE(IsIPAddress("2001:db8::1"));
  EXPECT_FALSE(IsIPAddress("example.com"));
}

}  // namespace
}  // namespace zarnu::http::detail
