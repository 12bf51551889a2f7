// zarnu updater: the hidden group of the updater daemon.
#include "cmd/zarnu/shared/commands.h"

namespace zarnu::cmd {

cli::Command newUpdaterCommand() {
  cli::Command cmd("updater", "The updater daemon");
  cmd.hidden = true;
  cmd.Add(newUpdaterServeCommand());
  return cmd;
}

}  // namespace zarnu::cmd
