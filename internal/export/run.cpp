/*
 * Carries out one export from start to finish. Run checks the environment, the key and the
 * maintenance state, waits for running work to end, dumps both databases into a temporary folder
 * and has them encrypted into one archive with the boot environment, then uploads or keeps the
 * archive and records it. The checks are functions of their own that return a Result, and Run
 * stops at the first that fails. Their order matters: the refusals come before the costly dump,
 * and the wait comes before it so that the copies are taken once work has stopped.
 */
#include "internal/export/run.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <system_error>

#include "internal/base/base64.h"
#include "internal/base/error.h"
#include "internal/base/file.h"
#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/base/way_back.h"
#include "internal/dbcopy/dbcopy.h"
#include "internal/settings/settings.h"

namespace zarnu::export_ {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDoesNotOpen =
    "ZARNU_ENCRYPTION_KEY does not open this database's stored settings, so it is not the key "
    "this instance runs with; an export made with it could never be read";
constexpr std::string_view kNotInMaintenance =
    "the app is not in maintenance. Set ZARNU_MAINTENANCE on the app and redeploy, then run this "
    "again";

// An empty callback turns logging off, and the text is then not even formatted.
template <class... Args>
void logLine(const LineFunc& logf, fmt::format_string<Args...> format, Args&&... args) {
  if (logf) logf(fmt::format(format, std::forward<Args>(args)...));
}

// The host of a URL's host-and-port text, without the port ("[::1]:80" gives "[::1]").
std::string_view hostName(std::string_view hostport) {
  // The colons inside a bracketed IPv6 address do not start a port, so the closing bracket ends
  // the host. Without one the text is returned whole.
  if (!hostport.empty() && hostport.front() == '[') {
    auto end = hostport.find(']');
    return end == std::string_view::npos ? hostport : hostport.substr(0, end + 1);
  }
  auto colon = hostport.rfind(':');
  return colon == std::string_view::npos ? hostport : hostport.substr(0, colon);
}

// Owns the OpenSSL context, so each early return of Unseal releases it. The allocation can give
// null, which Unseal tests before use and EVP_CIPHER_CTX_free accepts.
struct CipherCtx {
  EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};

// The two Hrana clients of the environment and its source kind. Sends nothing.
struct Connection {
  hrana::Client app, mastra;
  std::string source;
};

// An address that is refused is reported under the name of its variable, so the user knows which
// of the two to correct. The source kind is taken from the app database's URL alone.
Result<Connection> connect(const Env& env) {
  auto app = hrana::New(env.Get("DATABASE_URL"), env.Get("DATABASE_AUTH_TOKEN"));
  if (!app) return Errorf("DATABASE_URL: {}", app.error());
  auto mastra = hrana::New(env.Get("MASTRA_DATABASE_URL"), env.Get("MASTRA_DATABASE_AUTH_TOKEN"));
  if (!mastra) return Errorf("MASTRA_DATABASE_URL: {}", mastra.error());
  return Connection{*app, *mastra, Source(env.Get("DATABASE_URL"))};
}

// Writes text to a new file of mode 0600.
Result<void> writePrivate(const fs::path& path, std::string_view text) {
  return base::CreateExclusive(path, text, 0600);
}

}  // namespace

std::string Source(std::string_view url) {
  auto u = base::ParseURL(url);
  // Text that does not parse is classed as sqld instead of being an error.
  if (!u) return "sqld";
  const std::string domain = settings::TursoDomain();
  const std::string_view host = hostName(u->host);
  const std::string suffix = "." + domain;
  // The leading dot and the strict length test ask for at least one character in front of the dot.
  // With the domain x.test, db.x.test matches, while x.test itself and notx.test do not.
  if (host.size() > suffix.size() && host.substr(host.size() - suffix.size()) == suffix) {
    return "turso";
  }
  return "sqld";
}

// White space around the text is dropped first, so a trailing newline does no harm. Text that is
// not base64 and a key of the wrong length share one message; 32 bytes is the key size of the
// AES-256 cipher in Unseal.
Result<std::string> EncryptionKey(std::string_view text) {
  auto key = base::DecodeBase64(base::TrimSpace(text));
  if (!key || key->size() != 32) {
    return Error("ZARNU_ENCRYPTION_KEY must be 32 bytes, base64-encoded");
  }
  return *key;
}

// Opens a value of the form v1:nonce:tag:ciphertext, the last three parts in base64. The plaintext
// is returned only after the tag has been verified; until then each failure gives an error and no
// partial text.
Result<std::string> Unseal(std::string_view key, std::string_view sealed) {
  auto parts = base::Split(sealed, ":");
  if (parts.size() != 4 || parts[0] != "v1") return Error("the value is not sealed with v1");
  auto nonce = base::DecodeBase64(parts[1]);
  if (!nonce) return nonce.error();
  auto tag = base::DecodeBase64(parts[2]);
  if (!tag) return tag.error();
  auto ciphertext = base::DecodeBase64(parts[3]);
  if (!ciphertext) return ciphertext.error();
  // OpenSSL gets bare pointers and reads 32 key bytes and 16 tag bytes from them whatever the
  // strings hold, so the lengths must be settled before any call.
  if (key.size() != 32) return Errorf("the key is {} bytes, not 32", key.size());
  if (nonce->empty()) return Error("the sealed value has an empty nonce");
  if (tag->size() != 16) return Error("the sealed value failed its authentication");

  CipherCtx c;
  auto* k = reinterpret_cast<const unsigned char*>(key.data());
  auto* iv = reinterpret_cast<const unsigned char*>(nonce->data());
  // The set-up takes two steps because the nonce length has to be known before the nonce is
  // loaded. The first call picks the cipher alone, the control call replaces GCM's default length
  // of 12 bytes, and the last call loads key and nonce.
  if (c.p == nullptr ||
      EVP_DecryptInit_ex(c.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce->size()), nullptr) !=
          1 ||
      EVP_DecryptInit_ex(c.p, nullptr, nullptr, k, iv) != 1) {
    return Error("AES-256-GCM could not be set up");
  }
  std::string plain(ciphertext->size(), '\0');
  int n = 0;
  // An empty ciphertext skips the update and leaves n at 0. Its tag is still checked below.
  if (!ciphertext->empty() &&
      EVP_DecryptUpdate(c.p, reinterpret_cast<unsigned char*>(plain.data()), &n,
                        reinterpret_cast<const unsigned char*>(ciphertext->data()),
                        static_cast<int>(ciphertext->size())) != 1) {
    return Error("the sealed value failed its authentication");
  }
  // The expected tag must be in the context before EVP_DecryptFinal_ex, the call that compares it.
  // What EVP_DecryptUpdate has put into plain is unverified until then.
  if (EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_TAG, 16, tag->data()) != 1) {
    return Error("the sealed value failed its authentication");
  }
  int tail = 0;
  if (EVP_DecryptFinal_ex(c.p, reinterpret_cast<unsigned char*>(plain.data()) + n, &tail) != 1) {
    return Error("the sealed value failed its authentication");
  }
  // GCM is a stream mode without padding, so the final call adds nothing and the plaintext is as
  // long as the ciphertext.
  plain.resize(static_cast<size_t>(n + tail));
  return plain;
}

// Tests the key by opening a value the app itself stored, and drops the plaintext. The key text is
// decoded first, so a malformed key is refused before any query is sent.
Result<void> CheckEncryptionKey(const Context& ctx, const hrana::Client& app,
                                std::string_view key_text) {
  auto key = EncryptionKey(key_text);
  if (!key) return key.error();
  auto rows = app.Query(ctx, "SELECT servers FROM instance_config WHERE is_current = 1 LIMIT 1");
  if (!rows) return Errorf("reading the stored settings: {}", rows.error());
  if (rows->Rows.empty() || rows->Rows[0].empty()) {
    return Error(
        "the app database has no stored settings yet; run preflight against it before exporting");
  }
  const hrana::Value& v = rows->Rows[0][0];
  // A value that is not text becomes an empty string, which Unseal refuses because it does not
  // split into four parts. It therefore ends in the same message as a wrong key.
  const std::string sealed = v.kind() == hrana::Value::Kind::Text ? v.text() : std::string();
  if (!Unseal(*key, sealed)) return Error(std::string(kDoesNotOpen));
  return {};
}

Result<Maintenance> CheckMaintenance(const Context& ctx, const http::Client& client,
                                     std::string_view url) {
  auto parsed = base::ParseURL(url);
  if (!parsed) return Errorf("{} is not a URL: {}", base::Quote(url), parsed.error());
  if ((parsed->scheme != "http" && parsed->scheme != "https") || parsed->host.empty()) {
    return Errorf("{} is not a URL: {}", base::Quote(url),
                  Error("an http:// or https:// address with a host is needed"));
  }
  http::Request req{.method = "GET", .url = std::string(url)};
  req.headers.Set("Accept", "application/json");
  auto resp = client.Stream(ctx, std::move(req));
  if (!resp) return Errorf("checking {} for maintenance: {}", url, resp.error());
  // Status and headers are copied out first, because the reset gives up the response that holds
  // them.
  const int status = (*resp)->status;
  const std::string since = (*resp)->headers.Get("Zarnu-Maintenance").value_or("");
  std::string version = (*resp)->headers.Get("Zarnu-Version").value_or("");
  resp->reset();  // the body is not read
  // Both signs are needed. A 503 alone can come from a proxy or an overloaded server, and the
  // header with another status does not count either.
  if (status != 503 || since.empty()) return Error(std::string(kNotInMaintenance));
  auto t = base::ParseRFC3339(since);
  if (!t) {
    return Errorf("{} answered {} {}, which is not a time", url, "Zarnu-Maintenance",
                  base::Quote(since));
  }
  // One leading v is dropped, so v1.4.0 and 1.4.0 are both reported as 1.4.0.
  if (!version.empty() && version.front() == 'v') version.erase(0, 1);
  return Maintenance{*t, std::move(version)};
}

// Polls until no lease in either table ends later than now. The deadline is tested after the
// counts, so the tables are read at least once, and work that ended during the last sleep still
// counts as finished even when the deadline has passed.
Result<void> WaitForWork(const Context& ctx, const hrana::Client& app, Duration poll, Duration wait,
                         base::Clock& clock, const LineFunc& logf) {
  const TimePoint deadline = clock.Now() + wait;
  bool logged = false;
  for (;;) {
    // Read anew in each round, so a lease that nobody renews stops counting once its end has
    // passed. The leases are compared in milliseconds since the Unix epoch.
    const int64_t now =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now().time_since_epoch())
            .count();
    auto counts = app.Execute(
        ctx, {{"SELECT COUNT(*) FROM workflow_run WHERE lease_expires_at > ?", {now}},
              {"SELECT COUNT(*) FROM workflow_tick WHERE lease_expires_at > ?", {now}}});
    if (!counts) return Errorf("checking for running work: {}", counts.error());
    // The results come in the order of the two statements, runs first and ticks second. A result
    // without a row counts as 0.
    int64_t n[2] = {0, 0};
    for (size_t i = 0; i < 2; ++i) {
      const auto& rows = (*counts)[i].Rows;
      if (rows.empty() || rows[0].empty()) continue;
      auto v = hrana::Int(rows[0][0]);
      if (!v) return Errorf("checking for running work: {}", v.error());
      n[i] = *v;
    }
    if (n[0] == 0 && n[1] == 0) return {};
    if (clock.Now() >= deadline) {
      return Error(
          "work is still running; a worker on another host may be missing "
          "ZARNU_MAINTENANCE");
    }
    // Logged in the first round that finds work and not again, so a long wait does not fill the
    // log. The numbers are those of that round.
    if (!logged) {
      logLine(logf, "waiting for {} running workflow runs and {} ticks to finish", n[0], n[1]);
      logged = true;
    }
    if (auto slept = clock.Sleep(ctx, poll); !slept) return slept.error();
  }
}

Result<std::string> lastMigration(const Context& ctx, const hrana::Client& app) {
  // The newest migration is the one with the greatest id in the database's sort order. For text
  // ids this relies on numbers of equal width: 0042 sorts after 0009, but 10 sorts before 9.
  auto rows = app.Query(ctx, "SELECT id FROM schema_migration ORDER BY id DESC LIMIT 1");
  if (!rows) return Errorf("reading the applied migrations: {}", rows.error());
  if (rows->Rows.empty() || rows->Rows[0].empty()) {
    return Error(
        "the app database has no applied migrations; run preflight against it before exporting");
  }
  const hrana::Value& v = rows->Rows[0][0];
  return v.kind() == hrana::Value::Kind::Text ? v.text() : std::string();
}

// Estimates the peak need on the disk and compares it with what free reports for the folder.
// Database sizes come from the servers by query, those of the extra files from the local file
// system.
Result<void> CheckSpace(const Context& ctx, const std::vector<const hrana::Client*>& dbs,
                        const fs::path& folder, const std::vector<archive::Source>& extra,
                        const FreeFunc& free) {
  uint64_t databases = 0, files = 0;
  for (const auto& s : extra) {
    std::error_code ec;
    auto size = fs::file_size(s.Path, ec);
    // A file whose size cannot be read adds nothing to the estimate and does not end the check.
    if (!ec) files += size;
  }
  for (const hrana::Client* db : dbs) {
    auto size = dbcopy::Size(ctx, *db);
    if (!size) return Errorf("reading the database size: {}", size.error());
    // The test for a positive size keeps a negative one from turning into a huge unsigned number.
    if (*size > 0) databases += static_cast<uint64_t>(*size);
  }
  auto available = free(folder);
  if (!available)
    return Errorf("checking free space in {}: {}", folder.string(), available.error());
  // The extra files are in plain form already; what is still to come of them is their work copy
  // and their part of the archive.
  const uint64_t need = (databases * 33 + files * 22) / 10;
  // The factors are 3.3 for the databases and 2.2 for the files, kept in whole numbers by dividing
  // by ten last. Databases of 1000 bytes and files of 500 need (33000 + 11000) / 10 = 4400 bytes,
  // and exactly that much free is enough.
  if (*available >= need) return {};
  constexpr uint64_t kMB = 1'048'576;
  return Errorf(
      "{} has {} MB free; this export needs about {} MB (the databases are {} MB, held at once in "
      "plain form, encrypted, and in the archive being written)",
      folder.string(), *available / kMB, need / kMB, (databases + files) / kMB);
}

// The options are taken by value because the defaults are written into them. An error ends the run
// at once, with one exception: a failure to record the finished export is handed back inside the
// result.
Result<RunResult> Run(const Context& ctx, Options o) {
  // 1. Defaults.
  if (!o.HTTP) {
    auto client = http::Client::New({.timeout = std::chrono::seconds(30)});
    if (!client) return client.error();
    o.HTTP = *client;
  }
  // Zero means not set, so passing it gives the default and not an export without waiting.
  if (o.Poll == Duration::zero()) o.Poll = std::chrono::seconds(5);
  if (o.Wait == Duration::zero()) o.Wait = std::chrono::seconds(300);
  base::Clock& clock = o.Clock != nullptr ? *o.Clock : base::SystemClock();
  if (o.OutDir.empty()) o.OutDir = ".";
  const Env& env = o.Env;

  // 2, 3. Required keys and recipients.
  if (auto missing = env.Missing(); !missing.empty()) {
    return Errorf(
        "the environment lacks {}; a platform that hides sensitive values on pull needs them "
        "added to the file by hand",
        base::Join(missing, ", "));
  }
  if (o.Recipients.empty()) return Error("pass at least one --recipient public key");

  // 4. The clients; nothing is sent yet.
  auto conn = connect(env);
  if (!conn) return conn.error();
  // The clients are replaced only as a pair; if just one is given, both stay those of the
  // environment. connect has run by then in either case, so the environment's URLs must be
  // acceptable, and the source kind still comes from DATABASE_URL.
  if (o.AppDB && o.MastraDB) {
    conn->app = *o.AppDB;
    conn->mastra = *o.MastraDB;
  }
  const hrana::Client& app = conn->app;
  const hrana::Client& mastra = conn->mastra;

  // 5. The key.
  if (auto ok = CheckEncryptionKey(ctx, app, env.Get("ZARNU_ENCRYPTION_KEY")); !ok) {
    return ok.error();
  }

  // 6, 7. Maintenance and version.
  std::string version = o.AppVersion;
  std::optional<TimePoint> since;
  // A start given by the caller comes before Force, and with either of them the app is not
  // contacted. Only the forced way leaves since empty. A version in the options wins over the one
  // the app reports.
  if (o.MaintenanceSince) {
    since = o.MaintenanceSince;
  } else if (o.Force) {
    if (version.empty()) return Error("--force needs --app-version, the release the app ran");
    logLine(o.Logf, "skipping the maintenance check (--force)");
  } else {
    const std::string url = o.AppURL.empty() ? env.Get("BETTER_AUTH_URL") : o.AppURL;
    auto m = CheckMaintenance(ctx, *o.HTTP, url);
    if (!m) return m.error();
    since = m->Since;
    if (version.empty()) version = m->Version;
  }
  // Reached with an empty version when the caller gave the start without a version, or when the
  // app's answer had no version header.
  if (version.empty()) return Error("the app did not report its version; pass --app-version");

  // 8-12. The folder, its leftovers, the space, the work and the migration.
  if (auto made = base::MakeDirs(o.OutDir, 0700); !made) return made.error();
  // Comes before the space check, so that room freed by removing leftovers is counted as
  // available.
  if (auto cleaned = archive::CleanStale(o.OutDir); !cleaned) return cleaned.error();
  if (auto room = CheckSpace(ctx, {&app, &mastra}, o.OutDir, o.Extra); !room) return room.error();
  if (auto idle = WaitForWork(ctx, app, o.Poll, o.Wait, clock, o.Logf); !idle) {
    return idle.error();
  }
  auto migration = lastMigration(ctx, app);
  if (!migration) return migration.error();
  // Built before anything is copied, so an environment that cannot be turned into a boot file ends
  // the run early. The text is written out only after the dumps.
  auto boot = env.Boot(o.DropEnv);
  if (!boot) return boot.error();

  // 14. The temporary folder, gone on every way out from here.
  auto tmp = archive::TempDir(o.OutDir);
  if (!tmp) return tmp.error();

  // The positions matter below: entries 0 and 1 are the targets of the dumps in the same order,
  // entry 2 receives the boot text, and the caller's extra files are added behind them.
  std::vector<archive::Source> sources = {
      {"app.sqlite.gz.enc", tmp->Path() / "app.sqlite"},
      {"mastra.sqlite.gz.enc", tmp->Path() / "mastra.sqlite"},
      {"boot.env.gz.enc", tmp->Path() / "boot.env"},
  };
  std::vector<std::string> warnings;
  const std::pair<const char*, const hrana::Client*> dumps[] = {{"app", &app}, {"Mastra", &mastra}};
  for (size_t i = 0; i < 2; ++i) {
    const auto& [name, db] = dumps[i];
    logLine(o.Logf, "copying the {} database", name);
    auto d = dbcopy::Dump(ctx, *db, sources[i].Path, o.Databases);
    if (!d) return Errorf("copying the {} database: {}", name, d.error());
    // A difference does not stop the export. If a table counts 120 rows and 118 were copied, the
    // archive is still made and the warning names both numbers.
    for (const auto& diff : d->Differences) {
      warnings.push_back(fmt::format(
          "The {} database changed while it was copied: its table {} counts {} rows, the archive "
          "holds {}; make sure nothing writes to it (ZARNU_MAINTENANCE on the app and on every "
          "worker) and export again.",
          name, diff.Table, diff.Counted, diff.Copied));
    }
  }
  if (auto w = writePrivate(sources[2].Path, *boot); !w) return w.error();
  sources.insert(sources.end(), o.Extra.begin(), o.Extra.end());

  logLine(o.Logf, "encrypting the archive");
  // Read once and used for the archive and for the row, so both carry the same creation time.
  const TimePoint created = clock.Now();
  auto written = archive::Write(ctx, o.OutDir, created, version, *migration, conn->source, since,
                                o.Recipients, sources);
  if (!written) return written.error();

  RunResult r;
  r.Warnings = std::move(warnings);
  r.Path = written->Path;
  r.Size = written->Size;
  r.SHA256 = written->SHA256;
  r.AppVersion = version;
  r.MaintenanceSince = since;
  for (const auto& rcp : o.Recipients) r.Fingerprints.push_back(keys::Fingerprint(rcp.Key));

  const std::string kind = o.LocalKind.empty() ? "local" : o.LocalKind;
  // Taken here because r.Path is emptied further down when the local file is removed, while the
  // row still needs the name.
  const std::string name = r.Path.filename().string();
  if (o.S3) {
    logLine(o.Logf, "uploading to {}", o.S3->URL(name));
    auto url = Upload(ctx, r.Path, r.SHA256, *o.S3);
    // The upload failed but the archive is complete, so it is left on disk. Its path goes into the
    // message and also into the attached WayBack.
    if (!url) {
      const std::string left = fmt::format("the archive is still at {}", r.Path.string());
      return Errorf("{}; {}", url.error(), left).With(base::WayBack{left});
    }
    r.Locations.push_back({.Kind = "s3",
                           .Location = *url,
                           .Host = std::nullopt,
                           .Endpoint = o.S3->Endpoint.empty()
                                           ? std::nullopt
                                           : std::optional<std::string>(o.S3->Endpoint)});
    // The local file is removed only once the upload has succeeded. The emptied path then tells
    // the caller that no local copy is left, and Locations lists the S3 object alone.
    if (o.KeepLocal) {
      r.Locations.push_back(localLocation(kind, r.Path));
    } else {
      if (::unlink(r.Path.c_str()) != 0) return base::ErrnoError("remove", r.Path, errno);
      r.Path.clear();
    }
  } else {
    r.Locations.push_back(localLocation(kind, r.Path));
  }

  // With CONSOLE_MAIL_URL set no row is written, and Console in the result says so.
  if (!env.Get("CONSOLE_MAIL_URL").empty()) {
    r.Console = true;
  } else {
    auto recorded = record(ctx, app,
                           {.Created = created,
                            .AppVersion = version,
                            .Migration = *migration,
                            .MaintenanceSince = since,
                            .FileName = name,
                            .Size = r.Size,
                            .SHA256 = r.SHA256,
                            .Recipients = o.Recipients,
                            .Locations = r.Locations,
                            .InstanceURL = env.Get("BETTER_AUTH_URL")});
    // The archive already exists at this point, so a failed insert goes into RecordErr and the run
    // still succeeds. A database without the table leaves Recorded false and RecordErr untouched.
    if (recorded) {
      r.Recorded = *recorded;
    } else {
      r.RecordErr = recorded.error();
    }
  }
  return r;
}

}  // namespace zarnu::export_
