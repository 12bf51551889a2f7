#include "internal/base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "internal/base/fd.h"
#include "internal/base/text.h"

extern char** environ;

namespace zarnu::base {

Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  for (const auto& dir : Split(p, ":")) {
    std::string full = (dir.empty() ? "." : dir) + "/" + name;
    struct stat st;
    if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111)) return full;
  }
  return Errorf("exec: {}: executable file not found in $PATH", Quote(name));
}

namespace {

std::vector<std::string> mergedEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  auto keyOf = [](const std::string& kv) { return kv.substr(0, kv.find('=')); };
  for (char** e = environ; e && *e; ++e) {
    std::string kv = *e;
    bool overridden = false;
    for (const auto& x : extra) {
      if (keyOf(x) == keyOf(kv)) overridden = true;
    }
    if (!overridden) out.push_back(kv);
  }
  for (const auto& x : extra) out.push_back(x);
  return out;
}

// Writes to a pipe whose reader may be gone. The SIGPIPE that such a write raises would end the
// whole process: it is held back in this thread for the write and then discarded, so that the
// write fails with EPIPE alone.
ssize_t writeToPipe(int fd, std::string_view data) {
  sigset_t pipeOnly, old, pending;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  sigemptyset(&pending);
  ::sigpending(&pending);
  bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;
  ::pthread_sigmask(SIG_BLOCK, &pipeOnly, &old);
  ssize_t k = ::write(fd, data.data(), data.size());
  int e = errno;
  if (k < 0 && e == EPIPE && !alreadyPending) {
    timespec none{0, 0};
    while (::sigtimedwait(&pipeOnly, nullptr, &none) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = e;
  return k;
}

// What a child that could not start reports through its error pipe.
struct StartFailure {
  bool chdir = false;  // the working folder could not be entered (else exec failed)
  int code = 0;
};

}  // namespace

Result<std::string> Run(const Context& ctx, const Command& cmd) {
  if (cmd.argv.empty()) return Error("exec: no command");
  auto path = LookPath(cmd.argv[0]);
  if (!path) return path.error();

  // Standard output, standard input, the child's report of a failed start and, with
  // StderrTo::Apart, standard error.
  auto out = MakePipe(O_CLOEXEC);
  if (!out) return out.error();
  auto in = MakePipe(O_CLOEXEC);
  if (!in) return in.error();
  auto report = MakePipe(O_CLOEXEC);
  if (!report) return report.error();
  Pipe apart;
  if (cmd.stderr_to == StderrTo::Apart) {
    auto p = MakePipe(O_CLOEXEC);
    if (!p) return p.error();
    apart = std::move(*p);
  }

  std::vector<std::string> env = mergedEnv(cmd.env);
  std::vector<char*> argv, envp;
  for (const auto& a : cmd.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) return ErrnoError("fork", errno);
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    int devnull = -1;
    if (cmd.stdin_data.empty()) {
      devnull = ::open("/dev/null", O_RDONLY);
      ::dup2(devnull, 0);
    } else {
      ::dup2(in->read.get(), 0);
    }
    ::dup2(out->write.get(), 1);
    if (cmd.stderr_to == StderrTo::Output) ::dup2(out->write.get(), 2);
    if (cmd.stderr_to == StderrTo::Apart) ::dup2(apart.write.get(), 2);
    if (!cmd.dir.empty() && ::chdir(cmd.dir.c_str()) != 0) {
      StartFailure f{true, errno};
      (void)!::write(report->write.get(), &f, sizeof f);
      ::_exit(127);
    }
    ::signal(SIGPIPE, SIG_DFL);
    // This process may take its interrupts on a thread of its own with them blocked; the
    // program gets the default handling of every signal and none blocked.
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(path->c_str(), argv.data(), envp.data());
    StartFailure f{false, errno};
    (void)!::write(report->write.get(), &f, sizeof f);
    ::_exit(127);
  }
  // The child's ends: the parent sees the end of the output once the program is done with it.
  out->write.Close();
  in->read.Close();
  report->write.Close();
  apart.write.Close();

  StartFailure failure;
  ssize_t got;
  do {
    got = ::read(report->read.get(), &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  report->read.Close();
  if (got == sizeof failure) {
    int status;
    ::waitpid(pid, &status, 0);
    if (failure.chdir) return ErrnoError("chdir", cmd.dir, failure.code);
    return ErrnoError(fmt::format("exec {}", cmd.argv[0]), failure.code);
  }

  // Feed standard input and collect the output until both ends are done.
  std::string output, errors;
  std::string_view pending = cmd.stdin_data;
  Fd& inFd = in->write;
  if (pending.empty()) {
    inFd.Close();
  } else {
    ::fcntl(inFd.get(), F_SETFL, O_NONBLOCK);
  }
  Fd& outFd = out->read;
  Fd& errFd = apart.read;
  bool killed = false, reaped = false;
  int status = 0;
  // Reads what is there on fd into to; closes it at its end or on a failed read.
  auto drain = [](Fd& fd, std::string& to) {
    char buf[65536];
    ssize_t k = ::read(fd.get(), buf, sizeof buf);
    if (k > 0) {
      to.append(buf, static_cast<size_t>(k));
    } else if (k == 0 || errno != EINTR) {
      fd.Close();
    }
  };
  while (outFd.get() >= 0 || errFd.get() >= 0) {
    if (!killed && ctx.Done()) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
    // Once the killed program is gone, its own children may still hold the output open for as
    // long as they run: stop reading rather than wait for them.
    if (killed && ::waitpid(pid, &status, WNOHANG) == pid) {
      reaped = true;
      break;
    }
    pollfd fds[3];
    nfds_t n = 0;
    int outAt = -1, errAt = -1, inAt = -1;
    if (outFd.get() >= 0) {
      outAt = static_cast<int>(n);
      fds[n++] = pollfd{outFd.get(), POLLIN, 0};
    }
    if (errFd.get() >= 0) {
      errAt = static_cast<int>(n);
      fds[n++] = pollfd{errFd.get(), POLLIN, 0};
    }
    if (inFd.get() >= 0) {
      inAt = static_cast<int>(n);
      fds[n++] = pollfd{inFd.get(), POLLOUT, 0};
    }
    int r = ::poll(fds, n, 100);
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    if (outAt >= 0 && fds[outAt].revents) drain(outFd, output);
    if (errAt >= 0 && fds[errAt].revents) drain(errFd, errors);
    if (inAt >= 0 && fds[inAt].revents) {
      ssize_t k = writeToPipe(inFd.get(), pending);
      if (k > 0) pending.remove_prefix(static_cast<size_t>(k));
      if ((k < 0 && errno != EAGAIN && errno != EINTR) || pending.empty()) inFd.Close();
    }
  }
  inFd.Close();
  outFd.Close();
  errFd.Close();

  while (!reaped && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (killed) {
    if (auto err = ctx.Err()) return *err;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return output;
  ExitError ee;
  ee.output = output;
  ee.errors = errors;
  std::string message;
  if (WIFSIGNALED(status)) {
    ee.code = -1;
    ee.signal = WTERMSIG(status);
    message = fmt::format("signal: {}", ToLower(::strsignal(ee.signal)));
  } else {
    ee.code = WEXITSTATUS(status);
    message = fmt::format("exit status {}", ee.code);
  }
  return Error(message).With(ee);
}

}  // namespace zarnu::base
