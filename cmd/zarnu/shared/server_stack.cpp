// The stack and the runner of an install folder.
#include "cmd/zarnu/shared/server_stack.h"

#include "cmd/zarnu/shared/install_stack.h"
#include "internal/ui/ui.h"

namespace zarnu::cmd {

Result<ServerStack> serverStack(const std::filesystem::path& dir) {
  auto st = installStack(dir);
  if (!st) return st.error();
  return ServerStack{*st, components::Runner{(*st)->InstallDir, *st, lockWaiting}};
}

void lockWaiting(std::string_view holder) {
  ui::Faint("  waiting for another zarnu command to finish: {}", holder);
}

}  // namespace zarnu::cmd
