// zarnu export recipients add: encrypts this server's exports to one more public key.
#include "cmd/zarnu/shared/commands.h"
#include "cmd/zarnu/shared/identity.h"
#include "cmd/zarnu/shared/mode_check.h"
#include "cmd/zarnu/shared/server_stack.h"
#include "internal/base/file.h"
#include "internal/keys/keys.h"
#include "internal/state/state.h"
#include "internal/ui/ui.h"

namespace zarnu::cmd {

namespace {

Result<void> runExportRecipientsAdd(cli::Invocation& inv) {
  const std::string& path = inv.args[0];
  auto text = base::ReadFile(path);
  if (!text) return text.error();
  auto pub = keys::ParsePublic(*text);
  if (!pub) return Errorf("{}: {}", path, pub.error());
  std::string fingerprint = keys::Fingerprint(pub->Key);
  auto updated = state::Update(
      inv.ctx, currentMode.dir,
      [&](state::State& st) -> Result<void> {
        auto stored = storedRecipients(st);
        if (!stored) return stored.error();
        for (const keys::Public& r : *stored) {
          // By fingerprint: the same key in a file with other line ends or comments is no new
          // recipient.
          if (keys::Fingerprint(r.Key) == fingerprint) {
            return Errorf("{} is already a recipient", fingerprint);
          }
        }
        // The file's text as it was read, so that it stays as the operator handed it out.
        st.ExportRecipients.push_back(*text);
        return Ok();
      },
      lockWaiting);
  if (!updated) return updated.error();
  ui::Done("Exports are encrypted to {}", fingerprint);
  return Ok();
}

}  // namespace

cli::Command newExportRecipientsAddCommand() {
  cli::Command cmd("add FILE", "Encrypt this server's exports to a public key (.pub)");
  cmd.args = cli::ExactArgs(1);
  cmd.run = runExportRecipientsAdd;
  return cmd;
}

}  // namespace zarnu::cmd
