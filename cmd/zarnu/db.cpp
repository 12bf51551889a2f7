// zarnu db: the group of database commands.
#include "cmd/zarnu/shared/commands.h"
#include "cmd/zarnu/shared/mode_check.h"

namespace zarnu::cmd {

cli::Command newDBCommand() {
  cli::Command cmd(
      "db", "Export the databases to an encrypted archive, or load one into empty databases");
  modes(cmd, {"server", "remote"});
  cmd.Add(newDBExportCommand());
  cmd.Add(newDBLoadCommand());
  cmd.Add(newDBMoveCommand());
  return cmd;
}

}  // namespace zarnu::cmd
