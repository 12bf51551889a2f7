// zarnu db load: loads an export into two empty databases.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "cmd/zarnu/shared/commands.h"
#include "cmd/zarnu/shared/export_report.h"
#include "cmd/zarnu/shared/helpers.h"
#include "cmd/zarnu/shared/identity.h"
#include "internal/base/error.h"
#include "internal/export/load.h"
#include "internal/ui/ui.h"

namespace zarnu::cmd {

namespace {

// Loads an archive into two databases and hands over the environment for the next deployment,
// either as a new file or on the screen. runDBLoad does the checks that need neither key nor
// database first, then reads the identity, then calls export_::Load, which gets both databases at
// once. The environment is shown or written only after Load succeeds, so a failed load leaves no
// file that names half-filled databases. Warnings about a changed address come last.
struct dbLoadFlags {
  identityFlags identity;
  std::string appURL;
  std::string appToken;
  std::string mastraURL;
  std::string mastraToken;
  std::string authURL;
  std::string writeEnv;
};

Result<void> runDBLoad(cli::Invocation& inv, const std::string& archive, const dbLoadFlags& flags) {
  if (flags.appURL.empty() || flags.mastraURL.empty()) {
    return Errorf("pass --database-url and --mastra-url: two empty databases to load into");
  }
  if (!flags.writeEnv.empty()) {
    struct stat st {};
    // lstat does not follow links, so a symbolic link whose target is missing also counts as
    // existing.
    if (::lstat(flags.writeEnv.c_str(), &st) == 0) {
      return Errorf("{} already exists", flags.writeEnv);
    }
    // The file is written only once both databases are loaded, and they are no longer empty
    // then: a folder that cannot take it fails now, not after the load.
    std::filesystem::path folder = std::filesystem::path(flags.writeEnv).parent_path();
    // A bare name such as new.env has an empty parent path, which access would reject.
    if (folder.empty()) folder = ".";
    // Creating a file needs both write and search permission on its folder.
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
      return base::ErrnoError("open", flags.writeEnv, errno);
    }
  }
  // Read after the path checks, so a bad --write-env fails before a passphrase is asked for.
  auto id = flags.identity.read(inv.ctx);
  if (!id) return id.error();
  auto loaded =
      export_::Load(inv.ctx, archive, id->key, id->passphrase, flags.appURL, flags.appToken,
                    flags.mastraURL, flags.mastraToken, flags.authURL, progressLine);
  if (!loaded) return loaded.error();
  ui::Done("Loaded both databases");
  std::string text;
  for (const auto& line : loaded->Env.Lines()) {
    text += line;
    text += '\n';
  }
  if (!flags.writeEnv.empty()) {
    // The file of a deployment elsewhere, in the form its reader gives back byte for byte.
    if (auto r = writeNew(flags.writeEnv, loaded->Env.FileText(), 0600); !r) return r.error();
    ui::Info("Wrote the environment to {}", flags.writeEnv);
  } else {
    // On this branch the lines are printed as they stand, while a file gets the FileText form. The
    // text "A=1\nB=2\n" has 8 characters and the first 7 are passed on.
    ui::Info("The environment to deploy with:");
    // PrintLine gives the final line feed.
    ui::PrintLine(std::string_view(text).substr(0, text.empty() ? 0 : text.size() - 1));
  }
  ui::Info("Run the preflight of Zarnu {} or newer with this environment, then deploy it.",
           loaded->AppVersion);
  if (loaded->AuthURLChanged) {
    ui::Warn(
        "BETTER_AUTH_URL changes from {}, so register the Google, Microsoft and Zoho redirect "
        "URIs again for the new address, and every MCP client must sign in again.",
        loaded->PreviousAuthURL);
    ui::Warn(
        "Passkeys belong to the address users open, so a new address stops every user's "
        "passkeys working: users sign in with their authenticator app or a backup code, add new "
        "passkeys, then remove the old ones.");
  }
  return Ok();
}

}  // namespace

cli::Command newDBLoadCommand() {
  auto flags = std::make_shared<dbLoadFlags>();
  cli::Command cmd(
      "load FILE",
      "Load an export into two empty databases and print the environment to deploy with");
  // Exactly one argument is enforced before the callback runs, which is what makes inv.args[0]
  // below valid.
  cmd.args = cli::ExactArgs(1);
  flags->identity.add(cmd);
  auto& f = cmd.Flags();
  f.String(&flags->appURL, "database-url", "",
           "the empty app database (libsql://, https:// or http://)");
  f.String(&flags->appToken, "database-token", "", "its auth token (required)").Secret();
  f.String(&flags->mastraURL, "mastra-url", "", "the empty Mastra database");
  f.String(&flags->mastraToken, "mastra-token", "", "its auth token (required)").Secret();
  f.String(&flags->authURL, "app-url", "",
           "the new deployment's address, when it differs from the exported BETTER_AUTH_URL");
  f.String(&flags->writeEnv, "write-env", "",
           "write the environment to this file (mode 600) instead of printing it");
  cmd.run = [flags](cli::Invocation& inv) { return runDBLoad(inv, inv.args[0], *flags); };
  return cmd;
}

}  // namespace zarnu::cmd
