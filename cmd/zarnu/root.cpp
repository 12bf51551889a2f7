// The root command and the run of the tree.
#include "cmd/zarnu/shared/commands.h"
#include "cmd/zarnu/shared/mode_check.h"
#include "cmd/zarnu/shared/shapes.h"
#include "cmd/zarnu/shared/signals.h"
#include "internal/settings/settings.h"
#include "internal/ui/ui.h"

namespace zarnu::cmd {

cli::Command newRootCommand() {
  cli::Command root("zarnu", "Install and run a Zarnu Suite server");
  strictGroup(root);
  root.persistent_pre_run = [](cli::Invocation& inv) {
    // A command that takes its signals itself has them from its start.
    if (annotation(inv.command, "signals") == "own") releaseSignals();
    return checkMode(inv);
  };
  root.PersistentFlags().Bool(&ui::Accessible, "accessible", false,
                              "ask questions as plain prompts, for screen readers");
  root.Add(newSetupCommand());
  root.Add(newStatusCommand());
  root.Add(newApplyCommand());
  root.Add(newAddCommand());
  root.Add(newRemoveCommand());
  root.Add(newLogsCommand());
  root.Add(newRestartCommand());
  root.Add(newDomainCommand());
  root.Add(newConfigCommand());
  root.Add(newConnectCommand());
  root.Add(newGatewayCommand());
  root.Add(newSqldAuthCommand());
  root.Add(newKeygenCommand());
  root.Add(newDBCommand());
  root.Add(newExportCommand());
  root.Add(newUpdateCommand());
  root.Add(newUndoCommand());
  root.Add(newSelfUpdateCommand());
  root.Add(newVersionCommand());
  root.Add(newUpdaterCommand());
  return root;
}

Result<void> execute(cli::Command& root, const std::vector<std::string>& argv, std::ostream* out,
                     std::ostream* err) {
  ui::Streams streams = ui::CurrentStreams();
  streams.out = out;
  ui::SetStreams(streams);
  cli::RunOptions options;
  options.argv = argv;
  options.version = settings::Version();
  options.out = out;
  options.err = err;
  return cli::Execute(rootContext(), root, options);
}

}  // namespace zarnu::cmd
