// What the domain commands share.
#pragma once

namespace zarnu::cmd {

// Warns that a new address stops every user's passkeys working, and what users do about it.
void warnPasskeys();

}  // namespace zarnu::cmd
