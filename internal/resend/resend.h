// The client of Resend's REST API: the mail domain with sending and receiving on, its
// verification, and the webhooks through which Resend hands received mail to a gateway. Every
// call goes to https://api.resend.com with the API key as bearer token; nothing is retried, not
// even a 429. Lists are read over every page (has_more, then ?after=<the last id>), 100 pages at
// most. What the tool records or acts on must be in the answer: a domain's id and name, each of
// its records' type and value, a new domain's id, a webhook's id and signing secret; an answer
// without it fails with "Resend's answer to <METHOD> <address>: the signing secret is missing"
// (or "is not a text", "is empty").
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/http/http.h"
#include "internal/secrets/secrets.h"

namespace zarnu::resend {

// The API's base address.
inline constexpr std::string_view kBaseURL = "https://api.resend.com";
// The environment variable that holds the API key.
inline constexpr std::string_view kKeyVariable = "RESEND_API_KEY";

// The detail of a failure that Resend answered (a status outside 200 to 299):
// err.Find<resend::APIError>(), reachable behind any wrapping. Message is the answer's
// "message", empty when the body holds none or is no JSON.
struct APIError {
  int Status = 0;
  std::string Message;
};

struct Capabilities {
  std::string Sending;    // "enabled" when on
  std::string Receiving;  // "enabled" when on
};

// A DNS record that Resend asks for. A member missing from the answer leaves its field empty.
struct Record {
  std::string Record;  // Resend's label of the record's purpose
  std::string Name;
  std::string Type;
  std::string TTL;  // as text
  std::string Status;
  std::string Value;
  int64_t Priority = 0;
};

struct Domain {
  std::string ID;
  std::string Name;
  std::string Status;  // "verified" once Resend has checked the records
  std::string Region;
  std::vector<resend::Record> Records;
  resend::Capabilities Capabilities;
};

// RESEND_API_KEY with surrounding white space trimmed; empty when unset.
secrets::Secret KeyFromEnv();

class Client {
 public:
  // One request: the three headers (Authorization, Content-Type "application/json" also without
  // a body, User-Agent "zarnu/<version>"), in sent as JSON when given, at most 1 MiB of the
  // answer read, out filled from it when given. A status outside 200 to 299 fails with "Resend
  // answered <status>: <message>" carrying an APIError; transport and decoding failures are
  // returned as they are.
  Result<void> Do(const Context& ctx, std::string_view method, std::string_view path,
                  const std::optional<std::string>& in, std::string* out) const;

  // GET /domains, every page. A 401 or 403 fails with "the Resend key cannot list domains;
  // create a key with full access: <the APIError's text>".
  Result<std::vector<resend::Domain>> Domains(const Context& ctx) const;
  // GET /domains/<id>.
  Result<resend::Domain> Domain(const Context& ctx, std::string_view id) const;
  // The domain name (compared without letter case), present and receiving, as Resend shows it
  // afterwards: a listed one gets its receiving turned on when it is off ("turning on
  // receiving for <name>: …"), a missing one is added in region with sending and receiving on
  // ("adding <name> to Resend: …"); either way the answer is a fresh fetch.
  Result<resend::Domain> EnsureDomain(const Context& ctx, std::string_view name,
                                      std::string_view region) const;
  // POST /domains/<id>/verify without a body.
  Result<void> Verify(const Context& ctx, std::string_view id) const;
  // Fetches the domain at once and then every interval until its status is "verified". Past
  // timeout it returns the last domain fetched with the error "<name> is <status>"; a context
  // that ends during a wait gives the last domain with the context's error; a failed fetch an
  // empty domain with its error.
  std::pair<resend::Domain, std::optional<Error>> WaitVerified(
      const Context& ctx, std::string_view id, Duration interval, Duration timeout,
      Clock& clock = base::SystemClock()) const;

  struct Webhook {
    std::string ID;
    secrets::Secret SigningSecret;
  };
  // POST /webhooks for the event email.received to endpoint.
  Result<Webhook> CreateWebhook(const Context& ctx, std::string_view endpoint) const;
  // DELETE /webhooks/<id>; one that is gone already (404) counts as deleted.
  Result<void> DeleteWebhook(const Context& ctx, std::string_view id) const;
  // Deletes every listed webhook (of every page, all read first) whose endpoint equals
  // endpoint, trailing "/" dropped on both sides and letter case counting; the number deleted,
  // also beside the error of a deletion that failed.
  std::pair<int, std::optional<Error>> DeleteWebhooksTo(const Context& ctx,
                                                        std::string_view endpoint) const;

 private:
  friend Client New(secrets::Secret key);
  Client() = default;
  // The "data" of every page of the list at path.
  Result<std::vector<nlohmann::json>> list(const Context& ctx, std::string_view path) const;
  secrets::Secret key_;
  std::shared_ptr<const Result<http::Client>> http_;
};

// A client for key with an HTTP client of its own, 30 seconds for a whole exchange.
Client New(secrets::Secret key);

}  // namespace zarnu::resend
