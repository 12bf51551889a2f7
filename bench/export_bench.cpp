// The export run and the export load against the real libSQL server, beside SQLite's backup
// with gzip and tar with gzip (export) and gunzip with the bare database load (load): starts
// sqld on loopback, fills an app database of about the given size in MB (incompressible blobs,
// or mail-like rows and attachments), exports it with a small Mastra database to a local
// folder, once more with the archive deflated on one zlib stream (ZARNU_DEFLATE_THREADS=1, the
// writer as it was before), and loads the first archive into two new databases. Prints time,
// MB/s of the SQLite file and the peak resident memory after each step (the peak of the process
// so far: a flat figure across sizes shows that both stream), for the two loads the tool's
// processor time against their wall time and its minor faults per GB, and the export's time
// over that of tar with gzip. Each zarnu binary named on the command line then exports the same
// databases through `zarnu db export --env-file`, in a process of its own, with its time and
// peak memory beside the same tar with gzip. Run through bench/export.sh.
//
//   zarnu_export_bench MB [blobs|mail] [NAME=PATH-TO-ZARNU ...]
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_fill.h"
#include "internal/archive/gzip.h"
#include "internal/base/base64.h"
#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/dbcopy/dbcopy.h"
#include "internal/export/load.h"
#include "internal/export/run.h"
#include "internal/hrana/hrana.h"
#include "internal/keys/keys.h"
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

// The processor time and minor faults of this process so far.
struct usage {
  double cpu = 0;
  long faults = 0;
};
usage used() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return {secs(ru.ru_utime) + secs(ru.ru_stime), ru.ru_minflt};
}

// The tool's share of a load that took secs of wall time from before, as the load goal counts
// it: its processor time against the wall time, and its minor faults per GB of the file.
void reportShare(const usage& before, double secs, int64_t bytes) {
  const usage after = used();
  const double cpu = after.cpu - before.cpu;
  std::printf("%-34s tool CPU %6.2f s (%3.0f %% of wall) %9.0f minor faults/GB\n", "", cpu,
              100 * cpu / secs, double(after.faults - before.faults) / (double(bytes) / 1e9));
  std::fflush(stdout);
}

void report(const char* what, double secs, int64_t bytes, double peak = 0) {
  if (peak > 0) {
    std::printf("%-34s %8.2f s %9.1f MB/s   peak RSS %7.1f MB\n", what, secs,
                static_cast<double>(bytes) / 1e6 / secs, peak);
  } else {
    std::printf("%-34s %8.2f s %9.1f MB/s\n", what, secs, static_cast<double>(bytes) / 1e6 / secs);
  }
  std::fflush(stdout);
}

// The app's own tables, which the export reads before it copies anything.
Result<void> appTables(const Context& ctx, const hrana::Client& db) {
  auto r = db.Execute(
      ctx,
      {{"CREATE TABLE instance_config (id INTEGER PRIMARY KEY, servers, is_current INTEGER)", {}},
       {"CREATE TABLE workflow_run (id TEXT PRIMARY KEY, lease_expires_at INTEGER)", {}},
       {"CREATE TABLE workflow_tick (id TEXT PRIMARY KEY, lease_expires_at INTEGER)", {}},
       {"CREATE TABLE schema_migration (id TEXT PRIMARY KEY)", {}},
       {"INSERT INTO schema_migration VALUES ('0042_exports')", {}}});
  if (!r) return r.error();
  return Ok();
}

// About mb MB beside the app's tables: all of it in attachments of 30 kB random bytes ("blobs",
// which no compressor shrinks), or a third in message rows and the rest in attachments ("mail").
Result<void> fill(const Context& ctx, const hrana::Client& db, int64_t mb, bool mail) {
  if (auto r = appTables(ctx, db); !r) return r;
  const int64_t bytes = mb * 1'000'000;
  if (!mail) return bench::fillMail(ctx, db, 0, 0, bytes / 30000);
  return bench::fillMail(ctx, db, bytes / 3 / 400, 160, bytes * 2 / 3 / 30000);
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

// A whole process, timed: its wall time, its own peak resident memory in MB and its exit
// status (-1 when it could not be started).
struct timed {
  double secs = 0, peak = 0;
  int status = -1;
};

// Runs argv and waits for it, with the time and the peak of that process alone. A forked
// process counts the memory of the one it was forked from towards its peak, even after exec:
// the caller runs this in a small process of its own ("--timed", below), not in the bench.
timed runTimed(char** argv) {
  timed t;
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid < 0) return t;
  if (pid == 0) {
    ::execv(argv[0], argv);
    ::_exit(127);
  }
  int status = 0;
  struct rusage ru {};
  if (::wait4(pid, &status, 0, &ru) != pid) return t;
  t.secs = seconds(t0);
  t.peak = static_cast<double>(ru.ru_maxrss) / 1024.0;
  t.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return t;
}

// Runs args through "--timed" in a fresh process of this program, whose standard output gives
// the figures; the command's own output goes to standard error.
timed timedCommand(const Context& ctx, const std::vector<std::string>& args,
                   std::vector<std::string> env) {
  std::vector<std::string> argv = {"/proc/self/exe", "--timed"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = base::Run(ctx, {std::move(argv), std::move(env), "", "", base::StderrTo::Parent});
  timed t;
  if (!out || std::sscanf(out->c_str(), "%lf %lf %d", &t.secs, &t.peak, &t.status) != 3) {
    t.status = -1;
  }
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string_view(argv[1]) == "--timed") {
    // The command's output would mix with the figures: it goes to standard error.
    const int out = ::dup(1);
    ::dup2(2, 1);
    timed t = runTimed(argv + 2);
    std::string figures = fmt::format("{:.3f} {:.1f} {}\n", t.secs, t.peak, t.status);
    return ::write(out, figures.data(), figures.size()) == ssize_t(figures.size()) ? 0 : 1;
  }
  const int64_t mb = argc > 1 ? std::atoll(argv[1]) : 256;
  int next = 2;
  bool mail = false;
  if (argc > 2 && std::string_view(argv[2]).find('=') == std::string_view::npos) {
    if (std::string_view(argv[2]) != "blobs" && std::string_view(argv[2]) != "mail") {
      std::fprintf(stderr, "usage: %s MB [blobs|mail] [NAME=PATH-TO-ZARNU ...]\n", argv[0]);
      return 2;
    }
    mail = std::string_view(argv[2]) == "mail";
    next = 3;
  }
  std::vector<std::pair<std::string, std::string>> builds;
  for (int i = next; i < argc; ++i) {
    std::string a = argv[i];
    auto eq = a.find('=');
    if (eq == std::string::npos) {
      std::fprintf(stderr, "usage: %s MB [blobs|mail] [NAME=PATH-TO-ZARNU ...]\n", argv[0]);
      return 2;
    }
    builds.emplace_back(a.substr(0, eq), a.substr(eq + 1));
  }

  auto bin = testutil::SqldBinary();
  if (bin.empty()) {
    std::fprintf(stderr, "sqld is missing: run scripts/peers.sh build/peers\n");
    return 1;
  }
  // The app's and the Mastra database each on a server of its own, as a deployment has them
  // (their URLs name the servers); the load's targets as namespaces of a third.
  auto appServer = testutil::SqldServer::Start(bin, {.single = true});
  if (!appServer) return fail("starting sqld", appServer.error());
  auto mastraServer = testutil::SqldServer::Start(bin, {.single = true});
  if (!mastraServer) return fail("starting sqld", mastraServer.error());
  auto targets = testutil::SqldServer::Start(bin);
  if (!targets) return fail("starting sqld", targets.error());
  auto ctx = Context::Background();
  auto app = hrana::New((*appServer)->URL(), "");
  auto mastra = hrana::New((*mastraServer)->URL(), "");
  auto client = hrana::New((*targets)->URL(), "");
  if (!app || !mastra || !client) return fail("client", Error("no client"));

  std::printf("filling the app database with about %lld MB of %s…\n", static_cast<long long>(mb),
              mail ? "mail rows and attachments" : "incompressible blobs");
  std::fflush(stdout);
  if (auto r = fill(ctx, *app, mb, mail); !r) return fail("filling", r.error());
  auto key = keys::Generate();
  if (!key) return fail("key", key.error());
  const std::string appKey(32, 'k');
  const std::string sealed = seal(appKey, "[]");
  if (auto r = app->Query(ctx, "INSERT INTO instance_config (servers, is_current) VALUES (?, 1)",
                          {sealed});
      !r) {
    return fail("settings", r.error());
  }
  if (auto r = mastra->Query(ctx, "CREATE TABLE mastra_threads (id TEXT PRIMARY KEY, t TEXT)");
      !r) {
    return fail("mastra", r.error());
  }
  auto size = dbcopy::Size(ctx, *app);
  if (!size) return fail("size", size.error());
  std::printf("app database: %.1f MB on sqld\n\n", static_cast<double>(*size) / 1e6);

  testutil::TempDir dir;
  const std::string envText = "DATABASE_URL=" + (*appServer)->URL() +
                              "\nMASTRA_DATABASE_URL=" + (*mastraServer)->URL() +
                              "\nZARNU_ENCRYPTION_KEY=" + base::EncodeBase64(appKey) +
                              "\nBETTER_AUTH_SECRET=s\nBETTER_AUTH_URL=https://mail.example.com"
                              "\nZARNU_OWNER_EMAIL=o@example.com\n";
  auto env = export_::ParseEnv(envText);
  if (!env) return fail("env", env.error());
  export_::Options o;
  o.Env = *env;
  o.Recipients = {{.Key = key->Public(), .KDF = std::nullopt}};
  o.OutDir = dir / "out";
  o.Force = true;
  o.AppVersion = "1.4.0";
  auto t0 = std::chrono::steady_clock::now();
  // Each progress line with the seconds since the run began, so the phases show.
  o.Logf = [&t0](std::string_view line) {
    std::printf("  %7.2f s  %.*s\n", seconds(t0), static_cast<int>(line.size()), line.data());
  };
  auto run = export_::Run(ctx, o);
  double runSecs = seconds(t0);
  if (!run) return fail("export", run.error());
  report("export Run to a local folder", runSecs, *size, peakMB());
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
  report("export Run, deflate on 1 thread", singleSecs, *size, peakMB());
  std::error_code ec;
  std::filesystem::remove_all(o.OutDir, ec);

  std::string hosts[2];
  for (auto& h : hosts) {
    auto made = (*targets)->NewDatabase();
    if (!made) return fail("creating a database", made.error());
    h = *made;
  }
  t0 = std::chrono::steady_clock::now();
  const usage beforeLoad = used();
  // The load's phases with the seconds and the tool's processor time since it began.
  auto loadLog = [&](std::string_view line) {
    std::printf("  %7.2f s  %.*s (tool CPU so far %.2f s)\n", seconds(t0),
                static_cast<int>(line.size()), line.data(), used().cpu - beforeLoad.cpu);
  };
  auto loaded =
      export_::load(ctx, run->Path, *key, keys::Passphrase(), "http://" + hosts[0] + ":8080", "t",
                    "http://" + hosts[1] + ":8080", "t", "", loadLog,
                    [&](std::string_view url, std::string) -> Result<hrana::Client> {
                      return client->WithHost(std::string(url.substr(7, url.rfind(':') - 7)));
                    });
  double loadSecs = seconds(t0);
  if (!loaded) return fail("load", loaded.error());
  report("export Load into a new database", loadSecs, *size, peakMB());
  reportShare(beforeLoad, loadSecs, *size);
  std::filesystem::remove_all(dir / "out", ec);

  // SQLite's own copy of a local file of the same database, compressed as the archive is.
  const auto file = dir / "app.sqlite";
  if (auto d = dbcopy::Dump(ctx, *app, file); !d) return fail("dump", d.error());
  const int64_t bytes = fileSize(file);
  const std::string f = file.string(), b = (dir / "b.sqlite").string();
  t0 = std::chrono::steady_clock::now();
  auto backup =
      base::Run(ctx, {{"sh", "-c", "sqlite3 \"$0\" \".backup $1\" && gzip -6 \"$1\"", f, b}});
  if (!backup) return fail("sqlite3 .backup + gzip", backup.error());
  report("sqlite3 .backup, gzip -6", seconds(t0), bytes);
  auto tarGzip = [&]() -> Result<double> {
    const auto start = std::chrono::steady_clock::now();
    auto tar = base::Run(
        ctx, {{"sh", "-c", "tar -cf - \"$0\" | gzip -6 > \"$1\"", f, (dir / "t.tar.gz").string()}});
    if (!tar) return tar.error();
    return seconds(start);
  };
  auto tarSecs = tarGzip();
  if (!tarSecs) return fail("tar | gzip", tarSecs.error());
  report("tar -cf - | gzip -6", *tarSecs, bytes);
  t0 = std::chrono::steady_clock::now();
  auto gunzip = base::Run(ctx, {{"sh", "-c", "gzip -dc \"$0.gz\" > \"$0\"", b}});
  if (!gunzip) return fail("gzip -dc", gunzip.error());
  report("gzip -dc", seconds(t0), bytes);
  std::filesystem::remove(b, ec);
  std::filesystem::remove(b + ".gz", ec);
  auto bare = (*targets)->NewDatabase();
  if (!bare) return fail("creating a database", bare.error());
  t0 = std::chrono::steady_clock::now();
  const usage beforeBare = used();
  auto plain = dbcopy::Load(ctx, file, client->WithHost(*bare));
  if (!plain) return fail("bare load", plain.error());
  const double bareSecs = seconds(t0);
  report("bare database load", bareSecs, bytes, peakMB());
  reportShare(beforeBare, bareSecs, bytes);
  std::printf("\nexport Run / tar | gzip -6: %.2f on %u threads, %.2f on 1 thread\n",
              runSecs / *tarSecs, archive::detail::deflateThreads(), singleSecs / *tarSecs);
  if (builds.empty()) return 0;

  // The command of each build, in turn, with tar and gzip again after them for the ratio.
  std::filesystem::remove(file, ec);
  std::filesystem::remove(dir / "t.tar.gz", ec);
  const auto envFile = dir / "prod.env", pub = dir / "k.pub";
  auto pubText = keys::MarshalPublic(key->Public(), std::nullopt);
  if (!pubText) return fail("public key", pubText.error());
  if (auto r = base::WriteFile(envFile, envText, 0600); !r) return fail("env file", r.error());
  if (auto r = base::WriteFile(pub, *pubText, 0644); !r) return fail("key file", r.error());
  std::printf("\n");
  std::vector<double> cli;
  for (const auto& [name, path] : builds) {
    const auto out = dir / ("cli-" + name);
    timed t =
        timedCommand(ctx,
                     {path, "db", "export", "--env-file", envFile.string(), "--recipient",
                      pub.string(), "--out", out.string(), "--force", "--app-version", "1.4.0"},
                     {"ZARNU_LOOPBACK_ONLY=1"});
    if (t.status != 0) {
      std::fprintf(stderr, "%s db export exited with %d\n", name.c_str(), t.status);
      return 1;
    }
    report(("zarnu db export (" + name + ")").c_str(), t.secs, bytes, t.peak);
    cli.push_back(t.secs);
    std::filesystem::remove_all(out, ec);
  }
  if (auto d = dbcopy::Dump(ctx, *app, file); !d) return fail("dump", d.error());
  auto again = tarGzip();
  if (!again) return fail("tar | gzip", again.error());
  report("tar -cf - | gzip -6", *again, bytes);
  for (size_t i = 0; i < builds.size(); ++i) {
    std::printf("zarnu db export (%s) / tar | gzip -6: %.2f\n", builds[i].first.c_str(),
                cli[i] / *again);
  }
  for (size_t i = 1; i < builds.size(); ++i) {
    std::printf("zarnu db export %s / %s: %.2f\n", builds[0].first.c_str(), builds[i].first.c_str(),
                cli[0] / cli[i]);
  }
  return 0;
}
