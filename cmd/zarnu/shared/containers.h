// What `logs` and `restart` share: the containers of one component, their restart, and the writer
// that prints a container's log lines behind its prefix.
#pragma once

#include <chrono>
#include <cstddef>
#include <iosfwd>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/stack/fwd.h"

namespace zarnu::cmd {

// The managed containers whose component label is exactly name, sorted as plain strings
// (zarnu-worker-10 before zarnu-worker-2); the preflight's one-shot container is never among
// them. A name that is no component fails with the registry's error; "app" is accepted. The
// engine's error is returned as it is.
Result<std::vector<std::string>> componentContainers(const Context& ctx, const stack::Stack& s,
                                                     std::string_view name);

// Restarts the containers of component name in the install of currentMode, one after another,
// each waited for through its settle, with a "Restarted" line for each; the updater in systemd
// mode is its unit, restarted through systemd. The containers are restarted under the install
// lock, once a cut-off upgrade or undo is repaired (lockInstall). The first failure ends the run
// (the containers before it stay restarted); a component without containers fails with "<name>
// has no containers".
Result<void> restartComponent(const Context& ctx, const std::string& name);

// Prints the lines of each chunk written to it as prefix, line and a newline, holding the mutex
// that all writers of a command share for the whole chunk, so that the lines of one chunk are
// never interleaved with another container's. A line ends at a newline (a carriage return before
// it is dropped); a final piece without one is a line too. A line longer than 1 MiB ends the
// chunk: it and the rest of the chunk are not printed, and the chunk still counts as written.
class prefixWriter {
 public:
  static constexpr size_t kMaxLine = 1 << 20;

  prefixWriter(std::mutex& mu, std::ostream& out, std::string prefix)
      : mu_(&mu), out_(&out), prefix_(std::move(prefix)) {}

  // The chunk's length, or 0 and the error of a failed print.
  Result<size_t> Write(std::string_view chunk);

 private:
  std::mutex* mu_;
  std::ostream* out_;
  std::string prefix_;
};

// How long a followed container that stopped may take to run again (a restart by hand, a
// re-creation by apply) before followLog gives up on it.
inline constexpr Duration kRestartWait = std::chrono::minutes(1);

// Copies the log of the container name, both streams as options asks, to writer until it ends.
// Following a container that runs, it goes on across the container's restarts: once the engine
// ends the log of a run, it waits for a new run of that name (polling every 200 ms on the
// stack's clock; for as long as the engine is bringing it back itself, else kRestartWait) and
// copies that run's log from its start. A container that does not run again fails with
// "<name> stopped (exited with code <n>) and did not run again within 1m0s" ("<name> was
// removed …" when it is gone). A done ctx ends it without an error; the engine's errors are
// returned as they are.
Result<void> followLog(const Context& ctx, const stack::Stack& st, const std::string& name,
                       const stack::LogsOptions& options, prefixWriter writer);

}  // namespace zarnu::cmd
