// zarnu remove sqld: removes the sqld component.
#include "cmd/zarnu/commands.h"

namespace zarnu::cmd {

namespace {

Result<void> runRemoveSqld(cli::Invocation& inv) { return notBuilt(inv); }

}  // namespace

cli::Command newRemoveSqldCommand() {
  cli::Command cmd("sqld", "Stop running the app's database on this server");
  cmd.args = cli::NoArgs();
  cmd.run = runRemoveSqld;
  return cmd;
}

}  // namespace zarnu::cmd
