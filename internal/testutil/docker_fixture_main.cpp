// The fixture program zarnu_docker_engines, which starts and stops the test Docker Engines (see
// docker_fixture.h):
//   start STATE [--watch-parent]   start the pool of engines and write its state files
//   start --private --watch PID [--run DIR]
//                                  start an engine that goes away when PID ends; prints its
//                                  state file as "ZARNU_DOCKER_STATE=<path>"; with --run, its
//                                  daemon and containers see DIR as /run
//   stop STATE                     stop the engines of the state file and remove their folders
//   halt STATE                     stop the daemon of a private engine as a shutdown does, its
//                                  containers and folder kept
//   resume STATE                   start it again on the same folder
//   reap STATE PID                 (internal) stop the engine once PID has ended
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/text.h"
#include "internal/testutil/docker_internal.h"
#include "internal/testutil/testutil.h"

using namespace zarnu;
using namespace zarnu::testutil::docker_internal;
using base::Error;
using base::Result;
using testutil::InCI;

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto usage = [] {
    std::fprintf(stderr,
                 "usage: zarnu_docker_engines start STATE [--watch-parent]\n"
                 "       zarnu_docker_engines start --private --watch PID [--run DIR]\n"
                 "       zarnu_docker_engines stop|halt|resume STATE\n");
    return 2;
  };
  if (args.empty()) return usage();
  ::signal(SIGPIPE, SIG_IGN);
  auto began = std::chrono::steady_clock::now();

  bool shared =
      args[0] == "start" && (args.size() == 2 || (args.size() == 3 && args[2] == "--watch-parent"));
  bool priv = args[0] == "start" &&
              (args.size() == 4 || (args.size() == 6 && args[4] == "--run")) &&
              args[1] == "--private" && args[2] == "--watch";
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
      auto s = startOne(std::nullopt, watched, images,
                        args.size() == 6 ? fs::path(args[5]) : fs::path());
      if (!s) return failed(s.error());
      if (!s->fallback.empty()) {
        std::fprintf(stderr, "note: the test Docker Engine runs on %s: %s\n", s->driver.c_str(),
                     s->fallback.c_str());
      }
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
    std::vector<EngineState> engines;
    for (auto& f : starts) {
      auto s = f.get();
      if (!s && !firstError) firstError = s.error();
      if (s) engines.push_back(*s);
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
    std::string hosts, drivers;
    size_t fell = 0;
    for (const auto& e : engines) {
      hosts += " " + e.host;
      if (!base::Contains(drivers, e.driver)) drivers += (drivers.empty() ? "" : ", ") + e.driver;
      if (!e.fallback.empty()) ++fell;
    }
    std::fprintf(stderr, "%d test Docker Engines on %s ready in %s:%s\n", n, drivers.c_str(),
                 base::FormatDuration(took).c_str(), hosts.c_str());
    // Said once for the pool: the engines' start tells why when they fall back.
    for (const auto& e : engines) {
      if (e.fallback.empty()) continue;
      if (fell == engines.size()) {
        std::fprintf(stderr, "note: the test Docker Engines run on %s: %s\n", e.driver.c_str(),
                     e.fallback.c_str());
        break;
      }
      std::fprintf(stderr, "note: the test Docker Engine at %s runs on %s: %s\n", e.host.c_str(),
                   e.driver.c_str(), e.fallback.c_str());
    }
    return 0;
  }

  if (args[0] == "stop" && args.size() == 2) {
    // A pool's state names its members; any other is the state of one engine (a private one).
    auto data = base::ReadFile(args[1]);
    const bool pool = !data || data->rfind("POOL=", 0) == 0;
    auto r = pool ? stopPool(args[1]) : stopFromState(args[1], false);
    if (!r) {
      std::fprintf(stderr, "stopping the test Docker Engine: %s\n", r.error().message().c_str());
      return 1;
    }
    return 0;
  }

  if ((args[0] == "halt" || args[0] == "resume") && args.size() == 2) {
    bool halt = args[0] == "halt";
    auto r = halt ? haltFromState(args[1]) : resumeFromState(args[1]);
    if (!r) {
      std::fprintf(stderr, "%s the test Docker Engine: %s\n", halt ? "halting" : "resuming",
                   r.error().message().c_str());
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
