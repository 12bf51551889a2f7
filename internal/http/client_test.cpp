/*
 * Runs the HTTP client against fixture servers inside the test process and checks both sides of
 * each exchange: what the client hands back and what the server recorded. Most tests follow one
 * path: register or queue answers on an HTTPFixture, build a client with mustClient, send through
 * get, Do or Stream, then compare the result with server.Requests() and server.Connections().
 * Failures are compared as whole messages, so the wording of the client's errors is part of what
 * is pinned down here. Queued answers are used up in order before the registered handlers are
 * asked, which makes the order of calls matter in tests that use Enqueue. Several tests expect
 * ZARNU_LOOPBACK_ONLY=1 to be set from outside, since they check the refusals it causes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "internal/http/http.h"
#include "internal/testutil/http_fixture.h"
#include "internal/testutil/testutil.h"

namespace zarnu::http {
namespace {

using namespace std::chrono_literals;
using testutil::HTTPFixture;
using Answer = HTTPFixture::Response;
using ::testing::HasSubstr;

// Aborts the whole test program when the options are refused, because there is no client to return
// in that case; the failure is recorded first so that the reason gets printed. Tests that expect a
// refusal call Client::New themselves.
Client mustClient(Options o = {}) {
  auto c = Client::New(std::move(o));
  if (!c) {
    ADD_FAILURE() << c.error().message();
    std::abort();
  }
  return *c;
}

// Leaves the method at its default, which the expected messages show to be GET. The background
// context brings no deadline or cancellation, so in tests that use this helper the time limits
// come from the client's Options alone.
Result<Response> get(const Client& c, const std::string& url) {
  Request r;
  r.url = url;
  return c.Do(Context::Background(), r);
}

// Turns a success into a fixed text, so a test can compare messages without first asserting that
// the call failed: an unexpected success then shows up as "(no error)" against the wanted message.
std::string message(const Result<Response>& r) { return r ? "(no error)" : r.error().message(); }

// Looks for the status detail attached to the error and gives 0 when there is none. Comparing with
// a real status therefore also proves that the detail was attached.
int statusOf(const Error& e) {
  const auto* d = e.Find<StatusDetail>();
  return d ? d->status : 0;
}

// The proxy variables cleared, then the given ones set.
struct ProxyEnv {
  // The settings belong to these members, so a test keeps the struct in a local variable for as
  // long as the client should see them, even though it doesn't read that variable again.
  testutil::ScopedEnv http, httpLower, https, httpsLower, noProxy, noProxyLower;
};
// Takes values for the upper-case names only and passes null, meaning cleared, for the lower-case
// ones. Without that, a http_proxy left over in the developer's shell could decide where the
// requests go. A null argument clears the upper-case name in the same way.
ProxyEnv proxyEnv(const char* http, const char* https, const char* noProxy) {
  return {{"HTTP_PROXY", http},     {"http_proxy", nullptr}, {"HTTPS_PROXY", https},
          {"https_proxy", nullptr}, {"NO_PROXY", noProxy},   {"no_proxy", nullptr}};
}

// Sends a GET and a POST through one client and checks each from both ends. The GET handler echoes
// the path it was given, so the expected body also shows that the query is not part of the path.
TEST(Client, GetAndPostCarryHeadersAndBodies) {
  HTTPFixture server;
  server.Handle("GET", "/items", [](const auto& req) {
    Answer a = Answer::JSON(200, R"({"path":")" + req.path + R"("})");
    a.headers.emplace_back("X-Reply", "yes");
    return a;
  });
  server.Handle("POST", "/items", [](const auto& req) { return Answer::Text(201, req.body); });
  auto c = mustClient({.user_agent = "zarnu/0.1.2"});

  auto g = get(c, server.URL("/items/a?x=1&y=two%20words"));
  ASSERT_TRUE(g) << message(g);
  EXPECT_EQ(g->status, 200);
  EXPECT_EQ(g->reason, "OK");
  EXPECT_EQ(g->body, R"({"path":"/items/a"})");
  // The server sent "X-Reply"; asking for it in lower case shows that names in a received response
  // are matched without regard to case.
  EXPECT_EQ(g->headers.Get("x-reply"), "yes");
  EXPECT_EQ(g->headers.Get("Content-Type"), "application/json");

  Request p;
  p.method = "POST";
  p.url = server.URL("/items");
  p.headers.Set("Content-Type", "application/json");
  p.headers.Set("Authorization", "Bearer t0ken");
  p.body = R"({"name":"a"})";
  auto r = c.Do(Context::Background(), p);
  ASSERT_TRUE(r) << message(r);
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, p.body);

  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  // The %20 must arrive exactly as written. Escaping the address a second time would turn it into
  // %2520.
  EXPECT_EQ(reqs[0].target, "/items/a?x=1&y=two%20words");
  EXPECT_EQ(reqs[0].query, "x=1&y=two%20words");
  EXPECT_EQ(reqs[0].Header("Host"), server.Address());
  EXPECT_EQ(reqs[0].Header("User-Agent"), "zarnu/0.1.2");
  // A GET without a body sends no Content-Length at all, whereas the POST announces 12, the number
  // of bytes in {"name":"a"}.
  EXPECT_EQ(reqs[0].Header("Content-Length"), std::nullopt);
  EXPECT_EQ(reqs[1].Header("Content-Length"), "12");
  EXPECT_EQ(reqs[1].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[1].Header("Authorization"), "Bearer t0ken");
  EXPECT_EQ(reqs[1].body, p.body);
}

// No handler is registered, so the fixture's own 404 comes back, and it comes back as a response:
// an HTTP error status does not make Do fail. An empty POST still announces a length of 0, unlike
// a GET. The Host header set by the caller replaces the one derived from the address, while the
// connection still goes to the address in the URL.
TEST(Client, EmptyPostSendsZeroLengthAndHostCanBeSet) {
  HTTPFixture server;
  auto c = mustClient();
  Request p;
  p.method = "POST";
  p.url = server.URL("/v1/namespaces/app/create");
  p.headers.Set("Host", "app.sqld:8080");
  auto r = c.Do(Context::Background(), p);
  ASSERT_TRUE(r) << message(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "not found\n");
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Content-Length"), "0");
  EXPECT_EQ(reqs[0].Header("Host"), "app.sqld:8080");
}

TEST(Client, LargeBodiesBothWays) {
  HTTPFixture server;
  server.Handle("PUT", "/", [](const auto& req) { return Answer::Text(200, req.body + req.body); });
  std::string body(3 << 20, '\0');
  // The pattern repeats every 26 bytes, which does not divide the power-of-two sizes buffers tend
  // to have, so a block that is lost, doubled or swapped on the way changes the text.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  Request p;
  p.method = "PUT";
  p.url = server.URL("/blob");
  p.body = body;
  auto r = mustClient().Do(Context::Background(), p);
  ASSERT_TRUE(r) << message(r);
  EXPECT_EQ(r->body.size(), 2 * body.size());
  // The comparison is made inside EXPECT_TRUE so that a mismatch doesn't print two strings of 6
  // MiB each.
  EXPECT_TRUE(r->body == body + body);
}

// The answer to a HEAD carries Content-Length: 10 but no body. A client that waited for those ten
// bytes would hang, and one that lost its place would misread the next answer. The GET that
// follows on the same connection, with its full body, shows that neither happens.
TEST(Client, HeadReadsNoBodyAndKeepsTheConnection) {
  HTTPFixture server;
  server.Handle("", "/", [](const auto&) { return Answer::Text(200, "0123456789"); });
  auto c = mustClient();
  Request h;
  h.method = "HEAD";
  h.url = server.URL("/file");
  auto r = c.Do(Context::Background(), h);
  ASSERT_TRUE(r) << message(r);
  EXPECT_EQ(r->headers.Get("Content-Length"), "10");
  EXPECT_EQ(r->body, "");
  auto g = get(c, server.URL("/file"));
  ASSERT_TRUE(g) << message(g);
  EXPECT_EQ(g->body, "0123456789");
  EXPECT_EQ(server.Connections(), 1);
}

// No server is started, so each message has to come from the client's own checks. The cases also
// fix what an error may show: the query of "not an address?secret=1" and the user:pw part of an
// address are both left out. Port 99999 is refused because a port ends at 65535.
TEST(Client, RefusesBadRequestsBeforeSending) {
  auto c = mustClient();
  struct Case {
    std::string name, url, header, want;
  };
  const Case cases[] = {
      {"scheme", "ftp://files.example/x", "",
       R"(GET ftp://files.example/x: unsupported scheme "ftp" (only http and https))"},
      {"no host", "http:///x", "", R"(GET http:///x: "http:///x" has no host)"},
      {"not an address", "not an address?secret=1", "",
       R"(GET not an address: "not an address" is not a valid address)"},
      {"bad port", "http://127.0.0.1:99999/", "",
       R"(GET http://127.0.0.1:99999/: "http://127.0.0.1:99999/" has an invalid port)"},
      {"user info hidden", "http://user:pw@127.0.0.1:99999/", "",
       R"(GET http://127.0.0.1:99999/: "http://127.0.0.1:99999/" has an invalid port)"},
      {"header injection", "http://127.0.0.1:9/", "a\r\nX-Injected: 1",
       "GET http://127.0.0.1:9/: header field X-Evil holds a line break"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Request r;
    r.url = tc.url;
    // An empty header field in a case means that no header is set. The one case that uses it puts
    // a line break into the value, which would otherwise start a second header line in the
    // request.
    if (!tc.header.empty()) r.headers.Set("X-Evil", tc.header);
    auto got = c.Do(Context::Background(), r);
    EXPECT_EQ(message(got), tc.want);
  }
}

TEST(Client, ConnectionRefusedNamesTheAddress) {
  HTTPFixture server;
  std::string url = server.URL("/x");
  // The address is taken while the server still runs and used once it has stopped. The port was
  // open a moment ago and now has no listener, so the system refuses the connection at once
  // instead of letting it time out.
  server.Stop();
  auto r = get(mustClient(), url);
  EXPECT_EQ(message(r),
            "GET " + url + ": connecting to " + server.Address() + ": Connection refused");
}

// Reaches one server under two names that its certificate covers. The loop order fixes which
// recorded request is which: reqs[0] came in by IP address, reqs[1] by name. The server name seen
// with the second also shows that it made a handshake of its own and did not take over the
// connection opened for 127.0.0.1.
TEST(Client, HTTPSWithTheTestCA) {
  HTTPFixture server({.tls = true});
  server.Handle("GET", "/", [](const auto&) { return Answer::Text(200, "secure"); });
  auto c = mustClient({.tls = {.ca_file = server.CAFile()}});
  for (std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    auto r = get(c, "https://" + host + ":" + std::to_string(server.Port()) + "/");
    ASSERT_TRUE(r) << message(r);
    EXPECT_EQ(r->body, "secure");
  }
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].tls_server_name, "");  // no SNI for an IP address
  EXPECT_EQ(reqs[1].tls_server_name, "localhost");
  EXPECT_EQ(reqs[1].Header("Host"), "localhost:" + std::to_string(server.Port()));
}

// Separates the two ways a certificate can fail: an issuer that isn't trusted, and a trusted one
// whose certificate is for another name. Each has its own wording in the error, with a mismatch
// told apart for host names and IP addresses.
TEST(Client, HTTPSFailsWithoutTrustOrWithTheWrongName) {
  HTTPFixture server({.tls = true});
  HTTPFixture other({.tls = true, .tls_names = {"other.test"}});
  std::string port = std::to_string(server.Port());
  std::string otherPort = std::to_string(other.Port());
  auto system = mustClient();
  // This client trusts the issuer of the second server, whose certificate names only other.test.
  // The chain is therefore accepted and the name check alone makes the connection fail.
  auto trusting = mustClient({.tls = {.ca_file = other.CAFile()}});
  struct Case {
    std::string name;
    const Client* client;
    std::string url, want;
  };
  const Case cases[] = {
      {"unknown CA", &system, server.URL("/"),
       "GET " + server.URL("/") + ": tls handshake with 127.0.0.1 at 127.0.0.1:" + port +
           ": certificate verify failed: unable to get local issuer certificate"},
      {"wrong host name", &trusting, "https://localhost:" + otherPort + "/",
       "GET https://localhost:" + otherPort + "/: tls handshake with localhost at 127.0.0.1:" +
           otherPort + ": certificate verify failed: hostname mismatch"},
      {"wrong IP address", &trusting, other.URL("/"),
       "GET " + other.URL("/") + ": tls handshake with 127.0.0.1 at 127.0.0.1:" + otherPort +
           ": certificate verify failed: IP address mismatch"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(message(get(*tc.client, tc.url)), tc.want);
  }
  // None of the failed handshakes may let a request through, so both servers must have seen
  // nothing at this point, before the client without verification is tried.
  EXPECT_EQ(server.RequestCount() + other.RequestCount(), 0u);

  auto skipping = mustClient({.tls = {.skip_verify = true}});
  auto r = get(skipping, other.URL("/"));
  ASSERT_TRUE(r) << message(r);
  // The fixture has no handler, so a 404 is its normal reply; here it proves that the handshake
  // and the exchange went through in spite of the wrong name.
  EXPECT_EQ(r->status, 404);
}

TEST(Client, HTTPSWithAClientCertificate) {
  HTTPFixture server({.tls = true, .require_client_cert = true});
  server.Handle("GET", "/_ping", [](const auto&) { return Answer::Text(200, "OK"); });
  auto without = get(mustClient({.tls = {.ca_file = server.CAFile()}}), server.URL("/_ping"));
  ASSERT_FALSE(without);
  // Only the start of the message is checked. With TLS 1.3 a client can finish its side of the
  // handshake before the server rejects it for the missing certificate, so the failure may surface
  // at different steps.
  EXPECT_THAT(without.error().message(), HasSubstr("GET " + server.URL("/_ping") + ": "));
  auto with = get(mustClient({.tls = {.ca_file = server.CAFile(),
                                      .cert_file = server.ClientCertFile(),
                                      .key_file = server.ClientKeyFile()}}),
                  server.URL("/_ping"));
  ASSERT_TRUE(with) << message(with);
  EXPECT_EQ(with->body, "OK");

  // Certificate files are loaded when the client is built, so a bad path fails in New and not at
  // the first request. Giving just one half of the certificate and key pair is refused there too.
  auto missing = Client::New({.tls = {.ca_file = "/nonexistent/ca.pem"}});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(),
              HasSubstr("loading the CA certificates /nonexistent/ca.pem: "));
  auto half = Client::New({.tls = {.cert_file = server.ClientCertFile()}});
  ASSERT_FALSE(half);
  EXPECT_EQ(half.error().message(),
            "a client certificate needs both its certificate and its key file");
}

// /r/N redirects to /r/N-1; /r/0 answers.
void countdown(HTTPFixture& server, int status = 302) {
  server.Handle("", "/r/", [status](const auto& req) {
    // Skips the three characters of "/r/", so "/r/10" yields 10. std::stoi throws on text that
    // doesn't start with a number, so tests may ask for numbered paths only.
    int n = std::stoi(req.path.substr(3));
    if (n == 0) return Answer::Text(200, "landed");
    return Answer::Redirect(status, "/r/" + std::to_string(n - 1));
  });
}

// Ten redirects are followed and an eleventh is an error. The error names the address where the
// client stopped, not the one it was first given, and carries the status of the redirect it did
// not follow.
TEST(Client, FollowsRedirectsUpToTen) {
  HTTPFixture server;
  countdown(server);
  auto c = mustClient();
  for (int n : {1, 3, 10}) {
    SCOPED_TRACE(n);
    auto r = get(c, server.URL("/r/" + std::to_string(n)));
    ASSERT_TRUE(r) << message(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "landed");
  }
  // Following n redirects takes n + 1 requests, hence 2, 4 and 11 for 1, 3 and 10. All 17 share
  // one connection, which works only if the body of each redirect is read to its end before the
  // next request is sent.
  EXPECT_EQ(server.RequestCount(), 2u + 4u + 11u);
  EXPECT_EQ(server.Connections(), 1);

  auto r = get(c, server.URL("/r/11"));
  ASSERT_FALSE(r);
  // From /r/11 ten redirects lead to /r/1, and its answer, pointing at /r/0, would be the
  // eleventh.
  EXPECT_EQ(r.error().message(), "GET " + server.URL("/r/1") + ": stopped after 10 redirects");
  EXPECT_EQ(statusOf(r.error()), 302);

  // A limit of 0 switches following off instead of making the first redirect an error: the 302
  // comes back as an ordinary response with its Location header for the caller to use.
  auto none = get(mustClient({.max_redirects = 0}), server.URL("/r/2"));
  ASSERT_TRUE(none) << message(none);
  EXPECT_EQ(none->status, 302);
  EXPECT_EQ(none->headers.Get("Location"), "/r/1");
}

// The refusal names both the address that redirected and the target, with the target's query left
// out, since it may hold a token. The status detail keeps the 301 that was received.
TEST(Client, RedirectsOnlyToHTTPAndHTTPS) {
  HTTPFixture server;
  server.Enqueue(Answer::Redirect(301, "ftp://files.example/x?token=secret"));
  auto r = get(mustClient(), server.URL("/dl"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "GET " + server.URL("/dl") +
                                     ": redirect to \"ftp://files.example/x\": only http and "
                                     "https addresses are followed");
  EXPECT_EQ(statusOf(r.error()), 301);
}

// A request held to https has every hop checked: a redirect to plain http elsewhere than
// loopback fails before anything is sent there, at the first hop or a later one.
TEST(Client, RedirectsCanBeHeldToHTTPSOrLoopback) {
  HTTPFixture site({.tls = true});
  HTTPFixture plain;
  plain.Handle("GET", "/ok", [](const auto&) { return Answer::Text(200, "plain"); });
  // The same server as site, but addressed as localhost, whereas site.URL gives 127.0.0.1.
  // Redirects between the two forms thus lead to another host over https, and the messages show
  // which hop failed.
  const std::string secure = "https://localhost:" + std::to_string(site.Port());
  site.Handle("GET", "/to-http",
              [](const auto&) { return Answer::Redirect(302, "http://files.example/x?token=s"); });
  site.Handle("GET", "/via-https",
              [&](const auto&) { return Answer::Redirect(301, secure + "/to-http"); });
  site.Handle("GET", "/to-loopback",
              [&](const auto&) { return Answer::Redirect(301, plain.URL("/ok")); });
  site.Handle("GET", "/to-https",
              [&](const auto&) { return Answer::Redirect(307, secure + "/ok"); });
  site.Handle("GET", "/ok", [](const auto&) { return Answer::Text(200, "secure"); });
  const std::string refusal =
      ": redirect to \"http://files.example/x\": only https addresses, and http ones on "
      "loopback, are followed";
  struct Case {
    std::string path;
    RedirectTargets targets;
    std::string body;
    std::string want;  // the error, after the method; empty: the body arrives
  };
  const Case cases[] = {
      {"/to-http", RedirectTargets::SecureOrLoopback, "", site.URL("/to-http") + refusal},
      {"/via-https", RedirectTargets::SecureOrLoopback, "", secure + "/to-http" + refusal},
      {"/to-loopback", RedirectTargets::SecureOrLoopback, "plain", ""},
      {"/to-https", RedirectTargets::SecureOrLoopback, "secure", ""},
      // Without the rule the hop to plain http is taken (and stopped here by the loopback
      // guard of the tests, not by the rule).
      {"/to-http", RedirectTargets::Any, "",
       "http://files.example/x: looking up files.example: only loopback addresses may be "
       "reached while ZARNU_LOOPBACK_ONLY=1"},
  };
  // With the proxy variables ignored, the hop to files.example has to go directly and meets the
  // loopback guard. A proxy set in the environment could otherwise carry the request and change
  // the last case.
  auto c = mustClient({.tls = {.ca_file = site.CAFile()}, .use_proxy_env = false});
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path + (tc.targets == RedirectTargets::Any ? " (any)" : ""));
    auto r = c.Do(Context::Background(),
                  Request{.url = site.URL(tc.path), .redirect_targets = tc.targets});
    if (tc.want.empty()) {
      ASSERT_TRUE(r) << message(r);
      EXPECT_EQ(r->body, tc.body);
      continue;
    }
    ASSERT_FALSE(r);
    // The wanted text begins with the address of the hop that failed. For /via-https that is the
    // second hop, /to-http under localhost, and not the address the request started from.
    EXPECT_EQ(r.error().message(), "GET " + tc.want);
    if (tc.targets == RedirectTargets::SecureOrLoopback) {
      // In the /via-https case the first hop answered 301 and the second 302, so finding 302 shows
      // that the detail belongs to the redirect that was refused.
      EXPECT_EQ(statusOf(r.error()), 302);
    }
  }
}

// After 301, 302 and 303 the POST goes on as a GET without its body; 307 and 308 repeat method and
// body. An empty wantMethod marks the case with no second request. A streamed body matters only
// where it would have to be repeated, which is why a streamed 303 is still followed.
TEST(Client, RedirectsChangeMethodAsTheStatusSays) {
  struct Case {
    int status;
    bool streamed;
    std::string wantMethod, wantBody;
    int wantStatus;
  };
  const Case cases[] = {
      {301, false, "GET", "", 200},      {302, false, "GET", "", 200},
      {303, false, "GET", "", 200},      {303, true, "GET", "", 200},
      {307, false, "POST", "data", 200}, {308, false, "POST", "data", 200},
      {307, true, "", "", 307},  // a streamed body cannot go again: the redirect comes back
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::to_string(tc.status) + (tc.streamed ? " streamed" : ""));
    HTTPFixture server;
    server.Handle("POST", "/form",
                  [&](const auto&) { return Answer::Redirect(tc.status, "/done?from=form"); });
    server.Handle("", "/done", [](const auto& req) { return Answer::Text(200, req.method); });
    Request p;
    p.method = "POST";
    p.url = server.URL("/form");
    p.headers.Set("Content-Type", "text/plain");
    bool sent = false;
    if (tc.streamed) {
      // Hands out the four bytes once and then returns 0, which marks the end of the body. The
      // reader can't be rewound, so a second sending would find nothing to read.
      p.body_reader = [&sent](char* buf, size_t) -> Result<size_t> {
        if (sent) return size_t{0};
        sent = true;
        std::memcpy(buf, "data", 4);
        return size_t{4};
      };
    } else {
      p.body = "data";
    }
    auto r = mustClient().Do(Context::Background(), p);
    ASSERT_TRUE(r) << message(r);
    EXPECT_EQ(r->status, tc.wantStatus);
    auto reqs = server.Requests();
    if (tc.wantMethod.empty()) {
      EXPECT_EQ(reqs.size(), 1u);
      continue;
    }
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].method, tc.wantMethod);
    EXPECT_EQ(reqs[1].target, "/done?from=form");
    EXPECT_EQ(reqs[1].body, tc.wantBody);
    // The headers that describe the body have to go when the body goes. A GET that kept
    // Content-Type or Content-Length: 4 would announce a body that is not there.
    EXPECT_EQ(reqs[1].Header("Content-Type").has_value(), tc.wantMethod == "POST");
    EXPECT_EQ(reqs[1].Header("Content-Length").has_value(), tc.wantMethod == "POST");
  }
}

TEST(Client, RedirectToAnotherHostDropsCredentials) {
  HTTPFixture server;
  std::string port = std::to_string(server.Port());
  server.Handle("", "/same", [](const auto&) { return Answer::Redirect(302, "/landing"); });
  server.Handle("", "/other", [&](const auto&) {
    return Answer::Redirect(302, "http://localhost:" + port + "/landing");
  });
  server.Handle("", "/landing", [](const auto&) { return Answer::Text(200, "ok"); });
  auto c = mustClient();
  for (std::string path : {"/same", "/other"}) {
    Request r;
    r.url = server.URL(path);
    r.headers.Set("Authorization", "Bearer t0ken");
    r.headers.Set("Cookie", "s=1");
    r.headers.Set("X-Other", "kept");
    ASSERT_TRUE(c.Do(Context::Background(), r));
  }
  // Each loop step leaves two requests, so index 1 is the landing after the redirect within the
  // host and index 3 the landing after the one to localhost.
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[1].Header("Authorization"), "Bearer t0ken");
  EXPECT_EQ(reqs[1].Header("Cookie"), "s=1");
  EXPECT_EQ(reqs[3].Header("Host"), "localhost:" + port);
  EXPECT_EQ(reqs[3].Header("Authorization"), std::nullopt);
  EXPECT_EQ(reqs[3].Header("Cookie"), std::nullopt);
  EXPECT_EQ(reqs[3].Header("X-Other"), "kept");
}

// A body of exactly ten bytes passes under a cap of ten, and one byte more is an error, not a
// shortened body. The chunked answer sends 5 + 5 + 1 bytes without a length up front, so there the
// cap can be applied only by counting while reading.
TEST(Client, BodyCapFailsInsteadOfTruncating) {
  HTTPFixture server;
  server.Handle("", "/ten", [](const auto&) { return Answer::Text(200, "0123456789"); });
  server.Handle("", "/eleven", [](const auto&) { return Answer::Text(200, "0123456789a"); });
  server.Handle("", "/chunked", [](const auto&) {
    Answer a;
    a.chunks = {"01234", "56789", "a"};
    return a;
  });
  auto c = mustClient({.max_body = 10});
  auto ten = get(c, server.URL("/ten"));
  ASSERT_TRUE(ten) << message(ten);
  EXPECT_EQ(ten->body, "0123456789");
  for (std::string path : {"/eleven", "/chunked"}) {
    SCOPED_TRACE(path);
    auto r = get(c, server.URL(path));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "GET " + server.URL(path) + ": response body exceeds 10 bytes");
    EXPECT_TRUE(r.error().Is(ErrBodyTooLarge));
    EXPECT_EQ(statusOf(r.error()), 200);
  }
}

// Chunk borders must leave no trace: "hel" and "lo " join to one word, and a chunk of 100000 bytes
// sits between small ones. The Transfer-Encoding header stays visible to the caller although the
// body arrives decoded.
TEST(Client, ChunkedResponse) {
  HTTPFixture server;
  Answer a;
  a.chunks = {"hel", "lo ", std::string(100000, 'w'), "orld"};
  server.Enqueue(a);
  auto r = get(mustClient(), server.URL("/"));
  ASSERT_TRUE(r) << message(r);
  EXPECT_EQ(r->body, "hello " + std::string(100000, 'w') + "orld");
  EXPECT_EQ(r->headers.Get("Transfer-Encoding"), "chunked");
}

TEST(Client, StreamReturnsOnceTheHeaderArrived) {
  HTTPFixture server;
  std::mutex mu;
  std::condition_variable cv;
  bool released = false, heldUntilReleased = false;
  Answer a;
  a.chunks = {"first ", "second"};
  a.before_chunk = [&](size_t) {
    std::unique_lock lock(mu);
    // Holds the server back until the test has read the first chunk. If the client waited for the
    // complete body before returning, the release could not come, the wait would end after five
    // seconds and heldUntilReleased would be false. The time limit also keeps the server's thread
    // from waiting for ever.
    heldUntilReleased = cv.wait_for(lock, 5s, [&] { return released; });
  };
  server.Enqueue(a);
  // The client is a temporary that is gone after this statement, while the stream is read further
  // down. A stream must therefore keep what it needs alive by itself.
  auto s = mustClient().Stream(Context::Background(), Request{.url = server.URL("/events")});
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ((*s)->status, 200);
  char buf[64];
  auto n = (*s)->Read(buf, sizeof buf);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(std::string(buf, *n), "first ");
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  std::string rest;
  for (;;) {
    // Reads four bytes at a time although the chunk holds six, so its rest has to be kept for the
    // next call. A result of 0 marks the end of the body.
    auto m = (*s)->Read(buf, 4);
    ASSERT_TRUE(m) << m.error().message();
    if (*m == 0) break;
    EXPECT_LE(*m, 4u);
    rest.append(buf, *m);
  }
  EXPECT_EQ(rest, "second");
  EXPECT_TRUE(heldUntilReleased);
}

// The reader supplies 3 + 4 + 1 = 8 bytes. With no length given the body goes out chunked, and
// with the right length it goes out plain. A length of 10 fails when the reader ends early; a
// length of 5 fails because the first two pieces already make 7.
TEST(Client, StreamedRequestBodies) {
  struct Case {
    std::string name;
    std::optional<uint64_t> length;
    std::string wantError;
  };
  const Case cases[] = {
      {"chunked", std::nullopt, ""},
      {"with length", 8, ""},
      {"shorter than its length", 10, "the request body ended after 8 of its 10 bytes"},
      {"longer than its length", 5,
       "the request body is longer than its content length of 5 bytes"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    HTTPFixture server;
    server.Handle("POST", "/", [](const auto& req) { return Answer::Text(200, req.body); });
    std::vector<std::string> pieces = {"abc", "defg", "h"};
    size_t i = 0;
    Request p;
    p.method = "POST";
    p.url = server.URL("/upload");
    p.content_length = tc.length;
    // Hands out one piece per call and returns 0 when none is left. Since a piece is copied whole,
    // the buffer offered has to have room for it, which the check on n confirms.
    p.body_reader = [&](char* buf, size_t n) -> Result<size_t> {
      if (i == pieces.size()) return size_t{0};
      EXPECT_GE(n, pieces[i].size());
      std::memcpy(buf, pieces[i].data(), pieces[i].size());
      return pieces[i++].size();
    };
    auto r = mustClient().Do(Context::Background(), p);
    if (!tc.wantError.empty()) {
      EXPECT_EQ(message(r), "POST " + server.URL("/upload") + ": " + tc.wantError);
      continue;
    }
    ASSERT_TRUE(r) << message(r);
    EXPECT_EQ(r->body, "abcdefgh");
    auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    // Exactly one of the two headers may be sent, as they are two competing ways to tell the
    // server where the body ends.
    EXPECT_EQ(reqs[0].Header("Transfer-Encoding"),
              tc.length ? std::nullopt : std::optional<std::string>("chunked"));
    EXPECT_EQ(reqs[0].Header("Content-Length"),
              tc.length ? std::optional<std::string>("8") : std::nullopt);
  }
}

// A failure in the caller's reader comes back from Do with its own text at the end, after the
// request and the step that failed.
TEST(Client, RequestBodyReaderErrorIsWrapped) {
  HTTPFixture server;
  Request p;
  p.method = "PUT";
  p.url = server.URL("/x");
  p.body_reader = [](char*, size_t) -> Result<size_t> { return Error("disk gone"); };
  auto r = mustClient().Do(Context::Background(), p);
  EXPECT_EQ(message(r), "PUT " + server.URL("/x") + ": reading the request body: disk gone");
}

// The two paths separate a server that sends nothing from one that goes quiet inside the body, and
// the message tells them apart: "reading the response" against "reading the response body". The
// bound of 3s is far above the 200ms limit, so a slow machine passes while a much longer wait
// doesn't.
TEST(Client, StalledServerHitsTheStallLimit) {
  HTTPFixture server;
  Answer midBody = Answer::Text(200, "0123456789");
  midBody.stall_after = 4;
  server.Handle("", "/silent", [](const auto&) { return Answer::NoAnswer(); });
  server.Handle("", "/mid", [&](const auto&) { return midBody; });
  auto c = mustClient({.stall_timeout = 200ms});
  std::string addr = server.Address();
  struct Case {
    std::string path, want;
  };
  const Case cases[] = {
      {"/silent", ": reading the response from " + addr + ": stalled: nothing moved for 200ms"},
      {"/mid", ": reading the response body from " + addr + ": stalled: nothing moved for 200ms"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    auto start = std::chrono::steady_clock::now();
    auto r = get(c, server.URL(tc.path));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "GET " + server.URL(tc.path) + tc.want);
    EXPECT_TRUE(r.error().Is(ErrTimeout));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  }
}

// The server takes 500ms to answer. The client's limit of 200ms is too short for that, the
// request's own 3s is enough, and its own 100ms is too short again. So a limit in the request
// replaces the client's in both directions, and an unset one falls back to it.
TEST(Client, ARequestMayHaveAStallLimitOfItsOwn) {
  HTTPFixture server;
  server.Handle("", "/late", [](const auto&) {
    std::this_thread::sleep_for(500ms);
    return Answer::Text(200, "late");
  });
  auto c = mustClient({.stall_timeout = 200ms});
  struct Case {
    const char* name;
    std::optional<std::chrono::nanoseconds> stall;
    bool answered;
  };
  const Case cases[] = {
      {"the client's limit", std::nullopt, false},
      {"a longer one of the request's own", 3s, true},
      {"a shorter one", 100ms, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Request req;
    req.url = server.URL("/late");
    req.stall_timeout = tc.stall;
    auto r = c.Do(Context::Background(), req);
    EXPECT_EQ(r.ok(), tc.answered) << message(r);
    if (r) {
      EXPECT_EQ(r->body, "late");
    } else {
      EXPECT_TRUE(r.error().Is(ErrTimeout)) << message(r);
    }
  }
}

// Five chunks about 100ms apart take at least 400ms together, more than the stall limit of 250ms,
// yet no single gap reaches it. The limit measures silence and not the length of the transfer.
TEST(Client, SlowButMovingBodyIsNoStall) {
  HTTPFixture server;
  Answer a;
  a.chunks = {"a", "b", "c", "d", "e"};
  a.before_chunk = [](size_t) { std::this_thread::sleep_for(100ms); };
  server.Enqueue(a);
  auto r = get(mustClient({.stall_timeout = 250ms}), server.URL("/"));
  ASSERT_TRUE(r) << message(r);
  EXPECT_EQ(r->body, "abcde");
}

// A stall limit of 0 switches that check off, so only the overall timeout can end the wait. Both
// limits report ErrTimeout, and the wording tells which one was hit.
TEST(Client, OverallTimeout) {
  HTTPFixture server;
  server.Enqueue(Answer::NoAnswer());
  auto r = get(mustClient({.stall_timeout = 0s, .timeout = 300ms}), server.URL("/slow"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "GET " + server.URL("/slow") + ": reading the response from " +
                                     server.Address() + ": request timed out after 300ms");
  EXPECT_TRUE(r.error().Is(ErrTimeout));
}

// Peers that keep a request alive for ever without answering it.
TEST(Client, HostilePeersAreCutOff) {
  HTTPFixture server;
  auto endless = [](const auto& send) {
    // The loop ends when send reports failure, which happens once the client has closed the
    // connection.
    while (send("HTTP/1.1 100 Continue\r\n\r\n")) {
    }
  };
  // What comes at once, then one byte at a time, each resetting the stall limit.
  auto drip = [](std::string atOnce, std::string dripped) {
    // The texts are captured by value because the returned function runs long after the parameters
    // of this call are gone.
    return [atOnce, dripped](const auto& send) {
      if (!send(atOnce)) return;
      for (char c : dripped) {
        if (!send(std::string_view(&c, 1))) return;
        std::this_thread::sleep_for(50ms);
      }
    };
  };
  server.Handle("", "/continue", [&](const auto&) { return Answer{.raw = endless}; });
  server.Handle("", "/drip-header", [&](const auto&) {
    // Dripping 1011 bytes at 50ms each would take about 50 seconds. No gap comes near the stall
    // limit of 200ms, so the overall timeout of 500ms has to end the request.
    return Answer{.raw = drip("HTTP/1.1 200 OK\r\n", "X-Padding: " + std::string(1000, 'p'))};
  });
  server.Handle("", "/drip-body", [&](const auto&) {
    return Answer{
        .raw = drip("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", std::string(1000, 'x'))};
  });
  std::string addr = server.Address();
  struct Case {
    std::string path, want;
    Options options;
  };
  const Case cases[] = {
      // The interim cap holds without any time limit.
      {"/continue",
       ": reading the response from " + addr + ": more than 5 interim (1xx) answers",
       {.stall_timeout = 0s}},
      {"/drip-header",
       ": reading the response from " + addr + ": request timed out after 500ms",
       {.stall_timeout = 200ms, .timeout = 500ms}},
      {"/drip-body",
       ": reading the response body from " + addr + ": request timed out after 500ms",
       {.stall_timeout = 200ms, .timeout = 500ms}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    auto start = std::chrono::steady_clock::now();
    auto r = get(mustClient(tc.options), server.URL(tc.path));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "GET " + server.URL(tc.path) + tc.want);
    // The cap on interim answers is a count and not a time limit, so that case alone must not look
    // like a timeout.
    EXPECT_EQ(r.error().Is(ErrTimeout), tc.path != "/continue");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  }
}

// What the parser cannot hold or make sense of, and a peer that hangs up half-way, fail the
// request with an error naming the peer; nothing is thrown out of the client.
TEST(Client, AnswersItCannotHoldAreErrors) {
  HTTPFixture server;
  auto rawAnswer = [&](const std::string& path, std::string bytes) {
    // The bytes are copied into both lambdas, since the handler runs after rawAnswer has returned
    // and the function in the answer runs after the handler has.
    server.Handle("", path, [bytes](const auto&) {
      return Answer{.raw = [bytes](const auto& send) { send(bytes); }};
    });
  };
  auto withField = [&](const std::string& path, size_t length) {
    server.Handle("", path, [length](const auto&) {
      Answer a = Answer::Text(200, "held");
      a.headers.emplace_back("X-Long", std::string(length, 'v'));
      return a;
    });
  };
  // The first two lengths sit on the border: a value of 65533 characters is still accepted and one
  // character more is refused.
  withField("/field-65533", 65533);
  withField("/field-65534", 65534);
  withField("/field-70000", 70000);
  // Ends right after the zero-sized last chunk, where the trailer begins. The users below append
  // the trailer fields and the empty line that closes the message.
  const std::string chunked =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Long\r\n\r\n2\r\nok\r\n0\r\n";
  rawAnswer("/trailer-field", chunked + "X-Long: " + std::string(70000, 't') + "\r\n\r\n");
  std::string manyFields;
  // Each field of 50000 characters stays below the limit for a single field, but 40 of them come
  // to about 2,000,000 bytes. So it is the 1 MiB limit on the whole trailer that trips.
  for (int i = 0; i < 40; ++i)
    manyFields += "X-" + std::to_string(i) + ": " + std::string(50000, 't') + "\r\n";
  rawAnswer("/trailer-2mib", chunked + manyFields + "\r\n");
  // A chunk size is written in hexadecimal, so "zz" can't be read as one.
  rawAnswer("/bad-chunk",
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nok\r\n0\r\n\r\n");
  rawAnswer("/cut-header", "HTTP/1.1 200 OK\r\nContent-Le");
  // Announces ten bytes and sends three before the connection ends. Passing on "abc" as the body
  // would hide the loss, so this has to be an error.
  rawAnswer("/cut-body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
  const std::string addr = server.Address();
  const std::string tooLong = ": " + addr + " answered with a header field longer than 64 KiB";
  struct Case {
    std::string path, want;
  };
  const Case cases[] = {
      {"/field-65533", ""},
      {"/field-65534", tooLong},
      {"/field-70000", tooLong},
      {"/trailer-field", tooLong},
      {"/trailer-2mib", ": reading the response body from " + addr +
                            ": a chunk header or the trailer is longer than 1 MiB"},
      {"/bad-chunk",
       ": reading the response body from " + addr + ": malformed response body: bad chunk"},
      {"/cut-header", ": reading the response from " + addr +
                          ": connection closed in the middle of the response header"},
      {"/cut-body", ": reading the response body from " + addr +
                        ": connection closed before the end of the response body"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    auto r = get(mustClient(), server.URL(tc.path));
    if (tc.want.empty()) {
      ASSERT_TRUE(r) << message(r);
      EXPECT_EQ(r->body, "held");
      EXPECT_EQ(r->headers.Get("X-Long")->size(), 65533u);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "GET " + server.URL(tc.path) + tc.want);
    // The error kind belongs to a single oversized field, whether in the header or in the trailer.
    // A trailer that is too long as a whole does not carry it.
    EXPECT_EQ(r.error().Is(ErrFieldTooLong), tc.want == tooLong);
  }
}

// Four 100 answers and one 103 make five, the most the client accepts; the sixth is what fails in
// the /continue case above. They are sent together with the final answer in one piece, so the
// client has to separate several answers that may arrive in a single read.
TEST(Client, AFewInterimAnswersPrecedeTheResponse) {
  HTTPFixture server;
  server.Enqueue(Answer{.raw = [](const auto& send) {
    std::string out;
    for (int i = 0; i < 4; ++i) out += "HTTP/1.1 100 Continue\r\n\r\n";
    out += "HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n";
    out += "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    send(out);
  }});
  auto r = get(mustClient(), server.URL("/"));
  ASSERT_TRUE(r) << message(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "ok");
}

// Covers three moments for a context to end: while waiting for the answer, in the middle of the
// body, and before the request starts. The stall limit is off so that nothing except the context
// can end the calls.
TEST(Client, CancelledContextAbortsPromptly) {
  HTTPFixture server;
  Answer midBody = Answer::Text(200, "0123456789");
  midBody.stall_after = 2;
  server.Handle("", "/silent", [](const auto&) { return Answer::NoAnswer(); });
  server.Handle("", "/mid", [&](const auto&) { return midBody; });
  auto c = mustClient({.stall_timeout = 0s});
  std::string addr = server.Address();

  {
    auto [ctx, cancel] = Context::Background().WithCancel();
    std::thread t([&, cancel = cancel] {
      // Cancelling only after the server has seen the request makes sure that the client is
      // already waiting for the answer. An earlier cancel would produce the shorter message
      // checked in the last block.
      server.WaitForRequests(1);
      std::this_thread::sleep_for(50ms);
      cancel();
    });
    auto start = std::chrono::steady_clock::now();
    auto r = c.Do(ctx, Request{.url = server.URL("/silent")});
    // The thread is joined before any ASSERT, since a failed ASSERT returns from the test and
    // destroying a thread that is still joinable terminates the program.
    t.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "GET " + server.URL("/silent") + ": reading the response from " +
                                       addr + ": context canceled");
    EXPECT_TRUE(r.error().Is(base::ErrCanceled));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  }
  {
    auto [ctx, cancel] = Context::Background().WithTimeout(150ms);
    // The header arrives in time, so Stream succeeds and the deadline strikes while the body is
    // read. The context thus still governs the stream after Stream has returned, and the error
    // carries the status 200 already received.
    auto s = c.Stream(ctx, Request{.url = server.URL("/mid")});
    ASSERT_TRUE(s) << s.error().message();
    auto body = (*s)->ReadAll(0);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().message(), "GET " + server.URL("/mid") +
                                          ": reading the response body from " + addr +
                                          ": context deadline exceeded");
    EXPECT_TRUE(body.error().Is(base::ErrDeadlineExceeded));
    EXPECT_EQ(statusOf(body.error()), 200);
    cancel();
  }
  {
    auto [ctx, cancel] = Context::Background().WithCancel();
    cancel();
    auto r = c.Do(ctx, Request{.url = server.URL("/silent")});
    // The message names no step such as connecting or reading, because a context that has already
    // ended stops the request before any of them.
    EXPECT_EQ(message(r), "GET " + server.URL("/silent") + ": context canceled");
  }
}

// Tracks which request uses which connection: /a, /b and /bye share the first, /c and /long use
// the second, and /d needs a third. A connection is given up when the server announces its close
// or when a body is left unread.
TEST(Client, KeepsConnectionsAlive) {
  HTTPFixture server;
  server.Handle("", "/", [](const auto& req) { return Answer::Text(200, req.path); });
  server.Handle("", "/bye", [](const auto&) {
    Answer a = Answer::Text(200, "bye");
    a.close = true;
    return a;
  });
  server.Handle("", "/long",
                [](const auto&) { return Answer::Text(200, std::string(1 << 20, 'x')); });
  auto c = mustClient();
  ASSERT_TRUE(get(c, server.URL("/a")));
  ASSERT_TRUE(get(c, server.URL("/b")));
  EXPECT_EQ(server.Connections(), 1);
  ASSERT_TRUE(get(c, server.URL("/bye")));  // the server closes this one
  ASSERT_TRUE(get(c, server.URL("/c")));
  EXPECT_EQ(server.Connections(), 2);
  {
    // A stream dropped before the end of its body takes its connection with it.
    auto s = c.Stream(Context::Background(), Request{.url = server.URL("/long")});
    ASSERT_TRUE(s);
  }
  ASSERT_TRUE(get(c, server.URL("/d")));
  EXPECT_EQ(server.Connections(), 3);
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 6u);
  // Index 1 is /b, still on the first connection; index 3 is /c, the first request after the
  // server closed that one.
  EXPECT_EQ(reqs[1].connection, 1);
  EXPECT_EQ(reqs[3].connection, 2);
}

// The queue is used in order. The first GET takes "one" and leaves a kept connection. The second
// GET meets the hang-up there, is sent again on a new connection and gets "two". The POST then
// meets the last hang-up on that second connection and fails.
TEST(Client, RetriesAnIdempotentRequestOnAConnectionTheServerDropped) {
  HTTPFixture server;
  Answer hangUp;
  hangUp.hang_up = true;
  server.Enqueue(Answer::Text(200, "one"));
  server.Enqueue(hangUp);
  server.Enqueue(Answer::Text(200, "two"));
  server.Enqueue(hangUp);
  auto c = mustClient();
  ASSERT_TRUE(get(c, server.URL("/")));
  auto r = get(c, server.URL("/"));
  ASSERT_TRUE(r) << message(r);
  EXPECT_EQ(r->body, "two");
  EXPECT_EQ(server.Connections(), 2);
  // A POST may have done its work: it is not sent again.
  Request p;
  p.method = "POST";
  p.url = server.URL("/");
  p.body = "x";
  auto post = c.Do(Context::Background(), p);
  EXPECT_EQ(message(post), "POST " + server.URL("/") + ": reading the response from " +
                               server.Address() +
                               ": connection closed before the response arrived");
  // One request for the first GET, two for the second with its retry, and one for the POST. A
  // repeated POST would make it five.
  EXPECT_EQ(server.RequestCount(), 4u);
}

// Eight threads send ten requests each through one client with no locking of their own. Each reply
// must echo the path its thread asked for, so answers handed to the wrong thread lower the count.
// The limit of 16 connections for 80 requests shows that connections are reused under load too.
TEST(Client, ManyThreadsShareOneClient) {
  HTTPFixture server;
  server.Handle("", "/", [](const auto& req) { return Answer::Text(200, req.path); });
  auto c = mustClient();
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop changes t while the threads run;
    // everything else is shared by reference and outlives them, as they are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        std::string path = "/" + std::to_string(t) + "/" + std::to_string(i);
        auto r = get(c, server.URL(path));
        if (r && r->body == path) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, 80);
  EXPECT_LE(server.Connections(), 16);
}

// With a socket path set, the host in the address only fills the Host header: "docker" is not
// looked up. Connections are kept alive as over TCP, and connection errors name the socket path in
// place of an address.
TEST(Client, UnixSocket) {
  HTTPFixture server({.unix_socket = true});
  server.Handle("GET", "/v1.41/_ping", [](const auto&) { return Answer::Text(200, "OK"); });
  auto c = mustClient({.unix_socket = server.SocketPath()});
  for (int i = 0; i < 2; ++i) {
    auto r = get(c, "http://docker/v1.41/_ping");
    ASSERT_TRUE(r) << message(r);
    EXPECT_EQ(r->body, "OK");
  }
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(reqs[0].unix_socket);
  EXPECT_EQ(reqs[0].Header("Host"), "docker");
  EXPECT_EQ(server.Connections(), 1);

  testutil::TempDir dir;
  auto missing = get(mustClient({.unix_socket = dir / "docker.sock"}), "http://docker/_ping");
  EXPECT_EQ(message(missing), "GET http://docker/_ping: connecting to " +
                                  (dir / "docker.sock").string() + ": No such file or directory");

  // A path longer than a socket address holds is an error, as any other bad address is.
  for (size_t length : {108, 200}) {
    // On Linux a socket address has 108 bytes for the path, including the closing null byte, so a
    // path of 108 characters is the shortest that doesn't fit.
    SCOPED_TRACE(length);
    std::string path = (dir / "").string();
    // Pads the name so that the whole path has exactly the wanted length. The temporary
    // directory's own path must be shorter than 108 characters for the subtraction to work.
    path += std::string(length - path.size(), 's');
    auto tooLong = get(mustClient({.unix_socket = path}), "http://docker/_ping");
    EXPECT_EQ(message(tooLong),
              "GET http://docker/_ping: connecting to " + path + ": File name too long");
  }
}

// An IP address is refused when connecting, with the default port filled in (80 for the first
// case), and a host name is refused before it is looked up. The proxy variables are ignored
// because a proxy would otherwise be the address reached.
TEST(Client, LoopbackGuardRefusesOtherAddressesBeforeAnyPacket) {
  auto c = mustClient({.use_proxy_env = false});
  const std::string refusal = "only loopback addresses may be reached while ZARNU_LOOPBACK_ONLY=1";
  struct Case {
    std::string url, want;
  };
  const Case cases[] = {
      {"http://10.255.255.1/",
       "GET http://10.255.255.1/: connecting to 10.255.255.1:80: " + refusal},
      {"https://example.com/x?key=secret",
       "GET https://example.com/x: looking up example.com: " + refusal},
      {"http://[2001:db8::1]:8080/",
       "GET http://[2001:db8::1]:8080/: connecting to [2001:db8::1]:8080: " + refusal},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.url);
    auto start = std::chrono::steady_clock::now();
    auto r = get(c, tc.url);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), tc.want);
    EXPECT_TRUE(r.error().Is(ErrNotLoopback));
    // A refusal within a second shows that the check made the decision and not a network timeout
    // to an address that doesn't answer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  }
  HTTPFixture server;
  auto local = get(c, "http://localhost:" + std::to_string(server.Port()) + "/");
  ASSERT_TRUE(local) << message(local);
  // A 404 from the fixture shows that localhost still gets through the guard with the same client.
  EXPECT_EQ(local->status, 404);
}

TEST(Client, HTTPThroughAProxyUsesTheAbsoluteForm) {
  HTTPFixture proxy;
  proxy.Handle("", "/", [](const auto&) { return Answer::Text(200, "via proxy"); });
  std::string withUser = "http://user:pw@" + proxy.Address();
  auto env = proxyEnv(nullptr, nullptr, nullptr);
  // Has to come after env, which clears this same variable. The lower-case name is used here, so
  // the test also shows that the client reads that spelling.
  testutil::ScopedEnv lower("http_proxy", withUser.c_str());
  auto c = mustClient();
  // Neither target is a loopback address, yet both requests succeed: the client connects only to
  // the proxy, and the guard looks at the address that is really connected to.
  auto r = get(c, "http://10.255.255.1:8080/x?y=1");
  ASSERT_TRUE(r) << message(r);
  EXPECT_EQ(r->body, "via proxy");
  ASSERT_TRUE(get(c, "http://api.example.com/z"));
  auto reqs = proxy.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // A proxy needs the full address in the request line to know where to forward to. The Host
  // header still names the target, and the user and password from the proxy's address travel in a
  // header of their own.
  EXPECT_EQ(reqs[0].target, "http://10.255.255.1:8080/x?y=1");
  EXPECT_EQ(reqs[0].path, "/x");
  EXPECT_EQ(reqs[0].Header("Host"), "10.255.255.1:8080");
  EXPECT_EQ(reqs[0].Header("Proxy-Authorization"), "Basic dXNlcjpwdw==");
  EXPECT_EQ(reqs[1].target, "http://api.example.com/z");
  EXPECT_EQ(proxy.Connections(), 1);  // one proxy connection serves every host
}

// Shows which targets bypass the proxy: an exact address from the list, a name ending in
// .internal, and a loopback address that isn't listed at all. For the first two the loopback
// guard's refusal is the evidence, since a request through the proxy would have been answered.
TEST(Client, NoProxyAndLoopbackGoDirectly) {
  HTTPFixture proxy, backend;
  auto env = proxyEnv(proxy.URL().c_str(), proxy.URL().c_str(), "10.255.255.1,.internal");
  auto c = mustClient();
  EXPECT_EQ(message(get(c, "http://10.255.255.1/")),
            "GET http://10.255.255.1/: connecting to 10.255.255.1:80: only loopback addresses "
            "may be reached while ZARNU_LOOPBACK_ONLY=1");
  EXPECT_EQ(message(get(c, "http://db.internal/")),
            "GET http://db.internal/: looking up db.internal: only loopback addresses may be "
            "reached while ZARNU_LOOPBACK_ONLY=1");
  ASSERT_TRUE(get(c, backend.URL("/direct")));
  EXPECT_EQ(backend.RequestCount(), 1u);
  EXPECT_EQ(proxy.RequestCount(), 0u);
}

// The name secure.test is passed to the proxy and not looked up by the client. TLS then runs
// through the tunnel to the backend itself, which is why the certificate is checked against
// secure.test and the backend sees that server name, while the proxy sees nothing but the CONNECT.
TEST(Client, HTTPSThroughAProxyTunnels) {
  HTTPFixture backend({.tls = true, .tls_names = {"secure.test"}});
  backend.Handle("GET", "/inner", [](const auto&) { return Answer::Text(200, "tunnelled"); });
  HTTPFixture proxy;
  proxy.Handle("CONNECT", "", [&](const auto&) {
    Answer a;
    a.tunnel_to = backend.Address();
    return a;
  });
  auto env = proxyEnv(nullptr, proxy.Address().c_str(), nullptr);
  auto c = mustClient({.user_agent = "zarnu-test", .tls = {.ca_file = backend.CAFile()}});
  std::string url = "https://secure.test:" + std::to_string(backend.Port()) + "/inner";
  for (int i = 0; i < 2; ++i) {
    auto r = get(c, url);
    ASSERT_TRUE(r) << message(r);
    EXPECT_EQ(r->body, "tunnelled");
  }
  auto seen = proxy.Requests();
  ASSERT_EQ(seen.size(), 1u);  // the tunnel is kept alive for the second request
  EXPECT_EQ(seen[0].method, "CONNECT");
  EXPECT_EQ(seen[0].target, "secure.test:" + std::to_string(backend.Port()));
  EXPECT_EQ(seen[0].Header("User-Agent"), "zarnu-test");
  auto inner = backend.Requests();
  ASSERT_EQ(inner.size(), 2u);
  EXPECT_EQ(inner[0].tls_server_name, "secure.test");
  EXPECT_EQ(inner[0].target, "/inner");

  // Registering the same method and prefix again takes the place of the tunnelling handler. The
  // new client has no tunnel left to reuse, so it must ask the proxy again.
  proxy.Handle("CONNECT", "", [](const auto&) { return Answer::Text(407, "who are you?"); });
  auto refused = get(mustClient(), "https://other.test/");
  ASSERT_FALSE(refused);
  // The message names the proxy, the target with the default port 443 filled in, and the proxy's
  // status line, but not the body of its answer. The status detail comes from the proxy, as
  // other.test was not reached.
  EXPECT_EQ(refused.error().message(), "GET https://other.test/: proxy http://" + proxy.Address() +
                                           " refused the tunnel to other.test:443: 407 Proxy "
                                           "Authentication Required");
  EXPECT_EQ(statusOf(refused.error()), 407);
}

TEST(Client, ProxyAddressesAreGuardedAndChecked) {
  {
    // The guard applies to the proxy's own address too, and the message says "connecting to proxy"
    // to tell this from a refused target. The block ends this setting before the next one is made.
    auto env = proxyEnv("http://10.255.255.2:3128", nullptr, nullptr);
    EXPECT_EQ(message(get(mustClient(), "http://api.example.com/")),
              "GET http://api.example.com/: connecting to proxy 10.255.255.2:3128: only loopback "
              "addresses may be reached while ZARNU_LOOPBACK_ONLY=1");
  }
  {
    // The address is a loopback one, so the guard has nothing against it; the scheme alone makes
    // the client refuse this proxy.
    auto env = proxyEnv("socks5://127.0.0.1:1080", nullptr, nullptr);
    EXPECT_EQ(message(get(mustClient(), "http://api.example.com/")),
              R"(GET http://api.example.com/: proxy "socks5://127.0.0.1:1080": only http:// )"
              "proxies are supported");
  }
}

// Checks the fixture itself, since the tests above rely on its routing. The order of the cases
// matters: the queued answer is used up by the first request even though a route matches, and the
// same request then reaches its handler.
TEST(HTTPFixture, RoutesByLongestPrefixThenMethod) {
  HTTPFixture server;
  server.Handle("", "/api", [](const auto&) { return Answer::Text(200, "any api"); });
  server.Handle("GET", "/api", [](const auto&) { return Answer::Text(200, "get api"); });
  server.Handle("", "/api/v2", [](const auto&) { return Answer::Text(200, "v2"); });
  server.Enqueue(Answer::Text(503, "canned"));
  auto c = mustClient();
  struct Case {
    std::string method, path, want;
  };
  const Case cases[] = {
      {"GET", "/api/x", "canned"}, {"GET", "/api/x", "get api"},     {"POST", "/api/x", "any api"},
      {"GET", "/api/v2/y", "v2"},  {"GET", "/other", "not found\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.path);
    Request r;
    r.method = tc.method;
    r.url = server.URL(tc.path);
    auto got = c.Do(Context::Background(), r);
    ASSERT_TRUE(got) << message(got);
    EXPECT_EQ(got->body, tc.want);
  }
}

// Add keeps repeated fields in order, and Get returns the first of them. Set replaces all fields
// of that name with one, whatever spelling they were added under, so after the deletion a single
// field remains.
TEST(Headers, NamesCompareWithoutCase) {
  Headers h;
  h.Add("Set-Cookie", "a=1");
  h.Add("set-cookie", "b=2");
  h.Add("X-One", "1");
  EXPECT_EQ(h.Get("SET-COOKIE"), "a=1");
  EXPECT_EQ(h.Values("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  h.Set("SET-cookie", "c=3");
  EXPECT_EQ(h.Values("set-cookie"), (std::vector<std::string>{"c=3"}));
  h.Del("x-one");
  EXPECT_FALSE(h.Has("X-One"));
  EXPECT_EQ(h.All().size(), 1u);
}

// A space becomes %20 and not a plus sign, so a real plus has to be written as %2B. The slash is
// escaped too, the é gives its two UTF-8 bytes as %C3%A9, and the tilde stays as it is. The pairs
// keep the order they were given in.
TEST(Query, EncodesInOrder) {
  EXPECT_EQ(EncodeQuery({{"a", "1"}, {"b", "two words"}, {"c", "x&y=z/é~"}}),
            "a=1&b=two%20words&c=x%26y%3Dz%2F%C3%A9~");
  EXPECT_EQ(Escape("a b+c"), "a%20b%2Bc");
}

}  // namespace
}  // namespace zarnu::http
