// The questions of setup and the follow-up that sets up each chosen gateway once Zarnu runs.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "cmd/zarnu/shared/change.h"
#include "cmd/zarnu/shared/setup.h"
#include "internal/components/components.h"
#include "internal/components/gateways.h"
#include "internal/hostname/hostname.h"
#include "internal/ui/ui.h"

namespace zarnu::cmd {

namespace {

// Asks setup's questions in one form and, later, the questions of each chosen gateway. The inputs
// hold pointers into flags, the caller's texts and a few locals, so the form writes most answers
// straight to where they are needed. What needs translating (database, components, Google) goes to
// locals first and is turned into flags only after ui::Run has succeeded. Gateways end up in a
// list of their own, because setupGateway adds them by a change to an install that already runs.
bool inSelection(const std::vector<std::string>& list, std::string_view value) {
  return std::ranges::find(list, value) != list.end();
}

}  // namespace

Result<void> setupForm(const Context& ctx, setupFlags& flags, std::string& mastraURL,
                       std::string& mastraToken, std::string& exportKey) {
  // A database URL that was already given starts the question on "remote", which also brings up
  // the group that asks for the URLs and tokens.
  std::string database = flags.databaseURL.empty() ? "sqld" : "remote";
  // A copy: the form's answer replaces --with only once the form is done.
  std::vector<std::string> selection = flags.with;
  std::string google = "later";

  // The vector shares its name with the namespace. components::IsGateway still works below, since
  // the name before :: is looked up among namespaces, types and templates only.
  std::vector<ui::Option> components;
  for (auto [label, value] : {
           std::pair{"Updater: upgrade from Dashboard \u2192 Updates", "updater"},
           std::pair{"Workers with Redis: run workflows outside the app", "worker"},
           std::pair{"Object storage: a drive on this server", "objstore"},
           std::pair{"Cloudflare Email gateway", "gateway-cloudflare"},
           std::pair{"Resend gateway (needs a domain)", "gateway-resend"},
           std::pair{"Amazon SES gateway", "gateway-ses"},
       }) {
    // Gateways come only from the form: they are set up once Zarnu runs.
    bool preselected = !components::IsGateway(value) && inSelection(selection, value);
    components.push_back({label, value, preselected});
  }

  std::vector<ui::Group> groups;
  groups.push_back({{
      ui::Input{.title = "Domain",
                .description = "The hostname people open, such as mail.example.com. Leave it "
                               "blank to reach Zarnu only through an SSH tunnel for now.",
                .value = &flags.domain,
                .validate = hostname::Valid},
      ui::Input{.title = "Owner email",
                .description = "The instance owner; the setup page accepts only this address.",
                .value = &flags.ownerEmail,
                .validate = validEmail},
  }});
  groups.push_back({{
      ui::Select{.title = "Database",
                 .options = {{"sqld on this server", "sqld"},
                             {"A libSQL database elsewhere (Turso or your own sqld)", "remote"}},
                 .value = &database},
  }});
  // The function at the end hides the group while it returns true. It holds database by reference,
  // so it sees the answer given in the group before; a copy would stay at the starting value.
  groups.push_back(
      {{
           ui::Input{.title = "App database URL",
                     .description = "libsql:// for Turso, http(s):// for sqld",
                     .value = &flags.databaseURL,
                     .validate = requiredDatabaseURL},
           ui::Input{.title = "App database token", .value = &flags.databaseToken, .hidden = true},
           ui::Input{.title = "Agent memory database URL",
                     .description = "A second database the AI agents keep their memory in",
                     .value = &mastraURL,
                     .validate = requiredDatabaseURL},
           ui::Input{.title = "Agent memory database token", .value = &mastraToken, .hidden = true},
       },
       [&database] { return database != "remote"; }});
  groups.push_back({{
      ui::MultiSelect{.title = "Components",
                      .description = "Add or remove any of them later with zarnu add and zarnu "
                                     "remove. Gateways are set up once Zarnu runs.",
                      .options = components,
                      .values = &selection},
  }});
  groups.push_back(
      {{
           ui::Input{.title = "Export key",
                     .description = "A public key (.pub) this server's exports are encrypted "
                                    "to. Make the pair on your own computer with zarnu keygen "
                                    "and copy only the .pub here, or add one later with sudo "
                                    "zarnu export recipients add. Leave it blank to skip.",
                     .value = &exportKey,
                     .validate = validRecipientFile},
       },
       [&flags] { return !flags.recipients.empty(); }});
  groups.push_back({{
      ui::Select{.title = "Google sign-in",
                 .description = "Lets people connect Gmail, Google Calendar, Drive and Contacts.",
                 .options = {{"Later, with zarnu connect google", "later"},
                             {"Now, once Zarnu runs", "now"}},
                 .value = &google},
  }});

  // The form writes through pointers to database, selection and google, so these locals must stay
  // in place until it returns. An error leaves here before with and gateways are cleared, and both
  // keep what they held.
  if (auto r = ui::Run(ctx, std::move(groups)); !r) return r.error();

  flags.with.clear();
  flags.gateways.clear();
  // Walks the options, not the selection, so both lists get the order of the table above. With
  // "gateway-ses" and "updater" chosen, with becomes {updater} and gateways {gateway-ses}. A
  // --with name that is not in the table is dropped.
  for (const auto& option : components) {
    if (!inSelection(selection, option.value)) continue;
    (components::IsGateway(option.value) ? flags.gateways : flags.with).push_back(option.value);
  }
  flags.googleNow = google == "now";
  // The answer decides, not the URL: someone who gave --database-url and then chose sqld keeps the
  // text in databaseURL, but setupInstall goes by this flag and adds sqld.
  flags.databaseRemote = database == "remote";
  return Ok();
}

// Checks the kind, asks, then passes the answers on to addComponent. The inputs point into the
// local options, which therefore has to be declared before the group and outlive the form.
Result<void> setupGateway(const Context& ctx, std::string_view kind) {
  // An unknown kind fails before anything is asked.
  if (auto c = components::Get(kind); !c) return c.error();
  components::Options options;
  ui::Group group{{
      ui::Input{.title = "Mail domain",
                .description = "The domain the addresses are on, such as example.com",
                .value = &options.Domain,
                .validate = hostname::Valid},
  }};
  // The extra fields join the same group before it is moved into ui::Run, so SES is asked in one
  // form with the mail domain.
  if (kind == "gateway-ses") {
    group.fields.push_back(ui::Input{.title = "SES region",
                                     .description = "An SES receiving region, such as eu-west-1",
                                     .value = &options.Region});
    group.fields.push_back(
        ui::Input{.title = "Database URL",
                  .description = "A libSQL database Lambda can reach, such as Turso",
                  .value = &options.DatabaseURL});
    group.fields.push_back(
        ui::Input{.title = "Database token", .value = &options.DatabaseToken, .hidden = true});
  }
  if (auto r = ui::Run(ctx, {std::move(group)}); !r) return r.error();
  return addComponent(ctx, kind, false, options);
}

}  // namespace zarnu::cmd
