// zarnu connect: the group of sign-in providers.
#include "cmd/zarnu/shared/commands.h"
#include "cmd/zarnu/shared/mode_check.h"

namespace zarnu::cmd {

cli::Command newConnectCommand() {
  cli::Command cmd("connect", "Set up a sign-in provider");
  modes(cmd, {"server", "remote"});
  cmd.Add(newConnectGoogleCommand());
  return cmd;
}

}  // namespace zarnu::cmd
