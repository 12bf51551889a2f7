// zarnu connect google: creates the Google OAuth client and stores its keys.
#include "cmd/zarnu/commands.h"
#include "cmd/zarnu/shapes.h"

namespace zarnu::cmd {

namespace {

Result<void> runConnectGoogle(cli::Invocation& inv) { return notBuilt(inv); }

}  // namespace

cli::Command newConnectGoogleCommand() {
  cli::Command cmd("google", "Create the Google OAuth client and store it");
  cmd.args = cli::NoArgs();
  cmd.run = runConnectGoogle;
  return cmd;
}

}  // namespace zarnu::cmd
