// zarnu db load: loads an export into two empty databases.
#include "cmd/zarnu/commands.h"
#include "cmd/zarnu/shapes.h"

namespace zarnu::cmd {

namespace {

Result<void> runDBLoad(cli::Invocation& inv) { return notBuilt(inv); }

}  // namespace

cli::Command newDBLoadCommand() {
  cli::Command cmd(
      "load FILE",
      "Load an export into two empty databases and print the environment to deploy with");
  cmd.args = cli::ExactArgs(1);
  cmd.run = runDBLoad;
  return cmd;
}

}  // namespace zarnu::cmd
