// zarnu apply: brings the containers in line with zarnu.json.
#include "cmd/zarnu/commands.h"

namespace zarnu::cmd {

namespace {

Result<void> runApply(cli::Invocation& inv) { return notBuilt(inv); }

}  // namespace

cli::Command newApplyCommand() {
  cli::Command cmd("apply", "Bring the containers in line with zarnu.json");
  modes(cmd, {"server"});
  needsRoot(cmd);
  cmd.args = cli::NoArgs();
  cmd.run = runApply;
  return cmd;
}

}  // namespace zarnu::cmd
