// zarnu setup: installs the suite into an empty folder in one guided run.
#include "cmd/zarnu/shared/setup.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "cmd/zarnu/shared/change.h"
#include "cmd/zarnu/shared/commands.h"
#include "cmd/zarnu/shared/google_signin.h"
#include "cmd/zarnu/shared/mode_check.h"
#include "cmd/zarnu/shared/server_stack.h"
#include "internal/base/file.h"
#include "internal/base/text.h"
#include "internal/base/way_back.h"
#include "internal/components/components.h"
#include "internal/components/gateways.h"
#include "internal/docker/docker.h"
#include "internal/envfile/envfile.h"
#include "internal/hostname/hostname.h"
#include "internal/mode/mode.h"
#include "internal/secrets/secrets.h"
#include "internal/ui/ui.h"
#include "internal/updater/images.h"
#include "internal/updater/releases.h"

namespace zarnu::cmd {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDefaultDir = "/opt/zarnu-suite";

// The export's temporary folder goes on every way out of setup, success included.
struct exportGuard {
  std::optional<fromExport>& ex;
  ~exportGuard() {
    if (ex) ex->close();
  }
};

std::string summary(const setupFlags& flags, const fs::path& folder) {
  std::vector<std::string> lines;
  lines.push_back("Install folder: " + folder.native());
  lines.push_back("Owner: " + flags.ownerEmail);
  if (!flags.domain.empty()) {
    lines.push_back("Domain: " + flags.domain + " (Caddy with HTTPS)");
  } else {
    lines.push_back(fmt::format("Domain: none, 127.0.0.1:{} only", flags.appPort));
  }
  if (flags.databaseRemote) {
    lines.push_back("Database: " + flags.databaseURL);
  } else {
    lines.push_back("Database: sqld on this server");
  }
  if (!flags.with.empty()) lines.push_back("Components: " + base::Join(flags.with, ", "));
  return base::Join(lines, "\n");
}

// The refusal when the marker names a folder that holds an install, as the mode check found it.
Result<void> noRecordedInstall() {
  if (currentMode.mode != 1) return Ok();
  return Errorf(
      "this server already holds a Zarnu install (the install in {}); setup makes a new install "
      "only where none is: manage that one with zarnu, or remove it first",
      currentMode.dir);
}

// The whole run of setup, in its order: folder, extra pairs, export, questions, checks,
// confirmation, Docker, release, records, first apply, closing lines, gateways and Google.
Result<void> runSetup(const Context& ctx, setupFlags& flags) {
  // 1. The folder, and no other install recorded on this machine.
  auto folder = installFolder(flags.dir);
  if (!folder) return folder.error();
  if (auto cut = cutOffSetup()) return Error(*cut);
  if (auto r = emptyDir(*folder); !r) return r.error();
  if (auto r = noRecordedInstall(); !r) return r.error();

  // 2-5. Extra pairs, the agent memory database, where the app's database lives.
  auto extra = extraPairs(flags);
  if (!extra) return extra.error();
  auto value = [&](const std::string& key) {
    auto found = extra->values.find(key);
    return found == extra->values.end() ? std::string() : found->second;
  };
  std::string mastraURL = value("MASTRA_DATABASE_URL");
  std::string mastraToken = value("MASTRA_DATABASE_AUTH_TOKEN");
  flags.databaseRemote = !flags.databaseURL.empty();

  // 6. The export, opened next to the install folder.
  std::optional<fromExport> ex;
  exportGuard guard{ex};
  if (!flags.fromExport.empty()) {
    auto opened = openExport(ctx, flags.fromExport, flags.identity, folder->parent_path());
    if (!opened) return opened.error();
    ex.emplace(std::move(*opened));
    ui::Done("Opened the export of Zarnu {} from {}", ex->meta.Header.AppVersion,
             ex->meta.Header.CreatedAt);
    if (flags.ownerEmail.empty()) flags.ownerEmail = ex->boot.Get("ZARNU_OWNER_EMAIL");
    if (flags.domain.empty()) flags.domain = exportDomain(ex->boot.Get("BETTER_AUTH_URL"));
  }

  // 7-8. The questions, on a terminal only, and the recipients.
  const bool ask = ui::Interactive() && !flags.yes;
  if (ask) {
    std::string exportKey;
    if (auto r = setupForm(ctx, flags, mastraURL, mastraToken, exportKey); !r) return r.error();
    if (!exportKey.empty()) flags.recipients.push_back(exportKey);
  }
  auto pems = readRecipientPEMs(flags.recipients);
  if (!pems) return pems.error();

  // 9-10. Every missing or wrong answer at once, then the operator's word.
  if (auto r = setupNeeds(flags, mastraURL); !r) return r.error();
  if (ask) {
    auto yes = ui::Confirm(ctx, "Install Zarnu?", summary(flags, *folder), false);
    if (!yes) return yes.error();
    if (!*yes) return Errorf("setup cancelled");
  }

  // 11-15. Docker, nobody else's install on it, and the release.
  ui::Heading("Installing Zarnu in {}", folder->native());
  if (auto r = docker::Ensure(ctx); !r) return r.error();
  ui::Done("Docker Engine answers");
  auto server = serverStack(*folder);
  if (!server) return server.error();
  if (auto r = noInstallOnEngine(ctx, *server->Stack); !r) return r.error();
  auto release = pinRelease(ctx, flags.version);
  if (!release) return release.error();
  if (ex) {
    if (auto r = ex->checkRelease(release->Version); !r) return r.error();
  }
  ui::Done("Using Zarnu {}", release->Version);

  // 16-28. The records, in memory, and the folder.
  state::State st = setupState(flags, release->Version, *pems);
  if (auto r = base::MakeDirs(*folder, 0700); !r) return r.error();
  setupInputs inputs{*extra, mastraURL, mastraToken, ex ? &*ex : nullptr};
  auto install = setupInstall(ctx, *folder, flags, inputs, std::move(st));
  if (!install) return install.error();
  components::Install& in = **install;
  if (ex) in.AfterSqld.push_back(ex->loader(*server->Stack, in.Env));

  // 29-30. The marker, then the first run. Should it stop part-way, the apply that finishes it
  // prints the closing lines and what is still to do.
  if (auto r = mode::Record(*folder); !r) return r.error();
  const std::vector<std::string> followUps = setupFollowUps(flags);
  if (!ex) in.Pending.push_back({std::string(kSetupWork), followUps});
  auto first = server->Runner.First(ctx, in);
  if (!first) {
    if (ex) return undoFailedRestore(ctx, *server->Stack, *folder, first.error());
    std::string rest;
    for (const auto& command : followUps) rest += "\nthen: " + command;
    return Errorf("{}\nFix the cause, then run sudo zarnu apply{}", first.error(), rest)
        .With(base::WayBack{"run sudo zarnu apply to finish the install"});
  }

  // 31-35. How to reach it.
  for (const auto& notice : in.Notices) ui::Info("{}", notice);
  const std::string url = in.Env.Value("BETTER_AUTH_URL");
  ui::Done("Zarnu is running");
  ui::Info("");
  if (ex) {
    ex->notices(in.Env);
    ui::Info("Sign in at {} with an account from the export.", url);
  } else {
    printReach(flags.domain, flags.appPort, in.Env);
  }
  warnKeyBackup(*folder);

  // 36-38. From here on this is the server of the new install.
  currentMode = CurrentMode{1, folder->native()};
  // The export's decrypted files are no longer needed.
  if (ex) ex->close();
  for (const auto& kind : flags.gateways) {
    ui::Info("");
    ui::Heading("Setting up {}", kind);
    if (auto r = setupGateway(ctx, kind); !r) {
      ui::Warn("{} was not set up: {}. Run sudo zarnu add {} later.", kind, r.error().message(),
               kind);
    }
  }
  if (flags.googleNow) {
    ui::Info("");
    ui::Heading("Connecting Google");
    if (auto r = connectGoogle(ctx, "", "", "", configFlags{}); !r) {
      ui::Warn("Google was not connected: {}. Run sudo zarnu connect google later.",
               r.error().message());
    }
  }
  return Ok();
}

}  // namespace

cli::Command newSetupCommand() {
  auto flags = std::make_shared<setupFlags>();
  cli::Command cmd("setup", "Install Zarnu on this server");
  modes(cmd, {"install"});
  needsRoot(cmd);
  cmd.args = cli::NoArgs();
  auto& f = cmd.Flags();
  f.String(&flags->dir, "dir", std::string(kDefaultDir), "the install folder; it must be empty");
  f.String(&flags->domain, "domain", "",
           fmt::format("the hostname people open, such as {}", kExampleHost));
  f.String(&flags->ownerEmail, "owner-email", "", "the instance owner's email address");
  f.String(&flags->databaseURL, "database-url", "",
           "a libSQL URL to use instead of sqld on this server");
  f.String(&flags->databaseToken, "database-token", "", "the token for --database-url").Secret();
  f.StringList(&flags->with, "with", {"updater"}, "components to add: updater, worker, objstore");
  f.String(&flags->version, "version", "",
           "install this release instead of the newest one this CLI supports");
  f.Int(&flags->appPort, "app-port", 3000, "the port on 127.0.0.1 the app listens on");
  f.Strings(&flags->env, "env", {}, "an extra KEY=VALUE for .env (repeatable)")
      .Secret(cli::SecretPart::Value);
  f.String(&flags->envFile, "env-file", "", "a file of extra KEY=VALUE lines for .env");
  f.Bool(&flags->yes, "yes", false, "skip the questions and use the flags");
  f.Strings(&flags->recipients, "recipient", {},
            "a public key (.pub) this server's exports are encrypted to (repeatable)");
  f.String(&flags->fromExport, "from-export", "", "restore an export archive onto this new server");
  flags->identity.add(cmd);
  cmd.run = [flags](cli::Invocation& inv) {
    // The answers of one run start from the flags alone.
    setupFlags run = *flags;
    return runSetup(inv.ctx, run);
  };
  return cmd;
}

}  // namespace zarnu::cmd
