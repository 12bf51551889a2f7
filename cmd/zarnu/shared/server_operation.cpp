// The root test of the database commands, the install lock of their long operations and the
// app's maintenance during them.
#include "cmd/zarnu/shared/server_operation.h"

#include "cmd/zarnu/shared/mode_check.h"
#include "cmd/zarnu/shared/repair.h"
#include "cmd/zarnu/shared/server_stack.h"
#include "cmd/zarnu/shared/signals.h"
#include "internal/base/text.h"
#include "internal/stack/stack.h"
#include "internal/ui/ui.h"

namespace zarnu::cmd {

// Protects a long change to an install in three layers. requireRoot goes by the effective user id,
// which is 0 under sudo. runningOperation takes the install lock and writes the running record
// under it; its destructor undoes the two in reverse order. maintenanceGuard keeps one flag, on_,
// that tells its destructor whether the app still has to come out of maintenance; Off does that
// work, both when called and from there.
Result<void> requireRoot(const std::string& name) {
  if (platform().euid() == 0) return Ok();
  return Errorf("on the server, {} changes the install; run it as root: sudo zarnu {}", name, name);
}

Result<std::unique_ptr<runningOperation>> runningOperation::Start(const Context& ctx,
                                                                  const std::filesystem::path& dir,
                                                                  const std::string& kind) {
  auto lock = lockInstall(ctx, dir);
  if (!lock) return lock.error();
  const std::string started = base::FormatRFC3339Nano(base::SystemClock().Now());
  auto written = lock->Update([&](state::State& st) -> Result<void> {
    st.Running = state::Operation{.Kind = kind, .StartedAt = started};
    return Ok();
  });
  if (!written) return written.error();
  return std::unique_ptr<runningOperation>(
      new runningOperation(std::move(*lock), kind, std::move(*written)));
}

runningOperation::~runningOperation() {
  auto cleared = lock_.Update([](state::State& st) -> Result<void> {
    st.Running.reset();
    return Ok();
  });
  if (!cleared) {
    ui::Warn("zarnu.json still records the {} as running ({}); the next export or move replaces it",
             kind_, cleared.error());
  }
  // Last, so that the record is cleared while the lock is still held and cannot be one that a next
  // holder has just written.
  lock_.Release();
}

Result<void> maintenanceGuard::On(const Context& ctx) {
  // Set before the call: a switch that fails half-way must still be undone by the destructor.
  on_ = true;
  return st_.Maintenance(ctx, state_, stack::MaintenanceMode::On);
}

Result<void> maintenanceGuard::Off() {
  // Cleared before the call, so the destructor does not repeat an Off that failed; the caller gets
  // its error.
  on_ = false;
  // Also once the command's context is done: this is the way back.
  return st_.Maintenance(Context::Background(), state_, stack::MaintenanceMode::Off);
}

maintenanceGuard::~maintenanceGuard() {
  if (!on_) return;
  if (auto off = Off(); !off) {
    ui::Warn("taking the app out of maintenance failed: {}", off.error());
    cleanupLeft("run sudo zarnu apply to take the app out of maintenance");
    return;
  }
  cleanupDone("the app is out of maintenance again");
}

}  // namespace zarnu::cmd
