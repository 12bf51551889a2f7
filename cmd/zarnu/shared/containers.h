// What `logs` and `restart` share: the containers of one component, their restart, and the writer
// that prints a container's log lines behind its prefix.
#pragma once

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

}  // namespace zarnu::cmd
