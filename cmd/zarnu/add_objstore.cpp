// zarnu add objstore: adds the objstore component, or changes it.
#include "cmd/zarnu/commands.h"
#include "cmd/zarnu/shapes.h"

namespace zarnu::cmd {

namespace {

Result<void> runAddObjstore(cli::Invocation& inv) { return notBuilt(inv); }

}  // namespace

cli::Command newAddObjstoreCommand() {
  cli::Command cmd("objstore", "Run object storage on this server");
  cmd.args = cli::NoArgs();
  cmd.run = runAddObjstore;
  return cmd;
}

}  // namespace zarnu::cmd
