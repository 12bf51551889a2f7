/*
 * Talks to Google for the connection setup: takes an access token from gcloud, creates a project,
 * turns on APIs and checks an OAuth client. CreateProject and EnableAPIs both post through do_,
 * which decodes the answer into an operation, and hand that operation to wait, which polls through
 * do_ again until it is done. CheckClient needs no access token and builds its own request. Both
 * ways share transport for the HTTP client and readUpTo for a bounded answer.
 */
#include "internal/google/google.h"

#include <openssl/rand.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "internal/base/process.h"
#include "internal/base/text.h"
#include "internal/settings/settings.h"

namespace zarnu::google {

namespace {

using Json = nlohmann::json;

constexpr size_t kMaxAnswer = 1 << 20;        // REST answers
constexpr size_t kMaxTokenAnswer = 64 << 10;  // the token endpoint's answer
constexpr auto kRequestLimit = std::chrono::seconds(30);
constexpr auto kCheckLimit = std::chrono::seconds(15);
constexpr auto kOperationLimit = std::chrono::minutes(3);
constexpr auto kPollEvery = std::chrono::seconds(3);

// A code that Google never issued, so that the token endpoint can only refuse it.
constexpr std::string_view kMadeUpCode = "zarnu-connect-google-client-check";

Result<std::shared_ptr<const http::Client>> transport(Duration limit) {
  http::Options opts;
  opts.user_agent = "zarnu/" + settings::Version();
  opts.timeout = limit;
  // A redirect is not followed, so a request with its bearer token or client secret is not sent on
  // to another address.
  opts.max_redirects = 0;
  auto c = http::Client::New(opts);
  if (!c) return c.error();
  return std::make_shared<const http::Client>(std::move(*c));
}

// Up to max bytes of the answer's body; the rest is left unread.
Result<std::string> readUpTo(http::ResponseStream& stream, size_t max) {
  std::string body;
  char buf[16384];
  while (body.size() < max) {
    // The second bound keeps the body from passing max: at 64 KiB, four full reads of 16384 bytes
    // end the loop. A cut answer is not reported as such; a JSON object cut short no longer
    // parses, and the callers treat it like other broken JSON.
    auto n = stream.Read(buf, std::min(sizeof buf, max - body.size()));
    if (!n) return n.error();
    if (*n == 0) break;
    body.append(buf, *n);
  }
  return body;
}

// Drops trailing slashes before it adds the version, so /crm// and /v3 give /crm/v3. The function
// shares its name with a namespace; lookup in front of :: passes over functions, so
// base::TrimRight still means the namespace.
std::string base(std::string address, std::string_view version) {
  return std::string(base::TrimRight(address, "/")) + std::string(version);
}

}  // namespace

const std::vector<std::string>& Services() {
  // Never freed, so the reference stays valid while other static objects are destroyed at exit.
  static const std::vector<std::string>* services =
      new std::vector<std::string>{"gmail.googleapis.com", "calendar-json.googleapis.com",
                                   "drive.googleapis.com", "people.googleapis.com"};
  return *services;
}

std::vector<std::string> Scopes() {
  std::vector<std::string> out;
  for (const char* path : {"/auth/gmail.modify", "/auth/gmail.send", "/auth/calendar",
                           "/auth/drive", "/auth/contacts"}) {
    out.push_back(std::string(kScopeHost) + path);
  }
  return out;
}

std::optional<secrets::Secret> GcloudToken(const Context& ctx) {
  if (!base::LookPath("gcloud")) return std::nullopt;
  base::Command cmd{{"gcloud", "auth", "print-access-token"}};
  // gcloud writes its notices (updates, other accounts) on standard error; they are no part of
  // the token.
  cmd.stderr_to = base::StderrTo::Apart;
  auto out = base::Run(ctx, cmd);
  if (!out) return std::nullopt;
  std::string_view token = base::TrimSpace(*out);
  if (token.empty()) return std::nullopt;
  return secrets::Secret(std::string(token));
}

Result<API> NewAPI(secrets::Secret token, base::Clock& clock) {
  auto t = transport(kRequestLimit);
  if (!t) return t.error();
  API api;
  api.token_ = std::move(token);
  api.http_ = std::move(*t);
  // Held as a plain pointer: the clock must outlive the API and its copies.
  api.clock_ = &clock;
  return api;
}

Result<void> API::do_(const Context& ctx, std::string_view method, const std::string& url,
                      const std::string* body, operation* into) const {
  http::Request req;
  req.method = std::string(method);
  req.url = url;
  req.headers.Set("Authorization", "Bearer " + token_.Reveal());
  req.headers.Set("Content-Type", "application/json");
  if (body != nullptr) req.body = *body;
  auto stream = http_->Stream(ctx, std::move(req));
  if (!stream) return stream.error();
  auto answer = readUpTo(**stream, kMaxAnswer);
  // Taken before the reset, which gives up the stream that holds the status.
  int status = (*stream)->status;
  stream->reset();
  if (!answer) return answer.error();

  if (status < 200 || status > 299) {
    std::string message;
    // The false turns parse exceptions off: broken JSON gives a value that is not an object, and
    // message stays empty.
    Json j = Json::parse(*answer, nullptr, false);
    if (j.is_object()) {
      if (auto e = j.find("error"); e != j.end() && e->is_object()) {
        if (auto m = e->find("message"); m != e->end() && m->is_string()) {
          message = m->get<std::string>();
        }
      }
    }
    return Errorf("{} answered {}: {}", url, status, message);
  }
  if (into == nullptr) return Ok();
  Json j = Json::parse(*answer, nullptr, false);
  if (!j.is_object()) return Errorf("decoding the answer of {}: not a JSON object", url);
  // Filled apart from *into, so a decoding failure leaves the caller's operation as it was. On
  // success all three fields are replaced, with the defaults for members the answer lacks.
  operation op;
  auto name = j.find("name");
  if (name != j.end() && !name->is_string()) {
    return Errorf("decoding the answer of {}: \"name\" is not a string", url);
  }
  if (name != j.end()) op.Name = name->get<std::string>();
  auto done = j.find("done");
  if (done != j.end() && !done->is_boolean()) {
    return Errorf("decoding the answer of {}: \"done\" is not a boolean", url);
  }
  if (done != j.end()) op.Done = done->get<bool>();
  if (auto e = j.find("error"); e != j.end() && !e->is_null()) {
    if (!e->is_object())
      return Errorf("decoding the answer of {}: \"error\" is not an object", url);
    std::string message;
    if (auto m = e->find("message"); m != e->end() && m->is_string()) {
      message = m->get<std::string>();
    }
    // Set even when the answer gave no message: the presence of Error, not its text, marks the
    // failure for wait.
    op.Error = std::move(message);
  }
  *into = std::move(op);
  return Ok();
}

Result<void> API::wait(const Context& ctx, const std::string& baseURL, operation& op) const {
  // The limit is checked before each pause and with >, so at exactly 180 seconds one more pause
  // and poll still happen; if the requests themselves take no time, the next check, at 183, fails
  // after 61 polls. The 3 minutes in the message are written out and have to change along with
  // kOperationLimit.
  const TimePoint deadline = clock_->Now() + kOperationLimit;
  while (!op.Done) {
    if (clock_->Now() > deadline) return Errorf("{} did not finish within 3 minutes", op.Name);
    if (auto slept = clock_->Sleep(ctx, kPollEvery); !slept) return slept.error();
    // The URL is built before do_ runs, so the answer can overwrite op. A failed poll ends the
    // wait; it is not retried.
    auto polled = do_(ctx, "GET", baseURL + "/" + op.Name, nullptr, &op);
    if (!polled) return polled.error();
  }
  if (op.Error) return Error(*op.Error);
  return Ok();
}

Result<void> API::CreateProject(const Context& ctx, const std::string& id) const {
  const std::string v3 = base(settings::GoogleResourceManagerURL(), "/v3");
  // nlohmann reads a list of pairs that each start with a string as an object, and writes its keys
  // in sorted order.
  const std::string body = Json{{"displayName", "Zarnu"}, {"projectId", id}}.dump();
  operation op;
  if (auto r = do_(ctx, "POST", v3 + "/projects", &body, &op); !r) {
    return Errorf("creating the project {}: {}", id, r.error());
  }
  return wait(ctx, v3, op);
}

Result<void> API::EnableAPIs(const Context& ctx, const std::string& id) const {
  const std::string v1 = base(settings::GoogleServiceUsageURL(), "/v1");
  const std::string body = Json{{"serviceIds", Services()}}.dump();
  operation op;
  const std::string url = v1 + "/projects/" + http::Escape(id) + "/services:batchEnable";
  if (auto r = do_(ctx, "POST", url, &body, &op); !r) {
    return Errorf("turning on the APIs: {}", r.error());
  }
  return wait(ctx, v1, op);
}

std::string NewProjectID() {
  unsigned char bytes[6];
  // The secure random source does not fail on a working Linux system; should it, the bytes
  // still make a valid ID and a taken one is refused by Google.
  (void)RAND_bytes(bytes, sizeof bytes);
  std::string id = "zarnu-";
  // Maps a byte to a letter by its remainder: 30 gives 4, hence e.
  for (unsigned char b : bytes) id += static_cast<char>('a' + b % 26);
  return id;
}

Result<void> CheckClient(const Context& ctx, const std::string& clientID,
                         const secrets::Secret& secret, const std::string& redirectURI) {
  if (!clientID.ends_with(kClientIDSuffix)) {
    return Errorf("a Google client ID ends in {}", kClientIDSuffix);
  }
  auto t = transport(kCheckLimit);
  if (!t) return t.error();
  http::Request req;
  req.method = "POST";
  req.url = base(settings::GoogleOAuthURL(), "/token");
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  // In the order of their names, as a form encoder that sorts its fields sends them.
  req.body = http::EncodeQuery({{"client_id", clientID},
                                {"client_secret", secret.Reveal()},
                                {"code", std::string(kMadeUpCode)},
                                {"grant_type", "authorization_code"},
                                {"redirect_uri", redirectURI}});
  auto stream = (*t)->Stream(ctx, std::move(req));
  if (!stream) return stream.error();
  // Google answers a refused code with 400 and a refused client with 401: the verdict is in the
  // body alone.
  auto answer = readUpTo(**stream, kMaxTokenAnswer);
  stream->reset();
  std::string error;
  // A failed read, broken JSON or a missing error member all leave error empty and end in the last
  // message, with empty quotes.
  if (answer) {
    Json j = Json::parse(*answer, nullptr, false);
    if (j.is_object()) {
      if (auto e = j.find("error"); e != j.end() && e->is_string()) error = e->get<std::string>();
    }
  }
  // A refusal of the code is the one outcome that counts as success.
  if (error == "invalid_grant") return Ok();
  if (error == "invalid_client" || error == "unauthorized_client") {
    return Errorf("Google does not accept this client ID and secret");
  }
  return Errorf("Google answered {} to the check", base::Quote(error));
}

std::string ConsoleURL(std::string_view path, std::string_view project) {
  std::string url =
      std::string(base::TrimRight(settings::GoogleConsoleURL(), "/")) + "/" + std::string(path);
  // Escaped, so that a space or & in the project cannot change the query.
  if (!project.empty()) url += "?project=" + http::Escape(project);
  return url;
}

std::string RedirectURI(std::string_view baseURL) {
  // OAuth servers compare redirect URIs as exact strings, so a doubled slash here would be a
  // mismatch.
  return std::string(base::TrimRight(baseURL, "/")) + "/api/connections/google/callback";
}

}  // namespace zarnu::google
