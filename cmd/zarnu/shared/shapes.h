// Shapes that several commands of the tree take: a group of sub-commands, and a command whose
// body a later version builds.
#pragma once

#include "internal/base/result.h"
#include "internal/cli/cli.h"

namespace zarnu::cmd {

// A strict group takes no positional arguments; run bare it prints its help and succeeds, and a
// word that names no sub-command fails with the unknown-command error.
void strictGroup(cli::Command& cmd);

// The body of a command that a later version builds: "<command path> is not built in this
// version".
Result<void> notBuilt(cli::Invocation& inv);

}  // namespace zarnu::cmd
