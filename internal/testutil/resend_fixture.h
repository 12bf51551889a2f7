// A stand-in for Resend's REST API (TEST_DEPS resend_fixture): a TLS server whose certificate
// names api.resend.com, reached the way the client reaches the real one, through HTTPS_PROXY at a
// loopback proxy that relays CONNECT. While it lives, HTTPS_PROXY points at that proxy and
// SSL_CERT_FILE at a bundle of the test CAs (Trust adds more), so that other https names can be
// relayed to servers of the test too (Route).
//
// It keeps domains and webhooks and checks each request as Resend does: 401 without a bearer
// key, 403 for a key it does not know or a request without User-Agent; a body whose members are
// not exactly those Resend takes is refused with 422 and noted in Problems(), as is a request
// without Content-Type "application/json", and a domain added twice is refused. Lists page as
// Resend's do: limit (1 to 100; 20 without it) elements after the id given as after (or before
// the one given as before), with has_more.
//
//   testutil::ResendFixture resend("re_key");
//   resend.AddDomain({.name = "acme.test", .status = "verified"});
//   ... resend::New(secrets::Secret("re_key")).EnsureDomain(ctx, "acme.test", "us-east-1") ...
//   EXPECT_THAT(resend.Problems(), IsEmpty());
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/testutil/http_fixture.h"
#include "internal/testutil/testutil.h"

namespace zarnu::testutil {

class ResendFixture {
 public:
  struct Domain {
    std::string id;  // made by the fixture when empty
    std::string name;
    std::string status = "not_started";
    std::string region = "us-east-1";
    std::string sending = "enabled";
    std::string receiving = "disabled";
    // Each a record object as Resend lists it ({"record","name","type","ttl","status","value"
    // and for MX "priority"}); AddDomain and a creation give one MX and one TXT when empty.
    std::vector<std::string> records;
  };
  struct Webhook {
    std::string id;
    std::string endpoint;
    std::string signing_secret;
  };

  explicit ResendFixture(std::string key);
  ResendFixture(const ResendFixture&) = delete;
  ResendFixture& operator=(const ResendFixture&) = delete;
  ~ResendFixture();

  // Another key the API takes.
  void AddKey(std::string key);
  // Returns the domain's id.
  std::string AddDomain(Domain d);
  std::string AddWebhook(std::string endpoint);
  // A verification request makes the domain "verified" when true (the default), else leaves it
  // "pending".
  void VerifySucceeds(bool yes);
  // The next answers of the paths that start with prefix, in order, before the state is asked.
  void Fail(std::string method, std::string prefix, HTTPFixture::Response r);

  std::vector<Domain> Domains();
  std::vector<Webhook> Webhooks();
  // What broke Resend's rules; a test expects it empty.
  std::vector<std::string> Problems();
  // Every request that reached the API (the proxy's CONNECTs are not counted).
  std::vector<HTTPFixture::Request> Requests() { return api_.Requests(); }

  // Relays CONNECT host:443 to address ("127.0.0.1:port") as well.
  void Route(std::string host, std::string address);
  // Adds a CA file to the SSL_CERT_FILE bundle.
  void Trust(const std::filesystem::path& ca_file);
  // "http://127.0.0.1:PORT", the proxy.
  std::string ProxyURL() const { return proxy_.URL(); }
  // The CA bundle that SSL_CERT_FILE names.
  const std::filesystem::path& Bundle() const { return bundle_; }

 private:
  HTTPFixture::Response serve(const HTTPFixture::Request& r);
  HTTPFixture::Response tunnel(const HTTPFixture::Request& r);
  std::string domainJSON(const Domain& d) const;
  void writeBundle();

  HTTPFixture api_;
  HTTPFixture proxy_;
  TempDir dir_;
  std::filesystem::path bundle_;
  std::vector<std::filesystem::path> cas_;
  std::unique_ptr<ScopedEnv> proxy_env_, ca_env_;

  std::mutex mu_;
  std::vector<std::string> keys_;
  std::vector<Domain> domains_;
  std::vector<Webhook> webhooks_;
  std::map<std::string, std::string> routes_;
  std::vector<std::tuple<std::string, std::string, HTTPFixture::Response>> failures_;
  std::vector<std::string> problems_;
  bool verify_succeeds_ = true;
  int next_id_ = 0;
};

}  // namespace zarnu::testutil
