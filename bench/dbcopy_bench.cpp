// Dump and load rates against the real libSQL server, beside SQLite's own copies of the same
// file: starts sqld on loopback, fills a database of about 130 MB (mail-like rows and
// attachments), dumps it to a local file, loads that file into a new database and copies the
// file with `sqlite3 .backup` and `sqlite3 .dump | sqlite3`. Run through bench/dbcopy.sh.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "internal/base/process.h"
#include "internal/dbcopy/dbcopy.h"
#include "internal/hrana/hrana.h"
#include "internal/testutil/sqld_fixture.h"

namespace {

using namespace zarnu;

int fail(const std::string& step, const Error& err) {
  std::fprintf(stderr, "%s: %s\n", step.c_str(), err.message().c_str());
  return 1;
}

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

int64_t fileSize(const std::filesystem::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

void report(const char* what, double secs, int64_t rows, int64_t bytes) {
  std::printf("%-28s %8.2f s %12.0f rows/s %9.1f MB/s\n", what, secs,
              static_cast<double>(rows) / secs, static_cast<double>(bytes) / 1e6 / secs);
}

std::string series(int from, int to) {
  return "WITH RECURSIVE s(value) AS (SELECT " + std::to_string(from) +
         " UNION ALL SELECT value + 1 FROM s WHERE value < " + std::to_string(to) + ") ";
}

Result<void> fill(const Context& ctx, const hrana::Client& db) {
  auto r = db.Execute(
      ctx, {{"CREATE TABLE messages (id INTEGER PRIMARY KEY, mailbox INTEGER NOT NULL, sender "
             "TEXT NOT NULL, subject TEXT, body TEXT, received TEXT NOT NULL, flags INTEGER "
             "NOT NULL DEFAULT 0)",
             {}},
            {"CREATE TABLE attachments (id INTEGER PRIMARY KEY AUTOINCREMENT, message_id "
             "INTEGER NOT NULL REFERENCES messages(id), name TEXT NOT NULL, data BLOB NOT NULL)",
             {}}});
  if (!r) return r.error();
  const int kMessages = 300000, kChunk = 20000;
  for (int from = 1; from <= kMessages; from += kChunk) {
    auto ins = db.Query(
        ctx, series(from, from + kChunk - 1) +
                 "INSERT INTO messages (id, mailbox, sender, subject, body, received, flags) "
                 "SELECT value, value % 50, 'sender' || (value % 997) || '@example.org', "
                 "'Subject ' || hex(randomblob(16)), hex(randomblob(120)), "
                 "strftime('%Y-%m-%dT%H:%M:%SZ', 1700000000 + value * 60, 'unixepoch'), "
                 "value % 4 FROM s");
    if (!ins) return ins.error();
  }
  for (int from = 1; from <= 1000; from += 100) {
    auto ins = db.Query(ctx, series(from, from + 99) +
                                 "INSERT INTO attachments (message_id, name, data) SELECT "
                                 "value * 17, 'file' || value || '.pdf', randomblob(30000) FROM s");
    if (!ins) return ins.error();
  }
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
