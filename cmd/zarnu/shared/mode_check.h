// The pre-run check of command modes: where a command may run (its "modes" annotation), whether
// it needs root there (its "root" annotation), the record of where this runs (currentMode) and
// the machine facts the check reads (the platform seam that tests replace).
#pragma once

#include <sys/types.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/cli/cli.h"
#include "internal/mode/mode.h"

namespace zarnu::cmd {

// ---- annotations

// Sets the "modes" annotation to the names joined by ",": "install", "server", "remote".
void modes(cli::Command& cmd, std::initializer_list<std::string_view> names);
// Sets the "root" annotation to "true": the command changes the server and needs root there.
void needsRoot(cli::Command& cmd);
// The value of key on the command or the nearest command above it that holds the key (even an
// empty value); empty when none does.
std::string annotation(const cli::Command& cmd, const std::string& key);

// ---- modes

// The process-wide record of where this runs: mode 1 on the server of an install (dir is its
// folder), else 0 with an empty folder. Filled by checkMode before a command body runs; setup
// sets it once its install exists.
struct CurrentMode {
  int mode = 0;
  std::string dir;
};
extern CurrentMode currentMode;

// What checkMode reads of the machine; tests replace it to reach the refusals that cannot
// happen here.
struct Platform {
  std::string os;    // "linux", …
  std::string arch;  // "amd64", "arm64", …
  std::function<uid_t()> euid;
  std::function<mode::Detected()> detect;
};
// The machine this runs on (the build's OS and architecture, geteuid, mode::Detect).
Platform& platform();
Platform realPlatform();

// The root's persistent pre-run: refuses a command on the wrong machine or without root. The
// refusal for want of root gives the command line to run with sudo, each word quoted for the
// shell as needed and every secret value as "…" (cli::Redacted), and then says to fill those in.
Result<void> checkMode(cli::Invocation& inv);

}  // namespace zarnu::cmd
