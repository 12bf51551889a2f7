// A stand-in for Cloudflare's API, version 4, on a local HTTP fixture (TEST_DEPS
// cloudflare_fixture). It speaks the API's envelope ({"success", "errors", "messages",
// "result"}), keeps API tokens, zones and DNS records, and what a mail gateway is made of: D1
// databases (the SQL run on each), R2 buckets, Worker scripts (the last upload's parts and
// metadata) with their Workers address, the account's Workers subdomain, Email Routing (on or
// off, its rules and the catch-all) and Email Sending subdomains with their DNS records. It
// checks each request as the API reads it: the bearer token, the raw query of every listing,
// and the body of every change. While it lives, ZARNU_CLOUDFLARE_API_URL points at it.
//
// What the API would refuse gets the API's failure envelope. What the tool must never send
// (unknown query parameters, members Cloudflare does not take, a body that is not JSON) is
// refused too and noted in Problems(), which a test expects to be empty.
//
// Listings page as the API does: each takes page (from 1) and per_page within the API's range
// and answers that page with result_info {page, per_page, count, total_count} (and total_pages,
// but for D1 and Email Routing rules). Without per_page a page holds the API's default (zones,
// Email Sending subdomains and routing rules 20, DNS records 100, D1 databases 1000), or
// SetPageSize's.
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

  // ---- a mail gateway's resources, by account or zone ID

  struct D1Database {
    std::string uuid, name;
    std::vector<std::string> queries;  // the SQL of every query, in order
  };
  // A D1 listing filters by name loosely: it lists every database whose name holds the filter.
  std::string AddD1(const std::string& account, std::string name);  // its UUID
  std::vector<D1Database> D1(const std::string& account) const;

  struct Bucket {
    std::string name;
    int objects = 0;  // a bucket that holds objects cannot be deleted
  };
  void AddBucket(const std::string& account, Bucket bucket);
  std::vector<Bucket> Buckets(const std::string& account) const;

  struct ScriptPart {
    std::string name, filename, content_type, content;
  };
  struct Script {
    std::string metadata;           // the metadata part as sent (its settings show its bindings)
    std::vector<ScriptPart> parts;  // every part of the last upload, in order
    bool subdomain = false;         // its Workers address is on
    int uploads = 0;
  };
  void AddScript(const std::string& account, const std::string& name);
  std::optional<Script> Worker(const std::string& account, const std::string& name) const;
  // The account's Workers subdomain; without one, reading it fails as the API does.
  void SetWorkersSubdomain(const std::string& account, std::string name);

  struct Matcher {
    std::string type, field, value;
    friend bool operator==(const Matcher&, const Matcher&) = default;
  };
  struct Action {
    std::string type;
    std::vector<std::string> values;
    friend bool operator==(const Action&, const Action&) = default;
  };
  struct RoutingRule {
    std::string id;  // filled in by the fixture
    std::string name;
    std::vector<Matcher> matchers;
    std::vector<Action> actions;
    bool enabled = true;
    friend bool operator==(const RoutingRule&, const RoutingRule&) = default;
  };
  void AddRoutingRule(const std::string& zone_id, RoutingRule rule);
  // A listing answers the page asked for (page, from 1; the first without it) of per_page
  // rules (5 to 50).
  std::vector<RoutingRule> RoutingRules(const std::string& zone_id) const;
  // The catch-all starts as drop, disabled, with no name.
  void SetCatchAll(const std::string& zone_id, RoutingRule rule);
  RoutingRule CatchAll(const std::string& zone_id) const;
  // Whether Email Routing is on; turning it on when it is on fails with "already enabled".
  bool RoutingOn(const std::string& zone_id) const;
  void SetRoutingOn(const std::string& zone_id);

  struct SendingSubdomain {
    std::string name, tag;
  };
  // Each subdomain gets three DNS records to publish: TXT <name>, MX cf-bounce.<name> (priority
  // 10.0) and TXT cf-bounce._domainkey.<name>, numbers written with a fraction as the API does.
  void AddSendingSubdomain(const std::string& zone_id, SendingSubdomain subdomain);
  std::vector<SendingSubdomain> SendingSubdomains(const std::string& zone_id) const;

  // Answers every request of method whose path below the base address starts with prefix
  // ("zones/z1/dns_records") with this failure, after the token check.
  void Fail(std::string method, std::string prefix, int status, int64_t code, std::string message);
  // Answers the next such request with r, once, after the token check and before any Fail: an
  // answer of a bad day (a 429 with Retry-After, an envelope whose result is not what the API
  // documents). Several wait in the order given.
  void Answer(std::string method, std::string prefix, HTTPFixture::Response r);
  // The envelope of a success with result (JSON text) as its result.
  static std::string Envelope(const std::string& result);
  // The per_page of a listing that asks for none, for every listing (0: each API's own default).
  void SetPageSize(int per_page);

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
