// zarnu export inspect: shows an export's header and checks its files.
#include "cmd/zarnu/commands.h"
#include "cmd/zarnu/shapes.h"

namespace zarnu::cmd {

namespace {

Result<void> runExportInspect(cli::Invocation& inv) { return notBuilt(inv); }

}  // namespace

cli::Command newExportInspectCommand() {
  cli::Command cmd("inspect FILE", "Show an export's header and check its files, without a key");
  cmd.args = cli::ExactArgs(1);
  cmd.run = runExportInspect;
  return cmd;
}

}  // namespace zarnu::cmd
