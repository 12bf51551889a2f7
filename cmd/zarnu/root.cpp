// The root command and the run of the tree.
#include <cerrno>
#include <cstring>

#include "cmd/zarnu/shared/commands.h"
#include "cmd/zarnu/shared/mode_check.h"
#include "cmd/zarnu/shared/shapes.h"
#include "cmd/zarnu/shared/signals.h"
#include "internal/base/error.h"
#include "internal/settings/settings.h"
#include "internal/ui/ui.h"

namespace zarnu::cmd {

cli::Command newRootCommand() {
  cli::Command root("zarnu", "Install and run a Zarnu Suite server");
  strictGroup(root);
  root.persistent_pre_run = [](cli::Invocation& inv) {
    // A command that takes its signals itself has them from its start; the others get the
    // watcher here, so that printing the version or the help starts no thread.
    if (annotation(inv.command, "signals") == "own") {
      releaseSignals();
    } else if (auto watching = watchHeldSignals(); !watching) {
      return watching;
    }
    return checkMode(inv);
  };
  root.PersistentFlags().Bool(&ui::Accessible, "accessible", false,
                              "ask questions as plain prompts, for screen readers");
  // Each command is built when the command line names it or the tree is listed, so that a run
  // makes only what it uses.
  root.AddLazy("setup", newSetupCommand);
  root.AddLazy("status", newStatusCommand);
  root.AddLazy("apply", newApplyCommand);
  root.AddLazy("add", newAddCommand);
  root.AddLazy("remove", newRemoveCommand);
  root.AddLazy("logs", newLogsCommand);
  root.AddLazy("restart", newRestartCommand);
  root.AddLazy("domain", newDomainCommand);
  root.AddLazy("config", newConfigCommand);
  root.AddLazy("connect", newConnectCommand);
  root.AddLazy("gateway", newGatewayCommand);
  root.AddLazy("sqld-auth", newSqldAuthCommand);
  root.AddLazy("keygen", newKeygenCommand);
  root.AddLazy("db", newDBCommand);
  root.AddLazy("export", newExportCommand);
  root.AddLazy("update", newUpdateCommand);
  root.AddLazy("undo", newUndoCommand);
  root.AddLazy("self-update", newSelfUpdateCommand);
  root.AddLazy("version", newVersionCommand);
  root.AddLazy("updater", newUpdaterCommand);
  return root;
}

namespace {

// A failure for want of root on the server, from a file or a socket that is root's alone, ends
// with what puts it right, unless it names sudo already.
Error withSudoHint(const Error& err) {
  if (currentMode.mode != 1 || platform().euid() == 0) return err;
  const std::string message = err.message();
  const auto* code = err.Find<base::Errno>();
  const bool denied = (code != nullptr && code->code == EACCES) ||
                      message.find(std::strerror(EACCES)) != std::string::npos;
  if (!denied || message.find("sudo") != std::string::npos) return err;
  return Errorf("{}; run it with sudo", err);
}

}  // namespace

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
  auto r = cli::Execute(rootContext(), root, options);
  if (!r) return withSudoHint(r.error());
  return r;
}

}  // namespace zarnu::cmd
