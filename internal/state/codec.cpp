#include "internal/state/codec.h"

#include <algorithm>
#include <climits>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/text.h"

namespace zarnu::state::detail {

namespace {

using Json = nlohmann::ordered_json;

// Key names match without regard to letter case: ASCII letters fold, and so do the four letters
// outside ASCII whose case mapping lands on an ASCII one (long s, Kelvin sign, dotted and
// dotless i).
std::string foldKey(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::string_view rest = s.substr(i);
    if (rest.starts_with("\xC5\xBF")) {  // U+017F LATIN SMALL LETTER LONG S
      out += 's';
      i += 1;
    } else if (rest.starts_with("\xE2\x84\xAA")) {  // U+212A KELVIN SIGN
      out += 'k';
      i += 2;
    } else if (rest.starts_with("\xC4\xB0") || rest.starts_with("\xC4\xB1")) {  // U+0130, U+0131
      out += 'i';
      i += 1;
    } else {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    }
  }
  return out;
}

std::string kindOf(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::object:
      return "an object";
    case Json::value_t::array:
      return "an array";
    case Json::value_t::string:
      return "a string";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::number_float:
      return "a fractional number";
    default:
      return "a number";
  }
}

using Err = std::optional<Error>;

Err wrongType(const std::string& where, std::string_view want, const Json& v) {
  if (where.empty()) return Errorf("want {}, not {}", want, kindOf(v));
  return Errorf("{}: want {}, not {}", where, want, kindOf(v));
}

std::string join(const std::string& where, std::string_view key) {
  return where.empty() ? std::string(key) : where + "." + std::string(key);
}

// Scalars: JSON null leaves the value as it is.
Err decodeInt(const Json& v, const std::string& where, int& out) {
  if (v.is_null()) return std::nullopt;
  if (v.is_number_integer()) {  // signed and unsigned
    if (v.is_number_unsigned()) {
      auto u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(INT_MAX)) return Errorf("{}: {} is out of range", where, u);
      out = static_cast<int>(u);
      return std::nullopt;
    }
    auto i = v.get<int64_t>();
    if (i < INT_MIN || i > INT_MAX) return Errorf("{}: {} is out of range", where, i);
    out = static_cast<int>(i);
    return std::nullopt;
  }
  return wrongType(where, "an integer", v);
}

Err decodeString(const Json& v, const std::string& where, std::string& out) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) return wrongType(where, "a string", v);
  out = v.get<std::string>();
  return std::nullopt;
}

Err decodeBool(const Json& v, const std::string& where, bool& out) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_boolean()) return wrongType(where, "a boolean", v);
  out = v.get<bool>();
  return std::nullopt;
}

// A list: null empties it, an array replaces it.
Err decodeStrings(const Json& v, const std::string& where, std::vector<std::string>& out) {
  if (v.is_null()) {
    out.clear();
    return std::nullopt;
  }
  if (!v.is_array()) return wrongType(where, "a list of strings", v);
  std::vector<std::string> items;
  for (size_t i = 0; i < v.size(); ++i) {
    std::string s;
    if (auto err = decodeString(v[i], fmt::format("{}[{}]", where, i), s)) return err;
    items.push_back(std::move(s));
  }
  out = std::move(items);
  return std::nullopt;
}

// One member of an object: its key and how to decode its value.
struct Field {
  std::string_view key;
  std::function<Err(const Json&, const std::string&)> decode;
};

// An object's members into fields, by folded key; unknown members are skipped and a later
// member wins over an earlier one. Null leaves everything as it is.
Err decodeObject(const Json& v, const std::string& where, const std::vector<Field>& fields) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_object()) return wrongType(where, "an object", v);
  for (const auto& [key, value] : v.items()) {
    std::string folded = foldKey(key);
    for (const auto& f : fields) {
      if (foldKey(f.key) != folded) continue;
      if (auto err = f.decode(value, join(where, f.key))) return err;
      break;
    }
  }
  return std::nullopt;
}

Field str(std::string_view key, std::string& out) {
  return {key, [&out](const Json& v, const std::string& w) { return decodeString(v, w, out); }};
}
Field integer(std::string_view key, int& out) {
  return {key, [&out](const Json& v, const std::string& w) { return decodeInt(v, w, out); }};
}
Field boolean(std::string_view key, bool& out) {
  return {key, [&out](const Json& v, const std::string& w) { return decodeBool(v, w, out); }};
}
Field strings(std::string_view key, std::vector<std::string>& out) {
  return {key, [&out](const Json& v, const std::string& w) { return decodeStrings(v, w, out); }};
}

// The records, one overload each, so that the optional and per-domain forms below serve all.
Err decodeInto(const Json& v, const std::string& w, Images& r) {
  return decodeObject(v, w,
                      {str("app", r.App), str("preflight", r.Preflight), str("worker", r.Worker)});
}
Err decodeInto(const Json& v, const std::string& w, Sqld&) { return decodeObject(v, w, {}); }
Err decodeInto(const Json& v, const std::string& w, Caddy& r) {
  return decodeObject(v, w, {str("domain", r.Domain)});
}
Err decodeInto(const Json& v, const std::string& w, Updater& r) {
  return decodeObject(v, w, {str("mode", r.Mode)});
}
Err decodeInto(const Json& v, const std::string& w, Worker& r) {
  return decodeObject(v, w, {integer("replicas", r.Replicas)});
}
Err decodeInto(const Json& v, const std::string& w, Redis&) { return decodeObject(v, w, {}); }
Err decodeInto(const Json& v, const std::string& w, Objstore& r) {
  return decodeObject(v, w, {str("dataDir", r.DataDir), boolean("direct", r.Direct)});
}
Err decodeInto(const Json& v, const std::string& w, GatewayResend& r) {
  return decodeObject(v, w,
                      {str("domain", r.Domain), str("host", r.Host), str("database", r.Database),
                       str("blobs", r.Blobs), str("version", r.Version),
                       str("resendDomainId", r.ResendDomainID), str("webhookId", r.WebhookID)});
}
Err decodeInto(const Json& v, const std::string& w, GatewayCloudflare& r) {
  return decodeObject(
      v, w,
      {str("accountId", r.AccountID), str("zoneId", r.ZoneID), str("d1Id", r.D1ID),
       str("endpoint", r.Endpoint), strings("addresses", r.Addresses), str("version", r.Version)});
}
Err decodeInto(const Json& v, const std::string& w, GatewaySES& r) {
  return decodeObject(
      v, w,
      {str("region", r.Region), str("account", r.Account), str("endpoint", r.Endpoint),
       str("ruleSet", r.RuleSet), str("version", r.Version)});
}
Err decodeInto(const Json& v, const std::string& w, Operation& r) {
  return decodeObject(v, w, {str("kind", r.Kind), str("startedAt", r.StartedAt)});
}

// The records that hold the others, defined below the forms that they use.
Err decodeInto(const Json& v, const std::string& w, App& r);
Err decodeInto(const Json& v, const std::string& w, Components& c);
Err decodeInto(const Json& v, const std::string& w, UpdaterRecord& u);

// A record that may be absent: null removes it, an object fills it (made when absent).
template <class T>
Field maybe(std::string_view key, std::optional<T>& out) {
  return {key, [&out](const Json& v, const std::string& w) -> Err {
            if (v.is_null()) {
              out.reset();
              return std::nullopt;
            }
            if (!v.is_object()) return wrongType(w, "an object", v);
            if (!out) out.emplace();
            return decodeInto(v, w, *out);
          }};
}

// A per-domain map: null empties it; each member decodes into a fresh record under its key,
// taken as it is written.
template <class T>
Field perDomain(std::string_view key, std::map<std::string, T>& out) {
  return {key, [&out](const Json& v, const std::string& w) -> Err {
            if (v.is_null()) {
              out.clear();
              return std::nullopt;
            }
            if (!v.is_object()) return wrongType(w, "an object", v);
            for (const auto& [domain, value] : v.items()) {
              std::string at = fmt::format("{}[{}]", w, base::Quote(domain));
              if (!value.is_null() && !value.is_object()) return wrongType(at, "an object", value);
              T record;
              if (auto err = decodeInto(value, at, record)) return err;
              out[domain] = std::move(record);
            }
            return std::nullopt;
          }};
}

// A record that is always there: null leaves it as it is.
template <class T>
Field nested(std::string_view key, T& out) {
  return {key, [&out](const Json& v, const std::string& w) { return decodeInto(v, w, out); }};
}

Err decodeInto(const Json& v, const std::string& w, App& r) {
  return decodeObject(v, w, {str("version", r.Version), nested("images", r.Images)});
}
Err decodeInto(const Json& v, const std::string& w, Components& c) {
  return decodeObject(v, w,
                      {maybe("sqld", c.Sqld), maybe("caddy", c.Caddy), maybe("updater", c.Updater),
                       maybe("worker", c.Worker), maybe("redis", c.Redis),
                       maybe("objstore", c.Objstore), maybe("gateway-resend", c.GatewayResend),
                       perDomain("gateway-cloudflare", c.GatewayCloudflare),
                       perDomain("gateway-ses", c.GatewaySES)});
}
Err decodeInto(const Json& v, const std::string& w, UpdaterRecord& u) {
  // Last is kept as the JSON it is, in its member order.
  Field last{"last", [&u](const Json& j, const std::string&) -> Err {
               u.Last = j.dump();
               return std::nullopt;
             }};
  return decodeObject(
      v, w, {maybe("previous", u.Previous), str("snapshotAt", u.SnapshotAt), std::move(last)});
}
Err decodeInto(const Json& v, const std::string& w, State& s) {
  return decodeObject(
      v, w,
      {integer("schemaVersion", s.SchemaVersion), str("writtenBy", s.WrittenBy),
       integer("appPort", s.AppPort), nested("app", s.App), nested("components", s.Components),
       nested("updater", s.Updater), strings("exportRecipients", s.ExportRecipients),
       maybe("running", s.Running)});
}

// nlohmann's messages start with "[json.exception.parse_error.101] "; the rest says it all.
std::string parseMessage(const std::exception& e) {
  std::string_view m = e.what();
  if (m.starts_with("[json.exception.")) {
    if (auto end = m.find("] "); end != std::string_view::npos) m.remove_prefix(end + 2);
  }
  return std::string(m);
}

Json encodeImages(const Images& i) {
  Json j = Json::object();
  j["app"] = i.App;
  j["preflight"] = i.Preflight;
  j["worker"] = i.Worker;
  return j;
}

Json encodeComponents(const Components& c) {
  Json j = Json::object();
  if (c.Sqld) j["sqld"] = Json::object();
  if (c.Caddy) j["caddy"] = Json{{"domain", c.Caddy->Domain}};
  if (c.Updater) j["updater"] = Json{{"mode", c.Updater->Mode}};
  if (c.Worker) j["worker"] = Json{{"replicas", c.Worker->Replicas}};
  if (c.Redis) j["redis"] = Json::object();
  if (c.Objstore) {
    Json o = Json::object();
    o["dataDir"] = c.Objstore->DataDir;
    o["direct"] = c.Objstore->Direct;
    j["objstore"] = std::move(o);
  }
  if (const auto& r = c.GatewayResend) {
    Json o = Json::object();
    o["domain"] = r->Domain;
    o["host"] = r->Host;
    o["database"] = r->Database;
    o["blobs"] = r->Blobs;
    o["version"] = r->Version;
    if (!r->ResendDomainID.empty()) o["resendDomainId"] = r->ResendDomainID;
    if (!r->WebhookID.empty()) o["webhookId"] = r->WebhookID;
    j["gateway-resend"] = std::move(o);
  }
  // std::map keeps the domains sorted by their bytes.
  if (!c.GatewayCloudflare.empty()) {
    Json m = Json::object();
    for (const auto& [domain, g] : c.GatewayCloudflare) {
      Json o = Json::object();
      o["accountId"] = g.AccountID;
      o["zoneId"] = g.ZoneID;
      o["d1Id"] = g.D1ID;
      o["endpoint"] = g.Endpoint;
      if (!g.Addresses.empty()) o["addresses"] = g.Addresses;
      o["version"] = g.Version;
      m[domain] = std::move(o);
    }
    j["gateway-cloudflare"] = std::move(m);
  }
  if (!c.GatewaySES.empty()) {
    Json m = Json::object();
    for (const auto& [domain, g] : c.GatewaySES) {
      Json o = Json::object();
      o["region"] = g.Region;
      o["account"] = g.Account;
      o["endpoint"] = g.Endpoint;
      o["ruleSet"] = g.RuleSet;
      o["version"] = g.Version;
      m[domain] = std::move(o);
    }
    j["gateway-ses"] = std::move(m);
  }
  return j;
}

}  // namespace

Result<std::string> Encode(const State& st) {
  Json last;
  std::string_view raw = base::TrimSpace(st.Updater.Last);
  if (!raw.empty()) {
    last = Json::parse(raw, nullptr, false);
    if (last.is_discarded()) return Error("encoding zarnu.json: updater.last is not JSON");
  }

  Json j = Json::object();
  j["schemaVersion"] = st.SchemaVersion;
  j["writtenBy"] = st.WrittenBy;
  j["appPort"] = st.AppPort;
  Json app = Json::object();
  app["version"] = st.App.Version;
  app["images"] = encodeImages(st.App.Images);
  j["app"] = std::move(app);
  j["components"] = encodeComponents(st.Components);
  Json updater = Json::object();
  updater["previous"] = st.Updater.Previous ? encodeImages(*st.Updater.Previous) : Json();
  updater["snapshotAt"] = st.Updater.SnapshotAt;
  updater["last"] = std::move(last);
  j["updater"] = std::move(updater);
  if (!st.ExportRecipients.empty()) j["exportRecipients"] = st.ExportRecipients;
  if (st.Running) {
    Json op = Json::object();
    op["kind"] = st.Running->Kind;
    op["startedAt"] = st.Running->StartedAt;
    j["running"] = std::move(op);
  }

  // Go's conventions: "<", ">" and "&" escaped, invalid UTF-8 as U+FFFD instead of a failed
  // write.
  std::string out = base::GoJSONIndent(j, 2);
  out += '\n';
  return out;
}

Result<State> Decode(std::string_view data) {
  // The parser takes a NUL byte for the end of its input and would ignore what follows; JSON
  // text holds none, so the whole file is refused as for any other stray byte.
  if (auto nul = data.find('\0'); nul != std::string_view::npos) {
    auto lineStart = data.rfind('\n', nul);
    size_t line = 1 + static_cast<size_t>(std::count(data.begin(), data.begin() + nul, '\n'));
    size_t column = lineStart == std::string_view::npos ? nul + 1 : nul - lineStart;
    return Errorf("zarnu.json: parse error at line {}, column {}: unexpected NUL byte", line,
                  column);
  }
  Json doc;
  try {
    doc = Json::parse(data);
  } catch (const Json::exception& e) {
    return Errorf("zarnu.json: {}", Error(parseMessage(e)));
  }

  // The schema version and the writer first, so that a newer format is refused by name
  // before any of its other keys can fail to decode.
  int version = 0;
  std::string writtenBy;
  if (auto err =
          decodeObject(doc, "", {integer("schemaVersion", version), str("writtenBy", writtenBy)})) {
    return Errorf("zarnu.json: {}", *err);
  }
  if (version >= 2) {
    return Errorf("zarnu.json was written by Zarnu CLI {}; run sudo zarnu self-update", writtenBy);
  }

  State st = New();
  if (auto err = decodeInto(doc, "", st)) return Errorf("zarnu.json: {}", *err);
  if (base::TrimSpace(st.Updater.Last).empty()) st.Updater.Last = "null";
  if (st.AppPort == 0) st.AppPort = 3000;
  return st;
}

std::optional<UpgradeHead> DecodeUpgradeHead(std::string_view last) {
  if (base::TrimSpace(last).empty()) return std::nullopt;
  Json doc = Json::parse(last, nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  UpgradeHead head;
  if (decodeObject(doc, "",
                   {str("state", head.State), str("startedAt", head.StartedAt),
                    str("kind", head.Kind), str("toVersion", head.ToVersion)})) {
    return std::nullopt;
  }
  return head;
}

}  // namespace zarnu::state::detail
