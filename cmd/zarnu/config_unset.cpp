// zarnu config unset: removes environment variables.
#include "cmd/zarnu/commands.h"
#include "cmd/zarnu/shapes.h"

namespace zarnu::cmd {

namespace {

Result<void> runConfigUnset(cli::Invocation& inv) { return notBuilt(inv); }

}  // namespace

cli::Command newConfigUnsetCommand() {
  cli::Command cmd("unset KEY…",
                   "Remove variables; dashboard settings among them return to their defaults");
  cmd.args = cli::MinimumNArgs(1);
  cmd.run = runConfigUnset;
  return cmd;
}

}  // namespace zarnu::cmd
