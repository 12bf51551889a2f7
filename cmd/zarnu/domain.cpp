// zarnu domain: the group that puts the app on a domain or takes it off.
#include "cmd/zarnu/shared/commands.h"
#include "cmd/zarnu/shared/mode_check.h"
#include "cmd/zarnu/shared/passkeys.h"
#include "cmd/zarnu/shared/shapes.h"
#include "internal/ui/ui.h"

namespace zarnu::cmd {

void warnPasskeys() {
  ui::Warn(
      "Passkeys belong to the address users open, so a new address stops every user's passkeys "
      "working: users sign in with their authenticator app or a backup code, add new passkeys, "
      "then remove the old ones.");
}

cli::Command newDomainCommand() {
  cli::Command cmd("domain", "Serve Zarnu on a domain with HTTPS, or stop serving it");
  modes(cmd, {"server"});
  needsRoot(cmd);
  strictGroup(cmd);
  cmd.Add(newDomainSetCommand());
  cmd.Add(newDomainRemoveCommand());
  return cmd;
}

}  // namespace zarnu::cmd
