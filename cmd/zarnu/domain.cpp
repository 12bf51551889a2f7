// zarnu domain: the group that puts the app on a domain or takes it off.
#include "cmd/zarnu/shared/commands.h"
#include "cmd/zarnu/shared/mode_check.h"
#include "cmd/zarnu/shared/shapes.h"

namespace zarnu::cmd {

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
