// zarnu updater serve: serves the updater protocol on its socket.
#include "cmd/zarnu/commands.h"
#include "cmd/zarnu/shapes.h"

namespace zarnu::cmd {

namespace {

Result<void> runUpdaterServe(cli::Invocation& inv) { return notBuilt(inv); }

}  // namespace

cli::Command newUpdaterServeCommand() {
  cli::Command cmd("serve", "Serve the updater protocol on its socket");
  cmd.args = cli::NoArgs();
  cmd.run = runUpdaterServe;
  return cmd;
}

}  // namespace zarnu::cmd
