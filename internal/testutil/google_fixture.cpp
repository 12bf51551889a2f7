#include "internal/testutil/google_fixture.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "internal/testutil/testutil.h"

namespace zarnu::testutil {

namespace {

using Json = nlohmann::ordered_json;
using Response = HTTPFixture::Response;

constexpr std::string_view kSuffix = ".apps.googleusercontent.com";

// The constructor saves these and the destructor restores them; a variable set there but not
// listed here would keep its test value afterwards.
const char* const kSettings[] = {"ZARNU_GOOGLE_RESOURCE_MANAGER_URL",
                                 "ZARNU_GOOGLE_SERVICE_USAGE_URL", "ZARNU_GOOGLE_OAUTH_URL",
                                 "ZARNU_GOOGLE_CONSOLE_URL"};

// Google's error body for a REST call.
Response restError(int status, std::string_view code, std::string_view message) {
  Json j = {{"error", {{"code", status}, {"message", message}, {"status", code}}}};
  return Response::JSON(status, j.dump());
}

// Unlike the REST form, the error here is a plain string beside its description, not an object.
Response oauthError(int status, std::string_view error, std::string_view description) {
  Json j = {{"error", error}, {"error_description", description}};
  return Response::JSON(status, j.dump());
}

// A form component as a form decoder reads it: "+" is a blank, "%XX" a byte.
std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Two characters must follow the "%": "%4" is refused, while in "a%41" the second digit is
      // the last character and is accepted.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%41" gives 4 * 16 + 1 = 65, the letter A.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Keeps the fields in the order sent, repeated names included, so that token can check that order.
// "a=1&b" gives a with "1" and b with an empty value; one bad escape fails the whole form.
std::optional<HTTPFixture::Fields> parseForm(std::string_view body) {
  HTTPFixture::Fields fields;
  while (!body.empty()) {
    size_t amp = body.find('&');
    std::string_view part = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    size_t eq = part.find('=');
    auto name = unescape(part.substr(0, eq));
    auto value = unescape(eq == std::string_view::npos ? "" : part.substr(eq + 1));
    if (!name || !value) return std::nullopt;
    fields.emplace_back(std::move(*name), std::move(*value));
  }
  return fields;
}

}  // namespace

// mu is taken by serve and by the fixture's public methods that touch this state. The methods here
// do not lock it, and must not, as a std::mutex cannot be taken twice by one thread.
struct GoogleFixture::State {
  struct Project {
    std::string id;
    std::vector<std::string> services;
  };
  struct Operation {
    std::string api;  // "crm" or "su"
    // 0 means finished. A negative count is not lowered by polling, so such an operation stays
    // pending for good.
    int polls_left = 0;
    std::optional<std::string> error;
    // Turned on in project once the operation succeeds.
    std::string project;
    std::vector<std::string> services;
  };

  mutable std::mutex mu;
  std::set<std::string> tokens;
  std::vector<Project> projects;
  std::map<std::string, std::string> clients;
  // By full name, such as "operations/cp.1". Entries are not removed, so a finished operation can
  // be polled again with the same result.
  std::map<std::string, Operation> operations;
  int script_polls = 1;
  std::optional<std::string> script_error;
  std::optional<Response> token_answer;
  std::vector<HTTPFixture::Fields> token_requests;
  std::vector<std::string> problems;
  int polls = 0;
  // One count for both APIs: a creation followed by an enabling gives "operations/cp.1" and
  // "operations/acf.2".
  int next_op = 1;

  // The pointer leads into the vector, so it holds only until a project is added.
  Project* project(const std::string& id) {
    for (auto& p : projects) {
      if (p.id == id) return &p;
    }
    return nullptr;
  }

  // Called once, when the count of polls reaches 0. A failed operation, or one that names no
  // project, turns nothing on.
  void finish(Operation& op) {
    if (op.error || op.project.empty()) return;
    if (Project* p = project(op.project)) {
      for (const auto& s : op.services) {
        if (std::find(p->services.begin(), p->services.end(), s) == p->services.end()) {
          p->services.push_back(s);
        }
      }
    }
  }

  Json operationJSON(const std::string& name, const Operation& op) {
    Json j = {{"name", name}};
    // A pending operation has no done member at all, rather than a false one; a finished one has
    // either error or response beside it.
    if (op.polls_left != 0) return j;
    j["done"] = true;
    if (op.error) {
      j["error"] = {{"code", 9}, {"message", *op.error}};
    } else {
      j["response"] = {{"@type", "type.googleapis.com/google.protobuf.Empty"}};
    }
    return j;
  }

  // Copies the script as it stands now, so a later ScriptOperations leaves running operations
  // alone. With 0 polls the operation finishes here and this first answer already says done.
  Response start(std::string api, std::string prefix, std::string project,
                 std::vector<std::string> services) {
    Operation op{std::move(api), script_polls, script_error, std::move(project),
                 std::move(services)};
    std::string name = "operations/" + prefix + "." + std::to_string(next_op++);
    if (op.polls_left == 0) finish(op);
    // Built before op is moved into the map.
    Json j = operationJSON(name, op);
    operations[name] = std::move(op);
    return Response::JSON(200, j.dump());
  }

  // An empty result lets the request go on. A wrong Content-Type, on a GET too, is noted but not
  // refused; a missing or unknown token gets 401.
  std::optional<Response> checkREST(const HTTPFixture::Request& req) {
    if (req.Header("Content-Type") != "application/json") {
      problems.push_back(req.method + " " + req.path + " without Content-Type: application/json");
    }
    auto auth = req.Header("Authorization").value_or("");
    bool known = auth.starts_with("Bearer ") && tokens.count(auth.substr(7)) > 0;
    if (!known) {
      return restError(401, "UNAUTHENTICATED",
                       "Request had invalid authentication credentials. Expected OAuth 2 access "
                       "token, login cookie or other valid authentication credential.");
    }
    return std::nullopt;
  }

  Response poll(const std::string& api, const std::string& name) {
    ++polls;
    auto it = operations.find(name);
    // An operation can be polled just at the API that started it. At the other one it is not
    // found, and the mix-up is noted.
    if (it == operations.end() || it->second.api != api) {
      if (it != operations.end()) problems.push_back("polled " + name + " at the wrong API");
      return restError(404, "NOT_FOUND", "Operation " + name + " not found.");
    }
    Operation& op = it->second;
    // With 2 polls scripted, the first leaves 1 and answers pending; the second reaches 0, applies
    // the effect and answers done. Later polls skip this, so finish does not run again.
    if (op.polls_left > 0 && --op.polls_left == 0) finish(op);
    return Response::JSON(200, operationJSON(name, op).dump());
  }

  Response createProject(const HTTPFixture::Request& req) {
    Json body = Json::parse(req.body, nullptr, false);
    if (!body.is_object()) {
      return restError(400, "INVALID_ARGUMENT", "Invalid JSON payload received.");
    }
    // Only the names are checked against this list; of the values, projectId alone is used.
    static const std::set<std::string> known = {
        "name",       "parent",     "projectId", "state",  "displayName", "createTime",
        "updateTime", "deleteTime", "etag",      "labels", "tags"};
    for (const auto& [key, value] : body.items()) {
      if (!known.count(key)) {
        return restError(
            400, "INVALID_ARGUMENT",
            "Invalid JSON payload received. Unknown name \"" + key + "\": Cannot find field.");
      }
    }
    std::string id = body.value("projectId", "");
    // One letter, 4 to 28 characters and a last letter or digit make 6 to 30 in all: "my-app"
    // passes, "app-1" is too short. A missing projectId reads as empty and is refused here.
    static const std::regex rule("[a-z][a-z0-9-]{4,28}[a-z0-9]");
    if (!std::regex_match(id, rule)) {
      return restError(400, "INVALID_ARGUMENT",
                       "field [project_id] has issue [project_id contains invalid characters]");
    }
    if (project(id) != nullptr) {
      return restError(409, "ALREADY_EXISTS", "Requested entity already exists");
    }
    // The project is listed from now on, whatever its operation's polls or scripted error. The
    // operation therefore names no project, and finish has nothing to do for it.
    projects.push_back({id, {}});
    return start("crm", "cp", "", {});
  }

  Response enable(const HTTPFixture::Request& req, const std::string& id) {
    Project* p = project(id);
    // An unknown project gets 403, not 404.
    if (p == nullptr) {
      return restError(403, "PERMISSION_DENIED",
                       "Permission denied to enable service [gmail.googleapis.com]");
    }
    Json body = Json::parse(req.body, nullptr, false);
    if (!body.is_object()) {
      return restError(400, "INVALID_ARGUMENT", "Invalid JSON payload received.");
    }
    for (const auto& [key, value] : body.items()) {
      if (key != "serviceIds") {
        return restError(
            400, "INVALID_ARGUMENT",
            "Invalid JSON payload received. Unknown name \"" + key + "\": Cannot find field.");
      }
    }
    auto ids = body.find("serviceIds");
    std::vector<std::string> services;
    if (ids != body.end() && ids->is_array()) {
      for (const auto& s : *ids) {
        // Entries that are not strings are passed over; if none is left, the request is refused
        // below.
        if (s.is_string()) services.push_back(s.get<std::string>());
      }
    }
    if (services.empty()) return restError(400, "INVALID_ARGUMENT", "serviceIds is empty");
    bool allOn = std::all_of(services.begin(), services.end(), [&](const std::string& s) {
      return std::find(p->services.begin(), p->services.end(), s) != p->services.end();
    });
    // Nothing to turn on, so the answer is done at once. This operation is not stored, and polling
    // its name gives 404.
    if (allOn) {
      Json j = {{"name", "operations/noop.DONE_OPERATION"}, {"done", true}, {"response", {}}};
      return Response::JSON(200, j.dump());
    }
    // The services are not turned on yet: finish does that when the operation ends without an
    // error, and Services shows them from then on.
    return start("su", "acf", id, std::move(services));
  }

  // Has no success of its own: a token is returned only if the test supplied that answer with
  // AnswerToken. Otherwise even a known client with the right secret ends in invalid_grant.
  Response token(const HTTPFixture::Request& req) {
    if (req.Header("Authorization")) problems.push_back("an Authorization header on /token");
    if (req.method != "POST") return oauthError(405, "invalid_request", "POST only");
    if (req.Header("Content-Type") != "application/x-www-form-urlencoded") {
      return oauthError(400, "invalid_request", "the body must be a form");
    }
    auto form = parseForm(req.body);
    if (!form) return oauthError(400, "invalid_request", "the form does not decode");
    // Recorded as soon as it decodes, so requests refused further down are listed too.
    token_requests.push_back(*form);
    std::vector<std::string> names;
    for (const auto& [name, value] : *form) names.push_back(name);
    // Fields sent as client_id, client_secret, code, grant_type pass; code before client_id is
    // noted, though still answered.
    if (!std::is_sorted(names.begin(), names.end())) {
      problems.push_back("token form fields out of the order of their names");
    }
    auto field = [&](std::string_view name) {
      for (const auto& [n, v] : *form) {
        // The first field of that name counts; a missing one reads as empty.
        if (n == name) return v;
      }
      return std::string();
    };
    std::string id = field("client_id");
    if (!id.ends_with(kSuffix)) problems.push_back("a token request for a suffix-less client ID");
    // Placed after the recording and the checks, so those still apply to a request with a scripted
    // answer. The answer is not used up: it serves later token requests as well.
    if (token_answer) return *token_answer;
    if (field("grant_type") != "authorization_code") {
      return oauthError(400, "unsupported_grant_type",
                        "Invalid grant_type: " + field("grant_type"));
    }
    auto client = clients.find(id);
    // An unknown client and a wrong secret get the same answer.
    if (client == clients.end() || client->second != field("client_secret")) {
      return oauthError(401, "invalid_client", "The OAuth client was not found.");
    }
    // It never issued a code, so none is valid.
    return oauthError(400, "invalid_grant", "Malformed auth code.");
  }

  // Holds the lock for the whole request, so requests are served one at a time and a test reads
  // the state between them.
  Response serve(const HTTPFixture::Request& req) {
    std::lock_guard lock(mu);
    const std::string& path = req.path;
    if (path == "/oauth/token") return token(req);
    static const std::regex crmOp("/crm/v3/(operations/.+)");
    static const std::regex suOp("/su/v1/(operations/.+)");
    static const std::regex batch("/su/v1/projects/([^/]+)/services:batchEnable");
    std::smatch m;
    if (path.starts_with("/crm/") || path.starts_with("/su/")) {
      // Comes before the routing, so a request without a known token gets 401 even for a path that
      // does not exist, and that path is not noted.
      if (auto refused = checkREST(req)) return *refused;
      if (req.method == "POST" && path == "/crm/v3/projects") return createProject(req);
      // m[1] is the operation's full name, the key of operations: "/crm/v3/operations/cp.1" gives
      // "operations/cp.1".
      if (req.method == "GET" && std::regex_match(path, m, crmOp)) return poll("crm", m[1]);
      if (req.method == "GET" && std::regex_match(path, m, suOp)) return poll("su", m[1]);
      if (req.method == "POST" && std::regex_match(path, m, batch)) return enable(req, m[1]);
    }
    problems.push_back("a request Google has no answer for: " + req.method + " " + path);
    return restError(404, "NOT_FOUND", "The requested URL was not found on this server.");
  }
};

GoogleFixture::GoogleFixture() : state_(std::make_unique<State>()) {
  for (const char* name : kSettings) {
    const char* v = ::getenv(name);
    // An unset variable is kept apart from an empty one, so that the destructor can unset it
    // again.
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  ::setenv("ZARNU_GOOGLE_RESOURCE_MANAGER_URL", server_.URL("/crm").c_str(), 1);
  ::setenv("ZARNU_GOOGLE_SERVICE_USAGE_URL", server_.URL("/su").c_str(), 1);
  ::setenv("ZARNU_GOOGLE_OAUTH_URL", server_.URL("/oauth").c_str(), 1);
  ::setenv("ZARNU_GOOGLE_CONSOLE_URL", ConsoleURL().c_str(), 1);
  server_.Handle("", "/", [this](const HTTPFixture::Request& req) { return state_->serve(req); });
}

GoogleFixture::~GoogleFixture() {
  // Stopped before anything is undone, as the handler uses state_.
  server_.Stop();
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

std::string GoogleFixture::ConsoleURL() const { return server_.URL("/console"); }

void GoogleFixture::AddToken(std::string token) {
  std::lock_guard lock(state_->mu);
  state_->tokens.insert(std::move(token));
}

// Adds the project as it is, with no service on, no operation and no check of the ID's form.
void GoogleFixture::AddProject(std::string id) {
  std::lock_guard lock(state_->mu);
  state_->projects.push_back({std::move(id), {}});
}

void GoogleFixture::AddClient(std::string id, std::string secret) {
  std::lock_guard lock(state_->mu);
  state_->clients[std::move(id)] = std::move(secret);
}

// Holds for operations started from now on, until the next call. ScriptOperations(0, ...) makes
// them end in their first answer.
void GoogleFixture::ScriptOperations(int polls, std::optional<std::string> error) {
  std::lock_guard lock(state_->mu);
  state_->script_polls = polls;
  state_->script_error = std::move(error);
}

void GoogleFixture::AnswerToken(HTTPFixture::Response response) {
  std::lock_guard lock(state_->mu);
  state_->token_answer = std::move(response);
}

std::vector<std::string> GoogleFixture::Projects() const {
  std::lock_guard lock(state_->mu);
  std::vector<std::string> out;
  for (const auto& p : state_->projects) out.push_back(p.id);
  return out;
}

// An unknown project gives an empty list, just like one with no service on.
std::vector<std::string> GoogleFixture::Services(const std::string& project) const {
  std::lock_guard lock(state_->mu);
  if (auto* p = state_->project(project)) return p->services;
  return {};
}

std::vector<HTTPFixture::Fields> GoogleFixture::TokenRequests() const {
  std::lock_guard lock(state_->mu);
  return state_->token_requests;
}

int GoogleFixture::Polls() const {
  std::lock_guard lock(state_->mu);
  return state_->polls;
}

std::vector<std::string> GoogleFixture::Problems() const {
  std::lock_guard lock(state_->mu);
  return state_->problems;
}

// The script first checks its arguments, whatever the behaviour: anything but "auth
// print-access-token" ends with status 2 and a message on stderr.
void WriteFakeGcloud(const std::filesystem::path& dir, Gcloud behaviour, const std::string& token) {
  std::string script =
      "#!/bin/sh\n"
      "if [ \"$*\" != \"auth print-access-token\" ]; then echo \"unexpected: $*\" >&2; exit 2; "
      "fi\n";
  switch (behaviour) {
    case Gcloud::SignedIn:
      // The notice goes to stderr and the token to stdout with blanks around it, so a caller has
      // to keep the streams apart and trim. The token stands in single quotes in the script and
      // must not contain one.
      script +=
          "echo 'Updates are available for some Google Cloud CLI components.' >&2\n"
          "echo '  " +
          token + "  '\n";
      break;
    case Gcloud::Fails:
      script +=
          "echo 'ERROR: (gcloud.auth.print-access-token) You do not currently have an active "
          "account selected.' >&2\nexit 1\n";
      break;
    // Succeeds without printing a token, so the exit status alone does not tell a caller that it
    // has one.
    case Gcloud::Silent:
      script += "exit 0\n";
      break;
  }
  std::filesystem::create_directories(dir);
  WriteTestFile(dir / "gcloud", script);
  ::chmod((dir / "gcloud").c_str(), 0755);
}

}  // namespace zarnu::testutil
