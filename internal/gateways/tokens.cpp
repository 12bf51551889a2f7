#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/gateways/gateways.h"
#include "internal/gateways/stream.h"
#include "internal/http/http.h"
#include "internal/settings/settings.h"

namespace zarnu::gateways {

namespace {

using Json = nlohmann::json;

constexpr size_t kAnswerLimit = 1u << 20;

// Every admin request, the health checks included, has 30 seconds for the whole exchange.
Result<const http::Client*> adminClient() {
  static const Result<http::Client>* client = [] {
    http::Options o;
    o.timeout = std::chrono::seconds(30);
    o.user_agent = "zarnu/" + settings::Version();
    return new Result<http::Client>(http::Client::New(std::move(o)));
  }();
  if (!*client) return client->error();
  return &client->value();
}

std::string adminURL(std::string_view endpoint, std::string_view path) {
  return std::string(base::TrimRight(endpoint, "/")) + std::string(path);
}

// Moves over the parts of a JSON text that is known to parse; the spans it gives are the text
// as written.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  void SkipSpace() {
    while (i_ < s_.size() &&
           (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
      ++i_;
    }
  }
  char Peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  void Next() { ++i_; }
  size_t Pos() const { return i_; }
  std::string_view Span(size_t from) const { return s_.substr(from, i_ - from); }

  // Moves past the value that starts here.
  void SkipValue() {
    char c = Peek();
    if (c == '"') return skipString();
    if (c != '{' && c != '[') {
      while (i_ < s_.size() && s_[i_] != ',' && s_[i_] != '}' && s_[i_] != ']' && s_[i_] != ' ' &&
             s_[i_] != '\t' && s_[i_] != '\n' && s_[i_] != '\r') {
        ++i_;
      }
      return;
    }
    int depth = 0;
    while (i_ < s_.size()) {
      char d = s_[i_];
      if (d == '"') {
        skipString();
        continue;
      }
      ++i_;
      if (d == '{' || d == '[') ++depth;
      if ((d == '}' || d == ']') && --depth == 0) return;
    }
  }

 private:
  void skipString() {
    for (++i_; i_ < s_.size(); ++i_) {
      if (s_[i_] == '\\') {
        ++i_;
      } else if (s_[i_] == '"') {
        ++i_;
        return;
      }
    }
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

Result<std::vector<std::string>> tokenSpans(std::string_view body) {
  Scanner sc(body);
  sc.SkipSpace();
  if (sc.Peek() != '{') return Error("the answer is not a JSON object");
  sc.Next();
  // A key that appears twice counts with its last value, as in the parsed answer.
  std::optional<size_t> tokens;
  while (true) {
    sc.SkipSpace();
    if (sc.Peek() != '"') break;  // "}" of the object
    size_t from = sc.Pos();
    sc.SkipValue();
    // The key as JSON decodes it, so that an escaped spelling counts too.
    Json key = Json::parse(sc.Span(from), nullptr, false);
    sc.SkipSpace();
    sc.Next();  // ":"
    sc.SkipSpace();
    if (key.is_string() && key.get<std::string>() == "tokens") tokens = sc.Pos();
    sc.SkipValue();
    sc.SkipSpace();
    if (sc.Peek() == ',') sc.Next();
  }

  std::vector<std::string> out;
  if (!tokens) return Error("it holds no tokens");
  Scanner list(body.substr(*tokens));
  if (list.Peek() == 'n') return out;  // null
  if (list.Peek() != '[') return Error("its tokens are not a list");
  list.Next();
  while (true) {
    list.SkipSpace();
    if (list.Peek() == ']') break;
    size_t from = list.Pos();
    list.SkipValue();
    out.emplace_back(list.Span(from));
    list.SkipSpace();
    if (list.Peek() != ',') break;
    list.Next();
  }
  return out;
}

Result<std::string> call(const Context& ctx, std::string_view method, std::string_view endpoint,
                         const secrets::Secret& admin_token, const Json* body) {
  auto client = adminClient();
  if (!client) return client.error();
  std::string url = adminURL(endpoint, "/v1/tokens");
  http::Request req{.method = std::string(method), .url = url};
  req.headers.Set("Authorization", "Bearer " + admin_token.Reveal());
  // Also on the requests without a body: the gateway expects it on every token request.
  req.headers.Set("Content-Type", "application/json");
  if (body != nullptr) req.body = base::GoJSON(*body);

  auto stream = (*client)->Stream(ctx, std::move(req));
  if (!stream) return stream.error();
  auto answer = readUpTo(**stream, kAnswerLimit);
  if (!answer) return answer.error();
  int status = (*stream)->status;
  if (status == 200) return answer;

  Json j = Json::parse(*answer, nullptr, false);
  if (j.is_object()) {
    if (auto e = j.find("error");
        e != j.end() && e->is_string() && !e->get<std::string>().empty()) {
      return Errorf("{} answered {}: {}", url, status, e->get<std::string>());
    }
  }
  return Errorf("{} answered {}", url, status);
}

Result<secrets::Secret> CreateToken(const Context& ctx, std::string_view endpoint,
                                    const secrets::Secret& admin_token, std::string_view address,
                                    std::string_view name) {
  Json body = {{"address", address}};
  if (!name.empty()) body["name"] = name;
  auto answer = call(ctx, "POST", endpoint, admin_token, &body);
  if (!answer) return answer.error();
  Json j = Json::parse(*answer, nullptr, false);
  std::string url = adminURL(endpoint, "/v1/tokens");
  if (!j.is_object()) return Errorf("reading the answer of {}: it is not a JSON object", url);
  // A missing token reads as no token, never as an empty one: the operator would be handed
  // nothing and told it was a token.
  auto token = j.find("token");
  if (token == j.end() || token->is_null()) {
    return Errorf("reading the answer of {}: it holds no token", url);
  }
  if (!token->is_string()) return Errorf("reading the answer of {}: its token is not a text", url);
  if (token->get_ref<const std::string&>().empty()) {
    return Errorf("reading the answer of {}: it holds no token", url);
  }
  return secrets::Secret(token->get<std::string>());
}

Result<void> SetName(const Context& ctx, std::string_view endpoint,
                     const secrets::Secret& admin_token, std::string_view address,
                     std::string_view name) {
  Json body = {{"address", address}, {"name", name}};
  auto answer = call(ctx, "PATCH", endpoint, admin_token, &body);
  if (!answer) return answer.error();
  return Ok();
}

Result<void> RevokeToken(const Context& ctx, std::string_view endpoint,
                         const secrets::Secret& admin_token, std::string_view address) {
  Json body = {{"address", address}};
  auto answer = call(ctx, "DELETE", endpoint, admin_token, &body);
  if (!answer) return answer.error();
  return Ok();
}

Result<std::vector<std::string>> ListTokens(const Context& ctx, std::string_view endpoint,
                                            const secrets::Secret& admin_token) {
  auto answer = call(ctx, "GET", endpoint, admin_token, nullptr);
  if (!answer) return answer.error();
  std::string url = adminURL(endpoint, "/v1/tokens");
  // The scanner relies on a text that parses; nlohmann would re-write the elements, so it only
  // checks the text here.
  if (Json::parse(*answer, nullptr, false).is_discarded()) {
    return Errorf("reading the answer of {}: it is not JSON", url);
  }
  auto spans = tokenSpans(*answer);
  if (!spans) return Errorf("reading the answer of {}: {}", url, spans.error());
  return spans;
}

Result<void> WaitHealthy(const Context& ctx, std::string_view endpoint,
                         const secrets::Secret& admin_token, Duration timeout, Clock& clock) {
  auto client = adminClient();
  if (!client) return client.error();
  std::string url = adminURL(endpoint, "/v1/health");
  TimePoint deadline = clock.Now() + timeout;
  while (true) {
    std::string last;
    {
      http::Request req{.method = "GET", .url = url};
      req.headers.Set("Authorization", "Bearer " + admin_token.Reveal());
      // The answer is dropped unread: its status is all that counts.
      auto s = (*client)->Stream(ctx, std::move(req));
      if (!s) {
        last = s.error().message();
      } else if ((*s)->status == 200) {
        return Ok();
      } else {
        last = fmt::format("answered {}", (*s)->status);
      }
    }
    // The deadline counts only after a failed try, so a time-out of zero still makes one.
    if (clock.Now() >= deadline) {
      return Errorf("{} did not answer within {} (last: {})", url, base::FormatDuration(timeout),
                    last);
    }
    if (auto slept = clock.Sleep(ctx, std::chrono::seconds(5)); !slept) return slept.error();
  }
}

}  // namespace zarnu::gateways
