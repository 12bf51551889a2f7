// A stand-in for Cloudflare's API, version 4, on a local HTTP fixture (TEST_DEPS
// cloudflare_fixture). It speaks the API's envelope ({"success", "errors", "messages",
// "result"}), keeps API tokens, zones and DNS records, and checks each request as the API reads
// it: the bearer token, the raw query of every listing, and the JSON body of every new record.
// While it lives, ZARNU_CLOUDFLARE_API_URL points at it.
//
// What the API would refuse gets the API's failure envelope. What the tool must never send
// (paging or unknown query parameters, members Cloudflare does not take, a body that is not
// JSON) is refused too and noted in Problems(), which a test expects to be empty.
//
//   testutil::CloudflareFixture cf;
//   cf.AddToken("t0k3n");
//   cf.AddZone({"z1", "acme.test", "acc1"});
//   ... cloudflare::New(ctx, secrets::Secret("t0k3n")) ...
//   EXPECT_THAT(cf.Problems(), IsEmpty());
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/testutil/http_fixture.h"

namespace zarnu::testutil {

class CloudflareFixture {
 public:
  struct Zone {
    std::string id, name, account_id;
  };
  struct DNSRecord {
    std::string type, name, content;
    int64_t priority = 0;
    int64_t ttl = 1;
    // For a record the tool created: the request body exactly as sent.
    std::string sent;
    std::string id;  // filled in by the fixture
  };

  CloudflareFixture();
  CloudflareFixture(const CloudflareFixture&) = delete;
  CloudflareFixture& operator=(const CloudflareFixture&) = delete;
  // Stops the server and restores ZARNU_CLOUDFLARE_API_URL.
  ~CloudflareFixture();

  // "http://127.0.0.1:PORT/client/v4".
  std::string BaseURL() const;

  // A token the API knows, with the status its verification reports ("active", "disabled",
  // "expired"). Only an active token may call anything but the verification.
  void AddToken(std::string token, std::string status = "active");
  void AddZone(Zone zone);
  // A zone listing for the name N lists every zone whose name ends with N (a filter that
  // matches loosely), in the order added.
  void SetLooseZoneFilter(bool loose);
  void AddRecord(const std::string& zone_id, DNSRecord record);
  // The zone's records, in the order added or created.
  std::vector<DNSRecord> Records(const std::string& zone_id) const;

  // Answers every request of method whose path below the base address starts with prefix
  // ("zones/z1/dns_records") with this failure, after the token check.
  void Fail(std::string method, std::string prefix, int status, int64_t code, std::string message);

  // Requests the tool must not send, one line each (never showing a token).
  std::vector<std::string> Problems() const;

  HTTPFixture& server() { return server_; }
  std::vector<HTTPFixture::Request> Requests() const { return server_.Requests(); }

  struct State;

 private:
  HTTPFixture server_;
  std::unique_ptr<State> state_;
  std::optional<std::string> savedURL_;
};

}  // namespace zarnu::testutil
