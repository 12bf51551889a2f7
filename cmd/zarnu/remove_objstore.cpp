// zarnu remove objstore: removes the objstore component.
#include "cmd/zarnu/commands.h"
#include "cmd/zarnu/shapes.h"

namespace zarnu::cmd {

namespace {

Result<void> runRemoveObjstore(cli::Invocation& inv) { return notBuilt(inv); }

}  // namespace

cli::Command newRemoveObjstoreCommand() {
  cli::Command cmd("objstore", "Remove the object storage");
  cmd.args = cli::NoArgs();
  cmd.run = runRemoveObjstore;
  return cmd;
}

}  // namespace zarnu::cmd
