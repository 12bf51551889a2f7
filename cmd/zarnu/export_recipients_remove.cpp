// zarnu export recipients remove: stops encrypting new exports to a key.
#include "cmd/zarnu/shared/commands.h"
#include "cmd/zarnu/shared/mode_check.h"
#include "cmd/zarnu/shared/server_stack.h"
#include "internal/base/text.h"
#include "internal/keys/keys.h"
#include "internal/state/state.h"
#include "internal/ui/ui.h"

namespace zarnu::cmd {

namespace {

Result<void> runExportRecipientsRemove(cli::Invocation& inv) {
  std::string fingerprint = base::ToLower(base::TrimSpace(inv.args[0]));
  auto updated = state::Update(
      inv.ctx, currentMode.dir,
      [&](state::State& st) -> Result<void> {
        std::vector<std::string> kept;
        for (const std::string& text : st.ExportRecipients) {
          // A text that does not parse is kept: removing one key must not lose another.
          auto pub = keys::ParsePublic(text);
          if (!pub || keys::Fingerprint(pub->Key) != fingerprint) kept.push_back(text);
        }
        if (kept.size() == st.ExportRecipients.size()) {
          return Errorf("{} is not a recipient; see sudo zarnu export recipients list",
                        fingerprint);
        }
        st.ExportRecipients = std::move(kept);
        return Ok();
      },
      lockWaiting);
  if (!updated) return updated.error();
  ui::Done("New exports are no longer encrypted to {}; existing archives still open with it",
           fingerprint);
  return Ok();
}

}  // namespace

cli::Command newExportRecipientsRemoveCommand() {
  cli::Command cmd("remove FINGERPRINT", "Stop encrypting new exports to a key");
  cmd.args = cli::ExactArgs(1);
  cmd.run = runExportRecipientsRemove;
  return cmd;
}

}  // namespace zarnu::cmd
