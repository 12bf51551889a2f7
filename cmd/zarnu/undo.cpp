// zarnu undo: undoes the last upgrade, or finishes an undo that was cut off.
#include "cmd/zarnu/shared/commands.h"
#include "cmd/zarnu/shared/mode_check.h"
#include "cmd/zarnu/shared/status_report.h"
#include "cmd/zarnu/shared/upgrade_run.h"
#include "internal/ui/ui.h"

namespace zarnu::cmd {

namespace {

Result<void> runUndo(cli::Invocation& inv) {
  return runInProcess(
      inv.ctx, [](const Context&, updater::Manager& m) -> Result<updater::v1::Upgrade> {
        // An undo cut off earlier, which the manager's repair has just finished, is this undo.
        if (auto own = m.Own(); own && own->kind() == updater::v1::UPGRADE_KIND_ROLLBACK &&
                                own->state() == updater::v1::UPGRADE_STATE_SUCCEEDED) {
          return *own;
        }
        // Whatever was written since the snapshot goes with it (mail received meanwhile included).
        if (auto u = m.Undoable(); u && u->SnapshotAt) {
          ui::Warn("The database goes back to the snapshot of {}: changes since then are lost.",
                   statusTime(*u->SnapshotAt));
        }
        return m.Rollback("");
      });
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
