// The warning of the domain commands about passkeys.
#include "cmd/zarnu/shared/passkeys.h"

#include "internal/ui/ui.h"

namespace zarnu::cmd {

void warnPasskeys() {
  ui::Warn(
      "Passkeys belong to the address users open, so a new address stops every user's passkeys "
      "working: users sign in with their authenticator app or a backup code, add new passkeys, "
      "then remove the old ones.");
}

}  // namespace zarnu::cmd
