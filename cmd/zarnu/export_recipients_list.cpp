// zarnu export recipients list: lists the keys this server's exports are encrypted to.
#include "cmd/zarnu/shared/commands.h"
#include "cmd/zarnu/shared/identity.h"
#include "cmd/zarnu/shared/mode_check.h"
#include "internal/keys/keys.h"
#include "internal/state/state.h"
#include "internal/ui/ui.h"

namespace zarnu::cmd {

namespace {

Result<void> runExportRecipientsList(cli::Invocation&) {
  auto st = state::Load(currentMode.dir);
  if (!st) return st.error();
  auto recipients = storedRecipients(*st);
  if (!recipients) return recipients.error();
  if (recipients->empty()) {
    ui::Info(
        "No export recipients. Add one with sudo zarnu export recipients add zarnu-export.pub.");
    return Ok();
  }
  for (const keys::Public& r : *recipients) {
    if (r.KDF) {
      ui::Info("{} (passphrase)", keys::Fingerprint(r.Key));
    } else {
      ui::Info("{}", keys::Fingerprint(r.Key));
    }
  }
  return Ok();
}

}  // namespace

cli::Command newExportRecipientsListCommand() {
  cli::Command cmd("list", "List the export recipients");
  cmd.args = cli::NoArgs();
  cmd.run = runExportRecipientsList;
  return cmd;
}

}  // namespace zarnu::cmd
