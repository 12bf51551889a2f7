// zarnu export decrypt: decrypts an export.
#include "cmd/zarnu/commands.h"
#include "cmd/zarnu/shapes.h"

namespace zarnu::cmd {

namespace {

Result<void> runExportDecrypt(cli::Invocation& inv) { return notBuilt(inv); }

}  // namespace

cli::Command newExportDecryptCommand() {
  cli::Command cmd("decrypt FILE", "Decrypt an export into plain SQLite files and boot.env");
  cmd.args = cli::ExactArgs(1);
  cmd.run = runExportDecrypt;
  return cmd;
}

}  // namespace zarnu::cmd
