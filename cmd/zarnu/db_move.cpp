// zarnu db move: moves the server's databases to two empty libSQL databases.
#include "cmd/zarnu/commands.h"
#include "cmd/zarnu/mode_check.h"
#include "cmd/zarnu/shapes.h"

namespace zarnu::cmd {

namespace {

Result<void> runDBMove(cli::Invocation& inv) { return notBuilt(inv); }

}  // namespace

cli::Command newDBMoveCommand() {
  cli::Command cmd("move",
                   "Move this server's databases to two empty libSQL databases and run on them");
  modes(cmd, {"server"});
  needsRoot(cmd);
  cmd.args = cli::NoArgs();
  cmd.run = runDBMove;
  return cmd;
}

}  // namespace zarnu::cmd
