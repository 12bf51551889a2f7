// zarnu sqld-auth: prints a fresh sqld key and its token.
#include "cmd/zarnu/commands.h"
#include "cmd/zarnu/mode_check.h"
#include "cmd/zarnu/shapes.h"

namespace zarnu::cmd {

namespace {

Result<void> runSqldAuth(cli::Invocation& inv) { return notBuilt(inv); }

}  // namespace

cli::Command newSqldAuthCommand() {
  cli::Command cmd("sqld-auth", "Print a new sqld JWT key and the token that goes with it");
  modes(cmd, {"server", "remote"});
  cmd.args = cli::NoArgs();
  cmd.run = runSqldAuth;
  return cmd;
}

}  // namespace zarnu::cmd
