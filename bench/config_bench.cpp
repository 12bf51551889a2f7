// The downtime of a `zarnu config set` that re-creates the app, on a real Docker Engine, for one
// or more builds of zarnu side by side: installs release 1.4.0 of the test app with the real sqld
// and one worker once, then runs each build's `zarnu config set ZARNU_BENCH_NOTE=<n>` in turn
// (each a new value, so that the app and the worker are re-created every time), probing the
// app's port every 20 ms. Reported per run: the downtime window (the longest stretch in which the
// port gave no 200) and the command's whole run. Run through bench/config.sh.
//
//   zarnu_config_bench NAME=PATH-TO-ZARNU [NAME=PATH-TO-ZARNU ...]
//
// ZARNU_BENCH_ROUNDS (default 5) repeats the builds that many times, in turn.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/builds.h"
#include "internal/base/text.h"
#include "internal/http/http.h"
#include "internal/testutil/binary_fixture.h"
#include "internal/testutil/docker_fixture.h"
#include "internal/testutil/registry_fixture.h"
#include "internal/testutil/testutil.h"
#include "internal/updater/backend.h"
#include "internal/updater/images.h"
#include "internal/updater/updater_testing.h"

namespace {

using namespace zarnu;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Probes the app every 20 ms, noting each probe's time and whether it got a 200.
class Prober {
 public:
  explicit Prober(std::string url) : url_(std::move(url)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Prober() { Stop(); }
  void Stop() {
    if (thread_.joinable()) {
      stop_ = true;
      thread_.join();
    }
  }
  // Whether the last probe got a 200.
  bool Answers() {
    std::lock_guard l(mu_);
    return !probes_.empty() && probes_.back().second;
  }
  // The longest stretch without a 200: from the last 200 before it to the first after it.
  double Window() {
    std::lock_guard l(mu_);
    double best = 0, lastOK = -1;
    for (const auto& [t, ok] : probes_) {
      if (!ok) continue;
      if (lastOK >= 0) best = std::max(best, t - lastOK);
      lastOK = t;
    }
    return best;
  }

 private:
  void run() {
    http::Options o;
    o.timeout = 1s;
    auto client = http::Client::New(o);
    if (!client) return;
    while (!stop_) {
      const auto next = std::chrono::steady_clock::now() + 20ms;
      const double t = now();
      http::Request req;
      req.url = url_;
      auto resp = client->Do(Context::Background(), std::move(req));
      std::lock_guard l(mu_);
      probes_.push_back({t, resp && resp->status == 200});
      std::this_thread::sleep_until(next);
    }
  }
  std::string url_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::pair<double, bool>> probes_;
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  const auto builds = bench::Builds(argc, argv);
  if (!builds) return 2;
  const int rounds = bench::Rounds(5);

  const Context ctx = Context::Background();
  auto engine = testutil::Docker();
  if (!engine) return bench::Fail("starting the engine", engine.error());
  ::setenv("DOCKER_HOST", engine->host.c_str(), 1);
  // The test kit's engine runs on overlay2 where the machine takes it (ZARNU_TEST_STORAGE_DRIVER
  // picks another).
  if (auto driver = testutil::RunDocker(*engine, {"info", "--format", "{{.Driver}}"})) {
    std::printf("storage driver: %s\n", std::string(base::TrimSpace(*driver)).c_str());
  }
  auto registry = testutil::RegistryServer::Start();
  if (!registry) return bench::Fail("starting the registry", registry.error());
  const std::string repository = updater::TestRepository(**registry);
  ::setenv("ZARNU_IMAGE_REPOSITORY", repository.c_str(), 1);
  if (auto r = updater::PushRelease(*engine, **registry, {.Version = "1.4.0"}); !r) {
    return bench::Fail("pushing the release", r.error());
  }
  if (auto r = testutil::ResetDocker(*engine); !r)
    return bench::Fail("resetting the engine", r.error());
  testutil::TempDir dir;
  auto seeded = updater::SeedTestInstall(ctx, dir.path());
  if (!seeded) return bench::Fail("seeding the install", seeded.error());
  auto e = stack::Connect();
  if (!e) return bench::Fail("connecting", e.error());
  auto stk = stack::New(*e, dir.path(), [](std::string_view) {});
  auto backend = std::make_shared<updater::StackBackend>();
  backend->Stack = stk;
  if (auto r = updater::StartTestInstall(ctx, *backend, seeded->State, seeded->Token); !r) {
    return bench::Fail("installing 1.4.0", r.error());
  }
  std::vector<std::string> env = engine->Env();
  env.push_back("ZARNU_IMAGE_REPOSITORY=" + repository);

  std::map<std::string, std::vector<double>> windows;
  std::printf("%-6s %6s %8s %8s\n", "build", "round", "window", "run");
  int note = 0;
  for (int round = 0; round < rounds; ++round) {
    for (const auto& [name, binary] : *builds) {
      Prober prober(backend->readyURL(seeded->State));
      std::this_thread::sleep_for(500ms);
      const double start = now();
      auto run = testutil::RunZarnu(
          {.args = {"config", "set", "ZARNU_BENCH_NOTE=" + std::to_string(++note)},
           .env = env,
           .installDir = dir.path(),
           .program = fs::path(binary),
           .timeout = std::chrono::seconds(600)});
      const double took = now() - start;
      // Until the app answers again, at most a minute.
      for (int i = 0; i < 600 && !prober.Answers(); ++i) std::this_thread::sleep_for(100ms);
      std::this_thread::sleep_for(1s);
      prober.Stop();
      if (run.exitStatus != 0) {
        return bench::Fail(name, Errorf("zarnu config set exited with {}: {}{}", run.exitStatus,
                                        run.out, run.err));
      }
      windows[name].push_back(prober.Window());
      std::printf("%-6s %6d %8.2f %8.2f\n", name.c_str(), round + 1, prober.Window(), took);
      std::fflush(stdout);
    }
  }
  std::printf("\nthe downtime window per build (median, min, max):\n");
  for (auto& [name, w] : windows) {
    std::sort(w.begin(), w.end());
    std::printf("  %-6s %8.2f %8.2f %8.2f s\n", name.c_str(), w[w.size() / 2], w.front(), w.back());
  }
  return 0;
}
