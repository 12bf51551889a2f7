#include "internal/stack/stack.h"

#include <algorithm>
#include <iterator>
#include <set>

#include "internal/base/log.h"
#include "internal/base/process.h"
#include "internal/base/text.h"
#include "internal/caddy/caddy.h"
#include "internal/envfile/envfile.h"

namespace zarnu::stack {

namespace {

using namespace std::chrono_literals;

constexpr Duration kWaitTimeout = 60s;
// A look at the engine costs the app nothing, so the waits look often: a container that turns
// healthy (or dies) is seen within a tenth of a second, not up to a poll late.
constexpr Duration kWaitPoll = 100ms;
// The engine runs a container's health test first one interval after the start (2 s for sqld,
// which answers long before); until then the wait runs the test itself, at most this often.
constexpr Duration kProbeEvery = 250ms;
// How often a probe's exec is looked at: a health test takes a few milliseconds.
constexpr Duration kProbePoll = 20ms;
// The engine's own time-out of a health test that sets none.
constexpr Duration kProbeTimeout = 30s;
constexpr Duration kExecTimeout = 60s;
constexpr Duration kExecPoll = 200ms;
constexpr Duration kUpstreamTimeout = 120s;
// Each readiness check is a request to the app: at most one every half second.
constexpr Duration kUpstreamPoll = 500ms;
constexpr int kThawTries = 3;
constexpr Duration kThawPause = 2s;
constexpr size_t kTailBytes = 2000;
constexpr const char* kTailLines = "200";
constexpr const char* kCaddy = "zarnu-caddy";
constexpr const char* kCaddyFolder = "/etc/caddy";
constexpr const char* kMaintenanceVariable = "ZARNU_MAINTENANCE";

// The last kTailBytes of out, without its trailing newlines.
std::string tail(std::string_view out) {
  if (out.size() > kTailBytes) out = out.substr(out.size() - kTailBytes);
  return std::string(base::TrimRight(out, "\n"));
}

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

std::string label(const std::map<std::string, std::string>& labels, std::string_view key) {
  auto it = labels.find(std::string(key));
  return it == labels.end() ? std::string() : it->second;
}

// The temporary name of name under which a container of the spec hash is kept, or "".
std::string spareOf(const std::map<std::string, ContainerSummary>& managed, const std::string& name,
                    const std::string& hash) {
  for (std::string n : {NextName(name), PrevName(name)}) {
    auto it = managed.find(n);
    if (it != managed.end() && label(it->second.Labels, kLabelSpec) == hash) return n;
  }
  return "";
}

}  // namespace

bool Plan::Empty() const {
  return Create.empty() && Recreate.empty() && Start.empty() && Remove.empty() && !Preflight &&
         !Site;
}

std::shared_ptr<Stack> New(std::shared_ptr<stack::Engine> engine, std::filesystem::path dir,
                           LineFunc logf) {
  auto s = std::make_shared<Stack>();
  s->Engine = std::move(engine);
  s->InstallDir = std::move(dir);
  s->Logf = std::move(logf);
  return s;
}

void Stack::line(std::string_view text) const {
  if (Logf) {
    Logf(text);
    return;
  }
  base::Logger("[stack] ").Print(text);
}

Result<std::map<std::string, std::string>> Stack::dotenv() const {
  auto f = envfile::Read(InstallDir / ".env");
  if (!f) return f.error();
  return f->Map();
}

Result<catalog::Catalog> Stack::Catalog(const Context& ctx, const state::State& st) const {
  auto env = dotenv();
  if (!env) return env.error();
  return catalog::loadCatalog(ctx, st, InstallDir, *env, ServicesYML);
}

Result<std::string> Stack::imageID(const Context& ctx, const std::string& reference,
                                   ImageIDs* seen) const {
  if (seen) {
    if (auto it = seen->find(reference); it != seen->end()) return it->second;
  }
  std::string id;
  auto img = Engine->ImageInspect(ctx, reference);
  if (img) {
    id = img->ID;
  } else if (!img.error().Is(ErrNotFound)) {
    return img.error();
  }
  if (seen) (*seen)[reference] = id;
  return id;
}

Result<stack::Desired> Stack::desired(const Context& ctx, const catalog::Catalog& cat,
                                      ImageIDs* seen) const {
  // Many replicas share one image: the engine is asked about each reference once.
  ImageIDs own;
  if (!seen) seen = &own;
  stack::Desired out;
  for (const auto& svc : cat.Services) {
    for (int replica = 1; replica <= svc.Replicas; ++replica) {
      auto spec = BuildSpec(replica, cat.Volumes, {}, svc);
      if (!spec) return spec.error();
      if (svc.OneShot) {
        out.Preflight = std::move(*spec);
        continue;
      }
      auto id = imageID(ctx, spec->Config.Image, seen);
      if (!id) return id.error();
      auto hash = Hash(*id, *spec);
      if (!hash) return hash.error();
      spec->Config.Labels[std::string(kLabelSpec)] = *hash;
      out.Containers.push_back({std::move(*spec), std::move(*hash)});
    }
  }
  return out;
}

Result<std::map<std::string, ContainerSummary>> Stack::Managed(const Context& ctx) const {
  ContainerListOptions options;
  options.All = true;
  options.Labels = {std::string(kLabelManaged) + "=true"};
  auto list = Engine->ContainerList(ctx, options);
  if (!list) return list.error();
  std::map<std::string, ContainerSummary> out;
  for (const auto& c : *list) {
    for (const auto& name : c.Names) {
      out[name.starts_with('/') ? name.substr(1) : name] = c;
    }
  }
  return out;
}

stack::Plan plan(const std::vector<desired>& want,
                 const std::map<std::string, ContainerSummary>& managed,
                 const std::vector<std::string>& keep) {
  stack::Plan p;
  std::set<std::string> wanted;
  for (const auto& d : want) {
    const Spec& s = d.Spec;
    wanted.insert(s.Name);
    if (contains(keep, s.Component)) continue;
    auto it = managed.find(s.Name);
    if (it == managed.end()) {
      // A replacement cut off between its renames left the wanted container under another name.
      if (std::string spare = spareOf(managed, s.Name, d.Hash); !spare.empty()) {
        wanted.insert(spare);
        p.Start.push_back(s.Name);
      } else {
        p.Create.push_back(s.Name);
      }
    } else if (label(it->second.Labels, kLabelSpec) != d.Hash) {
      if (std::string spare = spareOf(managed, s.Name, d.Hash); !spare.empty()) {
        wanted.insert(spare);
      }
      p.Recreate.push_back(s.Name);
    } else if (it->second.State != "running") {
      p.Start.push_back(s.Name);
    }
  }
  for (const auto& [name, c] : managed) {
    if (wanted.count(name)) continue;
    if (!contains(keep, label(c.Labels, kLabelComponent))) p.Remove.push_back(name);
  }
  std::sort(p.Remove.begin(), p.Remove.end());
  p.Preflight = contains(p.Create, "zarnu-app") || contains(p.Recreate, "zarnu-app");
  return p;
}

bool Stack::frozenSite(const state::State& st, const Options& options) const {
  if (contains(options.Keep, "caddy")) return false;
  return caddy::Fronts(st) && caddy::Frozen(InstallDir);
}

namespace {

// What is wanted against what runs, with the preflight as the options rule it and the site
// hand-back as given.
stack::Plan decide(const Desired& want, const std::map<std::string, ContainerSummary>& managed,
                   const Options& options, bool site) {
  stack::Plan p = plan(want.Containers, managed, options.Keep);
  if (options.Preflight == PreflightAlways) p.Preflight = true;
  if (options.Preflight == PreflightNever) p.Preflight = false;
  p.Site = site;
  return p;
}

}  // namespace

Result<stack::Plan> Stack::Plan(const Context& ctx, const state::State& st,
                                const Options& options) const {
  auto cat = Catalog(ctx, st);
  if (!cat) return cat.error();
  auto want = desired(ctx, *cat);
  if (!want) return want.error();
  auto managed = Managed(ctx);
  if (!managed) return managed.error();
  return decide(*want, *managed, options, frozenSite(st, options));
}

// ---------------------------------------------------------------------------------------------
// Apply

Result<void> Stack::ensureNetwork(const Context& ctx) const {
  auto n = Engine->NetworkInspect(ctx, std::string(kNetwork));
  if (n) return Ok();  // its settings are not compared
  if (!n.error().Is(ErrNotFound)) return n.error();
  auto made = Engine->NetworkCreate(ctx, std::string(kNetwork), std::string(kNetworkDriver),
                                    {{std::string(kLabelManaged), "true"}});
  if (!made) return made.error();
  return Ok();
}

Result<void> Stack::ensureVolumes(const Context& ctx, const catalog::Catalog& cat) const {
  std::set<std::string> made;
  for (const auto& svc : cat.Services) {
    for (const auto& v : svc.Config.Volumes) {
      if (v.Type != catalog::kVolumeTypeVolume) continue;
      auto it = cat.Volumes.find(v.Source);
      if (it == cat.Volumes.end() || !made.insert(it->second).second) continue;
      auto r = Engine->VolumeCreate(ctx, it->second, {{std::string(kLabelManaged), "true"}});
      if (!r) return Errorf("creating volume {}: {}", it->second, r.error());
    }
  }
  return Ok();
}

Result<void> Stack::Pull(const Context& ctx, const std::vector<std::string>& references,
                         ImageIDs* seen) const {
  for (const auto& ref : references) {
    auto id = imageID(ctx, ref, seen);
    if (!id) return id.error();
    if (!id->empty()) continue;
    // The pulled image has an ID that the next look-up learns.
    if (seen) seen->erase(ref);
    logf("pulling {}", ref);
    if (auto r = Engine->ImagePull(ctx, ref); !r) return Errorf("pulling {}: {}", ref, r.error());
  }
  return Ok();
}

Result<void> Stack::remove(const Context& ctx, const std::string& name) const {
  logf("removing {}", name);
  // The engine stops it within the container's own stop time-out.
  if (auto r = Engine->ContainerStop(ctx, name); !r && !r.error().Is(ErrNotFound)) {
    return Errorf("stopping {}: {}", name, r.error());
  }
  if (auto r = Engine->ContainerRemove(ctx, name, Force::No); !r && !r.error().Is(ErrNotFound)) {
    return Errorf("removing {}: {}", name, r.error());
  }
  return Ok();
}

Result<void> Stack::ensure(const Context& ctx,
                           const std::map<std::string, ContainerSummary>& managed,
                           const stack::desired& d, std::vector<switched>& switches,
                           std::vector<starting>* settling) const {
  const Spec& spec = d.Spec;
  const std::string& name = spec.Name;
  auto it = managed.find(name);
  const bool present = it != managed.end();
  const bool same = present && label(it->second.Labels, kLabelSpec) == d.Hash;
  bool running = false;
  // The engine finishes a create or a start whose request was cut, out of sight of whoever
  // cleans up after the cancel: these requests run to their answer, and a cancel is taken
  // before them and in the wait after. A switch, once begun, runs to its start, so that the
  // name is never left without a container.
  if (auto done = ctx.Err()) return *done;
  const Context whole = Context::Background();
  if (same) {
    running = it->second.State == "running";
    // An unchanged Caddy takes the site files written at the start of the apply.
    if (spec.Service == "caddy" && running) {
      if (auto r = reloadCaddy(ctx); !r) return r;
    }
    if (!running) {
      if (auto r = Engine->ContainerStart(whole, name); !r) {
        return Errorf("starting {}: {}", name, r.error());
      }
    }
  } else {
    // A container of this spec kept under a temporary name takes the name again.
    const std::string spare = spareOf(managed, name, d.Hash);
    // The container this one replaces: the one of its name, or the one a cut-off switch moved
    // away.
    std::string old = present ? name : "";
    if (old.empty() && managed.count(PrevName(name)) && spare != PrevName(name)) {
      old = PrevName(name);
    }
    if (!old.empty()) {
      if (auto r = replace(managed, d, old, spare, switches); !r) return r;
    } else {
      if (spare.empty()) {
        logf("creating {}", name);
        auto id = Engine->ContainerCreate(whole, spec.Config, spec.Host, spec.Network, name);
        if (!id) return Errorf("creating {}: {}", name, id.error());
      } else if (auto r = Engine->ContainerRename(whole, spare, name); !r) {
        return Errorf("renaming {} to {}: {}", spare, name, r.error());
      }
      if (auto r = Engine->ContainerStart(whole, name); !r) {
        return Errorf("starting {}: {}", name, r.error());
      }
    }
  }
  if (running) return Wait(ctx, name, Fresh::No);
  if (settling == nullptr) return Wait(ctx, name, Fresh::Yes);
  return watchStart(ctx, name, *settling);
}

Result<void> Stack::replace(const std::map<std::string, ContainerSummary>& managed,
                            const stack::desired& d, const std::string& old, std::string spare,
                            std::vector<switched>& switches) const {
  const Spec& spec = d.Spec;
  const std::string& name = spec.Name;
  const Context whole = Context::Background();
  logf("removing {}", name);
  logf("creating {}", name);
  // One that a cut-off switch moved away is kept there already.
  switches.push_back({.Name = name, .Kept = old == name ? "" : old});
  const size_t at = switches.size() - 1;
  if (spare.empty()) {
    // Beside the old one, which serves meanwhile.
    spare = NextName(name);
    if (managed.count(spare)) {
      if (auto r = discard(whole, spare); !r) return r;
    }
    auto id = Engine->ContainerCreate(whole, spec.Config, spec.Host, spec.Network, spare);
    if (!id) return Errorf("creating {}: {}", name, id.error());
  }
  switches[at].Spare = spare;
  if (old == name) {
    if (auto r = Engine->ContainerStop(whole, name); !r && !r.error().Is(ErrNotFound)) {
      return Errorf("stopping {}: {}", name, r.error());
    }
    const std::string away = spare == PrevName(name) ? NextName(name) : PrevName(name);
    if (managed.count(away)) {
      if (auto r = discard(whole, away); !r) return r;
    }
    if (auto r = Engine->ContainerRename(whole, name, away); !r) {
      return Errorf("renaming {} to {}: {}", name, away, r.error());
    }
    switches[at].Kept = away;
  } else if (auto r = Engine->ContainerStop(whole, old); !r && !r.error().Is(ErrNotFound)) {
    return Errorf("stopping {}: {}", old, r.error());
  }
  if (auto r = Engine->ContainerRename(whole, spare, name); !r) {
    return Errorf("renaming {} to {}: {}", spare, name, r.error());
  }
  switches[at].Placed = true;
  if (auto r = Engine->ContainerStart(whole, name); !r) {
    return Errorf("starting {}: {}", name, r.error());
  }
  return Ok();
}

Result<void> Stack::discard(const Context& ctx, const std::string& name) const {
  auto r = Engine->ContainerRemove(ctx, name, Force::Yes);
  if (!r && !r.error().Is(ErrNotFound)) return Errorf("removing {}: {}", name, r.error());
  return Ok();
}

Result<void> Stack::commitSwitches(std::vector<switched>& switches) const {
  std::optional<Error> first;
  for (const auto& s : switches) {
    if (s.Kept.empty()) continue;
    if (auto r = discard(Context::Background(), s.Kept); !r && !first) first = r.error();
  }
  switches.clear();
  if (first) return *first;
  return Ok();
}

namespace {

// "a", "a and b", "a, b and c".
std::string listed(const std::vector<std::string>& names) {
  if (names.size() <= 1) return names.empty() ? "" : names[0];
  std::vector<std::string> head(names.begin(), names.end() - 1);
  return base::Join(head, ", ") + " and " + names.back();
}

}  // namespace

Error Stack::undoSwitches(const Error& cause, std::vector<switched>& switches) const {
  if (switches.empty()) return cause;
  // The way back is taken whatever cut the switch short.
  const Context whole = Context::Background();
  std::vector<std::string> back, failed;
  for (auto it = switches.rbegin(); it != switches.rend(); ++it) {
    const switched& s = *it;
    auto putBack = [&]() -> Result<void> {
      // The new one goes, wherever it got to.
      const std::string& made = s.Placed ? s.Name : s.Spare;
      if (!made.empty()) {
        if (auto r = discard(whole, made); !r) return r;
      }
      if (!s.Kept.empty()) {
        if (auto r = Engine->ContainerRename(whole, s.Kept, s.Name); !r) {
          return Errorf("renaming {} to {}: {}", s.Kept, s.Name, r.error());
        }
      }
      if (auto r = Engine->ContainerStart(whole, s.Name); !r) {
        return Errorf("starting {}: {}", s.Name, r.error());
      }
      return Wait(whole, s.Name, Fresh::No);
    };
    if (auto r = putBack(); !r) {
      failed.push_back(fmt::format("putting back the old {} failed: {}", s.Name, r.error()));
    } else {
      back.insert(back.begin(), s.Name);
    }
  }
  switches.clear();
  std::vector<std::string> notes;
  if (!back.empty()) {
    notes.push_back(
        fmt::format("the old {} {} again", listed(back), back.size() == 1 ? "runs" : "run"));
  }
  notes.insert(notes.end(), failed.begin(), failed.end());
  return Errorf("{}; {}", cause, base::Join(notes, "; "));
}

Result<void> Stack::runPreflight(const Context& ctx,
                                 const std::map<std::string, std::string>& overrides,
                                 const Spec& spec, ImageIDs* seen) const {
  Spec run = spec;
  for (const auto& [key, value] : overrides) {
    std::string prefix = key + "=";
    std::erase_if(run.Config.Env, [&](const std::string& e) { return e.starts_with(prefix); });
    run.Config.Env.push_back(prefix + value);
  }
  logf("running preflight");
  auto out = RunOnce(ctx, run, seen);
  if (!out) return Errorf("preflight failed: {}", out.error());
  return Ok();
}

Result<stack::Plan> Stack::Apply(const Context& ctx, const state::State& st,
                                 const Options& options) const {
  auto cat = Catalog(ctx, st);
  if (!cat) return cat.error();
  if (auto r = ensureNetwork(ctx); !r) {
    return Errorf("creating network {}: {}", kNetwork, r.error());
  }
  if (auto r = ensureVolumes(ctx, *cat); !r) return r.error();
  std::vector<std::string> images;
  for (const auto& svc : cat->Services) {
    if (!contains(images, svc.Config.Image)) images.push_back(svc.Config.Image);
  }
  // The images looked up here serve the hashes below and the preflight's run.
  ImageIDs seen;
  if (auto r = Pull(ctx, images, &seen); !r) return r.error();

  // A frozen site keeps its files until it is handed back at the end.
  bool frozen = frozenSite(st, options);
  if (contains(options.Keep, "caddy")) {
    if (auto r = caddy::Ensure(InstallDir, st); !r) return r.error();
  } else if (!frozen) {
    if (auto r = caddy::Write(InstallDir, st); !r) return r.error();
  }

  auto want = desired(ctx, *cat, &seen);
  if (!want) return want.error();
  auto managed = Managed(ctx);
  if (!managed) return managed.error();
  stack::Plan p = decide(*want, *managed, options, frozen);
  // Started containers without a health check settle together once all are in line.
  std::vector<starting> settling;
  // The re-creations, whose old containers wait for the end as their way back.
  std::vector<switched> switches;
  auto fail = [&](const Error& e) { return undoSwitches(e, switches).With(p); };
  bool hookRan = false;
  auto hook = [&]() -> Result<void> {
    hookRan = true;
    if (options.AfterSqld) return options.AfterSqld(ctx);
    return Ok();
  };
  for (const auto& d : want->Containers) {
    const Spec& spec = d.Spec;
    if (!hookRan && spec.Service != "sqld" && spec.Service != "sqld-resend") {
      if (auto r = hook(); !r) return fail(r.error());
    }
    if (spec.Service == "app" && p.Preflight) {
      if (!want->Preflight) return fail(Error("the catalog has no preflight service"));
      if (auto r = runPreflight(ctx, options.PreflightOverrides, *want->Preflight, &seen); !r) {
        return fail(r.error());
      }
      if (options.AfterPreflight) {
        if (auto r = options.AfterPreflight(ctx); !r) return fail(r.error());
      }
    }
    if (contains(options.Keep, spec.Component)) continue;
    if (auto r = ensure(ctx, *managed, d, switches, &settling); !r) return fail(r.error());
  }
  if (!hookRan) {
    if (auto r = hook(); !r) return fail(r.error());
  }
  if (auto r = settle(ctx, std::move(settling)); !r) return fail(r.error());
  // Every container is in line and up: the old ones are no longer a way back.
  std::vector<std::string> kept;
  for (const auto& sw : switches) kept.push_back(sw.Kept);
  if (auto r = commitSwitches(switches); !r) return r.error().With(p);
  for (const auto& name : p.Remove) {
    if (contains(kept, name)) continue;
    if (auto r = remove(ctx, name); !r) return r.error().With(p);
  }
  if (frozen) {
    if (auto r = thaw(ctx, st, std::nullopt); !r) return r.error().With(p);
  }
  return p;
}

// ---------------------------------------------------------------------------------------------
// One-shot runs, commands and waits

Result<std::string> Stack::Logs(const Context& ctx, const std::string& container,
                                const std::string& tailLines) const {
  LogsOptions options;
  options.Tail = tailLines;
  auto log = Engine->ContainerLogs(ctx, container, options);
  if (!log) return log.error();
  std::string out;
  for (;;) {
    auto chunk = (*log)->Next();
    if (!chunk) return chunk.error().With(PartialLog{out});
    if (!*chunk) return out;
    out += (*chunk)->Data;
  }
}

std::string Stack::logTail(const Context& ctx, const std::string& container) const {
  auto out = Logs(ctx, container, kTailLines);
  if (!out || out->empty()) return "";
  return ":\n" + tail(*out);
}

Error Stack::withLog(const Context& ctx, const std::string& container, std::string message) const {
  std::string log = logTail(ctx, container);
  if (log.empty()) return Error(std::move(message));
  return Error(message + log).With(LogTail{container, log});
}

Result<void> Stack::Wait(const Context& ctx, const std::string& container, Fresh fresh,
                         Probe probing) const {
  if (fresh == Fresh::Yes) {
    std::vector<starting> settling;
    if (auto r = watchStart(ctx, container, settling); !r) return r;
    return settle(ctx, std::move(settling));
  }
  const TimePoint deadline = Clock->Now() + kWaitTimeout;
  std::string status;
  TimePoint nextProbe = Clock->Now();
  for (;;) {
    // The next look comes a poll after this one began, however long a probe took.
    const TimePoint next = Clock->Now() + kWaitPoll;
    auto c = Engine->ContainerInspect(ctx, container);
    if (!c) return c.error();
    if (!c->State) return Errorf("{} has no state", container);
    const ContainerState& s = *c->State;
    if (!s.Running) {
      return withLog(ctx, container, fmt::format("{} exited with code {}", container, s.ExitCode));
    }
    if (s.Restarting) {
      // Between two runs of a container that keeps failing: the engine calls it running, but
      // it is not up yet.
      status = "restarting";
    } else if (s.Health) {
      if (s.Health->Status == "healthy") return Ok();
      status = s.Health->Status;
      if (probing == Probe::Yes && status == "starting" && c->Config.Healthcheck &&
          Clock->Now() >= nextProbe) {
        nextProbe = Clock->Now() + kProbeEvery;
        if (probe(ctx, container, *c->Config.Healthcheck)) return Ok();
      }
    } else {
      return Ok();
    }
    const TimePoint now = Clock->Now();
    if (now >= deadline) {
      return withLog(ctx, container,
                     fmt::format("{} was not healthy within {} ({})", container,
                                 base::FormatDuration(kWaitTimeout), status));
    }
    if (next > now) {
      if (auto r = Clock->Sleep(ctx, next - now); !r) return r.error();
    } else if (auto done = ctx.Err()) {
      return *done;
    }
  }
}

bool Stack::probe(const Context& ctx, const std::string& container,
                  const HealthConfig& check) const {
  std::vector<std::string> command;
  if (check.Test.size() >= 2 && check.Test[0] == "CMD") {
    command.assign(check.Test.begin() + 1, check.Test.end());
  } else if (check.Test.size() == 2 && check.Test[0] == "CMD-SHELL") {
    command = {"/bin/sh", "-c", check.Test[1]};
  } else {
    return false;  // NONE, or a form the engine would not run either
  }
  const Duration timeout = check.Timeout > Duration::zero() ? check.Timeout : kProbeTimeout;
  return bool(exec(ctx, container, command, timeout, kProbePoll));
}

Result<void> Stack::watchStart(const Context& ctx, const std::string& container,
                               std::vector<starting>& settling) const {
  auto c = Engine->ContainerInspect(ctx, container);
  if (!c) return c.error();
  if (!c->State) return Errorf("{} has no state", container);
  const ContainerState& s = *c->State;
  if (!s.Running) {
    return withLog(ctx, container, fmt::format("{} exited with code {}", container, s.ExitCode));
  }
  if (s.Health && !s.Restarting) return Wait(ctx, container, Fresh::No);
  const TimePoint now = Clock->Now();
  starting st{.Name = container, .Since = now, .Deadline = now + kWaitTimeout};
  if (s.Restarting) {
    st.Status = "restarting";
  } else {
    st.Run = std::pair{s.StartedAt, c->RestartCount};
  }
  settling.push_back(std::move(st));
  return Ok();
}

Result<void> Stack::CheckStarted(const Context& ctx, Started& later) const {
  std::vector<starting> settling;
  settling.swap(later.Settling);
  std::vector<switched> switches;
  switches.swap(later.Switches);
  // Each is due for its look now; a run other than the one seen at the start still gets a
  // whole settle of its own.
  const TimePoint due = Clock->Now() - Settle;
  for (auto& p : settling) p.Since = std::min(p.Since, due);
  if (auto r = settle(ctx, std::move(settling)); !r) return undoSwitches(r.error(), switches);
  return commitSwitches(switches);
}

Result<void> Stack::settle(const Context& ctx, std::vector<starting> settling) const {
  while (!settling.empty()) {
    const TimePoint now = Clock->Now();
    std::optional<TimePoint> next;
    for (auto it = settling.begin(); it != settling.end();) {
      starting& p = *it;
      TimePoint due = p.Since + Settle;
      if (now < due) {
        next = next ? std::min(*next, due) : due;
        ++it;
        continue;
      }
      auto c = Engine->ContainerInspect(ctx, p.Name);
      if (!c) return c.error();
      if (!c->State) return Errorf("{} has no state", p.Name);
      const ContainerState& s = *c->State;
      if (!s.Running) {
        return withLog(ctx, p.Name, fmt::format("{} exited with code {}", p.Name, s.ExitCode));
      }
      bool up = false;
      Duration pause = Settle;
      if (s.Restarting) {
        p.Status = "restarting";
        p.Run.reset();
      } else if (s.Health) {
        // The image brings a health check of its own.
        up = s.Health->Status == "healthy";
        p.Status = s.Health->Status;
        pause = kWaitPoll;
      } else {
        std::pair<std::string, int> run{s.StartedAt, c->RestartCount};
        up = p.Run == run;
        if (!up) {
          // A run other than the one seen before: the container died and came back.
          if (p.Run) p.Status = "restarting";
          p.Run = std::move(run);
        }
      }
      if (up) {
        it = settling.erase(it);
        continue;
      }
      if (now >= p.Deadline) {
        return withLog(ctx, p.Name,
                       fmt::format("{} was not healthy within {} ({})", p.Name,
                                   base::FormatDuration(kWaitTimeout), p.Status));
      }
      // The next look comes a pause from now; for a new run that is its settle.
      p.Since = now + pause - Settle;
      due = now + pause;
      next = next ? std::min(*next, due) : due;
      ++it;
    }
    if (settling.empty()) return Ok();
    if (next && *next > now) {
      if (auto r = Clock->Sleep(ctx, *next - now); !r) return r.error();
    }
  }
  return Ok();
}

Result<std::string> Stack::RunOnce(const Context& ctx, const Spec& spec, ImageIDs* seen) const {
  const std::string& name = spec.Name;
  if (auto r = Engine->ContainerRemove(ctx, name, Force::Yes); !r && !r.error().Is(ErrNotFound)) {
    return Errorf("removing a leftover {}: {}", name, r.error());
  }
  if (auto r = Pull(ctx, {spec.Config.Image}, seen); !r) return r.error();
  // A create cut by a cancel may still be carried out by the engine, after a clean-up has
  // looked: it runs to its answer, and the cancel is taken before it and in the wait after.
  if (auto done = ctx.Err()) return *done;
  const Context whole = Context::Background();
  if (auto id = Engine->ContainerCreate(whole, spec.Config, spec.Host, spec.Network, name); !id) {
    return Errorf("creating {}: {}", name, id.error());
  }
  // From here on the container goes whatever happens, also when ctx is cancelled.
  struct Cleanup {
    const Stack& s;
    const std::string& name;
    ~Cleanup() { (void)s.Engine->ContainerRemove(Context::Background(), name, Force::Yes); }
  } cleanup{*this, name};

  // Registered before the start, so that a quick exit is not missed.
  auto waiter = Engine->ContainerWait(ctx, name, "next-exit");
  if (!waiter) return Errorf("waiting for {}: {}", name, waiter.error());
  if (auto r = Engine->ContainerStart(whole, name); !r) {
    return Errorf("starting {}: {}", name, r.error());
  }
  auto exit = (*waiter)->Wait();
  if (!exit) return Errorf("waiting for {}: {}", name, exit.error());
  if (!exit->Error.empty()) return Errorf("{}: {}", name, exit->Error);

  std::string out;
  if (auto log = Logs(ctx, name, "all")) {
    out = std::move(*log);
  } else if (const auto* partial = log.error().Find<PartialLog>()) {
    out = partial->Text;
  }
  if (exit->StatusCode != 0) {
    int code = static_cast<int>(exit->StatusCode);
    return Errorf("{} exited with code {}:\n{}", name, code, tail(out))
        .With(base::ExitError{code, 0, out});
  }
  return out;
}

Result<void> Stack::Exec(const Context& ctx, const std::string& container,
                         const std::vector<std::string>& command) const {
  return exec(ctx, container, command, kExecTimeout, kExecPoll);
}

Result<void> Stack::exec(const Context& ctx, const std::string& container,
                         const std::vector<std::string>& command, Duration timeout,
                         Duration poll) const {
  auto id = Engine->ExecCreate(ctx, container, command);
  if (!id) return id.error();
  if (auto r = Engine->ExecStart(ctx, *id); !r) return r.error();
  const std::string words = base::Join(command, " ");
  const TimePoint deadline = Clock->Now() + timeout;
  for (;;) {
    auto e = Engine->ExecInspect(ctx, *id);
    if (!e) return e.error();
    if (!e->Running) {
      if (e->ExitCode == 0) return Ok();
      return Errorf("{} exited with code {}", words, e->ExitCode);
    }
    if (Clock->Now() >= deadline) {
      return Errorf("{} did not finish within {}", words, base::FormatDuration(timeout));
    }
    if (auto r = Clock->Sleep(ctx, poll); !r) return r.error();
  }
}

Result<std::string> Stack::PublishedPort(const Context& ctx, const std::string& container,
                                         const std::string& port) const {
  auto c = Engine->ContainerInspect(ctx, container);
  if (!c) return c.error();
  auto key = ParsePort(port);
  if (!key) return key.error();
  if (!c->NetworkSettings) return Errorf("{} publishes no ports", container);
  auto it = c->NetworkSettings->Ports.find(*key);
  if (it != c->NetworkSettings->Ports.end()) {
    for (const auto& b : it->second) {
      if (b.HostPort.empty()) continue;
      std::string host = b.HostIP;
      if (host.empty() || host == "0.0.0.0" || host == "::") host = "127.0.0.1";
      if (host.find(':') != std::string::npos) host = "[" + host + "]";
      return host + ":" + b.HostPort;
    }
  }
  return Errorf("{} does not publish {}", container, port);
}

// ---------------------------------------------------------------------------------------------
// The site behind Caddy

Result<void> Stack::reloadCaddy(const Context& ctx) const {
  auto r = Exec(ctx, kCaddy, {"caddy", "reload", "--config", "/etc/caddy/Caddyfile"});
  if (!r) return Errorf("reloading caddy: {}", r.error());
  return Ok();
}

Result<void> Stack::waitUpstream(const Context& ctx) const {
  const TimePoint deadline = Clock->Now() + kUpstreamTimeout;
  for (;;) {
    // The next check goes half a second after this one began, however long this one took.
    const TimePoint next = Clock->Now() + kUpstreamPoll;
    // From inside Caddy's container, the way Caddy reaches the app.
    auto r = Exec(ctx, kCaddy, {"wget", "-q", "-O", "/dev/null", "http://app:3000/api/readyz"});
    if (r) return Ok();
    const TimePoint now = Clock->Now();
    if (now >= deadline) {
      return Errorf("the app did not answer caddy within {}: {}",
                    base::FormatDuration(kUpstreamTimeout), r.error());
    }
    if (next > now) {
      if (auto s = Clock->Sleep(ctx, next - now); !s) return s.error();
    } else if (auto done = ctx.Err()) {
      return *done;
    }
  }
}

Result<void> Stack::thaw(const Context& ctx, const state::State& st,
                         std::optional<Error> earlier) const {
  if (!earlier) earlier = waitUpstream(ctx).err();
  logf("taking the site out of maintenance");
  std::optional<Error> last;
  for (int attempt = 1; attempt <= kThawTries; ++attempt) {
    last = caddy::Write(InstallDir, st).err();
    if (!last) last = reloadCaddy(ctx).err();
    if (!last || attempt == kThawTries) break;
    logf("handing the site back failed ({}), trying again", *last);
    if (auto r = Clock->Sleep(ctx, kThawPause); !r) {
      return base::Join({earlier, last, r.error()});
    }
  }
  return base::Join({earlier, last});
}

// ---------------------------------------------------------------------------------------------
// Maintenance

bool Stack::caddyReadsFolder(const Context& ctx) const {
  auto c = Engine->ContainerInspect(ctx, kCaddy);
  if (!c || !c->State || !c->State->Running) return false;
  return std::any_of(c->HostConfig.Mounts.begin(), c->HostConfig.Mounts.end(),
                     [](const Mount& m) { return m.Target == kCaddyFolder; });
}

namespace {

// The app and worker services of the catalog, which maintenance stops or re-creates.
std::vector<const catalog::Service*> appServices(const catalog::Catalog& cat) {
  std::vector<const catalog::Service*> out;
  for (const auto& svc : cat.Services) {
    if (!svc.OneShot && (svc.Component == "app" || svc.Component == "worker")) out.push_back(&svc);
  }
  return out;
}

}  // namespace

Result<void> Stack::stopApp(const Context& ctx, const state::State& st) const {
  auto cat = Catalog(ctx, st);
  if (!cat) return cat.error();
  for (const auto* svc : appServices(*cat)) {
    for (int j = 1; j <= svc->Replicas; ++j) {
      std::string name = ContainerName(svc->Name, j);
      // A stop cut by a cancel goes on in the engine: a way back that starts the container
      // while it still stops would find it running, and then stopped.
      if (auto done = ctx.Err()) return *done;
      logf("stopping {}", name);
      auto r = Engine->ContainerStop(Context::Background(), name);
      if (!r && !r.error().Is(ErrNotFound)) return Errorf("stopping {}: {}", name, r.error());
    }
  }
  return Ok();
}

Result<void> Stack::appMaintenance(const Context& ctx, const state::State& st, MaintenanceMode mode,
                                   Started* later) const {
  auto cat = Catalog(ctx, st);
  if (!cat) return cat.error();
  auto managed = Managed(ctx);
  if (!managed) return managed.error();
  std::map<std::string, std::string> extra;
  if (mode == MaintenanceMode::On) {
    extra[kMaintenanceVariable] = base::FormatRFC3339(Clock->Now());
    logf("putting the app in maintenance");
  } else {
    logf("taking the app out of maintenance");
  }
  std::vector<starting> settling;
  std::vector<switched> switches;
  ImageIDs seen;
  for (const auto* svc : appServices(*cat)) {
    for (int j = 1; j <= svc->Replicas; ++j) {
      auto spec = BuildSpec(j, cat->Volumes, extra, *svc);
      if (!spec) return undoSwitches(spec.error(), switches);
      auto id = imageID(ctx, spec->Config.Image, &seen);
      if (!id) return undoSwitches(id.error(), switches);
      auto hash = Hash(*id, *spec);
      if (!hash) return undoSwitches(hash.error(), switches);
      spec->Config.Labels[std::string(kLabelSpec)] = *hash;
      stack::desired d{std::move(*spec), std::move(*hash)};
      if (auto r = ensure(ctx, *managed, d, switches, &settling); !r) {
        return undoSwitches(r.error(), switches);
      }
    }
  }
  if (later != nullptr) {
    std::move(settling.begin(), settling.end(), std::back_inserter(later->Settling));
    std::move(switches.begin(), switches.end(), std::back_inserter(later->Switches));
    return Ok();
  }
  if (auto r = settle(ctx, std::move(settling)); !r) return undoSwitches(r.error(), switches);
  return commitSwitches(switches);
}

Result<void> Stack::Maintenance(const Context& ctx, const state::State& st, MaintenanceMode mode,
                                Started* later) const {
  if (!(caddy::Fronts(st) && caddyReadsFolder(ctx))) return appMaintenance(ctx, st, mode, later);
  if (mode == MaintenanceMode::Off) {
    return thaw(ctx, st, appMaintenance(ctx, st, MaintenanceMode::Off).err());
  }
  logf("putting the site in maintenance");
  caddy::MaintenanceInfo info{Clock->Now(), st.App.Version};
  if (auto r = caddy::WriteMaintenance(InstallDir, st, info); !r) return r;
  if (auto r = reloadCaddy(ctx); !r) return r;
  return stopApp(ctx, st);
}

}  // namespace zarnu::stack
