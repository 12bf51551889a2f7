/*
 * Turns a repository reference into a host, name and scheme, and lists the repository's tags over
 * HTTP. ListTags works page by page: get fetches an address, a 401 is handed to authenticate for a
 * token and the page is asked for once more, the tags are collected, and nextLink and resolve
 * yield the next address until no link is left. The token and the set of visited addresses belong
 * to one call, while the HTTP client is shared by all calls. Any failure ends the listing and
 * drops the tags gathered so far.
 */
#include "internal/updater/registry.h"

#include <cctype>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <utility>

#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/http/http.h"
#include "internal/updater/meta.h"

namespace zarnu::updater {

namespace {

using Json = nlohmann::json;

// ParseRepository rewrites docker.io and index.docker.io to this host, so later code has one
// spelling to compare with.
constexpr const char* kDockerHub = "registry-1.docker.io";
// Stops a registry whose next links are new each time, which the set of visited addresses cannot
// catch.
constexpr int kMaxPages = 100;

// Tests ASCII ranges directly, so the locale has no say and upper-case letters are refused.
bool lowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// A path component of a repository name: runs of [a-z0-9] joined by ".", "_", "__" or dashes.
bool validComponent(std::string_view c) {
  // With both ends alphanumeric, a separator found below has a run on each side.
  if (c.empty() || !lowerAlnum(c.front()) || !lowerAlnum(c.back())) return false;
  for (size_t i = 0; i < c.size();) {
    if (lowerAlnum(c[i])) {
      ++i;
      continue;
    }
    // Takes the whole stretch between two runs and judges it as one separator: "a__b" yields "__"
    // and "a---b" yields "---", both accepted, while "a._b" yields "._" and is refused. The
    // stretch has at least one character, so the loop advances.
    size_t j = i;
    while (j < c.size() && !lowerAlnum(c[j])) ++j;
    std::string_view sep = c.substr(i, j - i);
    bool ok = sep == "." || sep == "_" || sep == "__" ||
              sep.find_first_not_of('-') == std::string_view::npos;
    if (!ok) return false;
    i = j;
  }
  return true;
}

// host[:port] with a DNS name or IPv4 address, or [IPv6][:port].
bool validHost(std::string_view h) {
  std::string_view name = h, port;
  if (h.starts_with('[')) {
    size_t close = h.find(']');
    // Refuses a bracket that is not closed, and "[]", where the closing one stands at index 1.
    if (close == std::string_view::npos || close == 1) return false;
    for (char c : h.substr(1, close - 1)) {
      // The cast matters: the <cctype> functions have undefined behavior for negative values,
      // which a plain char can hold.
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
    }
    std::string_view after = h.substr(close + 1);
    if (after.empty()) return true;
    if (after[0] != ':') return false;
    port = after.substr(1);
    return !port.empty() && port.find_first_not_of("0123456789") == std::string_view::npos;
  }
  // Splits at the last colon. In "a:b:80" the name becomes "a:b", and the character check below
  // refuses its colon. A colon with nothing after it is refused here.
  if (size_t colon = h.rfind(':'); colon != std::string_view::npos) {
    name = h.substr(0, colon);
    port = h.substr(colon + 1);
    if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) {
      return false;
    }
  }
  if (name.empty() || name.front() == '.' || name.front() == '-') return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') return false;
  }
  return true;
}

// The host of host[:port] without its port and brackets.
std::string_view hostName(std::string_view h) {
  // For "[::1]:5000" the closing bracket is at index 4, so three characters from index 1 give
  // "::1". Without brackets or a colon, rfind gives npos and the whole text is kept.
  if (h.starts_with('[')) return h.substr(1, h.find(']') - 1);
  return h.substr(0, h.rfind(':'));
}

bool loopbackHost(std::string_view hostPort) {
  std::string_view h = hostName(hostPort);
  if (base::EqualFold(h, "localhost") || h == "::1") return true;
  auto parts = base::Split(h, ".");
  if (parts.size() != 4 || parts[0] != "127") return false;
  for (const auto& p : parts) {
    // The digit and length tests must come before std::stoi, which throws on text without a number
    // and on values too large for int.
    if (p.empty() || p.size() > 3 || p.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(p) > 255) {
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Header fields

struct Challenge {
  std::string scheme;
  std::vector<std::pair<std::string, std::string>> params;

  // The first parameter of that name wins. A missing one and an empty one both give "", and
  // authenticate treats them alike.
  std::string Param(std::string_view name) const {
    for (const auto& [k, v] : params) {
      if (base::EqualFold(k, name)) return v;
    }
    return "";
  }
};

// This and the two take functions consume input by moving the front of the caller's view, so s is
// the parser's whole position.
void skipBlanks(std::string_view& s) {
  while (!s.empty() && (s[0] == ' ' || s[0] == '\t')) s.remove_prefix(1);
}

// Takes nothing when s starts with a delimiter. Callers that loop must then move on by themselves.
std::string_view takeToken(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && s[n] != ' ' && s[n] != '\t' && s[n] != ',' && s[n] != ';' && s[n] != '=' &&
         s[n] != '"') {
    ++n;
  }
  std::string_view t = s.substr(0, n);
  s.remove_prefix(n);
  return t;
}

// A token or a quoted string with backslash escapes.
std::string takeValue(std::string_view& s) {
  if (s.empty() || s[0] != '"') return std::string(takeToken(s));
  std::string out;
  size_t i = 1;
  for (; i < s.size() && s[i] != '"'; ++i) {
    // A backslash makes the next character literal, so an escaped quote does not end the string.
    if (s[i] == '\\' && i + 1 < s.size()) ++i;
    out += s[i];
  }
  // Steps over the closing quote. If it is absent, i already equals the size, and removing one
  // more character would be undefined behavior.
  s.remove_prefix(std::min(i + 1, s.size()));
  return out;
}

// The challenges of WWW-Authenticate fields: "Bearer realm="…",service="…"", several in one
// field separated by commas.
std::vector<Challenge> challenges(const http::Headers& headers) {
  std::vector<Challenge> out;
  for (const std::string& field : headers.Values("WWW-Authenticate")) {
    std::string_view s = field;
    for (;;) {
      skipBlanks(s);
      while (!s.empty() && s[0] == ',') {
        s.remove_prefix(1);
        skipBlanks(s);
      }
      if (s.empty()) break;
      // Whether "=" follows tells a scheme from a parameter. In Bearer realm="x",service="y" the
      // word Bearer has none and opens a challenge; realm and service have one and are added to
      // it.
      std::string_view token = takeToken(s);
      skipBlanks(s);
      if (!s.empty() && s[0] == '=') {
        // A parameter of the challenge before it.
        s.remove_prefix(1);
        skipBlanks(s);
        std::string value = takeValue(s);
        // A parameter ahead of any scheme has no challenge to belong to and is dropped.
        if (!out.empty()) out.back().params.emplace_back(std::string(token), std::move(value));
      } else if (!token.empty()) {
        out.push_back(Challenge{std::string(token), {}});
      } else {
        // No token could be taken, so s starts with ";" or a quote. Without this step the loop
        // would stay on it forever.
        s.remove_prefix(1);  // a stray character
      }
    }
  }
  return out;
}

// The target of a Link field's rel="next" entry.
std::optional<std::string> nextLink(const http::Headers& headers) {
  for (const std::string& field : headers.Values("Link")) {
    std::string_view s = field;
    for (;;) {
      // Searching for "<" also skips the comma between entries and whatever the parameter loop
      // left unread.
      size_t open = s.find('<');
      if (open == std::string_view::npos) break;
      size_t close = s.find('>', open);
      if (close == std::string_view::npos) break;
      std::string target(s.substr(open + 1, close - open - 1));
      s.remove_prefix(close + 1);
      bool next = false;
      for (;;) {
        skipBlanks(s);
        if (s.empty() || s[0] != ';') break;
        s.remove_prefix(1);
        skipBlanks(s);
        std::string name(takeToken(s));
        skipBlanks(s);
        std::string value;
        if (!s.empty() && s[0] == '=') {
          s.remove_prefix(1);
          skipBlanks(s);
          value = takeValue(s);
        }
        // One rel value can hold several relation types, as in rel="last next", so its words are
        // compared one by one.
        if (base::EqualFold(name, "rel")) {
          for (const auto& rel : base::Split(value, " "))
            next = next || base::EqualFold(rel, "next");
        }
      }
      if (next) return target;
    }
  }
  return std::nullopt;
}

// ref resolved against the absolute address base.
std::string resolve(const std::string& base, const std::string& ref) {
  // A colon marks a scheme only if it comes before any "/", "?" or "#"; in "list?last=a:b" it
  // belongs to the query.
  size_t schemeEnd = ref.find(':');
  if (schemeEnd != std::string::npos && schemeEnd > 0 && ref.find_first_of("/?#") > schemeEnd &&
      std::isalpha(static_cast<unsigned char>(ref[0]))) {
    return ref;
  }
  // Relies on base holding "://". ListTags passes the address of the page it has just read, which
  // has one.
  size_t authority = base.find("://") + 3;
  size_t pathStart = base.find('/', authority);
  std::string origin = base.substr(0, pathStart);
  std::string path = pathStart == std::string::npos ? "/" : base.substr(pathStart);
  // The query of the current page is dropped; the reference brings its own.
  path = path.substr(0, path.find_first_of("?#"));
  if (ref.starts_with("//")) return base.substr(0, authority - 3) + ":" + ref;
  if (ref.starts_with("/")) return origin + ref;
  if (ref.empty() || ref.starts_with("?")) return origin + path + ref;
  // Replaces the last path segment: "list?n=2" against /v2/maker/app/tags/list gives
  // /v2/maker/app/tags/list?n=2. A reference that starts with "?" was handled above and keeps the
  // whole path.
  return origin + path.substr(0, path.rfind('/') + 1) + ref;
}

// "<scheme>://<host>" of an absolute address.
std::string originOf(const std::string& url) {
  // The host is lowered so that a next link spelled in another case still counts as the same
  // origin and keeps its token. An address that does not parse gives "".
  auto u = base::ParseURL(url);
  return u ? u->scheme + "://" + base::ToLower(u->host) : std::string();
}

// ---------------------------------------------------------------------------------------------
// Requests

Result<const http::Client*> registryClient() {
  // The connect and stall limits hold; the caller's context bounds the whole listing.
  static const Result<http::Client>* client = new Result<http::Client>(http::Client::New({}));
  // The client is made on the first call and kept for the life of the process. A failure is kept
  // as well, so later calls report the same error without a new attempt.
  if (!*client) return client->error();
  return &client->value();
}

// Serves both tag pages and token requests. An empty token means that no Authorization field is
// sent.
Result<http::Response> get(const Context& ctx, const std::string& url, const std::string& token) {
  auto client = registryClient();
  if (!client) return client.error();
  http::Request req;
  req.url = url;
  req.headers.Set("User-Agent", "zarnu/" + ToolVersion());
  req.headers.Set("Accept", "application/json");
  if (!token.empty()) req.headers.Set("Authorization", "Bearer " + token);
  return (*client)->Do(ctx, std::move(req));
}

// "<url> answered <status>", with the first message of the registry's errors[].
Error answerError(const std::string& url, const http::Response& resp) {
  // Parsing without exceptions: a body that is not JSON becomes a discarded value, fails is_object
  // and leads to the short form of the error.
  Json body = Json::parse(resp.body, nullptr, false);
  std::string message;
  if (body.is_object() && body.contains("errors") && body["errors"].is_array()) {
    for (const auto& e : body["errors"]) {
      if (e.is_object() && e.contains("message") && e["message"].is_string()) {
        message = e["message"].get<std::string>();
        // An empty message does not end the search, so a later entry can still supply the text.
        if (!message.empty()) break;
      }
    }
  }
  if (message.empty()) return Errorf("{} answered {}", url, resp.status);
  return Errorf("{} answered {}: {}", url, resp.status, message);
}

// Ties a token to the origin of the page that demanded it. Both fields start empty, which stands
// for no token yet.
struct Token {
  std::string origin;
  std::string value;
};

// A token for the challenge of a 401 to url, asked of the challenge's realm without credentials.
Result<Token> authenticate(const Context& ctx, const std::string& url, const http::Response& resp,
                           const Repository& repo) {
  auto all = challenges(resp.headers);
  // Points into all, which must stay unchanged while bearer is in use.
  const Challenge* bearer = nullptr;
  bool basic = false;
  for (const auto& c : all) {
    if (base::EqualFold(c.scheme, "Bearer") && bearer == nullptr) bearer = &c;
    if (base::EqualFold(c.scheme, "Basic")) basic = true;
  }
  if (bearer == nullptr) {
    if (basic)
      return Errorf("{} wants Basic credentials; the releases are listed anonymously", url);
    return answerError(url, resp);
  }
  std::string realm = bearer->Param("realm");
  if (realm.empty()) return Errorf("{} answered 401 with a Bearer challenge without a realm", url);
  std::vector<std::pair<std::string, std::string>> query;
  if (std::string service = bearer->Param("service"); !service.empty()) {
    query.emplace_back("service", service);
  }
  std::string scope = bearer->Param("scope");
  // A challenge without a scope gets one built from the repository, such as
  // repository:maker/app:pull.
  query.emplace_back("scope", scope.empty() ? "repository:" + repo.name + ":pull" : scope);
  // The realm can carry a query of its own, and the parameters are then joined with "&".
  std::string tokenURL =
      realm + (realm.find('?') == std::string::npos ? "?" : "&") + http::EncodeQuery(query);

  auto answer = get(ctx, tokenURL, "");
  if (!answer) return answer.error();
  if (answer->status != 200) return answerError(tokenURL, *answer);
  Json body = Json::parse(answer->body, nullptr, false);
  // Takes the origin of the refused page, not of the realm, because ListTags compares it with page
  // addresses.
  Token token{originOf(url), ""};
  // Token servers use either member name. "token" is tried first, and an empty or non-text value
  // falls through to "access_token".
  for (const char* key : {"token", "access_token"}) {
    if (body.is_object() && body.contains(key) && body[key].is_string()) {
      token.value = body[key].get<std::string>();
      if (!token.value.empty()) break;
    }
  }
  if (token.value.empty()) return Errorf("{}: the answer holds no token", tokenURL);
  return token;
}

}  // namespace

Result<Repository> ParseRepository(std::string_view reference) {
  auto refuse = [&](std::string_view why) {
    return Errorf("{} is not an image repository: {}", reference.empty() ? "\"\"" : reference, why);
  };
  if (reference.empty()) return refuse("it is empty");
  Repository repo;
  std::string_view rest = reference;
  size_t slash = reference.find('/');
  if (slash != std::string_view::npos) {
    std::string_view first = reference.substr(0, slash);
    // "maker/suite" has neither mark in its first part and stays a Docker Hub name. A reference
    // without a slash, such as "redis:7", is not split at all, so its colon is taken for a tag
    // below.
    if (first.find_first_of(".:") != std::string_view::npos || first == "localhost") {
      repo.host = std::string(first);
      rest = reference.substr(slash + 1);
    }
  }
  if (repo.host.empty() || repo.host == "docker.io" || repo.host == "index.docker.io") {
    repo.host = kDockerHub;
  }
  if (!validHost(repo.host)) return refuse(fmt::format("{} is no registry host", repo.host));
  if (rest.find_first_of(":@") != std::string_view::npos) {
    return refuse("it holds a tag or digest");
  }
  if (rest.empty()) return refuse("it names no repository");
  // An empty part, from a doubled or trailing slash, is refused by validComponent.
  for (const auto& part : base::Split(rest, "/")) {
    if (!validComponent(part)) {
      return refuse(fmt::format("\"{}\" is not a valid part of a repository name", part));
    }
  }
  repo.name = std::string(rest);
  // Compares with the rewritten host, so "redis" and "docker.io/redis" both become library/redis.
  if (repo.host == kDockerHub && repo.name.find('/') == std::string::npos) {
    repo.name = "library/" + repo.name;
  }
  repo.scheme = loopbackHost(repo.host) ? "http" : "https";
  return repo;
}

Result<std::vector<std::string>> ListTags(const Context& ctx, const Repository& repo) {
  const std::string first = repo.Origin() + "/v2/" + repo.name + "/tags/list";
  std::string url = first;
  // Holds the first address from the start, so a link back to page one is noticed.
  std::set<std::string> seen = {url};
  Token token;
  std::vector<std::string> tags;
  for (int page = 1;; ++page) {
    if (page > kMaxPages) return Errorf("{} follows a loop", first);
    std::string origin = originOf(url);
    // A token for another origin is withheld; that page is asked for anonymously and can send its
    // own challenge.
    auto resp = get(ctx, url, token.origin == origin ? token.value : "");
    if (!resp) return resp.error();
    if (resp->status == 401) {
      // Tokens expire, and a page on another origin needs its own: authenticate on any 401.
      auto t = authenticate(ctx, url, *resp, repo);
      if (!t) return t.error();
      // One token is remembered at a time, so coming back to an earlier origin costs another 401
      // and exchange.
      token = std::move(*t);
      // A single retry: if this answer is 401 again, the status check below reports it.
      resp = get(ctx, url, token.value);
      if (!resp) return resp.error();
    }
    if (resp->status != 200) return answerError(url, *resp);

    Json body = Json::parse(resp->body, nullptr, false);
    if (!body.is_object()) return Errorf("{}: the answer is not a tag list", url);
    // A missing or null list counts as a page without tags, and its next link is still followed.
    if (auto it = body.find("tags"); it != body.end() && !it->is_null()) {
      if (!it->is_array()) return Errorf("{}: the answer's tags are not a list", url);
      for (const auto& tag : *it) {
        if (!tag.is_string()) return Errorf("{}: the answer's tags are not all texts", url);
        tags.push_back(tag.get<std::string>());
      }
    }

    auto link = nextLink(resp->headers);
    if (!link) return tags;
    std::string next = resolve(url, *link);
    auto parsed = base::ParseURL(next);
    if (!parsed || (parsed->scheme != "https" && parsed->scheme != "http") ||
        parsed->host.empty()) {
      return Errorf("{}: the next page's address {} is not a registry address", url, next);
    }
    // Even a listing that began on a loopback host over http may not continue over http anywhere
    // else.
    if (parsed->scheme == "http" && !loopbackHost(parsed->host)) {
      return Errorf("{}: the next page {} is not on https", url, next);
    }
    // insert reports whether the address is new. Addresses are compared as text after resolving,
    // so a relative and an absolute link to the same page match.
    if (!seen.insert(next).second) return Errorf("{} follows a loop", first);
    url = std::move(next);
  }
}

}  // namespace zarnu::updater
