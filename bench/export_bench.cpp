// The export run and the export load against the real libSQL server, beside SQLite's backup
// with gzip and tar with gzip (export) and gunzip with the bare database load (load): starts
// sqld on loopback, fills a database of about the given size in MB (mail-like rows and
// attachments), exports it with a small Mastra database to a local folder, once more with the
// archive deflated on one zlib stream (ZARNU_DEFLATE_THREADS=1, the writer as it was before),
// and loads the first archive into two new databases. Prints time, MB/s of the SQLite file and
// the peak resident memory after each step (the peak of the process so far: a flat figure
// across sizes shows that both stream), and the export's time over that of tar with gzip. Run
// through bench/export.sh.
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/bench_fill.h"
#include "internal/archive/gzip.h"
#include "internal/base/base64.h"
#include "internal/base/process.h"
#include "internal/dbcopy/dbcopy.h"
#include "internal/export/load.h"
#include "internal/export/run.h"
#include "internal/hrana/hrana.h"
#include "internal/testutil/sqld_fixture.h"

namespace {

using namespace zarnu;
using bench::fail;
using bench::fileSize;
using bench::seconds;

double peakMB() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

void report(const char* what, double secs, int64_t bytes, bool inProcess) {
  if (inProcess) {
    std::printf("%-34s %8.2f s %9.1f MB/s   peak RSS %7.1f MB\n", what, secs,
                static_cast<double>(bytes) / 1e6 / secs, peakMB());
  } else {
    std::printf("%-34s %8.2f s %9.1f MB/s\n", what, secs, static_cast<double>(bytes) / 1e6 / secs);
  }
}

// About mb MB: the app's own tables, then a third in message rows and the rest in attachments.
Result<void> fill(const Context& ctx, const hrana::Client& db, int64_t mb) {
  auto r = db.Execute(
      ctx,
      {{"CREATE TABLE instance_config (id INTEGER PRIMARY KEY, servers, is_current INTEGER)", {}},
       {"CREATE TABLE workflow_run (id TEXT PRIMARY KEY, lease_expires_at INTEGER)", {}},
       {"CREATE TABLE workflow_tick (id TEXT PRIMARY KEY, lease_expires_at INTEGER)", {}},
       {"CREATE TABLE schema_migration (id TEXT PRIMARY KEY)", {}},
       {"INSERT INTO schema_migration VALUES ('0042_exports')", {}}});
  if (!r) return r.error();
  return bench::fillMail(ctx, db, mb * 1'000'000 / 3 / 400, 160, mb * 1'000'000 * 2 / 3 / 30000);
}

// "[]" sealed as the app seals its settings (AES-256-GCM, a 12-byte nonce of zeros: the bench
// seals one value once).
std::string seal(const std::string& key, const std::string& plain) {
  const std::string nonce(12, '\0');
  std::string out(plain.size(), '\0'), tag(16, '\0');
  int n = 0, tail = 0;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr,
                     reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(nonce.data()));
  EVP_EncryptUpdate(c, reinterpret_cast<unsigned char*>(out.data()), &n,
                    reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(c, reinterpret_cast<unsigned char*>(out.data()) + n, &tail);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, tag.data());
  EVP_CIPHER_CTX_free(c);
  return "v1:" + base::EncodeBase64(nonce) + ":" + base::EncodeBase64(tag) + ":" +
         base::EncodeBase64(out);
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t mb = argc > 1 ? std::atoll(argv[1]) : 256;
  auto bin = testutil::SqldBinary();
  if (bin.empty()) {
    std::fprintf(stderr, "sqld is missing: run scripts/peers.sh build/peers\n");
    return 1;
  }
  auto server = testutil::SqldServer::Start(bin);
  if (!server) return fail("starting sqld", server.error());
  auto ctx = Context::Background();
  auto client = hrana::New((*server)->URL(), "");
  if (!client) return fail("client", client.error());
  std::string hosts[4];
  for (auto& h : hosts) {
    auto made = (*server)->NewDatabase();
    if (!made) return fail("creating a database", made.error());
    h = *made;
  }
  hrana::Client app = client->WithHost(hosts[0]), mastra = client->WithHost(hosts[1]);

  std::printf("filling the app database with about %lld MB…\n", static_cast<long long>(mb));
  if (auto r = fill(ctx, app, mb); !r) return fail("filling", r.error());
  auto key = keys::Generate();
  if (!key) return fail("key", key.error());
  const std::string appKey(32, 'k');
  const std::string sealed = seal(appKey, "[]");
  if (auto r = app.Query(ctx, "INSERT INTO instance_config (servers, is_current) VALUES (?, 1)",
                         {sealed});
      !r) {
    return fail("settings", r.error());
  }
  if (auto r = mastra.Query(ctx, "CREATE TABLE mastra_threads (id TEXT PRIMARY KEY, t TEXT)"); !r) {
    return fail("mastra", r.error());
  }
  auto size = dbcopy::Size(ctx, app);
  if (!size) return fail("size", size.error());
  std::printf("app database: %.1f MB on sqld\n\n", static_cast<double>(*size) / 1e6);

  testutil::TempDir dir;
  auto env = export_::ParseEnv("DATABASE_URL=" + (*server)->URL() +
                               "\nMASTRA_DATABASE_URL=" + (*server)->URL() +
                               "\nZARNU_ENCRYPTION_KEY=" + base::EncodeBase64(appKey) +
                               "\nBETTER_AUTH_SECRET=s\nBETTER_AUTH_URL=https://mail.example.com"
                               "\nZARNU_OWNER_EMAIL=o@example.com\n");
  if (!env) return fail("env", env.error());
  export_::Options o;
  o.Env = *env;
  o.Recipients = {{.Key = key->Public(), .KDF = std::nullopt}};
  o.OutDir = dir / "out";
  o.Force = true;
  o.AppVersion = "1.4.0";
  o.AppDB = app;
  o.MastraDB = mastra;
  auto t0 = std::chrono::steady_clock::now();
  // Each progress line with the seconds since the run began, so the phases show.
  o.Logf = [&t0](std::string_view line) {
    std::printf("  %7.2f s  %.*s\n", seconds(t0), static_cast<int>(line.size()), line.data());
  };
  auto run = export_::Run(ctx, o);
  double runSecs = seconds(t0);
  if (!run) return fail("export", run.error());
  report("export Run to a local folder", runSecs, *size, true);
  std::printf("  archive: %.1f MB, deflated on %u threads\n", static_cast<double>(run->Size) / 1e6,
              archive::detail::deflateThreads());

  // The same run with the archive deflated on one zlib stream, as the writer was before.
  o.OutDir = dir / "out-1";
  ::setenv("ZARNU_DEFLATE_THREADS", "1", 1);
  t0 = std::chrono::steady_clock::now();
  auto single = export_::Run(ctx, o);
  double singleSecs = seconds(t0);
  ::unsetenv("ZARNU_DEFLATE_THREADS");
  if (!single) return fail("export on one thread", single.error());
  report("export Run, deflate on 1 thread", singleSecs, *size, true);
  std::error_code ec;
  std::filesystem::remove_all(o.OutDir, ec);

  t0 = std::chrono::steady_clock::now();
  auto loaded =
      export_::load(ctx, run->Path, *key, keys::Passphrase(), "http://" + hosts[2] + ":8080", "t",
                    "http://" + hosts[3] + ":8080", "t", "", nullptr,
                    [&](std::string_view url, std::string) -> Result<hrana::Client> {
                      return client->WithHost(std::string(url.substr(7, url.rfind(':') - 7)));
                    });
  double loadSecs = seconds(t0);
  if (!loaded) return fail("load", loaded.error());
  report("export Load into a new database", loadSecs, *size, true);

  // SQLite's own copy of a local file of the same database, compressed as the archive is.
  const auto file = dir / "app.sqlite";
  if (auto d = dbcopy::Dump(ctx, app, file); !d) return fail("dump", d.error());
  const int64_t bytes = fileSize(file);
  const std::string f = file.string(), b = (dir / "b.sqlite").string();
  t0 = std::chrono::steady_clock::now();
  auto backup =
      base::Run(ctx, {{"sh", "-c", "sqlite3 \"$0\" \".backup $1\" && gzip -6 \"$1\"", f, b}});
  if (!backup) return fail("sqlite3 .backup + gzip", backup.error());
  report("sqlite3 .backup, gzip -6", seconds(t0), bytes, false);
  t0 = std::chrono::steady_clock::now();
  auto tar = base::Run(
      ctx, {{"sh", "-c", "tar -cf - \"$0\" | gzip -6 > \"$1\"", f, (dir / "t.tar.gz").string()}});
  if (!tar) return fail("tar | gzip", tar.error());
  const double tarSecs = seconds(t0);
  report("tar -cf - | gzip -6", tarSecs, bytes, false);
  t0 = std::chrono::steady_clock::now();
  auto gunzip = base::Run(ctx, {{"sh", "-c", "gzip -dc \"$0.gz\" > \"$0\"", b}});
  if (!gunzip) return fail("gzip -dc", gunzip.error());
  report("gzip -dc", seconds(t0), bytes, false);
  auto bare = (*server)->NewDatabase();
  if (!bare) return fail("creating a database", bare.error());
  t0 = std::chrono::steady_clock::now();
  auto plain = dbcopy::Load(ctx, file, client->WithHost(*bare));
  if (!plain) return fail("bare load", plain.error());
  report("bare database load", seconds(t0), bytes, true);
  std::printf("\nexport Run / tar | gzip -6: %.2f on %u threads, %.2f on 1 thread\n",
              runSecs / tarSecs, archive::detail::deflateThreads(), singleSecs / tarSecs);
  return 0;
}
