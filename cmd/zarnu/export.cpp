// zarnu export: the group of commands that read export archives.
#include "cmd/zarnu/shared/commands.h"
#include "cmd/zarnu/shared/mode_check.h"

namespace zarnu::cmd {

cli::Command newExportCommand() {
  cli::Command cmd("export", "Read export archives");
  modes(cmd, {"server", "remote"});
  cmd.Add(newExportDecryptCommand());
  cmd.Add(newExportInspectCommand());
  cmd.Add(newExportRecipientsCommand());
  return cmd;
}

}  // namespace zarnu::cmd
