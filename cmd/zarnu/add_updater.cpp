// zarnu add updater: adds the updater component, or switches how it runs.
#include <memory>

#include "cmd/zarnu/shared/change.h"
#include "cmd/zarnu/shared/commands.h"

namespace zarnu::cmd {

namespace {

// Two switches rather than one value, so passing neither can be told apart from choosing a mode.
struct addUpdaterFlags {
  bool systemd = false;
  bool docker = false;
  bool yes = false;
};

Result<void> runAddUpdater(cli::Invocation& inv, const addUpdaterFlags& flags) {
  // Checked before addComponent is reached, so the clash is reported without touching the install.
  // Without it, --docker would silently win, as its assignment below comes second.
  if (flags.systemd && flags.docker) return Errorf("pass --systemd or --docker, not both");
  components::Options options;
  // With neither switch, UpdaterMode keeps its default and no mode is asked for.
  if (flags.systemd) options.UpdaterMode = "systemd";
  if (flags.docker) options.UpdaterMode = "docker";
  return addComponent(inv.ctx, "updater", flags.yes, options);
}

}  // namespace

cli::Command newAddUpdaterCommand() {
  // Shared with the run callback, so the parser's pointers stay valid after this function returns.
  auto flags = std::make_shared<addUpdaterFlags>();
  cli::Command cmd("updater", "Run the updater, or switch how it runs");
  cmd.args = cli::NoArgs();
  cmd.Flags().Bool(&flags->systemd, "systemd", false,
                   "run it as a systemd service (the default when systemd runs)");
  cmd.Flags().Bool(&flags->docker, "docker", false, "run it as a container");
  cmd.Flags().Bool(&flags->yes, "yes", false, "go ahead without asking");
  cmd.run = [flags](cli::Invocation& inv) { return runAddUpdater(inv, *flags); };
  return cmd;
}

}  // namespace zarnu::cmd
