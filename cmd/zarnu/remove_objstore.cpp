// zarnu remove objstore: removes the objstore component.
#include <memory>

#include "cmd/zarnu/shared/change.h"
#include "cmd/zarnu/shared/commands.h"

namespace zarnu::cmd {

namespace {

// Carries the parsed flags to removeComponent: --purge travels inside Options, while --yes is
// passed beside it as its own argument. The command itself deletes nothing, and the result of
// removeComponent is returned unchanged.
struct removeObjstoreFlags {
  bool purge = false;
  bool yes = false;
};

Result<void> runRemoveObjstore(cli::Invocation& inv, const removeObjstoreFlags& flags) {
  components::Options options;
  options.Purge = flags.purge;
  return removeComponent(inv.ctx, "objstore", flags.yes, options);
}

}  // namespace

cli::Command newRemoveObjstoreCommand() {
  // On the heap because the command outlives this call and its flags point into the struct.
  auto flags = std::make_shared<removeObjstoreFlags>();
  cli::Command cmd("objstore", "Remove the object storage");
  cmd.args = cli::NoArgs();
  cmd.Flags().Bool(&flags->purge, "purge", false, "also delete the component's data");
  cmd.Flags().Bool(&flags->yes, "yes", false, "go ahead without asking");
  cmd.run = [flags](cli::Invocation& inv) { return runRemoveObjstore(inv, *flags); };
  return cmd;
}

}  // namespace zarnu::cmd
