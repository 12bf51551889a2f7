// zarnu self-update: replaces this binary with the newest or a given release.
#include "cmd/zarnu/commands.h"
#include "cmd/zarnu/mode_check.h"
#include "cmd/zarnu/shapes.h"

namespace zarnu::cmd {

namespace {

Result<void> runSelfUpdate(cli::Invocation& inv) { return notBuilt(inv); }

}  // namespace

cli::Command newSelfUpdateCommand() {
  cli::Command cmd("self-update [VERSION]",
                   "Replace this binary with the newest Zarnu CLI, or VERSION");
  modes(cmd, {"server", "remote"});
  needsRoot(cmd);
  cmd.args = cli::MaximumNArgs(1);
  cmd.run = runSelfUpdate;
  return cmd;
}

}  // namespace zarnu::cmd
