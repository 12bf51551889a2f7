// The readiness address of the updater daemon.
#include "cmd/zarnu/shared/daemon_ready.h"

#include "internal/state/state.h"

namespace zarnu::cmd {

std::string daemonReadyURL(std::string configured, const state::State& st) {
  if (configured.empty() && st.Components.Updater && st.Components.Updater->Mode == "docker") {
    return "http://app:3000/api/readyz";
  }
  return configured;
}

}  // namespace zarnu::cmd
