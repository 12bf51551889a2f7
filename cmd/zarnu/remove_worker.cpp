// zarnu remove worker: removes the worker component.
#include <memory>

#include "cmd/zarnu/shared/change.h"
#include "cmd/zarnu/shared/commands.h"

namespace zarnu::cmd {

namespace {

// Hands the "worker" component to removeComponent with default Options. Unlike the other component
// removals, it offers no --purge, so yes is the one flag to carry.
struct removeWorkerFlags {
  bool yes = false;
};

Result<void> runRemoveWorker(cli::Invocation& inv, const removeWorkerFlags& flags) {
  components::Options options;
  return removeComponent(inv.ctx, "worker", flags.yes, options);
}

}  // namespace

cli::Command newRemoveWorkerCommand() {
  // Kept alive by the lambda, because parsing fills it after this function returns.
  auto flags = std::make_shared<removeWorkerFlags>();
  cli::Command cmd("worker", "Remove the worker containers");
  cmd.args = cli::NoArgs();
  cmd.Flags().Bool(&flags->yes, "yes", false, "go ahead without asking");
  cmd.run = [flags](cli::Invocation& inv) { return runRemoveWorker(inv, *flags); };
  return cmd;
}

}  // namespace zarnu::cmd
