/*
 * Drives PublicIPv4 against a local HTTP server and checks which line of the reply becomes the
 * address, what the request carries, and how a transport error, the call limit and the context's
 * deadline end the call. The fixture owns the server and puts the URL of its trace page into
 * ZARNU_IPV4_TRACE_URL before each test, where PublicIPv4 finds it. A test installs its handler
 * first and calls PublicIPv4 after that, then looks at the result or at the requests the server
 * recorded.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "internal/cloudflare/cloudflare.h"
#include "internal/http/http.h"
#include "internal/testutil/http_fixture.h"

namespace zarnu::cloudflare {
namespace {

using testutil::HTTPFixture;

class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("ZARNU_IPV4_TRACE_URL", url_.c_str(), 1); }
  void TearDown() override { ::unsetenv("ZARNU_IPV4_TRACE_URL"); }
  HTTPFixture server_;
  // Must stay below server_: members are initialised in the order they are declared, and the URL
  // is asked of the server.
  std::string url_ = server_.URL("/cdn-cgi/trace");
};

TEST_F(TraceTest, TakesTheFirstIPv4LineOfTheTrace) {
  const std::string pad(8192, 'x');
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string want;  // empty: no address
  } cases[] = {
      {"a trace page", 200,
       "fl=29f1\nh=1.1.1.1\nip=203.0.113.7\nts=1700000000.1\nvisit_scheme=https\nloc=DE\n",
       "203.0.113.7"},
      {"blanks around the address", 200, "h=x\nip= \t203.0.113.7 \r\nts=1\n", "203.0.113.7"},
      {"no final newline", 200, "h=x\nip=203.0.113.7", "203.0.113.7"},
      {"an IPv6 line is passed over", 200, "ip=2001:db8::7\nip=203.0.113.7\n", "203.0.113.7"},
      {"only IPv6", 200, "fl=1\nip=2001:db8::7\nts=1\n", ""},
      {"the first IPv4 line wins", 200, "ip=203.0.113.7\nip=198.51.100.1\n", "203.0.113.7"},
      {"the line must start with ip=", 200, "xip=198.51.100.1\n ip=198.51.100.2\nip=203.0.113.7\n",
       "203.0.113.7"},
      {"not validated further", 200, "ip=not-an-address\n", "not-an-address"},
      {"the status is not examined", 503, "ip=203.0.113.7\n", "203.0.113.7"},
      {"an empty body", 200, "", ""},
      {"read up to 8 KiB", 200, "ip=203.0.113.7\n" + pad, "203.0.113.7"},
      {"nothing past 8 KiB", 200, pad + "\nip=203.0.113.7\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Handle("GET", "/cdn-cgi/trace", [&](const HTTPFixture::Request&) {
      return HTTPFixture::Response::Text(c.status, c.body);
    });
    auto r = PublicIPv4(Context::Background());
    if (c.want.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), url_ + " named no IPv4 address");
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
}

TEST_F(TraceTest, SendsAPlainGET) {
  server_.Handle("GET", "/cdn-cgi/trace", [](const HTTPFixture::Request&) {
    return HTTPFixture::Response::Text(200, "ip=203.0.113.7\n");
  });
  auto r = PublicIPv4(Context::Background());
  ASSERT_TRUE(r.ok()) << r.error().message();
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/cdn-cgi/trace");
  EXPECT_FALSE(reqs[0].Header("Authorization").has_value());
  EXPECT_FALSE(reqs[0].Header("User-Agent").has_value());
}

TEST_F(TraceTest, ReturnsTheTransportErrorUnchanged) {
  HTTPFixture gone;
  std::string url = gone.URL("/cdn-cgi/trace");
  // Stopped after its URL is taken, so the URL names a port where this server no longer answers.
  // server_ keeps running and plays no part.
  gone.Stop();
  ::setenv("ZARNU_IPV4_TRACE_URL", url.c_str(), 1);
  auto r = PublicIPv4(Context::Background());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message().starts_with("GET " + url + ": ")) << r.error().message();
}

TEST_F(TraceTest, APageThatDripsEndsWithinTheCallLimit) {
  server_.Handle("GET", "/cdn-cgi/trace", [](const HTTPFixture::Request&) {
    return HTTPFixture::Response{.raw = [](const auto& send) {
      // 40 bytes of head and 100 of body at 50 ms each would take about 7 seconds, well past both
      // the 300 ms limit and the 3 seconds allowed below.
      std::string all = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'x');
      for (char c : all) {
        // A false from send ends the handler early instead of letting it sleep through the rest.
        if (!send(std::string_view(&c, 1))) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }};
  });
  auto start = std::chrono::steady_clock::now();
  auto r = PublicIPv4(Context::Background(), std::chrono::milliseconds(300));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "GET " + url_ + ": reading the response from " +
                                     server_.Address() + ": request timed out after 300ms");
  EXPECT_TRUE(r.error().Is(http::ErrTimeout));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST_F(TraceTest, AServerThatNeverAnswersEndsWithTheContext) {
  server_.Handle("GET", "/cdn-cgi/trace",
                 [](const HTTPFixture::Request&) { return HTTPFixture::Response::NoAnswer(); });
  // No call limit is passed, so the context's 200 ms are what the test relies on to end the call.
  auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::milliseconds(200));
  auto r = PublicIPv4(ctx);
  // Comes after the call, so the error is that of the deadline and not of a cancellation.
  cancel();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(base::ErrDeadlineExceeded)) << r.error().message();
}

}  // namespace
}  // namespace zarnu::cloudflare
