// The downtime of an upgrade on a real Docker Engine: installs release 1.4.0 of the test app
// with the real sqld, fills the app's database to a given size, upgrades to 1.5.0 through the
// manager and the stack backend, and reports the longest stretch in which the app's port gave no
// 200 (probed every 50 ms) and sqld's time from its stop to healthy again (the snapshot copy
// included). Runs with a snapshot at about 10 MB and 500 MB of data, and once without one. Run
// through bench/upgrade.sh.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "internal/http/http.h"
#include "internal/testutil/docker_fixture.h"
#include "internal/testutil/registry_fixture.h"
#include "internal/testutil/testutil.h"
#include "internal/updater/backend.h"
#include "internal/updater/images.h"
#include "internal/updater/manager.h"
#include "internal/updater/updater_testing.h"

namespace {

using namespace zarnu;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

double secs(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

int fail(const std::string& step, const Error& err) {
  std::fprintf(stderr, "%s: %s\n", step.c_str(), err.message().c_str());
  return 1;
}

// The stack backend, timing the snapshot's stop of sqld until it is healthy again.
class TimedBackend : public updater::StackBackend {
 public:
  Steady::duration sqldDown{0};
  Result<void> SaveSnapshot(const Context& ctx, const state::State& st,
                            const std::string& name) override {
    auto start = Steady::now();
    auto r = StackBackend::SaveSnapshot(ctx, st, name);
    sqldDown = Steady::now() - start;
    return r;
  }
};

class Published : public updater::ReleaseSource {
 public:
  Result<std::optional<updater::Release>> Find(const Context&, std::string_view,
                                               std::string_view version) override {
    return std::optional<updater::Release>(updater::Release{std::string(version), "", ""});
  }
  Result<std::vector<updater::Release>> List(const Context&, std::string_view) override {
    return std::vector<updater::Release>{};
  }
};

// Probes the app every 50 ms and keeps the longest stretch without a 200.
class Prober {
 public:
  explicit Prober(std::string url) : url_(std::move(url)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Prober() { Stop(); }
  Steady::duration Stop() {
    if (thread_.joinable()) {
      stop_ = true;
      thread_.join();
    }
    return longest_;
  }

 private:
  void run() {
    http::Options o;
    o.timeout = 1s;
    auto client = http::Client::New(o);
    if (!client) return;
    Steady::time_point lastOK = Steady::now();
    while (!stop_) {
      auto t = Steady::now();
      http::Request req;
      req.url = url_;
      auto resp = client->Do(Context::Background(), std::move(req));
      auto now = Steady::now();
      if (resp && resp->status == 200) {
        longest_ = std::max(longest_, t - lastOK);
        lastOK = now;
      } else {
        longest_ = std::max(longest_, now - lastOK);
      }
      std::this_thread::sleep_until(t + 50ms);
    }
  }
  std::string url_;
  std::atomic<bool> stop_{false};
  Steady::duration longest_{0};
  std::thread thread_;
};

struct Scenario {
  const char* name;
  int megabytes;  // of rows written
  bool snapshot;
};

int runScenario(const testutil::DockerEngine& engine, const Scenario& s) {
  const Context ctx = Context::Background();
  if (auto r = testutil::ResetDocker(engine); !r) return fail("resetting the engine", r.error());
  testutil::TempDir dir;
  auto env = updater::NewTestEnv();
  if (!env) return fail("making the .env", env.error());
  testutil::WriteTestFile(dir / ".env", env->Env);
  state::State st = state::New();
  auto port = testutil::FreePort();
  if (!port) return fail("finding a port", port.error());
  st.AppPort = *port;
  st.App = {"1.4.0", updater::ReleaseImages("1.4.0")};
  st.Components.Sqld = state::Sqld{};
  st.Components.Worker = state::Worker{1};
  if (auto r = state::Create(ctx, dir.path(), st); !r) return fail("writing zarnu.json", r.error());

  auto e = stack::Connect();
  if (!e) return fail("connecting", e.error());
  auto stk = stack::New(*e, dir.path(), [](std::string_view) {});
  auto backend = std::make_shared<TimedBackend>();
  backend->Stack = stk;
  if (auto r = backend->Pull(ctx, st.App.Images); !r) return fail("pulling 1.4.0", r.error());
  if (auto r = stk->Apply(ctx, st, {}); !r) return fail("installing 1.4.0", r.error());
  if (auto r = backend->WaitReady(ctx, st); !r) return fail("waiting for 1.4.0", r.error());

  auto db = updater::AppDatabase(ctx, *stk, env->Token);
  if (!db) return fail("opening the database", db.error());
  if (auto r = db->Query(ctx, "CREATE TABLE blobs (data BLOB)"); !r)
    return fail("filling", r.error());
  for (int done = 0; done < s.megabytes; done += 10) {
    int n = std::min(10, s.megabytes - done);
    auto r =
        db->Query(ctx,
                  "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE "
                  "i < " +
                      std::to_string(n) + ") INSERT INTO blobs SELECT randomblob(1048576) FROM s");
    if (!r) return fail("filling", r.error());
  }

  // sqld keeps a write-ahead log beside the database: the volume holds about twice the rows.
  double volumeMB = 0;
  if (auto du = testutil::RunDocker(engine, {"exec", "zarnu-sqld", "du", "-sk", "/var/lib/sqld"})) {
    volumeMB = std::atof(du->c_str()) * 1024 / 1e6;
  }

  auto m = updater::NewManager(ctx, dir.path(), backend, std::make_shared<Published>());
  if (!m) return fail("making the manager", m.error());
  Prober prober(backend->readyURL(st));
  std::this_thread::sleep_for(500ms);
  auto start = Steady::now();
  auto r = (*m)->Upgrade(ctx, "1.5.0", "", {.NoBackup = !s.snapshot});
  if (!r) return fail("starting the upgrade", r.error());
  (*m)->Wait();
  auto took = Steady::now() - start;
  std::this_thread::sleep_for(1s);
  auto down = prober.Stop();
  auto last = (*m)->Last();
  if (!last || last->state() != updater::v1::UPGRADE_STATE_SUCCEEDED) {
    return fail("upgrading", Error(last ? last->error() : "no record"));
  }
  std::printf("%-26s %7.1f MB of sqld data %7.2f s down %7.2f s sqld stop→healthy %7.2f s run\n",
              s.name, volumeMB, secs(down), s.snapshot ? secs(backend->sqldDown) : 0.0, secs(took));
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main() {
  auto engine = testutil::Docker();
  if (!engine) return fail("starting the engine", engine.error());
  ::setenv("DOCKER_HOST", engine->host.c_str(), 1);
  auto registry = testutil::RegistryServer::Start();
  if (!registry) return fail("starting the registry", registry.error());
  ::setenv("ZARNU_IMAGE_REPOSITORY", updater::TestRepository(**registry).c_str(), 1);
  for (const char* v : {"1.4.0", "1.5.0"}) {
    if (auto r = updater::PushRelease(*engine, **registry, {.Version = v}); !r) {
      return fail("pushing the releases", r.error());
    }
  }
  const Scenario scenarios[] = {
      {"with a snapshot", 4, true},
      {"with a snapshot", 185, true},
      {"without a snapshot", 4, false},
  };
  for (const auto& s : scenarios) {
    if (int rc = runScenario(*engine, s); rc != 0) return rc;
  }
  return 0;
}
