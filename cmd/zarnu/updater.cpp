// zarnu updater: the hidden group of the updater daemon.
#include "cmd/zarnu/shared/commands.h"

namespace zarnu::cmd {

cli::Command newUpdaterCommand() {
  cli::Command cmd("updater", "The updater daemon");
  cmd.hidden = true;
  // The daemon handles SIGINT and SIGTERM itself, from its start.
  cmd.annotations["signals"] = "own";
  cmd.Add(newUpdaterServeCommand());
  return cmd;
}

}  // namespace zarnu::cmd
