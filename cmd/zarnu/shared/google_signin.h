// Google sign-in for the app: obtains a Google OAuth client, checks it with Google and stores it
// as GOOGLE_CLIENT_ID and GOOGLE_CLIENT_SECRET. Run by `connect google` and at the end of setup.
#pragma once

#include <string>

#include "cmd/zarnu/shared/config_edit.h"
#include "internal/base/context.h"
#include "internal/base/result.h"

namespace zarnu::cmd {

// The flags of `connect google`.
struct googleFlags {
  std::string clientID;
  std::string clientSecret;
  std::string project;
  configFlags config;
};

// Given both client ID and secret: checks them with Google and stores them through runConfig.
// Else, on a terminal only, guides the operator: a Cloud project (created with gcloud when it is
// signed in and none is given) with the four APIs on, then the console's consent-screen and
// client pages, then asks for the new client's ID and secret. Nothing is stored before Google
// accepted the client; the app's base URL is read before anything is asked.
Result<void> connectGoogle(const Context& ctx, std::string clientID, std::string clientSecret,
                           std::string project, const configFlags& flags);

// The app's base URL: the last BETTER_AUTH_URL of --env-file (on the server without it, of the
// install's .env) without trailing "/". Fails away from the server without --env-file, and when
// the file sets none (a missing file sets none).
Result<std::string> authURL(const googleFlags& flags);

// The project to use: with gcloud signed in, the given one or one asked for (blank: a new
// project is created), with the four APIs turned on; without gcloud, the console pages for
// doing it by hand and the project asked for unless given.
Result<std::string> googleProject(const Context& ctx, std::string project);

// The guide through the console's pages of the project, ending with the client's ID and secret
// (the given values start the fields).
Result<void> googleGuide(const Context& ctx, const std::string& project,
                         const std::string& redirectURI, std::string& clientID,
                         std::string& clientSecret);

}  // namespace zarnu::cmd
