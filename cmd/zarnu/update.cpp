// zarnu update: upgrades the app to the newest release or a given one.
#include "cmd/zarnu/shared/commands.h"
#include "cmd/zarnu/shared/mode_check.h"
#include "cmd/zarnu/shared/upgrade_run.h"
#include "internal/ui/ui.h"
#include "internal/updater/meta.h"

namespace zarnu::cmd {

namespace {

struct updateFlags {
  bool noBackup = false;
};

// The first listed release (newest first) above the running version; the first one when none
// is pinned.
Result<std::string> newestAbove(const updater::v1::GetStatusResponse& status) {
  const std::string& running = status.current_version();
  for (const auto& rel : status.releases()) {
    // The first match ends the search, so the result is only the newest because the list is
    // sorted: with 1.4.0 running, a list of 1.5.0, 1.4.0 gives 1.5.0.
    if (running.empty() || updater::CompareVersions(rel.version(), running) > 0) {
      return rel.version();
    }
  }
  // An empty list ends here too.
  return Errorf("{} is the newest release", updater::displayVersion(running));
}

Result<void> runUpdate(cli::Invocation& inv, const updateFlags& flags) {
  std::optional<std::string> version;
  if (!inv.args.empty()) {
    std::string_view v = inv.args[0];
    // Drops one leading "v", so "v1.4.0" and "1.4.0" name the same release.
    if (v.starts_with('v')) v.remove_prefix(1);
    version = std::string(v);
  }
  const bool noBackup = flags.noBackup;
  // Capturing by reference is sound because runInProcess calls the function before it returns.
  return runInProcess(
      inv.ctx, [&](const Context& ctx, updater::Manager& m) -> Result<updater::v1::Upgrade> {
        std::string target;
        if (version) {
          target = *version;
        } else {
          // Only an update without a VERSION asks for the list; a named one goes straight to the
          // manager, which does the refusing. The ctx is runInProcess's own, so a captured signal
          // cancels this request as well.
          auto status = m.Status(ctx);
          if (!status) return status.error();
          auto newest = newestAbove(*status);
          if (!newest) return newest.error();
          target = *newest;
        }
        // Warns only once a target is settled, so a refusal from newestAbove prints no warning
        // first.
        if (noBackup) {
          ui::Warn("--no-backup takes no database snapshot, so this upgrade cannot be undone");
        }
        return m.Upgrade(ctx, target, "", updater::UpgradeOptions{.NoBackup = noBackup});
      });
}

}  // namespace

cli::Command newUpdateCommand() {
  cli::Command cmd("update [VERSION]", "Upgrade to the newest release, or VERSION");
  modes(cmd, {"server"});
  needsRoot(cmd);
  cmd.args = cli::MaximumNArgs(1);
  // Shared, because the parser fills the flags and cmd.run reads them after this function has
  // returned.
  auto flags = std::make_shared<updateFlags>();
  cmd.Flags().Bool(&flags->noBackup, "no-backup", false,
                   "skip the database snapshot; the upgrade then has no undo");
  cmd.run = [flags](cli::Invocation& inv) { return runUpdate(inv, *flags); };
  return cmd;
}

}  // namespace zarnu::cmd
