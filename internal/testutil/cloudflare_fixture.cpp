#include "internal/testutil/cloudflare_fixture.h"

#include <arpa/inet.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

namespace zarnu::testutil {

namespace {

using Json = nlohmann::ordered_json;
using Response = HTTPFixture::Response;

constexpr std::string_view kBase = "/client/v4/";

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A query component as a form decoder reads it: "+" is a blank, "%XX" a byte.
std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
      };
      int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

Response envelope(int status, const Json& result, std::optional<Json> info = std::nullopt) {
  Json j = {{"success", true},
            {"errors", Json::array()},
            {"messages", Json::array()},
            {"result", result}};
  if (info) j["result_info"] = *info;
  return Response::JSON(status, j.dump());
}

Response failure(int status, int64_t code, std::string_view message) {
  Json j = {{"success", false},
            {"errors", Json::array({{{"code", code}, {"message", message}}})},
            {"messages", Json::array()},
            {"result", nullptr}};
  return Response::JSON(status, j.dump());
}

Json listInfo(size_t n) {
  return {{"page", 1}, {"per_page", 100}, {"count", n}, {"total_count", n}, {"total_pages", 1}};
}

}  // namespace

struct CloudflareFixture::State {
  struct Failure {
    std::string method, prefix;
    int status;
    int64_t code;
    std::string message;
  };
  mutable std::mutex mu;
  std::map<std::string, std::string> tokens;  // token → status
  std::vector<Zone> zones;
  bool loose = false;
  std::map<std::string, std::vector<DNSRecord>> records;  // by zone ID
  std::vector<Failure> failures;
  std::vector<std::string> problems;
  int next_id = 1;

  // Refuses a request the tool must not send.
  Response problem(const HTTPFixture::Request& req, std::string what) {
    problems.push_back(req.method + " " + req.path + ": " + what);
    return failure(400, 9999, "fixture: " + what);
  }

  // The raw query as the API reads it, refused unless it names exactly the expected keys once
  // each.
  std::optional<std::map<std::string, std::string>> query(const HTTPFixture::Request& req,
                                                          const std::set<std::string>& keys,
                                                          Response& refused) {
    std::map<std::string, std::string> out;
    if (!req.query.empty()) {
      size_t start = 0;
      while (start <= req.query.size()) {
        size_t amp = req.query.find('&', start);
        std::string_view part = std::string_view(req.query).substr(
            start, amp == std::string::npos ? std::string::npos : amp - start);
        size_t eq = part.find('=');
        auto k = unescape(part.substr(0, eq));
        auto v = unescape(eq == std::string_view::npos ? "" : part.substr(eq + 1));
        if (!k || !v) {
          refused = problem(req, "malformed query " + req.query);
          return std::nullopt;
        }
        if (!keys.contains(*k)) {
          refused = problem(req, "unexpected query parameter " + *k);
          return std::nullopt;
        }
        if (out.contains(*k)) {
          refused = problem(req, "query parameter " + *k + " given twice");
          return std::nullopt;
        }
        out[*k] = *v;
        if (amp == std::string::npos) break;
        start = amp + 1;
      }
    }
    for (const auto& k : keys) {
      if (!out.contains(k)) {
        refused = problem(req, "missing query parameter " + k);
        return std::nullopt;
      }
    }
    return out;
  }

  Response listZones(const HTTPFixture::Request& req) {
    Response refused;
    auto q = query(req, {"name"}, refused);
    if (!q) return refused;
    const std::string& name = (*q)["name"];
    Json result = Json::array();
    for (const auto& z : zones) {
      if (loose ? !endsWith(z.name, name) : z.name != name) continue;
      result.push_back({{"id", z.id},
                        {"name", z.name},
                        {"status", "active"},
                        {"account", {{"id", z.account_id}, {"name", "Account " + z.account_id}}}});
    }
    return envelope(200, result, listInfo(result.size()));
  }

  const Zone* zone(const std::string& id) const {
    for (const auto& z : zones) {
      if (z.id == id) return &z;
    }
    return nullptr;
  }

  static Json recordJSON(const DNSRecord& r) {
    Json j = {{"id", r.id},           {"type", r.type}, {"name", r.name},
              {"content", r.content}, {"ttl", r.ttl},   {"proxied", false}};
    if (r.type == "MX") j["priority"] = r.priority;
    return j;
  }

  Response listRecords(const HTTPFixture::Request& req, const std::string& zone_id) {
    Response refused;
    auto q = query(req, {"name.exact", "type"}, refused);
    if (!q) return refused;
    Json result = Json::array();
    for (const auto& r : records[zone_id]) {
      if (lower(r.name) != lower((*q)["name.exact"]) || r.type != (*q)["type"]) continue;
      result.push_back(recordJSON(r));
    }
    return envelope(200, result, listInfo(result.size()));
  }

  Response createRecord(const HTTPFixture::Request& req, const Zone& z) {
    if (!req.query.empty()) return problem(req, "unexpected query " + req.query);
    auto type = req.Header("Content-Type");
    if (!type || type->rfind("application/json", 0) != 0) {
      return problem(req, "Content-Type is not application/json");
    }
    Json body = Json::parse(req.body, nullptr, false);
    if (!body.is_object()) return problem(req, "the body is not a JSON object");
    auto isString = [&](const char* k) { return body.contains(k) && body[k].is_string(); };
    if (!isString("name") || !isString("type") || !body.contains("ttl") ||
        !body["ttl"].is_number_integer()) {
      return problem(req, "name, type and ttl are required");
    }
    DNSRecord r;
    r.type = body["type"];
    r.name = body["name"];
    r.ttl = body["ttl"];
    r.sent = req.body;
    std::set<std::string> allowed = {"name", "type", "ttl"};
    if (r.type == "CAA") {
      allowed.insert("data");
      const Json& d = body.contains("data") ? body["data"] : Json();
      if (!d.is_object() || d.size() != 3 || !d.contains("flags") ||
          !d["flags"].is_number_integer() || !d.contains("tag") || !d["tag"].is_string() ||
          !d.contains("value") || !d["value"].is_string()) {
        return problem(req, "a CAA record takes data with flags, tag and value");
      }
      r.content = std::to_string(d["flags"].get<int64_t>()) + " " + d["tag"].get<std::string>() +
                  " \"" + d["value"].get<std::string>() + "\"";
    } else {
      allowed.insert("content");
      if (!isString("content")) return problem(req, "content is required");
      r.content = body["content"];
      if (r.type == "MX") {
        allowed.insert("priority");
        if (!body.contains("priority") || !body["priority"].is_number_integer()) {
          return problem(req, "an MX record takes a priority");
        }
        r.priority = body["priority"];
      }
    }
    for (const auto& [k, v] : body.items()) {
      if (!allowed.contains(k)) return problem(req, "unexpected member " + k);
    }
    // What the API itself refuses.
    static const std::set<std::string> kTypes = {"a",  "aaaa", "caa", "cname",
                                                 "mx", "ns",   "srv", "txt"};
    if (!kTypes.contains(lower(r.type))) return failure(400, 9004, "DNS record type is invalid.");
    if (r.type == "CAA") {
      auto flags = body["data"]["flags"].get<int64_t>();
      if (flags < 0 || flags > 255) return failure(400, 1004, "DNS Validation Error");
    }
    if (r.type == "MX" && (r.priority < 0 || r.priority > 65535)) {
      return failure(400, 1004, "DNS Validation Error");
    }
    in_addr ipv4{};
    if (r.type == "A" && ::inet_pton(AF_INET, r.content.c_str(), &ipv4) != 1) {
      return failure(400, 9005, "Content for A record must be a valid IPv4 address.");
    }
    if (r.ttl != 1 && (r.ttl < 60 || r.ttl > 86400)) {
      return failure(400, 9021,
                     "Invalid TTL. Must be between 60 and 86400 seconds, or 1 for Automatic.");
    }
    std::string n = lower(r.name);
    if (n != z.name && !endsWith(n, "." + z.name)) {
      return failure(400, 9005, "DNS name is invalid.");
    }
    auto& list = records[z.id];
    for (const auto& e : list) {
      if (e.type == r.type && lower(e.name) == n && e.content == r.content) {
        return failure(400, 81058, "An identical record already exists.");
      }
    }
    r.id = "rec" + std::to_string(next_id++);
    list.push_back(r);
    return envelope(200, recordJSON(r));
  }

  Response serve(const HTTPFixture::Request& req) {
    std::lock_guard lock(mu);
    std::string path = req.path.substr(kBase.size());
    auto auth = req.Header("Authorization");
    std::string token = auth && auth->rfind("Bearer ", 0) == 0 ? auth->substr(7) : "";
    auto known = tokens.find(token);

    if (path == "user/tokens/verify") {
      if (req.method != "GET") return problem(req, "not a GET");
      if (!req.query.empty()) return problem(req, "unexpected query " + req.query);
      if (known == tokens.end()) return failure(401, 1000, "Invalid API Token");
      return envelope(200, {{"id", "tok1"}, {"status", known->second}});
    }
    if (known == tokens.end()) return failure(401, 10000, "Authentication error");
    if (known->second != "active") {
      return failure(403, 9109, "Unauthorized to access requested resource");
    }
    for (const auto& f : failures) {
      if (f.method == req.method && path.rfind(f.prefix, 0) == 0) {
        return failure(f.status, f.code, f.message);
      }
    }

    if (path == "zones") {
      if (req.method != "GET") return problem(req, "not a GET");
      return listZones(req);
    }
    constexpr std::string_view kZones = "zones/", kRecords = "/dns_records";
    if (path.starts_with(kZones) && endsWith(path, kRecords)) {
      std::string id = path.substr(kZones.size(), path.size() - kZones.size() - kRecords.size());
      const Zone* z = zone(id);
      if (z == nullptr) {
        return failure(
            404, 7003,
            "Could not route to /" + path + ", perhaps your object identifier is invalid?");
      }
      if (req.method == "GET") return listRecords(req, id);
      if (req.method == "POST") return createRecord(req, *z);
      return problem(req, "unexpected method");
    }
    return problem(req, "no such endpoint");
  }
};

CloudflareFixture::CloudflareFixture() : state_(std::make_unique<State>()) {
  if (const char* v = ::getenv("ZARNU_CLOUDFLARE_API_URL")) savedURL_ = v;
  ::setenv("ZARNU_CLOUDFLARE_API_URL", BaseURL().c_str(), 1);
  server_.Handle("", std::string(kBase),
                 [this](const HTTPFixture::Request& req) { return state_->serve(req); });
}

CloudflareFixture::~CloudflareFixture() {
  server_.Stop();
  if (savedURL_) {
    ::setenv("ZARNU_CLOUDFLARE_API_URL", savedURL_->c_str(), 1);
  } else {
    ::unsetenv("ZARNU_CLOUDFLARE_API_URL");
  }
}

std::string CloudflareFixture::BaseURL() const {
  return server_.URL(kBase.substr(0, kBase.size() - 1));
}

void CloudflareFixture::AddToken(std::string token, std::string status) {
  std::lock_guard lock(state_->mu);
  state_->tokens[std::move(token)] = std::move(status);
}

void CloudflareFixture::AddZone(Zone zone) {
  std::lock_guard lock(state_->mu);
  state_->zones.push_back(std::move(zone));
}

void CloudflareFixture::SetLooseZoneFilter(bool loose) {
  std::lock_guard lock(state_->mu);
  state_->loose = loose;
}

void CloudflareFixture::AddRecord(const std::string& zone_id, DNSRecord record) {
  std::lock_guard lock(state_->mu);
  record.id = "rec" + std::to_string(state_->next_id++);
  state_->records[zone_id].push_back(std::move(record));
}

std::vector<CloudflareFixture::DNSRecord> CloudflareFixture::Records(
    const std::string& zone_id) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->records.find(zone_id);
  return it == state_->records.end() ? std::vector<DNSRecord>{} : it->second;
}

void CloudflareFixture::Fail(std::string method, std::string prefix, int status, int64_t code,
                             std::string message) {
  std::lock_guard lock(state_->mu);
  state_->failures.push_back(
      {std::move(method), std::move(prefix), status, code, std::move(message)});
}

std::vector<std::string> CloudflareFixture::Problems() const {
  std::lock_guard lock(state_->mu);
  return state_->problems;
}

}  // namespace zarnu::testutil
