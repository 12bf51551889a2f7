// zarnu export recipients: the group of export recipient commands.
#include "cmd/zarnu/shared/commands.h"
#include "cmd/zarnu/shared/mode_check.h"

namespace zarnu::cmd {

cli::Command newExportRecipientsCommand() {
  cli::Command cmd("recipients", "Manage the public keys this server's exports are encrypted to");
  modes(cmd, {"server"});
  needsRoot(cmd);
  cmd.Add(newExportRecipientsAddCommand());
  cmd.Add(newExportRecipientsListCommand());
  cmd.Add(newExportRecipientsRemoveCommand());
  return cmd;
}

}  // namespace zarnu::cmd
