// An export and its load, against the real sqld: both databases and the environment carried
// over, a wrong identity refused before anything is decrypted, the S3 upload of the run, and a
// failed record that leaves the export standing.
#include "internal/export/load.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/error.h"
#include "internal/base/file.h"
#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/dbcopy/dbcopy.h"
#include "internal/export/export_testing.h"
#include "internal/export/run.h"
#include "internal/testutil/moto_fixture.h"
#include "internal/testutil/sqld_fixture.h"
#include "internal/testutil/testutil.h"

namespace zarnu::export_ {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testutil::ScopedEnv;

// Each failing case expects the whole message, so it pins both the wording and which check speaks
// first: app address, Mastra address, common driver, then tokens. Two sets of option names show
// that the messages use the names passed in and not fixed ones.
TEST(CheckTargets, NeedsOneDriverAndBothTokens) {
  const TargetNames move = {"--to", "--token", "--mastra-url", "--mastra-token"};
  struct Case {
    const char* name;
    const TargetNames* names;
    std::string app, appToken, mastra, mastraToken;
    std::string driver;  // empty: fails
    std::string error;
  } cases[] = {
      {"two sqld addresses", &kLoadNames, "HTTPS://db.example.com", "a", "ws://m.example.com:8080",
       "m", "sqld", ""},
      {"two Turso databases", &kLoadNames, "libsql://a-acme.turso.io", "a",
       "LibSQL://m-acme.turso.io", "m", "turso", ""},
      {"tokens are not trimmed", &kLoadNames, "http://a", " ", "wss://m", " ", "sqld", ""},
      {"no scheme", &kLoadNames, "db.example.com", "a", "http://m", "m", "",
       "--database-url: \"db.example.com\" needs a libsql:// address (Turso) or an http(s):// or "
       "ws(s):// address (sqld)"},
      {"an unreadable address", &kLoadNames, "http://a b", "a", "http://m", "m", "",
       "--database-url: \"http://a b\" is not a URL"},
      {"another scheme for Mastra", &move, "http://a", "a", "ftp://m", "m", "",
       "--mastra-url: \"ftp://m\" needs a libsql:// address (Turso) or an http(s):// or ws(s):// "
       "address (sqld)"},
      {"mixed drivers before the tokens", &move, "libsql://a.turso.io", "", "http://m", "", "",
       "--to and --mastra-url must both be Turso (libsql://) or both be sqld (http(s):// or "
       "ws(s)://), because the app runs one database driver"},
      {"a Mastra token missing", &kLoadNames, "http://a", "a", "http://m", "", "",
       "pass --database-token and --mastra-token: the app needs a token for each database"},
      {"an app token missing", &move, "http://a", "", "http://m", "m", "",
       "pass --token and --mastra-token: the app needs a token for each database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = CheckTargets(*c.names, c.app, c.appToken, c.mastra, c.mastraToken);
    if (c.error.empty()) {
      ASSERT_TRUE(d) << d.error().message();
      EXPECT_EQ(*d, c.driver);
    } else {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().message(), c.error);
    }
  }
}

// Reaches the targets of the tests, whose addresses name sqld namespaces by host
// ("http://db3.sqld:8080"), through the one test server.
Connector viaServer(const testutil::SqldServer& server) {
  return [&server](std::string_view url, std::string token) -> Result<hrana::Client> {
    auto u = base::ParseURL(url);
    if (!u) return u.error();
    auto c = hrana::New(server.URL(), std::move(token));
    if (!c) return c.error();
    return c->WithHost(u->host.substr(0, u->host.find(':')));
  };
}

// A fresh namespace as a load target: its address and its client.
struct Target {
  std::string url;
  hrana::Client client;
};
Target newTarget(testutil::SqldServer& server) {
  auto host = server.NewDatabase();
  EXPECT_TRUE(host) << host.error().message();
  auto c = hrana::New(server.URL(), server.Token());
  EXPECT_TRUE(c);
  // Port 8080 is not dialled: viaServer cuts it off and uses the server's own address. The client
  // reaches the same namespace directly, so a test can inspect what a load wrote.
  return {"http://" + *host + ":8080", c->WithHost(*host)};
}

TEST(RunAndLoad, CarryBothDatabasesAndTheEnvironment) {
  ZARNU_SQLD_OR_SKIP(server);
  testing::Deployment d(*server);
  const auto ctx = Context::Background();
  // Taken before the run, because the run adds a row to export_record in the live database. The
  // loaded copy is compared with this state, so the archive must not contain its own record.
  const std::string appBefore = testing::Dump(d.app);
  const std::string mastraBefore = testing::Dump(d.mastra);
  testutil::TempDir dir;
  const auto out = dir / "exports";
  ASSERT_TRUE(base::WriteFile(dir / "Caddyfile", "mail.example.com {}\n", 0600));

  std::vector<std::string> lines;
  Options o = d.options(out);
  o.Logf = [&](std::string_view l) { lines.emplace_back(l); };
  // SMTP_HOST must vanish from boot.env, the empty CONSOLE_MAIL_URL must survive as an empty
  // value, and the quotes of GREETING belong to the value and must come back unchanged.
  o.DropEnv = {"SMTP_HOST"};
  o.Env.Set("CONSOLE_MAIL_URL", "");
  o.Env.Set("GREETING", "\"quoted\"");
  o.Extra = {{"Caddyfile.gz.enc", dir / "Caddyfile"}};
  auto r = export_::Run(ctx, o);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(lines, ElementsAre("copying the app database", "copying the Mastra database",
                                 "encrypting the archive"));
  // The site sends "v1.4.0"; the result has no v.
  EXPECT_EQ(r->AppVersion, "1.4.0");
  EXPECT_EQ(r->MaintenanceSince, *base::ParseRFC3339("2026-03-14T10:00:00.5Z"));
  // The name comes from the fake clock: 2026-03-14T10:05:00Z becomes 20260314T100500Z.
  EXPECT_EQ(r->Path, out / "zarnu-export-20260314T100500Z.tar");
  EXPECT_EQ(r->Size, static_cast<int64_t>(std::filesystem::file_size(r->Path)));
  EXPECT_EQ(r->SHA256, testing::FileSHA256(r->Path));
  EXPECT_THAT(r->Fingerprints, ElementsAre(keys::Fingerprint(d.pair.pub.Key)));
  ASSERT_EQ(r->Locations.size(), 1u);
  EXPECT_EQ(r->Locations[0].Kind, "local");
  EXPECT_EQ(r->Locations[0].Location, std::filesystem::absolute(r->Path).string());
  EXPECT_TRUE(r->Recorded) << "an empty CONSOLE_MAIL_URL still records";
  EXPECT_FALSE(r->Console);
  EXPECT_FALSE(r->RecordErr);
  EXPECT_EQ(std::filesystem::status(out).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  EXPECT_FALSE(testing::HoldsTemp(out));
  // The first answer already announces maintenance, so one request is enough and no polling
  // follows.
  EXPECT_EQ(d.site.RequestCount(), 1u);

  auto row = d.app.Query(ctx,
                         "SELECT file_name, app_version, migration, size, sha256 FROM "
                         "export_record");
  ASSERT_TRUE(row) << row.error().message();
  ASSERT_EQ(row->Rows.size(), 1u);
  EXPECT_EQ(row->Rows[0][0], hrana::Value("zarnu-export-20260314T100500Z.tar"));
  EXPECT_EQ(row->Rows[0][1], hrana::Value("1.4.0"));
  EXPECT_EQ(row->Rows[0][2], hrana::Value("0042_exports"));
  EXPECT_EQ(row->Rows[0][3], hrana::Value(r->Size));
  EXPECT_EQ(row->Rows[0][4], hrana::Value(r->SHA256));

  // No key is passed: the header can be read without one. It lists the files in order, with the
  // extras after boot.env.
  auto meta = archive::ReadMetadata(r->Path);
  ASSERT_TRUE(meta) << meta.error().message();
  EXPECT_EQ(meta->Header.Source, "sqld");
  EXPECT_EQ(meta->Header.Migration, "0042_exports");
  EXPECT_THAT(meta->Header.Files, ElementsAre("app.sqlite.gz.enc", "mastra.sqlite.gz.enc",
                                              "boot.env.gz.enc", "Caddyfile.gz.enc"));

  // Loaded into two fresh namespaces, with a new app address.
  Target app = newTarget(*server), mastra = newTarget(*server);
  lines.clear();
  auto loaded = load(
      ctx, r->Path, d.pair.key, keys::Passphrase(), app.url, "app-token", mastra.url,
      "mastra-token", "https://mail.new.example",
      [&](std::string_view l) { lines.emplace_back(l); }, viaServer(*server));
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_THAT(lines, ElementsAre("decrypting the archive", "loading the app database",
                                 "loading the Mastra database"));
  // Equal dumps also mean that the Mastra trigger left no log rows for the copied threads and that
  // the AUTOINCREMENT counter of message arrived as 3.
  EXPECT_EQ(testing::Dump(app.client), appBefore);
  EXPECT_EQ(testing::Dump(mastra.client), mastraBefore);
  EXPECT_EQ(loaded->AppVersion, "1.4.0");
  EXPECT_TRUE(loaded->AuthURLChanged);
  EXPECT_EQ(loaded->PreviousAuthURL, d.site.URL("/"));
  // The order counts. Settings of boot.env keep their places, with BETTER_AUTH_URL changed where
  // it stood, and the five database settings follow. SMTP_HOST was dropped on request; the
  // source's database addresses and SQLD_ADMIN_KEY do not come back either.
  EXPECT_THAT(
      loaded->Env.Lines(),
      ElementsAre("ZARNU_ENCRYPTION_KEY=" + d.key.text, "BETTER_AUTH_SECRET=s3cret",
                  "BETTER_AUTH_URL=https://mail.new.example", "ZARNU_OWNER_EMAIL=owner@example.com",
                  "CONSOLE_MAIL_URL=", "GREETING=\"quoted\"", "ZARNU_DB_DRIVER=sqld",
                  "DATABASE_URL=" + app.url, "DATABASE_AUTH_TOKEN=app-token",
                  "MASTRA_DATABASE_URL=" + mastra.url, "MASTRA_DATABASE_AUTH_TOKEN=mastra-token"));
  // The load made its temporary folder beside the archive, that is in out, so a leftover would
  // also count as a second entry below.
  EXPECT_FALSE(testing::HoldsTemp(out));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(out), {}), 1)
      << "only the archive stays";

  // The same address, or none, changes nothing.
  for (std::string same : {d.site.URL("/"), std::string()}) {
    // A filled target is refused, so each round takes two new ones. The archive itself can be
    // loaded repeatedly.
    Target a = newTarget(*server), m = newTarget(*server);
    auto again = load(ctx, r->Path, d.pair.key, keys::Passphrase(), a.url, "t", m.url, "t", same,
                      nullptr, viaServer(*server));
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_FALSE(again->AuthURLChanged);
    EXPECT_EQ(again->PreviousAuthURL, d.site.URL("/"));
    EXPECT_EQ(again->Env.Get("BETTER_AUTH_URL"), d.site.URL("/"));
  }
}

TEST(Load, RefusesBeforeDecryptingAndTouchesNoDatabaseOnAWrongIdentity) {
  ZARNU_SQLD_OR_SKIP(server);
  testing::Deployment d(*server);
  const auto ctx = Context::Background();
  testutil::TempDir dir;
  auto kdf = keys::NewKDF();
  ASSERT_TRUE(kdf);
  auto derived = keys::Derive(keys::Passphrase("correct horse battery staple"), *kdf);
  ASSERT_TRUE(derived);
  Options o = d.options(dir.path());
  // The KDF settings travel with the recipient. A load by passphrase gets nothing but the archive
  // and the phrase, so it must find them there to derive the same key.
  o.Recipients.push_back({.Key = derived->Public(), .KDF = *kdf});
  // Force skips the question to the site, so there is no maintenance time and the version comes
  // from AppVersion: 1.3.9 and not the site's 1.4.0.
  o.Force = true;
  o.AppVersion = "1.3.9";
  auto r = export_::Run(ctx, o);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->MaintenanceSince);
  EXPECT_EQ(d.site.RequestCount(), 0u) << "--force asks nothing";

  // The passphrase opens it as well.
  {
    // Separate targets, because this load succeeds and fills them, while app and mastra below must
    // start empty for the failing cases.
    Target a = newTarget(*server), m = newTarget(*server);
    auto ok = load(ctx, r->Path, std::nullopt, keys::Passphrase("correct horse battery staple"),
                   a.url, "t", m.url, "t", "", nullptr, viaServer(*server));
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(ok->AppVersion, "1.3.9");
  }

  const auto stranger = testing::NewPair();
  Target app = newTarget(*server), mastra = newTarget(*server);
  Target full = newTarget(*server);
  // A single view, without a table or a row, is enough for a database to count as not empty.
  testing::RunSQL(full.client, {"CREATE VIEW v AS SELECT 1"});
  struct Case {
    const char* name;
    std::optional<keys::PrivateKey> key;
    std::string passphrase;
    std::string appURL, mastraURL;
    std::string error;  // substring
  } cases[] = {
      {"a wrong key", stranger.key, "", app.url, mastra.url, ""},
      {"a wrong passphrase", std::nullopt, "wrong horse", app.url, mastra.url, ""},
      {"an app target that is not empty", d.pair.key, "", full.url, mastra.url,
       "--database-url: the target database is not empty: it has "},
      {"a Mastra target that is not empty", d.pair.key, "", app.url, full.url,
       "--mastra-url: the target database is not empty: it has "},
      {"no archive", d.pair.key, "", app.url, mastra.url, "missing.tar"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case is picked by its name, so renaming it in the table would hand it the real archive
    // and the load would succeed.
    const auto path = std::string(c.name) == "no archive" ? dir / "missing.tar" : r->Path;
    auto l = load(ctx, path, c.key, keys::Passphrase(c.passphrase), c.appURL, "t", c.mastraURL, "t",
                  "", nullptr, viaServer(*server));
    ASSERT_FALSE(l);
    if (!c.error.empty()) {
      EXPECT_THAT(l.error().message(), HasSubstr(c.error));
    }
    // Checked after each case on the same two targets. In the case of the filled Mastra target it
    // shows that the app database was not loaded before the Mastra one was looked at.
    EXPECT_TRUE(dbcopy::Empty(ctx, app.client)) << "the app target stays empty";
    EXPECT_TRUE(dbcopy::Empty(ctx, mastra.client)) << "the Mastra target stays empty";
    EXPECT_FALSE(testing::HoldsTemp(dir.path()));
  }
}

TEST(RunS3, UploadsTheArchiveAndKeepsItOnRequestOrOnFailure) {
  ZARNU_SQLD_OR_SKIP(server);
  ZARNU_MOTO_OR_SKIP(moto, {.auth = true});
  // Declared before any S3 call, because the target below holds no keys; they come from the
  // environment.
  testing::AWSEnv aws(moto->AccessKeyID(), moto->SecretAccessKey());
  testing::Deployment d(*server);
  const auto ctx = Context::Background();
  // The bucket does not exist yet, which makes the first upload fail. The same target works once
  // the bucket has been created further down.
  const S3Target missing{.Bucket = "exports", .Prefix = "nightly/", .Endpoint = moto->URL()};

  {
    SCOPED_TRACE("a refused upload keeps the archive and names it");
    testutil::TempDir dir;
    Options o = d.options(dir.path());
    o.S3 = missing;
    auto r = export_::Run(ctx, o);
    // A failed upload fails the whole run, yet the finished archive stays in the output folder and
    // the message ends with its path.
    ASSERT_FALSE(r);
    const auto path = dir / "zarnu-export-20260314T100500Z.tar";
    EXPECT_THAT(r.error().message(), ::testing::StartsWith("uploading to s3://exports/nightly/"));
    EXPECT_THAT(r.error().message(),
                ::testing::EndsWith("; the archive is still at " + path.string()));
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_FALSE(testing::HoldsTemp(dir.path()));
  }

  // The bucket, made through the store's own API.
  auto client = missing.client(ctx);
  ASSERT_TRUE(client) << client.error().message();
  auto made =
      client->REST(ctx, {.Operation = "CreateBucket", .Method = "PUT", .Bucket = "exports"});
  ASSERT_TRUE(made) << made.error().message();

  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "kept" : "uploaded only");
    testutil::TempDir dir;
    // Each round gets its own file name: the clock moves from 10:05:00 to 10:05:01 and then to
    // 10:05:02, so the second upload does not overwrite the first object.
    d.clock.Advance(std::chrono::seconds(1));
    std::vector<std::string> lines;
    Options o = d.options(dir.path());
    o.S3 = missing;
    o.KeepLocal = keep;
    o.LocalKind = "server";
    o.Env.Set("CONSOLE_MAIL_URL", "https://console.example.com");
    o.Logf = [&](std::string_view l) { lines.emplace_back(l); };
    auto r = export_::Run(ctx, o);
    ASSERT_TRUE(r) << r.error().message() << "\n" << moto->Log();
    // Gives the run's own file name only because the fake clock stands still while the run works.
    const std::string name = archive::FileName(d.clock.Now());
    EXPECT_EQ(lines.back(), "uploading to s3://exports/nightly/" + name);
    ASSERT_EQ(r->Locations.size(), keep ? 2u : 1u);
    EXPECT_EQ(r->Locations[0].Kind, "s3");
    EXPECT_EQ(r->Locations[0].Location, "s3://exports/nightly/" + name);
    EXPECT_EQ(r->Locations[0].Endpoint, moto->URL());
    EXPECT_FALSE(r->Locations[0].Host);
    if (keep) {
      EXPECT_EQ(r->Locations[1].Kind, "server");
      EXPECT_EQ(r->Path, dir / name);
      EXPECT_TRUE(std::filesystem::exists(dir / name));
    } else {
      EXPECT_TRUE(r->Path.empty());
      EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "the upload replaces the file";
    }
    EXPECT_TRUE(r->Console);
    EXPECT_FALSE(r->Recorded);
    // Asks the store itself instead of relying on the result: the object has the archive's size,
    // and its SHA-256 travels as metadata.
    auto head = client->REST(ctx, {.Operation = "HeadObject",
                                   .Method = "HEAD",
                                   .Bucket = "exports",
                                   .Key = "nightly/" + name});
    ASSERT_TRUE(head) << head.error().message();
    EXPECT_EQ(head->Headers.Get("Content-Length"), std::to_string(r->Size));
    EXPECT_EQ(head->Headers.Get("x-amz-meta-sha256"), r->SHA256);
  }
  // Covers all three runs. The two uploads had a console address set and left the table alone; the
  // refused one had none, so the zero also shows that a failed upload is not recorded.
  auto rows = d.app.Query(ctx, "SELECT COUNT(*) FROM export_record");
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->Rows[0][0], hrana::Value(int64_t{0})) << "the console lists these exports";
}

TEST(RunRecord, AFailedRecordLeavesTheExportStanding) {
  ZARNU_SQLD_OR_SKIP(server);
  testing::Deployment d(*server);
  // In effect this renames the column, so the run's insert names one that is gone. SQLite wants a
  // default other than NULL when a NOT NULL column is added.
  testing::RunSQL(d.app, {"ALTER TABLE export_record DROP COLUMN instance_url",
                          "ALTER TABLE export_record ADD COLUMN instance NOT NULL DEFAULT ''"});
  testutil::TempDir dir;
  auto r = export_::Run(Context::Background(), d.options(dir.path()));
  ASSERT_TRUE(r) << r.error().message();
  // A failed insert does not fail the run: the result is good, and RecordErr holds the reason,
  // which names the missing column.
  EXPECT_FALSE(r->Recorded);
  ASSERT_TRUE(r->RecordErr);
  EXPECT_THAT(r->RecordErr->message(), HasSubstr("instance_url"));
  EXPECT_TRUE(std::filesystem::exists(r->Path));
}

}  // namespace
}  // namespace zarnu::export_
