// zarnu version: prints the tool's version and the images it pins.
#include "cmd/zarnu/commands.h"
#include "cmd/zarnu/mode_check.h"
#include "cmd/zarnu/shapes.h"

namespace zarnu::cmd {

namespace {

Result<void> runVersion(cli::Invocation& inv) { return notBuilt(inv); }

}  // namespace

cli::Command newVersionCommand() {
  cli::Command cmd("version", "Print the CLI version and the images it pins");
  modes(cmd, {"server", "remote"});
  cmd.args = cli::NoArgs();
  cmd.run = runVersion;
  return cmd;
}

}  // namespace zarnu::cmd
