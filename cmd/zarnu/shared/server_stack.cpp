// The stack and the runner of an install folder.
#include "cmd/zarnu/shared/server_stack.h"

#include "cmd/zarnu/shared/install_stack.h"
#include "cmd/zarnu/shared/repair.h"
#include "internal/ui/ui.h"

namespace zarnu::cmd {

// Opens an install's stack and builds a runner on it, with one hook that reports a wait for the
// lock and one that repairs under it.
Result<ServerStack> serverStack(const std::filesystem::path& dir) {
  auto st = installStack(dir);
  if (!st) return st.error();
  components::Runner runner{(*st)->InstallDir, *st, lockWaiting};
  // Holds its own copy of the folder, since st is gone once this function returns.
  runner.Repair = [dir = (*st)->InstallDir](const Context&, state::Lock& lock) {
    return repairCutOff(dir, lock);
  };
  return ServerStack{*st, std::move(runner)};
}

void lockWaiting(std::string_view holder) {
  ui::Faint("  waiting for another zarnu command to finish: {}", holder);
}

}  // namespace zarnu::cmd
