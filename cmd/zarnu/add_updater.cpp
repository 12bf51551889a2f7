// zarnu add updater: adds the updater component, or changes it.
#include "cmd/zarnu/commands.h"
#include "cmd/zarnu/shapes.h"

namespace zarnu::cmd {

namespace {

Result<void> runAddUpdater(cli::Invocation& inv) { return notBuilt(inv); }

}  // namespace

cli::Command newAddUpdaterCommand() {
  cli::Command cmd("updater", "Run the updater, or switch how it runs");
  cmd.args = cli::NoArgs();
  cmd.run = runAddUpdater;
  return cmd;
}

}  // namespace zarnu::cmd
