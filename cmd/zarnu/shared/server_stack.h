// The stack and the runner of an install folder, as the commands that change the install open
// them (the change driver, apply, db move, setup, the server export).
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "internal/base/result.h"
#include "internal/components/install.h"
#include "internal/stack/stack.h"

namespace zarnu::cmd {

// The stack and the runner of one install folder.
struct ServerStack {
  std::shared_ptr<stack::Stack> Stack;
  components::Runner Runner;
};

// The stack of the install in dir (installStack) and a runner for the same folder, which tells
// of a long wait for the install lock (lockWaiting) and repairs a cut-off upgrade or undo under
// it first (repairCutOff). The client's error is returned unchanged.
Result<ServerStack> serverStack(const std::filesystem::path& dir = {});

// What a command prints when it has waited longer than a second for the install lock: the faint
// line "  waiting for another zarnu command to finish: <holder>".
void lockWaiting(std::string_view holder);

}  // namespace zarnu::cmd
