// zarnu export recipients list: lists the export recipients.
#include "cmd/zarnu/commands.h"
#include "cmd/zarnu/shapes.h"

namespace zarnu::cmd {

namespace {

Result<void> runExportRecipientsList(cli::Invocation& inv) { return notBuilt(inv); }

}  // namespace

cli::Command newExportRecipientsListCommand() {
  cli::Command cmd("list", "List the export recipients");
  cmd.args = cli::NoArgs();
  cmd.run = runExportRecipientsList;
  return cmd;
}

}  // namespace zarnu::cmd
