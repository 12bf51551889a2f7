// The Cloudflare mail gateway's resources: a Worker with its D1 database and R2 bucket, Email
// Routing to it and Email Sending for the domain. Every step looks up what exists first, so a
// deploy run again finds what the last run made.
#include <re2/re2.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "internal/base/text.h"
#include "internal/cloudflare/cloudflare.h"
#include "internal/gateways/gateways.h"
#include "internal/http/http.h"
#include "internal/settings/settings.h"

namespace zarnu::cloudflare {

namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

constexpr std::string_view kKind = "gateway-cloudflare";
// Email Routing lists its rules 50 at a time at most.
constexpr size_t kRulesPerPage = 50;

std::string member(const Json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

const Json& array(const Json& j, const char* key) {
  static const Json* empty = new Json(Json::array());
  if (!j.is_object()) return *empty;
  auto it = j.find(key);
  return it != j.end() && it->is_array() ? *it : *empty;
}

// A number of Cloudflare's answer as an integer, any fraction dropped (it writes 10.0).
int64_t integer(const Json& j, const char* key) {
  if (!j.is_object()) return 0;
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return 0;
  return static_cast<int64_t>(it->get<double>());
}

bool isNotFound(const Error& err) {
  const auto* api = err.Find<APIError>();
  return api != nullptr && api->Status == 404;
}

// Whether one of the rule's actions is of type "worker" with script among its values.
bool routesTo(const Json& rule, std::string_view script) {
  for (const auto& action : array(rule, "actions")) {
    if (member(action, "type") != "worker") continue;
    for (const auto& v : array(action, "value")) {
      if (v.is_string() && v.get<std::string>() == script) return true;
    }
  }
  return false;
}

// Whether one of the rule's actions sends mail anywhere but to script: a forward, another
// Worker. A drop does not.
bool routesElsewhere(const Json& rule, std::string_view script) {
  for (const auto& action : array(rule, "actions")) {
    std::string type = member(action, "type");
    if (type == "drop") continue;
    if (type != "worker") return true;
    for (const auto& v : array(action, "value")) {
      if (!v.is_string() || v.get<std::string>() != script) return true;
    }
  }
  return false;
}

bool enabled(const Json& rule) {
  auto it = rule.is_object() ? rule.find("enabled") : rule.end();
  return it != rule.end() && it->is_boolean() && it->get<bool>();
}

std::string accountPath(const std::string& account, std::string_view rest) {
  return "accounts/" + http::Escape(account) + "/" + std::string(rest);
}

std::string zonePath(const std::string& zone, std::string_view rest) {
  return "zones/" + http::Escape(zone) + "/" + std::string(rest);
}

Result<std::string> compatibilityDate(std::string_view wrangler) {
  static const RE2* re = new RE2(R"re("compatibility_date"\s*:\s*"([0-9-]+)")re");
  std::string date;
  if (!RE2::PartialMatch(wrangler, *re, &date)) {
    return Errorf("the release's wrangler.jsonc names no compatibility_date");
  }
  return date;
}

// The script upload as multipart/form-data: the metadata, then the module and its source map.
struct Upload {
  std::string body, content_type;
};

Upload scriptUpload(const std::string& metadata, const std::string& index, const std::string& map) {
  std::string boundary = "zarnu-" + secrets::Hex(16).Reveal();
  Upload u;
  u.content_type = "multipart/form-data; boundary=" + boundary;
  auto part = [&](std::string_view name, std::string_view type, const std::string& content) {
    u.body += "--" + boundary + "\r\n";
    u.body +=
        fmt::format("Content-Disposition: form-data; name=\"{0}\"; filename=\"{0}\"\r\n", name);
    u.body += fmt::format("Content-Type: {}\r\n\r\n", type);
    u.body += content;
    u.body += "\r\n";
  };
  part("metadata", "application/json", metadata);
  part("index.js", "application/javascript+module", index);
  part("index.js.map", "application/source-map", map);
  u.body += "--" + boundary + "--\r\n";
  return u;
}

OrderedJson workerAction(std::string_view script) {
  return OrderedJson::array({{{"type", "worker"}, {"value", OrderedJson::array({script})}}});
}

// The UUIDs of the account's D1 databases called name, over every page of the listing (which
// filters by name loosely).
Result<std::vector<std::string>> databasesNamed(const Client& c, const Context& ctx,
                                                const std::string& account,
                                                const std::string& name) {
  Call list{.path = accountPath(account, "d1/database"), .query = {{"name", name}}};
  auto listed = c.List(ctx, list);
  if (!listed) return Errorf("listing D1 databases: {}", listed.error());
  std::vector<std::string> out;
  for (const auto& db : *listed) {
    auto listedName = mayText(c.Where(list), db, "name", "the name of a D1 database");
    if (!listedName) return Errorf("listing D1 databases: {}", listedName.error());
    if (*listedName != name) continue;
    auto uuid = needText(c.Where(list), db, "uuid", "the uuid of the D1 database " + name);
    if (!uuid) return Errorf("listing D1 databases: {}", uuid.error());
    out.push_back(std::move(*uuid));
  }
  return out;
}

Result<std::string> database(const Client& c, const Context& ctx, const std::string& account,
                             const std::string& name) {
  auto found = databasesNamed(c, ctx, account, name);
  if (!found) return found.error();
  if (!found->empty()) return found->front();
  Call create{.method = "POST",
              .path = accountPath(account, "d1/database"),
              .body = OrderedJson{{"name", name}}.dump()};
  auto created = c.Do(ctx, create);
  if (!created) return Errorf("creating the D1 database {}: {}", name, created.error());
  auto uuid = needText(c.Where(create), *created, "uuid", "the uuid of the new database");
  if (!uuid) return Errorf("creating the D1 database {}: {}", name, uuid.error());
  return uuid;
}

Result<void> bucket(const Client& c, const Context& ctx, const std::string& account,
                    const std::string& name) {
  auto read = c.Do(ctx, Call{.path = accountPath(account, "r2/buckets/" + http::Escape(name))});
  if (read) return Ok();
  if (!isNotFound(read.error())) return Errorf("reading the R2 bucket {}: {}", name, read.error());
  auto created = c.Do(ctx, Call{.method = "POST",
                                .path = accountPath(account, "r2/buckets"),
                                .body = OrderedJson{{"name", name}}.dump()});
  if (!created) return Errorf("creating the R2 bucket {}: {}", name, created.error());
  return Ok();
}

// A rule's matchers and actions as lists of objects with a text type, and the value of each
// literal matcher as a text: what the routing decides by. Fails naming what is not.
Result<void> checkRule(std::string_view where, const Json& rule, std::string_view which) {
  if (!rule.is_object()) return badAnswer(where, fmt::format("{} is not an object", which));
  for (const char* key : {"matchers", "actions"}) {
    auto list = rule.find(key);
    if (list == rule.end() || !list->is_array()) {
      return badAnswer(where, fmt::format("the {} of {} are not a list", key, which));
    }
    for (const auto& e : *list) {
      auto type =
          needText(where, e, "type", fmt::format("the type of one of the {} of {}", key, which));
      if (!type) return type.error();
      if (std::string_view(key) == "matchers" && *type == "literal") {
        auto value =
            needText(where, e, "value", "the value of a literal matcher of " + std::string(which));
        if (!value) return value.error();
      }
    }
  }
  return Ok();
}

// Every routing rule of the zone, page after page.
Result<std::vector<Json>> listRules(const Client& c, const Context& ctx, const std::string& zone) {
  Call list{.path = zonePath(zone, "email/routing/rules"),
            .query = {{"page", "1"}, {"per_page", std::to_string(kRulesPerPage)}}};
  auto rules = c.List(ctx, list);
  if (!rules) return Errorf("listing Email Routing rules: {}", rules.error());
  for (const auto& rule : *rules) {
    if (auto checked = checkRule(c.Where(list), rule, "a rule"); !checked) {
      return Errorf("listing Email Routing rules: {}", checked.error());
    }
  }
  return rules;
}

Result<Json> readCatchAll(const Client& c, const Context& ctx, const std::string& zone) {
  Call read{.path = zonePath(zone, "email/routing/rules/catch_all")};
  auto rule = c.Do(ctx, read);
  if (!rule) return Errorf("reading the catch-all rule: {}", rule.error());
  // What it routes to decides whether it is dropped: one read wrongly could take another
  // Worker's mail away.
  if (auto checked = checkRule(c.Where(read), *rule, "the catch-all rule"); !checked) {
    return Errorf("reading the catch-all rule: {}", checked.error());
  }
  return rule;
}

// The catch-all set to drop and off: mail to an address without a rule of its own is refused.
Result<void> dropCatchAll(const Client& c, const Context& ctx, const std::string& zone) {
  OrderedJson body = {{"actions", OrderedJson::array({{{"type", "drop"}}})},
                      {"matchers", OrderedJson::array({{{"type", "all"}}})},
                      {"enabled", false}};
  auto put = c.Do(ctx, Call{.method = "PUT",
                            .path = zonePath(zone, "email/routing/rules/catch_all"),
                            .body = body.dump()});
  if (!put) return Errorf("turning off the catch-all rule: {}", put.error());
  return Ok();
}

// Routes mail for the zone to script: without addresses the whole domain through the catch-all;
// with addresses one literal rule each, compared without regard to case. An address that has a
// rule already keeps it (with a warning when it routes elsewhere), and a catch-all that routes
// elsewhere keeps doing so (with a warning): only mail that would go to the Worker or nowhere is
// taken. The result is the addresses routed to script, in the order given.
Result<std::vector<std::string>> routeMail(const Client& c, const Context& ctx,
                                           const ZoneInfo& zone, const std::string& script,
                                           const std::vector<std::string>& addresses,
                                           const Progress& warn) {
  auto on = c.Do(ctx, Call{.method = "POST", .path = zonePath(zone.ID, "email/routing/dns")});
  if (!on && !base::Contains(base::ToLower(on.error().message()), "already")) {
    return Errorf("turning on Email Routing: {}", on.error());
  }
  if (addresses.empty()) {
    OrderedJson body = {{"actions", workerAction(script)},
                        {"matchers", OrderedJson::array({{{"type", "all"}}})},
                        {"enabled", true},
                        {"name", "Zarnu " + script}};
    auto put = c.Do(ctx, Call{.method = "PUT",
                              .path = zonePath(zone.ID, "email/routing/rules/catch_all"),
                              .body = body.dump()});
    if (!put) return Errorf("routing the catch-all to {}: {}", script, put.error());
    return std::vector<std::string>{};
  }

  auto rules = listRules(c, ctx, zone.ID);
  if (!rules) return rules.error();
  // The first literal rule of each address, whatever its field, action or state.
  std::map<std::string, const Json*> literal;
  for (const auto& rule : *rules) {
    for (const auto& m : array(rule, "matchers")) {
      if (member(m, "type") == "literal") {
        literal.try_emplace(base::ToLower(member(m, "value")), &rule);
      }
    }
  }
  std::vector<std::string> routed;
  std::set<std::string> seen;
  for (const auto& given : addresses) {
    std::string address = base::ToLower(given);
    if (!seen.insert(address).second) continue;
    if (auto it = literal.find(address); it != literal.end()) {
      if (routesTo(*it->second, script)) {
        routed.push_back(address);
      } else {
        std::string name = member(*it->second, "name");
        warn(fmt::format("{} keeps its rule {}", address,
                         name.empty() ? member(*it->second, "id") : name));
      }
      continue;
    }
    OrderedJson body = {
        {"actions", workerAction(script)},
        {"matchers",
         OrderedJson::array({{{"type", "literal"}, {"field", "to"}, {"value", address}}})},
        {"enabled", true},
        {"name", "Zarnu " + address}};
    auto made = c.Do(ctx, Call{.method = "POST",
                               .path = zonePath(zone.ID, "email/routing/rules"),
                               .body = body.dump()});
    if (!made) return Errorf("routing {} to {}: {}", address, script, made.error());
    routed.push_back(address);
  }

  auto catchAll = readCatchAll(c, ctx, zone.ID);
  if (!catchAll) return catchAll.error();
  if (routesElsewhere(*catchAll, script)) {
    if (enabled(*catchAll)) {
      warn(fmt::format(
          "The catch-all rule of {} routes elsewhere; mail to other addresses keeps going there",
          zone.Name));
    }
    return routed;
  }
  if (auto d = dropCatchAll(c, ctx, zone.ID); !d) return d.error();
  return routed;
}

// Refuses to deploy over a Worker of the name that serves another domain: the names of two
// domains with one slug are the same, and the upload would replace that domain's gateway.
Result<void> refuseOtherWorker(const Client& c, const Context& ctx, const std::string& account,
                               const std::string& name, const std::string& domain) {
  Call read{.path = accountPath(account, "workers/scripts/" + http::Escape(name) + "/settings")};
  auto settings = c.Do(ctx, read);
  if (!settings) {
    if (isNotFound(settings.error())) return Ok();
    return Errorf("reading the Worker {}: {}", name, settings.error());
  }
  // The bindings say whose the Worker is; without them it could be another domain's.
  if (!settings->is_object() || !settings->contains("bindings") ||
      !(*settings)["bindings"].is_array()) {
    return Errorf("reading the Worker {}: {}", name,
                  badAnswer(c.Where(read), "the bindings are not a list"));
  }
  for (const auto& binding : array(*settings, "bindings")) {
    if (member(binding, "type") != "plain_text" || member(binding, "name") != "MAIL_DOMAIN") {
      continue;
    }
    std::string other = gateways::NormalizeDomain(member(binding, "text"));
    if (!other.empty() && other != domain) return gateways::SharedName(domain, other, name);
  }
  return Ok();
}

Result<void> emailSending(const Client& c, const Context& ctx, const ZoneInfo& zone,
                          const std::string& domain, const Progress& progress) {
  auto path = zonePath(zone.ID, "email/sending/subdomains");
  Call list{.path = path};
  auto listed = c.List(ctx, list);
  if (!listed) return Errorf("listing Email Sending domains: {}", listed.error());
  std::string tag;
  for (const auto& s : *listed) {
    auto name = mayText(c.Where(list), s, "name", "the name of an Email Sending subdomain");
    if (!name) return Errorf("listing Email Sending domains: {}", name.error());
    if (*name != domain) continue;
    auto listedTag =
        needText(c.Where(list), s, "tag", "the tag of the Email Sending subdomain " + domain);
    if (!listedTag) return Errorf("listing Email Sending domains: {}", listedTag.error());
    tag = std::move(*listedTag);
  }
  if (tag.empty()) {
    Call create{.method = "POST", .path = path, .body = OrderedJson{{"name", domain}}.dump()};
    auto made = c.Do(ctx, create);
    if (!made) return Errorf("turning on Email Sending for {}: {}", domain, made.error());
    auto madeTag = needText(c.Where(create), *made, "tag", "the tag of the new subdomain");
    if (!madeTag) return Errorf("turning on Email Sending for {}: {}", domain, madeTag.error());
    tag = std::move(*madeTag);
  }
  Call read{.path = path + "/" + http::Escape(tag) + "/dns"};
  auto records = c.List(ctx, read);
  if (!records) return Errorf("reading the Email Sending DNS records: {}", records.error());
  // All of them are checked before the first is published.
  std::vector<Record> wanted;
  for (const auto& r : *records) {
    Record record{.Priority = integer(r, "priority"), .TTL = integer(r, "ttl")};
    for (auto [field, key] :
         {std::pair{&record.Type, "type"}, {&record.Name, "name"}, {&record.Value, "content"}}) {
      auto text = needText(c.Where(read), r, key, fmt::format("the {} of a record", key));
      if (!text) return Errorf("reading the Email Sending DNS records: {}", text.error());
      *field = std::move(*text);
    }
    wanted.push_back(std::move(record));
  }
  for (const auto& record : wanted) {
    auto created = c.EnsureRecord(ctx, zone, record);
    if (!created) return created.error();
    if (*created) progress(fmt::format("DNS {} {}", record.Type, record.Name));
  }
  progress("Email Sending for " + domain);
  return Ok();
}

// A Workers subdomain is one label of a host name: it becomes part of the gateway's address.
bool hostLabel(std::string_view s) {
  if (s.empty() || s.size() > 63 || s.front() == '-' || s.back() == '-') return false;
  return std::all_of(s.begin(), s.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
           ch == '-';
  });
}

}  // namespace

std::string ResourceName(std::string_view domain) {
  return "zarnu-mail-" + gateways::Slug(gateways::NormalizeDomain(domain));
}

Result<CloudflareDeployment> Client::DeployGateway(const Context& ctx, const Progress& progress,
                                                   const Progress& warn, std::string_view domain_,
                                                   const std::vector<std::string>& addresses,
                                                   std::string_view version,
                                                   const std::filesystem::path& cache,
                                                   const secrets::Secret& admin_token) const {
  std::string domain = gateways::NormalizeDomain(domain_);
  std::string name = ResourceName(domain);
  auto zone = Zone(ctx, domain);
  if (!zone) return zone.error();
  if (zone->Name != domain) {
    return Errorf("Email Routing works on a zone apex; {} is inside the zone {}", domain,
                  zone->Name);
  }

  // The whole release first, so that a bad one touches nothing on the account.
  auto release = gateways::OpenRelease(ctx, kKind, version);
  if (!release) return release.error();
  auto zip = gateways::Artifact(ctx, *release, "gateway-cloudflare.zip", cache);
  if (!zip) return zip.error();
  auto index = gateways::ZipFile(*zip, "index.js");
  if (!index) return index.error();
  auto map = gateways::ZipFile(*zip, "index.js.map");
  if (!map) return map.error();
  auto wrangler = gateways::SourceFile(ctx, *release, "apps/gateway-cloudflare/wrangler.jsonc");
  if (!wrangler) return wrangler.error();
  auto date = compatibilityDate(*wrangler);
  if (!date) return date.error();
  auto schema = gateways::SourceFile(ctx, *release, "apps/gateway-cloudflare/schema.sql");
  if (!schema) return schema.error();
  progress(fmt::format("Downloaded the gateway for {}", version));

  const std::string& account = zone->AccountID;
  if (auto r = refuseOtherWorker(*this, ctx, account, name, domain); !r) return r.error();
  // From here on each step may have changed the account; each finds what the last run made.
  auto deployed = [&]() -> Result<CloudflareDeployment> {
    auto db = database(*this, ctx, account, name);
    if (!db) return db.error();
    auto applied =
        Do(ctx, Call{.method = "POST",
                     .path = accountPath(account, "d1/database/" + http::Escape(*db) + "/query"),
                     .body = OrderedJson{{"sql", *schema}}.dump()});
    if (!applied) return Errorf("applying the schema to D1 {}: {}", name, applied.error());
    progress("D1 database " + name);

    std::string raw = name + "-raw";
    if (auto b = bucket(*this, ctx, account, raw); !b) return b.error();
    progress("R2 bucket " + raw);

    OrderedJson metadata = {
        {"main_module", "index.js"},
        {"compatibility_date", *date},
        {"bindings",
         OrderedJson::array({
             {{"type", "d1"}, {"name", "DB"}, {"id", *db}},
             {{"type", "r2_bucket"}, {"name", "RAW"}, {"bucket_name", raw}},
             {{"type", "send_email"}, {"name", "EMAIL"}},
             {{"type", "plain_text"}, {"name", "MAIL_DOMAIN"}, {"text", domain}},
             {{"type", "secret_text"}, {"name", "API_TOKEN"}, {"text", admin_token.Reveal()}},
         })},
        {"observability", {{"enabled", true}}},
    };
    Upload upload = scriptUpload(metadata.dump(), *index, *map);
    std::string script = accountPath(account, "workers/scripts/" + http::Escape(name));
    auto put = Do(ctx, Call{.method = "PUT",
                            .path = script,
                            .body = std::move(upload.body),
                            .content_type = upload.content_type});
    if (!put) return Errorf("uploading the Worker {}: {}", name, put.error());
    auto address = Do(ctx, Call{.method = "POST",
                                .path = script + "/subdomain",
                                .body = OrderedJson{{"enabled", true}}.dump()});
    if (!address) return Errorf("turning on the Workers address of {}: {}", name, address.error());
    Call readSub{.path = accountPath(account, "workers/subdomain")};
    auto sub = Do(ctx, readSub);
    if (!sub) return Errorf("reading the account's Workers subdomain: {}", sub.error());
    // The gateway's address is recorded and handed to the app: a subdomain that is not one gives
    // an address that answers nothing.
    auto subdomain = needText(Where(readSub), *sub, "subdomain", "the subdomain");
    if (!subdomain) {
      return Errorf("reading the account's Workers subdomain: {}", subdomain.error());
    }
    if (!hostLabel(*subdomain)) {
      return Errorf(
          "reading the account's Workers subdomain: {}",
          badAnswer(Where(readSub), fmt::format("the subdomain {} is not a host name label",
                                                base::Quote(*subdomain))));
    }
    std::string endpoint =
        fmt::format("https://{}.{}.{}", name, *subdomain, settings::CloudflareWorkersDomain());
    progress("Worker " + endpoint);

    auto routed = routeMail(*this, ctx, *zone, name, addresses, warn);
    if (!routed) return routed.error();
    if (addresses.empty()) {
      progress("Email Routing to the Worker");
    } else if (!routed->empty()) {
      progress("Email Routing to the Worker for " + base::Join(*routed, ", "));
    }
    if (auto s = emailSending(*this, ctx, *zone, domain, progress); !s) return s.error();
    return CloudflareDeployment{account, zone->ID, *db, endpoint};
  }();
  if (!deployed) return gateways::RunAgain(deployed.error());
  return deployed;
}

Result<void> Client::RemoveGateway(const Context& ctx, std::string_view domain_, bool purge,
                                   const Progress& progress) const {
  std::string domain = gateways::NormalizeDomain(domain_);
  std::string name = ResourceName(domain);
  auto zone = Zone(ctx, domain);
  if (!zone) return zone.error();
  // From here on each step may have deleted something; each looks up what is left.
  auto removed = [&]() -> Result<void> {
    // All pages are read before the first deletion, which would shift the later ones; each rule
    // to delete has its ID first.
    auto rules = listRules(*this, ctx, zone->ID);
    if (!rules) return rules.error();
    std::vector<std::pair<std::string, std::string>> ours;  // ID and name
    for (const auto& rule : *rules) {
      if (!routesTo(rule, name)) continue;
      auto id = needText(Where(Call{.path = zonePath(zone->ID, "email/routing/rules")}), rule, "id",
                         "the id of the routing rule " + member(rule, "name"));
      if (!id) return Errorf("listing Email Routing rules: {}", id.error());
      ours.emplace_back(std::move(*id), member(rule, "name"));
    }
    for (const auto& [id, ruleName] : ours) {
      auto del =
          Do(ctx, Call{.method = "DELETE",
                       .path = zonePath(zone->ID, "email/routing/rules/" + http::Escape(id))});
      if (!del) return Errorf("deleting the routing rule {}: {}", ruleName, del.error());
      progress("Deleted the routing rule " + ruleName);
    }
    // Only a catch-all that routes to this Worker goes with it.
    auto catchAll = readCatchAll(*this, ctx, zone->ID);
    if (!catchAll) return catchAll.error();
    if (routesTo(*catchAll, name)) {
      if (auto r = dropCatchAll(*this, ctx, zone->ID); !r) return r.error();
    }

    const std::string& account = zone->AccountID;
    auto worker =
        Do(ctx, Call{.method = "DELETE",
                     .path = accountPath(account, "workers/scripts/" + http::Escape(name))});
    if (!worker && !isNotFound(worker.error())) {
      return Errorf("deleting the Worker {}: {}", name, worker.error());
    }
    progress("Deleted the Worker " + name);
    if (!purge) return Ok();

    auto dbs = databasesNamed(*this, ctx, account, name);
    if (!dbs) return dbs.error();
    for (const auto& uuid : *dbs) {
      auto del = Do(ctx, Call{.method = "DELETE",
                              .path = accountPath(account, "d1/database/" + http::Escape(uuid))});
      if (!del) return Errorf("deleting the D1 database {}: {}", name, del.error());
      progress("Deleted the D1 database " + name);
    }
    auto raw =
        Do(ctx, Call{.method = "DELETE",
                     .path = accountPath(account, "r2/buckets/" + http::Escape(name + "-raw"))});
    if (!raw && !isNotFound(raw.error())) {
      return Errorf(
          "deleting the R2 bucket {}-raw (empty it in the Cloudflare dashboard first): {}", name,
          raw.error());
    }
    progress("Deleted the R2 bucket " + name + "-raw");
    return Ok();
  }();
  if (!removed) return gateways::RunAgain(removed.error());
  return removed;
}

}  // namespace zarnu::cloudflare
