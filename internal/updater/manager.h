// The upgrade manager: moves a server install to another published release (an upgrade) or back
// to the release it ran before the last successful upgrade (an undo, a rollback in the RPC
// schema), one run at a time, in the background, recording each run in the state file.
//
// Everything a run does to the install goes through a Backend (StackBackend, backend.h, on the
// container stack); the published releases come from a ReleaseSource (releases.h). A run holds
// the install lock from the moment it is accepted until it ends, and writes its record
// (updater.last, the Upgrade message in its protobuf JSON form) at its start, at each new step
// and at its end.
//
// Errors returned to callers carry their RPC code (err.Find<Code>()) and a message only; the
// failures of a run's own steps never come back to the caller, who holds the started record:
// they become the run's end state and error text.
//
// A run cut off with its process (a killed command, a daemon stopped or killed, a reboot)
// leaves its record saying running while no process holds the install lock. Such a run is
// repaired, not only relabelled, by the next manager that finds the lock free (Repair): the
// leftover one-shot containers go, the release and the database that ran before are put back
// where the run had begun to change them (or an undo is finished), the app leaves maintenance,
// and the record ends with an error text that says what the repair did.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/stack/maintenance.h"
#include "internal/state/state.h"
#include "internal/updater/releases.h"
#include "internal/updaterv1/schema.h"

namespace zarnu::updater {

// The Connect codes the manager answers with, by their numbers.
enum class Code : int {
  InvalidArgument = 3,
  NotFound = 5,
  AlreadyExists = 6,
  FailedPrecondition = 9,
  Aborted = 10,
  Internal = 13,
  Unavailable = 14,
};

// The code's Connect name: "invalid_argument", "not_found", "already_exists",
// "failed_precondition", "aborted", "internal", "unavailable".
std::string_view CodeName(Code code);

// The RPC code an error of the manager carries, or nothing for any other error.
std::optional<Code> CodeOf(const Error& err);

// What a run needs of the install. Snapshots are named by short names; the manager uses
// "pending" (taken by an upgrade, kept until it ends) and "current" (kept after a successful
// upgrade, restored by an undo).
class Backend {
 public:
  virtual ~Backend() = default;
  // The snapshot is gone afterwards; a missing one is no error.
  virtual Result<void> DropSnapshot(const std::string& name) = 0;
  virtual bool HasSnapshot(const std::string& name) = 0;
  virtual Result<void> Maintenance(const Context& ctx, const state::State& st,
                                   stack::MaintenanceMode mode) = 0;
  // Runs the preflight of the triple to its end; an error means it failed.
  virtual Result<void> Preflight(const Context& ctx, const state::State& st,
                                 const state::Images& images) = 0;
  // from becomes to, replacing an older to.
  virtual Result<void> PromoteSnapshot(const std::string& from, const std::string& to) = 0;
  // The three images of the triple are present afterwards.
  virtual Result<void> Pull(const Context& ctx, const state::Images& images) = 0;
  // The database's data is replaced by the snapshot's.
  virtual Result<void> RestoreSnapshot(const Context& ctx, const state::State& st,
                                       const std::string& name) = 0;
  // The database's data is copied into the snapshot, replacing an older one of that name.
  virtual Result<void> SaveSnapshot(const Context& ctx, const state::State& st,
                                    const std::string& name) = 0;
  // The upgrade's snapshot step: Maintenance on (its failure as "putting the app in maintenance:
  // <cause>"), then SaveSnapshot. A backend may overlap the two where the outcome is the same.
  virtual Result<void> SnapshotInMaintenance(const Context& ctx, const state::State& st,
                                             const std::string& name) {
    if (auto r = Maintenance(ctx, st, stack::MaintenanceMode::On); !r) {
      return Errorf("putting the app in maintenance: {}", r.error());
    }
    return SaveSnapshot(ctx, st, name);
  }
  // The folder of the snapshots; messages name a snapshot as <SnapshotDir()>/<name>.
  virtual std::string SnapshotDir() = 0;
  // Whether this install can take database snapshots.
  virtual bool Snapshots(const state::State& st) = 0;
  // When the snapshot was last made (its folder changed), nothing when it does not exist; a
  // repair restores only a "pending" snapshot made during the run it repairs.
  virtual std::optional<TimePoint> SnapshotTime(const std::string& name) = 0;
  // Removes the one-shot containers that a run cut off with its process may have left running
  // (the snapshot copy, the preflight), so that nothing but the repair touches the database;
  // missing ones are no error.
  virtual Result<void> RemoveLeftovers(const Context& ctx) = 0;
  // The database server runs again and is healthy.
  virtual Result<void> StartSqld(const Context& ctx) = 0;
  // The state file's app record names the triple (written through lock) and the app's
  // containers run it.
  virtual Result<void> Switch(const Context& ctx, state::Lock& lock,
                              const state::Images& images) = 0;
  // Returns once the app answers that it is ready; an error when it does not in time.
  virtual Result<void> WaitReady(const Context& ctx, const state::State& st) = 0;
};

struct UpgradeOptions {
  bool NoBackup = false;  // skip the database snapshot
};

// "This release needs Zarnu CLI <minimum> or later. Run sudo zarnu self-update on the server,
// then try again."
std::string MinCliMessage(std::string_view minimum);

// The text of a record's error, made well-formed UTF-8: each byte that starts no well-formed
// character becomes U+FFFD. (A stack error ends with output cut at a byte; a split character
// would break the stored record's JSON.)
std::string WellFormedUTF8(std::string_view s);

class Manager;

// When NewManager repairs a run cut off with its process: before it returns, or later (by a call
// of Repair, as a daemon does once it listens).
enum class CutOff { Now, Later };

// A manager for the install in dir. With CutOff::Now, while it can take the install lock without
// waiting and the stored record still says running (a run whose process died: a free lock proves
// that none is alive), it repairs that run before it returns (Repair, done on the caller's
// thread). A busy lock is no error and leaves the record alone; any other failure to take the
// lock is returned. The lock is given up before it returns. With CutOff::Later it touches
// nothing. ctx is the manager's context, which a run heeds only during its pull step.
Result<std::shared_ptr<Manager>> NewManager(const Context& ctx, const std::filesystem::path& dir,
                                            std::shared_ptr<Backend> backend,
                                            std::shared_ptr<ReleaseSource> releases,
                                            CutOff cutOff = CutOff::Now);

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  using Record = v1::Upgrade;

  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Progress: a copy of the run record when a run starts (called with the manager's mutex
  // held, on the caller's thread) and at each new step (on the run's thread), never at the end.
  // It must not call Last, Upgrade, Rollback or Wait of this manager. Set before the first run.
  std::function<void(const Record&)> OnStep;
  // The clock of the record's times and of the snapshot time. Tests replace it before the
  // first run.
  base::Clock* Clock = &base::SystemClock();

  // What the install runs, what is published, and whether and to what it can be undone.
  // Errors: Internal "reading zarnu.json: …", Unavailable "listing releases in <repository>: …".
  // Repair comes first; beyond it, takes neither the mutex nor the lock.
  Result<v1::GetStatusResponse> Status(const Context& ctx);

  // Checks the request and starts an upgrade to version; returns a copy of the started record
  // (running, step pull). ctx bounds only the release look-up. The checks, in order:
  // InvalidArgument for a version that is no release version (the state file is not read),
  // Internal for an unreadable state file, Unavailable for a failing release source, NotFound
  // for an unpublished version, FailedPrecondition for a release that needs a newer tool, then
  // those of the start: Unavailable "the updater is stopping" after Stop, Aborted while a run
  // (or a repair) is in progress or the install lock is busy (the message names what holds it),
  // Internal when the lock fails otherwise, Aborted "a run that was cut off is being repaired;
  // try again once it ends" while a repair is this manager's run, Aborted while the stored record
  // of a dead run waits for its repair, FailedPrecondition for a version older than the running
  // one, AlreadyExists for the running version.
  Result<Record> Upgrade(const Context& ctx, std::string_view version, std::string_view requestedBy,
                         UpgradeOptions options);

  // Starts an undo of the last successful upgrade; FailedPrecondition "there is no upgrade to
  // undo" without one, else as Upgrade's start.
  Result<Record> Rollback(std::string_view requestedBy);

  // The run in progress, or else the last run stored in the state file; nothing when there is
  // none or it cannot be read (logged).
  std::optional<Record> Last();

  // Returns when no run of this manager is in progress.
  void Wait();
  // Waits at most d for no run of this manager to be in progress; true when none is.
  bool WaitFor(Duration d);

  // The record of the last run this manager started or repaired as the manager itself holds
  // it: the run in progress, or the finished one even when its final save to the state file
  // failed; nothing before its first run.
  std::optional<Record> Own();

  // Repairs a run cut off with its process: when this manager runs nothing, the stored record
  // says running and the install lock is free, the repair becomes this manager's run: the
  // leftovers are removed on the caller's thread, the rest runs on a thread of its own (Last
  // gives its record, still running, until it ends; a start is refused with Aborted "a run that
  // was cut off is being repaired; try again once it ends"). Otherwise nothing happens; it never
  // waits for the repair. Status, Last, Upgrade and Rollback call it first.
  //
  // What the repair does, by the step the record reached (the error text names the step and
  // what was done; nothing is retried when a step of the repair fails):
  //   - pull: nothing had changed; the run ends failed.
  //   - an upgrade's snapshot: the database server is started again and the app leaves
  //     maintenance, as after a failed snapshot; the partial snapshot is never restored.
  //   - an upgrade's preflight, switch, readiness wait or restore: with a "pending" snapshot made
  //     during the run, the previous release comes back with that database, as after a failed
  //     step; the run ends failed and restored. Without one, the previous release comes back on
  //     the database as it is, except after a preflight, which never switched and whose changes
  //     to the database cannot be put back.
  //   - an undo's restore, switch or readiness wait: the undo is finished (the database put back
  //     from "current", the previous release recorded and started) and the run ends succeeded.
  // A repair that cannot finish ends rollback-failed naming the snapshot's folder. When the
  // engine cannot be reached to remove the leftovers, the record is left for a later try.
  void Repair();
  // Calls Repair and RepairOperation every interval on Clock until ctx ends.
  void RepairEvery(const Context& ctx, Duration interval);
  // Repair for a command that holds the install lock itself (lock, which stays held): when the
  // stored record says running, the run is repaired on the caller's thread before it returns.
  // Gives the repaired record, nothing when there was nothing to repair, or the error that put
  // the repair off (the leftovers could not be removed; the record stays).
  Result<std::optional<Record>> RepairHeld(state::Lock& lock);
  // Brings back an app that a server export or database move cut off with its process left in
  // maintenance: when the state still names such an operation running and the install lock is
  // free, the app leaves maintenance and the operation's mark is cleared (logged; a failure is
  // tried again by the next call). Nothing while a run of this manager is in progress.
  void RepairOperation();

  // The owner stops (the daemon's shutdown): a run still pulling stops before anything changed;
  // an upgrade past its pull is cancelled at its next step (a preflight, a switch or a
  // readiness wait in progress is cut short) and its failure path (the previous release and
  // database back, maintenance off) runs to its end, which nothing cancels; an undo past its
  // pull goes on to its end, as only finishing it keeps its release on its database. No run or
  // repair starts afterwards; Wait for the end of the one in progress.
  void Stop();

  // What an undo would go back to, read from the state file alone (no release listing).
  struct Undo {
    std::string Version;                  // the release it returns to
    std::optional<TimePoint> SnapshotAt;  // when its snapshot was taken, if that reads as a time
  };
  std::optional<Undo> Undoable();

 private:
  friend Result<std::shared_ptr<Manager>> NewManager(const Context&, const std::filesystem::path&,
                                                     std::shared_ptr<Backend>,
                                                     std::shared_ptr<ReleaseSource>, CutOff);
  Manager(const Context& ctx, std::filesystem::path dir, std::shared_ptr<Backend> backend,
          std::shared_ptr<ReleaseSource> releases);

  // A change of the state that a run hands to its last save.
  using Change = std::function<void(state::State&)>;
  // Whether a run that ends put the database's data back from its snapshot (the record's
  // restored field).
  enum class Restored { No, Yes };
  // What a start target function gives: the triple to move to.
  using Target = std::function<Result<state::Images>(const state::State& st, bool snapshots)>;

  Result<state::State> load() const;
  state::State current() const;
  // The release an undo returns to, or empty: while the last run that changed the release was a
  // successful upgrade to the running release with its "current" snapshot; a later run that
  // ended without changing the release (failed, or an undo that failed before it switched)
  // keeps it.
  std::string undoTarget(const state::State& st, bool snapshots);
  Result<state::Lock> acquire() const;
  Result<Record> start(v1::UpgradeKind kind, std::string_view requestedBy,
                       const UpgradeOptions& options, const Target& target);
  void step(v1::UpgradeStep s);
  void announce(const Record& record);
  void saveLocked(const Change& change);
  void finish(v1::UpgradeState s, Restored restored, const std::optional<Error>& err,
              const Change& change = nullptr);
  void finishLocked(v1::UpgradeState s, Restored restored, const std::optional<Error>& err,
                    const Change& change);

  // How a repair found in the state file runs: on the caller's thread, or on one of its own.
  enum class Thread { Caller, Own };
  // Takes the record found running as this manager's run and repairs it, when it still says
  // running under the lock: own (given up again when no repair begins or once it ends) or held
  // (the caller's, which it keeps); true when a repair began.
  bool repairLocked(std::optional<state::Lock> own, state::Lock* held, Thread thread);
  // The repair's first step, on the caller's thread: removes the one-shot leftovers; false (and
  // the repair put off) when that fails.
  bool removeLeftovers();
  // Gives the run back that a repair had taken; with the mutex held.
  void putOff();
  void repairRun();
  void repairUpgrade(const Context& d, const Record& r);
  void repairUndo(const Context& d, const Record& r);
  // Whether Stop was called; an upgrade's steps after the pull are not run, or their failure
  // reads as the stop.
  bool halted() const { return halt_.Done(); }
  Result<void> unlessHalted(v1::UpgradeStep s, const std::function<Result<void>()>& op);

  // The runs, on the run's thread; each ends with exactly one finish.
  void upgrade(const state::Images& previous, bool snapshot, const state::Images& target);
  void undo(const state::Images& target);
  Result<void> takeSnapshot(const Context& d);
  Result<void> leaveMaintenance(const Context& d, const std::string& version);
  // sqld started, the app out of maintenance and ready again, after a snapshot that did not end.
  Result<void> startAgain(const Context& d);
  void resume(const Context& d, const state::Images& previous, const Error& cause);
  // The previous release back (with the "pending" snapshot when snapshot): the error of the
  // first step that failed (naming the snapshot's folder), else the leave-maintenance error as
  // a note, if any.
  struct putBackResult {
    std::optional<Error> failed;
    std::optional<Error> note;
  };
  putBackResult putBack(const Context& d, const state::Images& previous, bool snapshot);
  void restore(const Context& d, const state::Images& previous, const Error& cause, bool snapshot);
  // The undo from its switch (and, with restoreFirst, its database restore) to its end.
  void finishUndo(const Context& d, const state::Images& target, bool restoreFirst,
                  const std::function<Error(const Error&)>& failed,
                  const std::optional<Error>& note);
  void undoFailed(const Error& err);
  std::string snapshotPath(std::string_view name);

  const std::filesystem::path dir_;
  const std::shared_ptr<Backend> backend_;
  const std::shared_ptr<ReleaseSource> releases_;
  const Context ctx_;
  // The pull's context: ends with ctx_ and with Stop. An upgrade's later steps get halt_, which
  // only Stop ends.
  Context pull_ = Context::Background();
  std::function<void()> endPull_;
  Context halt_ = Context::Background();
  std::function<void()> endHalt_;

  std::mutex mu_;
  bool stopped_ = false;
  bool running_ = false;
  // Whether the run in progress is a repair.
  bool repairing_ = false;
  // The lock of the run in progress: ownLock_, or the one a caller lent (RepairHeld).
  std::optional<state::Lock> ownLock_;
  state::Lock* lock_ = nullptr;
  // Why the last repair was put off, for RepairHeld.
  std::optional<Error> leftoversFailed_;
  std::optional<Record> last_;
  // last_ while a repair runs, given back when the repair cannot start.
  std::optional<Record> beforeRepair_;
  int work_ = 0;
  std::condition_variable idle_;
};

// The stored run of the state: nothing for an empty or null updater.last; a record that does
// not decode (unknown members included) is an error.
Result<std::optional<v1::Upgrade>> lastOf(const state::State& st);
// Stores record (its protobuf JSON form) as updater.last, or null for nothing.
Result<void> setLast(state::State& st, const std::optional<v1::Upgrade>& record);
// The version, or "unpinned" for the empty text.
std::string displayVersion(std::string_view version);

}  // namespace zarnu::updater
