// zarnu remove worker: removes the worker component.
#include "cmd/zarnu/commands.h"

namespace zarnu::cmd {

namespace {

Result<void> runRemoveWorker(cli::Invocation& inv) { return notBuilt(inv); }

}  // namespace

cli::Command newRemoveWorkerCommand() {
  cli::Command cmd("worker", "Remove the worker containers");
  cmd.args = cli::NoArgs();
  cmd.run = runRemoveWorker;
  return cmd;
}

}  // namespace zarnu::cmd
