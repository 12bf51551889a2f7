// zarnu export recipients remove: removes an export recipient.
#include "cmd/zarnu/commands.h"
#include "cmd/zarnu/shapes.h"

namespace zarnu::cmd {

namespace {

Result<void> runExportRecipientsRemove(cli::Invocation& inv) { return notBuilt(inv); }

}  // namespace

cli::Command newExportRecipientsRemoveCommand() {
  cli::Command cmd("remove FINGERPRINT", "Stop encrypting new exports to a key");
  cmd.args = cli::ExactArgs(1);
  cmd.run = runExportRecipientsRemove;
  return cmd;
}

}  // namespace zarnu::cmd
