// zarnu updater serve: serves the updater protocol on its socket.
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "cmd/zarnu/shared/commands.h"
#include "cmd/zarnu/shared/daemon_ready.h"
#include "cmd/zarnu/shared/upgrade_run.h"
#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/mode/mode.h"
#include "internal/rpc/rpc.h"
#include "internal/stack/engine.h"
#include "internal/stack/stack.h"
#include "internal/state/state.h"
#include "internal/updater/backend.h"
#include "internal/updater/config.h"
#include "internal/updater/manager.h"
#include "internal/updater/releases.h"
#include "internal/updater/service.h"
#include "internal/updaterv1connect/updaterv1connect.h"

namespace zarnu::cmd {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct serveFlags {
  std::string socket;
  Duration readyTimeout{};
  Duration releasesTTL{};
};

namespace {

const base::Logger& updaterLog() {
  static const base::Logger* l = new base::Logger("[updater] ");
  return *l;
}

// The install folder the marker records, one trailing newline dropped; empty without a marker.
Result<std::string> markerDir() {
  fs::path path = mode::MarkerPath();
  std::error_code ec;
  if (!fs::exists(path, ec) && !ec) return std::string();
  auto text = base::ReadFile(path);
  if (!text) return text.error();
  std::string dir = *text;
  if (dir.ends_with('\n')) dir.pop_back();
  return dir;
}

// True when something accepts connections on the socket at path.
bool listening(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

// Makes dir and its missing parents with mode 0755 whatever the umask; a folder that exists
// keeps its mode (the socket may be put into /tmp or /run).
Result<void> makeFolders(const fs::path& dir) {
  if (dir.empty()) return Ok();
  struct stat sb {};
  if (::stat(dir.c_str(), &sb) == 0) {
    if (!S_ISDIR(sb.st_mode)) return Errorf("{} is not a folder", dir.string());
    return Ok();
  }
  if (errno != ENOENT) return base::ErrnoError(dir.string(), errno);
  if (auto r = makeFolders(dir.parent_path()); !r) return r;
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return base::ErrnoError("creating " + dir.string(), errno);
  }
  if (::chmod(dir.c_str(), 0755) != 0) return base::ErrnoError("chmod " + dir.string(), errno);
  return Ok();
}

// How long the daemon takes at most to end after SIGTERM or SIGINT: below the stop grace of the
// updater's container (10 s), the shorter of the two ways it runs.
constexpr Duration kStopGrace = 8s;

// The end of the thread that repairs on a timer, which the daemon waits for a moment at most.
class tickerEnd {
 public:
  void Done() {
    std::lock_guard lk(mu_);
    done_ = true;
    cv_.notify_all();
  }
  bool WaitFor(Duration d) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [this] { return done_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

}  // namespace

// A listening Unix socket at path, its folder made 0755 and the socket 0600. A file left at
// the path is replaced only when it is a socket that nothing listens on.
Result<int> listenUnix(const std::string& path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof(addr.sun_path)) return Errorf("{}: the socket path is too long", path);
  if (auto made = makeFolders(fs::path(path).parent_path()); !made) return made.error();
  struct stat sb {};
  if (::lstat(path.c_str(), &sb) == 0) {
    if (!S_ISSOCK(sb.st_mode)) return Errorf("{} exists and is not a socket", path);
    if (listening(path)) return Errorf("another process serves on {}", path);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return base::ErrnoError("removing " + path, errno);
    }
  } else if (errno != ENOENT) {
    return base::ErrnoError(path, errno);
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::ErrnoError("socket", errno);
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 128) != 0) {
    int e = errno;
    ::close(fd);
    return base::ErrnoError("listening on " + path, e);
  }
  if (::chmod(path.c_str(), 0600) != 0) {
    int e = errno;
    ::close(fd);
    return base::ErrnoError("chmod " + path, e);
  }
  return fd;
}

Result<void> serveUpdater(const Context& ctx, const serveFlags& flags,
                          const std::function<bool(std::string_view)>& given) {
  auto marker = markerDir();
  if (!marker) return marker.error();
  auto cfg = updater::ConfigFromEnv(*marker);
  if (!cfg) return cfg.error();
  if (cfg->InstallDir.empty()) {
    return Errorf("{} does not exist and ZARNU_INSTALL_DIR is not set", mode::kMarkerPath);
  }
  if (given("socket")) cfg->Socket = flags.socket;
  if (given("ready-timeout")) cfg->ReadyTimeout = flags.readyTimeout;
  if (given("releases-ttl")) cfg->ReleasesTTL = flags.releasesTTL;
  auto st = state::Load(cfg->InstallDir);
  if (!st) return st.error();
  cfg->ReadyURL = daemonReadyURL(std::move(cfg->ReadyURL), *st);

  // SIGINT and SIGTERM stop the daemon; they are taken by a thread of their own while it runs,
  // and given back on every way out.
  sigset_t sigs, old;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, &old);
  struct Restore {
    sigset_t old;
    ~Restore() { pthread_sigmask(SIG_SETMASK, &old, nullptr); }
  } restore{old};

  // The manager's context never ends; the daemon's stop reaches a run through Stop. A run that
  // an earlier daemon or command left cut off is repaired once the socket listens, so that
  // callers see the repair as the run in progress rather than a dead updater.
  auto made = newManagerFor(Context::Background(), nullptr, *cfg, updater::CutOff::Later);
  if (!made) return made.error();
  std::shared_ptr<updater::Manager> manager = *made;
  updater::Service service(manager);
  rpc::Router router;
  updaterv1connect::RegisterUpdaterServiceHandler(router, service);
  auto fd = listenUnix(cfg->Socket);
  if (!fd) return fd.error();
  rpc::Server server(std::move(router));

  // Runs that die in other processes (a killed update) are repaired while the daemon serves,
  // and so is an app that a killed export or move left in maintenance. The thread owns what it
  // uses: a repair of the app that outlasts the daemon's stop is left behind, not waited for.
  auto [ticks, endTicks] = Context::Background().WithCancel();
  auto ticker = std::make_shared<tickerEnd>();
  std::thread([manager, ticker, ticks = ticks, interval = cfg->RepairInterval] {
    // Beside the serving: a call that comes first finds the repair begun, or begins it.
    manager->Repair();
    manager->RepairOperation();
    manager->RepairEvery(ticks, interval);
    ticker->Done();
  }).detach();

  std::atomic<bool> stop = false;
  // When the signal came: the daemon ends within its grace from then.
  std::atomic<int64_t> signalledAt = 0;
  std::thread waiter([&] {
    timespec tick{0, 100'000'000};
    while (!stop) {
      int sig = sigtimedwait(&sigs, nullptr, &tick);
      if (sig == SIGINT || sig == SIGTERM || ctx.Done()) {
        signalledAt = std::chrono::steady_clock::now().time_since_epoch().count();
        // The run in progress is cut short at its next step and takes its failure path.
        manager->Stop();
        // Calls in flight get what the grace leaves after them; the waits below end at the
        // grace whatever this took.
        auto [deadline, cancel] = Context::Background().WithTimeout(5s);
        (void)server.Shutdown(deadline);
        cancel();
        return;
      }
    }
  });
  updaterLog().Printf("serving on {} for {}", cfg->Socket, cfg->InstallDir);
  auto served = server.Serve(*fd);
  stop = true;
  waiter.join();
  endTicks();
  manager->Stop();
  auto until = std::chrono::steady_clock::now() + kStopGrace;
  if (int64_t at = signalledAt) {
    until =
        std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(at)) + kStopGrace;
  }
  if (!manager->WaitFor(std::max<Duration>(0s, until - std::chrono::steady_clock::now()))) {
    updaterLog().Printf("stopping once the run in progress has ended, at most {}",
                        base::FormatDuration(kStopGrace));
    if (!manager->WaitFor(std::max<Duration>(0s, until - std::chrono::steady_clock::now()))) {
      // The unit and the container give the daemon no longer: the record still says running,
      // and the next start repairs the run as any cut off.
      updaterLog().Printf("stopping with the run in progress cut off; the next start repairs it");
      return served;
    }
  }
  ticker->WaitFor(std::max<Duration>(0s, until - std::chrono::steady_clock::now()));
  return served;
}

namespace {

Result<void> runUpdaterServe(cli::Invocation& inv, const serveFlags& flags) {
  return serveUpdater(inv.ctx, flags, [&](std::string_view name) { return inv.Changed(name); });
}

}  // namespace

cli::Command newUpdaterServeCommand() {
  cli::Command cmd("serve", "Serve the updater protocol on its socket");
  cmd.args = cli::NoArgs();
  auto flags = std::make_shared<serveFlags>();
  cmd.Flags().String(&flags->socket, "socket", std::string(updater::kDefaultSocket),
                     "the Unix socket to serve on (ZARNU_UPDATER_SOCKET)");
  cmd.Flags().Duration(
      &flags->readyTimeout, "ready-timeout", updater::kDefaultReadyTimeout,
      "how long a new release has to answer /api/readyz (ZARNU_UPDATER_READY_TIMEOUT)");
  cmd.Flags().Duration(&flags->releasesTTL, "releases-ttl", updater::kDefaultReleasesTTL,
                       "how long the release list is cached (ZARNU_UPDATER_RELEASES_TTL)");
  cmd.run = [flags](cli::Invocation& inv) { return runUpdaterServe(inv, *flags); };
  return cmd;
}

}  // namespace zarnu::cmd
