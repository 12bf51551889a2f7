// zarnu db export: exports the databases to an encrypted archive.
#include "cmd/zarnu/commands.h"
#include "cmd/zarnu/shapes.h"

namespace zarnu::cmd {

namespace {

Result<void> runDBExport(cli::Invocation& inv) { return notBuilt(inv); }

}  // namespace

cli::Command newDBExportCommand() {
  cli::Command cmd("export",
                   "Export to an encrypted archive: this server, or a deployment in maintenance "
                   "with --env-file");
  cmd.args = cli::NoArgs();
  cmd.run = runDBExport;
  return cmd;
}

}  // namespace zarnu::cmd
