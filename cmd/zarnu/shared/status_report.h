// The report of `zarnu status`: what it collects and how it is shown, as text or as JSON.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/components/components.h"
#include "internal/components/install.h"
#include "internal/state/state.h"

namespace zarnu::cmd {

struct componentStatus {
  std::string Name;    // "app" or the component's name
  std::string Detail;  // the app version for the app, else the component's Status detail
  bool Healthy = false;
  bool operator==(const componentStatus&) const = default;
};

struct containerStatus {
  std::string Name;       // "zarnu-sqld"
  std::string Component;  // the container's component label, empty when it has none
  std::string State;      // Docker's state word: "running", "exited", ...
  std::string Health;     // "starting", "healthy", "unhealthy"; empty without a health check
  bool operator==(const containerStatus&) const = default;
};

// The fields in the order of the JSON record.
struct statusReport {
  std::string Version;  // the app version of the state file
  std::string Updater;  // the updater's mode, or "off"
  std::string Last;     // updater.last as stored: raw JSON
  std::vector<componentStatus> Components;
  std::vector<containerStatus> Containers;  // sorted by name

  // For the text alone; the JSON carries none of these.
  // When the app (ZARNU_MAINTENANCE of its container) or its site (the frozen Caddyfile) went
  // into maintenance; nothing while neither is in it.
  std::optional<TimePoint> MaintenanceSince;
  // No zarnu command holds the install lock, so what the install shows stays until a command
  // changes it.
  bool Idle = false;
  // The snapshot an undo restores is there (<install>/snapshots/current).
  bool UndoSnapshot = false;
  // What failed or cut-off changes left for apply: the work in <install>/pending-work and the
  // forced keys in <install>/forced-keys; the error of a file of them that does not read.
  std::vector<components::Work> Pending;
  std::vector<std::string> PendingKeys;
  std::string PendingFault;
};

// A time as the status text writes it, in UTC: "2026-01-02 03:04:05 UTC".
std::string statusTime(TimePoint t);

// What the report is built from beside the state and the containers; tests replace them.
struct statusSources {
  std::vector<const components::Component*> Registry = components::Registry();
  std::function<std::string(const Context&)> UnitState;  // none: components::UnitState
};

// Loads the state of the current install, lists the managed containers with their health and
// builds the report, with the maintenance, the install lock and the undo's snapshot as they are
// now. Errors of the state, the stack and the container list are returned as they are; a
// container whose inspection fails has no health.
Result<statusReport> collectStatus(const Context& ctx);

// The report of st and containers (sorted by name): the app's row, then each component of the
// registry that is on, in registry order. A row is healthy when its containers are all running
// and healthy or without a health check, and there is at least one; the app's row leaves out the
// preflight; the updater under systemd is healthy exactly when its unit is "active".
statusReport buildReport(const Context& ctx, const state::State& st,
                         std::vector<containerStatus> containers,
                         const statusSources& sources = {});

// The report as JSON with two blanks a level and a final newline; "<", ">" and "&" in strings
// escaped; updater.last spliced in token for token.
Result<std::string> statusJSON(const statusReport& report);

// The report for people: the heading, the components table (the app's detail followed by
// "(in maintenance since <time>)" while it is in maintenance), a blank line, the containers
// table and, when updater.last records a run, a blank line and "Last <kind>: <from> → <to>,
// <state>" (and the error, indented by two). When no command holds the install lock and the
// install is left out of line, a blank line and the remedy as a warning: an undo that did not
// get its release back is finished by sudo zarnu undo; maintenance, and an app that does not run
// after a failed run, by sudo zarnu apply; a run cut off and not repaired yet is named as that.
// Short of an undo or a run cut off, what failed or cut-off changes left comes first, each also
// finished by apply: a pending-work file that does not read, as its error names it; a setup cut
// off ("Setup did not finish: run sudo zarnu apply to finish it"); other pending work and forced
// keys ("A change did not finish: run sudo zarnu apply to finish: <what is left>").
std::string statusText(const statusReport& report);

}  // namespace zarnu::cmd
