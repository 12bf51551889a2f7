// The pool of test Docker Engines (see docker_fixture.h): engines started side by side, each on
// overlay2 or, where that does not work, vfs, with the images packed once and the pinned
// references, recorded in state files before anything can fail, watched by a reaper that stops
// them when the test run ends, and stopped again. Part of the fixture program.
#include <poll.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string_view>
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

// Starts the engine in the folder of s on its storage driver, on the address pool of slot:
// imports the prepared images, runs a container of the busybox image to its end (a driver that
// starts may yet fail to run one) and makes the pinned references resolve to the images. record is
// called with each new daemon pid, so that the caller knows what to stop should this process be
// killed. On failure the daemon may still run.
Result<void> startOn(EngineState& s, const Slot& slot, const PreparedImages& images,
                     const std::function<void(const EngineState&)>& record) {
  auto pid = startDockerd(s.dir, slot, s.driver, s.run);
  if (!pid) return pid.error();
  s.pid = *pid;
  record(s);
  DockerEngine engine{s.host, s.dir, s.driver};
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
  if (buildError) return *buildError;
  if (!ids.count(kBusyboxImage)) return Errorf("the table has no image {}", kBusyboxImage);
  if (auto ran = RunDocker(engine, {"run", "--rm", kBusyboxImage, "true"}); !ran) {
    return Errorf("running a container of {}: {}", kBusyboxImage, ran.error());
  }

  std::vector<ImageAlias> aliases;
  for (const auto& a : images.table.aliases) {
    if (ids.count(a.image)) aliases.push_back(a);
  }
  if (aliases.empty()) return Ok();
  // The image store is read when the daemon starts; it is changed only while it is stopped.
  stopDockerd(s.dir, s.pid);
  if (ProcessRunning(s.pid)) return Error("dockerd did not stop to take the pinned references");
  auto added = addReferences(s.dir, s.driver, aliases, ids);
  if (!added) return added.error();
  auto again = startDockerd(s.dir, slot, s.driver, s.run);
  if (!again) return again.error();
  s.pid = *again;
  record(s);
  for (const auto& a : aliases) {
    auto id = RunDocker(engine, {"image", "inspect", "--format", "{{.Id}}", a.reference});
    if (!id) return Errorf("the pinned reference does not resolve: {}", id.error());
    if (std::string(base::TrimSpace(*id)) != ids[a.image]) {
      return Errorf("{} resolves to {}, not to {}", a.reference, base::TrimSpace(*id), a.image);
    }
  }
  return Ok();
}

// The gist of why an engine did not start: the daemon's own last word when it ended ("failed to
// start daemon: error initializing graphdriver: …"), else the first line of the error.
std::string gist(const Error& e) {
  const std::string m = e.message();
  auto at = m.rfind("failed to start daemon: ");
  std::string_view rest = std::string_view(m).substr(at == std::string::npos ? 0 : at);
  return std::string(rest.substr(0, rest.find('\n')));
}

// Starts the engine on the storage driver to try first (preferredDriver) and, where that does not
// work, on kFallbackDriver in the same folder wiped clean, recording in s.fallback why. On failure
// the engine is stopped and its folder removed.
Result<void> startEngine(EngineState& s, const Slot& slot, const PreparedImages& images,
                         const std::function<void(const EngineState&)>& record) {
  auto fail = [&](const Error& e) -> Result<void> {
    auto stopped = stopEngine(s.dir, s.pid);
    if (!stopped) return Errorf("{}; cleaning up: {}", e, stopped.error());
    return e;
  };
  const std::string first = preferredDriver();
  std::optional<Error> firstError;
  if (first != kFallbackDriver) {
    s.driver = first;
    auto r = startOn(s, slot, images, record);
    if (r) return Ok();
    firstError = r.error();
    s.fallback = fmt::format("{} did not work here: {}", first, gist(r.error()));
    auto wiped = wipeEngine(s.dir, s.pid);
    if (!wiped) {
      return fail(Errorf("on {}: {}; clearing it for {}: {}", first, r.error(), kFallbackDriver,
                         wiped.error()));
    }
  }
  s.driver = kFallbackDriver;
  auto r = startOn(s, slot, images, record);
  if (r) return Ok();
  if (firstError) {
    return fail(Errorf("on {}: {}; on {}: {}", first, *firstError, kFallbackDriver, r.error()));
  }
  return fail(r.error());
}

std::string selfProgram() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(ZARNU_DOCKER_FIXTURE_PROGRAM) : p.string();
}

// Starts the reaper that stops the engine of state once watched has ended.
Result<pid_t> startReaper(const fs::path& state, const EngineState& s, pid_t watched) {
  auto p =
      PeerProcess::Start({.argv = {selfProgram(), "reap", state.string(), std::to_string(watched)},
                          .log = s.dir / "reaper.log",
                          .new_session = true});
  if (!p) return p.error();
  return p->Release();
}

void stopReaper(const EngineState& s) {
  if (s.reaper > 0 && ProcessRunning(s.reaper) && base::Contains(cmdline(s.reaper), " reap ")) {
    StopProcess(s.reaper, 5s);
  }
}

}  // namespace

void waitForEnd(pid_t pid) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    ::close(fd);
    return;
  }
  while (ProcessRunning(pid)) std::this_thread::sleep_for(200ms);
}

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

Result<void> haltFromState(const fs::path& state) {
  auto s = readState(state);
  if (!s) return s.error();
  return haltDockerd(s->dir, s->pid);
}

Result<void> resumeFromState(const fs::path& state) {
  auto s = readState(state);
  if (!s) return s.error();
  if (ProcessRunning(s->pid) && base::Contains(cmdline(s->pid), s->dir.string() + "/")) {
    return Errorf("the test Docker Engine of {} still runs", state);
  }
  if (s->slot < 0) return Errorf("{} names no slot of the engine", state);
  if (s->driver.empty()) return Errorf("{} names no storage driver of the engine", state);
  // The same slot, so that the networks it kept keep their addresses apart from other engines'.
  auto slot = claimSlot(s->slot);
  if (!slot) return slot.error();
  auto pid = startDockerd(s->dir, *slot, s->driver, s->run);
  ::close(slot->fd);
  if (!pid) return pid.error();
  s->pid = *pid;
  return base::WriteFileAtomic(state, formatState(*s), 0644);
}

int poolSize() {
  if (const char* v = std::getenv("ZARNU_TEST_ENGINES"); v != nullptr && std::atoi(v) > 0) {
    return std::min(std::atoi(v), kSlots);
  }
  cpu_set_t cpus;
  int n = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 2;
  return std::max(2, n / 2);
}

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

Result<EngineState> startOne(std::optional<fs::path> state, pid_t watched,
                             const PreparedImages& images, const fs::path& run) {
  auto prepared = prepareEngine();
  if (!prepared) return prepared.error();
  EngineState s = *prepared;
  s.run = run;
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
    s.slot = slot->number;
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

}  // namespace zarnu::testutil::docker_internal
