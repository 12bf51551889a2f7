// What the database commands do on the server of an install: the root test, the install lock
// that the server export and db move hold with the running record naming them, and the way back
// out of maintenance after a failure.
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
// record naming the operation ("export" or "move") and its start. Going out of scope clears the
// record (a failure to do so is a warning: the next export or move overwrites it) and gives the
// lock up.
class runningOperation {
 public:
  // Waits for the lock, then writes the record. Errors of either are returned; the lock is not
  // kept then.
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

// After a failure once the app went into maintenance: takes it out again (on a context of its
// own, so that an interrupted command still brings the app back) and returns err, with "; run
// sudo zarnu apply to take the app out of maintenance" added when that fails.
Error backFromMaintenance(const stack::Stack& st, const state::State& state, const Error& err);

}  // namespace zarnu::cmd
