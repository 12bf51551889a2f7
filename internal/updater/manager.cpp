#include "internal/updater/manager.h"

#include <sys/random.h>

#include <cctype>
#include <cerrno>
#include <random>
#include <system_error>
#include <thread>

#include "internal/base/hex.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/settings/settings.h"
#include "internal/updater/images.h"
#include "internal/updater/meta.h"

namespace zarnu::updater {

namespace {

using updaterv1::EnumText;

const base::Logger& logger() {
  static const base::Logger* l = new base::Logger("[updater] ");
  return *l;
}

Error rpcError(Code code, std::string message) { return Error(std::move(message)).With(code); }

const char* const kBusyOther =
    "another zarnu command is changing this install; try again in a moment";
const char* const kBusyRun = "an upgrade or rollback is already running";
const char* const kStale = "the updater stopped during this run";

void setTime(google::protobuf::Timestamp* ts, TimePoint t) {
  const int64_t ns = t.time_since_epoch().count();
  int64_t seconds = ns / 1'000'000'000;
  int64_t nanos = ns % 1'000'000'000;
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --seconds;
  }
  ts->set_seconds(seconds);
  ts->set_nanos(static_cast<int32_t>(nanos));
}

// 8 bytes of the system's secure random source as 16 lower-case hexadecimal digits.
std::string newID() {
  unsigned char bytes[8];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < sizeof bytes) {
    // getrandom(2) is missing only on kernels older than 3.17; the device serves then.
    std::random_device rd;
    for (auto& b : bytes) b = static_cast<unsigned char>(rd());
  }
  return base::Hex(bytes);
}

}  // namespace

std::string_view CodeName(Code code) {
  switch (code) {
    case Code::InvalidArgument:
      return "invalid_argument";
    case Code::NotFound:
      return "not_found";
    case Code::AlreadyExists:
      return "already_exists";
    case Code::FailedPrecondition:
      return "failed_precondition";
    case Code::Aborted:
      return "aborted";
    case Code::Internal:
      return "internal";
    case Code::Unavailable:
      return "unavailable";
  }
  return "unknown";
}

std::optional<Code> CodeOf(const Error& err) {
  const Code* c = err.Find<Code>();
  if (c == nullptr) return std::nullopt;
  return *c;
}

std::string MinCliMessage(std::string_view minimum) {
  return fmt::format(
      "This release needs Zarnu CLI {} or later. Run sudo zarnu self-update on the server, then "
      "try again.",
      minimum);
}

std::string WellFormedUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t n = base::UTF8Len(s.substr(i));
    if (n == 0) {
      out += "\xef\xbf\xbd";
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

std::string displayVersion(std::string_view version) {
  return version.empty() ? "unpinned" : std::string(version);
}

Result<std::optional<v1::Upgrade>> lastOf(const state::State& st) {
  std::string_view raw = st.Updater.Last;
  // libprotobuf refuses a top-level null, which is how the file says "none".
  if (raw.empty() || raw == "null") return std::optional<v1::Upgrade>();
  v1::Upgrade record;
  auto r = updaterv1::FromJSON(raw, record, updaterv1::UnknownMembers::Refuse);
  if (!r) return r.error();
  return std::optional<v1::Upgrade>(std::move(record));
}

Result<void> setLast(state::State& st, const std::optional<v1::Upgrade>& record) {
  if (!record) {
    st.Updater.Last = "null";
    return Ok();
  }
  auto json = updaterv1::ToJSON(*record);
  if (!json) return json.error();
  st.Updater.Last = std::move(*json);
  return Ok();
}

Result<std::shared_ptr<Manager>> NewManager(const Context& ctx, const std::filesystem::path& dir,
                                            std::shared_ptr<Backend> backend,
                                            std::shared_ptr<ReleaseSource> releases) {
  std::shared_ptr<Manager> m(new Manager(ctx, dir, std::move(backend), std::move(releases)));
  auto lock = state::TryAcquire(dir);
  if (!lock) {
    // Another zarnu command holds the install now; construction goes on without the lock.
    if (lock.error().Is(state::ErrBusy)) return m;
    return lock.error();
  }
  m->repairStale(*lock);
  lock->Release();
  return m;
}

Manager::Manager(const Context& ctx, std::filesystem::path dir, std::shared_ptr<Backend> backend,
                 std::shared_ptr<ReleaseSource> releases)
    : dir_(std::move(dir)),
      backend_(std::move(backend)),
      releases_(std::move(releases)),
      ctx_(ctx) {}

void Manager::repairStale(state::Lock& lock) {
  auto st = state::Load(dir_);
  if (!st) return;
  auto rec = lastOf(*st);
  if (!rec || !*rec || (*rec)->state() != v1::UPGRADE_STATE_RUNNING) return;
  // The lock is free, so no run is alive: the process that ran this one died.
  auto r = lock.Update([this](state::State& s) -> Result<void> {
    auto cur = lastOf(s);
    if (!cur) return cur.error();
    if (!*cur || (*cur)->state() != v1::UPGRADE_STATE_RUNNING) return Ok();
    v1::Upgrade record = std::move(**cur);
    record.set_state(v1::UPGRADE_STATE_FAILED);
    record.set_error(kStale);
    setTime(record.mutable_finished_at(), Clock->Now());
    return setLast(s, record);
  });
  if (!r) logger().Printf("saving zarnu.json failed: {}", r.error());
}

Result<state::State> Manager::load() const {
  auto st = state::Load(dir_);
  if (!st) return rpcError(Code::Internal, fmt::format("reading zarnu.json: {}", st.error()));
  return st;
}

state::State Manager::current() const {
  auto st = state::Load(dir_);
  if (!st) {
    logger().Printf("reading zarnu.json: {}", st.error());
    return state::New();
  }
  return std::move(*st);
}

std::string Manager::undoTarget(const state::State& st, bool snapshots) {
  auto rec = lastOf(st);
  if (!rec || !*rec || !snapshots) return "";
  if (!st.Updater.Previous || st.Updater.SnapshotAt.empty()) return "";
  const v1::Upgrade& r = **rec;
  if (r.kind() != v1::UPGRADE_KIND_UPGRADE || r.state() != v1::UPGRADE_STATE_SUCCEEDED) return "";
  if (r.to_version() != st.App.Version) return "";
  if (!backend_->HasSnapshot("current")) return "";
  return ImagesVersion(*st.Updater.Previous);
}

Result<state::Lock> Manager::acquire() const {
  auto lock = state::TryAcquire(dir_);
  if (lock) return lock;
  if (!lock.error().Is(state::ErrBusy)) {
    return rpcError(Code::Internal, lock.error().message());
  }
  auto st = state::Load(dir_);
  if (!st) return rpcError(Code::Aborted, kBusyOther);
  if (st->RunningUpgradeStart()) return rpcError(Code::Aborted, kBusyRun);
  if (auto op = st->RunningOperation()) {
    std::string label = op->Label;
    if (!label.empty())
      label[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(label[0])));
    return rpcError(Code::Aborted, fmt::format("{} is running; try again once it ends", label));
  }
  return rpcError(Code::Aborted, kBusyOther);
}

Result<v1::GetStatusResponse> Manager::Status(const Context& ctx) {
  auto st = load();
  if (!st) return st.error();
  auto list = releases_->List(ctx, st->App.Version);
  if (!list) {
    return rpcError(Code::Unavailable, fmt::format("listing releases in {}: {}",
                                                   settings::ImageRepository(), list.error()));
  }
  v1::GetStatusResponse resp;
  resp.set_current_version(st->App.Version);
  for (const auto& rel : *list) {
    v1::Release* r = resp.add_releases();
    r->set_version(rel.Version);
    r->set_notes(rel.Notes);
  }
  const bool snapshots = backend_->Snapshots(*st);
  resp.set_snapshots(snapshots);
  std::string rollback = undoTarget(*st, snapshots);
  if (!rollback.empty()) {
    resp.set_rollback_version(rollback);
    if (auto at = base::ParseRFC3339(st->Updater.SnapshotAt)) {
      setTime(resp.mutable_rollback_snapshot_at(), *at);
    }
  }
  return resp;
}

Result<Manager::Record> Manager::Upgrade(const Context& ctx, std::string_view version,
                                         std::string_view requestedBy, UpgradeOptions options) {
  if (!IsReleaseVersion(version)) {
    return rpcError(Code::InvalidArgument,
                    fmt::format("{} is not a release version such as 1.4.0", base::Quote(version)));
  }
  auto st = load();
  if (!st) return st.error();
  auto found = releases_->Find(ctx, st->App.Version, version);
  if (!found) {
    return rpcError(Code::Unavailable, fmt::format("listing releases in {}: {}",
                                                   settings::ImageRepository(), found.error()));
  }
  if (!*found) {
    return rpcError(Code::NotFound, fmt::format("{} is not a published release", version));
  }
  const std::string minCli = (*found)->MinCli;
  if (!minCli.empty() && !CLISatisfies(minCli)) {
    return rpcError(Code::FailedPrecondition, MinCliMessage(minCli));
  }
  const std::string v(version);
  return start(v1::UPGRADE_KIND_UPGRADE, requestedBy, options,
               [v](const state::State& s, bool) -> Result<state::Images> {
                 const std::string& running = s.App.Version;
                 if (!running.empty() && running != v && CompareVersions(v, running) < 0) {
                   return rpcError(Code::FailedPrecondition,
                                   fmt::format("{} is older than the running {}; only newer "
                                               "releases can be installed",
                                               v, running));
                 }
                 return ReleaseImages(v);
               });
}

Result<Manager::Record> Manager::Rollback(std::string_view requestedBy) {
  return start(v1::UPGRADE_KIND_ROLLBACK, requestedBy, UpgradeOptions{},
               [this](const state::State& s, bool snapshots) -> Result<state::Images> {
                 if (undoTarget(s, snapshots).empty()) {
                   return rpcError(Code::FailedPrecondition, "there is no upgrade to undo");
                 }
                 return *s.Updater.Previous;
               });
}

Result<Manager::Record> Manager::start(v1::UpgradeKind kind, std::string_view requestedBy,
                                       const UpgradeOptions& options, const Target& target) {
  std::unique_lock lk(mu_);
  if (running_) return rpcError(Code::Aborted, kBusyRun);
  // Every refusal from here on gives the lock up again as it goes.
  auto lock = acquire();
  if (!lock) return lock.error();
  auto st = load();
  if (!st) return st.error();
  const bool snapshots = backend_->Snapshots(*st);
  auto images = target(*st, snapshots);
  if (!images) return images.error();
  const std::string to = ImagesVersion(*images);
  if (to == st->App.Version) {
    return rpcError(Code::AlreadyExists, fmt::format("{} is already running", to));
  }

  Record r;
  r.set_id(newID());
  r.set_kind(kind);
  r.set_from_version(st->App.Version);
  r.set_to_version(to);
  r.set_state(v1::UPGRADE_STATE_RUNNING);
  r.set_step(v1::UPGRADE_STEP_PULL);
  setTime(r.mutable_started_at(), Clock->Now());
  r.set_requested_by(std::string(requestedBy));
  last_ = r;
  lock_.emplace(std::move(*lock));
  running_ = true;
  saveLocked(nullptr);
  logger().Printf("{} {} → {} started ({})", EnumText(kind), displayVersion(r.from_version()), to,
                  r.id());
  announce(r);

  ++work_;
  const state::Images previous = st->App.Images;
  const bool snapshot = snapshots && !options.NoBackup;
  const state::Images targetImages = *images;
  try {
    std::thread([self = shared_from_this(), kind, previous, snapshot, targetImages] {
      if (kind == v1::UPGRADE_KIND_ROLLBACK) {
        self->undo(targetImages);
      } else {
        self->upgrade(previous, snapshot, targetImages);
      }
    }).detach();
  } catch (const std::system_error& e) {
    finishLocked(v1::UPGRADE_STATE_FAILED, Restored::No, Errorf("starting the run: {}", e.what()),
                 nullptr);
    --work_;
    idle_.notify_all();
    return *last_;
  }
  return r;
}

void Manager::announce(const Record& record) {
  if (!OnStep) return;
  Record copy = record;
  OnStep(copy);
}

void Manager::step(v1::UpgradeStep s) {
  Record copy;
  {
    std::lock_guard lk(mu_);
    last_->set_step(s);
    saveLocked(nullptr);
    copy = *last_;
  }
  announce(copy);
}

void Manager::saveLocked(const Change& change) {
  if (!lock_) return;
  auto r = lock_->Update([&](state::State& st) -> Result<void> {
    if (change) change(st);
    return setLast(st, last_);
  });
  if (!r) logger().Printf("saving zarnu.json failed: {}", r.error());
}

void Manager::finish(v1::UpgradeState s, Restored restored, const std::optional<Error>& err,
                     const Change& change) {
  std::lock_guard lk(mu_);
  finishLocked(s, restored, err, change);
  --work_;
  idle_.notify_all();
}

void Manager::finishLocked(v1::UpgradeState s, Restored restored, const std::optional<Error>& err,
                           const Change& change) {
  last_->set_state(s);
  last_->set_restored(restored == Restored::Yes);
  if (err) last_->set_error(WellFormedUTF8(err->message()));
  setTime(last_->mutable_finished_at(), Clock->Now());
  saveLocked(change);
  if (lock_) lock_->Release();
  lock_.reset();
  running_ = false;
  if (err) {
    logger().Printf("{} {} ({}): {}", EnumText(last_->kind()), EnumText(s), last_->id(),
                    last_->error());
  } else {
    logger().Printf("{} {} ({})", EnumText(last_->kind()), EnumText(s), last_->id());
  }
}

std::optional<Manager::Record> Manager::Last() {
  {
    std::lock_guard lk(mu_);
    if (running_) return *last_;
  }
  auto st = state::Load(dir_);
  if (!st) {
    logger().Printf("reading zarnu.json: {}", st.error());
    return std::nullopt;
  }
  auto rec = lastOf(*st);
  if (!rec) {
    logger().Printf("reading the last upgrade from zarnu.json: {}", rec.error());
    return std::nullopt;
  }
  return std::move(*rec);
}

void Manager::Wait() {
  std::unique_lock lk(mu_);
  idle_.wait(lk, [this] { return work_ == 0; });
}

bool Manager::WaitFor(Duration d) {
  std::unique_lock lk(mu_);
  return idle_.wait_for(lk, d, [this] { return work_ == 0; });
}

std::optional<Manager::Record> Manager::Own() {
  std::lock_guard lk(mu_);
  return last_;
}

std::string Manager::snapshotPath(std::string_view name) {
  return backend_->SnapshotDir() + "/" + std::string(name);
}

// The runs. Until the end of the pull they heed the manager's context; from there on every
// backend call gets a context that never ends, so that nothing can stop a run half-way.

void Manager::upgrade(const state::Images& previous, bool snapshot, const state::Images& target) {
  if (auto r = backend_->Pull(ctx_, target); !r) {
    return finish(v1::UPGRADE_STATE_FAILED, Restored::No,
                  Errorf("pulling {}: {}", target.App, r.error()));
  }
  if (auto err = ctx_.Err()) {
    return finish(v1::UPGRADE_STATE_FAILED, Restored::No,
                  Errorf("stopped before anything changed: {}", *err));
  }
  const Context d = Context::Background();
  TimePoint snapshotAt{};
  if (snapshot) {
    step(v1::UPGRADE_STEP_SNAPSHOT);
    snapshotAt = Clock->Now();
    if (auto r = takeSnapshot(d); !r) {
      return resume(d, previous, Errorf("taking the database snapshot: {}", r.error()));
    }
  }
  step(v1::UPGRADE_STEP_PREFLIGHT);
  if (auto r = backend_->Preflight(d, current(), target); !r) {
    Error cause = Errorf("preflight failed: {}", r.error());
    if (!snapshot) return finish(v1::UPGRADE_STATE_FAILED, Restored::No, cause);
    return restore(d, previous, cause, snapshot);
  }
  step(v1::UPGRADE_STEP_SWITCH);
  if (auto r = backend_->Switch(d, *lock_, target); !r) {
    return restore(d, previous, Errorf("switching: {}", r.error()), snapshot);
  }
  step(v1::UPGRADE_STEP_READY);
  if (auto r = backend_->WaitReady(d, current()); !r) {
    return restore(d, previous, r.error(), snapshot);
  }

  std::optional<Error> runErr;
  bool kept = false;
  if (snapshot) {
    if (auto r = leaveMaintenance(d, ImagesVersion(target)); !r) runErr = r.error();
    if (auto r = backend_->PromoteSnapshot("pending", "current"); !r) {
      logger().Printf("keeping the database snapshot failed, so this upgrade cannot be undone: {}",
                      r.error());
    } else {
      kept = true;
    }
  } else if (auto r = backend_->DropSnapshot("current"); !r) {
    // An older upgrade's snapshot no longer matches what runs.
    logger().Printf("removing the previous snapshot failed: {}", r.error());
  }
  const std::string at = kept ? base::FormatRFC3339Nano(snapshotAt) : "";
  finish(v1::UPGRADE_STATE_SUCCEEDED, Restored::No, runErr, [previous, at](state::State& st) {
    st.Updater.Previous = previous;
    st.Updater.SnapshotAt = at;
  });
}

Result<void> Manager::takeSnapshot(const Context& d) {
  if (auto r = backend_->Maintenance(d, current(), stack::MaintenanceMode::On); !r) {
    return Errorf("putting the app in maintenance: {}", r.error());
  }
  return backend_->SaveSnapshot(d, current(), "pending");
}

Result<void> Manager::leaveMaintenance(const Context& d, const std::string& version) {
  if (auto r = backend_->Maintenance(d, current(), stack::MaintenanceMode::Off); !r) {
    return Errorf(
        "{} is running, but taking it out of maintenance failed: {}. Run sudo zarnu apply on the "
        "server",
        displayVersion(version), r.error());
  }
  return Ok();
}

void Manager::resume(const Context& d, const state::Images& previous, const Error& cause) {
  Result<void> r = backend_->StartSqld(d);
  if (r) r = backend_->Maintenance(d, current(), stack::MaintenanceMode::Off);
  if (r) r = backend_->WaitReady(d, current());
  if (r) return finish(v1::UPGRADE_STATE_FAILED, Restored::No, cause);
  finish(v1::UPGRADE_STATE_ROLLBACK_FAILED, Restored::No,
         Errorf("{}; starting {} again also failed: {}", cause,
                displayVersion(ImagesVersion(previous)), r.error()));
}

void Manager::restore(const Context& d, const state::Images& previous, const Error& cause,
                      bool snapshot) {
  step(v1::UPGRADE_STEP_RESTORE);
  Result<void> r = Ok();
  if (snapshot) {
    r = backend_->Maintenance(d, current(), stack::MaintenanceMode::On);
    if (r) r = backend_->RestoreSnapshot(d, current(), "pending");
  }
  if (r) r = backend_->Switch(d, *lock_, previous);
  if (r) r = backend_->WaitReady(d, current());
  if (!r) {
    Error e = r.error();
    if (snapshot) {
      e = Errorf("{} (the database snapshot is in {})", e, snapshotPath("pending"));
    }
    return finish(v1::UPGRADE_STATE_ROLLBACK_FAILED, Restored::No,
                  Errorf("{}; restoring {} also failed: {}", cause,
                         displayVersion(ImagesVersion(previous)), e));
  }
  std::optional<Error> m;
  if (snapshot) {
    if (auto lr = leaveMaintenance(d, ImagesVersion(previous)); !lr) m = lr.error();
    if (auto dr = backend_->DropSnapshot("pending"); !dr) {
      logger().Printf("removing the restored snapshot failed: {}", dr.error());
    }
  }
  finish(v1::UPGRADE_STATE_FAILED, Restored::Yes, m ? Errorf("{}; {}", cause, *m) : cause);
}

void Manager::undo(const state::Images& target) {
  if (auto r = backend_->Pull(ctx_, target); !r) {
    return finish(v1::UPGRADE_STATE_FAILED, Restored::No,
                  Errorf("pulling {}: {}", target.App, r.error()));
  }
  if (auto err = ctx_.Err()) {
    return finish(v1::UPGRADE_STATE_FAILED, Restored::No,
                  Errorf("stopped before anything changed: {}", *err));
  }
  const Context d = Context::Background();
  step(v1::UPGRADE_STEP_RESTORE);
  if (auto r = backend_->Maintenance(d, current(), stack::MaintenanceMode::On); !r) {
    Error m = Errorf("putting the app in maintenance: {}", r.error());
    if (auto r2 = backend_->Maintenance(d, current(), stack::MaintenanceMode::Off); !r2) {
      return finish(v1::UPGRADE_STATE_ROLLBACK_FAILED, Restored::No,
                    Errorf("{}; taking the app out of maintenance also failed: {}", m, r2.error()));
    }
    return finish(v1::UPGRADE_STATE_FAILED, Restored::No, m);
  }
  if (auto r = backend_->RestoreSnapshot(d, current(), "current"); !r) {
    return undoFailed(Errorf("restoring the database snapshot: {}", r.error()));
  }
  step(v1::UPGRADE_STEP_SWITCH);
  if (auto r = backend_->Switch(d, *lock_, target); !r) {
    return undoFailed(Errorf("switching: {}", r.error()));
  }
  step(v1::UPGRADE_STEP_READY);
  if (auto r = backend_->WaitReady(d, current()); !r) return undoFailed(r.error());

  std::optional<Error> runErr;
  if (auto r = leaveMaintenance(d, ImagesVersion(target)); !r) runErr = r.error();
  if (auto r = backend_->DropSnapshot("current"); !r) {
    logger().Printf("removing the restored snapshot failed: {}", r.error());
  }
  finish(v1::UPGRADE_STATE_SUCCEEDED, Restored::No, runErr, [](state::State& st) {
    st.Updater.Previous.reset();
    st.Updater.SnapshotAt.clear();
  });
}

void Manager::undoFailed(const Error& err) {
  finish(v1::UPGRADE_STATE_ROLLBACK_FAILED, Restored::No,
         Errorf("{} (the database snapshot is in {})", err, snapshotPath("current")));
}

}  // namespace zarnu::updater
