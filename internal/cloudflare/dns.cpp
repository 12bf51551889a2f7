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
    Call call{.path = "zones", .query = {{"name", candidate}}};
    auto zones = List(ctx, call);
    if (!zones) return Errorf("listing Cloudflare zones: {}", zones.error());
    const std::string where = Where(call);
    for (const auto& z : *zones) {
      auto name = mayText(where, z, "name", "the name of a zone");
      if (!name) return Errorf("listing Cloudflare zones: {}", name.error());
      if (*name != candidate) continue;
      // Every later call names the zone and its account by these IDs.
      const std::string of = " of the zone " + candidate;
      auto id = needText(where, z, "id", "the id" + of);
      if (!id) return Errorf("listing Cloudflare zones: {}", id.error());
      auto account = needText(where, z.is_object() && z.contains("account") ? z["account"] : Json(),
                              "id", "the account id" + of);
      if (!account) return Errorf("listing Cloudflare zones: {}", account.error());
      return ZoneInfo{*id, *name, *account};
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
  Call list{.path = path, .query = {{"name.exact", name}, {"type", record.Type}}};
  auto listed = List(ctx, list);
  if (!listed) return Errorf("listing DNS records for {}: {}", name, listed.error());
  std::string want = comparable(record.Type, record.Value);
  for (const auto& r : *listed) {
    // A record whose content cannot be read could be the one wanted: adding another would be a
    // guess.
    auto content =
        needText(Where(list), r, "content", "the content of a " + record.Type + " record");
    if (!content) return Errorf("listing DNS records for {}: {}", name, content.error());
    if (base::EqualFold(comparable(record.Type, *content), want)) return false;
  }

  auto created = Do(ctx, Call{.method = "POST", .path = path, .body = *body});
  if (!created) return Errorf("creating the {} record {}: {}", record.Type, name, created.error());
  return true;
}

}  // namespace zarnu::cloudflare
