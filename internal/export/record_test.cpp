// The export_record row against the real sqld (sqld_fixture.h): its JSON, one row per call,
// nothing without a fitting table; and the local location and SHA-256 of an archive.
#include "internal/export/record.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/base/error.h"
#include "internal/testutil/sqld_fixture.h"
#include "internal/testutil/testutil.h"

namespace zarnu::export_ {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Of the columns after id, maintenance_since alone accepts NULL, which is what lets the row of a
// forced export in.
const char* kTable =
    "CREATE TABLE export_record (id TEXT PRIMARY KEY, created_at INTEGER NOT NULL, app_version "
    "TEXT NOT NULL, migration TEXT NOT NULL, maintenance_since INTEGER, file_name TEXT NOT NULL, "
    "size INTEGER NOT NULL, sha256 TEXT NOT NULL, recipients TEXT NOT NULL, locations TEXT NOT "
    "NULL, instance_url TEXT NOT NULL)";

// A fresh key without a KDF, which the JSON has to list with passphrase false.
keys::Public pairRecipient() {
  auto key = keys::Generate();
  EXPECT_TRUE(key) << key.error().message();
  return {.Key = key->Public(), .KDF = std::nullopt};
}

// The key is generated like the other one, not derived from a passphrase. Attaching a KDF is
// enough, because recipientsJSON looks only at whether one is present.
keys::Public passphraseRecipient() {
  auto key = keys::Generate();
  auto kdf = keys::NewKDF();
  EXPECT_TRUE(key && kdf);
  return {.Key = key->Public(), .KDF = *kdf};
}

TEST(RecordJSON, IsCompactOrderedAndHTMLSafe) {
  // Between them the three locations cover both optional members absent, only an endpoint, and
  // only a host. The last path also carries the UTF-8 bytes of U+2028 and U+2029, a quote and a
  // backslash, so both the ordinary JSON escapes and the HTML-safe ones are exercised.
  std::vector<Location> locations = {
      {.Kind = "s3", .Location = "s3://b/x<y>.tar", .Host = std::nullopt, .Endpoint = std::nullopt},
      {.Kind = "s3",
       .Location = "s3://b/a.tar",
       .Host = std::nullopt,
       .Endpoint = "http://store:9000/?a=1&b=2"},
      {.Kind = "local",
       .Location = "/srv/a&b\xe2\x80\xa8\xe2\x80\xa9\"\\.tar",
       .Host = "mail-1",
       .Endpoint = std::nullopt},
  };
  EXPECT_EQ(locationsJSON(locations),
            R"([{"kind":"s3","location":"s3://b/x\u003cy\u003e.tar","host":null,"endpoint":null},)"
            R"({"kind":"s3","location":"s3://b/a.tar","host":null,)"
            R"("endpoint":"http://store:9000/?a=1\u0026b=2"},)"
            R"({"kind":"local","location":"/srv/a\u0026b\u2028\u2029\"\\.tar","host":"mail-1",)"
            R"("endpoint":null}])");
  EXPECT_EQ(locationsJSON({}), "[]");

  auto pair = pairRecipient();
  auto pass = passphraseRecipient();
  // The keys differ on every run, so the expected text is put together from their fingerprints.
  // The order must be that of the input.
  EXPECT_EQ(recipientsJSON({pair, pass}), R"([{"fingerprint":")" + keys::Fingerprint(pair.Key) +
                                              R"(","passphrase":false},{"fingerprint":")" +
                                              keys::Fingerprint(pass.Key) +
                                              R"(","passphrase":true}])");
}

TEST(Record, WritesOneRowPerCall) {
  ZARNU_SQLD_OR_SKIP(server);
  auto db = server->NewDatabase();
  ASSERT_TRUE(db) << db.error().message();
  auto client = hrana::New(server->URL(), "");
  ASSERT_TRUE(client) << client.error().message();
  // The client is made for the server and then pointed at the new database, whose only
  // export_record rows are the ones written below. That keeps the count of two exact.
  hrana::Client app = client->WithHost(*db);
  const auto ctx = Context::Background();
  ASSERT_TRUE(app.Query(ctx, kTable));

  auto pair = pairRecipient();
  auto pass = passphraseRecipient();
  // The creation time ends in 123 milliseconds, so a row that stored whole seconds would fail the
  // comparison below. No maintenance start is set at first, as for a forced export.
  recordRow row{
      .Created = TimePoint(std::chrono::milliseconds(1773446400123)),
      .AppVersion = "1.4.0",
      .Migration = "0042_exports",
      .MaintenanceSince = std::nullopt,
      .FileName = "zarnu-export-20260314.tar",
      .Size = 123456789,
      .SHA256 = std::string(64, 'a'),
      .Recipients = {pair, pass},
      .Locations = {{.Kind = "s3",
                     .Location = "s3://b/nightly/zarnu-export-20260314.tar",
                     .Host = std::nullopt,
                     .Endpoint = std::nullopt},
                    {.Kind = "local",
                     .Location = "/srv/a&b/zarnu-export-20260314.tar",
                     .Host = "mail-1",
                     .Endpoint = std::nullopt}},
      .InstanceURL = "https://mail.example.com",
  };
  auto forced = record(ctx, app, row);
  ASSERT_TRUE(forced) << forced.error().message();
  EXPECT_TRUE(*forced);
  // Nothing but the start changes for the second call. The two rows are otherwise built from equal
  // values, so the insert depends on a new id to satisfy the primary key.
  row.MaintenanceSince = TimePoint(std::chrono::milliseconds(1773446000999));
  auto second = record(ctx, app, row);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_TRUE(*second);

  // The sort expression is 0 for a NULL start and 1 otherwise, so the forced export is row 0 and
  // the other is row 1, whatever order the database stores them in.
  auto rows = app.Query(ctx,
                        "SELECT id, created_at, app_version, migration, maintenance_since, "
                        "file_name, size, sha256, recipients, locations, instance_url "
                        "FROM export_record ORDER BY maintenance_since IS NOT NULL");
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->Rows.size(), 2u);
  const auto& r = rows->Rows[0];
  EXPECT_THAT(r[0].text(), MatchesRegex("[0-9a-f]{32}"));
  // The ids are random, so only their form and their difference can be checked.
  EXPECT_NE(r[0], rows->Rows[1][0]) << "every row gets its own id";
  EXPECT_EQ(r[1], hrana::Value(int64_t{1773446400123}));
  EXPECT_EQ(r[2], hrana::Value("1.4.0"));
  EXPECT_EQ(r[3], hrana::Value("0042_exports"));
  EXPECT_TRUE(r[4].IsNull()) << "a forced export has no maintenance start";
  EXPECT_EQ(r[5], hrana::Value("zarnu-export-20260314.tar"));
  EXPECT_EQ(r[6], hrana::Value(int64_t{123456789}));
  EXPECT_EQ(r[7], hrana::Value(std::string(64, 'a')));
  EXPECT_EQ(r[8].text(), R"([{"fingerprint":")" + keys::Fingerprint(pair.Key) +
                             R"(","passphrase":false},{"fingerprint":")" +
                             keys::Fingerprint(pass.Key) + R"(","passphrase":true}])");
  EXPECT_EQ(r[9].text(), R"([{"kind":"s3","location":"s3://b/nightly/zarnu-export-20260314.tar",)"
                         R"("host":null,"endpoint":null},{"kind":"local",)"
                         R"("location":"/srv/a\u0026b/zarnu-export-20260314.tar","host":"mail-1",)"
                         R"("endpoint":null}])");
  EXPECT_EQ(r[10], hrana::Value("https://mail.example.com"));
  EXPECT_EQ(rows->Rows[1][4], hrana::Value(int64_t{1773446000999}));
}

TEST(Record, WritesNothingWithoutAFittingTable) {
  ZARNU_SQLD_OR_SKIP(server);
  auto client = hrana::New(server->URL(), "");
  ASSERT_TRUE(client) << client.error().message();
  const auto ctx = Context::Background();
  // Shared by both halves of the test, so the different outcomes come from the tables alone.
  // MaintenanceSince is left out and therefore empty, and the empty Locations become the text [].
  const recordRow row{.Created = TimePoint(std::chrono::seconds(1773446400)),
                      .AppVersion = "1.0.0",
                      .Migration = "0001",
                      .FileName = "a.tar",
                      .Size = 1,
                      .SHA256 = std::string(64, '0'),
                      .Recipients = {pairRecipient()},
                      .Locations = {},
                      .InstanceURL = "https://mail.example.com"};

  // A release before export records: no table, no insert, no error.
  auto old = server->NewDatabase();
  ASSERT_TRUE(old) << old.error().message();
  hrana::Client oldApp = client->WithHost(*old);
  ASSERT_TRUE(oldApp.Query(ctx, "CREATE TABLE other (id TEXT)"));
  auto none = record(ctx, oldApp, row);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(*none);
  // Finding other as the sole table shows that record did not create export_record when it was
  // missing.
  auto tables = oldApp.Query(ctx, "SELECT name FROM sqlite_schema WHERE type = 'table'");
  ASSERT_TRUE(tables) << tables.error().message();
  ASSERT_EQ(tables->Rows.size(), 1u);
  EXPECT_EQ(tables->Rows[0][0], hrana::Value("other"));

  // A table of another shape: the database's refusal.
  auto odd = server->NewDatabase();
  ASSERT_TRUE(odd) << odd.error().message();
  hrana::Client oddApp = client->WithHost(*odd);
  // The name fits, so record's look into the schema succeeds and the insert is really sent. The
  // table ends after app_version, which makes migration, fourth in the insert's list, the first
  // column it lacks.
  ASSERT_TRUE(oddApp.Query(ctx,
                           "CREATE TABLE export_record (id TEXT PRIMARY KEY, created_at "
                           "INTEGER, app_version TEXT)"));
  auto refused = record(ctx, oddApp, row);
  ASSERT_FALSE(refused);
  // The message has to hold both the statement that failed and the database's own reason, since
  // record passes the client's error on unchanged.
  EXPECT_THAT(refused.error().message(),
              HasSubstr("INSERT INTO export_record (id, created_at, app_version"));
  EXPECT_THAT(refused.error().message(), HasSubstr("has no column named migration"));
}

TEST(LocalLocation, IsAbsoluteOnThisMachine) {
  char cwd[4096];
  // A relative path is resolved against the working directory of the process, so the expected
  // location is built from it.
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  auto host = hostname();
  ASSERT_TRUE(host);
  EXPECT_FALSE(host->empty());

  // The file need not exist. The ./ in the middle drops out when the path is normalised.
  auto rel = localLocation("local", "exports/./a.tar");
  EXPECT_EQ(rel.Kind, "local");
  EXPECT_EQ(rel.Location, std::string(cwd) + "/exports/a.tar");
  EXPECT_EQ(rel.Host, host);
  EXPECT_EQ(rel.Endpoint, std::nullopt);

  // An absolute path does not involve the working directory, and .. cancels the exports folder
  // before it. The kind is handed through as given.
  auto abs = localLocation("server", "/srv/exports/../a.tar");
  EXPECT_EQ(abs.Kind, "server");
  EXPECT_EQ(abs.Location, "/srv/a.tar");
}

}  // namespace
}  // namespace zarnu::export_
