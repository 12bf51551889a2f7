/*
 * Supplies ready-made command behaviour: one function sets a group's argument check and body, the
 * other is a body that always fails.
 */
#include "cmd/zarnu/shared/shapes.h"

#include "internal/base/error.h"

namespace zarnu::cmd {

void strictGroup(cli::Command& cmd) {
  cmd.args = cli::NoArgs();
  cmd.run = [](cli::Invocation& inv) -> Result<void> {
    inv.PrintHelp();
    return Ok();
  };
}

Result<void> notBuilt(cli::Invocation& inv) {
  return Errorf("{} is not built in this version", inv.command.Path());
}

}  // namespace zarnu::cmd
