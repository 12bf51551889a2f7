// zarnu setup: installs the suite into an empty folder in one guided run.
#include "cmd/zarnu/commands.h"
#include "cmd/zarnu/mode_check.h"
#include "cmd/zarnu/shapes.h"

namespace zarnu::cmd {

namespace {

Result<void> runSetup(cli::Invocation& inv) { return notBuilt(inv); }

}  // namespace

cli::Command newSetupCommand() {
  cli::Command cmd("setup", "Install Zarnu on this server");
  modes(cmd, {"install"});
  needsRoot(cmd);
  cmd.args = cli::NoArgs();
  cmd.run = runSetup;
  return cmd;
}

}  // namespace zarnu::cmd
