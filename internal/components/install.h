// One change to an install folder (Install) and the driver that applies it (Runner).
//
// An Install lives for one change: the Runner builds it under the install lock, a change
// function edits it (a component's Add or Remove, a settings edit), and the Runner saves its
// files, writes the state file and brings the stack in line. An Install built outside the
// Runner (to compute a warning, to read a gateway's token) is read and never saved.
#pragma once

#include <fmt/core.h>

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/components/fwd.h"
#include "internal/envfile/envfile.h"
#include "internal/stack/stack.h"
#include "internal/state/state.h"

namespace zarnu::components {

// <dir>/.env
std::filesystem::path EnvPath(const std::filesystem::path& dir);
// <dir>/env/<name>; the name carries its ".env" suffix ("objstore.env").
std::filesystem::path EnvFilePath(const std::filesystem::path& dir, std::string_view name);

// A piece of a change's work that is recorded beside zarnu.json (PendingWorkPath) until the change
// has finished, so that a later change or `apply` carries it out again: the name of a kind of
// work the Runner knows (Schedule), or of one its caller acts on once it is done (setup's
// closing lines), and the texts it needs.
struct Work {
  std::string Name;
  std::vector<std::string> Args;
  bool operator==(const Work&) const = default;
};

// One change to one install folder. Hooks may hold a reference to it, so it is never copied or
// moved: NewInstall hands it out behind a pointer.
class Install {
 public:
  Install(std::filesystem::path dir, state::State st, envfile::File env);
  Install(const Install&) = delete;
  Install& operator=(const Install&) = delete;
  Install(Install&&) = delete;
  Install& operator=(Install&&) = delete;

  // The install's stack; set by the Runner, absent in an Install built only for a warning.
  std::shared_ptr<stack::Stack> Stack;
  std::filesystem::path Dir;
  // The state being edited: components switch on by setting their record in
  // State.Components and off by clearing it.
  state::State State;
  // <Dir>/.env as read when the Install was built.
  envfile::File Env;
  // Instance-setting keys whose .env value must replace what the app stored from its
  // dashboard; no duplicates, in order of first forcing.
  std::vector<std::string> Forced;
  // Docker volumes to delete once the change has been applied.
  std::vector<std::string> Purge;
  // Messages for the operator, printed after the change, one per line.
  std::vector<std::string> Notices;
  // Run before the stack is brought in line.
  std::vector<Hook> Before;
  // Run once the sqld containers are up, before any other service starts.
  std::vector<Hook> AfterSqld;
  // Run after the stack has been brought in line.
  std::vector<Hook> After;
  // The work of this change that is recorded until the change has finished: what Schedule
  // adds, and work of the caller's own.
  std::vector<components::Work> Pending;

  // Adds the component work of that name: its hook goes to Before or After and the work to
  // Pending. The hook reads what it needs from the Install when it runs, and does nothing when
  // the state no longer calls for it (the component went off since). The kinds:
  //   "updater-unit" (Before): InstallUnit, while the updater runs under systemd;
  //   "updater-unit-removal" (After): RemoveUnit, unless the updater runs under systemd;
  //   "objstore-bucket" (After): the bucket "drive" with env/objstore.env's keys, while the
  //     object store is on;
  //   "resend-bucket" (Before): the bucket "gateway-resend" the same way, while the Resend
  //     gateway keeps its blobs on the object store;
  //   "resend-health" (After): the wait for the Resend gateway's host to answer, while it is on;
  //   "resend-namespace" (After): the deletion of the sqld namespace resend with .env's
  //     SQLD_ADMIN_KEY, unless the Resend gateway keeps its database there again.
  // A name that is not one of these is a fault of the program: it aborts.
  void Schedule(std::string_view name);

  // The env file <Dir>/env/<name>. The first call reads it (a missing file is an empty one;
  // another error is returned as the reader gives it, and nothing is remembered), keeps it to be
  // written when the install is saved and cancels an earlier RemoveEnvFile of it; later calls
  // return the same File without reading. The pointer stays valid as long as the Install,
  // unless RemoveEnvFile forgets the file.
  Result<envfile::File*> EnvFile(const std::string& name);
  // Forgets a loaded env file of that name and marks <Dir>/env/<name> for deletion.
  void RemoveEnvFile(const std::string& name);
  // Appends each key that is not in Forced yet.
  void Force(std::initializer_list<std::string_view> keys);
  void Force(const std::vector<std::string>& keys);
  // Formats a message and appends it to Notices.
  template <class... Args>
  void Notice(fmt::format_string<Args...> format, Args&&... args) {
    Notices.push_back(fmt::format(format, std::forward<Args>(args)...));
  }

  // For the Runner and the tests: writes the install's files, stopping at the first failure
  // (files written before it stay written): .env, every loaded env file (mode 0600, the env
  // folder made 0700), then deletes the env files marked for deletion (a missing one counts as
  // deleted), then writes the Caddy site files for State with no site frozen.
  Result<void> save() const;
  // For the Runner and the tests: every env file this change loaded, by name, as it would be
  // written.
  const std::map<std::string, envfile::File>& envFiles() const { return files_; }
  // For the Runner: the names of the env files marked for deletion.
  const std::vector<std::string>& removedEnvFiles() const { return removed_; }

 private:
  std::map<std::string, envfile::File> files_;
  std::vector<std::string> removed_;
};

// An Install of dir and st whose .env is read from dir (a missing file gives an empty one);
// read and parse errors are returned as the env file reader gives them.
Result<std::unique_ptr<Install>> NewInstall(const std::filesystem::path& dir, state::State st);

// ---- server lists

// In the .env server list under key (a JSON array of objects, each identified by its string
// member "id"), drops every object whose "id" is id and, when entry is given, appends entry
// (an object); writes the list back in the server-list format (base::GoJSON: compact, members
// in ascending byte order of their names, "<", ">", "&", U+2028 and U+2029 escaped,
// floating-point numbers in their shortest form, invalid UTF-8 as U+FFFD), or takes key out of
// .env when the list is empty; then forces key. A value that is not a JSON array of objects (null
// elements aside) fails with "<key> in .env is not a JSON array: <cause>" and changes nothing.
Result<void> SetServerEntry(Install& install, std::string_view key, std::string_view id,
                            const std::optional<nlohmann::json>& entry);

// The origin of the app's public address: the scheme, "://" and the host (with its port) of
// the .env value BETTER_AUTH_URL; empty when that does not parse as a URL (base::ParseURL)
// with a scheme and a host name.
std::string AppOrigin(const Install& install);

// ---- the runner

// Refuses state values that no change can work with, before anything is written: an appPort
// outside 1 to 65535 ("zarnu.json: appPort 70000 is not a port from 1 to 65535; correct it in
// <dir>/zarnu.json"), an app image that is not named ("zarnu.json: app.images.preflight is
// empty; …"; the worker's only while the worker component is on) and more worker replicas
// than kMaxReplicas. Load takes such values, so that read-only callers can still show them.
Result<void> CheckState(const std::filesystem::path& dir, const state::State& st);

// The most worker containers one install runs.
inline constexpr int kMaxReplicas = 100;

// <dir>/forced-keys: the forced keys of changes whose preflight has not succeeded yet, one per
// line. The Runner writes it (atomically, mode 0600) with the state file, merged with what it
// holds, and deletes it once a preflight that carried them has succeeded, so that the keys of a
// change whose stack step failed reach the app with the next apply.
std::filesystem::path PendingForcedPath(const std::filesystem::path& dir);
// The keys in <dir>/forced-keys in order; none when the file is missing.
Result<std::vector<std::string>> PendingForced(const std::filesystem::path& dir);

// <dir>/pending-work: the work of changes that have not finished (Install::Pending), as a JSON
// array of {"name", "args"}. The Runner writes it (atomically, mode 0600) with the state file,
// merged with what it holds, carries out the component work it holds before and after the
// stack as the change's own, and deletes it once the whole change has succeeded.
std::filesystem::path PendingWorkPath(const std::filesystem::path& dir);
// The work in <dir>/pending-work in order; none when the file is missing. A file that does not
// read as such a list fails with "<path>: <cause>; it holds this work: <Describe of each name
// that can still be read>. Set it aside with sudo mv <path> <path>.damaged and run sudo zarnu
// apply, then run again each command whose work it held".
Result<std::vector<Work>> PendingWork(const std::filesystem::path& dir);
namespace detail {
// The form of the pending work in its file, for PendingWork, the Runner and the tests: the work
// in text (failing with the cause that PendingWork names), and the text of a list of work.
Result<std::vector<Work>> readWork(std::string_view text);
std::string writeWork(const std::vector<Work>& work);
}  // namespace detail
// What the work does, for the operator: "install and start zarnu-updater.service", ...; the name
// for work the Runner does not know.
std::string Describe(const Work& work);

// Whether Runner::Change adds the remedy to a failure once the change is recorded.
enum class Remedy {
  Name,  // "; the change is saved in <dir>: run sudo zarnu apply to finish it"
  Omit,  // the caller names its own
};

// What Runner::Change did: the Install it built (none when the lock or the state file could not
// be had), whether the records hold the change (the state file was written: from there a
// failure leaves work for apply), the plan of the apply (also when the apply failed part-way)
// and the outcome: Ok, or the error that ended the change.
struct Changed {
  std::unique_ptr<components::Install> Install;
  bool Recorded = false;
  stack::Plan Plan;
  Result<void> Outcome;
  // On success, the work recorded for this change and earlier ones that is now done (work the
  // caller acts on among it).
  std::vector<Work> Finished;
};

// What Runner::Apply shows before it goes ahead: the plan for the state as it stands under the
// lock, and the work of earlier changes still to do. It returns whether to go ahead.
using ApplyConfirm =
    std::function<Result<bool>(const stack::Plan& plan, const std::vector<Work>& pending)>;

// The driver that applies one change to an install folder and its stack.
struct Runner {
  std::filesystem::path Dir;
  std::shared_ptr<stack::Stack> Stack;
  // Hears of a wait longer than a second for the install lock (state::Acquire).
  state::WaitNotice Waiting;
  // Runs first under the lock that Change and Apply take, before the state file is read: the
  // command's repair of an upgrade or undo cut off with its process. Its error ends the change.
  std::function<Result<void>(const Context& ctx, state::Lock& lock)> Repair;

  // Applies change under the install lock, in this order: take the lock (waiting while another
  // process holds it); Repair, if set; load the state file; build the Install with the runner's
  // Stack; call change; check the records (CheckState, and every env file the changed stack
  // reads: no NUL byte, carriage return, bytes that are not UTF-8, variable longer than
  // kMaxVariableBytes or .env key that ReservedKey names); save the Install's files; write the
  // pending forced keys, the pending work and the state file; run the Before hooks (the pending
  // component work of earlier changes first); bring the stack in line (Apply; with keys forced or
  // pending the
  // preflight always runs and learns them from ZARNU__UPDATER__FORCE_UPDATE_CONFIG_KEYS, the
  // names joined by ","; the AfterSqld hooks run as the apply's after-sqld step); run the After
  // hooks (pending ones first); delete the volumes in Purge (one that no longer exists counts as
  // deleted); delete the pending work. The lock is released on every way out. The first failure
  // ends the change: the records written before it stay. Once the state file is written, a
  // failure ends with the remedy (unless remedy is Remedy::Omit): "; the change is saved in
  // <dir>: run sudo zarnu apply to finish it", or, for a failed hook that is no recorded work, or
  // a failed volume deletion, which apply does not repeat, "; the change is saved in <dir>: run
  // the same command again to finish it"; the error carries it as its base::WayBack too.
  Changed Change(const Context& ctx, const ChangeFunc& change, Remedy remedy = Remedy::Name) const;

  // What `zarnu apply` does: takes the lock as Change does, loads the state, checks it, and
  // computes the plan for it (the preflight always run while forced keys are pending); hands
  // confirm the plan and the pending work, and unless it says no (or fails) finishes as Change
  // does with a change that changes nothing, without a remedy. When confirm says no, Outcome is
  // Ok and Install is none.
  Changed Apply(const Context& ctx, const ApplyConfirm& confirm) const;

  // The first application of a new install that setup has prepared (its .env edited, its
  // components added, its forced keys cleared, its hooks appended), whose state file does not
  // exist yet: sets install.Stack, checks the records as Change does, saves the install's files,
  // creates the state file, takes the install lock and finishes as Change does from the Before
  // hooks on. Its caller names the remedy of a failure.
  Result<stack::Plan> First(const Context& ctx, Install& install) const;

 private:
  // Where finish failed: in a step that apply repeats, or in one it does not.
  enum class Step { Apply, Hook };
  // The records written with the state: the pending forced keys merged with the install's;
  // returns the keys to send.
  Result<std::vector<std::string>> recordForced(const Install& install) const;
  // The pending work merged with the install's, written when it is more than was pending;
  // returns it. The pending component work that the install did not schedule itself goes to
  // earlier.
  Result<std::vector<Work>> recordWork(const Install& install, std::vector<Work>& earlier) const;
  // Change and Apply: confirm is none for Change.
  Changed change(const Context& ctx, const ChangeFunc& change, Remedy remedy,
                 const ApplyConfirm* confirm) const;
  // The steps of both from the Before hooks on; the plan of the apply goes to plan, the step
  // that failed to failed.
  Result<void> finish(const Context& ctx, Install& install, const std::vector<std::string>& forced,
                      const std::vector<Work>& earlier, stack::Plan& plan, Step& failed) const;
};

// The variable through which the app's preflight learns the forced keys.
inline constexpr std::string_view kForceKeysVariable = "ZARNU__UPDATER__FORCE_UPDATE_CONFIG_KEYS";

// The longest KEY=VALUE that Linux hands a process as one variable: 128 KiB with its final NUL.
inline constexpr size_t kMaxVariableBytes = 128 * 1024 - 1;

// Who sets a variable that is the tool's own and no line of .env may set, as the refusal names
// it ("set by zarnu alone: …"): ZARNU__UPDATER__FORCE_UPDATE_CONFIG_KEYS, every other variable
// under ZARNU__UPDATER__, and ZARNU_UPDATER_SOCKET. Nothing for any other key.
std::optional<std::string> ReservedKey(std::string_view key);

}  // namespace zarnu::components
