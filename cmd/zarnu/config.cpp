// zarnu config: the group that changes environment variables.
#include "cmd/zarnu/shared/commands.h"
#include "cmd/zarnu/shared/mode_check.h"

namespace zarnu::cmd {

cli::Command newConfigCommand() {
  cli::Command cmd("config",
                   "Change the server's environment and store dashboard settings from it");
  modes(cmd, {"server", "remote"});
  needsRoot(cmd);
  cmd.Add(newConfigSetCommand());
  cmd.Add(newConfigUnsetCommand());
  return cmd;
}

}  // namespace zarnu::cmd
