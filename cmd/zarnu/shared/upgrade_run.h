// What `update` and `undo` share: one run of the upgrade manager in this process, with its step
// lines, the watcher of SIGINT, SIGHUP and SIGTERM and the report of how the run ended; and the
// wiring of a manager for an install folder, which the updater daemon shares.
#pragma once

#include <functional>
#include <memory>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/stack/fwd.h"
#include "internal/updater/config.h"
#include "internal/updater/manager.h"

namespace zarnu::cmd {

// A manager for cfg.InstallDir over the stack of the engine that the environment names, with
// the release cache of cfg.ReleasesTTL; logf gets the stack's progress lines (none: the process
// log, "[stack] ").
Result<std::shared_ptr<updater::Manager>> newManager(const Context& ctx, stack::LineFunc logf,
                                                     const updater::Config& cfg);
// The same, repairing a cut-off run as cutOff says (newManager: at once).
Result<std::shared_ptr<updater::Manager>> newManagerFor(const Context& ctx, stack::LineFunc logf,
                                                        const updater::Config& cfg,
                                                        updater::CutOff cutOff);

// Starts one run on the manager: the started record, or the manager's refusal.
using startFunc =
    std::function<Result<updater::v1::Upgrade>(const Context& ctx, updater::Manager& m)>;
// How runInProcess makes its manager; newManager but in tests.
using managerFactory = std::function<Result<std::shared_ptr<updater::Manager>>(
    const Context& ctx, stack::LineFunc logf, const updater::Config& cfg)>;

// Runs one upgrade or undo of the install of the current mode and waits for its end. The
// updater's settings come from the environment, but the install folder is always the current
// mode's. SIGINT and SIGHUP, and SIGTERM with them, are captured until it returns: while the run
// is still pulling (or not started yet) the first one cancels it before anything changed, later
// ones only warn.
// Each step prints once, behind a heading "<from> → <to>"; the stack's lines print faint below
// them. A run that an earlier process left cut off, which the manager repairs as it is made, is
// named in a warning first. A refusal of the manager gives its bare message; the finished run
// gives report's result.
Result<void> runInProcess(const Context& ctx, const startFunc& start,
                          const managerFactory& make = newManager);

// The finished run as the command's result: a done line (and the run's error as a warning)
// when it succeeded, else the error that tells what runs now; a failed undo names the release
// it was switching back to.
Result<void> report(const updater::v1::Upgrade& run);

}  // namespace zarnu::cmd
