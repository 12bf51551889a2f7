// The report of zarnu status: collected from the state, the stack and the registry, and written
// as text or JSON.
#include "cmd/zarnu/shared/status_report.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include "cmd/zarnu/shared/install_stack.h"
#include "cmd/zarnu/shared/mode_check.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/caddy/caddy.h"
#include "internal/catalog/catalog.h"
#include "internal/components/updater.h"
#include "internal/stack/stack.h"
#include "internal/ui/term.h"

namespace zarnu::cmd {

namespace {

constexpr std::string_view kComponentLabel = "email.brennock.component";
constexpr std::string_view kPreflight = "zarnu-preflight";
constexpr std::string_view kMaintenanceVariable = "ZARNU_MAINTENANCE=";

bool healthy(const std::vector<const containerStatus*>& list) {
  if (list.empty()) return false;
  return std::all_of(list.begin(), list.end(), [](const containerStatus* c) {
    return c->State == "running" && (c->Health.empty() || c->Health == "healthy");
  });
}

// Whether a catalog service belongs to the component: the others (the cloud gateways) run
// nothing on this server.
bool runsHere(std::string_view component) {
  return std::any_of(catalog::ServiceOrder.begin(), catalog::ServiceOrder.end(),
                     [&](std::string_view s) { return catalog::ComponentOf(s) == component; });
}

std::string healthCell(const componentStatus& c) {
  if (c.Healthy) return "ok";
  if (c.Name != "app" && !runsHere(c.Name)) return "cloud";
  return "NOT HEALTHY";
}

// The characters of UTF-8 text: every byte that continues none.
size_t runeCount(std::string_view s) {
  return static_cast<size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// Rows of cells in columns: every cell but the last padded to its column's widest cell plus
// two blanks, the last as it is.
std::string table(const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> widths;
  for (const auto& row : rows) {
    for (size_t i = 0; i + 1 < row.size(); ++i) {
      if (widths.size() <= i) widths.resize(i + 1);
      widths[i] = std::max(widths[i], runeCount(row[i]));
    }
  }
  std::string out;
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) {
      out += row[i];
      if (i + 1 < row.size()) out.append(widths[i] + 2 - runeCount(row[i]), ' ');
    }
    out += '\n';
  }
  return out;
}

std::string lowerWithout(std::string text, std::string_view prefix) {
  if (text.starts_with(prefix)) text.erase(0, prefix.size());
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The fields of the last run that the text reads, all strings; nothing when the record does not
// decode or has no state.
std::optional<std::map<std::string, std::string>> lastFields(const std::string& raw) {
  auto doc = nlohmann::json::parse(raw, nullptr, false);
  if (doc.is_discarded() || !(doc.is_object() || doc.is_null())) return std::nullopt;
  std::map<std::string, std::string> f;
  for (const char* key : {"kind", "fromVersion", "toVersion", "state", "step", "error"}) {
    if (!doc.is_object() || !doc.contains(key) || doc[key].is_null()) continue;
    if (!doc[key].is_string()) return std::nullopt;
    f[key] = doc[key].get<std::string>();
  }
  if (f["state"].empty()) return std::nullopt;
  return f;
}

// The last run's line(s), or nothing when the record does not decode or has no state.
std::string lastRun(const std::string& raw) {
  auto fields = lastFields(raw);
  if (!fields) return "";
  auto& f = *fields;
  std::string out =
      fmt::format("\nLast {}: {} → {}, {}\n", lowerWithout(f["kind"], "UPGRADE_KIND_"),
                  f["fromVersion"], f["toVersion"], lowerWithout(f["state"], "UPGRADE_STATE_"));
  if (!f["error"].empty()) out += "  " + f["error"] + "\n";
  return out;
}

// What finishes a change that a failed or cut-off command left half done, as long as no command
// holds the install lock. A failed upgrade's restore is left to the operator, whom its error
// names the snapshot: starting its containers again could run a release on a database that is
// not its own.
std::vector<std::string> remedies(const statusReport& report) {
  if (!report.Idle) return {};
  auto f = lastFields(report.Last).value_or(std::map<std::string, std::string>{});
  const std::string& state = f["state"];
  if (f["kind"] == "UPGRADE_KIND_ROLLBACK" && state == "UPGRADE_STATE_ROLLBACK_FAILED" &&
      f["fromVersion"] == report.Version && report.UndoSnapshot) {
    return {"The undo did not bring its release back: run sudo zarnu undo to finish it"};
  }
  if (state == "UPGRADE_STATE_ROLLBACK_FAILED") return {};
  if (state == "UPGRADE_STATE_RUNNING") {
    // A run cut off with its process: an apply now could start a release on a database that is
    // not its own, which the repair puts right.
    return {
        "The last run was cut off and is not repaired yet: the updater repairs it, as does "
        "the next sudo zarnu apply, update or undo before it starts"};
  }
  // A container kept under its temporary name by a switch that was cut off: the next apply
  // finishes the switch or puts the old container back.
  for (const auto& c : report.Containers) {
    if (std::string name(stack::ReplacedName(c.Name)); !name.empty()) {
      return {fmt::format(
          "A change was cut off while it replaced {}: run sudo zarnu apply to finish it", name)};
    }
  }
  if (report.MaintenanceSince) {
    return {
        "No zarnu command is running: run sudo zarnu apply to take the app out of "
        "maintenance"};
  }
  const bool appRuns = !report.Components.empty() && report.Components.front().Healthy;
  if (state == "UPGRADE_STATE_FAILED" && !appRuns) {
    return {"The app does not run: run sudo zarnu apply to start it again"};
  }
  return {};
}

// When the app's own maintenance began: ZARNU_MAINTENANCE of its containers holds the time.
std::optional<TimePoint> appMaintenanceSince(const std::vector<std::string>& env) {
  for (const auto& kv : env) {
    if (!kv.starts_with(kMaintenanceVariable)) continue;
    auto since = base::ParseRFC3339(std::string_view(kv).substr(kMaintenanceVariable.size()));
    if (since) return *since;
  }
  return std::nullopt;
}

}  // namespace

std::string statusTime(TimePoint t) {
  // "2026-01-02T03:04:05Z" read as people write it.
  std::string text = base::FormatRFC3339(t);
  text[10] = ' ';
  text.pop_back();
  return text + " UTC";
}

Result<statusReport> collectStatus(const Context& ctx) {
  auto st = state::Load(currentMode.dir);
  if (!st) return st.error();
  auto stk = installStack();
  if (!stk) return stk.error();
  auto managed = (*stk)->Managed(ctx);
  if (!managed) return managed.error();
  std::vector<containerStatus> containers;
  std::optional<TimePoint> maintenance = caddy::FrozenSince(currentMode.dir);
  for (const auto& [name, summary] : *managed) {
    containerStatus c{.Name = name, .State = summary.State};
    if (auto label = summary.Labels.find(std::string(kComponentLabel));
        label != summary.Labels.end()) {
      c.Component = label->second;
    }
    auto info = (*stk)->Engine->ContainerInspect(ctx, name);
    if (info && info->State && info->State->Health) c.Health = info->State->Health->Status;
    if (info && c.Component == "app" && name != kPreflight && stack::ReplacedName(name).empty() &&
        !maintenance) {
      maintenance = appMaintenanceSince(info->Config.Env);
    }
    containers.push_back(std::move(c));
  }
  statusReport r = buildReport(ctx, *st, std::move(containers));
  r.MaintenanceSince = maintenance;
  // Taken and given back at once: only a command that holds it keeps the install as it is now.
  if (auto lock = state::TryAcquire(currentMode.dir)) {
    r.Idle = true;
    lock->Release();
  }
  std::error_code ec;
  r.UndoSnapshot = std::filesystem::is_directory(
      std::filesystem::path(currentMode.dir) / "snapshots" / "current", ec);
  return r;
}

statusReport buildReport(const Context& ctx, const state::State& st,
                         std::vector<containerStatus> containers, const statusSources& sources) {
  statusReport r;
  r.Version = st.App.Version;
  r.Updater = st.Components.Updater ? st.Components.Updater->Mode : "off";
  r.Last = st.Updater.Last;
  std::sort(containers.begin(), containers.end(),
            [](const auto& a, const auto& b) { return a.Name < b.Name; });
  r.Containers = std::move(containers);

  std::map<std::string, std::vector<const containerStatus*>> byComponent;
  for (const auto& c : r.Containers) {
    // One kept for a moment while a new one takes its place says nothing of the component.
    if (!stack::ReplacedName(c.Name).empty()) continue;
    byComponent[c.Component].push_back(&c);
  }
  std::vector<const containerStatus*> app;
  for (const auto* c : byComponent["app"]) {
    // A one-shot preflight left behind has exited; the app serves all the same.
    if (c->Name != kPreflight) app.push_back(c);
  }
  r.Components.push_back({"app", st.App.Version, healthy(app)});

  for (const components::Component* c : sources.Registry) {
    auto status = c->Status(ctx, st);
    if (!status.On) continue;
    std::string name = c->Name();
    bool ok = healthy(byComponent[name]);
    if (name == "updater" && st.Components.Updater && st.Components.Updater->Mode == "systemd") {
      ok = (sources.UnitState ? sources.UnitState(ctx) : components::UnitState(ctx)) == "active";
    }
    r.Components.push_back({name, status.Detail, ok});
  }
  return r;
}

Result<std::string> statusJSON(const statusReport& report) {
  using base::AppendJSONString;
  using base::JSONEscape;
  auto str = [](std::string& out, std::string_view key, std::string_view value) {
    AppendJSONString(out, key, JSONEscape::Go);
    out += ':';
    AppendJSONString(out, value, JSONEscape::Go);
  };
  std::string out = "{";
  str(out, "version", report.Version);
  out += ',';
  str(out, "updater", report.Updater);
  out += R"(,"lastUpgrade":)";
  out += base::TrimSpace(report.Last).empty() ? std::string_view("null") : report.Last;
  out += R"(,"components":[)";
  for (size_t i = 0; i < report.Components.size(); ++i) {
    const auto& c = report.Components[i];
    if (i > 0) out += ',';
    out += '{';
    str(out, "name", c.Name);
    out += ',';
    str(out, "detail", c.Detail);
    out += c.Healthy ? R"(,"healthy":true})" : R"(,"healthy":false})";
  }
  out += R"(],"containers":)";
  if (report.Containers.empty()) {
    out += "null";
  } else {
    out += '[';
    for (size_t i = 0; i < report.Containers.size(); ++i) {
      const auto& c = report.Containers[i];
      if (i > 0) out += ',';
      out += '{';
      str(out, "name", c.Name);
      out += ',';
      str(out, "component", c.Component);
      out += ',';
      str(out, "state", c.State);
      if (!c.Health.empty()) {
        out += ',';
        str(out, "health", c.Health);
      }
      out += '}';
    }
    out += ']';
  }
  out += '}';
  // The stored record goes through the re-indenter with the rest: its tokens stay as written.
  auto indented = base::IndentRawJSON(out, 2);
  if (!indented) return Errorf("writing the status as JSON: updater.last: {}", indented.error());
  return *indented + "\n";
}

std::string statusText(const statusReport& report) {
  std::string out = ui::Bold(fmt::format("Zarnu {}", report.Version)) + "\n";
  std::vector<std::vector<std::string>> rows;
  for (const auto& c : report.Components) {
    std::string detail = c.Detail;
    if (c.Name == "app" && report.MaintenanceSince) {
      if (!detail.empty()) detail += ' ';
      detail += fmt::format("(in maintenance since {})", statusTime(*report.MaintenanceSince));
    }
    rows.push_back({c.Name, healthCell(c), detail});
  }
  out += table(rows);
  out += '\n';
  rows.clear();
  for (const auto& c : report.Containers) rows.push_back({c.Name, c.State, c.Health});
  out += table(rows);
  out += lastRun(report.Last);
  if (auto lines = remedies(report); !lines.empty()) {
    out += '\n';
    for (const auto& line : lines) out += ui::Yellow("! ") + line + "\n";
  }
  return out;
}

}  // namespace zarnu::cmd
