// A stand-in for the Google APIs of the sign-in connection on a local HTTP fixture (TEST_DEPS
// google_fixture): the Cloud Resource Manager API (below /crm), the Service Usage API (below
// /su), the OAuth 2.0 token endpoint (/oauth/token) and the console's address (/console, never
// served). It keeps access tokens, projects with their enabled services, long-running operations
// and OAuth clients, and answers as Google does: an unknown bearer gets 401 UNAUTHENTICATED, a
// project member Google does not know 400 "Invalid JSON payload received. Unknown name …", a
// project ID outside Google's rule 400 and a taken one 409 ALREADY_EXISTS; the token endpoint
// takes a form body only, refuses an unknown client or a wrong secret with 401 invalid_client,
// another grant type with 400 unsupported_grant_type, and any code with invalid_grant (it never
// issues one). While it lives, the four ZARNU_GOOGLE_* settings point at it.
//
// What the tool must never send (a REST request without Content-Type: application/json, a
// client check for an ID without Google's suffix, a bearer token on the token endpoint, form
// fields out of the order of their names, a path Google has not) is noted in Problems(), which
// a test expects to be empty.
//
//   testutil::GoogleFixture g;
//   g.AddToken("ya29.t");
//   g.AddClient("1-abc.apps.googleusercontent.com", "s3cret");
//   ...
//   EXPECT_THAT(g.Problems(), IsEmpty());
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/testutil/http_fixture.h"

namespace zarnu::testutil {

class GoogleFixture {
 public:
  GoogleFixture();
  GoogleFixture(const GoogleFixture&) = delete;
  GoogleFixture& operator=(const GoogleFixture&) = delete;
  // Stops the server and restores the settings.
  ~GoogleFixture();

  // The console's address, as the links show it.
  std::string ConsoleURL() const;

  // An access token the REST APIs accept.
  void AddToken(std::string token);
  // A project that exists already, with no service on.
  void AddProject(std::string id);
  // An OAuth client the token endpoint knows.
  void AddClient(std::string id, std::string secret);

  // Operations started from now on are done after this many polls (0: done in the answer that
  // starts them; -1: never), then fail with error when it is set. Default: one poll, success.
  void ScriptOperations(int polls, std::optional<std::string> error = std::nullopt);
  // Every token request from now on gets this answer, after the problems are noted.
  void AnswerToken(HTTPFixture::Response response);

  // Project IDs, in the order added or created.
  std::vector<std::string> Projects() const;
  // The services on in the project, in the order they were turned on.
  std::vector<std::string> Services(const std::string& project) const;
  // The form fields of every token request, as received.
  std::vector<HTTPFixture::Fields> TokenRequests() const;
  // GETs of operations so far.
  int Polls() const;

  // Requests the tool must not send, one line each (never showing a token or secret).
  std::vector<std::string> Problems() const;

  HTTPFixture& server() { return server_; }
  std::vector<HTTPFixture::Request> Requests() const { return server_.Requests(); }

  struct State;

 private:
  HTTPFixture server_;
  std::unique_ptr<State> state_;
  std::map<std::string, std::optional<std::string>> saved_;
};

// What the fake Google Cloud command-line tool does for "gcloud auth print-access-token".
enum class Gcloud {
  SignedIn,  // prints the token on standard output (with blanks around it) and a notice on
             // standard error
  Fails,     // prints an error on standard error and exits 1
  Silent,    // prints nothing and exits 0
};
// Writes the fake as dir/gcloud (a /bin/sh script that needs no other program), for a PATH of
// the test's own. Any other gcloud command exits 2.
void WriteFakeGcloud(const std::filesystem::path& dir, Gcloud behaviour,
                     const std::string& token = "");

}  // namespace zarnu::testutil
