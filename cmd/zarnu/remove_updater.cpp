// zarnu remove updater: removes the updater component.
#include "cmd/zarnu/commands.h"
#include "cmd/zarnu/shapes.h"

namespace zarnu::cmd {

namespace {

Result<void> runRemoveUpdater(cli::Invocation& inv) { return notBuilt(inv); }

}  // namespace

cli::Command newRemoveUpdaterCommand() {
  cli::Command cmd("updater", "Remove the updater");
  cmd.args = cli::NoArgs();
  cmd.run = runRemoveUpdater;
  return cmd;
}

}  // namespace zarnu::cmd
