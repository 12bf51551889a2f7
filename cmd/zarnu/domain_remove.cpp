// zarnu domain remove: stops serving the domain.
#include "cmd/zarnu/commands.h"
#include "cmd/zarnu/shapes.h"

namespace zarnu::cmd {

namespace {

Result<void> runDomainRemove(cli::Invocation& inv) { return notBuilt(inv); }

}  // namespace

cli::Command newDomainRemoveCommand() {
  cli::Command cmd("remove", "Stop serving the domain; Zarnu stays reachable on 127.0.0.1");
  cmd.args = cli::NoArgs();
  cmd.run = runDomainRemove;
  return cmd;
}

}  // namespace zarnu::cmd
