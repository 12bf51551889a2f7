/*
 * Checks how the Cloudflare client qualifies names, prints records, finds a zone for a domain and
 * adds missing DNS records, all against CloudflareFixture in place of the real API. A test first
 * registers a token, zones, records and failures with the fixture, then calls the client, then
 * compares results, error texts and the recorded requests. New sends a token check of its own, so
 * the first recorded request is always that one and the calls under test follow it. Tests on
 * DNSTest share its ready client, while the table tests for Zone and EnsureRecord build a new
 * fixture and client for each case.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/cloudflare/cloudflare.h"
#include "internal/testutil/cloudflare_fixture.h"

namespace zarnu::cloudflare {
namespace {

using ::testing::IsEmpty;
using testutil::CloudflareFixture;
using testutil::HTTPFixture;
using Json = nlohmann::json;

// The same value has to be registered with the fixture and given to New, because New succeeds only
// if its token check does.
constexpr const char* kDNSToken = "cf-test-token-dns";

// The result is in lower case without a trailing dot. A name that is the zone, or ends in a dot
// and the zone, is kept; to others the zone is appended. So "notacme.test" becomes
// "notacme.test.acme.test", as the match must begin at a label boundary. A trailing dot does not
// make a name absolute: "mail." still becomes "mail.acme.test".
TEST(Fqdn, MakesTheNameFullyQualifiedInTheZone) {
  struct Case {
    std::string name, want;
  } cases[] = {
      {"", "acme.test"},
      {"@", "acme.test"},
      {"@.", "acme.test"},
      {"Mail", "mail.acme.test"},
      {"_DMARC.Mail", "_dmarc.mail.acme.test"},
      {"mail.acme.test.", "mail.acme.test"},
      {"Mail.Acme.Test", "mail.acme.test"},
      {"acme.test", "acme.test"},
      {"acme.test.", "acme.test"},
      {"notacme.test", "notacme.test.acme.test"},
      {"mail.other.test", "mail.other.test.acme.test"},
      {"mail.", "mail.acme.test"},
  };
  for (const auto& c : cases) {
    // The cases share one expectation, so the trace is what tells which input failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fqdn(c.name, "acme.test"), c.want);
  }
}

// The type fills five columns and a space follows, so "A" has five spaces behind it, while the six
// letters of "DNSKEY" are not cut. The name is printed without lower-casing or qualifying. The
// priority appears for the type "MX" only in upper case: "mx" with priority 10 prints no 10.
TEST(RecordString, PadsTheTypeAndShowsTheNameAsGiven) {
  struct Case {
    Record record;
    std::string want;
  } cases[] = {
      {{"A", "App", "203.0.113.7"}, "A     App → 203.0.113.7"},
      {{"CNAME", "www", "app.acme.test"}, "CNAME www → app.acme.test"},
      {{"TXT", "_dmarc", "v=DMARC1; p=none"}, "TXT   _dmarc → v=DMARC1; p=none"},
      {{"MX", "@", "mx.acme.test", 10}, "MX    @ → 10 mx.acme.test"},
      {{"mx", "", "mx.acme.test", 10}, "mx     → mx.acme.test"},
      {{"DNSKEY", "k", "v"}, "DNSKEY k → v"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.record.String(), c.want);
  }
}

class DNSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The token must be known before New runs, since New checks it at once.
    cf_.AddToken(kDNSToken);
    auto c = New(Context::Background(), secrets::Secret(kDNSToken));
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test uses an empty
    // client_.
    ASSERT_TRUE(c.ok()) << c.error().message();
    client_.emplace(std::move(*c));
  }
  // Runs after every test on this class, so a problem the fixture noted fails a test whose own
  // expectations all held.
  void TearDown() override { EXPECT_THAT(cf_.Problems(), IsEmpty()); }

  // The requests after the token check.
  std::vector<HTTPFixture::Request> calls() {
    auto reqs = cf_.Requests();
    // Erasing from an empty vector would be undefined; a SetUp that succeeded has left at least
    // the token check here.
    reqs.erase(reqs.begin());
    return reqs;
  }

  CloudflareFixture cf_;
  // Optional because the client can be made only in SetUp, once cf_ has the token. Declared after
  // cf_, it is destroyed before it.
  std::optional<Client> client_;
};

// The domain is trimmed, lower-cased and freed of its trailing dot. Then it is asked for whole,
// and after each miss without its leftmost label, down to two labels. "a.b.acme.test" gives three
// queries and none for "test"; "Localhost." has one label, so nothing is asked even though a zone
// of that name exists.
TEST(Zone, TriesTheLongestNameFirstAndNeverALoneLabel) {
  struct Case {
    std::string name, domain;
    std::vector<CloudflareFixture::Zone> zones;
    // With true the listing may also return zones whose names merely resemble the one asked for,
    // such as notacme.test for acme.test, so the client has to compare the names itself.
    bool loose;
    std::vector<std::string> queries;  // the zone listings, in order
    ZoneInfo want;
    // Empty when the lookup should succeed; otherwise want is not looked at.
    std::string error;
  } cases[] = {
      {"apex",
       " Acme.Test. ",
       {{"z1", "acme.test", "acc1"}},
       false,
       {"name=acme.test"},
       {"z1", "acme.test", "acc1"},
       ""},
      {"four labels, zone under a two-label suffix",
       "Mail.Acme.Co.Test",
       {{"z1", "co.test", "acc0"}, {"z2", "acme.co.test", "acc2"}},
       false,
       {"name=mail.acme.co.test", "name=acme.co.test"},
       {"z2", "acme.co.test", "acc2"},
       ""},
      {"nothing found",
       "a.b.acme.test",
       {{"z9", "other.test", "acc9"}},
       false,
       {"name=a.b.acme.test", "name=b.acme.test", "name=acme.test"},
       {},
       "no zone for a.b.acme.test is on this Cloudflare account"},
      {"one label",
       "Localhost.",
       {{"z1", "localhost", "acc1"}},
       false,
       {},
       {},
       "no zone for localhost is on this Cloudflare account"},
      {"a loose match is skipped",
       "acme.test",
       {{"z0", "notacme.test", "acc0"}, {"z1", "acme.test", "acc1"}},
       true,
       {"name=acme.test"},
       {"z1", "acme.test", "acc1"},
       ""},
      {"only loose matches",
       "mail.acme.test",
       {{"z0", "xmail.acme.test", "acc0"}, {"z1", "xacme.test", "acc1"}},
       true,
       {"name=mail.acme.test", "name=acme.test"},
       {},
       "no zone for mail.acme.test is on this Cloudflare account"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case keeps zones and recorded requests of earlier cases out of the
    // counts below.
    CloudflareFixture cf;
    cf.AddToken(kDNSToken);
    for (const auto& z : c.zones) cf.AddZone(z);
    cf.SetLooseZoneFilter(c.loose);
    auto client = New(Context::Background(), secrets::Secret(kDNSToken));
    ASSERT_TRUE(client.ok()) << client.error().message();

    auto r = client->Zone(Context::Background(), c.domain);
    std::vector<std::string> queries;
    for (const auto& req : cf.Requests()) {
      // The path filter leaves out the token check, which is not a zone listing.
      if (req.path == "/client/v4/zones") queries.push_back(req.query);
    }
    EXPECT_EQ(queries, c.queries);
    // The 1 is the token check. The total also catches requests to other paths, which the filter
    // above would hide.
    EXPECT_EQ(cf.Requests().size(), 1 + c.queries.size());
    EXPECT_THAT(cf.Problems(), IsEmpty());
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->ID, c.want.ID);
    EXPECT_EQ(r->Name, c.want.Name);
    EXPECT_EQ(r->AccountID, c.want.AccountID);
  }
}

// "mail.acme.test" has a second candidate, acme.test, which is a zone here. The error must still
// end the search: going on could answer with a shorter zone although the longer name was never
// settled.
TEST_F(DNSTest, ZoneReportsAFailedListing) {
  cf_.AddZone({"z1", "acme.test", "acc1"});
  cf_.Fail("GET", "zones", 500, 10001, "Internal error");
  auto r = client_->Zone(Context::Background(), "mail.acme.test");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "listing Cloudflare zones: GET " + cf_.BaseURL() +
                                     "/zones: HTTP 500: Internal error (10001)");
  // The added "listing Cloudflare zones" text must not lose the APIError inside, which callers
  // look up for its status. The assertion guards the dereference that follows.
  ASSERT_NE(r.error().Find<APIError>(), nullptr);
  EXPECT_EQ(r.error().Find<APIError>()->Status, 500);
  EXPECT_EQ(calls().size(), 1u) << "the search ends at the first failed listing";
}

TEST_F(DNSTest, ZoneAndRecordAreFoundOnALaterPage) {
  // With one entry to a page, and the loose filter letting xacme.test match too, both the wanted
  // zone and the wanted record land on page two.
  cf_.SetPageSize(1);
  cf_.SetLooseZoneFilter(true);
  cf_.AddZone({"z0", "xacme.test", "acc0"});
  cf_.AddZone({"z1", "acme.test", "acc1"});
  cf_.AddRecord("z1", {"TXT", "acme.test", "google-site-verification=abc"});
  cf_.AddRecord("z1", {"TXT", "acme.test", "v=spf1 -all"});

  auto zone = client_->Zone(Context::Background(), "acme.test");
  ASSERT_TRUE(zone.ok()) << zone.error().message();
  EXPECT_EQ(zone->ID, "z1");
  auto created = client_->EnsureRecord(Context::Background(), *zone, {"TXT", "@", "v=spf1 -all"});
  ASSERT_TRUE(created.ok()) << created.error().message();
  EXPECT_FALSE(*created) << "the record on the second page was added again";
  std::vector<std::string> targets;
  for (const auto& req : calls()) targets.push_back(req.method + " " + req.target);
  // The first request of a listing names no page; only the following one adds page=2. The name "@"
  // is asked for as acme.test.
  EXPECT_EQ(targets, (std::vector<std::string>{
                         "GET /client/v4/zones?name=acme.test",
                         "GET /client/v4/zones?name=acme.test&page=2",
                         "GET /client/v4/zones/z1/dns_records?name.exact=acme.test&type=TXT",
                         "GET /client/v4/zones/z1/dns_records?name.exact=acme.test&type=TXT&page=2",
                     }));
  EXPECT_EQ(cf_.Records("z1").size(), 2u);
}

TEST_F(DNSTest, AnswersWithoutWhatTheLookupNeedsFail) {
  cf_.AddZone({"z1", "acme.test", "acc1"});
  const std::string zones = "Cloudflare's answer to GET " + cf_.BaseURL() + "/zones: ";
  const std::string records =
      "Cloudflare's answer to GET " + cf_.BaseURL() + "/zones/z1/dns_records: ";
  struct Case {
    std::string name, path, result, error;
  } cases[] = {
      // Read as no zone, it would send the operator to look for one that is there.
      {"a zone listing that is no list", "zones",
       R"({"id":"z1","name":"acme.test","account":{"id":"acc1"}})",
       "listing Cloudflare zones: " + zones + "the result is not a list"},
      {"a zone without its id", "zones", R"([{"name":"acme.test","account":{"id":"acc1"}}])",
       "listing Cloudflare zones: " + zones + "the id of the zone acme.test is missing"},
      {"a zone without its account", "zones", R"([{"id":"z1","name":"acme.test"}])",
       "listing Cloudflare zones: " + zones + "the account id of the zone acme.test is missing"},
      {"a zone whose name is no text", "zones", R"([{"id":"z1","name":7}])",
       "listing Cloudflare zones: " + zones + "the name of a zone is not a text"},
      {"a record listing that is no list", "zones/z1/dns_records", R"({"content":"v=spf1"})",
       "listing DNS records for acme.test: " + records + "the result is not a list"},
      {"a record without content", "zones/z1/dns_records", R"([{"id":"r1","type":"TXT"}])",
       "listing DNS records for acme.test: " + records + "the content of a TXT record is missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The answer is a well-formed success with status 200, so only the content of the result can
    // cause the error.
    cf_.Answer("GET", c.path,
               HTTPFixture::Response::JSON(200, CloudflareFixture::Envelope(c.result)));
    std::string error;
    if (c.path == "zones") {
      auto zone = client_->Zone(Context::Background(), "acme.test");
      ASSERT_FALSE(zone.ok());
      // A malformed listing must stay distinct from a search that ended without a match.
      EXPECT_EQ(zone.error().Find<NoZone>(), nullptr);
      error = zone.error().message();
    } else {
      // The zone is given directly, so the bad record listing is the only answer this call depends
      // on.
      auto created = client_->EnsureRecord(Context::Background(), {"z1", "acme.test", "acc1"},
                                           {"TXT", "@", "v=spf1 -all"});
      ASSERT_FALSE(created.ok());
      error = created.error().message();
    }
    EXPECT_EQ(error, c.error);
  }
  EXPECT_TRUE(cf_.Records("z1").empty()) << "a record was added after a bad listing";
}

// EnsureRecord lists the records of the exact name and type and posts only when no content
// matches. Outer quotes, letter case and an MX priority do not count in the comparison. TTL 0 and
// -5 are sent as 1, while 300 stays. A CAA value is split into flags, tag and value and sent as
// data: "128  issuewild\tca.test" gives 128, "issuewild" and "ca.test".
TEST(EnsureRecord, AddsOnlyWhatIsMissing) {
  const ZoneInfo zone{"z1", "acme.test", "acc1"};
  struct Case {
    std::string name;
    std::vector<CloudflareFixture::DNSRecord> existing;
    // The two numbers after the value are priority and TTL; those left out are zero.
    Record record;
    std::string query;  // of the listing
    std::string sent;   // the JSON body of the new record; empty when none is created
  } cases[] = {
      {"quoted TXT content matches the bare value",
       {{"TXT", "acme.test", R"("v=spf1 include:_spf.mx.test -all")"}},
       {"TXT", "@", "v=spf1 include:_spf.mx.test -all"},
       "name.exact=acme.test&type=TXT",
       ""},
      {"letter case does not count",
       {{"CNAME", "www.acme.test", "App.Acme.Test"}},
       {"CNAME", "WWW", "app.acme.test"},
       "name.exact=www.acme.test&type=CNAME",
       ""},
      {"an MX with another priority is present",
       {{"MX", "acme.test", "mx.acme.test", 20}},
       {"MX", "", "mx.acme.test", 10},
       "name.exact=acme.test&type=MX",
       ""},
      {"another value is added beside",
       {{"A", "app.acme.test", "203.0.113.1"}},
       {"A", "app", "203.0.113.7", 0, 0},
       "name.exact=app.acme.test&type=A",
       R"({"name":"app.acme.test","type":"A","ttl":1,"content":"203.0.113.7"})"},
      {"TTL 1 is automatic",
       {},
       {"A", "app.acme.test.", "203.0.113.7", 0, 1},
       "name.exact=app.acme.test&type=A",
       R"({"name":"app.acme.test","type":"A","ttl":1,"content":"203.0.113.7"})"},
      {"TTL 300 stays",
       {},
       {"TXT", "_dmarc", "v=DMARC1; p=none", 0, 300},
       "name.exact=_dmarc.acme.test&type=TXT",
       R"({"name":"_dmarc.acme.test","type":"TXT","ttl":300,"content":"v=DMARC1; p=none"})"},
      {"a negative TTL is automatic",
       {},
       {"A", "app", "203.0.113.7", 0, -5},
       "name.exact=app.acme.test&type=A",
       R"({"name":"app.acme.test","type":"A","ttl":1,"content":"203.0.113.7"})"},
      {"MX sends its priority",
       {{"MX", "acme.test", "other-mx.test", 10}},
       {"MX", "@", "mx.acme.test", 10},
       "name.exact=acme.test&type=MX",
       R"({"name":"acme.test","type":"MX","ttl":1,"content":"mx.acme.test","priority":10})"},
      {"a lower-case mx is an ordinary type",
       {},
       {"mx", "@", "mx.acme.test", 10},
       "name.exact=acme.test&type=mx",
       R"({"name":"acme.test","type":"mx","ttl":1,"content":"mx.acme.test"})"},
      {"CAA with a quoted value",
       {},
       {"CAA", "@", R"(0 issue "letsencrypt.org")"},
       "name.exact=acme.test&type=CAA",
       R"({"name":"acme.test","type":"CAA","ttl":1,"data":{"flags":0,"tag":"issue","value":"letsencrypt.org"}})"},
      {"CAA with a bare value",
       {},
       {"CAA", "@", "128  issuewild\tca.test"},
       "name.exact=acme.test&type=CAA",
       R"({"name":"acme.test","type":"CAA","ttl":1,"data":{"flags":128,"tag":"issuewild","value":"ca.test"}})"},
      {"a bare CAA value is present as Cloudflare shows it",
       {{"CAA", "acme.test", R"(0 issue "letsencrypt.org")"}},
       {"CAA", "@", "0 Issue  LetsEncrypt.org"},
       "name.exact=acme.test&type=CAA",
       ""},
      {"a quoted CAA value is present",
       {{"CAA", "acme.test", R"(0 issue "letsencrypt.org")"}},
       {"CAA", "@", R"(0 issue "letsencrypt.org")"},
       "name.exact=acme.test&type=CAA",
       ""},
      {"a CAA record with another tag is added",
       {{"CAA", "acme.test", R"(0 issue "letsencrypt.org")"}},
       {"CAA", "@", R"(0 issuewild "letsencrypt.org")"},
       "name.exact=acme.test&type=CAA",
       R"({"name":"acme.test","type":"CAA","ttl":1,"data":{"flags":0,"tag":"issuewild","value":"letsencrypt.org"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CloudflareFixture cf;
    cf.AddToken(kDNSToken);
    cf.AddZone({zone.ID, zone.Name, zone.AccountID});
    for (const auto& e : c.existing) cf.AddRecord("z1", e);
    auto client = New(Context::Background(), secrets::Secret(kDNSToken));
    ASSERT_TRUE(client.ok()) << client.error().message();

    auto created = client->EnsureRecord(Context::Background(), zone, c.record);
    ASSERT_TRUE(created.ok()) << created.error().message();
    EXPECT_THAT(cf.Problems(), IsEmpty());
    auto reqs = cf.Requests();
    // Index 0 is the token check and index 1 the listing, so two requests must exist before
    // reqs[1] is read.
    ASSERT_GE(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].method, "GET");
    EXPECT_EQ(reqs[1].path, "/client/v4/zones/z1/dns_records");
    EXPECT_EQ(reqs[1].query, c.query);
    auto records = cf.Records("z1");
    if (c.sent.empty()) {
      EXPECT_FALSE(*created);
      EXPECT_EQ(reqs.size(), 2u) << "a present record is left alone";
      EXPECT_EQ(records.size(), c.existing.size());
      continue;
    }
    EXPECT_TRUE(*created);
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[2].method, "POST");
    EXPECT_EQ(reqs[2].target, "/client/v4/zones/z1/dns_records");
    // Both sides are parsed so that key order and spacing do not matter.
    EXPECT_EQ(Json::parse(reqs[2].body), Json::parse(c.sent)) << reqs[2].body;
    // The records already there stay: one existing A record and a new value make two.
    ASSERT_EQ(records.size(), c.existing.size() + 1);
  }
}

TEST_F(DNSTest, EnsureRecordRefusesABadCAAValueBeforeAnyRequest) {
  const ZoneInfo zone{"z1", "acme.test", "acc1"};
  cf_.AddZone({"z1", "acme.test", "acc1"});
  // In order: no value, no flags, nothing at all, negative flags, a number too large for 64 bits,
  // and text after the closing quote.
  for (std::string value : {"0 issue", "issue letsencrypt.org", "", "-1 issue ca.test",
                            "99999999999999999999 issue ca.test", "0 issue \"ca.test\" \"x\""}) {
    SCOPED_TRACE(value);
    auto r = client_->EnsureRecord(Context::Background(), zone, {"CAA", "@", value});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "the CAA value " + base::Quote(value) + " is not FLAGS TAG VALUE");
  }
  // Nor is a value that cannot go into JSON sent.
  auto r = client_->EnsureRecord(Context::Background(), zone, {"TXT", "app", "v=\xff"});
  ASSERT_FALSE(r.ok());
  // The byte 0xff occurs in no valid UTF-8 text. The message gives the qualified name, not the
  // "app" passed in.
  EXPECT_EQ(r.error().message(), "the TXT record \"app.acme.test\" is not valid UTF-8");
  // Covers the whole test: neither the CAA values nor the TXT record caused even a listing.
  EXPECT_THAT(calls(), IsEmpty());
}

TEST_F(DNSTest, EnsureRecordNamesTheFailedStep) {
  const ZoneInfo zone{"z1", "acme.test", "acc1"};
  cf_.AddZone({"z1", "acme.test", "acc1"});
  cf_.AddZone({"z2", "other.test", "acc1"});
  // Only the listing of z2 fails, so the first call ends before it could post; z1 still lists
  // normally for the second call.
  cf_.Fail("GET", "zones/z2/dns_records", 403, 10000, "Authentication error");
  // The fixture refuses an identical record as the API does.
  cf_.AddRecord("z1", {"A", "app.acme.test", "203.0.113.7"});
  cf_.Fail("POST", "zones/z1/dns_records", 400, 81058, "An identical record already exists.");

  auto listed = client_->EnsureRecord(Context::Background(), {"z2", "other.test", "acc1"},
                                      {"A", "App", "203.0.113.7"});
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().message(),
            "listing DNS records for app.other.test: GET " + cf_.BaseURL() +
                "/zones/z2/dns_records: HTTP 403: Authentication error (10000)");

  // The value ends in .8 while the stored one ends in .7, so the listing finds no match and the
  // call goes on to the POST, where the failure set above answers.
  auto created = client_->EnsureRecord(Context::Background(), zone, {"A", "App", "203.0.113.8"});
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().message(),
            "creating the A record app.acme.test: POST " + cf_.BaseURL() +
                "/zones/z1/dns_records: HTTP 400: An identical record already exists. (81058)");
  // Status and code stay readable through the added text, so a caller can decide by them instead
  // of parsing the message.
  const auto* api = created.error().Find<APIError>();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->Status, 400);
  ASSERT_EQ(api->Errors.size(), 1u);
  EXPECT_EQ(api->Errors[0].Code, 81058);
  EXPECT_EQ(api->Errors[0].Text, "An identical record already exists.");
}

TEST_F(DNSTest, EnsureRecordPassesOnWhatTheAPIRefuses) {
  // A TTL the API does not take reaches the API, which names the fault.
  const ZoneInfo zone{"z1", "acme.test", "acc1"};
  cf_.AddZone({"z1", "acme.test", "acc1"});
  // The last number is the TTL. 5 is positive, so it is not turned into 1 as 0 or -5 would be.
  auto r = client_->EnsureRecord(Context::Background(), zone, {"A", "app", "203.0.113.7", 0, 5});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "creating the A record app.acme.test: POST " + cf_.BaseURL() +
                "/zones/z1/dns_records: HTTP 400: Invalid TTL. Must be between 60 and 86400 "
                "seconds, or 1 for Automatic. (9021)");
  // The refused record must not have been stored.
  EXPECT_THAT(cf_.Records("z1"), IsEmpty());
}

}  // namespace
}  // namespace zarnu::cloudflare
