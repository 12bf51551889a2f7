// zarnu add worker: adds the worker component, or changes how many containers it runs.
#include <memory>

#include "cmd/zarnu/shared/change.h"
#include "cmd/zarnu/shared/commands.h"

namespace zarnu::cmd {

namespace {

// The default of 1 replica matches the one given to the --replicas flag below; keep the two in
// step.
struct addWorkerFlags {
  bool yes = false;
  int replicas = 1;
};

// Replicas is set on each run: --replicas 3 passes 3, and leaving the flag out passes 1 rather
// than no choice.
Result<void> runAddWorker(cli::Invocation& inv, const addWorkerFlags& flags) {
  components::Options options;
  options.Replicas = flags.replicas;
  return addComponent(inv.ctx, "worker", flags.yes, options);
}

}  // namespace

cli::Command newAddWorkerCommand() {
  // Owned jointly with the run callback, which reads the fields after parsing has filled them in.
  auto flags = std::make_shared<addWorkerFlags>();
  cli::Command cmd("worker", "Run background work in worker containers, or change how many");
  cmd.args = cli::NoArgs();
  cmd.Flags().Int(&flags->replicas, "replicas", 1, "how many worker containers to run");
  cmd.Flags().Bool(&flags->yes, "yes", false, "go ahead without asking");
  cmd.run = [flags](cli::Invocation& inv) { return runAddWorker(inv, *flags); };
  return cmd;
}

}  // namespace zarnu::cmd
