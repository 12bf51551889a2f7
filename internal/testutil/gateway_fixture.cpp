/*
 * Answers the admin API from one catch-all handler, serve. It counts the request, notes broken
 * rules, checks the bearer token, then takes a scripted answer if one waits for the path and
 * otherwise falls back to a fixed health reply or to answer, which works on the tokens kept. A
 * broken rule does not change the reply; it is gathered in problems_ and reported when the fixture
 * is destroyed. mu_ guards what the test and the handler share.
 */
#include "internal/testutil/gateway_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

namespace zarnu::testutil {

namespace {

using Response = HTTPFixture::Response;

// The members a body of each method must hold, and those it may hold besides.
struct BodyRule {
  std::set<std::string> required, optional;
};
// A POST may leave out the name but a PATCH may not, and a method without an entry here is noted
// as unknown, GET aside.
const std::map<std::string, BodyRule>& bodyRules() {
  static const std::map<std::string, BodyRule> rules = {
      {"POST", {{"address"}, {"name"}}},
      {"PATCH", {{"address", "name"}, {}}},
      {"DELETE", {{"address"}, {}}},
  };
  return rules;
}

}  // namespace

GatewayFixture::GatewayFixture(std::string admin_token, HTTPFixture::Options options)
    : admin_(std::move(admin_token)), server_(std::move(options)) {
  server_.Handle("", "/", [this](const HTTPFixture::Request& r) { return serve(r); });
}

GatewayFixture::~GatewayFixture() {
  // Stopped first, because problems_ is read below without mu_ and a request still being served
  // could add to it.
  server_.Stop();
  EXPECT_THAT(problems_, ::testing::IsEmpty());
}

void GatewayFixture::Answer(const std::string& path, Response r) {
  std::lock_guard lock(mu_);
  script_[path].push_back(std::move(r));
}

void GatewayFixture::Forget(const std::string& path) {
  std::lock_guard lock(mu_);
  script_.erase(path);
}

int GatewayFixture::Hits(const std::string& path) {
  std::lock_guard lock(mu_);
  return hits_[path];
}

Response GatewayFixture::serve(const HTTPFixture::Request& r) {
  std::lock_guard lock(mu_);
  ++hits_[r.path];
  auto note = [&](std::string what) { problems_.push_back(r.method + " " + r.path + ": " + what); };
  auto type = r.Header("Content-Type");
  if (r.path == "/v1/tokens") {
    if (type != "application/json") note("Content-Type " + type.value_or("missing"));
    if (r.method == "GET") {
      if (!r.body.empty()) note("a body");
    } else if (auto rule = bodyRules().find(r.method); rule != bodyRules().end()) {
      auto body = nlohmann::json::parse(r.body, nullptr, false);
      bool ok = body.is_object();
      if (ok) {
        for (const auto& key : rule->second.required) ok = ok && body.contains(key);
        for (const auto& [key, value] : body.items()) {
          // A member outside both sets or a value that is not a string spoils the body, so
          // {"address":"a","name":1} is noted.
          ok = ok && value.is_string() &&
               (rule->second.required.count(key) || rule->second.optional.count(key));
        }
      }
      if (!ok) note("body " + r.body);
    } else {
      note("unknown method");
    }
  } else if (r.path == "/v1/health") {
    if (r.method != "GET") note("unknown method");
    if (type) note("Content-Type " + *type);
  } else {
    return Response::Text(404, "404 page not found");
  }
  // Checked before the script, so a refused request leaves the scripted answer waiting for the
  // next one.
  if (!r.HasBearer(admin_)) return Response::JSON(401, R"({"error":"unauthorized"})");
  auto& queue = script_[r.path];
  if (!queue.empty()) {
    Response next = std::move(queue.front());
    queue.pop_front();
    return next;
  }
  if (r.path == "/v1/health") return Response::JSON(200, R"({"ok":true})");
  return answer(r);
}

Response GatewayFixture::answer(const HTTPFixture::Request& r) {
  using Json = nlohmann::json;
  // With exceptions off, an empty or malformed body parses to a value that is no object, and text
  // then gives empty strings.
  Json body = Json::parse(r.body, nullptr, false);
  auto text = [&](const char* key) {
    return body.is_object() && body.contains(key) && body[key].is_string()
               ? body[key].get<std::string>()
               : std::string();
  };
  auto held = std::find_if(tokens_.begin(), tokens_.end(),
                           [&](const auto& t) { return t.first == text("address"); });
  if (r.method == "GET") {
    Json list = Json::array();
    for (const auto& [address, name] : tokens_) {
      Json t = {{"address", address}};
      if (!name.empty()) t["name"] = name;
      list.push_back(t);
    }
    return Response::JSON(200, Json{{"tokens", list}}.dump());
  }
  if (r.method == "POST") {
    // Creating a token for an address again moves it to the end of the list with its new name, and
    // the number still rises: mbx-1, then mbx-2.
    if (held != tokens_.end()) tokens_.erase(held);
    tokens_.emplace_back(text("address"), text("name"));
    return Response::JSON(200, Json{{"token", "mbx-" + std::to_string(++minted_)}}.dump());
  }
  // An address not held changes nothing and still gets {"ok":true}.
  if (r.method == "PATCH" && held != tokens_.end()) held->second = text("name");
  if (r.method == "DELETE" && held != tokens_.end()) tokens_.erase(held);
  return Response::JSON(200, R"({"ok":true})");
}

}  // namespace zarnu::testutil
