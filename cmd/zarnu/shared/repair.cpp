// The repair of a cut-off upgrade or undo before a command changes the stack.
#include "cmd/zarnu/shared/repair.h"

#include "cmd/zarnu/shared/server_stack.h"
#include "cmd/zarnu/shared/upgrade_run.h"
#include "internal/ui/ui.h"
#include "internal/updater/config.h"
#include "internal/updater/manager.h"

namespace zarnu::cmd {

namespace v1 = updater::v1;

Result<void> repairCutOff(const std::filesystem::path& dir, state::Lock& lock) {
  auto st = state::Load(dir);
  // The command's own reading of the state reports a broken file.
  if (!st) return Ok();
  auto found = updater::lastOf(*st);
  if (!found || !*found || (*found)->state() != v1::UPGRADE_STATE_RUNNING) return Ok();
  const v1::Upgrade& run = **found;
  const char* kind = run.kind() == v1::UPGRADE_KIND_ROLLBACK ? "undo" : "upgrade";
  auto cfg = updater::ConfigFromEnv(dir.string());
  if (!cfg) return Errorf("repairing the {} that was cut off: {}", kind, cfg.error());
  cfg->InstallDir = dir.string();
  ui::Info("Repairing the {} {} → {} that was cut off", kind,
           updater::displayVersion(run.from_version()), run.to_version());
  // A repair is a way back: nothing the command's context does cuts it short.
  auto m = newManagerFor(
      Context::Background(), [](std::string_view line) { ui::Faint("    {}", line); }, *cfg,
      updater::CutOff::Later);
  if (!m) return Errorf("repairing the {} that was cut off: {}", kind, m.error());
  auto repaired = (*m)->RepairHeld(lock);
  if (!repaired) return Errorf("repairing the {} that was cut off: {}", kind, repaired.error());
  if (!*repaired) return Ok();
  if ((*repaired)->state() == v1::UPGRADE_STATE_ROLLBACK_FAILED) {
    ui::Warn("A run that was cut off could not be repaired: {}.", (*repaired)->error());
  } else {
    ui::Warn("A run that was cut off was repaired first: {}.", (*repaired)->error());
  }
  return Ok();
}

Result<state::Lock> lockInstall(const Context& ctx, const std::filesystem::path& dir) {
  auto lock = state::Acquire(ctx, dir, lockWaiting);
  if (!lock) return lock.error();
  if (auto r = repairCutOff(dir, *lock); !r) return r.error();
  return lock;
}

}  // namespace zarnu::cmd
