/*
 * Starts a program in a child process and gathers its exit status and output, for tests that look
 * at it from outside. The parent works out beforehand a list of mount and file steps, which the
 * child carries out in order between fork and exec, so the order in which they are pushed is the
 * order in which the run's /etc comes into being. Output goes to files in a temporary folder,
 * which the waiting loop rereads to time the signals and which are read once more at the end. The
 * last part builds and takes apart the text of an error block, so that tests can compare messages.
 */
#include "internal/testutil/binary_fixture.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "internal/testutil/peer_process.h"
#include "internal/testutil/pty_fixture.h"
#include "internal/testutil/testutil.h"

namespace zarnu::testutil {

namespace fs = std::filesystem;

namespace {

constexpr uid_t kNobody = 65534;

// One step of making the run's machine, done by the child between fork and exec: only system
// calls on texts made beforehand.
struct Step {
  enum Kind { kPrivate, kBind, kTmpfs, kMkdir, kTouch, kSymlink } kind;
  // For a bind, the source and the mount point; for a symlink, from is the text the link holds and
  // to is where the link stands. Making a folder or a file uses to alone.
  std::string from, to;
};

std::string describe(const Step& s) {
  switch (s.kind) {
    case Step::kPrivate:
      return "making the mounts private";
    case Step::kBind:
      return "binding " + s.from + " on " + s.to;
    case Step::kTmpfs:
      return "mounting a tmpfs on " + s.to;
    case Step::kMkdir:
      return "making " + s.to;
    case Step::kTouch:
      return "making " + s.to;
    case Step::kSymlink:
      return "linking " + s.to;
  }
  return "";
}

int doStep(const Step& s) {
  switch (s.kind) {
    case Step::kPrivate:
      // A new mount namespace keeps the propagation of the mounts it copies, so without this step
      // mounts made under a shared / would show on the machine too.
      return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    case Step::kBind:
      return ::mount(s.from.c_str(), s.to.c_str(), nullptr, MS_BIND | MS_REC, nullptr);
    case Step::kTmpfs:
      return ::mount("tmpfs", s.to.c_str(), "tmpfs", 0, "mode=0755");
    case Step::kMkdir:
      return ::mkdir(s.to.c_str(), 0755);
    case Step::kTouch: {
      // The file is an empty mount point: a file can be bound only over something that exists. The
      // bind that follows hides its content and its mode.
      int fd = ::open(s.to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) return -1;
      ::close(fd);
      return 0;
    }
    case Step::kSymlink:
      return ::symlink(s.from.c_str(), s.to.c_str());
  }
  return -1;
}

// The steps that make /etc a tmpfs showing the machine's entries (seen through stash, a
// recursive bind of the machine's /etc), with the folders of overrides ("zarnu",
// "systemd/system") in place of the machine's.
void shadowEtc(const fs::path& stash, const std::map<std::string, fs::path>& overrides,
               std::vector<Step>& steps) {
  // The stash has to be bound before the tmpfs covers /etc; afterwards the machine's entries can
  // be reached only through it.
  steps.push_back({Step::kBind, "/etc", stash.string()});
  steps.push_back({Step::kTmpfs, "", "/etc"});
  // Paths under /etc that already have a kMkdir step, so that the loop over the overrides doesn't
  // make one twice: a second mkdir would fail with EEXIST.
  std::set<std::string> made;
  // Replicates the machine's folder rel ("" for /etc itself) entry by entry.
  std::function<void(const std::string&)> replicate = [&](const std::string& rel) {
    std::error_code ec;
    // The listing is read here in the parent, from the machine's real /etc, while the steps it
    // yields run later in the child.
    fs::path host = rel.empty() ? fs::path("/etc") : fs::path("/etc") / rel;
    for (const auto& e : fs::directory_iterator(host, ec)) {
      std::string child = (rel.empty() ? "" : rel + "/") + e.path().filename().string();
      // An entry replaced as a whole is left out here; its folder and its bind come from the loop
      // at the end.
      if (overrides.count(child)) continue;
      bool holdsOverride = std::any_of(overrides.begin(), overrides.end(), [&](const auto& o) {
        // The slash keeps the match to whole path parts: for "systemd/system", the child "systemd"
        // matches and "sys" does not.
        return o.first.rfind(child + "/", 0) == 0;
      });
      auto st = e.symlink_status(ec);
      std::string at = "/etc/" + child;
      if (holdsOverride) {
        // A folder made on the tmpfs, filled in turn; a link is not followed there.
        steps.push_back({Step::kMkdir, "", at});
        made.insert(child);
        if (fs::is_directory(st)) replicate(child);
      } else if (fs::is_symlink(st)) {
        // The link is made again with its own text rather than bound, so a relative target is
        // resolved from the same place under /etc as before.
        steps.push_back({Step::kSymlink, fs::read_symlink(e.path(), ec).string(), at});
      } else if (fs::is_directory(st)) {
        steps.push_back({Step::kMkdir, "", at});
        steps.push_back({Step::kBind, (stash / child).string(), at});
      } else {
        steps.push_back({Step::kTouch, "", at});
        steps.push_back({Step::kBind, (stash / child).string(), at});
      }
    }
  };
  replicate("");
  for (const auto& [rel, source] : overrides) {
    std::string prefix;
    // For "systemd/system" the prefixes are "systemd" and "systemd/system". If the machine has
    // /etc/systemd, the first is already in made and only the second gets a step.
    for (const auto& part : fs::path(rel)) {
      prefix = prefix.empty() ? part.string() : prefix + "/" + part.string();
      if (made.insert(prefix).second) steps.push_back({Step::kMkdir, "", "/etc/" + prefix});
    }
    steps.push_back({Step::kBind, source.string(), "/etc/" + rel});
  }
}

// $ZARNU_BINARY, or a copy of it in a folder every user may enter (for runs as nobody).
std::optional<fs::path> binary(bool forAll, std::string& why) {
  const char* bin = std::getenv("ZARNU_BINARY");
  if (bin == nullptr || *bin == '\0') {
    why = "ZARNU_BINARY is not set";
    return std::nullopt;
  }
  if (!forAll) return fs::path(bin);
  // Runs started side by side may get here together. The first makes the copy under the lock and
  // the later ones share it.
  static std::mutex mu;
  static std::optional<TempDir> dir;
  std::lock_guard<std::mutex> lock(mu);
  if (!dir) {
    dir.emplace();
    ::chmod(dir->path().c_str(), 0755);
    std::error_code ec;
    fs::copy_file(bin, *dir / "zarnu", ec);
    if (ec) {
      why = "copying " + std::string(bin) + ": " + ec.message();
      // Leaves dir empty, so that the next call tries the copy again instead of returning a path
      // with no program behind it.
      dir.reset();
      return std::nullopt;
    }
    ::chmod((*dir / "zarnu").c_str(), 0755);
  }
  return *dir / "zarnu";
}

ZarnuRun failed(std::string why) { return ZarnuRun{-1, "", std::move(why)}; }

// A file that can't be opened reads as empty, the same as one nothing was written to.
std::string readAll(const fs::path& p) {
  std::string out;
  FILE* f = std::fopen(p.c_str(), "rb");
  if (f == nullptr) return out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

}  // namespace

ZarnuRun RunZarnu(const ZarnuOptions& o) {
  // Root gets a namespace of its own whatever the options are; machine serves only to refuse a run
  // that can't have what it asks for.
  bool root = ::geteuid() == 0;
  bool machine = o.installDir || o.etcZarnu || o.runDir || o.systemdDir || o.tmpfilesDir ||
                 o.aptDir || o.nobody;
  if (!root && machine) return failed("this run needs root (a mount namespace of its own)");
  std::string why;
  std::optional<fs::path> program = o.program;
  // A program the caller names is run from where it is, also with nobody set, so that user must be
  // able to reach and execute it.
  if (!program) program = binary(o.nobody, why);
  if (!program) return failed(why);

  TempDir tmp;
  ::chmod(tmp.path().c_str(), 0755);
  std::error_code ec;
  const fs::path etcZarnu = o.etcZarnu ? *o.etcZarnu : tmp / "etc-zarnu";
  fs::create_directories(etcZarnu, ec);
  // The mount point of the stash. It must exist before the child starts, since no step makes it.
  fs::create_directories(tmp / "host-etc", ec);
  ::chmod(etcZarnu.c_str(), 0755);
  if (o.installDir) WriteTestFile(etcZarnu / "install-dir", o.installDir->string() + "\n");

  std::vector<Step> steps;
  if (root) {
    steps.push_back({Step::kPrivate, "", ""});
    std::map<std::string, fs::path> overrides = {{"zarnu", etcZarnu}};
    if (o.systemdDir) overrides["systemd/system"] = *o.systemdDir;
    if (o.aptDir) overrides["apt"] = *o.aptDir;
    if (o.tmpfilesDir) {
      overrides["tmpfiles.d"] = *o.tmpfilesDir;
    } else if (o.systemdDir) {
      fs::create_directories(tmp / "etc-tmpfiles.d", ec);
      overrides["tmpfiles.d"] = tmp / "etc-tmpfiles.d";
    }
    shadowEtc(tmp / "host-etc", overrides, steps);
    if (o.runDir) steps.push_back({Step::kBind, o.runDir->string(), "/run"});
  }

  std::vector<std::string> args = {program->string()};
  args.insert(args.end(), o.args.begin(), o.args.end());
  std::vector<std::string> env = o.env;
  env.insert(env.begin(), "ZARNU_LOOPBACK_ONLY=1");
  const std::string cwd = o.cwd ? o.cwd->string() : "";
  const bool tty = o.terminal != nullptr && !o.stdinText && !o.stdinFile;

  // The child makes its machine between fork and exec, with system calls only: the test program
  // has other threads.
  std::vector<ChildStep> child;
  if (root) child.push_back({"unshare", [] { return ::unshare(CLONE_NEWNS); }});
  // The labels are built now, before the fork. The lambdas hold references into steps (and, below,
  // to cwd), so steps must not change or go away before Start has returned.
  for (const auto& step : steps)
    child.push_back({describe(step), [&step] { return doStep(step); }});
  if (tty) {
    // setsid comes first because only a session leader without a controlling terminal can take
    // one.
    child.push_back({"taking the terminal", [] {
                       ::setsid();
                       ::ioctl(0, TIOCSCTTY, 0);
                       return 0;
                     }});
  }
  // Placed after the mounts, so that a folder under /etc or /run is the one the run sees, and
  // before the change of user, so that root's rights are used to enter it.
  if (!cwd.empty()) child.push_back({"chdir " + cwd, [&cwd] { return ::chdir(cwd.c_str()); }});
  if (o.nobody) {
    child.push_back({"becoming nobody", [] {
                       // Groups go first and the user last: once the user is no longer root, the
                       // process may not change its groups. The whole step comes last because the
                       // mounts need root as well.
                       if (::setgroups(0, nullptr) != 0 ||
                           ::setresgid(kNobody, kNobody, kNobody) != 0 ||
                           ::setresuid(kNobody, kNobody, kNobody) != 0) {
                         return -1;
                       }
                       return 0;
                     }});
  }

  int inFd = -1, inWrite = -1;
  if (o.stdinText) {
    int p[2];
    // Close-on-exec keeps the write end out of the started program, which would otherwise hold its
    // own input open and never see its end.
    if (::pipe2(p, O_CLOEXEC) != 0) return failed(std::string("pipe: ") + std::strerror(errno));
    inFd = p[0];
    inWrite = p[1];
  } else if (o.stdinFile) {
    inFd = ::open(o.stdinFile->c_str(), O_RDONLY | O_CLOEXEC);
    if (inFd < 0) return failed("open " + o.stdinFile->string() + ": " + std::strerror(errno));
  } else if (o.terminal != nullptr) {
    // A duplicate, because inFd is closed after the start and the terminal's own descriptor must
    // stay open.
    inFd = ::fcntl(o.terminal->fd(), F_DUPFD_CLOEXEC, 0);
  }
  const fs::path outPath = tmp / "out", errPath = tmp / "err";
  auto started = PeerProcess::Start({.argv = args,
                                     .env = std::move(env),
                                     .log = errPath,
                                     .out = outPath,
                                     .stdin_fd = inFd,
                                     .stdout_fd = tty ? inFd : -1,
                                     .steps = std::move(child)});
  if (inFd >= 0) ::close(inFd);
  if (!started) {
    if (inWrite >= 0) ::close(inWrite);
    return failed(started.error().message());
  }
  if (o.started) o.started(started->Pid());
  std::thread writer;
  if (inWrite >= 0) {
    // A text larger than the pipe holds would block this thread before it began to watch the
    // timeout, so another one writes it. Closing the descriptor gives the program its end of
    // input.
    writer = std::thread([fd = inWrite, text = *o.stdinText] {
      size_t done = 0;
      while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the program closed its input
        done += static_cast<size_t>(n);
      }
      ::close(fd);
    });
  }
  // A run still going at the timeout is killed at once. The signals' lines are looked for in
  // what the run wrote after the signal before.
  const auto deadline = std::chrono::steady_clock::now() + o.timeout;
  size_t sent = 0, outFrom = 0, errFrom = 0;
  std::optional<int> status;
  for (;;) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    // While signals are left, the wait is cut into slices of at most 20 ms so that the output is
    // looked at in between; with 5 ms left, the slice is 5 ms. Afterwards one wait covers all the
    // time that remains.
    status = started->Wait(sent < o.signals.size()
                               ? std::min<base::Duration>(std::chrono::milliseconds(20), left)
                               : base::Duration(left));
    if (status || sent == o.signals.size()) break;
    const std::string out = readAll(outPath), err = readAll(errPath);
    const std::string& text = o.signals[sent].after;
    if (out.find(text, outFrom) == std::string::npos &&
        err.find(text, errFrom) == std::string::npos) {
      continue;
    }
    ::kill(started->Pid(), o.signals[sent].number);
    ++sent;
    // All the output read in this round counts as written before the signal, so the next text must
    // show beyond these sizes, even if it is the same text. An empty text matches at the next
    // look.
    outFrom = out.size();
    errFrom = err.size();
  }
  if (!status) {
    started->Kill();
    status = started->ExitStatus();
  }
  // Joined after the program has ended, and before the return: destroying a thread that is still
  // joinable ends the test program.
  if (writer.joinable()) writer.join();

  ZarnuRun r;
  r.program = args[0];
  // 128 + SIGKILL is 137.
  r.exitStatus = status.value_or(128 + SIGKILL);
  r.out = readAll(outPath);
  r.err = readAll(errPath);
  r.signalled = sent;
  return r;
}

// The future comes from std::async, so its destructor waits for the run: a caller that drops the
// result waits right there. The options are moved in, but what terminal points to must outlive the
// run.
std::future<ZarnuRun> StartZarnu(ZarnuOptions options) {
  return std::async(std::launch::async, [o = std::move(options)] { return RunZarnu(o); });
}

namespace {
constexpr std::string_view kBlockHead = "\n   ERROR \n\n";
}  // namespace

std::string ErrorBlock(std::string_view message) {
  std::string text(message);
  if (!text.ends_with('.')) text += '.';
  return std::string(kBlockHead) + "  " + text + "\n\n";
}

// Checks the layout strictly while it joins the lines: after the head, "  One two\n  three.\n\n
// Usage.\n\n" gives "One two three. Usage.".
std::string BlockMessage(std::string_view err, BlockAt at) {
  const std::string none = "(no error block) " + std::string(err);
  // At the end, the last head in err counts, so an earlier block is part of what was written
  // before.
  size_t from = at == BlockAt::End ? err.rfind(kBlockHead) : 0;
  if (from == std::string_view::npos || err.substr(from).rfind(kBlockHead, 0) != 0) return none;
  std::string_view body = err.substr(from + kBlockHead.size());
  // Lines indented by two blanks, a blank line between paragraphs, a blank line at the end.
  if (!body.ends_with("\n\n")) return none;
  // One newline of the closing pair stays, so the rest always ends in a newline and the find in
  // the loop can't miss.
  body.remove_suffix(1);
  std::string message;
  bool blank = false;
  while (!body.empty()) {
    size_t nl = body.find('\n');
    std::string_view line = body.substr(0, nl);
    body.remove_prefix(nl + 1);
    if (line.empty()) {
      // Refuses a blank line that comes first, last or right after another; a third newline at the
      // end of err shows up here as a last blank line.
      if (blank || body.empty() || message.empty()) return none;
      blank = true;
      continue;
    }
    if (!line.starts_with("  ") || line.size() == 2) return none;
    blank = false;
    if (!message.empty()) message += ' ';
    message += line.substr(2);
  }
  if (message.empty()) return none;
  return message;
}

bool NeedRoot() {
  if (::geteuid() == 0) return true;
  if (InCI()) {
    ADD_FAILURE() << "CI runs the tests as root";
  } else {
    // GTEST_SKIP returns from the function it stands in, without a value, so it needs a void
    // lambda. It leaves only that lambda, which is why the caller has to return on false.
    [] { GTEST_SKIP() << "needs root for a mount namespace"; }();
  }
  return false;
}

}  // namespace zarnu::testutil
