// What the database commands do on the server of an install: the root test, the install lock
// that the server export and db move hold with the running record naming them, and the app's
// maintenance during them, ended on every way out that does not keep it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/stack/fwd.h"
#include "internal/state/state.h"

namespace zarnu::cmd {

// Fails unless the process runs as root: "on the server, <name> changes the install; run it as
// root: sudo zarnu <name>".
Result<void> requireRoot(const std::string& name);

// The install lock of one folder, held for a long operation, with the state file's running
// record naming the operation ("export" or "move") and its start. Going out of scope, on every
// way out, clears the record (a failure to do so is a warning: the next export or move
// overwrites it) and gives the lock up.
class runningOperation {
 public:
  // Waits for the lock and repairs a cut-off upgrade or undo under it (lockInstall), then
  // writes the record. Errors of each are returned; the lock is not kept then.
  static Result<std::unique_ptr<runningOperation>> Start(const Context& ctx,
                                                         const std::filesystem::path& dir,
                                                         const std::string& kind);
  runningOperation(const runningOperation&) = delete;
  runningOperation& operator=(const runningOperation&) = delete;
  ~runningOperation();

  // The state as written with the record, read under the lock.
  const state::State& State() const { return state_; }

 private:
  runningOperation(state::Lock lock, std::string kind, state::State st)
      : lock_(std::move(lock)), kind_(std::move(kind)), state_(std::move(st)) {}
  state::Lock lock_;
  std::string kind_;
  state::State state_;
};

// The app in maintenance for a long operation. On puts it there; on every way out that did not
// end it with Keep (what follows brings the app back) or Off, the destructor takes it out again
// on a context that nothing cancels, so that a failed or interrupted command brings the app back.
// The clean-up notes (signals.h) then say "the app is out of maintenance again", or, when that
// fails (with a warning), "run sudo zarnu apply to take the app out of maintenance".
class maintenanceGuard {
 public:
  maintenanceGuard(const stack::Stack& st, state::State state)
      : st_(st), state_(std::move(state)) {}
  maintenanceGuard(const maintenanceGuard&) = delete;
  maintenanceGuard& operator=(const maintenanceGuard&) = delete;
  ~maintenanceGuard();

  // Puts the app into maintenance; one that fails part-way is taken out again as any other.
  Result<void> On(const Context& ctx);
  // Leaves the app in maintenance.
  void Keep() { on_ = false; }
  // Takes the app out of maintenance now, on a context that nothing cancels.
  Result<void> Off();

 private:
  const stack::Stack& st_;
  state::State state_;
  bool on_ = false;
};

}  // namespace zarnu::cmd
