// zarnu domain set: serves the app on a domain with HTTPS.
#include "cmd/zarnu/commands.h"
#include "cmd/zarnu/shapes.h"

namespace zarnu::cmd {

namespace {

Result<void> runDomainSet(cli::Invocation& inv) { return notBuilt(inv); }

}  // namespace

cli::Command newDomainSetCommand() {
  cli::Command cmd("set HOST", "Serve Zarnu on a domain with HTTPS");
  cmd.args = cli::ExactArgs(1);
  cmd.run = runDomainSet;
  return cmd;
}

}  // namespace zarnu::cmd
