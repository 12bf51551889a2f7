/*
 * Plays the Cloudflare API from lists in memory, so a program under test can be run against a
 * local HTTP server. The constructor points an environment variable at the server, and requests go
 * to State::serve, which checks the token, then prepared answers and failures, then hands the path
 * to the handler of its product. Requests a tool should not send are noted as problems and
 * answered 400 with code 9999; refusals the API itself would give are answered but not noted. Test
 * calls and requests share one State under one mutex.
 */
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

// serve cuts this many characters off the path without looking, which holds because the handler is
// registered for this prefix. The slash at the end belongs to it, so the remaining path starts
// with a name such as "zones".
constexpr std::string_view kBase = "/client/v4/";

// The lambda takes an unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold for bytes above 127.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The sizes are compared first, since the subtraction would wrap round for an s shorter than the
// suffix. Equal texts match too.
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
      // Two characters must follow the percent sign: in "a%4" the sign is at 1 and the size is 3,
      // so 1 + 2 is already past the end and the text is refused.
      if (i + 2 >= s.size()) return std::nullopt;
      auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
      };
      int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // For "%2E" hi is 2 and lo is 14, which gives 46, the full stop.
      out += static_cast<char>(hi * 16 + lo);
      // The loop's own step passes the third character of the escape.
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The body of a success. result_info is added just for listings, so an answer about one thing has
// no such member.
Response envelope(int status, const Json& result, std::optional<Json> info = std::nullopt) {
  Json j = {{"success", true},
            {"errors", Json::array()},
            {"messages", Json::array()},
            {"result", result}};
  if (info) j["result_info"] = *info;
  return Response::JSON(status, j.dump());
}

// status is the HTTP status, code the API's own number inside the body. The extra braces make
// errors a list of one object.
Response failure(int status, int64_t code, std::string_view message) {
  Json j = {{"success", false},
            {"errors", Json::array({{{"code", code}, {"message", message}}})},
            {"messages", Json::array()},
            {"result", nullptr}};
  return Response::JSON(status, j.dump());
}

// How a listing pages: the per_page it takes without one (an account's setting may make it
// smaller), the range it takes, and whether its result_info counts pages as well as elements.
struct Paging {
  // Both ends of the range are allowed. The minimum is above 0 in each listing below, and page
  // relies on that to refuse a per_page that is not a number.
  int per_page, min, max;
  bool total_pages = true;
};
// D1 databases and routing rules answer without total_pages, so a client has to find the end of
// those from total_count or from what a page holds.
constexpr Paging kZonePaging{20, 5, 50}, kRecordPaging{100, 5, 5000000},
    kD1Paging{1000, 10, 10000, false}, kSendingPaging{20, 5, 50}, kRulePaging{20, 5, 50, false};

}  // namespace

// The handlers below expect mu to be held and do not take it: serve locks once for the whole
// request, and the fixture's public methods lock before they touch a member. The mutex is not
// recursive, so a lock inside a handler would hang.
struct CloudflareFixture::State {
  // A failure stays in force for each later request with its method and path prefix, unlike a
  // canned answer, which is used up by the first.
  struct Failure {
    std::string method, prefix;
    int status;
    int64_t code;
    std::string message;
  };
  // Mutable so that the const getters can lock it.
  mutable std::mutex mu;
  // With the status "active" a token opens the whole API; with another it can only be verified.
  std::map<std::string, std::string> tokens;  // token → status
  std::vector<Zone> zones;
  // When set, the zone filter takes a name's ending in place of the whole name.
  bool loose = false;
  std::map<std::string, std::vector<DNSRecord>> records;  // by zone ID
  std::vector<Failure> failures;
  struct Canned {
    std::string method, prefix;
    Response response;
  };
  std::vector<Canned> canned;
  int page_size = 0;  // the per_page of a listing that names none; 0: the API's own
  std::vector<std::string> problems;
  // One counter serves all kinds of things, so an ID is not repeated across them: a database made
  // first is "d1-uuid-1" and a rule made next is "rule2".
  int next_id = 1;

  std::map<std::string, std::vector<D1Database>> d1;             // by account
  std::map<std::string, std::vector<Bucket>> buckets;            // by account
  std::map<std::string, std::map<std::string, Script>> scripts;  // by account, then name
  std::map<std::string, std::string> workers_subdomain;          // by account
  std::map<std::string, std::vector<RoutingRule>> rules;         // by zone
  std::map<std::string, RoutingRule> catch_all;                  // by zone
  std::set<std::string> routing_on;                              // zones
  std::map<std::string, std::vector<SendingSubdomain>> sending;  // by zone

  std::string newID(std::string_view prefix) {
    return std::string(prefix) + std::to_string(next_id++);
  }

  // What a zone has until a PUT or SetCatchAll gives it another: it matches everything, drops it
  // and is switched off.
  static RoutingRule defaultCatchAll() {
    RoutingRule r;
    r.id = "catch_all";
    r.matchers = {{"all", "", ""}};
    r.actions = {{"drop", {}}};
    r.enabled = false;
    return r;
  }

  // Used for listing, creating and changing alike, so a rule reads the same in each answer. The
  // tag repeats the ID and the priority is fixed at 0.
  static Json ruleJSON(const RoutingRule& r) {
    Json matchers = Json::array(), actions = Json::array();
    for (const auto& m : r.matchers) {
      Json j = {{"type", m.type}};
      // Empty texts are left out, so a matcher of type "all" is written as its type alone.
      if (!m.field.empty()) j["field"] = m.field;
      if (!m.value.empty()) j["value"] = m.value;
      matchers.push_back(j);
    }
    for (const auto& a : r.actions) {
      Json j = {{"type", a.type}};
      // An action without values, such as "drop", has no value member at all, not an empty list.
      if (!a.values.empty()) j["value"] = a.values;
      actions.push_back(j);
    }
    return {{"id", r.id},         {"tag", r.id},          {"name", r.name}, {"matchers", matchers},
            {"actions", actions}, {"enabled", r.enabled}, {"priority", 0}};
  }

  // A JSON body with exactly the members required and some of the members allowed.
  std::optional<Json> jsonBody(const HTTPFixture::Request& req,
                               const std::set<std::string>& required,
                               const std::set<std::string>& optional, Response& refused) {
    // Whenever none is returned, refused holds the answer and the problem is already noted, so the
    // caller just returns refused.
    if (!req.query.empty()) {
      refused = problem(req, "unexpected query " + req.query);
      return std::nullopt;
    }
    auto type = req.Header("Content-Type");
    // A prefix test, so "application/json; charset=utf-8" passes as well.
    if (!type || type->rfind("application/json", 0) != 0) {
      refused = problem(req, "Content-Type is not application/json");
      return std::nullopt;
    }
    // With false as the last argument a text that does not parse gives a discarded value and no
    // exception. Such a value is not an object, so broken JSON and JSON of another kind end in the
    // same refusal.
    Json body = Json::parse(req.body, nullptr, false);
    if (!body.is_object()) {
      refused = problem(req, "the body is not a JSON object");
      return std::nullopt;
    }
    for (const auto& k : required) {
      if (!body.contains(k)) {
        refused = problem(req, "missing member " + k);
        return std::nullopt;
      }
    }
    // Members outside both sets are refused, so a misspelt or added member shows up in the test
    // and is not silently ignored.
    for (const auto& [k, v] : body.items()) {
      if (!required.contains(k) && !optional.contains(k)) {
        refused = problem(req, "unexpected member " + k);
        return std::nullopt;
      }
    }
    return body;
  }

  // A request that carries nothing: no query and no body.
  std::optional<Response> bare(const HTTPFixture::Request& req) {
    // A value here means refusal and none means that the request may go on, the reverse of
    // jsonBody.
    if (!req.query.empty()) return problem(req, "unexpected query " + req.query);
    if (!req.body.empty()) return problem(req, "unexpected body");
    return std::nullopt;
  }

  // Matchers and actions as a rule's body gives them.
  std::optional<RoutingRule> ruleFrom(const HTTPFixture::Request& req, const Json& body,
                                      Response& refused) {
    RoutingRule r;
    // The body is const, and reading a missing key of a const object is undefined. Callers must
    // therefore have required matchers, actions and enabled through jsonBody first; name is looked
    // for below because it may be absent.
    if (!body["matchers"].is_array() || !body["actions"].is_array() ||
        !body["enabled"].is_boolean()) {
      refused = problem(req, "matchers and actions must be lists, enabled a boolean");
      return std::nullopt;
    }
    for (const auto& m : body["matchers"]) {
      if (!m.is_object() || !m.contains("type") || !m["type"].is_string()) {
        refused = problem(req, "a matcher without a type");
        return std::nullopt;
      }
      // The type is read before the loop, so the order of the members in the body does not matter.
      Matcher x{m["type"], "", ""};
      for (const auto& [k, v] : m.items()) {
        if (k == "type") continue;
        // Just a "literal" matcher may carry field and value, so {"type":"all","value":"x"} is
        // refused.
        if ((k != "field" && k != "value") || !v.is_string() || x.type != "literal") {
          refused = problem(req, "unexpected matcher member " + k);
          return std::nullopt;
        }
        (k == "field" ? x.field : x.value) = v.get<std::string>();
      }
      r.matchers.push_back(x);
    }
    for (const auto& a : body["actions"]) {
      if (!a.is_object() || !a.contains("type") || !a["type"].is_string()) {
        refused = problem(req, "an action without a type");
        return std::nullopt;
      }
      Action x{a["type"], {}};
      for (const auto& [k, v] : a.items()) {
        if (k == "type") continue;
        // A "drop" action takes no value, and for the other types the value is a list of texts,
        // even for a single one.
        if (k != "value" || !v.is_array() || x.type == "drop") {
          refused = problem(req, "unexpected action member " + k);
          return std::nullopt;
        }
        for (const auto& e : v) {
          if (!e.is_string()) {
            refused = problem(req, "an action value that is not a text");
            return std::nullopt;
          }
          x.values.push_back(e);
        }
      }
      r.actions.push_back(x);
    }
    // The ID is left empty; the caller gives it once the rule is accepted.
    r.enabled = body["enabled"];
    if (body.contains("name")) {
      if (!body["name"].is_string()) {
        refused = problem(req, "name is not a text");
        return std::nullopt;
      }
      r.name = body["name"];
    }
    return r;
  }

  // For things the path names but the lists do not hold. It goes straight to failure, so nothing
  // is noted as a problem.
  static Response notFound(int64_t code, std::string_view message) {
    return failure(404, code, message);
  }

  // rest is the path after "database": empty for the list itself, the uuid for one database, the
  // uuid and "query" to send it SQL.
  Response serveD1(const HTTPFixture::Request& req, const std::string& account,
                   const std::vector<std::string>& rest) {
    // An account not seen before gets an empty list here, so accounts need no setting up.
    auto& list = d1[account];
    if (rest.empty()) {
      if (req.method == "GET") {
        Response refused;
        // The name must be in the query, though it may be empty, which finds every database of the
        // account.
        auto q = query(req, {"name"}, refused, {"page", "per_page"});
        if (!q) return refused;
        Json result = Json::array();
        for (const auto& db : list) {
          // The name is searched for as a part: "mail" also finds "old-mail", so a client must
          // compare the names it gets back.
          if (db.name.find((*q)["name"]) == std::string::npos) continue;
          result.push_back({{"uuid", db.uuid}, {"name", db.name}, {"version", "production"}});
        }
        return page(req, *q, result, kD1Paging);
      }
      if (req.method == "POST") {
        Response refused;
        auto body = jsonBody(req, {"name"}, {}, refused);
        if (!body) return refused;
        if (!(*body)["name"].is_string()) return problem(req, "name is not a text");
        // Names are unique within the account and compared with case. A duplicate is the API's own
        // refusal, so it is not noted as a problem.
        for (const auto& db : list) {
          if (db.name == (*body)["name"]) {
            return failure(400, 7502, "A database with that name already exists");
          }
        }
        list.push_back({newID("d1-uuid-"), (*body)["name"], {}});
        return envelope(200, {{"uuid", list.back().uuid}, {"name", list.back().name}});
      }
      return problem(req, "unexpected method");
    }
    // The database is looked up before the method is examined, so an unknown uuid answers 404
    // whatever was asked of it.
    auto db =
        std::find_if(list.begin(), list.end(), [&](const auto& d) { return d.uuid == rest[0]; });
    if (db == list.end()) return notFound(7404, "The database " + rest[0] + " could not be found");
    if (rest.size() == 1 && req.method == "DELETE") {
      if (auto r = bare(req)) return *r;
      // The erase ends the life of the iterator db, so the answer is built without it.
      list.erase(db);
      return envelope(200, nullptr);
    }
    if (rest.size() == 2 && rest[1] == "query" && req.method == "POST") {
      Response refused;
      auto body = jsonBody(req, {"sql"}, {}, refused);
      if (!body) return refused;
      if (!(*body)["sql"].is_string()) return problem(req, "sql is not a text");
      // The SQL is kept in order for the test to read through D1 but not run, so the answer has
      // empty results whatever the statement.
      db->queries.push_back((*body)["sql"]);
      return envelope(200, Json::array({{{"results", Json::array()}, {"success", true}}}));
    }
    return problem(req, "no such D1 endpoint");
  }

  // rest is the path after "buckets": empty to create one, the bucket's name for the rest.
  Response serveR2(const HTTPFixture::Request& req, const std::string& account,
                   const std::vector<std::string>& rest) {
    auto& list = buckets[account];
    if (rest.empty()) {
      if (req.method != "POST") return problem(req, "unexpected method");
      Response refused;
      auto body = jsonBody(req, {"name"}, {}, refused);
      if (!body) return refused;
      if (!(*body)["name"].is_string()) return problem(req, "name is not a text");
      // Taken names give 409 here, where D1 gives 400 for the same case.
      for (const auto& b : list) {
        if (b.name == (*body)["name"]) {
          return failure(409, 10004, "The bucket you tried to create already exists.");
        }
      }
      list.push_back({(*body)["name"], 0});
      return envelope(200, {{"name", list.back().name}});
    }
    if (rest.size() != 1) return problem(req, "no such R2 endpoint");
    auto b =
        std::find_if(list.begin(), list.end(), [&](const auto& x) { return x.name == rest[0]; });
    // Checked before the lookup result, so a stray query or body is noted even when the bucket is
    // missing.
    if (auto r = bare(req)) return *r;
    if (b == list.end()) return notFound(10006, "The specified bucket does not exist.");
    if (req.method == "GET") return envelope(200, {{"name", b->name}, {"location", "ENAM"}});
    if (req.method == "DELETE") {
      // The number of objects comes from AddBucket; a bucket created by request starts at 0 and
      // can be deleted at once.
      if (b->objects > 0)
        return failure(409, 10008, "The bucket you tried to delete is not empty.");
      list.erase(b);
      return envelope(200, Json::object());
    }
    return problem(req, "unexpected method");
  }

  // multipart/form-data as a form reader sees it; none (and a problem) when it does not parse.
  std::optional<std::vector<ScriptPart>> multipart(const HTTPFixture::Request& req) {
    auto type = req.Header("Content-Type");
    const std::string prefix = "multipart/form-data; boundary=";
    // None is returned without noting anything; serveWorkers notes the problem for all the ways
    // the parsing can fail.
    if (!type || type->rfind(prefix, 0) != 0) return std::nullopt;
    // A boundary X gives the delimiter "--X". From the second one on, the line break before it
    // belongs to the delimiter and not to the part's content.
    std::string delimiter = "--" + type->substr(prefix.size());
    std::vector<ScriptPart> parts;
    const std::string& b = req.body;
    // The body must start with the delimiter, so text before the first part is refused.
    if (b.rfind(delimiter + "\r\n", 0) != 0) return std::nullopt;
    size_t pos = delimiter.size() + 2;
    while (true) {
      // The blank line ends the part's headers; the search starts behind the delimiter and its
      // line break.
      size_t head_end = b.find("\r\n\r\n", pos);
      if (head_end == std::string::npos) return std::nullopt;
      ScriptPart part;
      for (const auto& line : splitLines(b.substr(pos, head_end - pos))) {
        // The lower-case copy is just for comparing header names. The values are taken from line
        // itself, so file and module names keep their case.
        std::string l = lower(line);
        if (l.rfind("content-disposition: form-data;", 0) == 0) {
          part.name = param(line, "name");
          part.filename = param(line, "filename");
        } else if (l.rfind("content-type:", 0) == 0) {
          // 13 is the length of "content-type:". trim returns a view into the temporary that
          // substr makes, so it has to be copied within this same statement.
          part.content_type = std::string(trim(line.substr(13)));
        } else {
          return std::nullopt;
        }
      }
      // The search starts right behind the blank line, so an empty part is found too, with end at
      // head_end + 4 and a content of length 0.
      size_t end = b.find("\r\n" + delimiter, head_end + 4);
      if (end == std::string::npos) return std::nullopt;
      // With head_end at 50 and end at 64 the content starts at 54 and is 10 bytes long.
      part.content = b.substr(head_end + 4, end - head_end - 4);
      parts.push_back(std::move(part));
      pos = end + 2 + delimiter.size();
      // Two hyphens after a delimiter close the body, and what follows them is not read. pos is at
      // most the body's size, which compare accepts, so a body cut off here falls through to the
      // refusal below.
      if (b.compare(pos, 2, "--") == 0) break;
      if (b.compare(pos, 2, "\r\n") != 0) return std::nullopt;
      pos += 2;
    }
    return parts;
  }

  // Splits at CR LF only: "a\r\nb" gives "a" and "b", an ending line break gives a last empty
  // line, and an empty text gives one empty line. multipart passes headers without their final
  // line break, so that a well-formed part yields no empty line, which it would refuse.
  static std::vector<std::string> splitLines(const std::string& s) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= s.size()) {
      size_t e = s.find("\r\n", start);
      out.push_back(s.substr(start, e == std::string::npos ? std::string::npos : e - start));
      if (e == std::string::npos) break;
      start = e + 2;
    }
    return out;
  }
  // Takes off blanks but not tabs. The view returned points into the argument and must not outlive
  // it.
  static std::string_view trim(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
  }
  // The blank at the start of the needle keeps "name" from matching inside "filename", where an
  // "e" stands before it. A missing key and an unclosed quote both give an empty text.
  static std::string param(const std::string& line, const std::string& key) {
    std::string needle = " " + key + "=\"";
    size_t p = line.find(needle);
    if (p == std::string::npos) return "";
    p += needle.size();
    size_t e = line.find('"', p);
    return e == std::string::npos ? "" : line.substr(p, e - p);
  }

  // The metadata of a module upload: main module, compatibility date, bindings and observability,
  // nothing else.
  std::optional<std::string> metadataProblem(const Json& m) {
    // Returns the first thing wrong as a text and notes nothing itself; serveWorkers passes the
    // text to problem.
    static const std::set<std::string> kMembers = {"main_module", "compatibility_date", "bindings",
                                                   "observability"};
    if (!m.is_object()) return "the metadata is not a JSON object";
    for (const auto& [k, v] : m.items()) {
      if (!kMembers.contains(k)) return "unexpected metadata member " + k;
    }
    if (!m.contains("main_module") || !m["main_module"].is_string()) return "no main_module";
    if (!m.contains("compatibility_date") || !m["compatibility_date"].is_string()) {
      return "no compatibility_date";
    }
    // The member may be absent, but when given it must equal this object exactly, with no further
    // settings.
    if (m.contains("observability") && m["observability"] != Json{{"enabled", true}}) {
      return "observability other than {\"enabled\":true}";
    }
    // For each binding type, the members it must have besides type and name. The same set serves
    // both checks below: anything outside it is unexpected, anything in it that is absent or not a
    // text is missing.
    static const std::map<std::string, std::set<std::string>> kBinding = {
        {"d1", {"id"}},
        {"r2_bucket", {"bucket_name"}},
        {"send_email", {}},
        {"plain_text", {"text"}},
        {"secret_text", {"text"}}};
    if (m.contains("bindings")) {
      if (!m["bindings"].is_array()) return "bindings is not a list";
      for (const auto& b : m["bindings"]) {
        if (!b.is_object() || !b.contains("type") || !b["type"].is_string() ||
            !b.contains("name")) {
          return "a binding without a type or name";
        }
        auto known = kBinding.find(b["type"]);
        if (known == kBinding.end()) return "unknown binding type";
        for (const auto& [k, v] : b.items()) {
          if (k != "type" && k != "name" && !known->second.contains(k)) {
            return "unexpected binding member " + k;
          }
        }
        // A "d1" binding without an id is reported as "a d1 binding without id".
        for (const auto& k : known->second) {
          if (!b.contains(k) || !b[k].is_string())
            return "a " + b["type"].get<std::string>() + " binding without " + k;
        }
      }
    }
    return std::nullopt;
  }

  // rest is the path after "workers". The account's own subdomain is answered first, since it has
  // no script name; the other endpoints start with "scripts" and a name.
  Response serveWorkers(const HTTPFixture::Request& req, const std::string& account,
                        const std::vector<std::string>& rest) {
    if (rest.size() == 1 && rest[0] == "subdomain" && req.method == "GET") {
      if (auto r = bare(req)) return *r;
      auto s = workers_subdomain.find(account);
      if (s == workers_subdomain.end())
        return notFound(10007, "This account has no workers.dev subdomain.");
      return envelope(200, {{"subdomain", s->second}});
    }
    if (rest.size() < 2 || rest[0] != "scripts") return problem(req, "no such Workers endpoint");
    const std::string& name = rest[1];
    auto& mine = scripts[account];
    if (rest.size() == 2 && req.method == "PUT") {
      // An upload is multipart and not JSON, so jsonBody cannot check it and the query is refused
      // here.
      if (!req.query.empty()) return problem(req, "unexpected query " + req.query);
      auto parts = multipart(req);
      if (!parts) return problem(req, "the upload is not multipart/form-data");
      // The metadata must be the first part, because the code below reads part 0 as JSON and
      // searches just the parts after it for modules.
      if (parts->empty() || (*parts)[0].name != "metadata")
        return problem(req, "no metadata part first");
      // Metadata that does not parse becomes a discarded value, which metadataProblem reports as
      // not being an object.
      Json metadata = Json::parse((*parts)[0].content, nullptr, false);
      if (auto p = metadataProblem(metadata)) return problem(req, *p);
      std::string main = metadata["main_module"];
      bool has_main = false;
      // The main module is matched against the parts' names, not their file names, and the
      // metadata part at 0 cannot stand in for it.
      for (size_t i = 1; i < parts->size(); ++i) has_main = has_main || (*parts)[i].name == main;
      if (!has_main) return failure(400, 10021, "Uncaught Error: No such module \"" + main + "\".");
      // Creates the script or takes the existing one. A second upload replaces metadata and parts
      // and raises uploads, while the subdomain switch keeps its setting.
      Script& s = mine[name];
      // Copied before the next line moves the parts away.
      s.metadata = (*parts)[0].content;
      s.parts = std::move(*parts);
      ++s.uploads;
      return envelope(200, {{"id", name}});
    }
    // Looked up after the PUT branch, which may create the script; the branches below need one
    // that exists.
    auto s = mine.find(name);
    if (rest.size() == 2 && req.method == "DELETE") {
      if (auto r = bare(req)) return *r;
      if (s == mine.end()) return notFound(10007, "This Worker does not exist on your account.");
      mine.erase(s);
      return envelope(200, nullptr);
    }
    if (rest.size() == 3 && rest[2] == "settings" && req.method == "GET") {
      if (auto r = bare(req)) return *r;
      if (s == mine.end()) return notFound(10007, "This Worker does not exist on your account.");
      // The bindings as uploaded, less the text of secrets, which the API never shows.
      Json metadata = Json::parse(s->second.metadata, nullptr, false);
      Json bindings = Json::array();
      if (metadata.is_object() && metadata.contains("bindings")) {
        // The metadata was parsed afresh for this answer, so taking out a text leaves the stored
        // upload whole, and a test can still read the secret through Worker.
        for (auto b : metadata["bindings"]) {
          if (b["type"] == "secret_text") b.erase("text");
          bindings.push_back(b);
        }
      }
      return envelope(200, {{"bindings", bindings},
                            {"compatibility_date", metadata.value("compatibility_date", "")},
                            {"compatibility_flags", Json::array()},
                            {"logpush", false},
                            {"placement", Json::object()},
                            {"tags", Json::array()},
                            {"tail_consumers", Json::array()},
                            {"usage_model", "standard"}});
    }
    if (rest.size() == 3 && rest[2] == "subdomain" && req.method == "POST") {
      Response refused;
      // The body is checked before the script's existence, so a malformed request is noted even
      // for an unknown script.
      auto body = jsonBody(req, {"enabled"}, {}, refused);
      if (!body) return refused;
      if (s == mine.end()) return notFound(10007, "This Worker does not exist on your account.");
      if (!(*body)["enabled"].is_boolean()) return problem(req, "enabled is not a boolean");
      // The switch is kept for the test to read through Worker; previews_enabled is answered as
      // true whatever was sent.
      s->second.subdomain = (*body)["enabled"];
      return envelope(200, {{"enabled", s->second.subdomain}, {"previews_enabled", true}});
    }
    return problem(req, "no such Workers endpoint");
  }

  // rest is the path after "routing". Rules can be read and changed whether or not routing is on,
  // as nothing but the "dns" branch looks at routing_on.
  Response serveRouting(const HTTPFixture::Request& req, const std::string& zone_id,
                        const std::vector<std::string>& rest) {
    if (rest.size() == 1 && rest[0] == "dns" && req.method == "POST") {
      if (auto r = bare(req)) return *r;
      // Switching on works once for a zone; a second request, or one after SetRoutingOn, gets
      // 2007.
      if (routing_on.contains(zone_id))
        return failure(400, 2007, "Email Routing is already enabled.");
      routing_on.insert(zone_id);
      return envelope(200, {{"enabled", true}});
    }
    if (rest.empty() || rest[0] != "rules") return problem(req, "no such Email Routing endpoint");
    auto& list = rules[zone_id];
    if (rest.size() == 1 && req.method == "GET") {
      Response refused;
      // per_page must be given here, unlike in the other listings, where it may be left out.
      auto q = query(req, {"per_page"}, refused, {"page"});
      if (!q) return refused;
      Json all = Json::array();
      // The catch-all rule is kept in a map of its own and does not appear in this list.
      for (const auto& r : list) all.push_back(ruleJSON(r));
      return page(req, *q, all, kRulePaging);
    }
    if (rest.size() == 1 && req.method == "POST") {
      Response refused;
      // A new rule must have a name, while the catch-all below may go without one.
      auto body = jsonBody(req, {"actions", "matchers", "enabled", "name"}, {}, refused);
      if (!body) return refused;
      auto rule = ruleFrom(req, *body, refused);
      if (!rule) return refused;
      // The ID is taken after the checks, so a refused rule uses up no number.
      rule->id = newID("rule");
      list.push_back(*rule);
      return envelope(200, ruleJSON(*rule));
    }
    // Comes before the DELETE of a rule, so that "catch_all" is not taken for a rule's ID; a
    // DELETE of it ends as an unexpected method.
    if (rest.size() == 2 && rest[1] == "catch_all") {
      // try_emplace leaves a rule that is already there alone and puts in the default for a zone
      // without one, so it points to a rule either way.
      auto it = catch_all.try_emplace(zone_id, defaultCatchAll()).first;
      if (req.method == "GET") {
        if (auto r = bare(req)) return *r;
        return envelope(200, ruleJSON(it->second));
      }
      if (req.method == "PUT") {
        Response refused;
        auto body = jsonBody(req, {"actions", "matchers", "enabled"}, {"name"}, refused);
        if (!body) return refused;
        auto rule = ruleFrom(req, *body, refused);
        if (!rule) return refused;
        // The catch-all must keep exactly one matcher, of type "all"; a rule with a "literal"
        // matcher is refused and the stored one stays as it was.
        if (rule->matchers != std::vector<Matcher>{{"all", "", ""}}) {
          return failure(400, 2020, "Invalid rule operation");
        }
        rule->id = "catch_all";
        it->second = *rule;
        return envelope(200, ruleJSON(*rule));
      }
      return problem(req, "unexpected method");
    }
    // Rules are deleted by the ID that newID gave them, and an unknown one answers 404.
    if (rest.size() == 2 && req.method == "DELETE") {
      if (auto r = bare(req)) return *r;
      auto r =
          std::find_if(list.begin(), list.end(), [&](const auto& x) { return x.id == rest[1]; });
      if (r == list.end()) return notFound(2020, "Invalid rule operation");
      list.erase(r);
      return envelope(200, Json::object());
    }
    return problem(req, "no such Email Routing endpoint");
  }

  // The records a sending subdomain needs, built from its name: for "mail.example.test" the MX
  // record is at "cf-bounce.mail.example.test". The ttl and priority are floating-point, so they
  // are written as 1.0 and 10.0, and a client must accept numbers in that form.
  static Json sendingRecords(const std::string& name) {
    return Json::array({
        {{"type", "TXT"},
         {"name", name},
         {"content", "v=spf1 include:_spf.sending.test ~all"},
         {"ttl", 1.0}},
        {{"type", "MX"},
         {"name", "cf-bounce." + name},
         {"content", "route.sending.test"},
         {"priority", 10.0},
         {"ttl", 1.0}},
        {{"type", "TXT"},
         {"name", "cf-bounce._domainkey." + name},
         {"content", "v=DKIM1; p=MIIBIjAN"},
         {"ttl", 3600.0}},
    });
  }

  // rest is the path after "subdomains": empty to list or create, a tag and "dns" for the records
  // of one.
  Response serveSending(const HTTPFixture::Request& req, const Zone& z,
                        const std::vector<std::string>& rest) {
    auto& list = sending[z.id];
    if (rest.empty() && req.method == "GET") {
      // The body is checked by hand, since bare would also refuse the query that paging needs.
      if (!req.body.empty()) return problem(req, "unexpected body");
      Response refused;
      auto q = query(req, {}, refused, {"page", "per_page"});
      if (!q) return refused;
      Json result = Json::array();
      for (const auto& s : list)
        result.push_back({{"name", s.name}, {"tag", s.tag}, {"enabled", true}});
      return page(req, *q, result, kSendingPaging);
    }
    if (rest.empty() && req.method == "POST") {
      Response refused;
      auto body = jsonBody(req, {"name"}, {}, refused);
      if (!body) return refused;
      if (!(*body)["name"].is_string()) return problem(req, "name is not a text");
      std::string name = (*body)["name"];
      // The zone's own name is allowed, or one below it. The dot counts: "notexample.test" ends in
      // "example.test" but is not in that zone.
      if (name != z.name && !endsWith(name, "." + z.name))
        return failure(400, 1000, "The name is not in the zone.");
      for (const auto& s : list) {
        if (s.name == name) return failure(409, 1001, "The subdomain already exists.");
      }
      // The tag, not the name, is what the path of a later "dns" request must carry.
      list.push_back({name, newID("send-tag-")});
      return envelope(200, {{"name", name}, {"tag", list.back().tag}});
    }
    if (rest.size() == 2 && rest[1] == "dns" && req.method == "GET") {
      if (auto r = bare(req)) return *r;
      for (const auto& s : list) {
        if (s.tag == rest[0]) return envelope(200, sendingRecords(s.name));
      }
      return notFound(1002, "The subdomain does not exist.");
    }
    return problem(req, "no such Email Sending endpoint");
  }

  // Empty pieces are kept: "a//b" gives "a", "" and "b", and a slash at the end gives a last empty
  // piece. Such paths therefore have more segments than their clean form and do not pass for it.
  static std::vector<std::string> segments(std::string_view path) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= path.size()) {
      size_t slash = path.find('/', start);
      out.emplace_back(path.substr(
          start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    return out;
  }

  // Refuses a request the tool must not send.
  Response problem(const HTTPFixture::Request& req, std::string what) {
    // Noted with the method and full path before the answer goes out, so the test sees the problem
    // even if the tool hides the error it got.
    problems.push_back(req.method + " " + req.path + ": " + what);
    return failure(400, 9999, "fixture: " + what);
  }

  // The raw query as the API reads it, refused unless it names exactly the expected keys once
  // each.
  std::optional<std::map<std::string, std::string>> query(
      const HTTPFixture::Request& req, const std::set<std::string>& keys, Response& refused,
      const std::set<std::string>& optional = {}) {
    std::map<std::string, std::string> out;
    if (!req.query.empty()) {
      size_t start = 0;
      // The comparison includes the end, so a query ending in "&" yields one more empty part,
      // which is refused as an unexpected parameter.
      while (start <= req.query.size()) {
        size_t amp = req.query.find('&', start);
        std::string_view part = std::string_view(req.query).substr(
            start, amp == std::string::npos ? std::string::npos : amp - start);
        // The first "=" divides, so "a=b=c" has the value "b=c", and a part without one is a key
        // with an empty value.
        size_t eq = part.find('=');
        auto k = unescape(part.substr(0, eq));
        auto v = unescape(eq == std::string_view::npos ? "" : part.substr(eq + 1));
        if (!k || !v) {
          refused = problem(req, "malformed query " + req.query);
          return std::nullopt;
        }
        // The decoded key is compared, so "name%2Eexact" counts as "name.exact".
        if (!keys.contains(*k) && !optional.contains(*k)) {
          refused = problem(req, "unexpected query parameter " + *k);
          return std::nullopt;
        }
        // Two values for one key would leave open which one counts, so the second is refused even
        // when it is equal.
        if (out.contains(*k)) {
          refused = problem(req, "query parameter " + *k + " given twice");
          return std::nullopt;
        }
        out[*k] = *v;
        if (amp == std::string::npos) break;
        start = amp + 1;
      }
    }
    // Checked after the loop, as the parameters may come in any order. An empty value counts as
    // given.
    for (const auto& k : keys) {
      if (!out.contains(k)) {
        refused = problem(req, "missing query parameter " + k);
        return std::nullopt;
      }
    }
    return out;
  }

  // The page that the query's page and per_page (or the listing's default) ask for of all, with
  // its result_info as the API writes it.
  Response page(const HTTPFixture::Request& req, std::map<std::string, std::string>& q,
                const Json& all, const Paging& paging) {
    // SetPageSize changes the default alone; a per_page in the query goes before it.
    int per_page = page_size > 0 ? page_size : paging.per_page;
    if (q.contains("per_page")) {
      // atoi gives 0 for a text that is not a number, which is below the minimum and so refused.
      // The same holds for page below, where 0 is under 1.
      per_page = std::atoi(q["per_page"].c_str());
      if (per_page < paging.min || per_page > paging.max) {
        return problem(req, "per_page out of " + std::to_string(paging.min) + " to " +
                                std::to_string(paging.max));
      }
    }
    int number = q.contains("page") ? std::atoi(q["page"].c_str()) : 1;
    if (number < 1) return problem(req, "page below 1");
    Json result = Json::array();
    const auto size = static_cast<size_t>(per_page);
    // Page 3 at 20 a page starts at element 40, so a list of 45 gives 5 elements. A page past the
    // end is an empty list and no error.
    for (size_t i = static_cast<size_t>(number - 1) * size; i < all.size() && result.size() < size;
         ++i) {
      result.push_back(all[i]);
    }
    // count is the number on this page, total_count the number in the whole filtered list.
    Json info = {{"page", number},
                 {"per_page", per_page},
                 {"count", result.size()},
                 {"total_count", all.size()}};
    // Rounds up: 45 elements at 20 a page give (45 + 19) / 20 = 3 pages, and an empty list gives
    // 0. size is at least 1 after the checks above, so the division is defined.
    if (paging.total_pages) info["total_pages"] = (all.size() + size - 1) / size;
    return envelope(200, result, info);
  }

  Response listZones(const HTTPFixture::Request& req) {
    Response refused;
    auto q = query(req, {"name"}, refused, {"page", "per_page"});
    if (!q) return refused;
    const std::string& name = (*q)["name"];
    Json result = Json::array();
    for (const auto& z : zones) {
      // With the loose filter "example.test" also brings "sub.example.test" and even
      // "myexample.test", so a client that takes the first zone without comparing its name gets
      // caught.
      if (loose ? !endsWith(z.name, name) : z.name != name) continue;
      result.push_back({{"id", z.id},
                        {"name", z.name},
                        {"status", "active"},
                        {"account", {{"id", z.account_id}, {"name", "Account " + z.account_id}}}});
    }
    return page(req, *q, result, kZonePaging);
  }

  // The pointer goes into zones, which AddZone may move to other memory, so it must not be kept
  // beyond the lock held by serve.
  const Zone* zone(const std::string& id) const {
    for (const auto& z : zones) {
      if (z.id == id) return &z;
    }
    return nullptr;
  }

  // The priority is written for MX records alone, so the other types have no such member rather
  // than a zero.
  static Json recordJSON(const DNSRecord& r) {
    Json j = {{"id", r.id},           {"type", r.type}, {"name", r.name},
              {"content", r.content}, {"ttl", r.ttl},   {"proxied", false}};
    if (r.type == "MX") j["priority"] = r.priority;
    return j;
  }

  Response listRecords(const HTTPFixture::Request& req, const std::string& zone_id) {
    Response refused;
    auto q = query(req, {"name.exact", "type"}, refused, {"page", "per_page"});
    if (!q) return refused;
    Json result = Json::array();
    for (const auto& r : records[zone_id]) {
      // Names are compared without case, the type exactly as written. Both parameters are
      // required, so a zone cannot be listed whole.
      if (lower(r.name) != lower((*q)["name.exact"]) || r.type != (*q)["type"]) continue;
      result.push_back(recordJSON(r));
    }
    return page(req, *q, result, kRecordPaging);
  }

  // Checks its body itself in place of jsonBody, because the members allowed depend on the
  // record's type.
  Response createRecord(const HTTPFixture::Request& req, const Zone& z) {
    if (!req.query.empty()) return problem(req, "unexpected query " + req.query);
    auto type = req.Header("Content-Type");
    if (!type || type->rfind("application/json", 0) != 0) {
      return problem(req, "Content-Type is not application/json");
    }
    Json body = Json::parse(req.body, nullptr, false);
    if (!body.is_object()) return problem(req, "the body is not a JSON object");
    // Looks for the key before reading it, so the checks can be made in one condition without
    // adding members to the body.
    auto isString = [&](const char* k) { return body.contains(k) && body[k].is_string(); };
    if (!isString("name") || !isString("type") || !body.contains("ttl") ||
        !body["ttl"].is_number_integer()) {
      return problem(req, "name, type and ttl are required");
    }
    DNSRecord r;
    r.type = body["type"];
    r.name = body["name"];
    r.ttl = body["ttl"];
    // The body as it came, so a test can compare what was sent and not just what was understood.
    r.sent = req.body;
    // Grows by the members that the type takes; the loop over the body further down refuses the
    // rest.
    std::set<std::string> allowed = {"name", "type", "ttl"};
    if (r.type == "CAA") {
      allowed.insert("data");
      // A missing data becomes null, which the condition below refuses along with data of the
      // wrong shape.
      const Json& d = body.contains("data") ? body["data"] : Json();
      if (!d.is_object() || d.size() != 3 || !d.contains("flags") ||
          !d["flags"].is_number_integer() || !d.contains("tag") || !d["tag"].is_string() ||
          !d.contains("value") || !d["value"].is_string()) {
        return problem(req, "a CAA record takes data with flags, tag and value");
      }
      // The content takes the form used in zone files: flags 0, tag issue and value ca.test give 0
      // issue "ca.test". Listings and the check for duplicates use this text.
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
    // Has to follow the branches above, as allowed is complete only then.
    for (const auto& [k, v] : body.items()) {
      if (!allowed.contains(k)) return problem(req, "unexpected member " + k);
    }
    // What the API itself refuses.
    static const std::set<std::string> kTypes = {"a",  "aaaa", "caa", "cname",
                                                 "mx", "ns",   "srv", "txt"};
    // From here on refusals go through failure and not problem: the request has the right form,
    // and the tool is expected to cope with the API's answer.
    if (!kTypes.contains(lower(r.type))) return failure(400, 9004, "DNS record type is invalid.");
    if (r.type == "CAA") {
      auto flags = body["data"]["flags"].get<int64_t>();
      if (flags < 0 || flags > 255) return failure(400, 1004, "DNS Validation Error");
    }
    if (r.type == "MX" && (r.priority < 0 || r.priority > 65535)) {
      return failure(400, 1004, "DNS Validation Error");
    }
    // inet_pton is used just to see whether the text is an IPv4 address; the parsed address is
    // dropped.
    in_addr ipv4{};
    if (r.type == "A" && ::inet_pton(AF_INET, r.content.c_str(), &ipv4) != 1) {
      return failure(400, 9005, "Content for A record must be a valid IPv4 address.");
    }
    // 1 stands for automatic; otherwise 60 and 86400 are themselves allowed, so 59 is refused and
    // 60 passes.
    if (r.ttl != 1 && (r.ttl < 60 || r.ttl > 86400)) {
      return failure(400, 9021,
                     "Invalid TTL. Must be between 60 and 86400 seconds, or 1 for Automatic.");
    }
    // The record's name is put in lower case but the zone's is taken as it stands, so zones must
    // be added in lower case for their records to be accepted.
    std::string n = lower(r.name);
    if (n != z.name && !endsWith(n, "." + z.name)) {
      return failure(400, 9005, "DNS name is invalid.");
    }
    auto& list = records[z.id];
    for (const auto& e : list) {
      // Type, name and content make a record identical. The ttl and priority do not count, so a
      // second MX record to the same host with another priority is refused.
      if (e.type == r.type && lower(e.name) == n && e.content == r.content) {
        return failure(400, 81058, "An identical record already exists.");
      }
    }
    r.id = "rec" + std::to_string(next_id++);
    list.push_back(r);
    return envelope(200, recordJSON(r));
  }

  Response serve(const HTTPFixture::Request& req) {
    // Held until the answer is made, so requests are handled one at a time and a test's getter
    // never sees half a change.
    std::lock_guard lock(mu);
    std::string path = req.path.substr(kBase.size());
    auto auth = req.Header("Authorization");
    // Without a "Bearer " header the token is left empty and looked up like any other.
    std::string token = auth && auth->rfind("Bearer ", 0) == 0 ? auth->substr(7) : "";
    auto known = tokens.find(token);

    // Comes before the check for an active status, so that a token of another status can still
    // learn it with a 200. It also comes before the prepared answers, which therefore cannot
    // replace it.
    if (path == "user/tokens/verify") {
      if (req.method != "GET") return problem(req, "not a GET");
      if (!req.query.empty()) return problem(req, "unexpected query " + req.query);
      if (known == tokens.end()) return failure(401, 1000, "Invalid API Token");
      return envelope(200, {{"id", "tok1"}, {"status", known->second}});
    }
    // An unknown token gets 401, a known one that is not active 403.
    if (known == tokens.end()) return failure(401, 10000, "Authentication error");
    if (known->second != "active") {
      return failure(403, 9109, "Unauthorized to access requested resource");
    }
    // The first match in the order of the Answer calls is used and removed, so two answers for one
    // path are given one after the other.
    for (auto it = canned.begin(); it != canned.end(); ++it) {
      if (it->method == req.method && path.rfind(it->prefix, 0) == 0) {
        // Moved out before the erase, which destroys the element.
        Response out = std::move(it->response);
        canned.erase(it);
        return out;
      }
    }
    // Failures come after the prepared answers. The prefix has no regard for slashes: "zones" also
    // fails "zones/z1/dns_records".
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
      // For "zones/abc/dns_records" the sizes are 21, 6 and 12, so 3 characters from position 6
      // are taken: "abc".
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
    auto seg = segments(path);
    // The sizes are checked before the positions are used: at least 3 segments make begin() + 3
    // valid, and the branches that cut off 4 ask for 4.
    if (seg.size() >= 3 && seg[0] == "accounts") {
      const std::string& account = seg[1];
      std::vector<std::string> rest(seg.begin() + 3, seg.end());
      if (seg[2] == "d1" && seg.size() >= 4 && seg[3] == "database") {
        // For "accounts/a1/d1/database/u1/query" the handler gets "u1" and "query".
        return serveD1(req, account, std::vector<std::string>(seg.begin() + 4, seg.end()));
      }
      if (seg[2] == "r2" && seg.size() >= 4 && seg[3] == "buckets") {
        return serveR2(req, account, std::vector<std::string>(seg.begin() + 4, seg.end()));
      }
      if (seg[2] == "workers") return serveWorkers(req, account, rest);
    }
    // Handlers for email get a zone that exists, unlike those for accounts, which take any account
    // name.
    if (seg.size() >= 4 && seg[0] == "zones" && seg[2] == "email") {
      const Zone* z = zone(seg[1]);
      if (z == nullptr)
        return notFound(
            7003, "Could not route to /" + path + ", perhaps your object identifier is invalid?");
      std::vector<std::string> rest(seg.begin() + 4, seg.end());
      if (seg[3] == "routing") return serveRouting(req, z->id, rest);
      if (seg[3] == "sending" && !rest.empty() && rest[0] == "subdomains") {
        return serveSending(req, *z, std::vector<std::string>(rest.begin() + 1, rest.end()));
      }
    }
    // Paths that no branch took end here, so a call to an endpoint the fixture does not know is
    // noted.
    return problem(req, "no such endpoint");
  }
};

CloudflareFixture::CloudflareFixture() : state_(std::make_unique<State>()) {
  // Copied at once, because setenv may make the pointer from getenv invalid. savedURL_ stays unset
  // when the variable was not there, which keeps that apart from an empty value.
  if (const char* v = ::getenv("ZARNU_CLOUDFLARE_API_URL")) savedURL_ = v;
  ::setenv("ZARNU_CLOUDFLARE_API_URL", BaseURL().c_str(), 1);
  // The handler holds this, so the fixture must stay at one address for as long as the server
  // runs.
  server_.Handle("", std::string(kBase),
                 [this](const HTTPFixture::Request& req) { return state_->serve(req); });
}

CloudflareFixture::~CloudflareFixture() {
  // The server goes first, as its handler calls into state_. The environment belongs to the whole
  // process, so two fixtures alive at once must end in reverse order, or the variable is left with
  // the URL of one that is gone.
  server_.Stop();
  if (savedURL_) {
    ::setenv("ZARNU_CLOUDFLARE_API_URL", savedURL_->c_str(), 1);
  } else {
    ::unsetenv("ZARNU_CLOUDFLARE_API_URL");
  }
}

std::string CloudflareFixture::BaseURL() const {
  // Drops the slash at the end of kBase, so a client adds paths that begin with one, such as
  // "/zones".
  return server_.URL(kBase.substr(0, kBase.size() - 1));
}

// Adding a token again changes its status, so a test can disable one between two requests.
void CloudflareFixture::AddToken(std::string token, std::string status) {
  std::lock_guard lock(state_->mu);
  state_->tokens[std::move(token)] = std::move(status);
}

// The ID is the caller's and is not checked for duplicates; a lookup by ID returns the first zone
// that has it.
void CloudflareFixture::AddZone(Zone zone) {
  std::lock_guard lock(state_->mu);
  state_->zones.push_back(std::move(zone));
}

void CloudflareFixture::SetLooseZoneFilter(bool loose) {
  std::lock_guard lock(state_->mu);
  state_->loose = loose;
}

// Any ID in the record is replaced. None of createRecord's checks are made, so a test can put in
// records the API would refuse.
void CloudflareFixture::AddRecord(const std::string& zone_id, DNSRecord record) {
  std::lock_guard lock(state_->mu);
  record.id = "rec" + std::to_string(state_->next_id++);
  state_->records[zone_id].push_back(std::move(record));
}

std::vector<CloudflareFixture::DNSRecord> CloudflareFixture::Records(
    const std::string& zone_id) const {
  // Returns a copy made under the lock, so it does not change with later requests. An unknown zone
  // gives an empty list and is not added.
  std::lock_guard lock(state_->mu);
  auto it = state_->records.find(zone_id);
  return it == state_->records.end() ? std::vector<DNSRecord>{} : it->second;
}

// The prefix is compared with the path behind "/client/v4/", so it starts without a slash. The
// token must still be active for the answer to be given.
void CloudflareFixture::Answer(std::string method, std::string prefix, HTTPFixture::Response r) {
  std::lock_guard lock(state_->mu);
  state_->canned.push_back({std::move(method), std::move(prefix), std::move(r)});
}

// 0 brings back each listing's own default. The size is not held to a listing's range, so a test
// can use pages of 1 or 2 to make a client turn pages with little data.
void CloudflareFixture::SetPageSize(int per_page) {
  std::lock_guard lock(state_->mu);
  state_->page_size = per_page;
}

// Gives just the body; status and headers belong to the response it is put in. result must be
// valid JSON, since parse throws here.
std::string CloudflareFixture::Envelope(const std::string& result) {
  return Json{{"success", true},
              {"errors", Json::array()},
              {"messages", Json::array()},
              {"result", Json::parse(result)}}
      .dump();
}

// Takes the same kind of prefix as Answer but has no end: there is no call to lift it. Where two
// failures match, the one added first counts.
void CloudflareFixture::Fail(std::string method, std::string prefix, int status, int64_t code,
                             std::string message) {
  std::lock_guard lock(state_->mu);
  state_->failures.push_back(
      {std::move(method), std::move(prefix), status, code, std::move(message)});
}

// The uuid is returned because the API's paths name databases by it. Names already in use are not
// refused here.
std::string CloudflareFixture::AddD1(const std::string& account, std::string name) {
  std::lock_guard lock(state_->mu);
  std::string uuid = state_->newID("d1-uuid-");
  state_->d1[account].push_back({uuid, std::move(name), {}});
  return uuid;
}

std::vector<CloudflareFixture::D1Database> CloudflareFixture::D1(const std::string& account) const {
  std::lock_guard lock(state_->mu);
  // find rather than [], which would add the account and is not possible in a const method.
  auto it = state_->d1.find(account);
  return it == state_->d1.end() ? std::vector<D1Database>{} : it->second;
}

// Give the bucket more than 0 objects to have its deletion refused with 409.
void CloudflareFixture::AddBucket(const std::string& account, Bucket bucket) {
  std::lock_guard lock(state_->mu);
  state_->buckets[account].push_back(std::move(bucket));
}

std::vector<CloudflareFixture::Bucket> CloudflareFixture::Buckets(
    const std::string& account) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->buckets.find(account);
  return it == state_->buckets.end() ? std::vector<Bucket>{} : it->second;
}

// Puts in a script with no upload behind it; one of the same name is replaced, its record of
// uploads included.
void CloudflareFixture::AddScript(const std::string& account, const std::string& name) {
  std::lock_guard lock(state_->mu);
  state_->scripts[account][name] = Script{};
}

std::optional<CloudflareFixture::Script> CloudflareFixture::Worker(const std::string& account,
                                                                   const std::string& name) const {
  std::lock_guard lock(state_->mu);
  auto a = state_->scripts.find(account);
  // Both lookups can fail apart: a request for an unknown script leaves its account with an empty
  // map.
  if (a == state_->scripts.end()) return std::nullopt;
  auto s = a->second.find(name);
  if (s == a->second.end()) return std::nullopt;
  return s->second;
}

// Until this is called the account's subdomain answers 404 with code 10007.
void CloudflareFixture::SetWorkersSubdomain(const std::string& account, std::string name) {
  std::lock_guard lock(state_->mu);
  state_->workers_subdomain[account] = std::move(name);
}

// The ID is given here over any in the rule; a test finds it through RoutingRules.
void CloudflareFixture::AddRoutingRule(const std::string& zone_id, RoutingRule rule) {
  std::lock_guard lock(state_->mu);
  rule.id = state_->newID("rule");
  state_->rules[zone_id].push_back(std::move(rule));
}

std::vector<CloudflareFixture::RoutingRule> CloudflareFixture::RoutingRules(
    const std::string& zone_id) const {
  std::lock_guard lock(state_->mu);
  // The catch-all is not among these; CatchAll returns it.
  auto it = state_->rules.find(zone_id);
  return it == state_->rules.end() ? std::vector<RoutingRule>{} : it->second;
}

// The ID is fixed, but the matchers are not checked as a PUT checks them.
void CloudflareFixture::SetCatchAll(const std::string& zone_id, RoutingRule rule) {
  std::lock_guard lock(state_->mu);
  rule.id = "catch_all";
  state_->catch_all[zone_id] = std::move(rule);
}

CloudflareFixture::RoutingRule CloudflareFixture::CatchAll(const std::string& zone_id) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->catch_all.find(zone_id);
  // A zone without a rule of its own gives the default that a GET would show, but nothing is
  // stored.
  return it == state_->catch_all.end() ? State::defaultCatchAll() : it->second;
}

bool CloudflareFixture::RoutingOn(const std::string& zone_id) const {
  std::lock_guard lock(state_->mu);
  return state_->routing_on.contains(zone_id);
}

// Has the effect of a successful POST to "dns", so a later one is refused as already enabled.
void CloudflareFixture::SetRoutingOn(const std::string& zone_id) {
  std::lock_guard lock(state_->mu);
  state_->routing_on.insert(zone_id);
}

// The tag is taken as given, not drawn from the counter, so tags must differ within a zone: the
// "dns" request answers for the first match.
void CloudflareFixture::AddSendingSubdomain(const std::string& zone_id,
                                            SendingSubdomain subdomain) {
  std::lock_guard lock(state_->mu);
  state_->sending[zone_id].push_back(std::move(subdomain));
}

std::vector<CloudflareFixture::SendingSubdomain> CloudflareFixture::SendingSubdomains(
    const std::string& zone_id) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->sending.find(zone_id);
  return it == state_->sending.end() ? std::vector<SendingSubdomain>{} : it->second;
}

// In the order they came, each as method, full path and reason, such as "POST /client/v4/zones:
// not a GET". The list is never cleared, so it covers the fixture's whole life.
std::vector<std::string> CloudflareFixture::Problems() const {
  std::lock_guard lock(state_->mu);
  return state_->problems;
}

}  // namespace zarnu::testutil
