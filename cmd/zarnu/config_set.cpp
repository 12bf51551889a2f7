// zarnu config set: sets environment variables.
#include "cmd/zarnu/commands.h"
#include "cmd/zarnu/shapes.h"

namespace zarnu::cmd {

namespace {

Result<void> runConfigSet(cli::Invocation& inv) { return notBuilt(inv); }

}  // namespace

cli::Command newConfigSetCommand() {
  cli::Command cmd(
      "set KEY=VALUE…",
      "Set variables; dashboard settings among them are stored over the dashboard's values");
  cmd.args = cli::MinimumNArgs(1);
  cmd.run = runConfigSet;
  return cmd;
}

}  // namespace zarnu::cmd
