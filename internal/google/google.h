// Google's side of the sign-in connection: the access token of the Google Cloud command-line
// tool, the REST client that creates a Cloud project and turns on the APIs the app uses, and the
// check of an OAuth client against Google's token endpoint. The addresses come from settings
// (ZARNU_GOOGLE_RESOURCE_MANAGER_URL, ZARNU_GOOGLE_SERVICE_USAGE_URL, ZARNU_GOOGLE_OAUTH_URL,
// ZARNU_GOOGLE_CONSOLE_URL).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/http/http.h"
#include "internal/secrets/secrets.h"

namespace zarnu::google {

// Every OAuth client ID that Google issues ends in this.
inline constexpr std::string_view kClientIDSuffix = ".apps.googleusercontent.com";
// The host of Google's OAuth scope URLs.
inline constexpr std::string_view kScopeHost = "https://www.googleapis.com";

// The service names of the Gmail, Google Calendar, Google Drive and People APIs, in this order.
const std::vector<std::string>& Services();
// The scope URLs the app asks for: Gmail (modify, send), Calendar, Drive and contacts.
std::vector<std::string> Scopes();

// The access token of the signed-in Google Cloud command-line tool: the trimmed standard output
// of "gcloud auth print-access-token" (its standard error is captured and shown to nobody).
// Nothing when gcloud is not on PATH, fails, or prints nothing.
std::optional<secrets::Secret> GcloudToken(const Context& ctx);

// A Google long-running operation.
struct operation {
  std::string Name;
  bool Done = false;
  std::optional<std::string> Error;  // the "message" of its "error"
};

// The REST client of the Cloud Resource Manager and Service Usage APIs.
class API {
 public:
  // Creates the project (display name "Zarnu") and waits until it exists. A refused request
  // fails with "creating the project ID: <URL> answered <status>: <Google's message>"; a failed
  // or slow operation as wait does.
  Result<void> CreateProject(const Context& ctx, const std::string& id) const;
  // Turns on the four APIs of Services() in the project and waits until they are on. A refused
  // request fails with "turning on the APIs: …".
  Result<void> EnableAPIs(const Context& ctx, const std::string& id) const;

 private:
  friend Result<API> NewAPI(secrets::Secret token, base::Clock& clock);
  API() = default;

  // One request with the bearer token and Content-Type application/json (also without a body);
  // a status outside 2xx fails with "<URL> answered <status>: <message>". The answer (up to
  // 1 MiB) is decoded into *into when given.
  Result<void> do_(const Context& ctx, std::string_view method, const std::string& url,
                   const std::string* body, operation* into) const;
  // Polls the operation at base/<name> every 3 seconds until it is done; fails with "<name> did
  // not finish within 3 minutes", with the operation's own message when it failed, or with the
  // context's error. An operation already done sends nothing.
  Result<void> wait(const Context& ctx, const std::string& base, operation& op) const;

  secrets::Secret token_;
  std::shared_ptr<const http::Client> http_;
  base::Clock* clock_ = nullptr;
};

// A client that sends token; its waits run on clock. Each request times out after 30 seconds.
Result<API> NewAPI(secrets::Secret token, base::Clock& clock = base::SystemClock());

// "zarnu-" and six random lower-case letters.
std::string NewProjectID();

// Asks Google's token endpoint to redeem a made-up code for the client: an "invalid_grant"
// answer means Google knows the client. Fails with "a Google client ID ends in …" before sending
// anything when the ID lacks the suffix, with "Google does not accept this client ID and secret"
// for an unknown client or a wrong secret, else with "Google answered \"…\" to the check".
Result<void> CheckClient(const Context& ctx, const std::string& clientID,
                         const secrets::Secret& secret, const std::string& redirectURI);

// The console page path of project: "<console>/<path>?project=<id>", without the query when the
// project is empty.
std::string ConsoleURL(std::string_view path, std::string_view project);

// The app's OAuth callback below its base URL (trailing "/" removed).
std::string RedirectURI(std::string_view baseURL);

}  // namespace zarnu::google
