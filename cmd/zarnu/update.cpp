// zarnu update: upgrades the app to the newest release or a given one.
#include "cmd/zarnu/commands.h"
#include "cmd/zarnu/mode_check.h"
#include "cmd/zarnu/shapes.h"

namespace zarnu::cmd {

namespace {

Result<void> runUpdate(cli::Invocation& inv) { return notBuilt(inv); }

}  // namespace

cli::Command newUpdateCommand() {
  cli::Command cmd("update [VERSION]", "Upgrade to the newest release, or VERSION");
  modes(cmd, {"server"});
  needsRoot(cmd);
  cmd.args = cli::MaximumNArgs(1);
  cmd.run = runUpdate;
  return cmd;
}

}  // namespace zarnu::cmd
