// zarnu export recipients add: adds an export recipient.
#include "cmd/zarnu/commands.h"
#include "cmd/zarnu/shapes.h"

namespace zarnu::cmd {

namespace {

Result<void> runExportRecipientsAdd(cli::Invocation& inv) { return notBuilt(inv); }

}  // namespace

cli::Command newExportRecipientsAddCommand() {
  cli::Command cmd("add FILE", "Encrypt this server's exports to a public key (.pub)");
  cmd.args = cli::ExactArgs(1);
  cmd.run = runExportRecipientsAdd;
  return cmd;
}

}  // namespace zarnu::cmd
