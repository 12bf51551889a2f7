// zarnu add worker: adds the worker component, or changes it.
#include "cmd/zarnu/commands.h"

namespace zarnu::cmd {

namespace {

Result<void> runAddWorker(cli::Invocation& inv) { return notBuilt(inv); }

}  // namespace

cli::Command newAddWorkerCommand() {
  cli::Command cmd("worker", "Run background work in worker containers, or change how many");
  cmd.args = cli::NoArgs();
  cmd.run = runAddWorker;
  return cmd;
}

}  // namespace zarnu::cmd
