#include <re2/re2.h>

#include <charconv>
#include <nlohmann/json.hpp>
#include <optional>

#include "internal/base/text.h"
#include "internal/cloudflare/cloudflare.h"
#include "internal/gateways/gateways.h"
#include "internal/http/http.h"

namespace zarnu::cloudflare {

namespace {

using Json = nlohmann::json;

// FLAGS TAG VALUE, the value optionally in double quotes.
const RE2& caaPattern() {
  static const RE2* re = new RE2(R"re((\d+)\s+(\S+)\s+"?([^"]*)"?)re");
  return *re;
}

std::string stringMember(const Json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string_view trimQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

struct CAA {
  int64_t flags = 0;
  std::string tag, value;
};

std::optional<CAA> parseCAA(std::string_view text) {
  std::string flags;
  CAA caa;
  if (!RE2::FullMatch(text, caaPattern(), &flags, &caa.tag, &caa.value)) return std::nullopt;
  // Flags beyond 64 bits are no number at all.
  auto [end, ec] = std::from_chars(flags.data(), flags.data() + flags.size(), caa.flags);
  if (ec != std::errc() || end != flags.data() + flags.size()) return std::nullopt;
  return caa;
}

// The form in which a listed record's content and the wanted value are compared: without the
// double quotes at either end; a CAA value by its parts, since Cloudflare shows its value in
// quotes whether or not the caller wrote them.
std::string comparable(std::string_view type, std::string_view text) {
  if (type == "CAA") {
    if (auto caa = parseCAA(text)) return fmt::format("{} {} {}", caa->flags, caa->tag, caa->value);
  }
  return std::string(trimQuotes(text));
}

// The request body of a new record; for CAA the value must parse (checked before any request).
Result<std::string> newRecord(const Record& record, const std::string& name) {
  nlohmann::ordered_json body;
  body["name"] = name;
  body["type"] = record.Type;
  body["ttl"] = record.TTL < 2 ? int64_t{1} : record.TTL;
  if (record.Type == "MX") {
    body["content"] = record.Value;
    body["priority"] = record.Priority;
  } else if (record.Type == "CAA") {
    auto caa = parseCAA(record.Value);
    if (!caa) return Errorf("the CAA value {} is not FLAGS TAG VALUE", base::Quote(record.Value));
    body["data"] = {{"flags", caa->flags}, {"tag", caa->tag}, {"value", caa->value}};
  } else {
    body["content"] = record.Value;
  }
  try {
    return body.dump();
  } catch (const nlohmann::json::exception&) {
    return Errorf("the {} record {} is not valid UTF-8", record.Type, base::Quote(name));
  }
}

}  // namespace

std::string Record::String() const {
  std::string value = Type == "MX" ? fmt::format("{} {}", Priority, Value) : Value;
  return fmt::format("{:<5} {} → {}", Type, Name, value);
}

std::string fqdn(std::string_view name, std::string_view zone) {
  std::string n = base::ToLower(name);
  if (!n.empty() && n.back() == '.') n.pop_back();
  if (n.empty() || n == "@") return std::string(zone);
  if (n == zone ||
      (n.size() > zone.size() && n.ends_with(zone) && n[n.size() - zone.size() - 1] == '.')) {
    return n;
  }
  return n + "." + std::string(zone);
}

Result<ZoneInfo> Client::Zone(const Context& ctx, std::string_view domain) const {
  std::string d = gateways::NormalizeDomain(domain);
  std::vector<std::string> labels = base::Split(d, ".");
  // Longest first, down to two labels: a bare top-level label is never a zone of ours.
  for (size_t i = 0; i + 2 <= labels.size(); ++i) {
    std::string candidate = base::Join(
        std::vector<std::string>(labels.begin() + static_cast<ptrdiff_t>(i), labels.end()), ".");
    auto zones = Do(ctx, Call{.path = "zones", .query = {{"name", candidate}}});
    if (!zones) return Errorf("listing Cloudflare zones: {}", zones.error());
    if (!zones->is_array()) continue;
    for (const auto& z : *zones) {
      if (stringMember(z, "name") != candidate) continue;
      const Json* account = nullptr;
      if (auto a = z.find("account"); a != z.end()) account = &*a;
      return ZoneInfo{stringMember(z, "id"), stringMember(z, "name"),
                      account ? stringMember(*account, "id") : ""};
    }
  }
  return Errorf("no zone for {} is on this Cloudflare account", d).With(NoZone{d});
}

Result<bool> Client::EnsureRecord(const Context& ctx, const ZoneInfo& zone,
                                  const Record& record) const {
  std::string name = fqdn(record.Name, zone.Name);
  // Built first, so that a CAA value that does not parse fails before anything is sent.
  auto body = newRecord(record, name);
  if (!body) return body.error();

  std::string path = "zones/" + http::Escape(zone.ID) + "/dns_records";
  auto listed = Do(ctx, Call{.path = path, .query = {{"name.exact", name}, {"type", record.Type}}});
  if (!listed) return Errorf("listing DNS records for {}: {}", name, listed.error());
  if (listed->is_array()) {
    std::string want = comparable(record.Type, record.Value);
    for (const auto& r : *listed) {
      if (base::EqualFold(comparable(record.Type, stringMember(r, "content")), want)) {
        return false;
      }
    }
  }

  auto created = Do(ctx, Call{.method = "POST", .path = path, .body = *body});
  if (!created) return Errorf("creating the {} record {}: {}", record.Type, name, created.error());
  return true;
}

}  // namespace zarnu::cloudflare
