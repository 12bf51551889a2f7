#include "cmd/zarnu/shared/upgrade_run.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "cmd/zarnu/shared/mode_check.h"
#include "cmd/zarnu/shared/signals.h"
#include "cmd/zarnu/shared/tables.h"
#include "internal/stack/engine.h"
#include "internal/stack/stack.h"
#include "internal/ui/ui.h"
#include "internal/updater/backend.h"
#include "internal/updater/releases.h"

namespace zarnu::cmd {

namespace fs = std::filesystem;
namespace v1 = updater::v1;
using namespace std::chrono_literals;

Result<std::shared_ptr<updater::Manager>> newManager(const Context& ctx, stack::LineFunc logf,
                                                     const updater::Config& cfg) {
  return newManagerFor(ctx, std::move(logf), cfg, updater::CutOff::Now);
}

Result<std::shared_ptr<updater::Manager>> newManagerFor(const Context& ctx, stack::LineFunc logf,
                                                        const updater::Config& cfg,
                                                        updater::CutOff cutOff) {
  auto engine = stack::Connect();
  if (!engine) return engine.error();
  auto st = std::make_shared<stack::Stack>();
  st->Engine = *engine;
  st->InstallDir = fs::absolute(cfg.InstallDir);
  st->Logf = std::move(logf);
  auto backend = std::make_shared<updater::StackBackend>();
  backend->Stack = st;
  backend->ReadyURL = cfg.ReadyURL;
  backend->ReadyTimeout = cfg.ReadyTimeout;
  auto releases = std::make_shared<updater::Releases>(cfg.ReleasesTTL);
  return updater::NewManager(ctx, cfg.InstallDir, backend, releases, cutOff);
}

namespace {

// SIGINT and SIGHUP, diverted from the signal policy while it lives: each one arrives as a byte
// on Fd(), and the policy takes them again when it goes, which also ends the reader's stream.
// SIGTERM comes the same way, so that it too stops a run only before anything changed and
// otherwise says that the run goes on.
class signalCapture {
 public:
  Result<void> Start() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Errorf("capturing signals: {}", std::strerror(errno));
    read_ = fds[0];
    write_ = fds[1];
    ::fcntl(write_, F_SETFL, O_NONBLOCK);
    diversion_.emplace(std::initializer_list<int>{SIGINT, SIGHUP, SIGTERM}, [fd = write_](int sig) {
      const unsigned char b = static_cast<unsigned char>(sig);
      // A full pipe drops the signal: the watcher has enough to act on already.
      [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
    });
    if (diversion_->Failed()) {
      Error err = *diversion_->Failed();
      diversion_.reset();
      return Errorf("capturing signals: {}", err);
    }
    return Ok();
  }
  int Fd() const { return read_; }
  // Gives the signals back and closes the writing end: the reader then sees the end.
  void Stop() {
    if (!diversion_) return;
    diversion_.reset();
    ::close(write_);
    write_ = -1;
  }
  ~signalCapture() {
    Stop();
    if (write_ >= 0) ::close(write_);
    if (read_ >= 0) ::close(read_);
  }

 private:
  std::optional<signalDiversion> diversion_;
  int read_ = -1, write_ = -1;
};

std::string displayFrom(const v1::Upgrade& run) {
  return updater::displayVersion(run.from_version());
}

// The step lines: each step once, the heading before the first.
class stepPrinter {
 public:
  void operator()(const v1::Upgrade& run) {
    std::lock_guard lk(mu_);
    if (run.step() == last_) return;
    if (last_ == v1::UPGRADE_STEP_UNSPECIFIED) {
      ui::Heading("{} → {}", displayFrom(run), run.to_version());
    }
    last_ = run.step();
    auto it = stepLabels().find(static_cast<int>(run.step()));
    ui::Info("  {}", it != stepLabels().end() ? it->second : std::string());
  }

 private:
  std::mutex mu_;
  v1::UpgradeStep last_ = v1::UPGRADE_STEP_UNSPECIFIED;
};

// For every captured signal: a run past its pull goes on with a warning; anything else (no run
// yet, a run still pulling, a finished one) is stopped.
void watchSignals(int fd, updater::Manager& m, const std::function<void()>& cancel) {
  while (true) {
    unsigned char b = 0;
    ssize_t n = ::read(fd, &b, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    auto last = m.Last();
    if (last && last->state() == v1::UPGRADE_STATE_RUNNING &&
        last->step() != v1::UPGRADE_STEP_PULL) {
      ui::Warn("The upgrade continues and can no longer be stopped. Follow it with zarnu status.");
      continue;
    }
    ui::Warn("Stopping before anything changed");
    cancel();
  }
}

// The finished record of the started run: the state file's once it shows the run ended;
// when the run's task has ended and the file does not show it (its final save failed, or
// another process started a run since), the manager's own.
v1::Upgrade awaitEnd(updater::Manager& m, const std::string& id) {
  auto finished = [&](const std::optional<v1::Upgrade>& r) {
    return r && r->id() == id && r->state() != v1::UPGRADE_STATE_RUNNING;
  };
  while (true) {
    if (auto last = m.Last(); finished(last)) return *last;
    if (m.WaitFor(500ms)) {
      if (auto last = m.Last(); finished(last)) return *last;
      if (auto own = m.Own(); own && own->id() == id) return *own;
    }
  }
}

}  // namespace

Result<void> runInProcess(const Context& ctx, const startFunc& start, const managerFactory& make) {
  auto cfg = updater::ConfigFromEnv(currentMode.dir);
  if (!cfg) return cfg.error();
  cfg->InstallDir = currentMode.dir;

  auto cancellable = ctx.WithCancel();
  const Context runCtx = cancellable.first;
  std::function<void()> cancel = cancellable.second;
  signalCapture signals;
  if (auto r = signals.Start(); !r) {
    cancel();
    return r;
  }
  std::shared_ptr<updater::Manager> manager;
  std::thread watcher;
  // Every way out: the signals go back, the watcher ends, the context is cancelled.
  struct cleanup {
    signalCapture& signals;
    std::thread& watcher;
    std::function<void()>& cancel;
    ~cleanup() {
      signals.Stop();
      if (watcher.joinable()) watcher.join();
      cancel();
    }
  } done{signals, watcher, cancel};

  auto m = make(
      runCtx, [](std::string_view line) { ui::Faint("    {}", line); }, *cfg);
  if (!m) return m.error();
  manager = *m;
  // The manager repaired a run that an earlier process left cut off before this one begins.
  if (auto repaired = manager->Own()) {
    ui::Warn("A run that was cut off was repaired first: {}.", repaired->error());
  }
  auto printer = std::make_shared<stepPrinter>();
  manager->OnStep = [printer](const v1::Upgrade& run) { (*printer)(run); };
  watcher =
      std::thread([fd = signals.Fd(), manager, cancel] { watchSignals(fd, *manager, cancel); });

  auto started = start(runCtx, *manager);
  if (!started) {
    if (updater::CodeOf(started.error())) return Error(started.error().message());
    return started.error();
  }
  v1::Upgrade run = awaitEnd(*manager, started->id());
  manager->Wait();
  return report(run);
}

Result<void> report(const v1::Upgrade& run) {
  switch (run.state()) {
    case v1::UPGRADE_STATE_SUCCEEDED:
      ui::Done("Now running {}", run.to_version());
      if (!run.error().empty()) ui::Warn("{}.", run.error());
      return Ok();
    case v1::UPGRADE_STATE_FAILED:
      if (run.restored()) {
        return Error(fmt::format("{} failed and {} runs again with its database: {}",
                                 run.to_version(), run.from_version(), run.error()));
      }
      return Error(fmt::format("{} was not installed; {} kept running: {}", run.to_version(),
                               displayFrom(run), run.error()));
    default:
      if (run.kind() == v1::UPGRADE_KIND_ROLLBACK) {
        return Error(fmt::format("switching back to {} failed and the install needs attention: {}",
                                 run.to_version(), run.error()));
      }
      return Error(
          fmt::format("switching back to {} failed too and the install needs attention: {}",
                      displayFrom(run), run.error()));
  }
}

}  // namespace zarnu::cmd
