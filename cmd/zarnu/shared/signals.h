// The process's one signal policy: an interrupt is a cancel, not an exit. The first SIGINT,
// SIGTERM or SIGHUP cancels the context every command runs under, so that the command's own
// failure path does its work (the clean-up itself runs on contexts nothing cancels); the process
// then exits with 128 + the signal's number and an error block that reads "Stopped by SIGINT"
// followed by what the clean-up did or left. A further signal while that runs only prints the
// faint line "cleaning up; one moment". update and undo divert SIGINT and SIGHUP to their own
// watcher; updater serve takes its signals back from the start.
#pragma once

#include <csignal>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace zarnu::cmd {

// Holds SIGINT, SIGTERM and SIGHUP for the policy: blocks them in the calling thread, so main
// calls this before any other thread starts and every thread inherits them blocked. The watcher
// that takes them starts only with the first command that runs (watchHeldSignals, from the
// root's pre-run), so a run that only prints its version or its help starts no thread; a signal
// that comes before then waits, pending, for the watcher or for commandEnding, which takes it as
// the watcher would have.
void holdSignals();

// Starts the policy when holdSignals held the signals and it does not run yet; does nothing in a
// process that never held them (a command run in process by a test). Fails only when the
// descriptors cannot be made.
Result<void> watchHeldSignals();

// Starts the policy; later calls do nothing. SIGINT, SIGTERM and SIGHUP are blocked in the
// calling thread and read by a watcher thread of their own (a signalfd); threads started before
// holdSignals that still take them hand each one on through a handler that only writes to a
// pipe the watcher reads too. Fails only when the descriptors cannot be made.
Result<void> watchSignals();

// The context of every command: cancelled by the first signal the policy takes (a context that
// nothing cancels while the policy does not run).
Context rootContext();

// The signal that stopped the command, 0 while none has.
int stopSignal();

// Ends the watch for a command that takes its signals itself from its start (updater serve):
// the watcher thread ends (if it started), the signals get their default handling back and are
// unblocked in the calling thread, as before holdSignals. A signal taken before stays taken,
// one still pending is taken first.
void releaseSignals();

// While it lives, each of signals goes to f, called on the watcher thread, instead of the
// policy: update and undo decide what a signal does to their run. Starts the policy when it does
// not run yet (an in-process test). f must return quickly and must not call into the policy; it
// is not called after the diversion has ended.
class signalDiversion {
 public:
  signalDiversion(std::initializer_list<int> signals, std::function<void(int)> f);
  signalDiversion(const signalDiversion&) = delete;
  signalDiversion& operator=(const signalDiversion&) = delete;
  ~signalDiversion();

  // The error of starting the policy, if it could not be started.
  const std::optional<Error>& Failed() const { return failed_; }

 private:
  int id_ = 0;
  std::optional<Error> failed_;
};

// What a way out of a failure did, in words that follow the failure ("the app is out of
// maintenance again"): told only after "Stopped by SIGINT". What it could not do, naming what is
// left and how to remove it ("run sudo zarnu apply to take the app out of maintenance"): told
// after any failure's message. Both in the order they came; thread-safe.
void cleanupDone(std::string what);
void cleanupLeft(std::string what);

// How a command that ran ends: its exit status, and the message of its error block (none on
// success). Signals held and still pending because no watcher ran are taken first. Stopped by a
// signal: 128 + its number, and on a failure "Stopped by SIGINT" followed by the failure's way
// back (base::WayBack) and the clean-up notes, each after "; "; a command that still succeeded
// prints nothing more. Otherwise a failure's message followed by what its clean-up left, and
// status 1.
struct ending {
  int status = 0;
  std::optional<Error> shown;
};
ending commandEnding(const Result<void>& result);

}  // namespace zarnu::cmd
