// The signal policy: the watcher thread, the diversions of update and undo, and the notes of
// the clean-up that the error block of a stopped command tells.
#include "cmd/zarnu/shared/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <iterator>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "cmd/zarnu/shared/error_block.h"
#include "internal/base/fd.h"
#include "internal/base/text.h"
#include "internal/base/way_back.h"
#include "internal/ui/ui.h"

namespace zarnu::cmd {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The write end of the pipe that the handler hands a signal on through; -1 while none is open.
std::atomic<int> handPipe{-1};

extern "C" void handOn(int sig) {
  const int fd = handPipe.load();
  if (fd < 0) return;
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(sig);
  // A full pipe drops the signal: the watcher has one to act on already.
  [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  errno = saved;
}

struct note {
  bool left = false;
  std::string text;
};

struct diversion {
  int id = 0;
  std::vector<int> signals;
  std::function<void(int)> f;
};

// The policy's process-wide state; never destroyed, so that the watcher may outlive main's
// return.
struct policy {
  std::mutex mu;
  // Held: blocked by holdSignals or watchSignals. Started: the watcher runs.
  bool held = false;
  bool started = false;
  base::Fd sfd;
  base::Pipe hand;
  std::thread watcher;
  struct sigaction before[std::size(kSignals)]{};
  // The context and its cancel, made together.
  std::pair<Context, std::function<void()>> root = Context::Background().WithCancel();
  std::atomic<int> stopped{0};
  // The latest diversion of a signal wins; calls happen under mu, so none runs after its end.
  std::vector<diversion> diversions;
  int nextID = 1;
  std::mutex notesMu;
  std::vector<note> notes;
};

policy& thePolicy() {
  static policy* p = new policy();
  return *p;
}

void take(policy& p, int sig) {
  {
    std::lock_guard lock(p.mu);
    for (auto it = p.diversions.rbegin(); it != p.diversions.rend(); ++it) {
      for (int s : it->signals) {
        if (s == sig) {
          it->f(sig);
          return;
        }
      }
    }
  }
  int none = 0;
  if (p.stopped.compare_exchange_strong(none, sig)) {
    p.root.second();
    return;
  }
  ui::Faint("  cleaning up; one moment");
}

// Reads signals from the signalfd and the hand-on pipe until a zero byte asks it to end.
void watch(policy& p, int sfd, int pipeRead) {
  for (;;) {
    pollfd fds[2] = {{sfd, POLLIN, 0}, {pipeRead, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo si{};
      if (::read(sfd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
        take(p, static_cast<int>(si.ssi_signo));
      }
    }
    if (fds[1].revents & POLLIN) {
      unsigned char b = 0;
      if (::read(pipeRead, &b, 1) == 1) {
        if (b == 0) return;
        take(p, b);
      }
    }
  }
}

sigset_t signalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kSignals) sigaddset(&set, s);
  return set;
}

std::string signalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
  }
  return fmt::format("signal {}", sig);
}

// Takes the held signals that are still pending because no watcher has run, in the calling
// thread, which holds them blocked.
void takePending(policy& p) {
  {
    std::lock_guard lock(p.mu);
    if (!p.held || p.started) return;
  }
  const sigset_t set = signalSet();
  const timespec now{};
  for (;;) {
    const int sig = ::sigtimedwait(&set, nullptr, &now);
    if (sig < 0) {
      if (errno == EINTR) continue;
      return;
    }
    take(p, sig);
  }
}

}  // namespace

void holdSignals() {
  policy& p = thePolicy();
  std::lock_guard lock(p.mu);
  if (p.held) return;
  const sigset_t set = signalSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  p.held = true;
}

Result<void> watchHeldSignals() {
  {
    policy& p = thePolicy();
    std::lock_guard lock(p.mu);
    if (!p.held || p.started) return Ok();
  }
  return watchSignals();
}

Result<void> watchSignals() {
  policy& p = thePolicy();
  std::lock_guard lock(p.mu);
  if (p.started) return Ok();
  const sigset_t set = signalSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  p.held = true;
  base::Fd sfd(::signalfd(-1, &set, SFD_CLOEXEC));
  if (sfd.get() < 0) return base::ErrnoError("watching signals: signalfd", errno);
  auto hand = base::MakePipe(O_CLOEXEC | O_NONBLOCK);
  if (!hand) return Errorf("watching signals: {}", hand.error());
  p.sfd = std::move(sfd);
  p.hand = std::move(*hand);
  handPipe.store(p.hand.write.get());
  struct sigaction sa {};
  sa.sa_handler = handOn;
  sa.sa_mask = set;
  sa.sa_flags = SA_RESTART;
  for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &sa, &p.before[i]);
  // Started with the signals blocked, so it inherits them blocked.
  p.watcher =
      std::thread([&p, sfd = p.sfd.get(), read = p.hand.read.get()] { watch(p, sfd, read); });
  p.started = true;
  return Ok();
}

Context rootContext() { return thePolicy().root.first; }

int stopSignal() { return thePolicy().stopped.load(); }

void releaseSignals() {
  policy& p = thePolicy();
  takePending(p);
  std::unique_lock lock(p.mu);
  if (!p.started) {
    if (!p.held) return;
    const sigset_t set = signalSet();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    p.held = false;
    return;
  }
  const unsigned char end = 0;
  [[maybe_unused]] ssize_t n = ::write(p.hand.write.get(), &end, 1);
  std::thread watcher = std::move(p.watcher);
  lock.unlock();
  // The watcher may be inside take(), which needs mu.
  if (watcher.joinable()) watcher.join();
  lock.lock();
  for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &p.before[i], nullptr);
  handPipe.store(-1);
  p.sfd.Close();
  p.hand = {};
  const sigset_t set = signalSet();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  p.held = p.started = false;
}

signalDiversion::signalDiversion(std::initializer_list<int> signals, std::function<void(int)> f) {
  if (auto r = watchSignals(); !r) {
    failed_ = r.error();
    return;
  }
  policy& p = thePolicy();
  std::lock_guard lock(p.mu);
  id_ = p.nextID++;
  p.diversions.push_back({id_, std::vector<int>(signals), std::move(f)});
}

signalDiversion::~signalDiversion() {
  if (id_ == 0) return;
  policy& p = thePolicy();
  std::lock_guard lock(p.mu);
  std::erase_if(p.diversions, [this](const diversion& d) { return d.id == id_; });
}

void cleanupDone(std::string what) {
  policy& p = thePolicy();
  std::lock_guard lock(p.notesMu);
  p.notes.push_back({false, std::move(what)});
}

void cleanupLeft(std::string what) {
  policy& p = thePolicy();
  std::lock_guard lock(p.notesMu);
  p.notes.push_back({true, std::move(what)});
}

ending commandEnding(const Result<void>& result) {
  policy& p = thePolicy();
  takePending(p);
  std::vector<note> notes;
  {
    std::lock_guard lock(p.notesMu);
    notes = p.notes;
  }
  if (int sig = stopSignal(); sig != 0) {
    if (result) return {128 + sig, std::nullopt};
    std::string text = "Stopped by " + signalName(sig);
    if (const auto* back = result.error().Find<base::WayBack>()) text += "; " + back->Text;
    for (const note& n : notes) text += "; " + n.text;
    return {128 + sig, Error(std::move(text), result.error())};
  }
  if (result) return {0, std::nullopt};
  std::vector<std::string> left;
  for (const note& n : notes) {
    if (n.left) left.push_back(n.text);
  }
  if (left.empty()) return {1, result.error()};
  const Error err = withoutFinalPeriod(result.error());
  return {1, Error(fmt::format("{}; {}", err.message(), base::Join(left, "; ")), err)};
}

}  // namespace zarnu::cmd
