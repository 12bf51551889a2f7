// zarnu remove updater: removes the updater component.
#include <memory>

#include "cmd/zarnu/shared/change.h"
#include "cmd/zarnu/shared/commands.h"

namespace zarnu::cmd {

namespace {

// Passes the command's flags on to removeComponent for "updater" and returns its result as is.
// Options carries purge; yes goes separately because it concerns the question to the user, not the
// component.
struct removeUpdaterFlags {
  bool purge = false;
  bool yes = false;
};

Result<void> runRemoveUpdater(cli::Invocation& inv, const removeUpdaterFlags& flags) {
  components::Options options;
  options.Purge = flags.purge;
  return removeComponent(inv.ctx, "updater", flags.yes, options);
}

}  // namespace

cli::Command newRemoveUpdaterCommand() {
  // Shared ownership keeps the addresses given to Flags() valid until the command runs.
  auto flags = std::make_shared<removeUpdaterFlags>();
  cli::Command cmd("updater", "Remove the updater");
  cmd.args = cli::NoArgs();
  cmd.Flags().Bool(&flags->purge, "purge", false, "also delete the component's data");
  cmd.Flags().Bool(&flags->yes, "yes", false, "go ahead without asking");
  cmd.run = [flags](cli::Invocation& inv) { return runRemoveUpdater(inv, *flags); };
  return cmd;
}

}  // namespace zarnu::cmd
