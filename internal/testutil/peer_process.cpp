// The test kit's one way of starting, waiting for and stopping a process (see peer_process.h).
#include "internal/testutil/peer_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <thread>
#include <utility>

#include "internal/base/fd.h"
#include "internal/base/file.h"
#include "internal/base/text.h"

// Runs child processes for tests and probes whether a server accepts connections. Start prepares
// files, arguments and environment, forks, and learns over a pipe whether the child reached its
// program; the resulting object then owns the pid. Running and Kill are where that object reaps
// its child: they store the status and set the pid to -1, and the other methods rely on this to
// avoid signalling a pid the system may have given to another process. ProcessRunning and
// StopProcess do the same work for a bare pid, which need not be a child of this process.
extern char** environ;

namespace zarnu::testutil {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The codes the child reports besides the index of a failed step.
constexpr int kChdirFailed = -1;
// Negative, like kChdirFailed, so that neither can be mistaken for a step's index, which starts at
// 0.
constexpr int kExecFailed = -2;

// This process's environment with overrides (KEY=VALUE) applied.
std::vector<std::string> environWith(const std::vector<std::string>& overrides) {
  // An entry without '=' counts as all key, since find then gives npos.
  auto keyOf = [](std::string_view kv) { return kv.substr(0, kv.find('=')); };
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv = *e;
    bool replaced = std::any_of(overrides.begin(), overrides.end(),
                                [&](const std::string& o) { return keyOf(o) == keyOf(kv); });
    if (!replaced) out.emplace_back(kv);
  }
  out.insert(out.end(), overrides.begin(), overrides.end());
  return out;
}

// The descriptors Start opens for the child, closed when it is done with them.
struct Descriptors {
  std::vector<base::Fd> fds;
  Result<int> open(const fs::path& path, int flags) {
    // Close-on-exec drops these originals when the program starts; the copies dup2 puts on 0, 1
    // and 2 do not inherit the flag.
    base::Fd fd(::open(path.c_str(), flags | O_CLOEXEC, 0644));
    if (fd.get() < 0) return base::ErrnoError("open", path, errno);
    fds.push_back(std::move(fd));
    return fds.back().get();
  }
};

// An exit with 3 gives 3; an end by SIGKILL (9) gives 128 + 9 = 137, which describeStatus prints
// as "signal 9".
int exitStatusOf(int wstatus) {
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

std::string describeStatus(int status) {
  return status > 128 ? fmt::format("signal {}", status - 128)
                      : fmt::format("exit status {}", status);
}

bool connects(base::Fd fd, const sockaddr* addr, socklen_t len) {
  return fd.get() >= 0 && ::connect(fd.get(), addr, len) == 0;
}

}  // namespace

Result<PeerProcess> PeerProcess::Start(PeerOptions o) {
  if (o.argv.empty()) return base::Error("starting a process: no program given");
  // Closes the parent's descriptors on every return; the child has its own copies from the fork.
  Descriptors own;
  int log = -1, out = -1, in = o.stdin_fd;
  if (!o.log.empty()) {
    auto fd = own.open(o.log, O_WRONLY | O_CREAT | O_APPEND);
    if (!fd) return fd.error();
    log = *fd;
  } else {
    auto fd = own.open("/dev/null", O_WRONLY);
    if (!fd) return fd.error();
    log = *fd;
  }
  if (!o.out.empty()) {
    auto fd = own.open(o.out, O_WRONLY | O_CREAT | O_APPEND);
    if (!fd) return fd.error();
    out = *fd;
  }
  // The caller's descriptor wins over the out file, and the log is the last resort.
  if (o.stdout_fd >= 0) out = o.stdout_fd;
  if (out < 0) out = log;
  if (in < 0) {
    auto fd = own.open("/dev/null", O_RDONLY);
    if (!fd) return fd.error();
    in = *fd;
  }
  // Tells a started program from a failed one: a successful exec closes the write end, so the
  // parent reads end of file, while a failure sends two ints, the code and errno.
  auto report = base::MakePipe(O_CLOEXEC);
  if (!report) return report.error();

  // Everything the child needs is made before the fork: it may only make system calls.
  std::vector<std::string> env = environWith(o.env);
  // These point into o.argv and env, so neither may change before the exec.
  std::vector<char*> av, ev;
  for (auto& a : o.argv) av.push_back(a.data());
  av.push_back(nullptr);
  for (auto& e : env) ev.push_back(e.data());
  ev.push_back(nullptr);
  const pid_t parent = ::getpid();

  pid_t pid = ::fork();
  if (pid < 0) return base::ErrnoError("fork", errno);
  if (pid == 0) {
    int reportFd = report->write.get();
    // Takes reportFd by reference, so it follows the move to a higher number below.
    auto fail = [&](int code) {
      int r[2] = {code, errno};
      (void)!::write(reportFd, r, sizeof r);
      ::_exit(127);
    };
    if (o.parent_death_signal != 0) {
      ::prctl(PR_SET_PDEATHSIG, o.parent_death_signal);
      // If the parent ended before prctl took effect, the signal would never come; a changed
      // parent pid shows that.
      if (::getppid() != parent) ::_exit(127);
    }
    if (o.new_session) ::setsid();
    // Out of the way of the descriptors the program gets.
    if (int high = ::fcntl(reportFd, F_DUPFD_CLOEXEC, 10); high >= 0) reportFd = high;
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(log, 2);
    // From here up, close_range marks descriptors to close at exec. Closing them at once would
    // also cut reportFd, which a failed exec still needs.
    unsigned firstClosed = 3;
    if (o.keep_fd >= 0) {
      // dup2 onto the same number does nothing and would leave close-on-exec set, so the flag is
      // cleared separately for both cases.
      if (o.keep_fd != 3) ::dup2(o.keep_fd, 3);
      ::fcntl(3, F_SETFD, 0);
      firstClosed = 4;
    }
    // Comes before the exec, so a relative argv[0] is looked up from the new folder.
    if (!o.dir.empty() && ::chdir(o.dir.c_str()) != 0) fail(kChdirFailed);
    for (size_t i = 0; i < o.steps.size(); ++i) {
      if (o.steps[i].run() != 0) fail(static_cast<int>(i));
    }
    // Nothing else of the caller's (a test runner's output pipe above all) goes along.
    ::syscall(SYS_close_range, firstClosed, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
    // Blocked and ignored signals survive an exec. Without this reset, a SIGTERM blocked in the
    // calling thread would stay blocked in the program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(av[0], av.data(), ev.data());
    fail(kExecFailed);
  }
  // While the parent held its own write end, the read below would never see end of file.
  report->write.Close();
  int r[2] = {0, 0};
  ssize_t got;
  do {
    got = ::read(report->read.get(), r, sizeof r);
  } while (got < 0 && errno == EINTR);
  // A full report means the child is exiting with 127; it is reaped here because no object will
  // own it.
  if (got == sizeof r) {
    ::waitpid(pid, nullptr, 0);
    std::string what = r[0] == kExecFailed    ? "exec " + o.argv[0]
                       : r[0] == kChdirFailed ? "chdir " + o.dir.string()
                                              : o.steps[static_cast<size_t>(r[0])].name;
    return base::ErrnoError(what, r[1]);
  }
  PeerProcess p;
  p.pid_ = pid;
  p.log_ = o.log;
  p.grace_ = o.grace;
  return p;
}

// The source is left with pid -1, so its destructor stops nothing.
PeerProcess::PeerProcess(PeerProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      status_(other.status_),
      log_(std::move(other.log_)),
      grace_(other.grace_) {}

PeerProcess& PeerProcess::operator=(PeerProcess&& other) noexcept {
  if (this != &other) {
    // The process held so far must end first, or its pid would be lost while it runs.
    Stop();
    pid_ = std::exchange(other.pid_, -1);
    status_ = other.status_;
    log_ = std::move(other.log_);
    grace_ = other.grace_;
  }
  return *this;
}

PeerProcess::~PeerProcess() { Stop(); }

void PeerProcess::reaped(int wstatus) {
  status_ = exitStatusOf(wstatus);
  pid_ = -1;
}

bool PeerProcess::Running() {
  if (pid_ <= 0) return false;
  int wstatus = 0;
  if (::waitpid(pid_, &wstatus, WNOHANG) == pid_) {
    reaped(wstatus);
    return false;
  }
  return true;
}

Result<void> PeerProcess::WaitReady(std::string_view name, const std::function<bool()>& ready,
                                    base::Duration timeout, base::Duration poll) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Probed before the deadline is looked at, so even a zero timeout gets one try.
    if (ready()) return Ok();
    if (!Running()) {
      std::string how = status_ ? " (" + describeStatus(*status_) + ")" : "";
      return base::Errorf("{} ended before it answered{}; its log:\n{}", name, how, LogTail());
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      // Stopped before LogTail reads, so the error also shows what the process logged while
      // ending.
      Stop();
      return base::Errorf("{} did not answer within {}; its log:\n{}", name,
                          base::FormatDuration(timeout), LogTail());
    }
    std::this_thread::sleep_for(poll);
  }
}

std::optional<int> PeerProcess::Wait(base::Duration timeout) {
  if (!Running()) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // A pidfd turns readable when the process ends, so poll wakes at once. Where it cannot be
  // opened, the loop checks every 5 ms at most.
  base::Fd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (fd.get() >= 0) {
      pollfd p{fd.get(), POLLIN, 0};
      // Capped at 2^30 ms, about 12 days, to fit poll's int; the loop goes round again for the
      // rest.
      int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)));
      if (n < 0 && errno != EINTR) break;
    } else {
      std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(left, 5ms));
    }
    if (!Running()) break;
  }
  // Catches a process that ended just as the time ran out.
  Running();
  return status_;
}

void PeerProcess::Stop() {
  if (pid_ <= 0) return;
  if (!Running()) return;
  ::kill(pid_, SIGTERM);
  // Tests whether a status exists, not its value: an exit with 0 counts as ended too.
  if (Wait(grace_)) return;
  Kill();
}

void PeerProcess::Kill() {
  if (!Running()) return;
  ::kill(pid_, SIGKILL);
  int wstatus = 0;
  pid_t w;
  do {
    w = ::waitpid(pid_, &wstatus, 0);
  } while (w < 0 && errno == EINTR);
  if (w == pid_) {
    reaped(wstatus);
  } else {
    // Nothing could be reaped, so the pid is dropped and the status stays empty.
    pid_ = -1;
  }
}

pid_t PeerProcess::Release() { return std::exchange(pid_, -1); }

std::string PeerProcess::LogTail(size_t n) const {
  auto data = base::ReadFile(log_);
  if (log_.empty() || !data) return "(no log)";
  auto all = base::Split(base::TrimRight(*data, "\n"), "\n");
  // With 100 lines and n = 40, starts at index 60; a shorter log is taken whole.
  size_t from = all.size() > n ? all.size() - n : 0;
  std::vector<std::string> last(all.begin() + static_cast<ptrdiff_t>(from), all.end());
  return base::Join(last, "\n");
}

bool ProcessRunning(pid_t pid) {
  if (pid <= 0) return false;
  // Fails for a pid that is not a child of this process; /proc then has the answer.
  pid_t w = ::waitpid(pid, nullptr, WNOHANG);
  if (w == pid) return false;  // a child of this process, reaped now
  if (w == 0) return true;     // a child that runs
  auto stat = base::ReadFile(fmt::format("/proc/{}/stat", pid));
  if (!stat) return false;
  // The line reads "pid (name) state ...", and the name may itself hold spaces or brackets. The
  // state therefore stands two characters after the last ')'.
  auto close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size()) return false;
  char state = (*stat)[close + 2];
  return state != 'Z' && state != 'X';
}

void StopProcess(pid_t pid, base::Duration grace) {
  auto gone = [pid](base::Duration within) {
    auto deadline = std::chrono::steady_clock::now() + within;
    while (ProcessRunning(pid)) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  };
  // Also turns away 0 and negative pids, which kill would take as process groups.
  if (!ProcessRunning(pid)) return;
  ::kill(pid, SIGTERM);
  if (gone(grace)) return;
  ::kill(pid, SIGKILL);
  gone(10s);
}

bool AcceptsOn(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return connects(base::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)),
                  reinterpret_cast<sockaddr*>(&a), sizeof a);
}

bool AcceptsOn(const fs::path& socket) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The zeroed struct and the bound of one less than its size keep the path NUL-terminated.
  std::strncpy(a.sun_path, socket.c_str(), sizeof a.sun_path - 1);
  return connects(base::Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)),
                  reinterpret_cast<sockaddr*>(&a), sizeof a);
}

}  // namespace zarnu::testutil
