// The downtime of an upgrade on a real Docker Engine, for one or more builds of zarnu side by
// side: for each scenario and each build in turn, installs release 1.4.0 of the test app with the
// real sqld, fills the app's database to a given size, and runs that build's `zarnu update 1.5.0`
// against the engine through a proxy on its socket that notes every request of the tool and when
// the engine answered it. Reported per run:
//   - the downtime window: the longest stretch in which the app's port gave no 200 (probed every
//     20 ms);
//   - the engine's own create and start time inside the window (its requests' time to answer),
//     and the tool's own share: the window less that;
//   - sqld: from the engine's health event "healthy" after its start to the tool's next request
//     other than a look at sqld (an inspection, or a run of its health test): negative when the
//     tool, running the test itself, moved on before the engine's first check;
//   - readiness: from the app's first 200 (or the start of the tool's readiness wait, when the app
//     answered before) to the tool's next step (a request to the engine or the run's record).
// Run through bench/upgrade.sh, which builds the commit before this work beside this tree.
//
//   zarnu_upgrade_bench NAME=PATH-TO-ZARNU [NAME=PATH-TO-ZARNU ...]
//
// ZARNU_BENCH_ROUNDS (default 1) repeats every scenario and build that many times, in turn;
// ZARNU_BENCH_SCENARIOS ("0,2") runs only those scenarios, by their numbers from 0; with
// ZARNU_BENCH_TRACE set, each run lists on standard error the tool's requests around its
// window (seconds from the window's start, seconds to the answer, method and path).
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bench/builds.h"
#include "internal/base/text.h"
#include "internal/http/http.h"
#include "internal/testutil/binary_fixture.h"
#include "internal/testutil/docker_fixture.h"
#include "internal/testutil/http_fixture.h"
#include "internal/testutil/registry_fixture.h"
#include "internal/testutil/testutil.h"
#include "internal/updater/backend.h"
#include "internal/updater/images.h"
#include "internal/updater/updater_testing.h"

namespace {

using namespace zarnu;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Wall-clock seconds, the clock of the engine's events.
double now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A Unix socket proxy in front of the engine's that notes each request (method, path, when it
// was sent) and when its answer began. The tool sends one request at a time per connection.
class EngineProxy {
 public:
  struct Call {
    double sent = 0, answered = 0;
    std::string method, path;
  };

  EngineProxy(fs::path engine, fs::path socket) : engine_(std::move(engine)), path_(socket) {
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    ::unlink(path_.c_str());
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_, 64) != 0) {
      std::perror("proxy");
    }
    if (::pipe2(stop_, O_CLOEXEC) != 0) std::perror("proxy");
    accept_ = std::thread([this] { acceptLoop(); });
  }
  ~EngineProxy() {
    (void)!::write(stop_[1], "x", 1);
    accept_.join();
    for (auto& t : conns_) t.join();
    ::close(listen_);
    ::close(stop_[0]);
    ::close(stop_[1]);
    ::unlink(path_.c_str());
  }
  std::string Host() const { return "unix://" + path_.string(); }
  std::vector<Call> Calls() {
    std::lock_guard l(mu_);
    return calls_;
  }

 private:
  static int dial(const fs::path& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  void acceptLoop() {
    for (;;) {
      pollfd p[2] = {{listen_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      if (p[1].revents) return;
      int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      conns_.emplace_back([this, c] { pump(c); });
    }
  }
  // Requests begin with their request line; bodies are JSON, which holds no " HTTP/1.1\r\n".
  void noteRequests(const char* data, size_t n, std::vector<size_t>& pending) {
    std::string_view s(data, n);
    for (size_t at = s.find(" HTTP/1.1\r\n"); at != std::string_view::npos;
         at = s.find(" HTTP/1.1\r\n", at + 1)) {
      size_t start = s.rfind('\n', at);
      start = start == std::string_view::npos ? 0 : start + 1;
      std::string_view line = s.substr(start, at - start);
      size_t blank = line.find(' ');
      if (blank == std::string_view::npos) continue;
      std::lock_guard l(mu_);
      calls_.push_back(
          {now(), 0, std::string(line.substr(0, blank)), std::string(line.substr(blank + 1))});
      pending.push_back(calls_.size() - 1);
    }
  }
  void pump(int client) {
    int engine = dial(engine_);
    std::vector<size_t> pending;
    char buf[65536];
    while (engine >= 0) {
      pollfd p[3] = {{client, POLLIN, 0}, {engine, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(p, 3, -1) < 0) continue;
      if (p[2].revents) break;
      if (p[0].revents) {
        ssize_t n = ::read(client, buf, sizeof buf);
        if (n <= 0) break;
        noteRequests(buf, static_cast<size_t>(n), pending);
        if (::send(engine, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
      }
      if (p[1].revents) {
        ssize_t n = ::read(engine, buf, sizeof buf);
        if (n <= 0) break;
        if (!pending.empty()) {
          std::lock_guard l(mu_);
          calls_[pending.front()].answered = now();
          pending.erase(pending.begin());
        }
        if (::send(client, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
      }
    }
    ::close(client);
    if (engine >= 0) ::close(engine);
  }

  fs::path engine_, path_;
  int listen_ = -1;
  int stop_[2] = {-1, -1};
  std::thread accept_;
  std::vector<std::thread> conns_;
  std::mutex mu_;
  std::vector<Call> calls_;
};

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
  // The longest stretch without a 200: from the last 200 before it to the first after it.
  std::pair<double, double> Window() const {
    std::pair<double, double> best{0, 0};
    double lastOK = -1;
    for (const auto& [t, ok] : probes_) {
      if (!ok) continue;
      if (lastOK >= 0 && t - lastOK > best.second - best.first) best = {lastOK, t};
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
      probes_.push_back({t, resp && resp->status == 200});
      std::this_thread::sleep_until(next);
    }
  }
  std::string url_;
  std::atomic<bool> stop_{false};
  std::vector<std::pair<double, bool>> probes_;
  std::thread thread_;
};

// Watches the run's record in zarnu.json: the time of each change and its step and state.
class RecordWatch {
 public:
  struct Change {
    double at;
    std::string step, state;
  };
  explicit RecordWatch(fs::path file) : file_(std::move(file)) {
    thread_ = std::thread([this] { run(); });
  }
  ~RecordWatch() { Stop(); }
  void Stop() {
    if (thread_.joinable()) {
      stop_ = true;
      thread_.join();
    }
  }
  const std::vector<Change>& Changes() const { return changes_; }

 private:
  void run() {
    timespec seen{};
    while (!stop_) {
      struct stat sb {};
      if (::stat(file_.c_str(), &sb) == 0 &&
          (sb.st_mtim.tv_sec != seen.tv_sec || sb.st_mtim.tv_nsec != seen.tv_nsec)) {
        const double t = now();
        seen = sb.st_mtim;
        auto text = testutil::ReadTestFile(file_);
        auto j = nlohmann::json::parse(text, nullptr, false);
        if (j.is_object() && j.contains("updater") && j["updater"].is_object()) {
          const auto& last = j["updater"]["last"];
          if (last.is_object() && last.value("step", nlohmann::json()).is_string() &&
              last.value("state", nlohmann::json()).is_string()) {
            changes_.push_back({t, last["step"], last["state"]});
          }
        }
      }
      std::this_thread::sleep_for(2ms);
    }
  }
  fs::path file_;
  std::atomic<bool> stop_{false};
  std::vector<Change> changes_;
  std::thread thread_;
};

struct Scenario {
  const char* name;
  int megabytes;  // of rows written
  bool snapshot;
};

struct Figures {
  double window = 0, engine = 0, own = 0, run = 0;
  std::optional<double> health, ready;
};

bool isCreateOrStart(const EngineProxy::Call& c) {
  static const std::regex re(R"(^(/v[0-9.]+)?/containers/(create(\?.*)?|[^/]+/start(\?.*)?)$)");
  return c.method == "POST" && std::regex_match(c.path, re);
}

bool looksAtSqld(const EngineProxy::Call& c) {
  return c.path.find("/containers/zarnu-sqld/json") != std::string::npos ||
         c.path.find("/containers/zarnu-sqld/exec") != std::string::npos ||
         c.path.find("/exec/") != std::string::npos;
}

// The engine's health events of sqld between from and to, as wall-clock seconds.
std::vector<double> healthyEvents(const testutil::DockerEngine& engine, double from, double to) {
  auto out = testutil::RunDocker(
      engine, {"events", "--since", fmt::format("{:.3f}", from), "--until",
               fmt::format("{:.3f}", to), "--filter", "container=zarnu-sqld", "--filter",
               "event=health_status", "--format", "{{.TimeNano}} {{.Action}}"});
  std::vector<double> times;
  if (!out) return times;
  for (const auto& line : base::Split(*out, "\n")) {
    if (line.find("healthy") == std::string::npos || line.find("unhealthy") != std::string::npos) {
      continue;
    }
    times.push_back(std::atof(line.c_str()) / 1e9);
  }
  return times;
}

Result<Figures> runOnce(const testutil::DockerEngine& engine, const std::string& binary,
                        const std::string& repository, const std::string& site, const Scenario& s) {
  const Context ctx = Context::Background();
  if (auto r = testutil::ResetDocker(engine); !r)
    return Errorf("resetting the engine: {}", r.error());
  testutil::TempDir dir;
  auto seeded = updater::SeedTestInstall(ctx, dir.path());
  if (!seeded) return Errorf("seeding the install: {}", seeded.error());
  const state::State st = seeded->State;

  auto e = stack::Connect();
  if (!e) return Errorf("connecting: {}", e.error());
  auto stk = stack::New(*e, dir.path(), [](std::string_view) {});
  auto backend = std::make_shared<updater::StackBackend>();
  backend->Stack = stk;
  if (auto r = updater::StartTestInstall(ctx, *backend, st, seeded->Token); !r) {
    return Errorf("installing 1.4.0: {}", r.error());
  }
  auto db = updater::AppDatabase(ctx, *stk, seeded->Token);
  if (!db) return Errorf("opening the database: {}", db.error());
  if (auto r = db->Query(ctx, "CREATE TABLE blobs (data BLOB)"); !r) {
    return Errorf("filling: {}", r.error());
  }
  for (int done = 0; done < s.megabytes; done += 10) {
    int n = std::min(10, s.megabytes - done);
    auto r = db->Query(ctx, fmt::format("WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
                                        "FROM s WHERE i < {}) INSERT INTO blobs SELECT "
                                        "randomblob(1048576) FROM s",
                                        n));
    if (!r) return Errorf("filling: {}", r.error());
  }

  EngineProxy proxy(engine.Socket(), dir / "engine-proxy.sock");
  std::vector<std::string> env;
  for (const auto& kv : engine.Env()) {
    if (!kv.starts_with("DOCKER_HOST=")) env.push_back(kv);
  }
  env.push_back("DOCKER_HOST=" + proxy.Host());
  env.push_back("ZARNU_IMAGE_REPOSITORY=" + repository);
  env.push_back("ZARNU_RELEASE_BASE_URL=" + site);
  env.push_back("ZARNU_UPDATER_READY_TIMEOUT=60s");
  std::vector<std::string> args = {"update"};
  if (!s.snapshot) args.push_back("--no-backup");
  args.push_back("1.5.0");

  Prober prober(backend->readyURL(st));
  RecordWatch record(dir / "zarnu.json");
  std::this_thread::sleep_for(500ms);
  const double start = now();
  auto run = testutil::RunZarnu({.args = args,
                                 .env = env,
                                 .installDir = dir.path(),
                                 .program = fs::path(binary),
                                 .timeout = std::chrono::seconds(600)});
  const double end = now();
  std::this_thread::sleep_for(1s);
  prober.Stop();
  record.Stop();
  if (run.exitStatus != 0) {
    return Errorf("zarnu update exited with {}: {}{}", run.exitStatus, run.out, run.err);
  }

  Figures f;
  f.run = end - start;
  auto [from, to] = prober.Window();
  f.window = to - from;
  const auto calls = proxy.Calls();
  for (const auto& c : calls) {
    if (!isCreateOrStart(c) || c.answered == 0) continue;
    f.engine += std::max(0.0, std::min(c.answered, to) - std::max(c.sent, from));
  }
  f.own = f.window - f.engine;
  if (std::getenv("ZARNU_BENCH_TRACE") != nullptr) {
    // Every request of the tool in the window, from its start: when sent, how long to answer.
    for (const auto& c : calls) {
      if (c.sent < from - 1 || c.sent > to + 1) continue;
      std::fprintf(stderr, "%8.3f %7.3f %s %s\n", c.sent - from,
                   c.answered > 0 ? c.answered - c.sent : -1.0, c.method.c_str(), c.path.c_str());
    }
    std::fprintf(stderr, "%8.3f window ends\n", to - from);
  }

  // sqld: the first "healthy" after each start of it, to the tool's next request elsewhere.
  const auto events = healthyEvents(engine, start, end + 1);
  for (const auto& c : calls) {
    if (c.method != "POST" || c.path.find("/containers/zarnu-sqld/start") == std::string::npos) {
      continue;
    }
    auto h = std::find_if(events.begin(), events.end(), [&](double t) { return t >= c.sent; });
    if (h == events.end() || c.answered == 0) continue;
    for (const auto& next : calls) {
      if (next.sent >= c.answered && !looksAtSqld(next)) {
        const double late = next.sent - *h;
        f.health = f.health ? std::max(*f.health, late) : late;
        break;
      }
    }
  }

  // Readiness: the upgrade's wait begins with the step READY in the record.
  std::optional<double> waitBegan;
  for (const auto& c : record.Changes()) {
    if (c.step == "UPGRADE_STEP_READY") {
      waitBegan = c.at;
      break;
    }
  }
  if (waitBegan) {
    const double ready = std::max(*waitBegan, to);
    std::optional<double> next;
    for (const auto& c : calls) {
      if (c.sent >= ready) {
        next = c.sent;
        break;
      }
    }
    for (const auto& c : record.Changes()) {
      if (c.at >= ready && c.state != "UPGRADE_STATE_RUNNING") {
        next = next ? std::min(*next, c.at) : c.at;
        break;
      }
    }
    if (next) f.ready = *next - ready;
  }
  return f;
}

std::string opt(const std::optional<double>& v) {
  return v ? fmt::format("{:.3f}", *v) : std::string("-");
}

}  // namespace

int main(int argc, char** argv) {
  const auto builds = bench::Builds(argc, argv);
  if (!builds) return 2;
  const int rounds = bench::Rounds(1);

  auto engine = testutil::Docker();
  if (!engine) return bench::Fail("starting the engine", engine.error());
  ::setenv("DOCKER_HOST", engine->host.c_str(), 1);
  auto registry = testutil::RegistryServer::Start();
  if (!registry) return bench::Fail("starting the registry", registry.error());
  const std::string repository = updater::TestRepository(**registry);
  ::setenv("ZARNU_IMAGE_REPOSITORY", repository.c_str(), 1);
  for (const char* v : {"1.4.0", "1.5.0"}) {
    if (auto r = updater::PushRelease(*engine, **registry, {.Version = v}); !r) {
      return bench::Fail("pushing the releases", r.error());
    }
  }
  testutil::HTTPFixture site;
  site.Handle("GET", "/v1.5.0/zarnu.json", [](const auto&) {
    return testutil::HTTPFixture::Response::JSON(200, R"({"version":"1.5.0","minCli":"0.1.0"})");
  });

  const Scenario scenarios[] = {
      {"with a snapshot", 4, true},
      {"with a snapshot", 185, true},
      {"without a snapshot", 4, false},
  };
  // Sums of the tool's own share per build, for the ratio.
  std::map<std::string, double> own;
  std::printf("%-20s %-6s %6s %8s %8s %8s %8s %8s %8s\n", "scenario", "build", "MB", "window",
              "engine", "own", "health", "ready", "run");
  const char* only = std::getenv("ZARNU_BENCH_SCENARIOS");
  for (size_t i = 0; i < std::size(scenarios); ++i) {
    const Scenario& s = scenarios[i];
    if (only != nullptr) {
      auto wanted = base::Split(only, ",");
      if (std::find(wanted.begin(), wanted.end(), std::to_string(i)) == wanted.end()) continue;
    }
    for (int round = 0; round < rounds; ++round) {
      for (const auto& [name, binary] : *builds) {
        auto f = runOnce(*engine, binary, repository, site.URL(), s);
        if (!f) return bench::Fail(name + ", " + s.name, f.error());
        own[name] += f->own;
        std::printf("%-20s %-6s %6d %8.2f %8.2f %8.2f %8s %8s %8.2f\n", s.name, name.c_str(),
                    s.megabytes, f->window, f->engine, f->own, opt(f->health).c_str(),
                    opt(f->ready).c_str(), f->run);
        std::fflush(stdout);
      }
    }
  }
  std::printf("\nthe tool's own share of the window, summed over every run:\n");
  for (const auto& [name, _] : *builds) std::printf("  %-6s %8.2f s\n", name.c_str(), own[name]);
  if (builds->size() >= 2 && own[(*builds)[1].first] > 0) {
    std::printf("  ratio %s / %s: %.2f\n", (*builds)[0].first.c_str(), (*builds)[1].first.c_str(),
                own[(*builds)[0].first] / own[(*builds)[1].first]);
  }
  return 0;
}
