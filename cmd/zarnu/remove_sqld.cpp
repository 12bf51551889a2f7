// zarnu remove sqld: removes the sqld component.
#include <memory>

#include "cmd/zarnu/shared/change.h"
#include "cmd/zarnu/shared/commands.h"

namespace zarnu::cmd {

namespace {

// Feeds two flags into removeComponent for "sqld": purge by way of Options, yes as a separate
// argument. Both default to false, so a plain call neither asks for data deletion nor skips the
// question.
struct removeSqldFlags {
  bool purge = false;
  bool yes = false;
};

Result<void> runRemoveSqld(cli::Invocation& inv, const removeSqldFlags& flags) {
  components::Options options;
  options.Purge = flags.purge;
  return removeComponent(inv.ctx, "sqld", flags.yes, options);
}

}  // namespace

cli::Command newRemoveSqldCommand() {
  // Must outlive this function, as parsing writes into it later; the lambda shares ownership.
  auto flags = std::make_shared<removeSqldFlags>();
  cli::Command cmd("sqld", "Stop running the app's database on this server");
  cmd.args = cli::NoArgs();
  cmd.Flags().Bool(&flags->purge, "purge", false, "also delete the component's data");
  cmd.Flags().Bool(&flags->yes, "yes", false, "go ahead without asking");
  cmd.run = [flags](cli::Invocation& inv) { return runRemoveSqld(inv, *flags); };
  return cmd;
}

}  // namespace zarnu::cmd
