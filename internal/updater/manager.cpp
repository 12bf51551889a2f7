/*
 * Runs upgrades and their undo one at a time and repairs runs whose process died. start() takes
 * the install lock, saves a record marked running in zarnu.json and hands the work to a detached
 * thread, which saves each further step before doing it and ends in finish(). A record still
 * marked running while the lock is free belongs to a dead run; repairLocked() adopts it, and the
 * saved step decides what follows. last_, running_ and work_ change only under mu_, and lock_
 * stays put for as long as a run lasts.
 */
#include "internal/updater/manager.h"

#include <sys/random.h>

#include <cctype>
#include <cerrno>
#include <random>
#include <system_error>
#include <thread>
#include <tuple>

#include "internal/base/hex.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/settings/settings.h"
#include "internal/stack/stack.h"
#include "internal/updater/images.h"
#include "internal/updater/meta.h"

namespace zarnu::updater {

namespace {

using updaterv1::EnumText;

// Allocated once and never freed, so that a detached run can still log while the process destroys
// its static objects.
const base::Logger& logger() {
  static const base::Logger* l = new base::Logger("[updater] ");
  return *l;
}

// The code travels inside the error as a detail, where CodeOf() finds it again.
Error rpcError(Code code, std::string message) { return Error(std::move(message)).With(code); }

const char* const kBusyOther =
    "another zarnu command is changing this install; try again in a moment";
const char* const kBusyRun = "an upgrade or rollback is already running";
const char* const kUnrepaired =
    "the last run was cut off and is not repaired yet; try again in a moment";
const char* const kRepairing = "a run that was cut off is being repaired; try again once it ends";
// What a repair, or a run that was stopped, says once the release it began from is back.
const char* const kPreflightChanges =
    "it ran without a database snapshot, so what it changed in the database cannot be put back";

std::string backWith(bool snapshot, std::string_view back) {
  if (snapshot)
    return fmt::format("{} is back with its database as it was before the upgrade", back);
  return fmt::format("{} is back, on the database as the upgrade left it (it took no snapshot)",
                     back);
}

// cause without the recent output of a container that later's text carries too: a text that
// joins two failures of one container (sqld that never gets healthy, twice) holds its log once,
// at the end.
Error once(const Error& cause, const Error& later) {
  const auto* first = cause.Find<stack::LogTail>();
  const auto* again = later.Find<stack::LogTail>();
  if (first == nullptr || again == nullptr || first->Container != again->Container) return cause;
  std::string text = cause.message();
  const size_t at = text.find(first->Text);
  // The log is cut out by an exact match; if the message no longer holds it word for word, cause
  // goes back unchanged.
  if (at == std::string::npos) return cause;
  text.erase(at, first->Text.size());
  return Error(std::move(text), cause);
}

// Marks the error of a step that the owner's Stop cut short.
struct haltedDetail {};

// Where a run was when it was cut off or stopped, as its error text says it.
std::string during(v1::UpgradeKind kind, v1::UpgradeStep s) {
  // Both kinds pass through UPGRADE_STEP_RESTORE, hence the look at kind: an undo begins its real
  // work there, an upgrade gets there only when it is being taken back.
  switch (s) {
    case v1::UPGRADE_STEP_PULL:
      return "while pulling the images";
    case v1::UPGRADE_STEP_SNAPSHOT:
      return "while taking the database snapshot";
    case v1::UPGRADE_STEP_PREFLIGHT:
      return "during the preflight";
    case v1::UPGRADE_STEP_SWITCH:
      return "while switching releases";
    case v1::UPGRADE_STEP_READY:
      return "while waiting for the app to answer";
    case v1::UPGRADE_STEP_RESTORE:
      return kind == v1::UPGRADE_KIND_ROLLBACK ? "while restoring the database snapshot"
                                               : "while restoring the previous release";
    default:
      return "during this run";
  }
}

TimePoint timeOf(const google::protobuf::Timestamp& ts) {
  return TimePoint(std::chrono::seconds(ts.seconds()) + std::chrono::nanoseconds(ts.nanos()));
}

// A Timestamp needs nanos from 0 to 999,999,999 even before 1970, but in C++ the remainder takes
// the sign of the dividend. For -1 ns the division gives 0 s and -1 ns, which the correction turns
// into -1 s and 999,999,999 ns.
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
  // getrandom may be interrupted by a signal, which is simply tried again, or hand over fewer
  // bytes than asked, in which case the next turn fills in from got onwards.
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < sizeof bytes) {
    // getrandom(2) is missing only on kernels older than 3.17; the device serves then.
    std::random_device rd;
    // Starts over with all eight bytes, including those already filled, and keeps the low byte of
    // each draw.
    for (auto& b : bytes) b = static_cast<unsigned char>(rd());
  }
  return base::Hex(bytes);
}

}  // namespace

std::string_view CodeName(Code code) {
  // There is no default label, so a compiler that warns about switches points out a new Code
  // without a name. "unknown" answers for a number outside the enum.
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

// Gives nullopt for an error that never had a code attached, such as a plain Errorf.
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

// Each byte at which UTF8Len finds no character becomes U+FFFD, and the scan moves on by that one
// byte, so a good character right after it is kept. "a\xff" followed by "b" goes from 3 bytes to
// 5, which is why the reserved size is only a first guess. finishLocked() sends error texts
// through here before they enter the record.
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

// There are three outcomes to tell apart: an error for a record that cannot be read, an empty
// optional for no record, and the record. Callers therefore test both the result and the optional
// inside it.
Result<std::optional<v1::Upgrade>> lastOf(const state::State& st) {
  std::string_view raw = st.Updater.Last;
  // libprotobuf refuses a top-level null, which is how the file says "none".
  if (raw.empty() || raw == "null") return std::optional<v1::Upgrade>();
  v1::Upgrade record;
  // A record with a member this build does not know is an error, so Repair() leaves it alone and
  // does not save it again without that member.
  auto r = updaterv1::FromJSON(raw, record, updaterv1::UnknownMembers::Refuse);
  if (!r) return r.error();
  return std::optional<v1::Upgrade>(std::move(record));
}

// Writes the text "null" for no record, which lastOf() reads back as none. If the record cannot be
// turned into JSON, st is left as it was.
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
                                            std::shared_ptr<ReleaseSource> releases,
                                            CutOff cutOff) {
  // The manager has to live in a shared_ptr: run threads keep it alive through shared_from_this(),
  // which throws for an object that no shared_ptr owns.
  std::shared_ptr<Manager> m(new Manager(ctx, dir, std::move(backend), std::move(releases)));
  // With CutOff::Later neither the lock nor zarnu.json is touched here; a dead run then waits for
  // the first Repair(), which Last(), Status(), Upgrade() and Rollback() also call.
  if (cutOff == CutOff::Later) return m;
  auto lock = state::TryAcquire(dir);
  if (!lock) {
    // Another zarnu command holds the install now; construction goes on without the lock.
    if (lock.error().Is(state::ErrBusy)) return m;
    return lock.error();
  }
  // The owner starts its work on an install that a run cut off no longer leaves half-changed.
  m->repairLocked(std::move(*lock), nullptr, Manager::Thread::Caller);
  return m;
}

Manager::Manager(const Context& ctx, std::filesystem::path dir, std::shared_ptr<Backend> backend,
                 std::shared_ptr<ReleaseSource> releases)
    : dir_(std::move(dir)),
      backend_(std::move(backend)),
      releases_(std::move(releases)),
      ctx_(ctx) {
  // pull_ hangs on the owner's context and so ends with it or with Stop(). halt_ hangs on
  // Background, so Stop() alone ends it and a cancelled owner context cannot break off a step
  // after the pull.
  std::tie(pull_, endPull_) = ctx_.WithCancel();
  std::tie(halt_, endHalt_) = Context::Background().WithCancel();
}

// Sets stopped_ before cancelling, so no new run slips in behind the cancellation. It does not
// wait: an upgrade under way still goes through its failure path, and an undo past its pull or a
// repair runs to its end. Wait() or WaitFor() tells when that is over.
void Manager::Stop() {
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
  }
  endPull_();
  endHalt_();
}

void Manager::Repair() {
  {
    std::lock_guard lk(mu_);
    // This check and the look at the record below only save work. repairLocked() makes both again
    // under the locks, since a run may start or end in between.
    if (running_ || stopped_) return;
  }
  // A first look without the lock: a tick takes the install lock only for a record that says
  // running, so it never gets in the way of other commands.
  auto st = state::Load(dir_);
  if (!st) return;
  auto rec = lastOf(*st);
  if (!rec || !*rec || (*rec)->state() != v1::UPGRADE_STATE_RUNNING) return;
  auto lock = state::TryAcquire(dir_);
  if (!lock) return;  // busy: the run is alive
  repairLocked(std::move(*lock), nullptr, Thread::Own);
}

// Sleeps first, so the first look comes one interval after the start, and ends when Sleep returns
// false. If Repair() has just set a repair going, running_ is set and RepairOperation() returns at
// once.
void Manager::RepairEvery(const Context& ctx, Duration interval) {
  while (Clock->Sleep(ctx, interval)) {
    Repair();
    RepairOperation();
  }
}

// Repairs under a lock the caller already holds, and on its thread. The result is the repaired
// record, nothing when no repair was made, or the error that kept the dead run's containers from
// being removed. That error is taken out of leftoversFailed_ so that it is told once.
Result<std::optional<Manager::Record>> Manager::RepairHeld(state::Lock& lock) {
  if (!repairLocked(std::nullopt, &lock, Thread::Caller)) {
    std::lock_guard lk(mu_);
    if (leftoversFailed_) {
      Error err = *leftoversFailed_;
      leftoversFailed_.reset();
      return err;
    }
    return std::optional<Record>();
  }
  std::lock_guard lk(mu_);
  return last_;
}

void Manager::RepairOperation() {
  {
    std::lock_guard lk(mu_);
    if (running_ || stopped_) return;
  }
  auto cutOff = [](const Result<state::State>& st) {
    return st && st->Running && (st->Running->Kind == "export" || st->Running->Kind == "move");
  };
  if (!cutOff(state::Load(dir_))) return;
  auto lock = state::TryAcquire(dir_);
  if (!lock) return;  // busy: the export or move is alive
  // Loaded a second time because the first look was made without the lock: the export or move may
  // have ended properly in between, and then the app must be left alone.
  auto st = state::Load(dir_);
  if (!cutOff(st)) return;
  const std::string what = st->Running->Kind == "export" ? "an export" : "a database move";
  logger().Printf("{} was cut off with the app in maintenance; taking the app out of it", what);
  // The operation never switched the app to anything else: what the state names is what ran.
  if (auto r = backend_->Maintenance(Context::Background(), *st, stack::MaintenanceMode::Off); !r) {
    logger().Printf("taking the app out of maintenance failed, trying again later: {}", r.error());
    return;
  }
  // The mark goes only after the app is out of maintenance. Cleared earlier, a failure of
  // Maintenance would leave nothing for the next tick to find.
  auto cleared = lock->Update([](state::State& s) -> Result<void> {
    s.Running.reset();
    return Ok();
  });
  if (!cleared) logger().Printf("saving zarnu.json failed: {}", cleared.error());
  logger().Printf("the app is out of maintenance again");
}

// Exactly one of own and held is given. own moves into ownLock_ and is released at the end; held
// is only pointed to, so it must outlive the repair, which is why RepairHeld() asks for
// Thread::Caller. True means repaired with Thread::Caller but merely started with Thread::Own;
// false means that no repair is made now.
bool Manager::repairLocked(std::optional<state::Lock> own, state::Lock* held, Thread thread) {
  state::Lock& lock = held != nullptr ? *held : *own;
  Record found;
  {
    std::lock_guard lk(mu_);
    if (running_ || stopped_) return false;
    auto st = state::Load(dir_);
    if (!st) return false;
    auto rec = lastOf(*st);
    if (!rec || !*rec || (*rec)->state() != v1::UPGRADE_STATE_RUNNING) return false;
    if (last_ && last_->id() == (*rec)->id()) {
      // This manager's own run, which ended but whose final save failed: the record is saved
      // again, not repaired.
      auto r = lock.Update([this](state::State& s) { return setLast(s, last_); });
      if (!r) logger().Printf("saving zarnu.json failed: {}", r.error());
      return false;
    }
    found = std::move(**rec);
    // The lock is free, so no run is alive: the process that ran this one died. From here the
    // repair is this manager's run: Last answers it as running, and no run starts beside it.
    beforeRepair_ = std::move(last_);
    last_ = std::move(found);
    if (held != nullptr) {
      lock_ = held;
    } else {
      ownLock_.emplace(std::move(*own));
      lock_ = &*ownLock_;
    }
    // Set under the same hold of mu_ as the check of running_ above, so two callers cannot both
    // adopt the record.
    running_ = true;
    repairing_ = true;
    ++work_;
    logger().Printf("repairing {} {} → {} ({}), cut off at {}", EnumText(last_->kind()),
                    displayVersion(last_->from_version()), last_->to_version(), last_->id(),
                    EnumText(last_->step()));
  }
  // On the caller's thread, so that a caller finds the record repaired or put off.
  if (!removeLeftovers()) return false;
  if (thread == Thread::Caller) {
    repairRun();
    return true;
  }
  try {
    // self keeps the manager alive until the repair is over, even if its owner lets go of it
    // first.
    std::thread([self = shared_from_this()] { self->repairRun(); }).detach();
  } catch (const std::system_error& e) {
    std::lock_guard lk(mu_);
    // Logged before putOff(), which swaps last_ for the earlier record and with it the id.
    logger().Printf("repairing {}: {}", last_->id(), e.what());
    putOff();
    return false;
  }
  return true;
}

bool Manager::removeLeftovers() {
  v1::UpgradeStep step;
  std::string id;
  {
    std::lock_guard lk(mu_);
    step = last_->step();
    id = last_->id();
  }
  // The run's one-shot containers may have outlived its process (a snapshot copy goes on
  // without it): they go before the repair decides anything. The held lock keeps every other
  // repair and run away meanwhile.
  if (step == v1::UPGRADE_STEP_PULL || step == v1::UPGRADE_STEP_UNSPECIFIED) return true;
  auto rr = backend_->RemoveLeftovers(Context::Background());
  if (rr) return true;
  // Most likely the engine is not up yet (a reboot): the record stays for a later try.
  std::lock_guard lk(mu_);
  logger().Printf("repairing {} failed, trying again later: {}", id, rr.error());
  // Kept for RepairHeld(), which hands it to its caller; the repairs started by Repair() only log
  // it.
  leftoversFailed_ = rr.error();
  putOff();
  return false;
}

// Takes back what repairLocked() set up; the caller holds mu_. Nothing has been saved since the
// adoption, so zarnu.json still says running and a later Repair() finds the run again. A lent lock
// is only forgotten, not released.
void Manager::putOff() {
  last_ = std::move(beforeRepair_);
  beforeRepair_.reset();
  if (ownLock_) ownLock_->Release();
  ownLock_.reset();
  lock_ = nullptr;
  running_ = false;
  repairing_ = false;
  --work_;
  idle_.notify_all();
}

void Manager::repairRun() {
  Record r;
  {
    std::lock_guard lk(mu_);
    r = *last_;
  }
  // A repair is a failure path: nothing cancels it, not even the owner's stop.
  const Context d = Context::Background();
  // Up to the pull neither the app nor the database was touched, so the record is closed as failed
  // and nothing is put back.
  if (r.step() == v1::UPGRADE_STEP_PULL || r.step() == v1::UPGRADE_STEP_UNSPECIFIED) {
    return finish(
        v1::UPGRADE_STATE_FAILED, Restored::No,
        Errorf("the updater stopped {}; nothing had changed", during(r.kind(), r.step())));
  }
  if (r.kind() == v1::UPGRADE_KIND_ROLLBACK) return repairUndo(d, r);
  repairUpgrade(d, r);
}

void Manager::repairUpgrade(const Context& d, const Record& r) {
  const std::string stopped = "the updater stopped " + during(r.kind(), r.step());
  const state::State st = current();
  // The release the run began from: the state's own record until the switch wrote the new one.
  std::optional<state::Images> previous;
  // Say a run went from 1.3.9 to 1.4.0. If the state still says 1.3.9, the images it records are
  // the exact ones to go back to. If it already says 1.4.0, the names are rebuilt from
  // from_version. An unpinned start has no release version to rebuild from, so once the switch is
  // written previous stays empty.
  if (st.App.Version == r.from_version() && st.App.Version != r.to_version()) {
    previous = st.App.Images;
  } else if (IsReleaseVersion(r.from_version())) {
    previous = ReleaseImages(r.from_version());
  }
  const std::string back = displayVersion(r.from_version());
  if (r.step() == v1::UPGRADE_STEP_SNAPSHOT) {
    // The app was never switched; the snapshot, finished or not, is never put back.
    if (auto rr = startAgain(d); !rr) {
      return finish(v1::UPGRADE_STATE_ROLLBACK_FAILED, Restored::No,
                    Errorf("{}; starting {} again also failed: {}", stopped, back, rr.error()));
    }
    return finish(v1::UPGRADE_STATE_FAILED, Restored::No,
                  Errorf("{}; {} runs again as before", stopped, back));
  }
  // Only a "pending" snapshot that this run made holds the database of its start; an older one
  // (a failed run leaves its snapshot) must never be put back.
  const auto made = backend_->SnapshotTime("pending");
  // This run's snapshot is taken after started_at is set, so it cannot be older. For a run begun
  // at 10:00, a "pending" of 10:02 is put back and one left at 09:00 is ignored. A missing one
  // counts as none, and then only the images go back.
  const bool snapshot = made && *made >= timeOf(r.started_at());
  if (r.step() == v1::UPGRADE_STEP_PREFLIGHT && !snapshot) {
    return finish(v1::UPGRADE_STATE_FAILED, Restored::No,
                  Errorf("{}; {}", stopped, kPreflightChanges));
  }
  // Saved before anything is put back: if this repair is cut off too, the next one finds the
  // restore step and comes this way again.
  step(v1::UPGRADE_STEP_RESTORE);
  if (!previous) {
    return finish(
        v1::UPGRADE_STATE_ROLLBACK_FAILED, Restored::No,
        Errorf("{}; the release it ran before is not recorded, so it cannot be put back{}", stopped,
               snapshot ? fmt::format(" (the database snapshot is in {})", snapshotPath("pending"))
                        : std::string()));
  }
  auto b = putBack(d, *previous, snapshot);
  if (b.failed) {
    return finish(v1::UPGRADE_STATE_ROLLBACK_FAILED, Restored::No,
                  Errorf("{}; restoring {} also failed: {}", stopped, back, *b.failed));
  }
  std::string done = stopped + "; " + backWith(snapshot, back);
  // A note means the previous release runs but did not get out of maintenance. It is added to the
  // text and does not turn the outcome into a failed restore.
  if (b.note) done += "; " + b.note->message();
  finish(v1::UPGRADE_STATE_FAILED, Restored::Yes, Error(std::move(done)));
}

// Carries a cut-off undo forward to its end, where a cut-off upgrade is taken back. Cut off at the
// restore step, the database may be half replaced, so "current" is copied in once more; at the
// switch or ready step it is already in place and is left alone.
void Manager::repairUndo(const Context& d, const Record& r) {
  const std::string stopped = "the updater stopped " + during(r.kind(), r.step());
  const state::State st = current();
  if (!st.Updater.Previous) {
    return finish(v1::UPGRADE_STATE_ROLLBACK_FAILED, Restored::No,
                  Errorf("{}; the release it was going back to is no longer recorded", stopped));
  }
  // The database is put back again unless the undo had passed its restore: only a finished undo
  // runs its release on its own database.
  const bool restoreFirst = r.step() == v1::UPGRADE_STEP_RESTORE;
  // The last argument ends up in the error text of a run recorded as succeeded, so the record
  // still tells that it was interrupted.
  finishUndo(
      d, *st.Updater.Previous, restoreFirst,
      [&](const Error& e) {
        return Errorf("{}; finishing the undo failed: {} (the database snapshot is in {})", stopped,
                      e, snapshotPath("current"));
      },
      Errorf("{}; the undo was finished", stopped));
}

Result<state::State> Manager::load() const {
  auto st = state::Load(dir_);
  if (!st) return rpcError(Code::Internal, fmt::format("reading zarnu.json: {}", st.error()));
  return st;
}

// For use inside a run, which must go on even if the file cannot be read: it then works with a
// fresh, empty state. Runs call it anew for each step, because Switch changes what the state
// records.
state::State Manager::current() const {
  auto st = state::Load(dir_);
  if (!st) {
    logger().Printf("reading zarnu.json: {}", st.error());
    return state::New();
  }
  return std::move(*st);
}

// The version an undo would go back to, or "" when there is none. After 1.3.9 → 1.4.0 succeeded it
// gives 1.3.9. If 1.4.0 → 1.5.0 then fails and 1.4.0 is restored, from_version still equals what
// runs and the answer stays 1.3.9. After a finished undo, Previous is cleared and the answer is
// "".
std::string Manager::undoTarget(const state::State& st, bool snapshots) {
  auto rec = lastOf(st);
  if (!rec || !*rec || !snapshots) return "";
  if (!st.Updater.Previous || st.Updater.SnapshotAt.empty()) return "";
  const std::string back = ImagesVersion(*st.Updater.Previous);
  if (back.empty() || back == st.App.Version) return "";
  const v1::Upgrade& r = **rec;
  const bool upgraded = r.kind() == v1::UPGRADE_KIND_UPGRADE &&
                        r.state() == v1::UPGRADE_STATE_SUCCEEDED &&
                        r.to_version() == st.App.Version;
  // updater.previous and snapshotAt change only when a run succeeds, so after a run that left
  // the release it began from they still describe the last successful upgrade.
  const bool unchanged =
      (r.state() == v1::UPGRADE_STATE_FAILED ||
       (r.kind() == v1::UPGRADE_KIND_ROLLBACK && r.state() == v1::UPGRADE_STATE_ROLLBACK_FAILED)) &&
      r.from_version() == st.App.Version;
  if (!upgraded && !unchanged) return "";
  if (!backend_->HasSnapshot("current")) return "";
  return back;
}

std::optional<Manager::Undo> Manager::Undoable() {
  auto st = state::Load(dir_);
  if (!st) return std::nullopt;
  std::string back = undoTarget(*st, backend_->Snapshots(*st));
  if (back.empty()) return std::nullopt;
  Undo u{std::move(back), std::nullopt};
  // A snapshot time that does not parse is left out; the undo is offered all the same.
  if (auto at = base::ParseRFC3339(st->Updater.SnapshotAt)) u.SnapshotAt = *at;
  return u;
}

Result<state::Lock> Manager::acquire() const {
  auto lock = state::TryAcquire(dir_);
  if (lock) return lock;
  if (!lock.error().Is(state::ErrBusy)) {
    return rpcError(Code::Internal, lock.error().message());
  }
  // Read without the lock, only to name who holds it. The holder may finish meanwhile, so an
  // unreadable state or one that names nobody falls back to the general text.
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
  Repair();
  auto st = load();
  if (!st) return st.error();
  // No lock is held during this call, so a slow listing holds up neither a run nor another
  // command.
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
  Repair();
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
  // The published release, its existence and the CLI it needs are all settled before start(),
  // which holds mu_ and the install lock while it decides.
  if (!minCli.empty() && !CLISatisfies(minCli)) {
    return rpcError(Code::FailedPrecondition, MinCliMessage(minCli));
  }
  const std::string v(version);
  return start(v1::UPGRADE_KIND_UPGRADE, requestedBy, options,
               [v](const state::State& s, bool) -> Result<state::Images> {
                 const std::string& running = s.App.Version;
                 // Compared here, inside start(), because the version may have changed since the
                 // load above was made without the lock. With 1.4.0 running, 1.3.9 is refused,
                 // 1.5.0 goes ahead, and 1.4.0 passes here for start() to answer AlreadyExists. An
                 // unpinned install has nothing to compare with and takes any release.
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
  Repair();
  return start(v1::UPGRADE_KIND_ROLLBACK, requestedBy, UpgradeOptions{},
               [this](const state::State& s, bool snapshots) -> Result<state::Images> {
                 if (undoTarget(s, snapshots).empty()) {
                   return rpcError(Code::FailedPrecondition, "there is no upgrade to undo");
                 }
                 // Previous is known to be set: undoTarget() returns "" without it, and it was
                 // asked about this same state under the lock.
                 return *s.Updater.Previous;
               });
}

// Holds mu_ from the first check to the return, so of two calls one gets the run and the other
// sees running_. target chooses the images from the state read under the install lock, and may
// refuse. The returned record is the run as it begins; its outcome comes later through Last() or
// Own().
Result<Manager::Record> Manager::start(v1::UpgradeKind kind, std::string_view requestedBy,
                                       const UpgradeOptions& options, const Target& target) {
  std::unique_lock lk(mu_);
  if (stopped_) return rpcError(Code::Unavailable, "the updater is stopping");
  if (running_) return rpcError(Code::Aborted, repairing_ ? kRepairing : kBusyRun);
  // Every refusal from here on gives the lock up again as it goes.
  auto lock = acquire();
  if (!lock) return lock.error();
  auto st = load();
  if (!st) return st.error();
  if (auto rec = lastOf(*st); rec && *rec && (*rec)->state() == v1::UPGRADE_STATE_RUNNING) {
    // With the lock held here, that run is dead; a new run would hide what it left.
    return rpcError(Code::Aborted, kUnrepaired);
  }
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
  ownLock_.emplace(std::move(*lock));
  lock_ = &*ownLock_;
  running_ = true;
  // Saved before the thread exists: if the process dies from here on, a repair finds a run at its
  // pull step.
  saveLocked(nullptr);
  logger().Printf("{} {} → {} started ({})", EnumText(kind), displayVersion(r.from_version()), to,
                  r.id());
  // mu_ is still held here, unlike in step(), so OnStep must not call a method that takes it, such
  // as Last() or Own().
  announce(r);

  ++work_;
  // Copied now, because the switch will overwrite the images in the state and the way back needs
  // the old ones.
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
    // finishLocked() and not finish(), since mu_ is already held; the count and the wake-up that
    // finish() would add follow by hand. The caller gets the failed record and no error.
    finishLocked(v1::UPGRADE_STATE_FAILED, Restored::No, Errorf("starting the run: {}", e.what()),
                 nullptr);
    --work_;
    idle_.notify_all();
    return *last_;
  }
  return r;
}

// Called at the start of a run and at each later step. The end is not announced: finish() does not
// come through here.
void Manager::announce(const Record& record) {
  if (!OnStep) return;
  Record copy = record;
  OnStep(copy);
}

// Must be called before the work of step s begins, so that a repair reads the step that was under
// way and not the one before. The listener is told after mu_ is released.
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
  // The record and the caller's change go into one Update, so a run marked succeeded and the
  // Previous and SnapshotAt that belong to it are written together. A failed save is only logged;
  // last_ keeps the outcome and repairLocked() saves it again later.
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
  // Lowered after the record is saved and the install lock released, so whoever returns from
  // Wait() finds both done.
  --work_;
  idle_.notify_all();
}

// The caller holds mu_. Each run comes here once, as lock_ is gone afterwards. The error text is
// independent of the state: a succeeded run may carry one, for example when the app stayed in
// maintenance.
void Manager::finishLocked(v1::UpgradeState s, Restored restored, const std::optional<Error>& err,
                           const Change& change) {
  last_->set_state(s);
  last_->set_restored(restored == Restored::Yes);
  if (err) last_->set_error(WellFormedUTF8(err->message()));
  setTime(last_->mutable_finished_at(), Clock->Now());
  // Has to come before the release below, because saving goes through lock_.
  saveLocked(change);
  // A lock the caller lent (RepairHeld) stays the caller's.
  if (ownLock_) ownLock_->Release();
  ownLock_.reset();
  lock_ = nullptr;
  running_ = false;
  repairing_ = false;
  if (err) {
    logger().Printf("{} {} ({}): {}", EnumText(last_->kind()), EnumText(s), last_->id(),
                    last_->error());
  } else {
    logger().Printf("{} {} ({})", EnumText(last_->kind()), EnumText(s), last_->id());
  }
}

std::optional<Manager::Record> Manager::Last() {
  Repair();
  {
    std::lock_guard lk(mu_);
    // During a run memory is the newest source. Otherwise the file is read, as another process may
    // have run an upgrade since; Own() is the one that answers from memory alone.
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
  // work_ counts runs and repairs alike, from their adoption to the end of their bookkeeping. The
  // condition is checked again after each wake-up, so a stray one does no harm.
  idle_.wait(lk, [this] { return work_ == 0; });
}

bool Manager::WaitFor(Duration d) {
  std::unique_lock lk(mu_);
  // False when d passes with work still going on; the work itself is not disturbed.
  return idle_.wait_for(lk, d, [this] { return work_ == 0; });
}

std::optional<Manager::Record> Manager::Own() {
  std::lock_guard lk(mu_);
  return last_;
}

std::string Manager::snapshotPath(std::string_view name) {
  return backend_->SnapshotDir() + "/" + std::string(name);
}

// The runs. Until the end of the pull they heed the manager's context (and the owner's stop);
// from there on an upgrade's steps heed only the stop, and its failure path, its success tail
// and every step of an undo get a context that never ends, so that nothing leaves a run
// half-way.

Result<void> Manager::unlessHalted(v1::UpgradeStep s, const std::function<Result<void>()>& op) {
  // A stop that came earlier skips op altogether. If op fails and the stop has come meanwhile, the
  // stop is reported in place of op's own error. An op that succeeds counts as done even then, and
  // the next step notices the stop.
  if (!halted()) {
    auto r = op();
    if (r || !halted()) return r;
  }
  return Errorf("the updater was stopped {}", during(v1::UPGRADE_KIND_UPGRADE, s))
      .With(haltedDetail{});
}

// How a failure ends depends on how far the run got: at the pull nothing needs undoing, at the
// snapshot resume() starts the old release again, and from the preflight on restore() puts back
// images and database. A preflight without a snapshot only closes the record.
void Manager::upgrade(const state::Images& previous, bool snapshot, const state::Images& target) {
  if (auto r = backend_->Pull(pull_, target); !r) {
    return finish(v1::UPGRADE_STATE_FAILED, Restored::No,
                  Errorf("pulling {}: {}", target.App, r.error()));
  }
  // The pull can succeed although a stop came during it. This is the last point at which the run
  // can end with nothing changed.
  if (auto err = pull_.Err()) {
    return finish(v1::UPGRADE_STATE_FAILED, Restored::No,
                  Errorf("stopped before anything changed: {}", *err));
  }
  const Context h = halt_;
  const Context d = Context::Background();
  // A step's error as the cause of the failure: the stop's own text when the stop cut it short.
  auto cause = [](const Error& e, auto wrap) -> Error {
    if (e.Find<haltedDetail>()) return e;
    return wrap(e);
  };
  TimePoint snapshotAt{};
  if (snapshot) {
    step(v1::UPGRADE_STEP_SNAPSHOT);
    // Taken before the copy begins, and saved as SnapshotAt only if the snapshot is kept in the
    // end.
    snapshotAt = Clock->Now();
    if (auto r = unlessHalted(v1::UPGRADE_STEP_SNAPSHOT, [&] { return takeSnapshot(h); }); !r) {
      return resume(d, previous, cause(r.error(), [](const Error& e) {
                      return Errorf("taking the database snapshot: {}", e);
                    }));
    }
  }
  step(v1::UPGRADE_STEP_PREFLIGHT);
  if (auto r = unlessHalted(v1::UPGRADE_STEP_PREFLIGHT,
                            [&] { return backend_->Preflight(h, current(), target); });
      !r) {
    Error c = cause(r.error(), [](const Error& e) { return Errorf("preflight failed: {}", e); });
    if (!snapshot) {
      // The preflight never switched: the release it began from still runs.
      if (c.Find<haltedDetail>()) c = Errorf("{}; {}", c, kPreflightChanges).With(haltedDetail{});
      return finish(v1::UPGRADE_STATE_FAILED, Restored::No, c);
    }
    // With a snapshot the app has been in maintenance since it was taken, and the preflight may
    // have changed the database, so both are put back although nothing was switched.
    return restore(d, previous, c, snapshot);
  }
  step(v1::UPGRADE_STEP_SWITCH);
  // lock_ is read without mu_: it was set before this thread began and is cleared only by this
  // run's own finish().
  if (auto r = unlessHalted(v1::UPGRADE_STEP_SWITCH,
                            [&] { return backend_->Switch(h, *lock_, target); });
      !r) {
    return restore(d, previous,
                   cause(r.error(), [](const Error& e) { return Errorf("switching: {}", e); }),
                   snapshot);
  }
  step(v1::UPGRADE_STEP_READY);
  if (auto r =
          unlessHalted(v1::UPGRADE_STEP_READY, [&] { return backend_->WaitReady(h, current()); });
      !r) {
    return restore(d, previous, r.error(), snapshot);
  }

  // The new release answers by now, so nothing below takes it back. Trouble with maintenance goes
  // into the succeeded record, trouble with snapshots only into the log.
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
  // An empty time makes undoTarget() refuse, so no undo is offered without a snapshot that matches
  // this upgrade.
  const std::string at = kept ? base::FormatRFC3339Nano(snapshotAt) : "";
  finish(v1::UPGRADE_STATE_SUCCEEDED, Restored::No, runErr, [previous, at](state::State& st) {
    st.Updater.Previous = previous;
    st.Updater.SnapshotAt = at;
  });
}

Result<void> Manager::takeSnapshot(const Context& d) {
  return backend_->SnapshotInMaintenance(d, current(), "pending");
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

// The order counts: the database server first, then the app out of maintenance, then the wait for
// its answer. The first failure skips the rest and is returned.
Result<void> Manager::startAgain(const Context& d) {
  Result<void> r = backend_->StartSqld(d);
  if (r) r = backend_->Maintenance(d, current(), stack::MaintenanceMode::Off);
  if (r) r = backend_->WaitReady(d, current());
  return r;
}

// The way out when the snapshot fails. Images and database are as they were, so starting again is
// enough; if that fails too, the state is ROLLBACK_FAILED because the app may be down.
void Manager::resume(const Context& d, const state::Images& previous, const Error& cause) {
  const std::string back = displayVersion(ImagesVersion(previous));
  auto r = startAgain(d);
  if (r) {
    // A stop names what runs afterwards, as a repair does.
    if (cause.Find<haltedDetail>()) {
      return finish(v1::UPGRADE_STATE_FAILED, Restored::No,
                    Errorf("{}; {} runs again as before", cause, back));
    }
    return finish(v1::UPGRADE_STATE_FAILED, Restored::No, cause);
  }
  finish(v1::UPGRADE_STATE_ROLLBACK_FAILED, Restored::No,
         Errorf("{}; starting {} again also failed: {}", once(cause, r.error()), back, r.error()));
}

Manager::putBackResult Manager::putBack(const Context& d, const state::Images& previous,
                                        bool snapshot) {
  Result<void> r = Ok();
  // Maintenance comes before the restore so that the app does not write into a database being
  // replaced, and the switch comes after it so that the old release starts on its own data. A
  // failure at any point skips the later steps, keeps the snapshot and names its place.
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
    return {e, std::nullopt};
  }
  putBackResult out;
  if (snapshot) {
    if (auto lr = leaveMaintenance(d, ImagesVersion(previous)); !lr) out.note = lr.error();
    // Dropped only now that the old release has answered; until then it is the one copy a further
    // try could use.
    if (auto dr = backend_->DropSnapshot("pending"); !dr) {
      logger().Printf("removing the restored snapshot failed: {}", dr.error());
    }
  }
  return out;
}

void Manager::restore(const Context& d, const state::Images& previous, const Error& cause,
                      bool snapshot) {
  step(v1::UPGRADE_STEP_RESTORE);
  const std::string back = displayVersion(ImagesVersion(previous));
  auto b = putBack(d, previous, snapshot);
  // restored is No here although some of the steps may have worked: Yes is kept for a release that
  // answers again.
  if (b.failed) {
    return finish(
        v1::UPGRADE_STATE_ROLLBACK_FAILED, Restored::No,
        Errorf("{}; restoring {} also failed: {}", once(cause, *b.failed), back, *b.failed));
  }
  // A stop names what runs afterwards, as a repair does.
  Error done =
      cause.Find<haltedDetail>() ? Errorf("{}; {}", cause, backWith(snapshot, back)) : cause;
  finish(v1::UPGRADE_STATE_FAILED, Restored::Yes, b.note ? Errorf("{}; {}", done, *b.note) : done);
}

// Only the pull can be broken off. After it each step gets a context that never ends, and errors
// are recorded and not answered with a way back, except for a failure to enter maintenance.
void Manager::undo(const state::Images& target) {
  if (auto r = backend_->Pull(pull_, target); !r) {
    return finish(v1::UPGRADE_STATE_FAILED, Restored::No,
                  Errorf("pulling {}: {}", target.App, r.error()));
  }
  if (auto err = pull_.Err()) {
    return finish(v1::UPGRADE_STATE_FAILED, Restored::No,
                  Errorf("stopped before anything changed: {}", *err));
  }
  const Context d = Context::Background();
  step(v1::UPGRADE_STEP_RESTORE);
  if (auto r = backend_->Maintenance(d, current(), stack::MaintenanceMode::On); !r) {
    Error m = Errorf("putting the app in maintenance: {}", r.error());
    // Nothing has been restored yet, so the app only needs to leave a maintenance that may have
    // been half set up. If that works the run counts as failed, with the upgraded release still in
    // place.
    if (auto r2 = backend_->Maintenance(d, current(), stack::MaintenanceMode::Off); !r2) {
      return finish(v1::UPGRADE_STATE_ROLLBACK_FAILED, Restored::No,
                    Errorf("{}; taking the app out of maintenance also failed: {}",
                           once(m, r2.error()), r2.error()));
    }
    return finish(v1::UPGRADE_STATE_FAILED, Restored::No, m);
  }
  if (auto r = backend_->RestoreSnapshot(d, current(), "current"); !r) {
    // The database may be half replaced, so the app is left in maintenance and not started on it.
    return undoFailed(Errorf("restoring the database snapshot: {}", r.error()));
  }
  finishUndo(
      d, target, false,
      [this](const Error& e) {
        return Errorf("{} (the database snapshot is in {})", e, snapshotPath("current"));
      },
      std::nullopt);
}

// The common tail of undo() and repairUndo(). restoreFirst repeats the database restore, failed
// words the error for its caller, and note, if given, goes into the record even on success.
void Manager::finishUndo(const Context& d, const state::Images& target, bool restoreFirst,
                         const std::function<Error(const Error&)>& failed,
                         const std::optional<Error>& note) {
  auto fail = [&](const Error& e) {
    finish(v1::UPGRADE_STATE_ROLLBACK_FAILED, Restored::No, failed(e));
  };
  if (restoreFirst) {
    if (auto r = backend_->Maintenance(d, current(), stack::MaintenanceMode::On); !r) {
      return fail(Errorf("putting the app in maintenance: {}", r.error()));
    }
    if (auto r = backend_->RestoreSnapshot(d, current(), "current"); !r) {
      return fail(Errorf("restoring the database snapshot: {}", r.error()));
    }
  }
  step(v1::UPGRADE_STEP_SWITCH);
  if (auto r = backend_->Switch(d, *lock_, target); !r) {
    return fail(Errorf("switching: {}", r.error()));
  }
  step(v1::UPGRADE_STEP_READY);
  if (auto r = backend_->WaitReady(d, current()); !r) return fail(r.error());

  std::optional<Error> runErr = note;
  if (auto r = leaveMaintenance(d, ImagesVersion(target)); !r) {
    // Joins the two texts so that a failure to leave maintenance does not hide the note that the
    // run was interrupted.
    runErr = runErr ? Errorf("{}; {}", *runErr, r.error()) : r.error();
  }
  if (auto r = backend_->DropSnapshot("current"); !r) {
    logger().Printf("removing the restored snapshot failed: {}", r.error());
  }
  // With Previous and SnapshotAt cleared, undoTarget() finds nothing, so the same upgrade is not
  // undone twice, even if the snapshot could not be removed.
  finish(v1::UPGRADE_STATE_SUCCEEDED, Restored::No, runErr, [](state::State& st) {
    st.Updater.Previous.reset();
    st.Updater.SnapshotAt.clear();
  });
}

// Leaves "current" in place and tells where it lies, since the database may now depend on it.
void Manager::undoFailed(const Error& err) {
  finish(v1::UPGRADE_STATE_ROLLBACK_FAILED, Restored::No,
         Errorf("{} (the database snapshot is in {})", err, snapshotPath("current")));
}

}  // namespace zarnu::updater
