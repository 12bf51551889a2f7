#include "internal/testutil/docker_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <system_error>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/base/text.h"
#include "internal/testutil/testutil.h"

extern char** environ;

namespace zarnu::testutil {

namespace fs = std::filesystem;
using base::Error;
using base::Errorf;
using base::Ok;
using base::Result;
using namespace std::chrono_literals;

namespace {

constexpr const char* kDockerd = "/usr/sbin/dockerd";
constexpr const char* kRegistryProgram = "/usr/bin/docker-registry";
// The engine's programs (containerd, runc, docker-proxy) are looked up on this PATH.
constexpr const char* kDaemonPath = "/usr/sbin:/usr/bin:/sbin:/bin";
constexpr auto kReadyTimeout = 60s;
constexpr auto kStopTimeout = 30s;

// ---------------------------------------------------------------------------------------------
// Running programs

std::string commandLine(const std::vector<std::string>& argv) {
  std::string s;
  for (const auto& a : argv) {
    if (!s.empty()) s += ' ';
    s += a;
  }
  return s;
}

// Runs argv to the end; a failure names the command and carries what it printed.
Result<std::string> run(const std::vector<std::string>& argv,
                        const std::vector<std::string>& env = {}, const std::string& in = "",
                        base::Duration timeout = 5min) {
  auto [ctx, cancel] = base::Context::Background().WithTimeout(timeout);
  base::Command c;
  c.argv = argv;
  c.env = env;
  c.stdin_data = in;
  auto r = base::Run(ctx, c);
  cancel();
  if (!r) {
    std::string out;
    if (auto* ee = r.error().Find<base::ExitError>())
      out = std::string(base::TrimSpace(ee->output));
    return Errorf("{}: {}{}", commandLine(argv), r.error(), out.empty() ? "" : ": " + out);
  }
  return r;
}

std::vector<std::string> lines(std::string_view s) {
  std::vector<std::string> out;
  for (auto& l : base::Split(s, "\n")) {
    auto t = base::TrimSpace(l);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

// The process's environment with overrides (KEY=VALUE) applied.
std::vector<std::string> environWith(const std::vector<std::string>& overrides) {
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

// Starts argv in the background with standard input from /dev/null and its output appended to
// log. new_session detaches it from the caller's session, so that it outlives a test that
// started it; die_with_parent ends it with the calling process.
struct SpawnOptions {
  bool new_session = false;
  bool die_with_parent = false;
  int keep_fd = -1;  // handed to the program as its fd 3
};
Result<pid_t> spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    const fs::path& log, SpawnOptions opts) {
  int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (logFd < 0) return base::ErrnoError("open", log, errno);
  int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int errp[2];
  if (nullFd < 0 || ::pipe2(errp, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(logFd);
    if (nullFd >= 0) ::close(nullFd);
    return base::ErrnoError("pipe", e);
  }
  std::vector<char*> av, ev;
  for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  for (const auto& e : env) ev.push_back(const_cast<char*>(e.c_str()));
  ev.push_back(nullptr);
  pid_t parent = ::getpid();

  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    for (int fd : {logFd, nullFd, errp[0], errp[1]}) ::close(fd);
    return base::ErrnoError("fork", e);
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    if (opts.new_session) ::setsid();
    if (opts.die_with_parent) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
    }
    ::dup2(nullFd, 0);
    ::dup2(logFd, 1);
    ::dup2(logFd, 2);
    unsigned firstClosed = 3;
    if (opts.keep_fd >= 0) {
      if (opts.keep_fd != 3) ::dup2(opts.keep_fd, 3);
      ::fcntl(3, F_SETFD, 0);
      firstClosed = 4;
    }
    // Nothing else of the caller's (a test runner's output pipe above all) goes along.
    ::syscall(SYS_close_range, firstClosed, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(av[0], av.data(), ev.data());
    int e = errno;
    (void)!::write(errp[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(logFd);
  ::close(nullFd);
  ::close(errp[1]);
  int execErr = 0;
  ssize_t got;
  do {
    got = ::read(errp[0], &execErr, sizeof execErr);
  } while (got < 0 && errno == EINTR);
  ::close(errp[0]);
  if (got == sizeof execErr) {
    ::waitpid(pid, nullptr, 0);
    return base::ErrnoError(fmt::format("exec {}", argv[0]), execErr);
  }
  return pid;
}

// True while pid runs (a zombie has ended). Reaps it when it is a child of this process.
bool alive(pid_t pid) {
  if (pid <= 0) return false;
  ::waitpid(pid, nullptr, WNOHANG);
  auto stat = base::ReadFile(fmt::format("/proc/{}/stat", pid));
  if (!stat) return false;
  auto close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size()) return false;
  char state = (*stat)[close + 2];
  return state != 'Z' && state != 'X';
}

std::string cmdline(pid_t pid) {
  auto c = base::ReadFile(fmt::format("/proc/{}/cmdline", pid));
  if (!c) return "";
  std::string s = *c;
  std::replace(s.begin(), s.end(), '\0', ' ');
  return s;
}

// Waits until pid has ended, at most timeout; true when it has.
bool waitGone(pid_t pid, base::Duration timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (alive(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Ends pid: SIGTERM, then SIGKILL after grace.
void terminate(pid_t pid, base::Duration grace) {
  if (!alive(pid)) return;
  ::kill(pid, SIGTERM);
  if (waitGone(pid, grace)) return;
  ::kill(pid, SIGKILL);
  waitGone(pid, 10s);
}

// Blocks until pid has ended.
void waitForEnd(pid_t pid) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    ::close(fd);
    return;
  }
  while (alive(pid)) std::this_thread::sleep_for(200ms);
}

// ---------------------------------------------------------------------------------------------
// Talking HTTP/1.0 over a socket, enough to see whether a server answers.

// The whole answer to "GET path" on a connected socket, or nothing.
std::optional<std::string> httpGet(int fd, const std::string& path) {
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string req = "GET " + path + " HTTP/1.0\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    return std::nullopt;
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > 1 << 20) break;
  }
  return out;
}

bool answers200(const std::optional<std::string>& resp) {
  return resp && resp->rfind("HTTP/1.", 0) == 0 && resp->size() > 12 &&
         resp->compare(8, 5, " 200 ") == 0;
}

// True when the engine on socket answers its ping.
bool pingEngine(const fs::path& socket) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    ok = answers200(httpGet(fd, "/_ping"));
  }
  ::close(fd);
  return ok;
}

// True when an HTTP server on 127.0.0.1:port answers path with 200.
bool httpAnswers(int port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    ok = answers200(httpGet(fd, path));
  }
  ::close(fd);
  return ok;
}

// ---------------------------------------------------------------------------------------------
// Folders

Result<fs::path> makeTempDir(const fs::path& parent, const std::string& prefix) {
  std::string tmpl = (parent / (prefix + "XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) return base::ErrnoError("mkdtemp", tmpl, errno);
  return fs::path(tmpl);
}

Result<fs::path> systemTempDir() {
  std::error_code ec;
  fs::path p = fs::temp_directory_path(ec);
  if (ec) return Errorf("finding the temporary folder: {}", ec.message());
  return p;
}

std::string unescapeMountPath(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      int v = 0;
      bool octal = true;
      for (size_t k = 1; k <= 3; ++k) {
        char c = s[i + k];
        if (c < '0' || c > '7') octal = false;
        v = v * 8 + (c - '0');
      }
      if (octal) {
        out += static_cast<char>(v);
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

constexpr std::string_view kEngineDirPrefix = "zarnu-dockerd-";

// ---------------------------------------------------------------------------------------------
// Slots and leases: names bound in the abstract Unix socket namespace, which belong to the
// processes that hold them open and go with the last of them, leaving no file behind.

// Engines on this machine, of every test run (other checkouts' too): each holds one slot, from
// which its address pool comes, so that no two engines ever give a network the same subnet.
constexpr int kSlots = 64;

// Binds name (without the leading NUL); the socket, or -1 when another process holds the name.
int bindAbstract(const std::string& name) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = std::string(1, '\0') + name;
  path.resize(std::min(path.size(), sizeof addr.sun_path));
  std::memcpy(addr.sun_path, path.data(), path.size());
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Slot {
  int number = -1;
  int fd = -1;
};

// Claims a free slot of the machine.
Result<Slot> claimSlot() {
  for (int n = 0; n < kSlots; ++n) {
    int fd = bindAbstract(fmt::format("zarnu-test-engine-slot-{}", n));
    if (fd >= 0) return Slot{n, fd};
  }
  return Errorf("all {} test Docker Engine slots of this machine are taken", kSlots);
}

// The address pool of slot n: a /20 of its own in 10.200.0.0/14, cut into /24 networks.
std::string addressPool(int n) {
  return fmt::format("base=10.{}.{}.0/20,size=24", 200 + n / 16, (n % 16) * 16);
}

// True for a folder that makeTempDir made for an engine: "<absolute>/zarnu-dockerd-XXXXXX".
bool isEngineDir(const fs::path& dir) {
  std::string name = dir.filename().string();
  return dir.is_absolute() && dir == dir.lexically_normal() &&
         name.size() == kEngineDirPrefix.size() + 6 && name.rfind(kEngineDirPrefix, 0) == 0 &&
         dir.string().find("/../") == std::string::npos;
}

// Mount points at dir or below it, deepest first.
std::vector<std::string> mountsUnder(const fs::path& dir) {
  std::vector<std::string> out;
  auto info = base::ReadFile("/proc/self/mountinfo");
  if (!info) return out;
  std::string d = dir.string();
  for (const auto& line : base::Split(*info, "\n")) {
    auto f = base::Split(line, " ");
    if (f.size() < 5) continue;
    std::string mp = unescapeMountPath(f[4]);
    if (mp == d || mp.rfind(d + "/", 0) == 0) out.push_back(mp);
  }
  std::sort(out.begin(), out.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return out;
}

// The host bridges of the networks in the network store of a stopped engine.
std::vector<std::string> storedBridges(const fs::path& dir) {
  std::vector<std::string> out;
  auto db = base::ReadFile(dir / "root" / "network" / "files" / "local-kv.db");
  if (!db) return out;
  // The store keeps each network's settings as JSON, with "BridgeName":"br-…" among them.
  const std::string key = "\"BridgeName\":\"";
  for (size_t at = db->find(key); at != std::string::npos; at = db->find(key, at + 1)) {
    size_t start = at + key.size(), end = db->find('"', start);
    if (end == std::string::npos || end - start >= IFNAMSIZ) continue;
    std::string name = db->substr(start, end - start);
    bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
    });
    if (plain && std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  }
  return out;
}

// Deletes the bridge name from the host when it is there and nothing is attached to it (the
// interfaces of killed containers go with their network namespaces, which takes a moment, and
// on a machine under load many seconds).
void deleteBridge(const std::string& name) {
  std::error_code ec;
  fs::path brif = fs::path("/sys/class/net") / name / "brif";
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (fs::is_directory(brif, ec) && !fs::is_empty(brif, ec) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  if (!fs::is_directory(brif, ec) || !fs::is_empty(brif, ec)) return;
  int fd = ::socket(AF_LOCAL, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags & IFF_UP)) {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags & ~IFF_UP);
    ::ioctl(fd, SIOCSIFFLAGS, &ifr);
  }
  ::ioctl(fd, SIOCBRDELBR, name.c_str());
  ::close(fd);
}

// Removes the folder of an engine that has stopped, after ending whatever of it is left (the
// processes of its containers, containerd and its shims, all named by the folder or by the ids of
// its containers) and unmounting what is mounted below it. A folder that still has a mount below
// it is never removed: removing through a bind mount would delete what it shows.
Result<void> removeEngineDir(const fs::path& dir) {
  // The folder comes from a state file: never act on anything but a folder made for an engine.
  if (!isEngineDir(dir)) return Errorf("{} is not a test Docker Engine's folder", dir);
  std::error_code ec;
  if (!fs::exists(dir, ec)) return Ok();
  std::vector<std::string> ids;
  for (const auto& e : fs::directory_iterator(dir / "root" / "containers", ec)) {
    ids.push_back(e.path().filename().string());
  }
  std::string needle = dir.string() + "/";
  std::vector<pid_t> leftovers;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    pid_t pid = std::stoi(name);
    if (pid == ::getpid() || pid == ::getppid()) continue;
    bool ours = base::Contains(cmdline(pid), needle);
    if (!ours && !ids.empty()) {
      auto cg = base::ReadFile(fmt::format("/proc/{}/cgroup", pid));
      if (cg) {
        ours = std::any_of(ids.begin(), ids.end(),
                           [&](const std::string& id) { return base::Contains(*cg, id); });
      }
    }
    if (ours && alive(pid)) leftovers.push_back(pid);
  }
  for (pid_t pid : leftovers) ::kill(pid, SIGKILL);
  for (pid_t pid : leftovers) waitGone(pid, 5s);

  for (const auto& mp : mountsUnder(dir)) ::umount2(mp.c_str(), MNT_DETACH);
  auto left = mountsUnder(dir);
  if (!left.empty()) {
    return Errorf("not removing {}: {} is still mounted", dir, left.front());
  }
  // An engine that could not remove its networks (it was killed) leaves their bridges.
  for (const auto& bridge : storedBridges(dir)) deleteBridge(bridge);
  fs::remove_all(dir, ec);
  if (ec) return Errorf("removing {}: {}", dir, ec.message());
  return Ok();
}

// ---------------------------------------------------------------------------------------------
// The state file: what the fixture program tells the tests about the engine it started.

struct EngineState {
  std::string host;
  fs::path dir;
  pid_t pid = -1;
  pid_t reaper = -1;
  std::string error;  // why no engine could be started
};

std::string formatState(const EngineState& s) {
  std::string out;
  if (!s.dir.empty()) {
    out += "DOCKER_HOST=" + s.host + "\n";
    out += "DIR=" + s.dir.string() + "\n";
    out += fmt::format("PID={}\n", s.pid);
    if (s.reaper > 0) out += fmt::format("REAPER={}\n", s.reaper);
  }
  // The error comes last and runs to the end of the file: it may hold dockerd's log.
  if (!s.error.empty()) out += "ERROR=" + s.error + "\n";
  return out;
}

Result<EngineState> readState(const fs::path& path) {
  auto data = base::ReadFile(path);
  if (!data) return Errorf("reading the test Docker Engine's state: {}", data.error());
  EngineState s;
  std::string_view rest = *data;
  while (!rest.empty()) {
    if (rest.rfind("ERROR=", 0) == 0) {
      s.error = std::string(base::TrimSpace(rest.substr(6)));
      break;
    }
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "DOCKER_HOST") s.host = value;
    if (key == "DIR") s.dir = std::string(value);
    if (key == "PID") s.pid = std::atoi(std::string(value).c_str());
    if (key == "REAPER") s.reaper = std::atoi(std::string(value).c_str());
  }
  if (s.error.empty() && (s.dir.empty() || s.host.empty())) {
    return Errorf("{} holds no test Docker Engine", path);
  }
  return s;
}

// ---------------------------------------------------------------------------------------------
// The daemon

std::string tail(const fs::path& log, size_t n = 40) {
  auto data = base::ReadFile(log);
  if (!data) return "(no log)";
  auto all = base::Split(base::TrimRight(*data, "\n"), "\n");
  size_t from = all.size() > n ? all.size() - n : 0;
  std::vector<std::string> last(all.begin() + static_cast<ptrdiff_t>(from), all.end());
  return base::Join(last, "\n");
}

Result<pid_t> startDockerd(const fs::path& dir, const Slot& slot) {
  // A configuration of its own: the machine's /etc/docker/daemon.json must not change the test
  // engine, and its key goes into its folder rather than /etc/docker.
  fs::path config = dir / "daemon.json";
  // Containers get a resolver that answers nothing, so that a name unknown on the stack's
  // network never becomes a look-up off the machine.
  nlohmann::json settings = {{"deprecated-key-path", (dir / "key.json").string()},
                             {"dns", {"127.0.0.1"}}};
  auto w = base::WriteFile(config, settings.dump(), 0600);
  if (!w) return w.error();
  std::vector<std::string> argv = {kDockerd,
                                   "--config-file",
                                   config.string(),
                                   "--data-root",
                                   (dir / "root").string(),
                                   "--exec-root",
                                   (dir / "exec").string(),
                                   "-H",
                                   "unix://" + (dir / "docker.sock").string(),
                                   "--pidfile",
                                   (dir / "docker.pid").string(),
                                   "--storage-driver",
                                   "vfs",
                                   "--iptables=false",
                                   "--ip6tables=false",
                                   "--bridge=none",
                                   "--default-address-pool",
                                   addressPool(slot.number)};
  // The engine reaches registries through a proxy that is never there, so that a pull of an
  // image the tests did not provide fails at once instead of leaving the machine; loopback
  // registries are reached directly.
  auto env = environWith({std::string("PATH=") + kDaemonPath, "HTTP_PROXY=http://127.0.0.1:9",
                          "HTTPS_PROXY=http://127.0.0.1:9", "NO_PROXY=localhost,127.0.0.0/8,::1",
                          "http_proxy=", "https_proxy=", "no_proxy="});
  // A new session: the daemon outlives the fixture program, and a terminal's ^C does not reach it.
  // The daemon holds the slot from here on: it is free again when the daemon has ended.
  auto pid =
      spawn(argv, env, dir / "dockerd.log", SpawnOptions{.new_session = true, .keep_fd = slot.fd});
  if (!pid) return Errorf("starting dockerd: {}", pid.error());
  auto deadline = std::chrono::steady_clock::now() + kReadyTimeout;
  while (!pingEngine(dir / "docker.sock")) {
    if (!alive(*pid)) {
      return Errorf("dockerd exited before it answered; its log:\n{}", tail(dir / "dockerd.log"));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      terminate(*pid, 5s);
      return Errorf("dockerd did not answer within {}; its log:\n{}",
                    base::FormatDuration(kReadyTimeout), tail(dir / "dockerd.log"));
    }
    std::this_thread::sleep_for(25ms);
  }
  return *pid;
}

// Stops the daemon pid of dir. Its containers go first, which spares their stop time-outs, and
// then its networks: the engine keeps a network's bridge on the host when it stops.
void stopDockerd(const fs::path& dir, pid_t pid) {
  // Only the daemon started for this folder: a stale pid may name another process by now.
  if (!alive(pid) || !base::Contains(cmdline(pid), dir.string() + "/")) return;
  DockerEngine e{"unix://" + (dir / "docker.sock").string(), dir};
  if (pingEngine(e.Socket())) (void)ResetDocker(e);
  terminate(pid, kStopTimeout);
}

Result<void> stopEngine(const fs::path& dir, pid_t pid) {
  stopDockerd(dir, pid);
  if (alive(pid) && base::Contains(cmdline(pid), dir.string() + "/")) {
    return Errorf("dockerd (pid {}) did not stop", pid);
  }
  return removeEngineDir(dir);
}

// ---------------------------------------------------------------------------------------------
// Images

// The shared libraries ldd names for program (none for a static one).
Result<std::vector<std::string>> sharedLibraries(const fs::path& program) {
  std::vector<std::string> libs;
  auto out = run({"ldd", program.string()});
  if (!out) {
    if (base::Contains(out.error().message(), "not a dynamic executable")) return libs;
    return Errorf("listing the libraries of {}: {}", program, out.error());
  }
  for (const auto& line : lines(*out)) {
    auto arrow = line.find("=>");
    std::string path;
    if (arrow != std::string::npos) {
      std::string_view target = base::TrimSpace(std::string_view(line).substr(arrow + 2));
      if (target.rfind("not found", 0) == 0) {
        return Errorf("{} needs {}, which is not installed", program, line.substr(0, arrow));
      }
      path = std::string(target.substr(0, target.find(' ')));
    } else if (!line.empty() && line[0] == '/') {
      path = line.substr(0, line.find(' '));  // the program's interpreter
    }
    if (!path.empty() && path[0] == '/') libs.push_back(path);
  }
  return libs;
}

Result<void> copyInto(const fs::path& root, const fs::path& host, const std::string& path,
                      fs::perms perms) {
  fs::path target = root / fs::path(path).relative_path();
  std::error_code ec;
  if (fs::exists(target, ec)) return Ok();
  fs::create_directories(target.parent_path(), ec);
  // copy_file follows a symbolic link and copies what it points to.
  if (!fs::copy_file(host, target, ec)) return Errorf("copying {}: {}", host, ec.message());
  fs::permissions(target, perms, ec);
  return Ok();
}

Result<void> addProgram(const fs::path& root, const ImageProgram& p) {
  std::error_code ec;
  if (!fs::exists(p.host, ec)) return Errorf("{} is missing", p.host);
  std::string path = p.path.empty() ? p.host.string() : p.path;
  auto r = copyInto(root, p.host, path, fs::perms(0755));
  if (!r) return r;
  auto libs = sharedLibraries(p.host);
  if (!libs) return libs.error();
  for (const auto& lib : *libs) {
    auto c = copyInto(root, lib, lib, fs::perms(0755));
    if (!c) return c;
  }
  return Ok();
}

Result<void> writeRoot(const fs::path& root, const ImageSpec& spec) {
  std::error_code ec;
  fs::create_directories(root / "etc", ec);
  fs::create_directories(root / "tmp", ec);
  fs::permissions(root / "tmp", fs::perms(01777), ec);
  std::vector<ImageFile> files = {
      {"/etc/passwd",
       "root:x:0:0:root:/root:/bin/sh\n"
       "nobody:x:65534:65534:nobody:/nonexistent:/sbin/nologin\n"
       "nonroot:x:65532:65532:nonroot:/home/nonroot:/sbin/nologin\n"},
      {"/etc/group", "root:x:0:\nnobody:x:65534:\nnonroot:x:65532:\n"},
  };
  files.insert(files.end(), spec.files.begin(), spec.files.end());
  std::vector<ImageProgram> programs;
  if (spec.busybox) programs.push_back({"/bin/busybox", "/bin/busybox"});
  programs.insert(programs.end(), spec.programs.begin(), spec.programs.end());

  for (const auto& p : programs) {
    auto r = addProgram(root, p);
    if (!r) return r;
  }
  if (spec.busybox) {
    auto applets = run({"/bin/busybox", "--list-full"});
    if (!applets) return Errorf("listing busybox's applets: {}", applets.error());
    for (const auto& a : lines(*applets)) {
      fs::path link = root / fs::path(a).relative_path();
      if (fs::exists(fs::symlink_status(link, ec))) continue;
      fs::create_directories(link.parent_path(), ec);
      fs::create_symlink("/bin/busybox", link, ec);
      if (ec) return Errorf("linking {}: {}", link, ec.message());
    }
  }
  for (const auto& f : files) {
    fs::path target = root / fs::path(f.path).relative_path();
    fs::create_directories(target.parent_path(), ec);
    auto w = base::WriteFile(target, f.data, f.mode);
    if (!w) return w;
    fs::permissions(target, fs::perms(f.mode), ec);
  }
  return Ok();
}

// The familiar form of a reference's repository ("caddy", "valkey/valkey", "ghcr.io/x/y"), its
// tag (may be empty) and its digest.
struct Reference {
  std::string repository;
  std::string tag;
  std::string digest;
};
Result<Reference> parsePinned(const std::string& ref) {
  Reference r;
  auto at = ref.find('@');
  if (at == std::string::npos) return Errorf("{} carries no digest", base::Quote(ref));
  r.digest = ref.substr(at + 1);
  std::string name = ref.substr(0, at);
  bool hex = r.digest.size() == 7 + 64 && r.digest.rfind("sha256:", 0) == 0 &&
             std::all_of(r.digest.begin() + 7, r.digest.end(),
                         [](char c) { return std::isdigit(c) || (c >= 'a' && c <= 'f'); });
  if (!hex) return Errorf("{}: the digest is not sha256:<64 hex digits>", base::Quote(ref));
  auto colon = name.rfind(':');
  if (colon != std::string::npos && name.find('/', colon) == std::string::npos) {
    r.tag = name.substr(colon + 1);
    name = name.substr(0, colon);
  }
  for (std::string prefix : {"docker.io/library/", "index.docker.io/library/", "docker.io/",
                             "index.docker.io/", "library/"}) {
    if (name.rfind(prefix, 0) == 0) {
      name = name.substr(prefix.size());
      break;
    }
  }
  r.repository = name;
  return r;
}

// Adds the pinned references to the image store of a stopped daemon, each naming the id of its
// local image.
Result<void> addReferences(const fs::path& dir, const std::vector<ImageAlias>& aliases,
                           const std::map<std::string, std::string>& ids) {
  fs::path path = dir / "root" / "image" / "vfs" / "repositories.json";
  auto data = base::ReadFile(path);
  if (!data) return Errorf("reading the image store: {}", data.error());
  auto j = nlohmann::json::parse(*data, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Errorf("{} is not JSON", path);
  auto& repos = j["Repositories"];
  if (!repos.is_object()) repos = nlohmann::json::object();
  for (const auto& a : aliases) {
    auto ref = parsePinned(a.reference);
    if (!ref) return ref.error();
    const std::string& id = ids.at(a.image);
    auto& repo = repos[ref->repository];
    if (!repo.is_object()) repo = nlohmann::json::object();
    repo[ref->repository + "@" + ref->digest] = id;
    if (!ref->tag.empty()) repo[ref->repository + ":" + ref->tag] = id;
  }
  return base::WriteFileAtomic(path, j.dump(), 0600);
}

fs::path peersDir() { return ZARNU_PEERS_DIR; }

// Checks that the engine can run here and makes its fresh folder.
Result<EngineState> prepareEngine() {
  if (::geteuid() != 0) {
    return Error("the test Docker Engine needs root: dockerd runs only as root");
  }
  for (const char* p : {kDockerd, kDockerCLI}) {
    if (::access(p, X_OK) != 0) {
      return Errorf("{} is missing: apt-get install docker.io busybox-static", p);
    }
  }
  auto tmp = systemTempDir();
  if (!tmp) return tmp.error();
  auto dir = makeTempDir(*tmp, std::string(kEngineDirPrefix));
  if (!dir) return dir.error();
  if ((*dir / "exec/containerd/containerd.sock.ttrpc").string().size() >=
      sizeof(sockaddr_un{}.sun_path)) {
    (void)removeEngineDir(*dir);
    return Errorf("the temporary folder {} is too deep for the engine's sockets: set TMPDIR=/tmp",
                  *tmp);
  }
  EngineState s;
  s.dir = *dir;
  s.host = "unix://" + (*dir / "docker.sock").string();
  return s;
}

// The table's images, made once for every engine of a start: the tarball of each image whose
// programs are here, in a temporary folder removed when the object goes.
struct PreparedImages {
  ImageTable table;
  std::vector<const ImageSpec*> wanted;
  std::vector<fs::path> tarballs;  // of wanted, in its order
  fs::path dir;

  PreparedImages() = default;
  PreparedImages(const PreparedImages&) = delete;
  PreparedImages& operator=(const PreparedImages&) = delete;
  ~PreparedImages() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

// Writes the root of spec into work/root and packs it as work/root.tar.
Result<fs::path> imageTarball(const ImageSpec& spec, const fs::path& work) {
  fs::path root = work / "root";
  auto w = writeRoot(root, spec);
  if (!w) return w.error();
  fs::path tarball = work / "root.tar";
  auto t = run({"tar", "-C", root.string(), "--numeric-owner", "--owner=0", "--group=0", "-cf",
                tarball.string(), "."});
  if (!t) return t.error();
  std::error_code ec;
  fs::remove_all(root, ec);
  return tarball;
}

// Imports the tarball as spec's image; returns its id.
Result<std::string> importImage(const DockerEngine& engine, const ImageSpec& spec,
                                const fs::path& tarball) {
  std::vector<std::string> args = {"import"};
  for (const auto& c : spec.changes) {
    args.push_back("--change");
    args.push_back(c);
  }
  args.push_back(tarball.string());
  args.push_back(spec.name);
  auto id = RunDocker(engine, args);
  if (!id) return id.error();
  auto l = lines(*id);
  if (l.empty() || l.back().rfind("sha256:", 0) != 0) {
    return Errorf("docker import printed no image id: {}", *id);
  }
  return l.back();
}

Result<void> prepareImages(PreparedImages& images, std::string& note) {
  auto table = ReadImageTable(ImageTablePath(), peersDir());
  if (!table) return table.error();
  images.table = std::move(*table);
  // Images whose programs come from the build's peers are fetched once when one is missing.
  bool fetched = false;
  for (const auto& image : images.table.images) {
    std::optional<fs::path> missing;
    for (const auto& p : image.programs) {
      std::error_code ec;
      if (fs::exists(p.host, ec)) continue;
      if (!fetched && p.host.parent_path() == peersDir()) {
        fetched = true;
        auto r =
            run({"sh", ZARNU_SOURCE_DIR "/scripts/peers.sh", peersDir().string()}, {}, "", 10min);
        if (!r) note += fmt::format("fetching the test peers: {}\n", r.error());
      }
      if (!fs::exists(p.host, ec) && !missing) missing = p.host;
    }
    if (missing) {
      std::string why = fmt::format("image {} needs {}, which is missing", image.name, *missing);
      if (InCI()) return Error(why);
      note += "skipping " + why + "\n";
      continue;
    }
    images.wanted.push_back(&image);
  }
  auto tmp = systemTempDir();
  if (!tmp) return tmp.error();
  auto dir = makeTempDir(*tmp, "zarnu-images-");
  if (!dir) return dir.error();
  images.dir = *dir;
  std::vector<std::future<Result<fs::path>>> made;
  for (size_t i = 0; i < images.wanted.size(); ++i) {
    fs::path work = images.dir / std::to_string(i);
    std::error_code ec;
    fs::create_directories(work, ec);
    const ImageSpec* spec = images.wanted[i];
    made.push_back(
        std::async(std::launch::async, [spec, work] { return imageTarball(*spec, work); }));
  }
  std::optional<Error> failed;
  for (size_t i = 0; i < made.size(); ++i) {
    auto t = made[i].get();
    if (!t && !failed) failed = Errorf("building image {}: {}", images.wanted[i]->name, t.error());
    images.tarballs.push_back(t ? *t : fs::path());
  }
  if (failed) return *failed;
  return Ok();
}

// Starts the engine in the folder of s, on the address pool of slot, imports the prepared images
// and makes the pinned references resolve to them. record is called with each new daemon pid,
// so that the caller knows what to stop should this process be killed. On failure the engine is
// stopped and its folder removed.
Result<void> startEngine(EngineState& s, const Slot& slot, const PreparedImages& images,
                         const std::function<void(const EngineState&)>& record) {
  auto fail = [&](const Error& e) -> Result<void> {
    auto stopped = stopEngine(s.dir, s.pid);
    if (!stopped) return Errorf("{}; cleaning up: {}", e, stopped.error());
    return e;
  };
  auto pid = startDockerd(s.dir, slot);
  if (!pid) return fail(pid.error());
  s.pid = *pid;
  record(s);
  DockerEngine engine{s.host, s.dir};
  const auto& wanted = images.wanted;

  // The images are imported side by side: the engine's writing of their layers takes the time.
  std::vector<std::future<Result<std::string>>> builds;
  for (size_t i = 0; i < wanted.size(); ++i) {
    builds.push_back(std::async(std::launch::async, [&engine, &images, i] {
      return importImage(engine, *images.wanted[i], images.tarballs[i]);
    }));
  }
  std::map<std::string, std::string> ids;
  std::optional<Error> buildError;
  for (size_t i = 0; i < builds.size(); ++i) {
    auto id = builds[i].get();
    if (!id && !buildError)
      buildError = Errorf("importing image {}: {}", wanted[i]->name, id.error());
    if (id) ids[wanted[i]->name] = *id;
  }
  if (buildError) return fail(*buildError);

  std::vector<ImageAlias> aliases;
  for (const auto& a : images.table.aliases) {
    if (ids.count(a.image)) aliases.push_back(a);
  }
  if (!aliases.empty()) {
    // The image store is read when the daemon starts; it is changed only while it is stopped.
    stopDockerd(s.dir, s.pid);
    if (alive(s.pid)) return fail(Error("dockerd did not stop to take the pinned references"));
    auto added = addReferences(s.dir, aliases, ids);
    if (!added) return fail(added.error());
    auto again = startDockerd(s.dir, slot);
    if (!again) return fail(again.error());
    s.pid = *again;
    record(s);
    for (const auto& a : aliases) {
      auto id = RunDocker(engine, {"image", "inspect", "--format", "{{.Id}}", a.reference});
      if (!id) return fail(Errorf("the pinned reference does not resolve: {}", id.error()));
      if (std::string(base::TrimSpace(*id)) != ids[a.image]) {
        return fail(
            Errorf("{} resolves to {}, not to {}", a.reference, base::TrimSpace(*id), a.image));
      }
    }
  }
  return Ok();
}

std::string selfProgram() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(ZARNU_DOCKER_FIXTURE_PROGRAM) : p.string();
}

// Starts the reaper that stops the engine of state once watched has ended.
Result<pid_t> startReaper(const fs::path& state, const EngineState& s, pid_t watched) {
  return spawn({selfProgram(), "reap", state.string(), std::to_string(watched)}, environWith({}),
               s.dir / "reaper.log", SpawnOptions{.new_session = true});
}

void stopReaper(const EngineState& s) {
  if (s.reaper > 0 && alive(s.reaper) && base::Contains(cmdline(s.reaper), " reap ")) {
    terminate(s.reaper, 5s);
  }
}

// Stops the engine of the state file and removes the file.
Result<void> stopFromState(const fs::path& state, bool own_reaper) {
  std::error_code ec;
  if (!fs::exists(state, ec)) return Ok();
  auto s = readState(state);
  if (!s) {
    fs::remove(state, ec);
    return Ok();
  }
  if (!own_reaper) stopReaper(*s);
  Result<void> r = Ok();
  if (!s->dir.empty()) r = stopEngine(s->dir, s->pid);
  fs::remove(state, ec);
  return r;
}

// The state file of engine i of the pool whose state is state.
fs::path poolMember(const fs::path& state, int i) {
  return state.string() + "." + std::to_string(i);
}

// Engines in a pool: ZARNU_TEST_ENGINES, else one per two of the processors this process may run
// on, at least two.
int poolSize() {
  if (const char* v = std::getenv("ZARNU_TEST_ENGINES"); v != nullptr && std::atoi(v) > 0) {
    return std::min(std::atoi(v), kSlots);
  }
  cpu_set_t cpus;
  int n = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 2;
  return std::max(2, n / 2);
}

// Stops every engine of the pool of state, side by side, and removes the state files.
Result<void> stopPool(const fs::path& state) {
  std::vector<std::future<Result<void>>> stops;
  std::error_code ec;
  for (int i = 0; i < kSlots; ++i) {
    fs::path member = poolMember(state, i);
    if (!fs::exists(member, ec)) continue;
    stops.push_back(
        std::async(std::launch::async, [member] { return stopFromState(member, false); }));
  }
  Result<void> r = Ok();
  for (auto& f : stops) {
    auto one = f.get();
    if (!one && r) r = one;
  }
  fs::remove(state, ec);
  return r;
}

// Starts one engine with its reaper (when watched is set) on a slot of its own, recording it in
// state (by default the state file in its folder).
Result<EngineState> startOne(std::optional<fs::path> state, pid_t watched,
                             const PreparedImages& images) {
  auto prepared = prepareEngine();
  if (!prepared) return prepared.error();
  EngineState s = *prepared;
  if (!state) state = s.dir / "state";
  // The state is recorded before anything can fail, and the reaper started, so that what this
  // start leaves is stopped even when this process is killed half-way.
  std::optional<Error> unrecorded;
  auto record = [&](const EngineState& st) {
    auto w = base::WriteFileAtomic(*state, formatState(st), 0644);
    if (!w && !unrecorded) unrecorded = w.error();
  };
  record(s);
  if (watched > 0) {
    auto reaper = startReaper(*state, s, watched);
    if (!reaper) {
      (void)stopEngine(s.dir, s.pid);
      return reaper.error();
    }
    s.reaper = *reaper;
    record(s);
  }
  auto slot = claimSlot();
  Result<void> started = slot ? Result<void>(Ok()) : Result<void>(slot.error());
  if (slot) {
    started = startEngine(s, *slot, images, record);
    ::close(slot->fd);
  }
  if (started && unrecorded) {
    (void)stopEngine(s.dir, s.pid);
    started = *unrecorded;
  }
  if (!started) {
    stopReaper(s);
    if (!slot) (void)stopEngine(s.dir, s.pid);
    std::error_code ec;
    fs::remove(*state, ec);
    return started.error();
  }
  return s;
}

// ---------------------------------------------------------------------------------------------
// Finding the engine from a test program

// Takes one engine of the pool of state for the rest of this process: the one CTest gave the test
// (RESOURCE_GROUPS engines:1), or else the first that no other test holds, waiting for one.
Result<DockerEngine> leaseEngine(const fs::path& state, int n) {
  int first = static_cast<int>(::getpid()) % n;
  if (const char* given = std::getenv("CTEST_RESOURCE_GROUP_0_ENGINES")) {
    std::string_view g = given;
    if (g.rfind("id:", 0) == 0) first = std::atoi(std::string(g.substr(3)).c_str()) % n;
  }
  auto deadline = std::chrono::steady_clock::now() + 15min;
  for (;;) {
    for (int k = 0; k < n; ++k) {
      auto s = readState(poolMember(state, (first + k) % n));
      if (!s) return s.error();
      if (!s->error.empty()) return Errorf("the test Docker Engine did not start: {}", s->error);
      // Held until this process ends.
      int lease = bindAbstract("zarnu-test-lease-" + s->dir.string());
      if (lease < 0) continue;
      DockerEngine e{s->host, s->dir};
      if (!pingEngine(e.Socket())) {
        return Errorf("the test Docker Engine at {} does not answer", e.host);
      }
      return e;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return Errorf("no test Docker Engine of {} came free", state);
    }
    std::this_thread::sleep_for(100ms);
  }
}

Result<DockerEngine> findEngine() {
  const char* statePath = std::getenv("ZARNU_DOCKER_STATE");
  std::error_code ec;
  if (statePath != nullptr && *statePath != '\0' && fs::exists(statePath, ec)) {
    auto data = base::ReadFile(statePath);
    if (data && data->rfind("POOL=", 0) == 0) {
      int n = std::atoi(data->c_str() + 5);
      if (n > 0) return leaseEngine(statePath, n);
    }
    auto s = readState(statePath);
    if (!s) return s.error();
    if (!s->error.empty()) return Errorf("the test Docker Engine did not start: {}", s->error);
    return Errorf("{} names no test Docker Engine", statePath);
  }
  // Outside CTest: an engine of this program's own, which goes away when the program ends.
  std::fprintf(stderr, "note: starting a private Docker Engine for this test program\n");
  auto out = run(
      {ZARNU_DOCKER_FIXTURE_PROGRAM, "start", "--private", "--watch", std::to_string(::getpid())},
      {}, "", 10min);
  if (!out) return Errorf("starting a private test Docker Engine: {}", out.error());
  for (const auto& line : lines(*out)) {
    if (line.rfind("ZARNU_DOCKER_STATE=", 0) != 0) continue;
    auto s = readState(line.substr(19));
    if (!s) return s.error();
    return DockerEngine{s->host, s->dir};
  }
  return Errorf("the fixture program named no engine: {}", *out);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::vector<std::string> DockerEngine::Env() const {
  return {"DOCKER_HOST=" + host, "DOCKER_CONFIG=" + (dir / "client").string(),
          "DOCKER_CONTEXT=", "DOCKER_TLS_VERIFY=", "DOCKER_CERT_PATH="};
}

Result<DockerEngine> Docker() {
  static std::mutex mu;
  static std::optional<Result<DockerEngine>> engine;
  std::lock_guard<std::mutex> lock(mu);
  if (!engine) engine.emplace(findEngine());
  return *engine;
}

void DockerTest::SetUp() {
  auto e = Docker();
  if (!e) {
    if (InCI()) FAIL() << "this test needs the Docker Engine: " << e.error().message();
    GTEST_SKIP() << "no Docker Engine for this test: " << e.error().message();
  }
  engine_ = *e;
  auto r = ResetDocker(engine_);
  ASSERT_TRUE(r) << r.error().message();
}

Result<std::string> RunDocker(const DockerEngine& engine, const std::vector<std::string>& args,
                              const std::string& stdin_data) {
  std::vector<std::string> argv = {kDockerCLI};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, engine.Env(), stdin_data);
}

Result<void> ResetDocker(const DockerEngine& engine) {
  struct Kind {
    std::vector<std::string> list, remove;
  };
  const Kind kinds[] = {
      {{"ps", "-aq"}, {"rm", "-f", "-v"}},
      {{"network", "ls", "-q", "--filter", "type=custom"}, {"network", "rm"}},
      {{"volume", "ls", "-q"}, {"volume", "rm", "-f"}},
  };
  for (const auto& k : kinds) {
    auto ids = RunDocker(engine, k.list);
    if (!ids) return Errorf("resetting the test Docker Engine: {}", ids.error());
    auto list = lines(*ids);
    if (list.empty()) continue;
    std::vector<std::string> args = k.remove;
    args.insert(args.end(), list.begin(), list.end());
    auto r = RunDocker(engine, args);
    if (!r) return Errorf("resetting the test Docker Engine: {}", r.error());
    auto after = RunDocker(engine, k.list);
    if (!after) return Errorf("resetting the test Docker Engine: {}", after.error());
    if (!lines(*after).empty()) {
      return Errorf("resetting the test Docker Engine: {} still lists {}", commandLine(k.list),
                    base::Join(lines(*after), " "));
    }
  }
  return Ok();
}

Result<void> ResetDocker() {
  auto e = Docker();
  if (!e) return e.error();
  return ResetDocker(*e);
}

Result<std::string> BuildImage(const DockerEngine& engine, const ImageSpec& spec) {
  std::error_code ec;
  fs::create_directories(engine.dir / "images", ec);
  auto work = makeTempDir(engine.dir / "images", "build-");
  if (!work) return Errorf("building image {}: {}", spec.name, work.error());
  auto result = [&]() -> Result<std::string> {
    auto tarball = imageTarball(spec, *work);
    if (!tarball) return tarball.error();
    return importImage(engine, spec, *tarball);
  }();
  fs::remove_all(*work, ec);
  if (!result) return Errorf("building image {}: {}", spec.name, result.error());
  return result;
}

Result<std::string> BuildBusyboxImage(const DockerEngine& engine, const std::string& name,
                                      const std::vector<std::string>& cmd) {
  ImageSpec spec;
  spec.name = name;
  spec.changes.push_back("CMD " + nlohmann::json(cmd).dump());
  return BuildImage(engine, spec);
}

fs::path ImageTablePath() { return ZARNU_SOURCE_DIR "/internal/testutil/docker_images.txt"; }

Result<ImageTable> ReadImageTable(const fs::path& path, const fs::path& peers) {
  auto data = base::ReadFile(path);
  if (!data) return Errorf("reading the test image table: {}", data.error());
  ImageTable table;
  int n = 0;
  for (const auto& raw : base::Split(*data, "\n")) {
    ++n;
    std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line[0] == '#') continue;
    auto bad = [&](std::string_view why) { return Errorf("{}:{}: {}", path.filename(), n, why); };
    auto space = line.find_first_of(" \t");
    std::string_view word = line.substr(0, space);
    std::string_view rest =
        space == std::string_view::npos ? std::string_view() : base::TrimSpace(line.substr(space));
    std::vector<std::string> fields;
    for (auto& f : base::Split(rest, " ")) {
      if (!base::TrimSpace(f).empty()) fields.emplace_back(base::TrimSpace(f));
    }
    if (word == "image") {
      if (fields.size() < 2) return bad("want: image NAME:TAG busybox|bare [PROGRAM[=PATH] ...]");
      ImageSpec spec;
      spec.name = fields[0];
      if (fields[1] != "busybox" && fields[1] != "bare") {
        return bad(fmt::format("the root is busybox or bare, not {}", base::Quote(fields[1])));
      }
      spec.busybox = fields[1] == "busybox";
      for (size_t i = 2; i < fields.size(); ++i) {
        ImageProgram p;
        std::string f = fields[i];
        auto eq = f.find('=');
        if (eq != std::string::npos) {
          p.path = f.substr(eq + 1);
          f = f.substr(0, eq);
        }
        p.host = f.rfind("peers/", 0) == 0 ? peers / f.substr(6) : fs::path(f);
        if (!p.host.is_absolute() || (!p.path.empty() && p.path[0] != '/')) {
          return bad(fmt::format("{}: paths are absolute (or peers/NAME)", base::Quote(fields[i])));
        }
        spec.programs.push_back(p);
      }
      table.images.push_back(std::move(spec));
    } else if (word == "file") {
      if (table.images.empty()) return bad("a file belongs to an image line above it");
      if (fields.size() != 1) return bad("want: file HOSTPATH[=PATH]");
      std::string host = fields[0], at = fields[0];
      if (auto eq = host.find('='); eq != std::string::npos) {
        at = host.substr(eq + 1);
        host = host.substr(0, eq);
      }
      if (host.empty() || host[0] != '/' || at.empty() || at[0] != '/') {
        return bad(fmt::format("{}: paths are absolute", base::Quote(fields[0])));
      }
      auto content = base::ReadFile(host);
      if (!content) return bad(content.error().message());
      table.images.back().files.push_back(ImageFile{at, *content, 0644});
    } else if (word == "change") {
      if (table.images.empty()) return bad("a change belongs to an image line above it");
      if (rest.empty()) return bad("want: change INSTRUCTION");
      table.images.back().changes.emplace_back(rest);
    } else if (word == "alias") {
      if (fields.size() != 2) return bad("want: alias REFERENCE NAME:TAG");
      auto ref = parsePinned(fields[0]);
      if (!ref) return bad(ref.error().message());
      bool known = std::any_of(table.images.begin(), table.images.end(),
                               [&](const ImageSpec& s) { return s.name == fields[1]; });
      if (!known) return bad(fmt::format("no image {} above", base::Quote(fields[1])));
      table.aliases.push_back({fields[0], fields[1]});
    } else {
      return bad(fmt::format("unknown word {}", base::Quote(word)));
    }
  }
  return table;
}

Result<std::unique_ptr<Registry>> Registry::Start() {
  if (::access(kRegistryProgram, X_OK) != 0) {
    return Errorf("{} is missing: apt-get install docker-registry", kRegistryProgram);
  }
  auto tmp = systemTempDir();
  if (!tmp) return tmp.error();
  std::optional<Error> last;
  // A port found free can be taken before the registry binds it: try a few.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto port = FreePort();
    if (!port) return port.error();
    auto dir = makeTempDir(*tmp, "zarnu-registry-");
    if (!dir) return dir.error();
    std::unique_ptr<Registry> reg(new Registry());
    reg->dir_ = *dir;
    reg->address_ = fmt::format("127.0.0.1:{}", *port);
    std::random_device rd;
    std::string secret = fmt::format("{:08x}{:08x}{:08x}{:08x}", rd(), rd(), rd(), rd());
    std::string config = fmt::format(
        "version: 0.1\n"
        "log:\n  level: warn\n  accesslog:\n    disabled: true\n"
        "storage:\n  filesystem:\n    rootdirectory: {}\n  delete:\n    enabled: true\n"
        "http:\n  addr: {}\n  secret: {}\n",
        (*dir / "data").string(), reg->address_, secret);
    auto w = base::WriteFile(*dir / "config.yml", config, 0600);
    if (!w) return w.error();
    auto pid = spawn({kRegistryProgram, "serve", (*dir / "config.yml").string()}, environWith({}),
                     *dir / "registry.log", SpawnOptions{.die_with_parent = true});
    if (!pid) return Errorf("starting docker-registry: {}", pid.error());
    reg->pid_ = *pid;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      if (httpAnswers(*port, "/v2/")) return reg;
      if (!alive(*pid)) {
        last = Errorf("docker-registry exited; its log:\n{}", tail(*dir / "registry.log"));
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        last = Errorf("docker-registry did not answer on {}; its log:\n{}", reg->address_,
                      tail(*dir / "registry.log"));
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  return *last;
}

Registry::~Registry() {
  terminate(pid_, 5s);
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

Result<std::string> Registry::Push(const DockerEngine& engine, const std::string& image,
                                   const std::string& repo_tag) const {
  std::string ref = address_ + "/" + repo_tag;
  auto t = RunDocker(engine, {"tag", image, ref});
  if (!t) return Errorf("pushing {}: {}", ref, t.error());
  auto p = RunDocker(engine, {"push", ref});
  if (!p) return Errorf("pushing {}: {}", ref, p.error());
  return ref;
}

// ---------------------------------------------------------------------------------------------

int DockerFixtureMain(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto usage = [] {
    std::fprintf(stderr,
                 "usage: zarnu_docker_fixture start STATE [--watch-parent]\n"
                 "       zarnu_docker_fixture start --private --watch PID\n"
                 "       zarnu_docker_fixture stop STATE\n");
    return 2;
  };
  if (args.empty()) return usage();
  ::signal(SIGPIPE, SIG_IGN);
  auto began = std::chrono::steady_clock::now();

  bool shared =
      args[0] == "start" && (args.size() == 2 || (args.size() == 3 && args[2] == "--watch-parent"));
  bool priv =
      args[0] == "start" && args.size() == 4 && args[1] == "--private" && args[2] == "--watch";
  if (shared || priv) {
    std::optional<fs::path> state;
    pid_t watched = 0;
    if (shared) {
      state = args[1];
      // A run that was killed may have left its engines: stop them first.
      auto old = stopPool(*state);
      if (!old) {
        std::fprintf(stderr, "stopping earlier engines: %s\n", old.error().message().c_str());
      }
      // Should the test runner itself be killed, the cleanup test never runs: stop then.
      if (args.size() == 3) watched = ::getppid();
    } else {
      watched = std::atoi(args[3].c_str());
    }
    auto failed = [&](const Error& e) {
      std::string why = e.message();
      std::fprintf(stderr, "the test Docker Engine did not start: %s\n", why.c_str());
      if (priv) return 1;
      (void)base::WriteFileAtomic(*state, formatState(EngineState{.error = why}), 0644);
      if (InCI()) return 1;
      std::fprintf(stderr, "the tests that need it are skipped (with CI=true they fail)\n");
      return 77;
    };

    PreparedImages images;
    std::string note;
    auto prepared = prepareImages(images, note);
    std::fputs(note.c_str(), stderr);
    if (!prepared) return failed(prepared.error());
    if (priv) {
      auto s = startOne(std::nullopt, watched, images);
      if (!s) return failed(s.error());
      std::printf("ZARNU_DOCKER_STATE=%s\n", (s->dir / "state").c_str());
      return 0;
    }
    int n = poolSize();
    std::vector<std::future<Result<EngineState>>> starts;
    for (int i = 0; i < n; ++i) {
      starts.push_back(std::async(
          std::launch::async, [&, i] { return startOne(poolMember(*state, i), watched, images); }));
    }
    std::optional<Error> firstError;
    std::string hosts;
    for (auto& f : starts) {
      auto s = f.get();
      if (!s && !firstError) firstError = s.error();
      if (s) hosts += " " + s->host;
    }
    if (firstError) {
      (void)stopPool(*state);
      return failed(*firstError);
    }
    auto w = base::WriteFileAtomic(*state, fmt::format("POOL={}\n", n), 0644);
    if (!w) {
      (void)stopPool(*state);
      return failed(w.error());
    }
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - began);
    std::fprintf(stderr, "%d test Docker Engines ready in %s:%s\n", n,
                 base::FormatDuration(took).c_str(), hosts.c_str());
    return 0;
  }

  if (args[0] == "stop" && args.size() == 2) {
    auto r = stopPool(args[1]);
    if (!r) {
      std::fprintf(stderr, "stopping the test Docker Engine: %s\n", r.error().message().c_str());
      return 1;
    }
    return 0;
  }

  if (args[0] == "reap" && args.size() == 3) {
    waitForEnd(std::atoi(args[2].c_str()));
    auto r = stopFromState(args[1], true);
    if (!r) {
      std::fprintf(stderr, "stopping the test Docker Engine: %s\n", r.error().message().c_str());
      return 1;
    }
    return 0;
  }
  return usage();
}

}  // namespace zarnu::testutil
