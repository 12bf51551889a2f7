/*
 * Builds the seeded databases, key, site and environment that the export tests run against.
 * Deployment ties them together: its constructor seals a servers value under a random key, stores
 * it in the app database, serves a maintenance answer and writes an environment with the same key
 * and addresses, which options() hands to a run. Dump turns a database into text, so that its
 * state before an export can be compared with the state after a load. Helpers that return a value
 * report errors with EXPECT and go on; void ones stop themselves with ASSERT.
 */
#include "internal/export/export_testing.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <sstream>

#include "internal/base/base64.h"
#include "internal/base/hex.h"
#include "internal/base/text.h"

namespace zarnu::export_::testing {

// Both fields hold the same 32 bytes: Seal takes the raw ones, the environment carries the base64
// text.
AppKey NewAppKey() {
  std::string key(32, '\0');
  EXPECT_EQ(RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), 32), 1);
  return {key, base::EncodeBase64(key)};
}

// key must hold 32 bytes, because OpenSSL gets a bare pointer and reads as many as AES-256 needs.
std::string Seal(const std::string& key, const std::string& plain, size_t nonce_size) {
  std::string nonce(nonce_size, '\0');
  EXPECT_EQ(
      RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), static_cast<int>(nonce_size)), 1);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  std::string out(plain.size(), '\0');
  std::string tag(16, '\0');
  int n = 0, tail = 0;
  // Only the cipher is set here; key and nonce wait for the second init, because GCM must know the
  // nonce length before it takes the nonce.
  EXPECT_EQ(EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce_size), nullptr),
            1);
  EXPECT_EQ(
      EVP_EncryptInit_ex(c, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(nonce.data())),
      1);
  EXPECT_EQ(EVP_EncryptUpdate(c, reinterpret_cast<unsigned char*>(out.data()), &n,
                              reinterpret_cast<const unsigned char*>(plain.data()),
                              static_cast<int>(plain.size())),
            1);
  // GCM ciphertext is as long as the plaintext, so this adds no bytes and tail stays 0, but it
  // completes the tag, which can be read only afterwards.
  EXPECT_EQ(EVP_EncryptFinal_ex(c, reinterpret_cast<unsigned char*>(out.data()) + n, &tail), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, tag.data()), 1);
  EVP_CIPHER_CTX_free(c);
  // Base64 has no colon, so the fields can be split at the colons. The tag stands before the
  // ciphertext.
  return "v1:" + base::EncodeBase64(nonce) + ":" + base::EncodeBase64(tag) + ":" +
         base::EncodeBase64(out);
}

hrana::Client NewNamespace(testutil::SqldServer& server) {
  auto host = server.NewDatabase();
  EXPECT_TRUE(host) << host.error().message();
  auto client = hrana::New(server.URL(), server.Token());
  EXPECT_TRUE(client) << client.error().message();
  return client->WithHost(host ? *host : "");
}

// A failed statement skips the rest, but ASSERT returns only from this helper, so the caller goes
// on.
void RunSQL(const hrana::Client& db, const std::vector<std::string>& statements) {
  for (const auto& sql : statements) {
    auto r = db.Query(Context::Background(), sql);
    ASSERT_TRUE(r) << r.error().message();
  }
}

void SeedApp(const hrana::Client& db, const hrana::Value& servers) {
  // AUTOINCREMENT makes SQLite keep a counter for message, which stands at 3 after these rows.
  // sent_at holds text in one row and an integer in another, so a copy must keep the type of each
  // value and not that of the column.
  RunSQL(db, {
                 "CREATE TABLE instance_config (id INTEGER PRIMARY KEY, servers, is_current "
                 "INTEGER NOT NULL)",
                 "CREATE TABLE workflow_run (id TEXT PRIMARY KEY, lease_expires_at INTEGER)",
                 "CREATE TABLE workflow_tick (id TEXT PRIMARY KEY, lease_expires_at INTEGER)",
                 "CREATE TABLE schema_migration (id TEXT PRIMARY KEY)",
                 "INSERT INTO schema_migration VALUES ('0041_tags'), ('0042_exports')",
                 "CREATE TABLE export_record (id TEXT PRIMARY KEY, created_at INTEGER NOT NULL, "
                 "app_version TEXT NOT NULL, migration TEXT NOT NULL, maintenance_since INTEGER, "
                 "file_name TEXT NOT NULL, size INTEGER NOT NULL, sha256 TEXT NOT NULL, "
                 "recipients TEXT NOT NULL, locations TEXT NOT NULL, instance_url TEXT NOT NULL)",
                 "CREATE TABLE message (id INTEGER PRIMARY KEY AUTOINCREMENT, subject TEXT, body "
                 "BLOB, score REAL, sent_at DATETIME)",
                 "INSERT INTO message (subject, body, score, sent_at) VALUES ('hello', "
                 "x'00ff10', 1.5, '2026-03-14 10:00:00'), (NULL, zeroblob(70000), NULL, NULL), "
                 "('ünï ''q''', x'', -0.25, 1773446400)",
             });
  // servers has no declared type, so SQLite stores the bound value in the type it came with. A
  // reader must pass over the 'old' row, whose is_current is 0.
  auto r = db.Query(Context::Background(),
                    "INSERT INTO instance_config (servers, is_current) VALUES ('old', 0), (?, 1)",
                    {servers});
  ASSERT_TRUE(r) << r.error().message();
}

void SeedMastra(const hrana::Client& db) {
  // The trigger comes after the inserts, so mastra_log starts empty; a copy that let it fire for
  // loaded rows would add 'a' and 'b' there and change the dump. 9223372036854775807 is the
  // largest 64-bit integer and would lose digits as a double.
  RunSQL(db, {
                 "CREATE TABLE mastra_threads (id TEXT PRIMARY KEY, n INTEGER, r REAL, b BLOB, "
                 "t TEXT, z)",
                 "INSERT INTO mastra_threads VALUES ('a', 9223372036854775807, 3.25, x'deadbeef', "
                 "'line\nbreak', NULL), ('b', -1, 1e300, x'00', '', 7)",
                 "CREATE INDEX mastra_threads_n ON mastra_threads (n)",
                 "CREATE VIEW mastra_big AS SELECT id FROM mastra_threads WHERE n > 0",
                 "CREATE TABLE mastra_log (id INTEGER PRIMARY KEY, what TEXT)",
                 "CREATE TRIGGER mastra_threads_log AFTER INSERT ON mastra_threads BEGIN INSERT "
                 "INTO mastra_log (what) VALUES (new.id); END",
             });
}

std::string Dump(const hrana::Client& db) {
  const auto ctx = Context::Background();
  auto tables = db.Query(ctx,
                         "SELECT type, name, sql FROM sqlite_schema WHERE name NOT LIKE 'sqlite_%' "
                         "AND name NOT LIKE '_litestream%' AND name NOT LIKE 'libsql_%' "
                         "ORDER BY type, name");
  EXPECT_TRUE(tables) << tables.error().message();
  if (!tables) return "";
  std::string out;
  for (const auto& t : tables->Rows) {
    out += t[0].text() + " " + t[1].text() + ": " + (t[2].IsNull() ? "" : t[2].text()) + "\n";
    if (t[0].text() != "table") continue;
    // The first column of each seeded table is its primary key, so this order is unambiguous.
    auto rows = db.Query(ctx, "SELECT * FROM \"" + t[1].text() + "\" ORDER BY 1");
    EXPECT_TRUE(rows) << rows.error().message();
    if (!rows) continue;
    for (const auto& row : rows->Rows) {
      out += " ";
      for (const auto& v : row) {
        std::ostringstream os;
        hrana::PrintTo(v, &os);
        out += " " + os.str();
      }
      out += "\n";
    }
  }
  // sqlite_sequence exists only where a table uses AUTOINCREMENT, so a failure is no error here:
  // the Mastra dump has no such lines, while the app's ends with "seq message 3".
  auto seq = db.Query(ctx, "SELECT name, seq FROM sqlite_sequence ORDER BY name");
  if (seq) {
    for (const auto& row : seq->Rows) {
      out += "seq " + row[0].text() + " " + std::to_string(row[1].integer()) + "\n";
    }
  }
  return out;
}

Pair NewPair() {
  auto key = keys::Generate();
  EXPECT_TRUE(key) << key.error().message();
  return {*key, {.Key = key->Public(), .KDF = std::nullopt}};
}

testutil::HTTPFixture::Response Answer(int status, testutil::HTTPFixture::Fields headers) {
  testutil::HTTPFixture::Response r;
  r.status = status;
  r.headers = std::move(headers);
  r.body = "{\"maintenance\":true}";
  return r;
}

// The clock stands at 10:05, about five minutes into the maintenance that the site announces. Both
// databases live on one server, so the two addresses in the environment are equal and only the
// clients tell them apart.
Deployment::Deployment(testutil::SqldServer& server)
    : key(NewAppKey()),
      app(NewNamespace(server)),
      mastra(NewNamespace(server)),
      pair(NewPair()),
      clock(*base::ParseRFC3339("2026-03-14T10:05:00Z")) {
  SeedApp(app, Seal(key.bytes, "[{\"host\":\"mx.example.com\"}]"));
  SeedMastra(mastra);
  site.Handle("GET", "/", [](const auto&) {
    return Answer(503,
                  {{"Zarnu-Maintenance", "2026-03-14T10:00:00.5Z"}, {"Zarnu-Version", "v1.4.0"}});
  });
  auto parsed = ParseEnv("SMTP_HOST=mail.example.com\nDATABASE_URL=" + server.URL() +
                         "\nZARNU_ENCRYPTION_KEY=" + key.text +
                         "\nBETTER_AUTH_SECRET=s3cret\nBETTER_AUTH_URL=" + site.URL("/") +
                         "\nMASTRA_DATABASE_URL=" + server.URL() +
                         "\nZARNU_OWNER_EMAIL=owner@example.com\nSQLD_ADMIN_KEY=adm\n");
  EXPECT_TRUE(parsed) << parsed.error().message();
  if (parsed) env = *parsed;
}

Options Deployment::options(const std::filesystem::path& out) const {
  Options o;
  o.Env = env;
  o.Recipients = {pair.pub};
  o.OutDir = out;
  o.AppDB = app;
  o.MastraDB = mastra;
  // A pointer, so the Deployment must outlive the run, and a later Advance takes effect in options
  // made earlier.
  o.Clock = &clock;
  o.Poll = std::chrono::seconds(1);
  return o;
}

bool HoldsTemp(const std::filesystem::path& dir) {
  std::error_code ec;
  // A missing folder sets ec and gives an empty range, so the answer is false and no exception.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.path().filename().string().starts_with(archive::kTempPrefix)) return true;
  }
  return false;
}

std::string FileSHA256(const std::filesystem::path& path) {
  return base::SHA256Hex(testutil::ReadTestFile(path));
}

}  // namespace zarnu::export_::testing
