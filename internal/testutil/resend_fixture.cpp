/*
 * Answers Resend API calls from in-memory domains and webhooks, behind a CONNECT proxy that
 * clients find through HTTPS_PROXY. A client asks the proxy for api.resend.com:443, tunnel points
 * it at the local TLS server, and serve checks the key and headers there before it handles the
 * call. SSL_CERT_FILE names a bundle holding that server's CA, so that clients can verify its
 * certificate. Tests and both handlers share the state under mu_. Calls of an unexpected form are
 * noted in problems_, so that a test can notice a client's mistake even where the answer was a
 * success.
 */
#include "internal/testutil/resend_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

namespace zarnu::testutil {

namespace {

using Json = nlohmann::json;
using Response = HTTPFixture::Response;

Response apiError(int status, std::string_view name, std::string_view message) {
  return Response::JSON(status,
                        Json{{"statusCode", status}, {"name", name}, {"message", message}}.dump());
}

// The member names of an object.
std::set<std::string> members(const Json& j) {
  std::set<std::string> out;
  for (const auto& [k, v] : j.items()) out.insert(k);
  return out;
}

// Each record is kept as JSON text, which domainJSON parses again. The region goes into the MX
// value: us-east-1 gives feedback-smtp.us-east-1.amazonses.com.
std::vector<std::string> defaultRecords(const std::string& region) {
  return {
      Json{{"record", "SPF"},
           {"name", "send"},
           {"type", "MX"},
           {"ttl", "Auto"},
           {"status", "not_started"},
           {"value", "feedback-smtp." + region + ".amazonses.com"},
           {"priority", 10}}
          .dump(),
      Json{{"record", "DKIM"},
           {"name", "resend._domainkey"},
           {"type", "TXT"},
           {"ttl", "Auto"},
           {"status", "not_started"},
           {"value", "p=MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQC"}}
          .dump(),
  };
}

}  // namespace

ResendFixture::ResendFixture(std::string key)
    : api_(HTTPFixture::Options{.tls = true, .tls_names = {"api.resend.com"}}) {
  keys_.push_back(std::move(key));
  api_.Handle("", "/", [this](const HTTPFixture::Request& r) { return serve(r); });
  proxy_.Handle("CONNECT", "", [this](const HTTPFixture::Request& r) { return tunnel(r); });
  bundle_ = dir_ / "ca-bundle.pem";
  cas_.push_back(api_.CAFile());
  writeBundle();
  // The variables are set last, once both handlers and the bundle file are in place.
  proxy_env_ = std::make_unique<ScopedEnv>("HTTPS_PROXY", proxy_.URL());
  ca_env_ = std::make_unique<ScopedEnv>("SSL_CERT_FILE", bundle_.string());
}

ResendFixture::~ResendFixture() {
  // Both servers are stopped here, while the members that their handlers reach through this still
  // exist.
  proxy_.Stop();
  api_.Stop();
}

// Rewrites the whole file from cas_; PEM certificates can simply follow one another. Trust calls
// it with mu_ held.
void ResendFixture::writeBundle() {
  std::string all;
  for (const auto& f : cas_) all += ReadTestFile(f);
  WriteTestFile(bundle_, all);
}

void ResendFixture::Trust(const std::filesystem::path& ca_file) {
  std::lock_guard lock(mu_);
  cas_.push_back(ca_file);
  writeBundle();
}

void ResendFixture::Route(std::string host, std::string address) {
  std::lock_guard lock(mu_);
  // A CONNECT target carries the port, so the key is the host with :443. A route for
  // api.resend.com has no effect, because tunnel checks for that host first.
  routes_[host + ":443"] = std::move(address);
}

Response ResendFixture::tunnel(const HTTPFixture::Request& r) {
  std::lock_guard lock(mu_);
  Response ok = Response::Text(200, "");
  if (r.target == "api.resend.com:443") {
    ok.tunnel_to = api_.Address();
    return ok;
  }
  if (auto it = routes_.find(r.target); it != routes_.end()) {
    ok.tunnel_to = it->second;
    return ok;
  }
  problems_.push_back("CONNECT to " + r.target + ", which the test does not serve");
  return Response::Text(502, "no route");
}

void ResendFixture::AddKey(std::string key) {
  std::lock_guard lock(mu_);
  keys_.push_back(std::move(key));
}

std::string ResendFixture::AddDomain(Domain d) {
  std::lock_guard lock(mu_);
  // Domains and webhooks draw on one counter: after dom_1 the next webhook is wh_2. An id that the
  // test chose is kept as given.
  if (d.id.empty()) d.id = "dom_" + std::to_string(++next_id_);
  if (d.records.empty()) d.records = defaultRecords(d.region);
  domains_.push_back(d);
  return d.id;
}

std::string ResendFixture::AddWebhook(std::string endpoint) {
  std::lock_guard lock(mu_);
  std::string id = "wh_" + std::to_string(++next_id_);
  webhooks_.push_back({id, std::move(endpoint), "whsec_" + id});
  return id;
}

void ResendFixture::VerifySucceeds(bool yes) {
  std::lock_guard lock(mu_);
  verify_succeeds_ = yes;
}

void ResendFixture::Fail(std::string method, std::string prefix, Response r) {
  std::lock_guard lock(mu_);
  // Entries are tried in the order added and used once each, so failing two calls takes two
  // entries. serve looks at them after the key and User-Agent checks, so a call refused there uses
  // none up.
  failures_.emplace_back(std::move(method), std::move(prefix), std::move(r));
}

std::vector<ResendFixture::Domain> ResendFixture::Domains() {
  std::lock_guard lock(mu_);
  return domains_;
}

std::vector<ResendFixture::Webhook> ResendFixture::Webhooks() {
  std::lock_guard lock(mu_);
  return webhooks_;
}

std::vector<std::string> ResendFixture::Problems() {
  std::lock_guard lock(mu_);
  return problems_;
}

std::string ResendFixture::domainJSON(const Domain& d) const {
  Json records = Json::array();
  // parse throws on text that is not JSON, so each record that a test supplies must be valid JSON.
  for (const auto& r : d.records) records.push_back(Json::parse(r));
  return Json{{"object", "domain"},
              {"id", d.id},
              {"name", d.name},
              {"status", d.status},
              {"created_at", "2026-12-01 10:00:00.000000+00"},
              {"region", d.region},
              {"capabilities", {{"sending", d.sending}, {"receiving", d.receiving}}},
              {"records", records}}
      .dump();
}

Response ResendFixture::serve(const HTTPFixture::Request& r) {
  // Held for the whole call, so calls are handled one at a time and the pointers and iterators
  // into domains_ and webhooks_ below stay valid. Nothing below may call a public method that
  // locks mu_ again.
  std::lock_guard lock(mu_);
  auto auth = r.Header("Authorization");
  // The prefix with its space is 7 characters, so a size of 7 means an empty key.
  if (!auth || !auth->starts_with("Bearer ") || auth->size() == 7) {
    return apiError(401, "missing_api_key", "Missing API key in the authorization header");
  }
  if (std::find(keys_.begin(), keys_.end(), auth->substr(7)) == keys_.end()) {
    return apiError(403, "invalid_api_key", "API key is invalid");
  }
  if (!r.Header("User-Agent") || r.Header("User-Agent")->empty()) {
    return apiError(403, "missing_user_agent", "Missing User-Agent header");
  }
  const std::string what = r.method + " " + r.path;
  // Asked of calls without a body too, and an absent header counts as a mismatch. It is only
  // noted; the call goes on.
  if (r.Header("Content-Type") != "application/json") {
    problems_.push_back(what + " without Content-Type application/json");
  }
  for (auto it = failures_.begin(); it != failures_.end(); ++it) {
    auto& [method, prefix, resp] = *it;
    if (method == r.method && r.path.starts_with(prefix)) {
      // Moved out before erase destroys the entry. Returning at once keeps the loop from using the
      // invalidated iterator.
      Response out = std::move(resp);
      failures_.erase(it);
      return out;
    }
  }

  // The body: none where Resend takes none, else an object of exactly the given members.
  auto body = [&](std::set<std::string> want) -> std::optional<Json> {
    // With exceptions turned off, broken JSON gives a discarded value, which is not an object, so
    // it is refused like a wrong set of members. Extra members are refused as well as missing
    // ones.
    Json j = Json::parse(r.body, nullptr, false);
    if (!j.is_object() || members(j) != want) {
      problems_.push_back(what + " with the body " + r.body);
      return std::nullopt;
    }
    return j;
  };
  auto noBody = [&] {
    if (!r.body.empty()) problems_.push_back(what + " with a body: " + r.body);
  };
  auto invalid = [] { return apiError(422, "validation_error", "Invalid request body"); };
  auto notFound = [](std::string_view what) {
    return apiError(404, "not_found", std::string(what) + " not found");
  };
  // The pointer goes straight into domains_, so changes made through it are kept, but adding a
  // domain may invalidate it.
  auto findDomain = [&](std::string_view id) -> Domain* {
    for (auto& d : domains_) {
      if (d.id == id) return &d;
    }
    return nullptr;
  };

  // A list as Resend pages it: limit (1 to 100, 20 without one) elements after the one named by
  // after (or before the one named by before), and whether more follow.
  auto page = [&](const Json& all) -> Response {
    size_t limit = 20;
    std::string after, before;
    std::vector<std::string> parts;
    // For limit=2&after=dom_1 (19 characters) the parts are limit=2 from 0 and after=dom_1 from 8;
    // start then becomes 20 and the loop ends. An empty query gives one empty part, which is
    // skipped below.
    for (size_t start = 0; start <= r.query.size();) {
      size_t amp = r.query.find('&', start);
      if (amp == std::string::npos) amp = r.query.size();
      parts.push_back(r.query.substr(start, amp - start));
      start = amp + 1;
    }
    for (const auto& part : parts) {
      if (part.empty()) continue;
      size_t eq = part.find('=');
      std::string key = part.substr(0, eq),
                  value = eq == std::string::npos ? "" : part.substr(eq + 1);
      if (key == "limit") {
        // atoi gives 0 for text that does not begin with a number, so such a limit is refused too.
        int n = std::atoi(value.c_str());
        if (n < 1 || n > 100) {
          return apiError(422, "validation_error", "The limit must be between 1 and 100.");
        }
        limit = static_cast<size_t>(n);
      } else if (key == "after") {
        after = value;
      } else if (key == "before") {
        before = value;
      } else {
        problems_.push_back(what + " with the query parameter " + key);
        return apiError(422, "validation_error", "Invalid query parameter " + key);
      }
    }
    size_t from = 0, to = all.size();
    auto at = [&](const std::string& id) {
      for (size_t i = 0; i < all.size(); ++i) {
        if (all[i]["id"] == id) return std::optional<size_t>(i);
      }
      return std::optional<size_t>();
    };
    if (!after.empty()) {
      auto i = at(after);
      if (!i) return apiError(422, "validation_error", "The cursor is not valid.");
      from = *i + 1;
    }
    // The page is the elements just ahead of the cursor, not the first of the list: with before at
    // index 4 and a limit of 2, to is 4 and from is 2, which gives elements 2 and 3. This replaces
    // the start that after has set.
    if (!before.empty()) {
      auto i = at(before);
      if (!i) return apiError(422, "validation_error", "The cursor is not valid.");
      to = *i;
      from = to > limit ? to - limit : 0;
    }
    Json data = Json::array();
    for (size_t i = from; i < to && data.size() < limit; ++i) data.push_back(all[i]);
    // Of 5 elements, after at index 0 with a limit of 2 gives from 1 and two elements; 1 + 2 < 5,
    // so more follow. With before, the cursor's own element follows the page.
    bool more = from + data.size() < to || (!before.empty() && to < all.size());
    return Response::JSON(200, Json{{"object", "list"}, {"has_more", more}, {"data", data}}.dump());
  };

  if (r.path == "/domains" && r.method == "GET") {
    noBody();
    Json data = Json::array();
    for (const auto& d : domains_) {
      Json listed = Json::parse(domainJSON(d));
      // The list leaves the records out; a client gets them by asking for the single domain.
      listed.erase("records");
      data.push_back(listed);
    }
    return page(data);
  }
  if (r.path == "/domains" && r.method == "POST") {
    // Both capabilities must be given here, while PATCH accepts either one alone.
    auto j = body({"name", "region", "capabilities"});
    if (!j || !(*j)["capabilities"].is_object() ||
        members((*j)["capabilities"]) != std::set<std::string>{"sending", "receiving"}) {
      return invalid();
    }
    for (const auto& known : domains_) {
      if (known.name == (*j)["name"]) {
        return apiError(403, "validation_error",
                        "The " + known.name + " domain has been registered already.");
      }
    }
    Domain d{.id = "dom_" + std::to_string(++next_id_),
             .name = (*j)["name"].get<std::string>(),
             .region = (*j)["region"].get<std::string>(),
             .sending = (*j)["capabilities"]["sending"].get<std::string>(),
             .receiving = (*j)["capabilities"]["receiving"].get<std::string>()};
    d.records = defaultRecords(d.region);
    domains_.push_back(d);
    return Response::JSON(201, domainJSON(d));
  }
  if (r.path.starts_with("/domains/")) {
    // For /domains/dom_1/verify, cutting the 9 characters of the prefix and the 7 of the suffix
    // leaves dom_1.
    std::string rest = r.path.substr(9);
    bool verify = rest.ends_with("/verify");
    if (verify) rest.resize(rest.size() - 7);
    Domain* d = findDomain(rest);
    if (d == nullptr) return notFound("Domain");
    if (verify && r.method == "POST") {
      noBody();
      // The setting at the time of this call decides, so a test can have one attempt stay pending
      // and a later one succeed.
      d->status = verify_succeeds_ ? "verified" : "pending";
      return Response::JSON(200, Json{{"object", "domain"}, {"id", d->id}}.dump());
    }
    if (verify) return apiError(405, "method_not_allowed", "Method not allowed");
    if (r.method == "GET") {
      noBody();
      return Response::JSON(200, domainJSON(*d));
    }
    if (r.method == "PATCH") {
      auto j = body({"capabilities"});
      if (!j) return invalid();
      const Json& caps = (*j)["capabilities"];
      if (!caps.is_object() || caps.empty()) return invalid();
      // Only the capabilities given change. contains comes first because operator[] on a const
      // Json must not be used with an absent key.
      if (caps.contains("sending")) d->sending = caps["sending"].get<std::string>();
      if (caps.contains("receiving")) d->receiving = caps["receiving"].get<std::string>();
      return Response::JSON(200, Json{{"object", "domain"}, {"id", d->id}}.dump());
    }
  }
  if (r.path == "/webhooks" && r.method == "GET") {
    noBody();
    Json data = Json::array();
    // The signing secret is left out here; a client sees it only in the answer that creates the
    // webhook.
    for (const auto& w : webhooks_) {
      data.push_back({{"id", w.id},
                      {"endpoint", w.endpoint},
                      {"events", {"email.received"}},
                      {"status", "enabled"}});
    }
    return page(data);
  }
  if (r.path == "/webhooks" && r.method == "POST") {
    auto j = body({"endpoint", "events"});
    if (!j || (*j)["events"] != Json::array({"email.received"})) return invalid();
    std::string id = "wh_" + std::to_string(++next_id_);
    webhooks_.push_back({id, (*j)["endpoint"].get<std::string>(), "whsec_" + id});
    return Response::JSON(
        201, Json{{"object", "webhook"}, {"id", id}, {"signing_secret", "whsec_" + id}}.dump());
  }
  if (r.path.starts_with("/webhooks/") && r.method == "DELETE") {
    noBody();
    std::string id = r.path.substr(10);
    auto it = std::find_if(webhooks_.begin(), webhooks_.end(),
                           [&](const Webhook& w) { return w.id == id; });
    if (it == webhooks_.end()) return notFound("Webhook");
    webhooks_.erase(it);
    return Response::JSON(200, Json{{"object", "webhook"}, {"id", id}, {"deleted", true}}.dump());
  }
  // A known path with a method not handled above ends here too, such as DELETE on an existing
  // domain.
  problems_.push_back("an unknown call: " + what);
  return apiError(404, "not_found", "Route not found");
}

}  // namespace zarnu::testutil
