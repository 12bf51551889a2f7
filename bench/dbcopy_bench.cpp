// Dump and load rates against the real libSQL server, beside SQLite's own copies of the same
// file: starts sqld on loopback, fills a database of about 130 MB (mail-like rows and
// attachments), dumps it to a local file, loads that file into a new database and copies the
// file with `sqlite3 .backup` and `sqlite3 .dump | sqlite3`. Run through bench/dbcopy.sh.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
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

Result<void> fill(const Context& ctx, const hrana::Client& db) {
  if (auto r = bench::fillMail(ctx, db, 300000, 120, 1000); !r) return r;
  auto idx = db.Query(ctx, "CREATE INDEX messages_mailbox ON messages (mailbox, received)");
  if (!idx) return idx.error();
  return Ok();
}

}  // namespace

int main() {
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

  std::printf("filling the source database…\n");
  if (auto r = fill(ctx, source); !r) return fail("filling", r.error());
  auto size = dbcopy::Size(ctx, source);
  if (!size) return fail("size", size.error());
  std::printf("source: %.1f MB on sqld\n\n", static_cast<double>(*size) / 1e6);

  testutil::TempDir dir;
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
  return 0;
}
