// The gateway's schema, run on its libSQL database over the Hrana pipeline before the deploy.
#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/http/http.h"
#include "internal/ses/ses.h"

namespace zarnu::ses {

namespace {

// Bounds the memory that an answer can take; a longer one is cut here and then usually fails to
// parse.
constexpr size_t kReplyLimit = 1u << 20;
constexpr auto kTimeout = std::chrono::seconds(30);

std::string replacePrefix(std::string s, std::string_view from, std::string_view to) {
  if (s.starts_with(from)) s = std::string(to) + s.substr(from.size());
  return s;
}

// Up to limit bytes of the body; a failed read ends it with what came so far.
std::string readSome(http::ResponseStream& stream, size_t limit) {
  std::string body;
  char buf[16384];
  while (body.size() < limit) {
    // The last read asks only for what the limit leaves, so the body cannot grow past it.
    auto n = stream.Read(buf, std::min(sizeof buf, limit - body.size()));
    if (!n || *n == 0) break;
    body.append(buf, *n);
  }
  return body;
}

}  // namespace

std::string pipelineURL(std::string_view url) {
  std::string s(url);
  while (!s.empty() && s.back() == '/') s.pop_back();
  s = replacePrefix(std::move(s), "libsql://", "https://");
  s = replacePrefix(std::move(s), "wss://", "https://");
  s = replacePrefix(std::move(s), "ws://", "http://");
  return s + "/v2/pipeline";
}

Result<void> ApplySchema(const Context& ctx, std::string_view url, const secrets::Secret& token,
                         std::string_view sql) {
  // The braces make an array of two objects: the whole script as one "sequence", then a "close"
  // that ends the stream, so no baton has to be kept for a further request.
  nlohmann::json body = {{"requests", {{{"sql", sql}, {"type", "sequence"}}, {{"type", "close"}}}}};
  http::Request req{.method = "POST", .url = pipelineURL(url)};
  req.headers.Set("Content-Type", "application/json");
  if (!token.Reveal().empty()) req.headers.Set("Authorization", "Bearer " + token.Reveal());
  req.body = base::GoJSON(body);
  auto client = http::Client::New({.timeout = kTimeout});
  if (!client) return client.error();
  auto stream = client->Stream(ctx, std::move(req));
  if (!stream) return Errorf("reaching the database: {}", stream.error());
  std::string reply = readSome(**stream, kReplyLimit);
  int status = (*stream)->status;
  stream->reset();
  // Tested before parsing, so that a refusal in plain text reaches the message.
  if (status != 200) {
    return Errorf("the database answered {}: {}", status, base::TrimSpace(reply));
  }
  nlohmann::json answer;
  try {
    answer = nlohmann::json::parse(reply);
  } catch (const nlohmann::json::exception& e) {
    return Errorf("{}", e.what());
  }
  if (!answer.is_object()) return Errorf("the database's answer is no JSON object");
  auto results = answer.find("results");
  // An answer without results reports no error and counts as success.
  if (results == answer.end() || results->is_null()) return Ok();
  if (!results->is_array()) return Errorf("the database's results are no list");
  for (const auto& r : *results) {
    // Either request can fail, the close included; the first error in the list becomes the result.
    if (!r.is_object() || r.value("type", nlohmann::json()) != "error") continue;
    std::string message;
    if (auto e = r.find("error"); e != r.end() && e->is_object()) {
      message = e->value("message", std::string());
    }
    return Errorf("applying the schema: {}", message);
  }
  return Ok();
}

}  // namespace zarnu::ses
