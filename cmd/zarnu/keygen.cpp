// zarnu keygen: makes a key pair for encrypting exports.
#include "cmd/zarnu/commands.h"
#include "cmd/zarnu/mode_check.h"
#include "cmd/zarnu/shapes.h"

namespace zarnu::cmd {

namespace {

Result<void> runKeygen(cli::Invocation& inv) { return notBuilt(inv); }

}  // namespace

cli::Command newKeygenCommand() {
  cli::Command cmd("keygen", "Make a key pair for encrypting exports");
  modes(cmd, {"server", "remote"});
  cmd.args = cli::NoArgs();
  cmd.run = runKeygen;
  return cmd;
}

}  // namespace zarnu::cmd
