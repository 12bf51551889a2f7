/*
 * Calls the Cloudflare API with a bearer token and turns its answers into JSON results or errors.
 * Each call passes through one method, envelope, which sends the request, repeats it after a short
 * wait when throttled, and accepts only a 2xx answer that reports success. Do takes the result out
 * of that answer, and List follows its page information until the list is complete. New sets up
 * the client and then makes a verification call with it, so a returned client has had its token
 * reported as active; FromEnv feeds New from the environment.
 */
#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/cloudflare/cloudflare.h"
#include "internal/http/http.h"
#include "internal/settings/settings.h"

namespace zarnu::cloudflare {

namespace {

using Json = nlohmann::json;

// The envelope's errors[], each with its code and message; anything else in it is skipped.
std::vector<APIError::Message> envelopeErrors(const Json& answer) {
  std::vector<APIError::Message> out;
  if (!answer.is_object()) return out;
  auto errors = answer.find("errors");
  if (errors == answer.end() || !errors->is_array()) return out;
  for (const auto& e : *errors) {
    if (!e.is_object()) continue;
    APIError::Message m;
    if (auto c = e.find("code"); c != e.end() && c->is_number_integer()) m.Code = c->get<int64_t>();
    if (auto t = e.find("message"); t != e.end() && t->is_string()) m.Text = t->get<std::string>();
    out.push_back(std::move(m));
  }
  return out;
}

// "<METHOD> <address>: HTTP <status>", then Cloudflare's messages, or else the note.
Error apiError(std::string_view method, std::string_view url, int status,
               std::vector<APIError::Message> errors, std::string_view note) {
  std::string text = fmt::format("{} {}: HTTP {}", method, url, status);
  std::vector<std::string> parts;
  for (const auto& e : errors) {
    // A code of 0 is left out. Otherwise the part reads like "Record already exists. (81057)".
    parts.push_back(e.Code != 0 ? fmt::format("{} ({})", e.Text, e.Code) : e.Text);
  }
  if (!parts.empty()) {
    text += ": " + base::Join(parts, "; ");
  } else if (!note.empty()) {
    text += ": ";
    text += note;
  }
  // The APIError travels with the text, so callers can look up the status and the messages without
  // parsing it.
  return Error(std::move(text)).With(APIError{status, std::move(errors)});
}

Result<std::shared_ptr<const http::Client>> apiTransport(Duration callLimit) {
  // The client's connect time-out, stall limit and call limit bound every call; the command's
  // context bounds the whole.
  http::Options opts;
  opts.user_agent = "zarnu/" + settings::Version();
  opts.timeout = callLimit;
  auto c = http::Client::New(opts);
  if (!c) return c.error();
  return std::make_shared<const http::Client>(std::move(*c));
}

}  // namespace

// How long to wait before a repeat, or none when the call should not be repeated. No header means
// one second, "2" means two seconds, and a date gives none.
std::optional<Duration> retryWait(const std::optional<std::string>& retryAfter) {
  if (!retryAfter) return std::chrono::seconds(1);
  std::string_view v = base::TrimSpace(*retryAfter);
  int64_t seconds = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), seconds);
  // A date, or a wait of more than a few seconds, is Cloudflare asking to come back later: that
  // is for the operator to decide.
  if (v.empty() || ec != std::errc() || end != v.data() + v.size() || seconds < 0) {
    return std::nullopt;
  }
  Duration wait = std::chrono::seconds(seconds);
  if (wait > kRetryWaitLimit) return std::nullopt;
  return wait;
}

Error badAnswer(std::string_view where, std::string_view what) {
  return Errorf("Cloudflare's answer to {}: {}", where, what);
}

// Reads an optional text. A missing key and a null both give an empty string; a value of another
// type is an error that names the call and the field.
Result<std::string> mayText(std::string_view where, const Json& j, std::string_view key,
                            std::string_view field) {
  if (!j.is_object()) return badAnswer(where, fmt::format("{} is missing", field));
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::string();
  if (!it->is_string()) return badAnswer(where, fmt::format("{} is not a text", field));
  return it->get<std::string>();
}

// Reads a required text: missing, null and empty are each an error, so a successful result is
// never empty.
Result<std::string> needText(std::string_view where, const Json& j, std::string_view key,
                             std::string_view field) {
  auto it = j.is_object() ? j.find(key) : j.end();
  if (!j.is_object() || it == j.end() || it->is_null()) {
    return badAnswer(where, fmt::format("{} is missing", field));
  }
  if (!it->is_string()) return badAnswer(where, fmt::format("{} is not a text", field));
  if (it->get_ref<const std::string&>().empty()) {
    return badAnswer(where, fmt::format("{} is empty", field));
  }
  return it->get<std::string>();
}

std::string Client::Where(const Call& call) const {
  return call.method + " " + base_ + "/" + call.path;
}

Result<Json> Client::envelope(const Context& ctx, const Call& call) const {
  // Kept apart from req.url because it goes into the error texts; the query is added to the
  // request only.
  std::string url = base_ + "/" + call.path;
  http::Request req;
  req.method = call.method;
  req.url = url;
  if (!call.query.empty()) req.url += "?" + http::EncodeQuery(call.query);
  req.headers.Set("Authorization", "Bearer " + token_.Reveal());
  if (!call.body.empty()) {
    req.headers.Set("Content-Type", call.content_type);
    req.body = call.body;
  }
  auto resp = http_->Do(ctx, req);
  // Throttled, or a moment without service: Cloudflare has not acted on the call, and says when
  // it may come again.
  for (int tries = 0; resp && tries < kRetries && (resp->status == 429 || resp->status == 503);
       ++tries) {
    auto wait = retryWait(resp->headers.Get("Retry-After"));
    // The 429 or 503 then runs into the checks below and is reported as an APIError.
    if (!wait) break;
    if (auto slept = clock_->Sleep(ctx, *wait); !slept) return slept.error();
    resp = http_->Do(ctx, req);
  }
  if (!resp) return resp.error();

  // A failure answered by something in front of the API (a proxy's error page) has no
  // envelope; the status tells all there is.
  Json answer = Json::parse(resp->body, nullptr, false);
  bool ok2xx = resp->status >= 200 && resp->status < 300;
  if (!answer.is_object()) {
    return apiError(call.method, url, resp->status, {},
                    ok2xx ? "the answer is not Cloudflare's" : "");
  }
  auto success = answer.find("success");
  // A 2xx status alone is not enough: success must be there, be a boolean and be true.
  if (!ok2xx || success == answer.end() || !success->is_boolean() || !success->get<bool>()) {
    return apiError(call.method, url, resp->status, envelopeErrors(answer),
                    ok2xx ? "Cloudflare reported a failure" : "");
  }
  return answer;
}

Result<Json> Client::Do(const Context& ctx, const Call& call) const {
  auto answer = envelope(ctx, call);
  if (!answer) return answer.error();
  auto result = answer->find("result");
  // An answer without a result is a success with a JSON null, not an error.
  if (result == answer->end()) return Json();
  return std::move(*result);
}

namespace {

// A number of result_info, none when it is missing or no whole number.
std::optional<int64_t> infoNumber(const Json& info, const char* key) {
  auto it = info.find(key);
  if (it == info.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

}  // namespace

// Collects the elements of all pages. The call is taken by value because the page number is
// written into its query.
Result<std::vector<Json>> Client::List(const Context& ctx, Call call) const {
  std::vector<Json> out;
  const std::string where = Where(call);
  for (int page = 1;; ++page) {
    // The first request goes out as the caller wrote it. Later ones overwrite an existing page
    // parameter rather than add a second.
    if (page > 1) {
      auto at = std::find_if(call.query.begin(), call.query.end(),
                             [](const auto& q) { return q.first == "page"; });
      if (at == call.query.end()) {
        call.query.emplace_back("page", std::to_string(page));
      } else {
        at->second = std::to_string(page);
      }
    }
    auto answer = envelope(ctx, call);
    if (!answer) return answer.error();
    auto result = answer->find("result");
    if (result == answer->end() || !result->is_array()) {
      return badAnswer(where, "the result is not a list");
    }
    const size_t got = result->size();
    for (auto& e : *result) out.push_back(std::move(e));
    auto info = answer->find("result_info");
    // An empty page ends the list even when the totals promise more, and without result_info the
    // first page is taken as the whole.
    if (got == 0 || info == answer->end() || !info->is_object()) break;
    bool more = false;
    // total_pages is preferred and compared with the page number; total_count is compared with the
    // elements collected so far. With a total_count of 2 and one element a page, 1 < 2 asks for
    // page 2 and 2 < 2 stops.
    if (auto pages = infoNumber(*info, "total_pages")) {
      more = page < *pages;
    } else if (auto total = infoNumber(*info, "total_count")) {
      more = static_cast<int64_t>(out.size()) < *total;
    }
    if (!more) break;
    // Tested only when another page is due, so a list of exactly kMaxPages pages is still
    // returned.
    if (page == kMaxPages) return Errorf("{} lists more than {} pages", where, kMaxPages);
  }
  return out;
}

// A null clock means the system clock. Only the address of a given one is kept, so it has to
// outlive the client.
Result<Client> New(const Context& ctx, secrets::Secret token, Duration callLimit,
                   base::Clock* clock) {
  auto transport = apiTransport(callLimit);
  if (!transport) return transport.error();
  Client c;
  c.http_ = std::move(*transport);
  c.clock_ = clock != nullptr ? clock : &base::SystemClock();
  // The slash at the end goes because each call adds its own between base and path.
  c.base_ = std::string(base::TrimRight(settings::CloudflareAPIURL(), "/"));
  c.token_ = std::move(token);

  // Needs the four fields above, since the check is sent through the client itself.
  auto verified = c.Do(ctx, Call{.path = "user/tokens/verify"});
  if (!verified) return Errorf("checking the Cloudflare API token: {}", verified.error());
  std::string status;
  if (verified->is_object()) {
    if (auto s = verified->find("status"); s != verified->end() && s->is_string()) {
      status = s->get<std::string>();
    }
  }
  // A missing status, or one that is not a text, leaves the string empty and is refused here too.
  if (status != "active") {
    return Errorf("the Cloudflare API token is {}", status).With(InactiveToken{status});
  }
  return c;
}

// A variable that is unset or blank is no error: the optional is empty and nothing is sent. A
// token that is refused is an error.
Result<std::optional<Client>> FromEnv(const Context& ctx) {
  const char* env = std::getenv("CLOUDFLARE_API_TOKEN");
  std::string_view token = env ? base::TrimSpace(env) : std::string_view();
  if (token.empty()) return std::optional<Client>();
  auto c = New(ctx, secrets::Secret(std::string(token)));
  if (!c) return c.error();
  return std::optional<Client>(std::move(*c));
}

}  // namespace zarnu::cloudflare
