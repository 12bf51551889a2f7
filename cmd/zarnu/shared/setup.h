// What `setup` is made of: the flags and answers of one run, the checks of its answers, the
// release it pins, the install it prepares for the first run, and its questions and the gateway
// follow-up once the install runs.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/zarnu/shared/helpers.h"
#include "cmd/zarnu/shared/identity.h"
#include "cmd/zarnu/shared/restore.h"
#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/components/fwd.h"
#include "internal/envfile/envfile.h"
#include "internal/stack/fwd.h"
#include "internal/state/state.h"
#include "internal/updater/meta.h"

namespace zarnu::cmd {

// The flags and the answers of one setup run.
struct setupFlags {
  std::string dir;                // --dir, as typed
  std::string domain;             // --domain, the export or the form; empty for none
  std::string ownerEmail;         // --owner-email, the export or the form
  std::string databaseURL;        // --database-url or the form
  std::string databaseToken;      // --database-token or the form
  std::vector<std::string> with;  // --with or the form: server components besides sqld and caddy
  std::string version;            // --version; empty for the newest compatible release
  int appPort = 3000;             // --app-port
  std::vector<std::string> env;   // --env
  std::string envFile;            // --env-file
  bool yes = false;               // --yes
  bool databaseRemote = false;    // use databaseURL instead of sqld on the server
  std::vector<std::string> gateways;    // gateway kinds to set up once the app runs
  bool googleNow = false;               // connect Google sign-in once the app runs
  std::vector<std::string> recipients;  // --recipient or the form: public key files
  std::string fromExport;               // --from-export
  identityFlags identity;               // --identity, --passphrase
};

// The host name that setup's help and messages give as an example.
inline constexpr std::string_view kExampleHost = "mail.example.com";

// The components --with accepts, in the order they are added.
inline constexpr std::string_view kSetupWith[] = {"updater", "worker", "objstore"};

// The text trimmed must be one e-mail address and nothing else (no display name, no angle
// brackets); otherwise "enter an email address such as you@example.com".
Result<void> validEmail(std::string_view text);
// "turso" for a libsql:// URL, "sqld" for http(s):// and ws(s)://, else empty (case-sensitive).
std::string driverFor(std::string_view url);
// A URL that driverFor knows; otherwise "enter a libsql://, http(s):// or ws(s):// URL".
Result<void> requiredDatabaseURL(std::string_view text);
// A folder that does not exist or holds no entry (hidden ones count); otherwise
// "<path> is not empty; setup installs only into an empty folder". A folder that cannot be
// listed fails with the listing's error.
Result<void> emptyDir(const std::filesystem::path& path);

// The release to install: the newest compatible one for an empty version, else that version
// (one leading "v" dropped) when the release site publishes it ("<version> is not a published
// release with a <metadata address>") and this tool may install it ("<version> needs Zarnu CLI
// <min> or later; run sudo zarnu self-update, then setup again"). Errors of the release source
// are returned unchanged.
Result<updater::Meta> pinRelease(const Context& ctx, std::string_view version);

// --dir made the install folder: cleaned lexically, without a trailing separator. Not absolute:
// "--dir <as typed> is not an absolute path".
Result<std::filesystem::path> installFolder(std::string_view dir);

// The extra .env pairs of --env, then --env-file ("<path>: <cause>" for a malformed line): a key
// keeps the place of its first appearance, the file's value wins.
Result<EnvPairs> extraPairs(const setupFlags& flags);

// The missing or wrong answers, in the order setup names them: "setup needs <needs joined by
// "; ">", or nothing when every answer holds. mastraURL is the agent memory database's URL.
Result<void> setupNeeds(const setupFlags& flags, std::string_view mastraURL);

// The state record of the new install: the app port, the recipients' PEM texts and the release's
// images.
state::State setupState(const setupFlags& flags, std::string_view version,
                        const std::vector<std::string>& recipientPEMs);

// What the first run gets beside the flags: the extra pairs, the agent memory database and the
// opened export (none without one).
struct setupInputs {
  EnvPairs extra;
  std::string mastraURL;
  std::string mastraToken;
  fromExport* ex = nullptr;
};

// The new install in folder, prepared for its first run: the export's settings, the owner, the
// address, the four secrets where missing, the databases, the components, the extra pairs last,
// and no forced keys. Errors of the components are returned unchanged.
Result<std::unique_ptr<components::Install>> setupInstall(const Context& ctx,
                                                          const std::filesystem::path& folder,
                                                          const setupFlags& flags,
                                                          const setupInputs& inputs,
                                                          state::State st);

// The name of the work that setup records for a first run that did not finish: apply prints
// setup's closing lines once it has finished that run (printSetupFinished). Its texts are the
// commands still to run (setupFollowUps).
inline constexpr std::string_view kSetupWork = "setup";

// The commands that set up what the questions chose for once the install runs, in the order
// setup would: "sudo zarnu add <kind> --domain …" for each gateway (SES also with its region and
// database), then "sudo zarnu connect google".
std::vector<std::string> setupFollowUps(const setupFlags& flags);

// How to reach an install restored from no export, once it runs: with a domain, "Open
// <url>/setup once DNS for <domain> points at this server."; without one, the tunnel to the
// app port and "or give it a domain with sudo zarnu domain set …"; then "Setup code: <code>".
// url is .env's BETTER_AUTH_URL.
void printReach(std::string_view domain, int appPort, const envfile::File& env);

// The warning to back up ZARNU_ENCRYPTION_KEY from the install's .env.
void warnKeyBackup(const std::filesystem::path& folder);

// What apply prints once it has finished setup's first run: "✓ Zarnu is running", a blank line,
// printReach, the key-backup warning and "then: <command>" for each follow-up.
void printSetupFinished(const std::filesystem::path& folder, const state::State& st,
                        const envfile::File& env, const std::vector<std::string>& followUps);

// After a change that succeeded: when it finished setup's first run (its Finished holds setup's
// work), what setup would have printed at its end (printSetupFinished).
void printFinishedSetup(const components::Changed& changed);

// A line for work that apply will finish: what components::Describe says, and for setup's own
// "finish setup: how to reach Zarnu and its setup code".
std::string describePending(const components::Work& work);

// The engine's objects of another install, for any managed container or any of the stack's
// eight volumes. On the server of an install: "this server already holds a Zarnu install (<the
// findings>)"; elsewhere, where no install folder records them, the same with the commands that
// remove them: "…; if that install is gone, remove what it left with sudo docker rm -f <the
// containers> and sudo docker volume rm <the volumes> (this deletes its data), then run setup
// again".
Result<void> noInstallOnEngine(const Context& ctx, const stack::Stack& st);

// What a setup cut off in the folder that the marker names has left, as the refusal of a command
// that meets it names it: with the state file written, "the setup of <dir> was cut off before it
// finished: run sudo zarnu apply to finish it"; before, "the setup of <dir> was cut off before it
// recorded the install: remove what it left with sudo rm -rf <dir>, then run setup again"; the
// error of a pending-work file that does not read as it is. Nothing when the marker names no
// folder or the folder holds no setup work.
std::optional<std::string> cutOffSetup();

// What a command that needs the server meets when the folder that the marker names is gone:
// "the install folder <dir> is gone, but its install left <the findings>: remove them with sudo
// docker rm -f <the containers> and sudo docker volume rm <the volumes> (this deletes its data),
// then run sudo zarnu setup to install again"; "the install folder <dir> is gone: run sudo zarnu
// setup to install again" when it left nothing; "…, and what it left in Docker is not known:
// <the engine's error>" when the engine does not say. Nothing when the marker names no folder or
// the folder is there.
std::optional<std::string> goneInstall(const Context& ctx);

// The questions of setup, in one form, starting from flags and the three texts: domain and owner,
// the database, the remote databases (only when asked for), the components, an export key
// (only without --recipient) and Google sign-in. The answers go back into flags and the texts;
// the chosen components are split into flags.with and flags.gateways in option order. The form's
// error is returned unchanged and then nothing is set beyond the answered fields.
Result<void> setupForm(const Context& ctx, setupFlags& flags, std::string& mastraURL,
                       std::string& mastraToken, std::string& exportKey);

// Sets up one gateway kind on the install currentMode names: asks its mail domain (and for SES
// the region and database), then adds it through the change driver. Errors come back unchanged.
Result<void> setupGateway(const Context& ctx, std::string_view kind);

}  // namespace zarnu::cmd
