// The updater component, and the updater daemon's systemd unit (updater.h): its unit file and
// the calls to systemd's manager over the system bus.
#include "internal/components/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "internal/base/file.h"
#include "internal/components/install.h"
#include "internal/components/parts.h"

namespace zarnu::components {

namespace {

constexpr const char* kSystemd = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManager = "org.freedesktop.systemd1.Manager";

std::filesystem::path unitPath() { return systemdPaths().Units / std::string(kUpdaterUnit); }
std::filesystem::path tmpfilesPath() {
  return systemdPaths().TmpFiles / std::string(kUpdaterTmpFilesName);
}

Result<std::vector<dbus::Value>> callManager(const Context& ctx, dbus::Connection& bus,
                                             const char* member,
                                             std::vector<dbus::Value> args = {}) {
  return bus.Call(ctx, {kSystemd, kManagerPath, kManager, member, std::move(args)});
}

// Asks for a job on the unit (RestartUnit or StopUnit, mode "replace") and returns its path.
Result<std::string> startJob(const Context& ctx, dbus::Connection& bus, const char* member) {
  auto r =
      callManager(ctx, bus, member,
                  {dbus::Value::String(std::string(kUpdaterUnit)), dbus::Value::String("replace")});
  if (!r) return r.error();
  if (r->size() != 1 || (*r)[0].Signature() != "o") {
    return Errorf("{}: systemd's reply is not a job", member);
  }
  return *(*r)[0].Text();
}

// The runtime folder's tmpfiles.d entry goes with the unit; a missing one counts as gone.
Result<void> removeTmpFiles() {
  const auto path = tmpfilesPath();
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::ErrnoError("remove", path, errno);
  }
  return Ok();
}

// A job's result other than "done", as systemd reported it.
struct jobEnded {
  std::string Result;
};

// The unit's journal, where systemd keeps why a job on it failed.
constexpr std::string_view kJournal = "sudo journalctl -u zarnu-updater.service";

// A failed step of systemd's on the unit, named with the unit and the system: "systemd:
// <step> zarnu-updater.service: <cause>". An error of a done ctx stays as it is.
Error onUnit(const Context& ctx, std::string_view step, const Error& err) {
  if (ctx.Done()) return err;
  if (err.Find<jobEnded>() != nullptr) {
    return Errorf("systemd: {} {}: {}; see its log with {}", step, kUpdaterUnit, err, kJournal);
  }
  return Errorf("systemd: {} {}: {}", step, kUpdaterUnit, err);
}

Result<void> jobOnUnit(const Context& ctx, dbus::Connection& bus, const char* member) {
  auto r = waitJob(ctx, bus, [&](const Context& c) { return startJob(c, bus, member); });
  if (!r) {
    return onUnit(ctx, std::string_view(member) == "StopUnit" ? "stopping" : "restarting",
                  r.error());
  }
  return Ok();
}

// The manager's Reload, after the unit's files changed.
Result<void> reload(const Context& ctx, dbus::Connection& bus) {
  auto r = callManager(ctx, bus, "Reload");
  if (!r) {
    if (ctx.Done()) return r.error();
    return Errorf("systemd: reloading its units for {}: {}", kUpdaterUnit, r.error());
  }
  return Ok();
}

// Writes a file of systemd's in place with mode 0644. The mode is set again on an existing file,
// but only on a regular one: a masked unit is a link to /dev/null, whose mode is not ours to
// change.
Result<void> writeSystemdFile(const std::filesystem::path& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return base::ErrnoError("open", path, errno);
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return base::ErrnoError("write", path, e);
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) != 0644 &&
      ::fchmod(fd, 0644) != 0) {
    int e = errno;
    ::close(fd);
    return base::ErrnoError("chmod", path, e);
  }
  if (::close(fd) != 0) return base::ErrnoError("close", path, errno);
  return Ok();
}

}  // namespace

SystemdPaths& systemdPaths() {
  static SystemdPaths paths;
  return paths;
}

bool SystemdRunning() {
  struct stat st {};
  return ::stat(systemdPaths().Run.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

UpdaterMode DefaultUpdaterMode() { return SystemdRunning() ? "systemd" : "docker"; }

Result<void> systemd(const Context& ctx, const std::function<Result<void>(dbus::Connection&)>& fn) {
  auto bus = dbus::Connection::System();
  if (!bus) return Errorf("connecting to systemd: {}", bus.error());
  auto owned = (*bus)->Call(ctx, {"org.freedesktop.DBus",
                                  "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus",
                                  "NameHasOwner",
                                  {dbus::Value::String(kSystemd)}});
  if (!owned) return Errorf("connecting to systemd: {}", owned.error());
  if (owned->size() != 1 || (*owned)[0].Boolean() != true) {
    return Errorf("connecting to systemd: {} is not on the system bus", kSystemd);
  }
  return fn(**bus);
}

Result<void> waitJob(const Context& ctx, dbus::Connection& bus,
                     const std::function<Result<std::string>(const Context&)>& start) {
  // Both before the job starts: systemd may report its end before it answers the call.
  if (auto r = bus.AddMatch(ctx, {kSystemd, kManagerPath, kManager, "JobRemoved"}); !r) {
    return r.error();
  }
  if (auto r = callManager(ctx, bus, "Subscribe"); !r) return r.error();
  auto job = start(ctx);
  if (!job) return job.error();
  for (;;) {
    auto s = bus.NextSignal(ctx);
    if (!s) return s.error();
    // JobRemoved(u id, o job, s unit, s result), also for the jobs of others.
    if (s->Member != "JobRemoved" || s->Args.size() != 4) continue;
    const std::string* path = s->Args[1].Text();
    const std::string* result = s->Args[3].Text();
    if (path == nullptr || result == nullptr || *path != *job) continue;
    if (*result == "done") return Ok();
    return Errorf("the job ended {}", *result).With(jobEnded{*result});
  }
}

Result<void> InstallUnit(const Context& ctx) {
  if (auto r = writeSystemdFile(unitPath(), kUpdaterUnitFile); !r) return r.error();
  // The app binds the unit's runtime folder, and Docker brings the app back at boot before the
  // unit starts: the folder must be there before Docker, as systemd-tmpfiles makes it early.
  if (auto r = base::MakeDirs(systemdPaths().TmpFiles, 0755); !r) return r.error();
  if (auto r = writeSystemdFile(tmpfilesPath(), kUpdaterTmpFiles); !r) return r.error();
  return systemd(ctx, [&](dbus::Connection& bus) -> Result<void> {
    if (auto r = reload(ctx, bus); !r) return r.error();
    auto enabled = callManager(ctx, bus, "EnableUnitFiles",
                               {dbus::Value::Strings({std::string(kUpdaterUnit)}),
                                dbus::Value::Bool(false), dbus::Value::Bool(true)});
    if (!enabled) return onUnit(ctx, "enabling", enabled.error());
    return jobOnUnit(ctx, bus, "RestartUnit");
  });
}

Result<void> RemoveUnit(const Context& ctx) {
  const auto path = unitPath();
  auto exists = base::Exists(path);
  if (!exists) return exists.error();
  if (!*exists) return removeTmpFiles();
  return systemd(ctx, [&](dbus::Connection& bus) -> Result<void> {
    if (auto r = jobOnUnit(ctx, bus, "StopUnit"); !r) return r.error();
    auto disabled =
        callManager(ctx, bus, "DisableUnitFiles",
                    {dbus::Value::Strings({std::string(kUpdaterUnit)}), dbus::Value::Bool(false)});
    if (!disabled) return onUnit(ctx, "disabling", disabled.error());
    if (::unlink(path.c_str()) != 0) return base::ErrnoError("remove", path, errno);
    if (auto r = removeTmpFiles(); !r) return r.error();
    if (auto r = reload(ctx, bus); !r) return r.error();
    return Ok();
  });
}

Result<void> RestartUnit(const Context& ctx) {
  return systemd(ctx, [&](dbus::Connection& bus) { return jobOnUnit(ctx, bus, "RestartUnit"); });
}

std::string UnitState(const Context& ctx) {
  std::string state = "unknown";
  // Every failure leaves "unknown"; there is nothing to report.
  (void)systemd(ctx, [&](dbus::Connection& bus) -> Result<void> {
    auto unit = callManager(ctx, bus, "LoadUnit", {dbus::Value::String(std::string(kUpdaterUnit))});
    if (!unit) return unit.error();
    if (unit->size() != 1 || (*unit)[0].Signature() != "o") return Error("not a unit");
    auto active = bus.GetProperty(ctx, kSystemd, *(*unit)[0].Text(),
                                  "org.freedesktop.systemd1.Unit", "ActiveState");
    if (!active) return active.error();
    if (const auto* text = active->Text(); text != nullptr && active->Signature() == "s") {
      state = *text;
    }
    return Ok();
  });
  return state;
}

// ---------------------------------------------------------------------------------------------
// The component

namespace {

// The updater daemon beside the app: the systemd unit on the host, or the container
// zarnu-updater of the stack.
struct updaterComponent final : Component {
  Result<void> Add(const Context& ctx, Install& install, const Options& options) const override;
  std::string Name() const override { return "updater"; }
  Result<void> Remove(const Context& ctx, Install& install, const Options& options) const override;
  std::vector<std::string> Requires() const override { return {}; }
  ComponentStatus Status(const Context& ctx, const state::State& st) const override;
  Result<void> Validate(const state::State&) const override { return Ok(); }
  std::string Warning(const Install& install, Direction direction,
                      const Options& options) const override;
};

// Where the updater of a mode runs, for the operator.
std::string modePlace(std::string_view mode) {
  if (mode == "systemd") return fmt::format("the systemd unit {}", kUpdaterUnit);
  return "the container zarnu-updater";
}

std::string updaterComponent::Warning(const Install& install, Direction direction,
                                      const Options& options) const {
  const auto& u = install.State.Components.Updater;
  if (!u || direction != Direction::Add) return "";
  // Adding it again without a flag takes this machine's default mode, which may not be the one
  // it runs in.
  const UpdaterMode mode = options.UpdaterMode.empty() ? DefaultUpdaterMode() : options.UpdaterMode;
  if (mode == u->Mode) return "";
  return fmt::format(
      "updater runs as {}; this change moves it to {} (pass --{} to keep it where it is).",
      modePlace(u->Mode), modePlace(mode), u->Mode);
}

Result<void> updaterComponent::Add(const Context&, Install& install, const Options& options) const {
  UpdaterMode mode = options.UpdaterMode.empty() ? DefaultUpdaterMode() : options.UpdaterMode;
  if (mode == "systemd" && !SystemdRunning()) {
    return Errorf("--systemd needs systemd as PID 1; use --docker");
  }
  // A new record, so that adding it in the other mode switches.
  install.State.Components.Updater = state::Updater{mode};
  if (mode == "systemd") {
    // The unit is written and (re)started before the stack is brought in line.
    install.Schedule("updater-unit");
  } else {
    // A unit left from systemd mode goes once the stack runs the updater container.
    install.Schedule("updater-unit-removal");
  }
  return Ok();
}

Result<void> updaterComponent::Remove(const Context&, Install& install,
                                      const Options& options) const {
  install.State.Components.Updater.reset();
  // Whatever the mode was: without a unit file this does nothing.
  install.Schedule("updater-unit-removal");
  install.Notice("The Updates page disappears from the dashboard; upgrade with zarnu update");
  if (options.Purge) install.Purge.emplace_back("zarnu-updater");
  return Ok();
}

ComponentStatus updaterComponent::Status(const Context& ctx, const state::State& st) const {
  const auto& u = st.Components.Updater;
  if (!u) return {"", false};
  if (u->Mode == "systemd") {
    return {fmt::format("systemd unit {} ({})", kUpdaterUnit, UnitState(ctx)), true};
  }
  return {"container zarnu-updater", true};
}

}  // namespace

const Component& updater() {
  static const updaterComponent component;
  return component;
}

namespace {

bool underSystemd(const state::State& st) {
  return st.Components.Updater && st.Components.Updater->Mode == "systemd";
}

}  // namespace

std::optional<Hook> updaterUnitWork(Install& install) {
  if (!underSystemd(install.State)) return std::nullopt;
  return Hook(InstallUnit);
}

std::optional<Hook> updaterUnitRemovalWork(Install& install) {
  if (underSystemd(install.State)) return std::nullopt;
  return Hook(RemoveUnit);
}

}  // namespace zarnu::components
