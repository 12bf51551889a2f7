// zarnu add sqld: adds the sqld component, or changes it.
#include "cmd/zarnu/commands.h"

namespace zarnu::cmd {

namespace {

Result<void> runAddSqld(cli::Invocation& inv) { return notBuilt(inv); }

}  // namespace

cli::Command newAddSqldCommand() {
  cli::Command cmd("sqld", "Run the app's database on this server");
  cmd.args = cli::NoArgs();
  cmd.run = runAddSqld;
  return cmd;
}

}  // namespace zarnu::cmd
