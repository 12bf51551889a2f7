// One test Docker Engine (see docker_fixture.h): its slot and address pool, its folder, its
// daemon started and stopped, and the removal of whatever a killed engine leaves (processes of its
// containers, mounts, bridges). Part of the fixture program.
#include <arpa/inet.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/text.h"
#include "internal/testutil/docker_internal.h"
#include "internal/testutil/peer_process.h"

namespace zarnu::testutil::docker_internal {

using base::Error;
using base::Errorf;
using base::Ok;
using base::Result;
using namespace std::chrono_literals;

namespace {

// The engine's programs (containerd, runc, docker-proxy) are looked up on this PATH.
constexpr const char* kDaemonPath = "/usr/sbin:/usr/bin:/sbin:/bin";
constexpr auto kReadyTimeout = 60s;
constexpr auto kStopTimeout = 30s;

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

// Ends whatever is left of an engine that has stopped (the daemon, containerd and its shims,
// which name its data or exec root on their command lines, and the processes of its containers,
// whose cgroups are named by the containers' ids; not the fixture program's own runs, such as the
// engine's reaper, which name only its state file), unmounts what is mounted below its folder
// (the daemon's bind of its data root, which even a daemon that refused its storage driver
// leaves, the containers' roots on overlay2, their /dev/shm) and deletes the bridges of its
// networks. Fails when a mount stays: removing through a bind mount would delete what it shows.
Result<void> releaseEngineDir(const fs::path& dir) {
  std::error_code ec;
  std::vector<std::string> ids;
  for (const auto& e : fs::directory_iterator(dir / "root" / "containers", ec)) {
    ids.push_back(e.path().filename().string());
  }
  const std::string roots[] = {(dir / "root").string(), (dir / "exec").string()};
  std::vector<pid_t> leftovers;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    pid_t pid = std::stoi(name);
    if (pid == ::getpid() || pid == ::getppid()) continue;
    const std::string cmd = cmdline(pid);
    bool ours = std::any_of(std::begin(roots), std::end(roots),
                            [&](const std::string& r) { return base::Contains(cmd, r); });
    if (!ours && !ids.empty()) {
      auto cg = base::ReadFile(fmt::format("/proc/{}/cgroup", pid));
      if (cg) {
        ours = std::any_of(ids.begin(), ids.end(),
                           [&](const std::string& id) { return base::Contains(*cg, id); });
      }
    }
    if (ours && ProcessRunning(pid)) leftovers.push_back(pid);
  }
  // All killed at once, then waited for.
  for (pid_t pid : leftovers) ::kill(pid, SIGKILL);
  auto until = std::chrono::steady_clock::now() + 5s;
  for (pid_t pid : leftovers) {
    while (ProcessRunning(pid) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
    }
  }

  for (const auto& mp : mountsUnder(dir)) ::umount2(mp.c_str(), MNT_DETACH);
  auto left = mountsUnder(dir);
  if (!left.empty()) {
    return Errorf("not removing {}: {} is still mounted", dir, left.front());
  }
  // An engine that could not remove its networks (it was killed) leaves their bridges.
  for (const auto& bridge : storedBridges(dir)) deleteBridge(bridge);
  return Ok();
}

// Removes the folder of an engine that has stopped, with whatever of it is left (releaseEngineDir).
Result<void> removeEngineDir(const fs::path& dir) {
  // The folder comes from a state file: never act on anything but a folder made for an engine.
  if (!isEngineDir(dir)) return Errorf("{} is not a test Docker Engine's folder", dir);
  std::error_code ec;
  if (!fs::exists(dir, ec)) return Ok();
  auto released = releaseEngineDir(dir);
  if (!released) return released;
  fs::remove_all(dir, ec);
  if (ec) return Errorf("removing {}: {}", dir, ec.message());
  return Ok();
}

}  // namespace

Result<Slot> claimSlot(std::optional<int> number) {
  auto name = [](int n) { return fmt::format("zarnu-test-engine-slot-{}", n); };
  if (number) {
    int fd = bindAbstract(name(*number));
    if (fd < 0) return Errorf("test Docker Engine slot {} is taken", *number);
    return Slot{*number, fd};
  }
  for (int n = 0; n < kSlots; ++n) {
    int fd = bindAbstract(name(n));
    if (fd >= 0) return Slot{n, fd};
  }
  return Errorf("all {} test Docker Engine slots of this machine are taken", kSlots);
}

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

std::string preferredDriver() {
  const char* v = std::getenv("ZARNU_TEST_STORAGE_DRIVER");
  return v != nullptr && *v != '\0' ? std::string(v) : std::string(kPreferredDriver);
}

Result<pid_t> startDockerd(const fs::path& dir, const Slot& slot, const std::string& driver,
                           const fs::path& run) {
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
                                   driver,
                                   "--iptables=false",
                                   "--ip6tables=false",
                                   "--bridge=none",
                                   "--default-address-pool",
                                   addressPool(slot.number)};
  // A /run of the test's own, as a boot makes a fresh one: the daemon and its containers see it
  // in a mount namespace whose mounts reach nothing outside it.
  std::vector<ChildStep> steps;
  if (!run.empty()) {
    const std::string source = run.string();
    steps = {{"unsharing the mount namespace", [] { return ::unshare(CLONE_NEWNS); }},
             {"making the mounts private",
              [] { return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr); }},
             {"binding " + source + " on /run", [source] {
                return ::mount(source.c_str(), "/run", nullptr, MS_BIND | MS_REC, nullptr);
              }}};
  }
  // The engine reaches registries through a proxy that is never there, so that a pull of an
  // image the tests did not provide fails at once instead of leaving the machine; loopback
  // registries are reached directly. A new session: the daemon outlives the fixture program, and
  // a terminal's ^C does not reach it. The daemon holds the slot from here on: it is free again
  // when the daemon has ended.
  auto p = PeerProcess::Start(
      {.argv = std::move(argv),
       .env = {std::string("PATH=") + kDaemonPath, "HTTP_PROXY=http://127.0.0.1:9",
               "HTTPS_PROXY=http://127.0.0.1:9", "NO_PROXY=localhost,127.0.0.0/8,::1",
               "http_proxy=", "https_proxy=", "no_proxy="},
       .log = dir / "dockerd.log",
       .new_session = true,
       .keep_fd = slot.fd,
       .steps = std::move(steps)});
  if (!p) return Errorf("starting dockerd: {}", p.error());
  auto ready = p->WaitReady(
      "dockerd", [&] { return pingEngine(dir / "docker.sock"); }, kReadyTimeout, 25ms);
  if (!ready) return ready.error();
  return p->Release();
}

// Stops the daemon pid of dir. Its containers go first, which spares their stop time-outs, and
// then its networks: the engine keeps a network's bridge on the host when it stops.
void stopDockerd(const fs::path& dir, pid_t pid) {
  // Only the daemon started for this folder: a stale pid may name another process by now.
  if (!ProcessRunning(pid) || !base::Contains(cmdline(pid), dir.string() + "/")) return;
  DockerEngine e{"unix://" + (dir / "docker.sock").string(), dir};
  if (pingEngine(e.Socket())) (void)ResetDocker(e);
  StopProcess(pid, kStopTimeout);
}

Result<void> haltDockerd(const fs::path& dir, pid_t pid) {
  // Only the daemon started for this folder: a stale pid may name another process by now.
  if (!ProcessRunning(pid) || !base::Contains(cmdline(pid), dir.string() + "/")) return Ok();
  // SIGTERM: the daemon stops its containers within their stop time-outs and then itself.
  StopProcess(pid, kStopTimeout);
  if (ProcessRunning(pid)) return Errorf("dockerd (pid {}) did not stop", pid);
  return Ok();
}

Result<void> stopEngine(const fs::path& dir, pid_t pid) {
  stopDockerd(dir, pid);
  if (ProcessRunning(pid) && base::Contains(cmdline(pid), dir.string() + "/")) {
    return Errorf("dockerd (pid {}) did not stop", pid);
  }
  return removeEngineDir(dir);
}

Result<void> wipeEngine(const fs::path& dir, pid_t pid) {
  if (!isEngineDir(dir)) return Errorf("{} is not a test Docker Engine's folder", dir);
  stopDockerd(dir, pid);
  if (ProcessRunning(pid) && base::Contains(cmdline(pid), dir.string() + "/")) {
    return Errorf("dockerd (pid {}) did not stop", pid);
  }
  auto released = releaseEngineDir(dir);
  if (!released) return released;
  for (const char* kept : {"root", "exec"}) {
    std::error_code ec;
    fs::remove_all(dir / kept, ec);
    if (ec) return Errorf("removing {}: {}", dir / kept, ec.message());
  }
  return Ok();
}

}  // namespace zarnu::testutil::docker_internal
