// Dump and load rates against the real libSQL server, beside SQLite's own copies of the same
// file: starts sqld on loopback, fills a database of about 130 MB (mail-like rows and
// attachments), dumps it to a local file, loads that file into a new database and copies the
// file with `sqlite3 .backup` and `sqlite3 .dump | sqlite3`. Then a table of incompressible
// blobs (ZARNU_BENCH_BLOB_MB, 256 MB unless set) is dumped three ways in the same run: with the
// previous reader (the JSON tree, one page after the other), with the in-place reader alone,
// and with the in-place reader and the next page fetched during the insert; and loaded back,
// with the tool's CPU as a share of the wall time and its minor page faults per GB.
// Run through bench/dbcopy.sh.
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "bench/bench_fill.h"
#include "internal/base/process.h"
#include "internal/dbcopy/dbcopy.h"
#include "internal/hrana/hrana.h"
#include "internal/testutil/sqld_fixture.h"

namespace {

using namespace zarnu;
using bench::fail;
using bench::fileSize;
using bench::seconds;

void report(const char* what, double secs, int64_t rows, int64_t bytes) {
  std::printf("%-28s %8.2f s %12.0f rows/s %9.1f MB/s\n", what, secs,
              static_cast<double>(rows) / secs, static_cast<double>(bytes) / 1e6 / secs);
}

// What one step cost the tool itself: wall time, CPU time (user and system) and minor faults.
struct cost {
  double wall = 0, cpu = 0;
  int64_t faults = 0;
};

cost measure(const std::function<void()>& step) {
  auto usage = [] {
    struct rusage u;
    ::getrusage(RUSAGE_SELF, &u);
    return u;
  };
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  struct rusage before = usage();
  auto t0 = std::chrono::steady_clock::now();
  step();
  cost c;
  c.wall = seconds(t0);
  struct rusage after = usage();
  c.cpu =
      secs(after.ru_utime) - secs(before.ru_utime) + secs(after.ru_stime) - secs(before.ru_stime);
  c.faults = after.ru_minflt - before.ru_minflt;
  return c;
}

void reportCost(const char* what, const cost& c, int64_t bytes) {
  const double gb = static_cast<double>(bytes) / 1e9;
  std::printf(
      "%-40s %7.2f s %8.1f MB/s   tool CPU %6.2f s (%3.0f %% of wall)  %9.0f minor faults/GB\n",
      what, c.wall, static_cast<double>(bytes) / 1e6 / c.wall, c.cpu, 100 * c.cpu / c.wall,
      static_cast<double>(c.faults) / gb);
}

// A table of mb megabytes of random blobs of 30,000 bytes each, made on the server.
Result<void> fillBlobs(const Context& ctx, const hrana::Client& db, int64_t mb) {
  auto r = db.Query(ctx, "CREATE TABLE blobs (id INTEGER PRIMARY KEY, data BLOB NOT NULL)");
  if (!r) return r.error();
  const int64_t rows = mb * 1'000'000 / 30000;
  for (int64_t from = 1; from <= rows; from += 100) {
    auto ins =
        db.Query(ctx, bench::series(from, std::min(rows, from + 99)) +
                          "INSERT INTO blobs (id, data) SELECT value, randomblob(30000) FROM s");
    if (!ins) return ins.error();
  }
  return Ok();
}

// The measured runs of each way of dumping.
constexpr int kRounds = 3;

// One dump or load ("dump" or "load") in a process of its own, so that no step inherits the
// heap that an earlier one grew: the child prints its cost, which comes back here.
Result<cost> inChild(const Context& ctx, const std::string& step, const std::string& url,
                     const std::string& host, const std::filesystem::path& file,
                     std::vector<std::string> env) {
  auto out = base::Run(ctx, {{"/proc/self/exe", "step", step, url, host, file.string()},
                             std::move(env),
                             "",
                             "",
                             base::StderrTo::Parent});
  if (!out) return out.error();
  cost c;
  long long faults = 0;
  if (std::sscanf(out->c_str(), "%lf %lf %lld", &c.wall, &c.cpu, &faults) != 3) {
    return Errorf("the {} step printed {}", step, *out);
  }
  c.faults = faults;
  return c;
}

// The child's side of inChild.
int step(const std::string& what, const std::string& url, const std::string& host,
         const std::filesystem::path& file) {
  auto ctx = Context::Background();
  auto client = hrana::New(url, "");
  if (!client) return fail("client", client.error());
  hrana::Client db = client->WithHost(host);
  Result<dbcopy::Counts> done = Errorf("no step {}", what);
  cost c = measure(
      [&] { done = what == "dump" ? dbcopy::Dump(ctx, db, file) : dbcopy::Load(ctx, file, db); });
  if (!done) return fail(what, done.error());
  std::printf("%f %f %lld\n", c.wall, c.cpu, static_cast<long long>(c.faults));
  return 0;
}

// The dump of a table of blobs by each reader, and its load, all in this run.
int blobs(const Context& ctx, testutil::SqldServer& server, const hrana::Client& client,
          const std::filesystem::path& dir) {
  const char* v = std::getenv("ZARNU_BENCH_BLOB_MB");
  const int64_t mb = v != nullptr ? std::atoll(v) : 256;
  auto srcHost = server.NewDatabase();
  if (!srcHost) return fail("creating the blob source", srcHost.error());
  hrana::Client source = client.WithHost(*srcHost);
  std::printf("\nfilling a table of %lld MB of random blobs…\n", static_cast<long long>(mb));
  if (auto r = fillBlobs(ctx, source, mb); !r) return fail("filling the blobs", r.error());

  struct way {
    const char* name;
    std::vector<std::string> env;
  } ways[] = {
      {"dump, previous reader (tree, serial)",
       {"ZARNU_HRANA_DECODER=tree", "ZARNU_DUMP_READAHEAD=0"}},
      {"dump, in-place reader, serial", {"ZARNU_DUMP_READAHEAD=0"}},
      {"dump, in-place reader, read-ahead", {}},
  };
  const auto file = dir / "blobs.sqlite";
  int64_t bytes = 0;
  // A first dump, not counted, brings the fresh table into the server's memory; then every way
  // runs in rounds, the ways taking turns, and the fastest run of each counts.
  std::vector<cost> costs(std::size(ways));
  for (int round = 0; round <= kRounds; ++round) {
    for (size_t i = 0; i < std::size(ways); ++i) {
      if (round == 0 && i > 0) break;
      std::filesystem::remove(file);
      auto c = inChild(ctx, "dump", server.URL(), *srcHost, file, ways[i].env);
      if (!c) return fail(ways[i].name, c.error());
      if (round > 0 && (costs[i].wall == 0 || c->wall < costs[i].wall)) costs[i] = *c;
      bytes = fileSize(file);
    }
  }
  std::printf("a local file of %.1f MB\n\n", static_cast<double>(bytes) / 1e6);
  for (size_t i = 0; i < costs.size(); ++i) reportCost(ways[i].name, costs[i], bytes);
  std::printf("%-40s %7.2f×\n", "in-place and read-ahead against previous",
              costs[0].wall / costs[2].wall);

  auto dstHost = server.NewDatabase();
  if (!dstHost) return fail("creating the blob target", dstHost.error());
  auto c = inChild(ctx, "load", server.URL(), *dstHost, file, {});
  if (!c) return fail("load of the blobs", c.error());
  reportCost("load into sqld", *c, bytes);
  const bool met =
      c->cpu <= 0.15 * c->wall && static_cast<double>(c->faults) / (bytes / 1e9) < 10000;
  std::printf("%-40s %s (tool CPU at most 15 %% of wall, under 10,000 minor faults/GB)\n", "goal",
              met ? "met" : "missed");
  std::filesystem::remove(file);
  return 0;
}

Result<void> fill(const Context& ctx, const hrana::Client& db) {
  if (auto r = bench::fillMail(ctx, db, 300000, 120, 1000); !r) return r;
  auto idx = db.Query(ctx, "CREATE INDEX messages_mailbox ON messages (mailbox, received)");
  if (!idx) return idx.error();
  return Ok();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string_view(argv[1]) == "step")
    return step(argv[2], argv[3], argv[4], argv[5]);
  auto bin = testutil::SqldBinary();
  if (bin.empty()) {
    std::fprintf(stderr, "sqld is missing: run scripts/peers.sh build/peers\n");
    return 1;
  }
  auto server = testutil::SqldServer::Start(bin);
  if (!server) return fail("starting sqld", server.error());
  auto ctx = Context::Background();
  auto srcHost = (*server)->NewDatabase();
  if (!srcHost) return fail("creating the source", srcHost.error());
  auto dstHost = (*server)->NewDatabase();
  if (!dstHost) return fail("creating the target", dstHost.error());
  auto client = hrana::New((*server)->URL(), "");
  if (!client) return fail("client", client.error());
  hrana::Client source = client->WithHost(*srcHost);
  hrana::Client target = client->WithHost(*dstHost);
  testutil::TempDir dir;
  if (const char* only = std::getenv("ZARNU_BENCH_BLOBS_ONLY"); only != nullptr && *only == '1') {
    return blobs(ctx, **server, *client, dir.path());
  }

  std::printf("filling the source database…\n");
  if (auto r = fill(ctx, source); !r) return fail("filling", r.error());
  auto size = dbcopy::Size(ctx, source);
  if (!size) return fail("size", size.error());
  std::printf("source: %.1f MB on sqld\n\n", static_cast<double>(*size) / 1e6);

  const auto file = dir / "dump.sqlite";
  auto t0 = std::chrono::steady_clock::now();
  auto dumped = dbcopy::Dump(ctx, source, file);
  double dumpSecs = seconds(t0);
  if (!dumped) return fail("dump", dumped.error());
  const int64_t bytes = fileSize(file);
  std::printf("%d tables, %lld rows, a local file of %.1f MB\n\n", dumped->Tables,
              static_cast<long long>(dumped->Rows), static_cast<double>(bytes) / 1e6);

  t0 = std::chrono::steady_clock::now();
  auto loaded = dbcopy::Load(ctx, file, target);
  double loadSecs = seconds(t0);
  if (!loaded) return fail("load", loaded.error());

  report("dump from sqld", dumpSecs, dumped->Rows, bytes);
  report("load into sqld", loadSecs, loaded->Rows, bytes);

  t0 = std::chrono::steady_clock::now();
  auto backup =
      base::Run(ctx, {{"sqlite3", file.string(), ".backup " + (dir / "b.sqlite").string()}});
  double backupSecs = seconds(t0);
  if (!backup) return fail("sqlite3 .backup", backup.error());
  report("sqlite3 .backup", backupSecs, dumped->Rows, bytes);

  t0 = std::chrono::steady_clock::now();
  auto pipe = base::Run(ctx, {{"sh", "-c", "sqlite3 \"$0\" .dump | sqlite3 \"$1\"", file.string(),
                               (dir / "d.sqlite").string()}});
  double pipeSecs = seconds(t0);
  if (!pipe) return fail("sqlite3 .dump | sqlite3", pipe.error());
  report("sqlite3 .dump | sqlite3", pipeSecs, dumped->Rows, bytes);
  std::filesystem::remove(dir / "b.sqlite");
  std::filesystem::remove(dir / "d.sqlite");
  std::filesystem::remove(file);

  return blobs(ctx, **server, *client, dir.path());
}
