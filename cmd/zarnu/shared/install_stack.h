// The container stack of an install folder, as the commands that read or restart the server's
// containers open it. The stack's type is only named here (stack/fwd.h): a caller that uses the
// stack includes internal/stack/stack.h, and one that changes the install takes server_stack.h.
#pragma once

#include <filesystem>
#include <memory>

#include "internal/base/result.h"
#include "internal/stack/fwd.h"

namespace zarnu::cmd {

// The stack of the install in dir (currentMode.dir when dir is empty), made absolute where the
// file system allows, over a Docker Engine client configured from the environment, its progress
// lines printed faint and indented by two. The client's error is returned unchanged.
Result<std::shared_ptr<stack::Stack>> installStack(const std::filesystem::path& dir = {});

}  // namespace zarnu::cmd
