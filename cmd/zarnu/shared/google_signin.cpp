// Google sign-in for the app, as connect google and setup run it: the app's base URL, the
// project, the guide through the console and the check of the client before it is stored.
#include "cmd/zarnu/shared/google_signin.h"

#include <filesystem>
#include <vector>

#include "cmd/zarnu/shared/mode_check.h"
#include "internal/base/text.h"
#include "internal/components/install.h"
#include "internal/envfile/envfile.h"
#include "internal/google/google.h"
#include "internal/ui/ui.h"

namespace zarnu::cmd {

namespace fs = std::filesystem;

namespace {

// One label for the four note pages; the last page, which holds the input fields, does not use it.
constexpr const char* kNext = "Next";

// Returns an owned string, so a caller can assign the result back to the variable it trimmed.
std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

}  // namespace

// A given --env-file wins over the install's .env, on the server too. The fallback reads
// currentMode, which has to be filled before this call; with mode 0 and no file the function fails
// without reading anything.
Result<std::string> authURL(const googleFlags& flags) {
  fs::path path = flags.config.envFile;
  if (path.empty() && currentMode.mode == 1) path = components::EnvPath(currentMode.dir);
  if (path.empty()) {
    return Errorf(
        "away from the server, pass --env-file FILE: the deployment's environment, with "
        "BETTER_AUTH_URL");
  }
  auto env = envfile::Read(path);
  if (!env) return env.error();
  std::string url(base::TrimRight(env->Value("BETTER_AUTH_URL"), "/"));
  // A value of nothing but slashes has been trimmed to nothing by now and fails like an absent
  // one.
  if (url.empty()) return Errorf("{} sets no BETTER_AUTH_URL", path.string());
  return url;
}

// Takes project by value because the string doubles as the buffer that the input fields write to.
// A gcloud token selects the path that works through the API. Without one, for whatever reason,
// the error is not reported and the operator gets the console links instead.
Result<std::string> googleProject(const Context& ctx, std::string project) {
  auto token = google::GcloudToken(ctx);
  if (token) {
    // Once there is a token, an error ends the call; it does not fall back to the console links.
    auto api = google::NewAPI(*token);
    if (!api) return api.error();
    // Without a terminal the question is skipped and the project stays empty, which leads to the
    // creation below.
    if (project.empty() && ui::Interactive()) {
      std::vector<ui::Group> groups{ui::Group{
          {ui::Input{"Project ID", "gcloud is signed in. Leave this blank to create a new project.",
                     &project}}}};
      if (auto asked = ui::Run(ctx, std::move(groups)); !asked) return asked.error();
    }
    // Trimmed before the test, so an answer of blanks counts as empty and creates a project.
    project = trimmed(project);
    if (project.empty()) {
      project = google::NewProjectID();
      if (auto made = api->CreateProject(ctx, project); !made) return made.error();
      ui::Done("Created the project {}", project);
    }
    // Runs for a given project as well as a new one, and after the creation, because the APIs are
    // turned on inside an existing project.
    if (auto on = api->EnableAPIs(ctx, project); !on) return on.error();
    ui::Done("Turned on the Gmail, Calendar, Drive and People APIs");
    return project;
  }

  // The project may still be unknown here, so these links can be built with an empty ID.
  ui::Info("Create a Google Cloud project, or pick one: {}",
           google::ConsoleURL("projectcreate", trimmed(project)));
  ui::Info("Then turn on these APIs in it: {}", base::Join(google::Services(), ", "));
  for (const auto& service : google::Services()) {
    ui::Info("  {}", google::ConsoleURL("apis/library/" + service, trimmed(project)));
  }
  if (project.empty()) {
    std::vector<ui::Group> groups{
        ui::Group{{ui::Input{.title = "Project ID",
                             .value = &project,
                             .validate = [](const std::string& v) -> Result<void> {
                               // Trims for the test only. The field keeps the text as typed, which
                               // is why the return below trims it again.
                               if (base::TrimSpace(v).empty())
                                 return Errorf("enter the project ID");
                               return Ok();
                             }}}}};
    if (auto asked = ui::Run(ctx, std::move(groups)); !asked) return asked.error();
  }
  return trimmed(project);
}

// clientID and clientSecret go in and out: the last page's fields write through pointers to the
// caller's strings. The values come back as typed, so the caller has to trim them.
Result<void> googleGuide(const Context& ctx, const std::string& project,
                         const std::string& redirectURI, std::string& clientID,
                         std::string& clientSecret) {
  // Ties each page's link to the same project, so the operator does not configure the client in
  // another one.
  auto open = [&](std::string_view path) { return "Open " + google::ConsoleURL(path, project); };
  const std::string audience =
      open("auth/audience") +
      "\n\nWith Google Workspace, choose Internal: only your organisation's members can connect, "
      "and Gmail and Drive scopes may need your Workspace admin's approval.\n\n"
      "Otherwise choose External, then Publish app. People then see Google's \"unverified app\" "
      "screen before they consent, and the project can sign up at most 100 new users over its "
      "lifetime. Leave Testing alone: its tokens expire after 7 days.";
  // Catches a wrong text pasted into the ID field, such as the secret, before Google is asked.
  // Blanks around the ID pass, since the suffix is tested on the trimmed text.
  auto validID = [](const std::string& v) -> Result<void> {
    if (!base::TrimSpace(v).ends_with(google::kClientIDSuffix)) {
      return Errorf("a client ID ends in {}", google::kClientIDSuffix);
    }
    return Ok();
  };
  // One group for each console step, in the order the operator works through them. The ID and
  // secret come last because they exist only once the client of step 4 has been created.
  std::vector<ui::Group> groups{
      ui::Group{{ui::Note{"1. Branding",
                          open("auth/branding") + "\nSet the app name (Zarnu) and a support email.",
                          kNext}}},
      ui::Group{{ui::Note{"2. Audience", audience, kNext}}},
      ui::Group{{ui::Note{
          "3. Data access",
          open("auth/scopes") + "\nAdd these scopes:\n" + base::Join(google::Scopes(), "\n"),
          kNext}}},
      ui::Group{{ui::Note{"4. Client",
                          open("auth/clients/create") +
                              "\nChoose Web application and add this authorised redirect URI:\n" +
                              redirectURI,
                          kNext}}},
      ui::Group{{ui::Input{.title = "Client ID", .value = &clientID, .validate = validID},
                 ui::Input{.title = "Client secret", .value = &clientSecret, .hidden = true}}},
  };
  return ui::Run(ctx, std::move(groups));
}

// The steps run from cheap to lasting: the base URL is read, the client obtained, checked with
// Google and only then handed to runConfig. A return before that last step leaves the stored
// settings as they were.
Result<void> connectGoogle(const Context& ctx, std::string clientID, std::string clientSecret,
                           std::string project, const configFlags& flags) {
  auto base = authURL(googleFlags{.config = flags});
  if (!base) return base.error();
  // The same URI goes into the guide, for the operator to register, and into the check, so both
  // must come from this one value.
  const std::string redirect = google::RedirectURI(*base);
  clientID = trimmed(clientID);
  clientSecret = trimmed(clientSecret);
  // One missing value is enough to start the guide. If only the ID was passed, it appears in its
  // field and the secret remains to be filled in.
  if (clientID.empty() || clientSecret.empty()) {
    if (!ui::Interactive())
      return Errorf("without a terminal, pass --client-id and --client-secret");
    auto id = googleProject(ctx, project);
    if (!id) return id.error();
    if (auto guided = googleGuide(ctx, *id, redirect, clientID, clientSecret); !guided) {
      return guided.error();
    }
    // The fields may have added blanks around pasted text, and the ID's validator lets them
    // through.
    clientID = trimmed(clientID);
    clientSecret = trimmed(clientSecret);
  }
  secrets::Secret secret(clientSecret);
  if (auto checked = google::CheckClient(ctx, clientID, secret, redirect); !checked) {
    return checked.error();
  }
  ui::Done("Google accepts the client");
  // Both values travel in one call, so an ID is not handed over without the secret that belongs to
  // it.
  return runConfig(ctx, flags,
                   {{"GOOGLE_CLIENT_ID", clientID}, {"GOOGLE_CLIENT_SECRET", clientSecret}},
                   {"GOOGLE_CLIENT_ID", "GOOGLE_CLIENT_SECRET"}, {});
}

}  // namespace zarnu::cmd
