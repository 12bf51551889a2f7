// zarnu domain remove: stops serving the domain.
#include <memory>

#include "cmd/zarnu/shared/change.h"
#include "cmd/zarnu/shared/commands.h"
#include "cmd/zarnu/shared/passkeys.h"
#include "internal/components/components.h"
#include "internal/ui/ui.h"

namespace zarnu::cmd {

namespace {

// Looks up the caddy component and runs its Remove inside change. A failed lookup or a failed
// change returns early, so the closing line and the passkey warning appear only after a removal
// that went through.
struct domainRemoveFlags {
  bool yes = false;
};

Result<void> runDomainRemove(cli::Invocation& inv, const domainRemoveFlags& flags) {
  auto caddy = components::Get("caddy");
  if (!caddy) return caddy.error();
  const components::Options options;
  auto changed =
      change(inv.ctx, flags.yes, nullptr, [&](components::Install& install) -> Result<void> {
        return (*caddy)->Remove(inv.ctx, install, options);
      });
  if (!changed) return changed.error();
  ui::Done("Zarnu is reachable on 127.0.0.1 only");
  warnPasskeys();
  return Ok();
}

}  // namespace

cli::Command newDomainRemoveCommand() {
  // The run lambda outlives this function and the flag is written through a raw pointer to yes;
  // the copy of the shared_ptr held by the lambda keeps that bool alive for both.
  auto flags = std::make_shared<domainRemoveFlags>();
  cli::Command cmd("remove", "Stop serving the domain; Zarnu stays reachable on 127.0.0.1");
  cmd.args = cli::NoArgs();
  cmd.Flags().Bool(&flags->yes, "yes", false, "go ahead without asking");
  cmd.run = [flags](cli::Invocation& inv) { return runDomainRemove(inv, *flags); };
  return cmd;
}

}  // namespace zarnu::cmd
