// zarnu config unset: removes environment variables.
#include <memory>

#include "cmd/zarnu/shared/commands.h"
#include "cmd/zarnu/shared/config_edit.h"

namespace zarnu::cmd {

namespace {

// The names go in the last argument and the two lists before it stay empty, so the shared edit
// gets removals alone.
Result<void> runConfigUnset(cli::Invocation& inv, const configFlags& flags) {
  return runConfig(inv.ctx, flags, {}, {}, inv.args);
}

}  // namespace

cli::Command newConfigUnsetCommand() {
  auto flags = std::make_shared<configFlags>();
  cli::Command cmd("unset KEY…",
                   "Remove variables; dashboard settings among them return to their defaults");
  cmd.args = cli::MinimumNArgs(1);
  flags->add(cmd);
  // Copying the shared_ptr keeps the flags alive after this function returns, until run reads
  // them.
  cmd.run = [flags](cli::Invocation& inv) { return runConfigUnset(inv, *flags); };
  return cmd;
}

}  // namespace zarnu::cmd
