/*
 * Carries out the single steps of an app upgrade on the container stack; the caller chooses their
 * order. Images are pulled and preflighted without touching the recorded state, and Switch is the
 * step that writes the new triple and applies it. Saving and restoring share one path: stopSqld,
 * then sqldShell, which runs the container described by snapshotSpec, then StartSqld. They differ
 * in what follows a failed copy, because only a restore changes the live volume. Promoting,
 * dropping and looking up snapshots are plain operations on the folders.
 */
#include "internal/updater/backend.h"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "internal/base/file.h"
#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/catalog/catalog.h"
#include "internal/envfile/envfile.h"
#include "internal/http/http.h"
#include "internal/stack/spec.h"
#include "internal/updater/images.h"

namespace zarnu::updater {

namespace fs = std::filesystem;

namespace {

// The one address under which the app's database is the stack's own sqld.
constexpr std::string_view kStackDatabaseURL = "http://app.sqld:8080";

// Limits one request, so a hanging app costs one attempt and not the whole wait. An attempt begun
// just before the deadline may still run its course: a two-minute wait can last about 125 seconds.
constexpr Duration kAttemptTimeout = std::chrono::seconds(5);
// Readiness checks are requests to the app: one at most every half second.
constexpr Duration kReadyEvery = std::chrono::milliseconds(500);

// fs::remove_all counts a missing path as success, which makes dropping a snapshot repeatable. The
// error_code overload reports a failure as a Result instead of throwing.
Result<void> removeAll(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return base::ErrnoError("removing", path, ec.value());
  return Ok();
}

}  // namespace

// The old folder goes first because cp would otherwise merge into it and keep files that sqld has
// since deleted. The "/." after the source copies the content, hidden files included, rather than
// a nested sqld folder.
std::string SaveScript(const std::string& name) {
  return fmt::format(
      "rm -rf /snapshot/{0}; mkdir /snapshot/{0}; cp -a /var/lib/sqld/. /snapshot/{0}/", name);
}

// Depends on the "set -e" that snapshotSpec puts in front: the commands are joined by semicolons,
// so without it a failed test -d would not keep rm from emptying the volume. dotglob makes the *
// match hidden files too; otherwise old ones would survive beside the restored data.
std::string RestoreScript(const std::string& name) {
  return fmt::format(
      "test -d /snapshot/{0}; shopt -s dotglob; rm -rf /var/lib/sqld/*; cp -a /snapshot/{0}/. "
      "/var/lib/sqld/",
      name);
}

state::State withImages(const state::State& st, const state::Images& images) {
  state::State copy = st;
  copy.App.Version = ImagesVersion(images);
  copy.App.Images = images;
  return copy;
}

// Several services can share one component, so a component is added at its first appearance only.
// The linear search is enough for so short a list.
std::vector<std::string> appComponents() {
  std::vector<std::string> keep;
  for (std::string_view service : catalog::ServiceOrder) {
    std::string c = catalog::ComponentOf(service);
    if (c == "app" || c == "worker") continue;
    if (std::find(keep.begin(), keep.end(), c) == keep.end()) keep.push_back(std::move(c));
  }
  return keep;
}

fs::path StackBackend::dir() const { return Stack->InstallDir; }

std::string StackBackend::SnapshotDir() { return (dir() / "snapshots").string(); }

// The port comes from the state passed in, so AppPort 3100 probes port 3100 on the loopback
// address; a set ReadyURL wins over it.
std::string StackBackend::readyURL(const state::State& st) const {
  if (!ReadyURL.empty()) return ReadyURL;
  return fmt::format("http://127.0.0.1:{}/api/readyz", st.AppPort);
}

// A database elsewhere is not in sqld's volume, so copying the volume would not capture it. The
// comparison is on the exact text: even a trailing slash gives false.
bool StackBackend::Snapshots(const state::State& st) {
  auto env = envfile::Read(dir() / ".env");
  if (!env) return false;
  if (!st.Components.Sqld) return false;
  return env->Value("DATABASE_URL") == kStackDatabaseURL;
}

Result<void> StackBackend::Pull(const Context& ctx, const state::Images& images) {
  return Stack->Pull(ctx, {images.App, images.Preflight, images.Worker});
}

Result<void> StackBackend::Preflight(const Context& ctx, const state::State& st,
                                     const state::Images& images) {
  // The catalog is built from a copy of the state naming the new images, so the new release's
  // preflight runs while the recorded state still names the old one.
  auto cat = Stack->Catalog(ctx, withImages(st, images));
  if (!cat) return cat.error();
  auto service = cat->Service("preflight");
  if (!service) return Error("the catalog has no preflight service");
  auto spec = stack::BuildSpec(1, cat->Volumes, {}, *service);
  if (!spec) return spec.error();
  auto out = Stack->RunOnce(ctx, *spec);
  if (!out) return out.error();
  return Ok();
}

Result<void> StackBackend::Switch(const Context& ctx, state::Lock& lock,
                                  const state::Images& images) {
  // The state is written before anything is applied, and Apply gets the state that Update
  // returned. When Apply fails, this method does not write the earlier triple back.
  auto written = lock.Update([&images](state::State& st) -> Result<void> {
    st.App.Version = ImagesVersion(images);
    st.App.Images = images;
    return Ok();
  });
  if (!written) return Errorf("writing zarnu.json: {}", written.error());
  stack::Options options;
  // Preflight is a step of its own in this class, so applying does not run it again.
  options.Preflight = stack::PreflightNever;
  options.Keep = appComponents();
  auto plan = Stack->Apply(ctx, *written, options);
  if (!plan) return plan.error();
  return Ok();
}

Result<void> StackBackend::Maintenance(const Context& ctx, const state::State& st,
                                       stack::MaintenanceMode mode) {
  return Stack->Maintenance(ctx, st, mode);
}

Result<void> StackBackend::StartSqld(const Context& ctx) {
  if (auto r = Stack->Engine->ContainerStart(ctx, kSqldContainer); !r) {
    return Errorf("starting {}: {}", kSqldContainer, r.error());
  }
  // sqld answers long before the engine's first health check, two seconds after the start:
  // the wait runs the check itself, so that the app's database is back as soon as it answers.
  return Stack->Wait(ctx, kSqldContainer, stack::Fresh::No, stack::Probe::Yes);
}

// The copy must be cold: files copied while sqld writes to them could disagree with one another.
Result<void> StackBackend::stopSqld(const Context& ctx) const {
  if (auto r = Stack->Engine->ContainerStop(ctx, kSqldContainer); !r) {
    return Errorf("stopping {}: {}", kSqldContainer, r.error());
  }
  return Ok();
}

Result<stack::Spec> StackBackend::snapshotSpec(const Context& ctx, const state::State& st,
                                               const std::string& script) const {
  auto cat = Stack->Catalog(ctx, st);
  if (!cat) return cat.error();
  auto sqld = cat->Service("sqld");
  if (!sqld) return Error("this install runs no sqld");
  stack::Spec spec;
  spec.Name = kSnapshotContainer;
  spec.Service = "snapshot";
  spec.OneShot = true;
  spec.Config.Image = sqld->Config.Image;
  // Runs as root, since cp -a can keep the owners of the files only with that right.
  spec.Config.User = "0:0";
  spec.Config.Entrypoint =
      std::vector<std::string>{"/bin/bash", "-c", "set -euo pipefail; " + script};
  spec.Config.Cmd = std::vector<std::string>{};
  spec.Host.NetworkMode = "none";
  spec.Host.RestartPolicy.Name = "no";
  std::string volume;
  if (auto it = cat->Volumes.find("zarnu-sqld"); it != cat->Volumes.end()) volume = it->second;
  spec.Host.Mounts = {
      {.Type = "volume", .Source = volume, .Target = "/var/lib/sqld"},
      {.Type = "bind", .Source = (dir() / "snapshots").string(), .Target = "/snapshot"},
  };
  return spec;
}

Result<void> StackBackend::sqldShell(const Context& ctx, const state::State& st,
                                     const std::string& script) const {
  // Made before the container runs, because the container mounts this folder as /snapshot.
  if (auto r = base::MakeDirs(dir() / "snapshots", 0700); !r) return r.error();
  auto spec = snapshotSpec(ctx, st, script);
  if (!spec) return spec.error();
  auto out = Stack->RunOnce(ctx, *spec);
  if (!out) return out.error();
  return Ok();
}

Result<void> StackBackend::SaveSnapshot(const Context& ctx, const state::State& st,
                                        const std::string& name) {
  if (auto r = stopSqld(ctx); !r) return r.error();
  auto copied = sqldShell(ctx, st, SaveScript(name));
  // Started before the copy's result is looked at, since saving only reads the volume and sqld can
  // serve it either way. If both fail, the copy's error is returned and the start's is dropped; if
  // only the start fails, the call fails although the snapshot is complete.
  auto started = StartSqld(ctx);
  if (!copied) return copied.error();
  return started;
}

Result<void> StackBackend::SnapshotInMaintenance(const Context& ctx, const state::State& st,
                                                 const std::string& name) {
  // Filled by the maintenance switch with the containers it started, and handed to CheckStarted
  // once the copy is done.
  stack::Started settling;
  if (auto r = Stack->Maintenance(ctx, st, stack::MaintenanceMode::On, &settling); !r) {
    return Errorf("putting the app in maintenance: {}", r.error());
  }
  if (auto r = SaveSnapshot(ctx, st, name); !r) return r;
  if (auto r = Stack->CheckStarted(ctx, settling); !r) {
    return Errorf("putting the app in maintenance: {}", r.error());
  }
  return Ok();
}

Result<void> StackBackend::RestoreSnapshot(const Context& ctx, const state::State& st,
                                           const std::string& name) {
  if (auto r = stopSqld(ctx); !r) return r.error();
  // Returns without starting sqld, unlike SaveSnapshot: after a failed copy the volume may be
  // empty or half filled, and the app must not run on it.
  if (auto r = sqldShell(ctx, st, RestoreScript(name)); !r) return r.error();
  return StartSqld(ctx);
}

// Uses the change time because cp -a gives the folder the modification time of the volume, which
// tells the age of the data and not of the snapshot. Seconds and nanoseconds are added up: 5 s and
// 250000000 ns make 5.25 s.
std::optional<TimePoint> StackBackend::SnapshotTime(const std::string& name) {
  struct stat sb {};
  const fs::path path = dir() / "snapshots" / name;
  if (::stat(path.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode)) return std::nullopt;
  return TimePoint(std::chrono::seconds(sb.st_ctim.tv_sec) +
                   std::chrono::nanoseconds(sb.st_ctim.tv_nsec));
}

// Stops at the first real failure, so the preflight container is not tried when removing the
// snapshot container fails.
Result<void> StackBackend::RemoveLeftovers(const Context& ctx) {
  for (const char* name : {kSnapshotContainer, kPreflightContainer}) {
    auto r = Stack->Engine->ContainerRemove(ctx, name, stack::Force::Yes);
    if (!r && !r.error().Is(stack::ErrNotFound)) return Errorf("removing {}: {}", name, r.error());
  }
  return Ok();
}

// The error code is ignored on purpose of the result: a folder that cannot be examined counts as
// no snapshot.
bool StackBackend::HasSnapshot(const std::string& name) {
  std::error_code ec;
  return fs::is_directory(dir() / "snapshots" / name, ec);
}

Result<void> StackBackend::PromoteSnapshot(const std::string& from, const std::string& to) {
  const fs::path base = dir() / "snapshots";
  // The target goes first because a rename cannot replace a folder that has content. From here
  // until the rename succeeds there is no snapshot named to.
  if (auto r = removeAll(base / to); !r) return r.error();
  std::error_code ec;
  fs::rename(base / from, base / to, ec);
  if (ec) return base::ErrnoError("renaming", base / from, ec.value());
  return Ok();
}

Result<void> StackBackend::DropSnapshot(const std::string& name) {
  return removeAll(dir() / "snapshots" / name);
}

Result<void> StackBackend::WaitReady(const Context& ctx, const state::State& st) {
  return updater::WaitReady(ctx, readyURL(st), ReadyTimeout, *Stack->Clock);
}

Result<void> WaitReady(const Context& ctx, const std::string& url, Duration timeout,
                       base::Clock& clock) {
  const TimePoint deadline = clock.Now() + timeout;
  http::Options options;
  options.timeout = kAttemptTimeout;
  auto client = http::Client::New(options);
  if (!client) return client.error();
  // Checked before the loop, where a bad url would count as one more failed attempt and be retried
  // until the deadline.
  if (auto u = base::ParseURL(url); !u) return Errorf("GET {}: {}", url, u.error());
  std::string last;
  for (;;) {
    // The next attempt goes half a second after this one began (at once when this one took
    // longer), so that the app's first 200 is seen soon without more than two requests a second.
    const TimePoint next = clock.Now() + kReadyEvery;
    http::Request req;
    req.url = url;
    auto resp = client->Stream(ctx, std::move(req));
    if (!resp) {
      // A transport error does not end the wait, as an app that is still starting refuses
      // connections; the text is kept for the final message.
      last = resp.error().message();
    } else {
      // The body is not read: dropping the stream closes it.
      if ((*resp)->status == 200) return Ok();
      last = fmt::format("answered {}", (*resp)->status);
    }
    const TimePoint now = clock.Now();
    // Tested after the attempt, so even a zero timeout makes one request.
    if (now > deadline) break;
    // An attempt of 120 ms is followed by a pause of 380 ms. One that took 5 s is past next
    // already, so there is no pause, and the context has to be checked here instead.
    if (next > now) {
      if (auto r = clock.Sleep(ctx, next - now); !r) return r.error();
    } else if (auto done = ctx.Err()) {
      return *done;
    }
  }
  return Errorf("{} was not ready within {} (last: {})", url, base::FormatDuration(timeout), last);
}

}  // namespace zarnu::updater
