// zarnu undo: undoes the last upgrade.
#include "cmd/zarnu/shared/commands.h"
#include "cmd/zarnu/shared/mode_check.h"
#include "cmd/zarnu/shared/upgrade_run.h"

namespace zarnu::cmd {

namespace {

Result<void> runUndo(cli::Invocation& inv) {
  return runInProcess(inv.ctx, [](const Context&, updater::Manager& m) { return m.Rollback(""); });
}

}  // namespace

cli::Command newUndoCommand() {
  cli::Command cmd("undo",
                   "Undo the last upgrade: the previous release with its database snapshot");
  modes(cmd, {"server"});
  needsRoot(cmd);
  cmd.args = cli::NoArgs();
  cmd.run = runUndo;
  return cmd;
}

}  // namespace zarnu::cmd
