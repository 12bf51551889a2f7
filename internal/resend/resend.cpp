/*
 * Drives Resend's REST API to set up a mail domain and the webhooks for received mail. Requests
 * pass through Do, which reads a bounded answer and turns a status outside 200 to 299 into an
 * error that carries an APIError; list calls it once per page. Answers are decoded in two grades:
 * text and integer let a member be missing, while needText refuses one that later steps depend on.
 * Failures travel as returned values, and callers look for the APIError inside them when a
 * particular status has a meaning of its own.
 */
#include "internal/resend/resend.h"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/settings/settings.h"

namespace zarnu::resend {

namespace {

using Json = nlohmann::json;

// Reading stops at 1,048,576 bytes without an error of its own; JSON cut off there then fails to
// parse.
constexpr size_t kAnswerLimit = 1u << 20;
// The most pages a list is read over.
constexpr int kMaxPages = 100;

// The text of member key of object j: empty when it is missing or null; a number is written
// out (Resend sends some fields either way). Anything else does not decode.
Result<std::string> text(const Json& j, std::string_view key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::string();
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number()) return it->dump();
  return Errorf("decoding Resend's answer: {} is not a text", key);
}

// A missing or null member gives 0. A value written as 10.0 is a floating-point number to the
// parser and is refused.
Result<int64_t> integer(const Json& j, std::string_view key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return int64_t{0};
  if (it->is_number_integer() || it->is_number_unsigned()) return it->get<int64_t>();
  return Errorf("decoding Resend's answer: {} is not an integer", key);
}

Result<Json> object(std::string_view body) {
  // The last argument turns exceptions off, so bad input comes back as a discarded value to be
  // tested.
  Json j = Json::parse(body, nullptr, false);
  if (j.is_discarded()) return Error("decoding Resend's answer: it is not JSON");
  if (!j.is_object()) return Error("decoding Resend's answer: it is not a JSON object");
  return j;
}

Result<Record> recordOf(const Json& j) {
  if (!j.is_object()) return Error("decoding Resend's answer: a record is not an object");
  Record r;
  // The first element spells out std::pair and thereby fixes the type of the list for the others.
  // Each entry holds a pointer, so the assignment in the loop reaches r itself.
  for (auto [field, key] : {std::pair{&r.Record, "record"},
                            {&r.Name, "name"},
                            {&r.Type, "type"},
                            {&r.TTL, "ttl"},
                            {&r.Status, "status"},
                            {&r.Value, "value"}}) {
    auto t = text(j, key);
    if (!t) return t.error();
    *field = std::move(*t);
  }
  auto p = integer(j, "priority");
  if (!p) return p.error();
  r.Priority = *p;
  return r;
}

Result<Domain> domainOf(const Json& j) {
  if (!j.is_object()) return Error("decoding Resend's answer: a domain is not an object");
  Domain d;
  for (auto [field, key] :
       {std::pair{&d.ID, "id"}, {&d.Name, "name"}, {&d.Status, "status"}, {&d.Region, "region"}}) {
    auto t = text(j, key);
    if (!t) return t.error();
    *field = std::move(*t);
  }
  // An answer without records leaves the list empty, but one malformed record fails the whole
  // domain.
  if (auto records = j.find("records"); records != j.end() && !records->is_null()) {
    if (!records->is_array()) return Error("decoding Resend's answer: records is not a list");
    for (const auto& r : *records) {
      auto rec = recordOf(r);
      if (!rec) return rec.error();
      d.Records.push_back(std::move(*rec));
    }
  }
  if (auto caps = j.find("capabilities"); caps != j.end() && !caps->is_null()) {
    if (!caps->is_object()) {
      return Error("decoding Resend's answer: capabilities is not an object");
    }
    auto s = text(*caps, "sending");
    if (!s) return s.error();
    auto r = text(*caps, "receiving");
    if (!r) return r.error();
    d.Capabilities = {std::move(*s), std::move(*r)};
  }
  return d;
}

// The "data" list of a list answer.
Result<Json> dataOf(std::string_view body) {
  auto j = object(body);
  if (!j) return j.error();
  auto data = j->find("data");
  // A missing or null list counts as an empty one, while a value of another type is an error.
  if (data == j->end() || data->is_null()) return Json::array();
  if (!data->is_array()) return Error("decoding Resend's answer: data is not a list");
  return *data;
}

std::string_view trimSlashes(std::string_view s) { return base::TrimRight(s, "/"); }

// "Resend's answer to <METHOD> <address>: <what>", for an answer that lacks what the tool needs.
Error badAnswer(std::string_view method, std::string_view path, std::string_view what) {
  return Errorf("Resend's answer to {} {}{}: {}", method, kBaseURL, path, what);
}

// The checked text of member key: present, a text and not empty.
Result<std::string> needText(std::string_view method, std::string_view path, const Json& j,
                             std::string_view key, std::string_view field) {
  // The list code passes in raw elements, so j may be something other than an object; that is
  // reported as a missing member.
  auto it = j.is_object() ? j.find(key) : j.end();
  if (!j.is_object() || it == j.end() || it->is_null()) {
    return badAnswer(method, path, fmt::format("{} is missing", field));
  }
  if (!it->is_string()) return badAnswer(method, path, fmt::format("{} is not a text", field));
  if (it->get_ref<const std::string&>().empty()) {
    return badAnswer(method, path, fmt::format("{} is empty", field));
  }
  return it->get<std::string>();
}

}  // namespace

secrets::Secret KeyFromEnv() {
  // getenv needs a terminated string, which a string_view does not promise, hence the copy.
  const char* v = std::getenv(std::string(kKeyVariable).c_str());
  if (v == nullptr) return secrets::Secret();
  return secrets::Secret(std::string(base::TrimSpace(v)));
}

Client New(secrets::Secret key) {
  Client c;
  c.key_ = std::move(key);
  http::Options o;
  o.timeout = std::chrono::seconds(30);
  o.max_body = 0;  // the answer is read up to its own bound
  // The Result is stored whole, error included: New itself cannot fail, and Do hands the error out
  // on the first request. Copies of the client share this one object.
  c.http_ = std::make_shared<const Result<http::Client>>(http::Client::New(std::move(o)));
  return c;
}

Result<void> Client::Do(const Context& ctx, std::string_view method, std::string_view path,
                        const std::optional<std::string>& in, std::string* out) const {
  if (!*http_) return http_->error();
  http::Request req{.method = std::string(method),
                    .url = std::string(kBaseURL) + std::string(path)};
  if (in) req.body = *in;
  req.headers.Set("Authorization", "Bearer " + key_.Reveal());
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("User-Agent", "zarnu/" + settings::Version());
  auto stream = (*http_)->Stream(ctx, std::move(req));
  if (!stream) return stream.error();

  std::string body;
  char buf[64u << 10];
  while (body.size() < kAnswerLimit) {
    // Near the limit the request shrinks: with 1,048,000 bytes read, at most 576 more are asked
    // for, so the body never exceeds the bound.
    auto n = (*stream)->Read(buf, std::min(sizeof buf, kAnswerLimit - body.size()));
    if (!n) return n.error();
    if (*n == 0) break;
    body.append(buf, *n);
  }
  int status = (*stream)->status;
  // The status is judged only after the body is read, because a failure's message is in the body.
  if (status < 200 || status > 299) {
    APIError detail{.Status = status};
    Json j = Json::parse(body, nullptr, false);
    if (j.is_object()) {
      if (auto m = j.find("message"); m != j.end() && m->is_string()) {
        detail.Message = m->get<std::string>();
      }
    }
    // The detail is attached as well as printed, so that callers can act on the status number, as
    // DeleteWebhook does with 404.
    return Errorf("Resend answered {}: {}", status, detail.Message).With(detail);
  }
  // The caller's string is left untouched on every failure.
  if (out != nullptr) *out = std::move(body);
  return Ok();
}

Result<std::vector<Json>> Client::list(const Context& ctx, std::string_view path) const {
  std::vector<Json> out;
  std::string at(path);
  for (int page = 1;; ++page) {
    std::string body;
    if (auto r = Do(ctx, "GET", at, std::nullopt, &body); !r) return r.error();
    auto data = dataOf(body);
    if (!data) return data.error();
    for (const auto& e : *data) out.push_back(e);
    // A list goes on behind the last element it gave while has_more says so.
    Json j = Json::parse(body, nullptr, false);
    // The body is known to be an object here, since dataOf has accepted it.
    auto more = j.find("has_more");
    // An empty page ends the list even if has_more is true, as it has no last element to continue
    // from.
    if (more == j.end() || more->is_null() || data->empty()) break;
    if (!more->is_boolean()) return badAnswer("GET", at, "has_more is not true or false");
    if (!more->get<bool>()) break;
    // Tested only when another page is promised: a list of exactly 100 pages succeeds, and a
    // longer one fails instead of coming back incomplete.
    if (page == kMaxPages) {
      return Errorf("GET {}{} lists more than {} pages", kBaseURL, path, kMaxPages);
    }
    auto last = needText("GET", at, data->back(), "id", "the id of its last element");
    if (!last) return last.error();
    // Built from path each time so that the new cursor replaces the old one: "?after=a" is
    // followed by "?after=b". The path passed in must therefore have no query of its own.
    at = std::string(path) + "?after=" + http::Escape(*last);
  }
  return out;
}

Result<std::vector<Domain>> Client::Domains(const Context& ctx) const {
  auto data = list(ctx, "/domains");
  if (!data) {
    const auto* api = data.error().Find<APIError>();
    if (api != nullptr && (api->Status == 401 || api->Status == 403)) {
      return Errorf("the Resend key cannot list domains; create a key with full access: {}",
                    data.error());
    }
    return data.error();
  }
  // The type needs its namespace here because the member function Domain hides the plain name
  // inside the class.
  std::vector<resend::Domain> out;
  for (const auto& d : *data) {
    auto domain = domainOf(d);
    if (!domain) return domain.error();
    out.push_back(std::move(*domain));
  }
  return out;
}

Result<Domain> Client::Domain(const Context& ctx, std::string_view id) const {
  const std::string path = "/domains/" + std::string(id);
  std::string body;
  if (auto r = Do(ctx, "GET", path, std::nullopt, &body); !r) return r.error();
  auto j = object(body);
  if (!j) return j.error();
  // Its id is recorded and every later call uses it; its records are published.
  for (const char* key : {"id", "name"}) {
    // Only the check matters and the text is dropped. It has to come before domainOf, which would
    // turn a missing member into an empty field.
    if (auto t = needText("GET", path, *j, key, fmt::format("the {}", key)); !t) return t.error();
  }
  auto d = domainOf(*j);
  if (!d) return d.error();
  // For a record labelled SPF with the name "send" and no value, the message ends in "the SPF
  // record send has no value". A domain without records passes.
  for (const auto& r : d->Records) {
    if (r.Type.empty() || r.Value.empty()) {
      return badAnswer("GET", path,
                       fmt::format("the {} record {} has no {}", r.Record.empty() ? "?" : r.Record,
                                   r.Name, r.Type.empty() ? "type" : "value"));
    }
  }
  return d;
}

Result<Domain> Client::EnsureDomain(const Context& ctx, std::string_view name,
                                    std::string_view region) const {
  auto listed = Domains(ctx);
  if (!listed) return listed.error();
  for (const auto& d : *listed) {
    // The first match decides, since every path below it returns; the POST after the loop is
    // reached only when no listed name matches.
    if (!base::EqualFold(d.Name, name)) continue;
    if (d.ID.empty()) {
      return badAnswer("GET", "/domains",
                       fmt::format("the id of the domain {} is missing", d.Name));
    }
    auto fetched = Domain(ctx, d.ID);
    if (!fetched) return fetched.error();
    // The decision rests on the fetched domain, not on the list entry. Sending is not looked at
    // for a domain that exists already.
    if (fetched->Capabilities.Receiving == "enabled") return fetched;
    // The doubled braces make the inner value an object; a single pair of strings would become a
    // JSON array.
    Json patch = {{"capabilities", {{"receiving", "enabled"}}}};
    if (auto r = Do(ctx, "PATCH", "/domains/" + d.ID, base::GoJSON(patch), nullptr); !r) {
      return Errorf("turning on receiving for {}: {}", name, r.error());
    }
    // The PATCH answer was not kept, so the new state is read back, with the checks that Domain
    // applies.
    return Domain(ctx, d.ID);
  }
  Json add = {{"name", name},
              {"region", region},
              {"capabilities", {{"sending", "enabled"}, {"receiving", "enabled"}}}};
  std::string body;
  if (auto r = Do(ctx, "POST", "/domains", base::GoJSON(add), &body); !r) {
    return Errorf("adding {} to Resend: {}", name, r.error());
  }
  auto j = object(body);
  if (!j) return Errorf("adding {} to Resend: {}", name, j.error());
  auto id = needText("POST", "/domains", *j, "id", "the id of the new domain");
  if (!id) return Errorf("adding {} to Resend: {}", name, id.error());
  // Only the id is taken from the POST answer. If this fetch fails, the domain has been added all
  // the same, and a later call finds it by name once Resend lists it.
  return Domain(ctx, *id);
}

Result<void> Client::Verify(const Context& ctx, std::string_view id) const {
  // A success means only that the request was accepted; the outcome shows in the domain's status,
  // which WaitVerified polls.
  return Do(ctx, "POST", "/domains/" + std::string(id) + "/verify", std::nullopt, nullptr);
}

std::pair<Domain, std::optional<Error>> Client::WaitVerified(const Context& ctx,
                                                             std::string_view id, Duration interval,
                                                             Duration timeout, Clock& clock) const {
  const TimePoint deadline = clock.Now() + timeout;
  while (true) {
    auto d = Domain(ctx, id);
    if (!d) return {resend::Domain{}, d.error()};
    if (d->Status == "verified") return {std::move(*d), std::nullopt};
    // Tested after the fetch, so at least one status is read even with a timeout of zero. With a
    // timeout of 10 seconds, an interval of 4 and instant answers, fetches happen at 0, 4, 8 and
    // 12, and the last one gives up because 12 is past 10.
    if (clock.Now() > deadline) {
      // The error must be built before the domain is moved out, as it reads the name and status.
      Error e = Errorf("{} is {}", d->Name, d->Status);
      return {std::move(*d), e};
    }
    if (auto slept = clock.Sleep(ctx, interval); !slept) return {std::move(*d), slept.error()};
  }
}

Result<Client::Webhook> Client::CreateWebhook(const Context& ctx, std::string_view endpoint) const {
  // The braces around the single event yield a JSON array with one element.
  Json in = {{"endpoint", endpoint}, {"events", {"email.received"}}};
  std::string body;
  if (auto r = Do(ctx, "POST", "/webhooks", base::GoJSON(in), &body); !r) return r.error();
  auto j = object(body);
  if (!j) return j.error();
  // The gateway checks every delivery with the secret; without it the webhook is of no use.
  auto id = needText("POST", "/webhooks", *j, "id", "the webhook's id");
  if (!id) return id.error();
  auto secret = needText("POST", "/webhooks", *j, "signing_secret", "the signing secret");
  if (!secret) return secret.error();
  return Webhook{std::move(*id), secrets::Secret(std::move(*secret))};
}

Result<void> Client::DeleteWebhook(const Context& ctx, std::string_view id) const {
  auto r = Do(ctx, "DELETE", "/webhooks/" + std::string(id), std::nullopt, nullptr);
  if (!r) {
    const auto* api = r.error().Find<APIError>();
    // Counting 404 as done lets a deletion be repeated after a partial failure.
    if (api != nullptr && api->Status == 404) return Ok();
  }
  return r;
}

std::pair<int, std::optional<Error>> Client::DeleteWebhooksTo(const Context& ctx,
                                                              std::string_view endpoint) const {
  // Every page is read before the first deletion.
  auto data = list(ctx, "/webhooks");
  if (!data) return {0, data.error()};
  const std::string_view want = trimSlashes(endpoint);
  // The ids are collected in full first, so an entry that cannot be decoded, or a match without an
  // id, ends the call before anything is deleted.
  std::vector<std::string> ids;
  for (const auto& w : *data) {
    if (!w.is_object()) return {0, Error("decoding Resend's answer: a webhook is not an object")};
    auto listed = text(w, "endpoint");
    if (!listed) return {0, listed.error()};
    if (trimSlashes(*listed) != want) continue;
    auto id = needText("GET", "/webhooks", w, "id", "the id of a webhook to " + std::string(want));
    if (!id) return {0, id.error()};
    ids.push_back(std::move(*id));
  }
  int count = 0;
  for (const auto& id : ids) {
    // The first failure stops the loop: if the second of three deletions fails, the result is 1
    // with that error and the third webhook stays. One that was already gone adds to the count
    // too.
    if (auto r = DeleteWebhook(ctx, id); !r) return {count, r.error()};
    ++count;
  }
  return {count, std::nullopt};
}

}  // namespace zarnu::resend
