// What every command that changes the stack does first, once it holds the install lock: an
// upgrade or undo cut off with its process (a killed update, an updater stopped or killed during
// a run) is finished or undone as update and undo do before they start, so that no command puts
// a half-switched release in service.
#pragma once

#include <filesystem>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/state/state.h"

namespace zarnu::cmd {

// When the state file of dir records a run as running (lock, held here, proves that no process
// runs it), repairs it through an upgrade manager of the install over the stack of the
// environment's engine, under lock, which stays held: the line "Repairing the <upgrade|undo>
// <from> → <to> that was cut off", the stack's lines faint below it, then the warning "A run that
// was cut off was repaired first: <what the repair did>." (or "… could not be repaired: …" when
// it ended rollback-failed). Nothing happens otherwise. Fails when the repair cannot begin (the
// engine cannot be reached): "repairing the <kind> that was cut off: <cause>".
Result<void> repairCutOff(const std::filesystem::path& dir, state::Lock& lock);

// Takes the install lock of dir, waiting while another command holds it (lockWaiting tells of a
// long wait), then repairCutOff; the lock is given up on every failure.
Result<state::Lock> lockInstall(const Context& ctx, const std::filesystem::path& dir);

}  // namespace zarnu::cmd
