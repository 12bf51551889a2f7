// zarnu add sqld: adds the sqld component, or changes it.
#include <memory>

#include "cmd/zarnu/shared/change.h"
#include "cmd/zarnu/shared/commands.h"

namespace zarnu::cmd {

namespace {

// Carries only the answer to the confirmation, as this command offers no settings for sqld.
struct addSqldFlags {
  bool yes = false;
};

// The options keep their defaults; the name "sqld" is what selects the component.
Result<void> runAddSqld(cli::Invocation& inv, const addSqldFlags& flags) {
  components::Options options;
  return addComponent(inv.ctx, "sqld", flags.yes, options);
}

}  // namespace

cli::Command newAddSqldCommand() {
  // The run callback's copy of the pointer keeps the parsed value valid until the command runs.
  auto flags = std::make_shared<addSqldFlags>();
  cli::Command cmd("sqld", "Run the app's database on this server");
  cmd.args = cli::NoArgs();
  cmd.Flags().Bool(&flags->yes, "yes", false, "go ahead without asking");
  cmd.run = [flags](cli::Invocation& inv) { return runAddSqld(inv, *flags); };
  return cmd;
}

}  // namespace zarnu::cmd
