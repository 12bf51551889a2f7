#include "internal/testutil/gateway_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
  if (!r.HasBearer(admin_)) return Response::JSON(401, R"({"error":"unauthorized"})");
  auto& queue = script_[r.path];
  if (queue.empty()) return Response::JSON(200, r.path == "/v1/health" ? R"({"ok":true})" : "{}");
  Response next = std::move(queue.front());
  queue.pop_front();
  return next;
}

}  // namespace zarnu::testutil
