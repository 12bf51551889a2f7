#include "cmd/zarnu/export_testing.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/ioctl.h>

#include <chrono>
#include <fstream>
#include <random>

#include "internal/base/text.h"
#include "internal/testutil/testutil.h"

namespace zarnu::cmd::testexport {

namespace fs = std::filesystem;

namespace {

TimePoint at(std::string_view rfc3339) { return *base::ParseRFC3339(rfc3339); }

void exec(sqlite3* db, const std::string& sql) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg);
  EXPECT_EQ(rc, SQLITE_OK) << (msg ? msg : "") << " in " << sql;
  sqlite3_free(msg);
}

// A SQLite database at path with a table of rows.
void makeDatabase(const fs::path& path, const std::string& table, int rows) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  exec(db, "CREATE TABLE \"" + table + "\" (id INTEGER PRIMARY KEY, body TEXT NOT NULL)");
  exec(db, "BEGIN");
  for (int i = 0; i < rows; ++i) {
    exec(db, fmt::format("INSERT INTO \"{}\" (body) VALUES ('row {} of {}')", table, i, table));
  }
  exec(db, "COMMIT");
  sqlite3_close(db);
}

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = char(rng());
  return s;
}

fs::path write(const fs::path& dir, const std::vector<keys::Public>& recipients,
               const std::vector<archive::Source>& sources,
               const std::optional<std::string>& maintenance) {
  fs::create_directories(dir);
  std::optional<TimePoint> since;
  if (maintenance) since = at(*maintenance);
  auto written = archive::Write(Context::Background(), dir, at("2026-03-15T14:25:01Z"), "1.4.2",
                                "20260301_add_labels", "sqld", since, recipients, sources);
  EXPECT_TRUE(written.ok()) << written.error().message();
  return written ? written->Path : fs::path();
}

}  // namespace

std::vector<archive::Source> Bundle(const fs::path& dir, WithGateway gateway) {
  fs::create_directories(dir);
  testutil::WriteTestFile(dir / "boot.env",
                          "DATABASE_URL=http://app.sqld:8080\nENCRYPTION_KEY=c2VjcmV0\n");
  makeDatabase(dir / "mastra.sqlite", "workflows", 50);
  makeDatabase(dir / "app.sqlite", "messages", 2000);
  std::vector<archive::Source> out = {
      {"boot.env.gz.enc", dir / "boot.env"},
      {"mastra.sqlite.gz.enc", dir / "mastra.sqlite"},
      {"app.sqlite.gz.enc", dir / "app.sqlite"},
  };
  if (gateway == WithGateway::Yes) {
    testutil::WriteTestFile(dir / "notes.txt", "an entry that decrypt writes but does not list\n");
    makeDatabase(dir / "gateway-resend.sqlite", "mailboxes", 10);
    out.push_back({"notes.txt.gz.enc", dir / "notes.txt"});
    out.push_back({"gateway-resend.sqlite.gz.enc", dir / "gateway-resend.sqlite"});
  }
  return out;
}

fs::path Make(const fs::path& dir, const std::vector<keys::Public>& recipients,
              const std::vector<archive::Source>& sources) {
  return write(dir, recipients, sources, "2026-03-15T14:20:00Z");
}

keys::PrivateKey GoldenKey() {
  std::string scalar;
  for (int i = 1; i <= 32; ++i) scalar += char(i);
  return *keys::PrivateKey::FromScalar(scalar);
}

keys::Public GoldenPassphraseRecipient() {
  // Cheap parameters: the derivation runs in every test that opens the archive.
  keys::KDF kdf{"argon2id", 1, 64, 1, "zarnu-golden-salt"};
  auto key = keys::Derive(keys::Passphrase(kGoldenPassphrase), kdf);
  EXPECT_TRUE(key.ok()) << key.error().message();
  return keys::Public{key->Public(), kdf};
}

fs::path MakeGolden(const fs::path& dir, const std::optional<std::string>& maintenance) {
  fs::path src = dir / "src";
  fs::create_directories(src);
  // Random bytes do not compress, so their stored sizes do not depend on the gzip library.
  testutil::WriteTestFile(src / "app.sqlite", randomBytes(300 * 1024, 1));
  testutil::WriteTestFile(src / "mastra.sqlite", randomBytes(20 * 1024, 2));
  testutil::WriteTestFile(src / "boot.env", randomBytes(700, 3));
  std::vector<archive::Source> sources = {
      {"app.sqlite.gz.enc", src / "app.sqlite"},
      {"mastra.sqlite.gz.enc", src / "mastra.sqlite"},
      {"boot.env.gz.enc", src / "boot.env"},
  };
  std::vector<keys::Public> recipients = {keys::Public{GoldenKey().Public(), std::nullopt},
                                          GoldenPassphraseRecipient()};
  return write(dir, recipients, sources, maintenance);
}

void ChangeByte(const fs::path& path, const std::string& entry) {
  std::string data = testutil::ReadTestFile(path);
  // Tar headers start on 512-byte blocks with the entry's name; its bytes follow the header.
  for (size_t off = 0; off + 1024 <= data.size(); off += 512) {
    if (data.compare(off, entry.size() + 1, entry + '\0') == 0) {
      data[off + 512 + 100] ^= 0x01;
      std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
      return;
    }
  }
  ADD_FAILURE() << entry << " is not in " << path;
}

Answers::Answers(testutil::Pty& pty, std::vector<std::string> keys)
    : thread_([&pty, keys = std::move(keys)] {
        using clock = std::chrono::steady_clock;
        for (size_t i = 0; i < keys.size(); ++i) {
          pty.Type(keys[i]);
          if (i + 1 == keys.size()) break;
          // The keys reach the terminal side a moment after they are typed and wait there until
          // a question reads them. Once they have been seen waiting and are gone (or were never
          // seen in half a second: read at once), the next question may be answered.
          auto typed = clock::now();
          bool seen = false;
          for (;;) {
            int waiting = 0;
            if (::ioctl(pty.fd(), FIONREAD, &waiting) != 0) break;
            if (waiting > 0) {
              seen = true;
            } else if (seen || clock::now() - typed > std::chrono::milliseconds(500)) {
              break;
            }
            if (clock::now() - typed > std::chrono::seconds(10)) {
              ADD_FAILURE() << "answer " << i << " was not read";
              pty.Type("\x03");
              return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }
      }) {}

Answers::~Answers() { thread_.join(); }

std::string IntegrityCheck(const fs::path& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return "cannot open";
  }
  std::vector<std::string> rows;
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr);
  while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
    rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return base::Join(rows, "\n");
}

}  // namespace zarnu::cmd::testexport
