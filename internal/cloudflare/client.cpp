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
    parts.push_back(e.Code != 0 ? fmt::format("{} ({})", e.Text, e.Code) : e.Text);
  }
  if (!parts.empty()) {
    text += ": " + base::Join(parts, "; ");
  } else if (!note.empty()) {
    text += ": ";
    text += note;
  }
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

Result<Json> Client::Do(const Context& ctx, const Call& call) const {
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
  auto resp = http_->Do(ctx, std::move(req));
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
  if (!ok2xx || success == answer.end() || !success->is_boolean() || !success->get<bool>()) {
    return apiError(call.method, url, resp->status, envelopeErrors(answer),
                    ok2xx ? "Cloudflare reported a failure" : "");
  }
  auto result = answer.find("result");
  if (result == answer.end()) return Json();
  return std::move(*result);
}

Result<Client> New(const Context& ctx, secrets::Secret token, Duration callLimit) {
  auto transport = apiTransport(callLimit);
  if (!transport) return transport.error();
  Client c;
  c.http_ = std::move(*transport);
  c.base_ = std::string(base::TrimRight(settings::CloudflareAPIURL(), "/"));
  c.token_ = std::move(token);

  auto verified = c.Do(ctx, Call{.path = "user/tokens/verify"});
  if (!verified) return Errorf("checking the Cloudflare API token: {}", verified.error());
  std::string status;
  if (verified->is_object()) {
    if (auto s = verified->find("status"); s != verified->end() && s->is_string()) {
      status = s->get<std::string>();
    }
  }
  if (status != "active") {
    return Errorf("the Cloudflare API token is {}", status).With(InactiveToken{status});
  }
  return c;
}

Result<std::optional<Client>> FromEnv(const Context& ctx) {
  const char* env = std::getenv("CLOUDFLARE_API_TOKEN");
  std::string_view token = env ? base::TrimSpace(env) : std::string_view();
  if (token.empty()) return std::optional<Client>();
  auto c = New(ctx, secrets::Secret(std::string(token)));
  if (!c) return c.error();
  return std::optional<Client>(std::move(*c));
}

}  // namespace zarnu::cloudflare
