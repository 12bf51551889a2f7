// Cloudflare's API, version 4: a client whose token Cloudflare has confirmed, the zone that holds
// a domain, DNS records added without duplicates, and the machine's public IPv4 address as
// Cloudflare's trace page names it. The API's base address and the trace page's address are
// settings (settings::CloudflareAPIURL, settings::IPv4TraceURL).
//
// Every call runs under the caller's context with the HTTP client's connect time-out and stall
// limit, and ends within kCallLimit, its whole answer included (a peer that drips a byte now and
// then never stalls): "GET <address>: reading the response from <peer>: request timed out after
// 1m0s". A 429 or 503 whose Retry-After asks for at most kRetryWaitLimit (or that names no wait:
// then a second) is sent again after that wait, kRetries times at most; a longer wait, and the
// answer after the last try, is the call's failure. The token never appears in an error or a log
// line.
//
// Every answer is checked for what the tool reads of it before anything is made or recorded from
// it: a listing must be a list, and a member the tool uses must be there, of its type, and not
// empty where empty means nothing (an ID, a name, a tag, the Workers subdomain). An answer that
// fails names Cloudflare, the call and the member: "Cloudflare's answer to GET <address>: the
// subdomain is empty". Every listing that a decision rests on is read over all its pages.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/secrets/secrets.h"

namespace zarnu::http {
class Client;
}

namespace zarnu::cloudflare {

// The limit of one API or trace call; tests pass a shorter one.
inline constexpr Duration kCallLimit = std::chrono::seconds(60);
// How often a throttled or briefly unavailable call is sent again, and the longest Retry-After
// it waits for.
inline constexpr int kRetries = 2;
inline constexpr Duration kRetryWaitLimit = std::chrono::seconds(5);
// The most pages a listing is read over ("… lists more than 100 pages").
inline constexpr int kMaxPages = 100;

// The detail of an error for a call that Cloudflare answered with a failure (a status other
// than 2xx, or an envelope whose "success" is not true): err.Find<cloudflare::APIError>(). It
// stays reachable behind any wrapping.
struct APIError {
  struct Message {
    int64_t Code = 0;
    std::string Text;  // errors[].message as Cloudflare wrote it
  };
  int Status = 0;               // the HTTP status
  std::vector<Message> Errors;  // the envelope's errors, in order (none when it had none)
};

// The detail of Zone()'s error for a domain that no zone of the account holds:
// err.Find<cloudflare::NoZone>(); Domain is the domain normalised.
struct NoZone {
  std::string Domain;
};

// The detail of New()'s error for a token that Cloudflare reports as not active (disabled,
// expired): err.Find<cloudflare::InactiveToken>().
struct InactiveToken {
  std::string Status;
};

// The zone that holds a domain, as Zone() found it.
struct ZoneInfo {
  std::string ID;
  std::string Name;  // as Cloudflare spells it
  std::string AccountID;
};

// One DNS record to publish.
struct Record {
  // "A", "CNAME", "TXT", "MX", "CAA", …; only the exact texts "MX" and "CAA" are special.
  std::string Type;
  // Relative to the zone or fully qualified; "" and "@" are the zone apex; one trailing dot is
  // ignored, and so is case.
  std::string Name;
  // The content; for MX the mail server's host name, for CAA "FLAGS TAG VALUE" (the value may
  // stand in double quotes).
  std::string Value;
  int64_t Priority = 0;  // MX only
  int64_t TTL = 0;       // seconds; below 2 means automatic
  // Name is a fully qualified host name that may lie outside the zone it is published in; it is
  // published only when it is the zone or below it.
  bool FullyQualified = false;

  // "TXT   _dmarc → v=DMARC1; p=none": the type padded to five characters, the name as given,
  // and the value (for MX the priority, a blank and the value).
  std::string String() const;

  friend bool operator==(const Record&, const Record&) = default;
};

// One call of the API, for Do().
struct Call {
  std::string method = "GET";
  // Below the API's base address, without a leading "/": "zones/<id>/dns_records". Callers
  // escape the segments they fill in (http::Escape).
  std::string path;
  // Sent in this order, form-encoded.
  std::vector<std::pair<std::string, std::string>> query;
  // Sent as it is; empty for none.
  std::string body;
  // The body's Content-Type (not sent without a body).
  std::string content_type = "application/json";
};

// What a deploy of a mail gateway made: the account that owns the domain's zone, the zone, the
// D1 database's UUID and the Worker's address.
struct CloudflareDeployment {
  std::string AccountID;
  std::string ZoneID;
  std::string D1ID;
  std::string Endpoint;
  friend bool operator==(const CloudflareDeployment&, const CloudflareDeployment&) = default;
};

// Prints one line per finished step of a deploy or a removal.
using Progress = std::function<void(std::string_view)>;

// The name of a domain's gateway resources: "zarnu-mail-" and the slug of the normalised domain
// (gateways::Slug). It names the Worker and the D1 database; the R2 bucket is it plus "-raw".
std::string ResourceName(std::string_view domain);

// A client for one API token, which Cloudflare reported active when the client was made. Copies
// share one connection pool.
class Client {
 public:
  // The zone of the account that holds domain: the longest of the domain's suffixes with at
  // least two labels that is a zone, each looked up by its exact name. Fails with "no zone for
  // <domain> is on this Cloudflare account" (the domain normalised; with a NoZone), or "listing
  // Cloudflare zones: …".
  Result<ZoneInfo> Zone(const Context& ctx, std::string_view domain) const;

  // Adds record to zone unless a record of the same name and type with the same value is
  // there; the value is compared without the double quotes at either end and without regard to
  // case, and neither priority nor TTL count. True when it created one. Never changes or
  // deletes a record. Fails with "the CAA value "…" is not FLAGS TAG VALUE" before any request,
  // "listing DNS records for <name>: …" or "creating the <type> record <name>: …".
  Result<bool> EnsureRecord(const Context& ctx, const ZoneInfo& zone, const Record& record) const;

  // Deploys the mail gateway of domain (normalised) on the account that owns its zone, or brings
  // an earlier deploy up to date: the zone must be the domain itself ("Email Routing works on a
  // zone apex; <domain> is inside the zone <zone>", before any download). The release version's
  // gateway-cloudflare.zip (through the cache folder, see gateways::Artifact) with its index.js
  // and index.js.map, its wrangler.jsonc's compatibility_date and its schema.sql (both checked
  // against the release's SHA256SUMS where it lists them) are fetched before any resource is
  // touched, and a Worker of the gateway's name whose MAIL_DOMAIN names another domain is left
  // alone (gateways::SharedName, before any change); then the D1 database (found by
  // name or created; the schema run on every deploy), the R2 bucket "<name>-raw" (created when
  // missing), the Worker with its five bindings (replaced), its Workers address, the Email
  // Routing, and Email Sending for the domain with its DNS records.
  //
  // Email Routing without addresses sends the whole domain to the Worker (the catch-all). With
  // addresses (compared without regard to case, each once) it adds a literal rule for each one
  // that has none (all pages of rules are read); one whose rule routes elsewhere keeps it, with
  // the warning "<address> keeps its rule <name>". The catch-all is then dropped and turned off
  // when it routed to the Worker or dropped mail; one that routes elsewhere is left as it is,
  // with the warning "The catch-all rule of <zone> routes elsewhere; mail to other addresses
  // keeps going there" while it is on. The done line names the addresses routed to the Worker
  // ("Email Routing to the Worker for a@acme.test, b@acme.test"; none when none is).
  //
  // progress gets one line per finished step, warn each warning. The first failure ends it; what
  // was made stays, and a second run goes on from there: a failure once the account may have
  // been changed ends with "; run the same command again to finish it" (gateways::RunAgain).
  Result<CloudflareDeployment> DeployGateway(const Context& ctx, const Progress& progress,
                                             const Progress& warn, std::string_view domain,
                                             const std::vector<std::string>& addresses,
                                             std::string_view version,
                                             const std::filesystem::path& cache,
                                             const secrets::Secret& admin_token) const;

  // Removes the routing rules (of every page) and a catch-all that route to the domain's
  // Worker, and the Worker (one already gone counts as deleted); with purge also the D1 database
  // and the R2 bucket ("… (empty it in the Cloudflare dashboard first): …" for a bucket that
  // holds objects). Email Routing, Email Sending and the DNS records stay. A domain whose zone is
  // not on the account fails with Zone()'s error (with a NoZone) before anything is deleted; a
  // later failure ends with "; run the same command again to finish it" (gateways::RunAgain).
  Result<void> RemoveGateway(const Context& ctx, std::string_view domain, bool purge,
                             const Progress& progress) const;

  // One call: the envelope's "result" (null when it has none). A failure that Cloudflare
  // answered is "<METHOD> <address>: HTTP <status>[: <message> (<code>); …]" with an APIError;
  // transport failures come from the HTTP client. Neither shows the query or the token.
  Result<nlohmann::json> Do(const Context& ctx, const Call& call) const;

  // Every element of a listing: the call as given for its first page, then with "page" set to
  // 2, 3, … for as long as the answer's result_info names more (its total_pages, else its
  // total_count; an answer without result_info is one page, as is an empty page). Fails as Do
  // does, with "Cloudflare's answer to GET <address>: the result is not a list", or with
  // "GET <address> lists more than 100 pages".
  Result<std::vector<nlohmann::json>> List(const Context& ctx, Call call) const;

  // "<METHOD> <address>" of a call, its query left out: what an error about its answer names.
  std::string Where(const Call& call) const;

 private:
  friend Result<Client> New(const Context& ctx, secrets::Secret token, Duration callLimit,
                            base::Clock* clock);
  Client() = default;
  // One call's whole answer, an envelope whose "success" is true; failures as Do's.
  Result<nlohmann::json> envelope(const Context& ctx, const Call& call) const;

  std::shared_ptr<const http::Client> http_;
  std::string base_;  // the API's base address, without a trailing "/"
  secrets::Secret token_;
  base::Clock* clock_ = nullptr;  // the waits before a call is sent again
};

// A client for token, after Cloudflare confirmed that the token is active. Fails with
// "checking the Cloudflare API token: …" when the check fails, or "the Cloudflare API token is
// <status>" for any status but "active" (such as disabled or expired; with an InactiveToken).
// clock: the waits before a throttled call is sent again; nullptr is the system clock.
Result<Client> New(const Context& ctx, secrets::Secret token, Duration callLimit = kCallLimit,
                   base::Clock* clock = nullptr);

// The client for CLOUDFLARE_API_TOKEN (trimmed): none, and no error, when it is unset or
// blank; otherwise New's client or error.
Result<std::optional<Client>> FromEnv(const Context& ctx);

// The machine's public IPv4 address: the first line of the trace page that starts with "ip="
// and holds no ":" (an IPv6 address), less "ip=" and surrounding white space. Reads at most 8
// KiB; the status is not examined. A failure to send or read is the HTTP client's error;
// otherwise "<address> named no IPv4 address".
Result<std::string> PublicIPv4(const Context& ctx, Duration callLimit = kCallLimit);

// Inside the package and for its tests.

// The fully qualified, lower-case form of a record's name in the zone zone.
std::string fqdn(std::string_view name, std::string_view zone);

// "Cloudflare's answer to <where>: <what>", for an answer that lacks what the tool needs of it.
Error badAnswer(std::string_view where, std::string_view what);
// The member key of the object j as a text that is not empty; else badAnswer naming field ("the
// subdomain", "the id of the zone acme.test") as missing, not a text or empty.
Result<std::string> needText(std::string_view where, const nlohmann::json& j, std::string_view key,
                             std::string_view field);
// The same for a member that may be missing or null ("" then) but is a text when it is there.
Result<std::string> mayText(std::string_view where, const nlohmann::json& j, std::string_view key,
                            std::string_view field);
// How long a 429 or 503 asks to be waited for: a second when Retry-After is missing, its
// delta-seconds when they are kRetryWaitLimit at most, and none (no retry) otherwise.
std::optional<Duration> retryWait(const std::optional<std::string>& retryAfter);

}  // namespace zarnu::cloudflare
