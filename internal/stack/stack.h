// The container stack of an install: the containers that the service catalog asks for, compared
// with those the Docker Engine runs (Plan), and brought in line with them.
//
// Every container, volume and network the stack creates carries the label
// email.brennock.managed=true; a container without it is never planned, re-created or removed.
// What an install consists of on the engine's side is recorded only in the containers' labels:
// the spec hash in email.brennock.spec names the spec a container was created from. The stack
// keeps nothing between calls and takes no lock; its callers hold the install lock.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/catalog/catalog.h"
#include "internal/stack/engine.h"
#include "internal/stack/fwd.h"
#include "internal/stack/maintenance.h"
#include "internal/stack/spec.h"
#include "internal/state/state.h"

namespace zarnu::stack {

// What an apply changes.
struct Plan {
  std::vector<std::string> Create;    // containers that are missing, in catalog order
  std::vector<std::string> Recreate;  // containers whose recorded spec hash differs
  std::vector<std::string> Start;     // unchanged containers that are not running
  std::vector<std::string> Remove;    // managed containers no longer wanted, sorted
  bool Preflight = false;             // the app's preflight runs before the app container
  bool Site = false;                  // the site is frozen and is handed back at the end

  // True when there is nothing to do: no name in any list and neither flag set.
  bool Empty() const;
  bool operator==(const Plan&) const = default;
};

enum PreflightMode : int {
  PreflightAuto = 0,    // run the preflight when the app container is created or re-created
  PreflightAlways = 1,  // always run it
  PreflightNever = 2,   // never run it
};

// A step run during an apply.
using Hook = std::function<Result<void>(const Context& ctx)>;

// How an apply or a plan is run.
struct Options {
  PreflightMode Preflight = PreflightAuto;
  // Environment values that replace the preflight container's own.
  std::map<std::string, std::string> PreflightOverrides;
  // Runs once the sqld containers are in line, before any other container is touched.
  Hook AfterSqld;
  // Runs once the preflight has succeeded, before the app container is touched.
  Hook AfterPreflight;
  // Components whose containers are left exactly as they are.
  std::vector<std::string> Keep;
};

// A desired container: its spec, with the hash set as its spec label.
struct desired {
  stack::Spec Spec;
  std::string Hash;
};

// The desired containers in catalog order, and the preflight's spec (not among them).
struct Desired {
  std::vector<desired> Containers;
  std::optional<stack::Spec> Preflight;
};

// The local image IDs that one plan, apply or maintenance switch has had from the engine, by
// reference, so that it asks once per distinct reference; "" for an image the engine lacks.
using ImageIDs = std::map<std::string, std::string>;

// Whether a container has just been started by the caller.
enum class Fresh { No, Yes };

// Whether a wait runs the container's health test itself until the engine's first check.
enum class Probe { No, Yes };

// The settle time of a freshly started container without a health check: a process that dies
// within it is not taken for a running one.
inline constexpr Duration kSettle = std::chrono::seconds(5);

// A container just started that has no health check, as it was last seen up: its run (the
// engine's StartedAt and restart count) and since when that run has been seen.
struct starting {
  std::string Name;
  std::optional<std::pair<std::string, int>> Run;
  TimePoint Since;
  TimePoint Deadline;
  std::string Status = "starting";
};

// One re-creation in progress: the new container, made under Spare (a temporary name of Name)
// or found there, takes Name once the old one, stopped, waits under Kept (the other temporary
// name) as the way back. Kept is empty while the old one still has its name; Placed tells that
// the new one has taken Name.
struct switched {
  std::string Name;
  std::string Kept;
  std::string Spare;
  bool Placed = false;
};

// What a maintenance switch leaves for CheckStarted: the containers it started that settle
// later, and its re-creations, whose old containers are kept until then.
struct Started {
  std::vector<starting> Settling;
  std::vector<switched> Switches;
};

// The end of a container's recent output that a failure's text carries (Wait, from logTail):
// the container and the text as the message holds it, so that a text joining two failures of
// the same container carries it once.
struct LogTail {
  std::string Container;
  std::string Text;
};

class Stack {
 public:
  std::shared_ptr<stack::Engine> Engine;
  std::filesystem::path InstallDir;  // absolute
  LineFunc Logf;                     // progress lines; none: the process log, "[stack] "
  // The clock of every wait. Tests replace it.
  base::Clock* Clock = &base::SystemClock();
  // The Compose file of the catalog. Tests replace it.
  std::string_view ServicesYML = catalog::ServicesYML();
  // How long a container without a health check must stay up in one run after its start before
  // it counts as up.
  Duration Settle = kSettle;

  // The catalog for the state, with the install folder and the install's .env as its values.
  // Errors of reading .env and of the catalog are returned unchanged.
  Result<catalog::Catalog> Catalog(const Context& ctx, const state::State& st) const;

  // Every container that carries the managed label, in any state, by each of its names
  // without the leading "/". The engine's error is returned unchanged.
  Result<std::map<std::string, ContainerSummary>> Managed(const Context& ctx) const;

  // What an apply of the state would change, computed without changing anything and without
  // pulling: a service whose image is missing is hashed with an empty image ID. Preflight
  // follows options.Preflight; Site is frozenSite. The first failure is returned unchanged.
  Result<stack::Plan> Plan(const Context& ctx, const state::State& st,
                           const Options& options) const;

  // Brings the engine in line with the state, in this order: the network and the named
  // volumes; the missing images; the Caddy site files (only where missing when "caddy" is kept,
  // not at all while the site is frozen); then each desired container in catalog order,
  // created, re-created or started and waited for, with options.AfterSqld run once the sqld
  // containers are in line and the preflight run just before the app; the surplus containers
  // removed; a frozen site handed back (thaw). Returns the plan it carried out. The first
  // failure ends the apply and is returned; from the plan on, the error carries the plan
  // (err.Find<Plan>()).
  //
  // A container whose spec changed is replaced without a gap and with a way back (ensure): the
  // new one is made beside the old one, which is stopped and kept under a temporary name only
  // then, and the new one takes the name and starts. The old ones go once every container is in
  // line and up. Until then any failure, an interrupt (ctx) included, puts each old one back in
  // place and starts it again, on a context nothing cancels, and the error ends with "; the old
  // <names> run again" (or what could not be put back); containers created anew stay.
  Result<stack::Plan> Apply(const Context& ctx, const state::State& st,
                            const Options& options) const;

  // Pulls each image that the engine lacks, reporting "pulling <reference>"; one that is present
  // is skipped. Fails with "pulling <reference>: <cause>", or with the error of the look-up.
  // With seen, the look-ups go through it (imageID) and a pulled reference leaves it.
  Result<void> Pull(const Context& ctx, const std::vector<std::string>& references,
                    ImageIDs* seen = nullptr) const;

  // Runs a one-shot container to its end and returns its output (standard output and standard
  // error as they came): a leftover of the same name is removed first, the image is pulled when
  // missing. Once created, the container is removed when RunOnce returns, whatever happens, even
  // when ctx is cancelled (its create and start run to their answer, so that a cancel never
  // leaves one the engine made unseen). A non-zero exit fails with "<name> exited with code
  // <n>:\n<the last 2,000 bytes of the output>" and carries the whole output in a
  // base::ExitError. With seen, the image's look-up goes through it (Pull).
  Result<std::string> RunOnce(const Context& ctx, const Spec& spec, ImageIDs* seen = nullptr) const;

  // Runs command in a running container, no output collected, and waits up to 60 seconds for
  // it: "<command> exited with code <n>", "<command> did not finish within 1m0s".
  Result<void> Exec(const Context& ctx, const std::string& container,
                    const std::vector<std::string>& command) const;

  // Waits up to 60 seconds, looking at it every tenth of a second, until the container is healthy;
  // one that restarts is waited for. With Probe::Yes, until the engine has run the container's
  // health test for the first time (one interval after the start), the wait also runs that test
  // itself in the container, at most every quarter second, and a test that passes ends the wait
  // although the engine still reports "starting" until its own first check. A running container
  // without a health check passes at once, unless it has just been started (Fresh::Yes): then it
  // passes once it is seen in the same run (the same StartedAt, no new restart) the settle time
  // (Settle) after it was first seen in that run, so that a process that dies soon after its start
  // is not taken for a running one; a new run starts the settle again. Fails at once with "<name>
  // exited with code <n>" for a container that does not run, and with "<name> was not healthy
  // within 1m0s (<last status>)", each followed by the container's recent output (logTail),
  // which the error carries as a LogTail.
  Result<void> Wait(const Context& ctx, const std::string& container, Fresh fresh = Fresh::No,
                    Probe probing = Probe::No) const;

  // The container's log as one text in the order it came, standard output and standard error
  // interleaved; tail is a line count as text or "all". A failure while reading carries what
  // was read in a PartialLog.
  Result<std::string> Logs(const Context& ctx, const std::string& container,
                           const std::string& tail) const;

  // Where the host reaches the container's port ("9000/tcp"): "127.0.0.1:49153", "[::1]:49153".
  // Fails with "<container> publishes no ports" or "<container> does not publish <port>".
  Result<std::string> PublishedPort(const Context& ctx, const std::string& container,
                                    const std::string& port) const;

  // The maintenance switch. With a served domain and a running Caddy container that reads the
  // site folder: On freezes the app's site behind the maintenance page and stops the app and its
  // workers; Off starts them and hands the site back once the app answers behind Caddy.
  // Otherwise the app and workers are re-created with ZARNU_MAINTENANCE (On) or without it.
  // The re-creations switch as an apply's do, the old containers put back on a failure. With
  // later, the re-created containers that would settle are added there instead of being waited
  // for, with the old ones they replace kept, for CheckStarted once the caller has done other
  // work.
  Result<void> Maintenance(const Context& ctx, const state::State& st, MaintenanceMode mode,
                           Started* later = nullptr) const;

  // Looks at the containers that Maintenance left in later, and empties it: one that no longer
  // runs fails as Wait does, one that has come back in a new run since is waited for as Wait
  // waits for a new run, and one still in the run it started in passes, however long that run
  // has lasted so far. Then the old containers go; on a failure they are put back instead, as
  // an apply's are.
  Result<void> CheckStarted(const Context& ctx, Started& later) const;

  // The steps, for this package and its tests.

  // <InstallDir>/.env, every key with its last value; a missing file is an empty map.
  Result<std::map<std::string, std::string>> dotenv() const;
  // The local image's ID; "" without error when the engine has no such image. With seen, a
  // reference found there is not asked of the engine, and the engine's answer is kept there.
  Result<std::string> imageID(const Context& ctx, const std::string& reference,
                              ImageIDs* seen = nullptr) const;
  // Each replica of each catalog service in catalog order, hashed and labelled with its hash;
  // the one-shot service's spec apart. Each distinct image is looked up once, through seen when
  // given. The first failure is returned.
  Result<stack::Desired> desired(const Context& ctx, const catalog::Catalog& cat,
                                 ImageIDs* seen = nullptr) const;
  // Whether the apply must hand the site back: "caddy" is not kept, a domain is served and the
  // site files on disk are frozen.
  bool frozenSite(const state::State& st, const Options& options) const;

  // Up to 2,000 bytes of the container's last 200 log lines after ":" and a line break; nothing
  // when there is no output or it cannot be read.
  std::string logTail(const Context& ctx, const std::string& container) const;
  // message followed by logTail, carrying it as a LogTail when there is one.
  Error withLog(const Context& ctx, const std::string& container, std::string message) const;
  // Hands a frozen site back: waits for the app behind Caddy (unless earlier is an error), then
  // writes the site files and reloads Caddy, up to 3 times. Returns the earlier error (or the
  // wait's) joined with the last failure.
  Result<void> thaw(const Context& ctx, const state::State& st, std::optional<Error> earlier) const;
  Result<void> reloadCaddy(const Context& ctx) const;
  // Waits up to 2 minutes until the app answers its readiness path as Caddy reaches it, checking
  // at most every half second.
  Result<void> waitUpstream(const Context& ctx) const;
  Result<void> ensureNetwork(const Context& ctx) const;
  Result<void> ensureVolumes(const Context& ctx, const catalog::Catalog& cat) const;
  Result<void> runPreflight(const Context& ctx, const std::map<std::string, std::string>& overrides,
                            const Spec& spec, ImageIDs* seen = nullptr) const;
  // Brings one container in line with d: re-created when its hash differs (replace; the old one
  // is the container of d's name or, when a switch was cut off after it moved the old one away,
  // that one), created when missing, started when not running, then waited for. A container of
  // d's spec under a temporary name of d's (a cut-off switch's) takes the name instead of a new
  // one being made. With settling, a container it started that has no health check is only
  // looked at once and joins settling, for settle. The re-creation goes to switches, for
  // commitSwitches or undoSwitches. A cancel before the container is touched ends it at once;
  // once begun, its engine requests run to their answer.
  Result<void> ensure(const Context& ctx, const std::map<std::string, ContainerSummary>& managed,
                      const stack::desired& d, std::vector<switched>& switches,
                      std::vector<starting>* settling = nullptr) const;
  // The switch of one container (its lines "removing <name>" and "creating <name>"): the new one
  // made as NextName beside old, unless spare names one of d's spec already; old stopped and
  // renamed to the other temporary name (one left there goes first); the new one renamed into
  // place and started. Each step is noted in switches as it is made; on a context nothing
  // cancels.
  Result<void> replace(const std::map<std::string, ContainerSummary>& managed,
                       const stack::desired& d, const std::string& old, std::string spare,
                       std::vector<switched>& switches) const;
  // The re-creations are done: their old containers go. The first failure is returned, after
  // every removal was tried.
  Result<void> commitSwitches(std::vector<switched>& switches) const;
  // Puts the old container of each re-creation back in place, the last first, on a context
  // nothing cancels: the new one goes, the old one takes its name again, starts and is waited
  // for. Returns cause followed by "; the old <names> run again" and, for each that could not be
  // put back, "; putting back the old <name> failed: <why>"; cause unchanged when there was none.
  Error undoSwitches(const Error& cause, std::vector<switched>& switches) const;
  // Removes a container with force, without a line; a missing one is no error.
  Result<void> discard(const Context& ctx, const std::string& name) const;
  // Runs the container's health test once through exec, as the engine runs it ("CMD" and
  // "CMD-SHELL" tests), within the check's time-out; true when it exits 0. Any failure to run it
  // counts as a failed test.
  bool probe(const Context& ctx, const std::string& container, const HealthConfig& check) const;
  // Exec with its time-out and the pause between its looks at the command.
  Result<void> exec(const Context& ctx, const std::string& container,
                    const std::vector<std::string>& command, Duration timeout, Duration poll) const;
  // The first look at a container just started: one that does not run fails as Wait does, one
  // with a health check is waited for now, one without joins settling.
  Result<void> watchStart(const Context& ctx, const std::string& container,
                          std::vector<starting>& settling) const;
  // Watches the containers together until each has been seen in one run for Settle (or is
  // healthy, for one whose image brings a health check), with the failures of Wait; a container
  // seen in a new run starts its settle again. An apply of many containers waits the settle
  // time once, not once per container.
  Result<void> settle(const Context& ctx, std::vector<starting> settling) const;
  // Stops and removes a container; a missing one is no error.
  Result<void> remove(const Context& ctx, const std::string& name) const;
  // The app's own maintenance, through ZARNU_MAINTENANCE in its and the workers' environment;
  // with later, as Maintenance.
  Result<void> appMaintenance(const Context& ctx, const state::State& st, MaintenanceMode mode,
                              Started* later = nullptr) const;
  // Stops the app and worker containers; missing ones are skipped. Each stop runs to its answer
  // (a cancel is taken between them), so that what comes after finds them stopped.
  Result<void> stopApp(const Context& ctx, const state::State& st) const;
  // Whether zarnu-caddy runs and mounts something at /etc/caddy.
  bool caddyReadsFolder(const Context& ctx) const;

  // Formats a progress line and hands it to Logf.
  template <class... Args>
  void logf(fmt::format_string<Args...> format, Args&&... args) const {
    line(fmt::format(format, std::forward<Args>(args)...));
  }

 private:
  void line(std::string_view text) const;
};

// What a log read got before it failed; carried by the error of Stack::Logs.
struct PartialLog {
  std::string Text;
};

// A stack over engine for the install in dir. Without logf, progress lines go to the process
// log, each prefixed "[stack] ".
std::shared_ptr<Stack> New(std::shared_ptr<stack::Engine> engine, std::filesystem::path dir,
                           LineFunc logf = nullptr);

// The plan of the desired containers against the managed ones: create what is missing, re-create
// what carries another hash, start what is stopped, remove the managed containers that are not
// wanted (sorted); containers of a component in keep are left alone. A missing container whose
// spec is found under one of its temporary names (NextName, PrevName) is started from there, and
// that one is not removed. Preflight is set when the app container is created or re-created.
stack::Plan plan(const std::vector<desired>& want,
                 const std::map<std::string, ContainerSummary>& managed,
                 const std::vector<std::string>& keep);

}  // namespace zarnu::stack
