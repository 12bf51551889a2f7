// The upgrade manager's Backend on the install's container stack, and the readiness wait.
//
// Database snapshots are cold copies of sqld's data volume: sqld is stopped, a one-shot
// container ("zarnu-snapshot", the sqld image, no network, no labels) copies the volume's whole
// content with cp -a into <install>/snapshots/<name>/ or back, and sqld is started again. A
// snapshot exists exactly while its folder does. The backend keeps nothing between calls and
// takes no lock: the install lock held by the run keeps other commands away.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/stack/stack.h"
#include "internal/state/state.h"
#include "internal/updater/manager.h"

namespace zarnu::updater {

// The name of sqld's container, of the snapshot container and of the preflight's.
inline constexpr const char* kSqldContainer = "zarnu-sqld";
inline constexpr const char* kSnapshotContainer = "zarnu-snapshot";
inline constexpr const char* kPreflightContainer = "zarnu-preflight";

// The time an undefined readiness time-out stands for.
inline constexpr Duration kDefaultReadyTimeout = std::chrono::minutes(2);

class StackBackend : public Backend {
 public:
  // The install's stack: its engine, its install folder and its progress lines; its Clock
  // paces the readiness wait and sqld's health wait.
  std::shared_ptr<stack::Stack> Stack;
  // What the readiness wait probes; empty: http://127.0.0.1:<app port>/api/readyz.
  std::string ReadyURL;
  Duration ReadyTimeout = kDefaultReadyTimeout;

  // Removes <install>/snapshots/<name> with everything in it; a missing one is no error.
  Result<void> DropSnapshot(const std::string& name) override;
  // True when <install>/snapshots/<name> is a folder.
  bool HasSnapshot(const std::string& name) override;
  // The stack's maintenance switch, unchanged.
  Result<void> Maintenance(const Context& ctx, const state::State& st,
                           stack::MaintenanceMode mode) override;
  // The catalog's preflight service of the triple as a one-shot container; fails with "the
  // catalog has no preflight service" or the stack's one-shot error, unchanged.
  Result<void> Preflight(const Context& ctx, const state::State& st,
                         const state::Images& images) override;
  // Replaces the folder of to by that of from; on failure from stays where it was.
  Result<void> PromoteSnapshot(const std::string& from, const std::string& to) override;
  // The stack's pull of the app, preflight and worker images, in this order.
  Result<void> Pull(const Context& ctx, const state::Images& images) override;
  // Stops sqld, copies the snapshot back over the volume's whole content, starts sqld. The
  // copy checks the snapshot first, so a missing one fails before anything is deleted; a failed
  // copy leaves sqld stopped.
  Result<void> RestoreSnapshot(const Context& ctx, const state::State& st,
                               const std::string& name) override;
  // Stops sqld, copies the volume into the snapshot (an older one of that name is removed
  // first), starts sqld again whatever the copy gave; the copy's error comes first.
  Result<void> SaveSnapshot(const Context& ctx, const state::State& st,
                            const std::string& name) override;
  // The stack's maintenance switch, then SaveSnapshot. The app and workers that the switch
  // re-creates serve only until the upgrade's switch replaces them, and the new release's
  // readiness wait is the run's check: they are not waited for to settle, but watched while
  // the copy runs (stack::Stack::CheckStarted after it), so the settle time adds nothing to the
  // time the app is away; the containers they replace are kept until then. One that has died by
  // then fails the step as the switch would have, the old containers put back: "putting the app
  // in maintenance: <name> exited with code <n>…; the old … run again".
  Result<void> SnapshotInMaintenance(const Context& ctx, const state::State& st,
                                     const std::string& name) override;
  // <install>/snapshots
  std::string SnapshotDir() override;
  // True when sqld is on and the last DATABASE_URL of <install>/.env is exactly
  // http://app.sqld:8080; false for anything else, an unreadable file included.
  bool Snapshots(const state::State& st) override;
  // The status-change time of the folder <install>/snapshots/<name>, which the save script
  // makes anew and cp -a sets again at its end; nothing when it is no folder.
  std::optional<TimePoint> SnapshotTime(const std::string& name) override;
  // Removes zarnu-snapshot and zarnu-preflight with force (a running copy or preflight is
  // killed); a missing one is no error.
  Result<void> RemoveLeftovers(const Context& ctx) override;
  // Starts zarnu-sqld ("starting zarnu-sqld: …") and waits until it is healthy (the stack's
  // wait error, unchanged), running its health test itself until the engine's first check
  // (stack::Probe::Yes): the wait ends once sqld answers, while the engine may still report
  // "starting" for up to one check interval.
  Result<void> StartSqld(const Context& ctx) override;
  // Records the triple as the state's app (version ImagesVersion(images), empty for a triple
  // that is no release's) through lock ("writing zarnu.json: …", nothing applied), then applies
  // the stack with every component but the app's and the workers' kept as it is. The stack
  // replaces each container create-first: the old one is stopped only once its successor
  // exists, is removed only once all are up, and is put back should one fail.
  Result<void> Switch(const Context& ctx, state::Lock& lock, const state::Images& images) override;
  // The readiness wait on readyURL(st) for ReadyTimeout, paced by the stack's clock.
  Result<void> WaitReady(const Context& ctx, const state::State& st) override;

  // The steps, for this package and its tests.
  std::filesystem::path dir() const;
  std::string readyURL(const state::State& st) const;
  // The snapshot container for the state, running "set -euo pipefail; " and script.
  Result<stack::Spec> snapshotSpec(const Context& ctx, const state::State& st,
                                   const std::string& script) const;
  // Makes <install>/snapshots (0700) and runs script in the snapshot container.
  Result<void> sqldShell(const Context& ctx, const state::State& st,
                         const std::string& script) const;
  Result<void> stopSqld(const Context& ctx) const;
};

// The scripts of the snapshot container for the snapshot name.
std::string SaveScript(const std::string& name);
std::string RestoreScript(const std::string& name);

// A copy of st whose app record names images (its version ImagesVersion(images)).
state::State withImages(const state::State& st, const state::Images& images);

// The components that a switch keeps as they are: every component of the catalog's service
// order but "app" and "worker", each once, in that order.
std::vector<std::string> appComponents();

// Waits until a GET of url answers 200 (redirects followed), trying at once and then half a
// second after each attempt began (at once after one that took longer), each attempt limited to
// 5 seconds; the pause and the deadline (now plus timeout) are on clock. Fails with "<url> was not
// ready within <timeout> (last: <the last transport error, or "answered <status>">)", with the
// context's error when ctx ends during a pause, and at once for a url that does not parse.
Result<void> WaitReady(const Context& ctx, const std::string& url, Duration timeout,
                       base::Clock& clock = base::SystemClock());

}  // namespace zarnu::updater
