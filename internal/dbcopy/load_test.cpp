/*
 * Builds SQLite files from SQL text, loads them into a target database and compares the outcome
 * with the source. Where the requests themselves matter, an HTTPFixture sits between Load and the
 * server and records the traffic; batches then reduces it to the statements inside the guarded
 * transactions. What arrived is read with a separate client that goes around the fixture, so a
 * test can check both the traffic and the stored rows. Load accepts nothing but an empty target,
 * which is why a load gets a database of its own.
 */
#include <gtest/gtest.h>

#include "internal/dbcopy/dbcopy.h"
#include "internal/dbcopy/dbcopy_testing.h"
#include "internal/dbcopy/fake_libsql_testing.h"
#include "internal/testutil/sqld_fixture.h"

namespace zarnu::dbcopy {
namespace {

using hrana::Row;
using hrana::Value;
using testing::ClientFor;
using testing::MakeFile;
using testing::Rows;
using testing::RunSQL;
using testing::Sent;
using testutil::HTTPFixture;

Context loadContext() { return Context::Background(); }

// A prefix for a statement that reads from s: a recursive query yielding 1, 2, … n in its column
// value. The seed row 1 comes without a test, so n below 1 still gives one row. The trailing space
// separates the prefix from the statement appended to it.
std::string loadSeries(int n) {
  return "WITH RECURSIVE s(value) AS (SELECT 1 UNION ALL SELECT value + 1 FROM s WHERE value < " +
         std::to_string(n) + ") ";
}

// The batches a load sent: each batch's statements between BEGIN and COMMIT, after checking
// that it is the guarded transaction with foreign-key checks off.
std::vector<std::vector<std::string>> batches(const HTTPFixture& fixture) {
  std::vector<std::vector<std::string>> out;
  for (const Sent& s : testing::SentRequests(fixture)) {
    // Other request types, such as the row count sent as a single execute, are not transactions
    // and stay out of the result.
    if (s.type != "batch") continue;
    EXPECT_GE(s.sql.size(), 4u);
    if (s.sql.size() < 4) continue;
    EXPECT_EQ(s.sql[0], "PRAGMA foreign_keys = OFF");
    EXPECT_EQ(s.sql[1], "BEGIN");
    EXPECT_EQ(s.sql[s.sql.size() - 2], "COMMIT");
    EXPECT_EQ(s.sql.back(), "ROLLBACK");
    // Drops two entries at either end. A batch that carried 500 rows has 504 entries in the
    // request and comes out as 500.
    out.emplace_back(s.sql.begin() + 2, s.sql.end() - 2);
  }
  return out;
}

// With rows this small the statement limit decides the split: 1200 rows become 500 + 500 + 200,
// after one batch for the schema. That makes four batches in all.
TEST(Load, SendsBoundedBatches) {
  ZARNU_SQLD_OR_SKIP(server);
  testutil::TempDir dir;
  // A fatal assertion inside a helper returns from that helper alone. This wrapper ends the test
  // as well, so Load does not run on a file that was half made.
  ASSERT_NO_FATAL_FAILURE(
      MakeFile(dir / "one.sqlite",
               {"CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT, twice INTEGER AS (id * 2) STORED)",
                loadSeries(1200) + "INSERT INTO t (id, v) SELECT value, 'v' || value FROM s"}));
  auto host = server->NewDatabase();
  ASSERT_TRUE(host) << host.error().message();
  HTTPFixture proxy;
  testing::Forward(proxy, server->URL());
  auto r = Load(loadContext(), dir / "one.sqlite", ClientFor(proxy.URL(), *host));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Tables, 1);
  EXPECT_EQ(r->Rows, 1200);

  auto sent = batches(proxy);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0], (std::vector<std::string>{
                         "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT, twice INTEGER AS (id * "
                         "2) STORED)"}));
  EXPECT_EQ(sent[1].size(), 500u);
  EXPECT_EQ(sent[2].size(), 500u);
  EXPECT_EQ(sent[3].size(), 200u);
  // The generated column is neither read nor sent; the target computes it.
  EXPECT_EQ(sent[1][0], R"(INSERT INTO "t" (rowid, "id", "v") VALUES (?, ?, ?))");
  // No counters travel for a file without them; then the row count is checked.
  auto all = testing::SentRequests(proxy);
  // Calling back() on an empty vector is undefined, so an empty recording has to end the test
  // here.
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back().sql, (std::vector<std::string>{R"(SELECT COUNT(*) FROM "t")"}));
  hrana::Client target = ClientFor(server->URL(), *host);
  // The sum of twice is 2 × (1200 × 1201 / 2) = 1200 × 1201, which shows that the target computed
  // the generated column. The largest v is "v999" and not "v1200", because text compares character
  // by character and '9' is above '1'.
  EXPECT_EQ(Rows(target, "SELECT count(*), sum(twice), max(v) FROM t"),
            (std::vector<Row>{{Value(1200), Value(1200 * 1201), Value("v999")}}));
}

// Here the byte limit decides the split. A blob counts as length × 4 / 3, so 300,000 bytes count
// as 400,000: two rows come to about 800,000, and a third would pass 1,048,576.
TEST(Load, BatchesStayUnderTheirSize) {
  ZARNU_SQLD_OR_SKIP(server);
  testutil::TempDir dir;
  // Rows of 400,000 bytes go two to a batch; a row of 2,000,000 bytes goes alone.
  ASSERT_NO_FATAL_FAILURE(MakeFile(
      dir / "big.sqlite",
      {"CREATE TABLE t (id INTEGER PRIMARY KEY, v BLOB)",
       "INSERT INTO t VALUES (1, zeroblob(300000)), (2, zeroblob(300000)), (3, zeroblob(300000)), "
       "(4, zeroblob(1500000)), (5, zeroblob(300000))"}));
  auto host = server->NewDatabase();
  ASSERT_TRUE(host) << host.error().message();
  HTTPFixture proxy;
  testing::Forward(proxy, server->URL());
  auto r = Load(loadContext(), dir / "big.sqlite", ClientFor(proxy.URL(), *host));
  ASSERT_TRUE(r) << r.error().message();
  std::vector<size_t> sizes;
  for (const auto& b : batches(proxy)) sizes.push_back(b.size());
  // The schema goes first, then rows 1 and 2. Row 3 is sent alone because row 4, estimated at
  // 2,000,000, does not fit beside it; row 4 exceeds the limit by itself; row 5 is what the last
  // flush sends.
  EXPECT_EQ(sizes, (std::vector<size_t>{1, 2, 1, 1, 1}));
  EXPECT_EQ(Rows(ClientFor(server->URL(), *host), "SELECT id, length(v) FROM t"),
            (std::vector<Row>{{Value(1), Value(300000)},
                              {Value(2), Value(300000)},
                              {Value(3), Value(300000)},
                              {Value(4), Value(1500000)},
                              {Value(5), Value(300000)}}));
}

// Values above 4 MiB are larger than the real server takes in one value, so a stand-in answers.
TEST(Load, LargeValuesGoAsLiterals) {
  // The three rows sit around kLiteralBytes, 4,194,304. The hex of 2,097,152 zero bytes is exactly
  // 4,194,304 characters, which still travels as an argument. Adding 'z' makes 4,194,305, one past
  // the limit, and the blob of row 3 has that same length, so both of these become literals.
  testutil::TempDir dir;
  ASSERT_NO_FATAL_FAILURE(MakeFile(
      dir / "large.sqlite",
      {"CREATE TABLE t (id INTEGER PRIMARY KEY, note TEXT, v)",
       "INSERT INTO t VALUES (1, 'at the limit', CAST(replace(hex(zeroblob(2097152)), '0', 'a') "
       "AS TEXT))",
       "INSERT INTO t VALUES (2, 'past it', replace(hex(zeroblob(2097152)), '0', 'a') || 'z')",
       "INSERT INTO t VALUES (3, 'a blob', zeroblob(4194305))"}));
  ASSERT_NO_FATAL_FAILURE(MakeFile(dir / "server.sqlite", {}));
  FakeLibSQL fake(dir / "server.sqlite");
  HTTPFixture server;
  server.Handle("POST", "/v2/pipeline", fake.Handler());
  auto r = Load(loadContext(), dir / "large.sqlite", ClientFor(server.URL()));
  ASSERT_TRUE(r) << r.error().message();

  std::vector<Sent> inserts;
  for (const Sent& s : testing::SentRequests(server)) {
    if (s.type == "batch" && s.sql[2].rfind("INSERT", 0) == 0) inserts.push_back(s);
  }
  ASSERT_EQ(inserts.size(), 3u);  // each over 1 MiB, so each alone
  EXPECT_EQ(inserts[0].sql[2], R"(INSERT INTO "t" (rowid, "id", "note", "v") VALUES (?, ?, ?, ?))");
  // The first index picks the statement, the second its argument: rowid, id and note come before
  // v, which puts v at 3.
  EXPECT_EQ(inserts[0].args[2][3]["value"].get<std::string>().size(), 4194304u);
  const std::string& text = inserts[1].sql[2];
  const std::string head = R"(INSERT INTO "t" (rowid, "id", "note", "v") VALUES (?, ?, ?, CAST(x')";
  ASSERT_EQ(text.substr(0, head.size()), head);
  // The literal is the hexadecimal form of the text's bytes: 'a' is 61 and the closing 'z' is 7a.
  EXPECT_EQ(text.substr(head.size(), 6), "616161");
  EXPECT_EQ(text.substr(text.size() - 17), "61617a' AS TEXT))");
  // Two hexadecimal digits for each of the 4,194,305 bytes, plus the 11 characters of the tail '
  // AS TEXT)) that follows them. The 17 characters compared above are that tail and the last three
  // bytes.
  EXPECT_EQ(text.size(), head.size() + 2 * 4194305 + 11);
  // The value written into the SQL must not be passed as an argument too: rowid, id and note
  // remain, matching the three question marks.
  EXPECT_EQ(inserts[1].args[2].size(), 3u);
  // The head ends in "?, CAST(x'", which is 10 characters, so stepping back 10 lands on the last
  // question mark. A blob needs no CAST, so x' follows the comma directly.
  EXPECT_EQ(inserts[2].sql[2].substr(head.size() - 10, 9), "?, x'0000");

  EXPECT_EQ(testing::LocalRows(dir / "server.sqlite",
                               "SELECT id, typeof(v), length(v), substr(v, -1) FROM t"),
            (std::vector<Row>{
                {Value(1), Value("text"), Value(4194304), Value("a")},
                {Value(2), Value("text"), Value(4194305), Value("z")},
                {Value(3), Value("blob"), Value(4194305), Value::Bytes(std::string(1, '\0'))}}));
}

// The target holds a table and a view, and the message names the table. The single recorded
// request shows that Load gave up after its first question, before it could send any statement of
// the file.
TEST(Load, RefusesATargetThatIsNotEmpty) {
  ZARNU_SQLD_OR_SKIP(server);
  testutil::TempDir dir;
  ASSERT_NO_FATAL_FAILURE(MakeFile(dir / "a.sqlite", {"CREATE TABLE t (v)"}));
  auto host = server->NewDatabase();
  ASSERT_TRUE(host) << host.error().message();
  ASSERT_NO_FATAL_FAILURE(RunSQL(ClientFor(server->URL(), *host),
                                 {"CREATE TABLE existing (v)", "CREATE VIEW w AS SELECT 1"}));
  HTTPFixture proxy;
  testing::Forward(proxy, server->URL());
  auto r = Load(loadContext(), dir / "a.sqlite", ClientFor(proxy.URL(), *host));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "the target database is not empty: it has existing; load only into an empty database");
  EXPECT_EQ(proxy.RequestCount(), 1u);

  auto fresh = server->NewDatabase();
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_TRUE(Empty(loadContext(), ClientFor(server->URL(), *fresh)));
}

// A missing file has to be noticed before any traffic, hence the count of zero requests. The error
// also keeps its kind, so callers can test for ErrNotExist instead of reading the message.
TEST(Load, RefusesAMissingFileBeforeAskingTheTarget) {
  HTTPFixture server;
  testutil::TempDir dir;
  auto r = Load(loadContext(), dir / "nope.sqlite", ClientFor(server.URL()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "stat " + (dir / "nope.sqlite").string() + ": No such file or directory");
  EXPECT_TRUE(r.error().Is(base::ErrNotExist));
  EXPECT_EQ(server.RequestCount(), 0u);
}

// Compares whole messages, since they are what tells a user which row to repair. A table with a
// rowid reports that rowid (7, though it is the second row); a table without one reports the
// position in key order, where 'a' comes before the byte c0. The third file can hold -1 because
// its CHECK is switched off while it is written; the target still enforces it.
TEST(Load, Failures) {
  ZARNU_SQLD_OR_SKIP(server);
  struct Case {
    std::string name;
    std::vector<std::string> file;
    std::string want;
  } cases[] = {
      {"text that is not UTF-8",
       {"CREATE TABLE notes (id INTEGER PRIMARY KEY, title TEXT, body TEXT)",
        "INSERT INTO notes VALUES (1, 'fine', 'fine'), (7, 'bad', CAST(x'41ff42' AS TEXT))"},
       "loading notes: the row with rowid 7 holds text that is not valid UTF-8 in column "
       "\"body\"; libSQL keeps only UTF-8 text"},
      {"text that is not UTF-8 without rowid",
       {"CREATE TABLE kv (k TEXT PRIMARY KEY, v) WITHOUT ROWID",
        "INSERT INTO kv VALUES ('a', 1), (CAST(x'c0af' AS TEXT), 2)"},
       "loading kv: row 2 holds text that is not valid UTF-8 in column \"k\"; libSQL keeps only "
       "UTF-8 text"},
      {"a row the target refuses",
       {"CREATE TABLE t (x INTEGER CHECK (x > 0))", "PRAGMA ignore_check_constraints = ON",
        "INSERT INTO t VALUES (5), (-1)"},
       R"(loading rows: INSERT INTO "t" (rowid, "x") VALUES (?, ?): SQLite error: CHECK )"
       R"(constraint failed: x > 0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    ASSERT_NO_FATAL_FAILURE(MakeFile(dir / "f.sqlite", c.file));
    // The cases create tables, and Load refuses a target that has some, so the cases cannot share
    // a database.
    auto host = server->NewDatabase();
    ASSERT_TRUE(host) << host.error().message();
    auto r = Load(loadContext(), dir / "f.sqlite", ClientFor(server->URL(), *host));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
}

// All 30 rows of b reach the server, but the proxy answers the count for b with 29, so the
// mismatch comes from the comparison after loading. Table a is empty on both sides and passes.
TEST(Load, ChecksRowCounts) {
  ZARNU_SQLD_OR_SKIP(server);
  testutil::TempDir dir;
  ASSERT_NO_FATAL_FAILURE(
      MakeFile(dir / "f.sqlite", {"CREATE TABLE a (v)", "CREATE TABLE b (v)",
                                  loadSeries(30) + "INSERT INTO b SELECT value FROM s"}));
  auto host = server->NewDatabase();
  ASSERT_TRUE(host) << host.error().message();
  HTTPFixture proxy;
  testing::Forward(proxy, server->URL(), [](const nlohmann::json& body) {
    std::optional<HTTPFixture::Response> answer;
    // The type is tested first because a batch request has no stmt, and reading a missing key of a
    // const JSON object is undefined.
    if (body["requests"][0]["type"] == "execute" &&
        body["requests"][0]["stmt"]["sql"] == R"(SELECT COUNT(*) FROM "b")") {
      // The text contains )" after COUNT(*, which would end a plain raw string, hence the
      // delimiter j. Hrana carries integers as strings, so the count is "29" in quotes.
      answer = HTTPFixture::Response::JSON(
          200, R"j({"results":[{"type":"ok","response":{"type":"execute","result":{"cols":)j"
               R"j([{"name":"COUNT(*)"}],"rows":[[{"type":"integer","value":"29"}]]}}},)j"
               R"j({"type":"ok","response":{"type":"close"}}]})j");
    }
    return answer;
  });
  auto r = Load(loadContext(), dir / "f.sqlite", ClientFor(proxy.URL(), *host));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "b has 29 rows after loading, the export has 30");
}

// The counters differ from what the rows suggest: a keeps 3 although its row 3 was deleted, and b
// is set to 99 although its largest id is 10. Inserting the rows alone would leave 2 and 10 on the
// target, and later ids could repeat used ones.
TEST(Load, CountersEqualTheFile) {
  ZARNU_SQLD_OR_SKIP(server);
  testutil::TempDir dir;
  ASSERT_NO_FATAL_FAILURE(MakeFile(
      dir / "f.sqlite", {"CREATE TABLE a (id INTEGER PRIMARY KEY AUTOINCREMENT, v)",
                         "CREATE TABLE b (id INTEGER PRIMARY KEY AUTOINCREMENT, v)",
                         "INSERT INTO a (v) VALUES (1), (2), (3)", "DELETE FROM a WHERE id = 3",
                         "INSERT INTO b (id, v) VALUES (10, 1)",
                         "UPDATE sqlite_sequence SET seq = 99 WHERE name = 'b'"}));
  auto host = server->NewDatabase();
  ASSERT_TRUE(host) << host.error().message();
  HTTPFixture proxy;
  testing::Forward(proxy, server->URL());
  auto r = Load(loadContext(), dir / "f.sqlite", ClientFor(proxy.URL(), *host));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Rows, 3);
  auto sent = batches(proxy);
  ASSERT_EQ(sent.size(), 3u);
  // The inserts of the rows have already made entries in sqlite_sequence, and that table has no
  // unique key. Without the DELETE first, a and b would each be listed twice.
  EXPECT_EQ(sent[2],
            (std::vector<std::string>{"DELETE FROM sqlite_sequence",
                                      "INSERT INTO sqlite_sequence (name, seq) VALUES (?, ?)",
                                      "INSERT INTO sqlite_sequence (name, seq) VALUES (?, ?)"}));
  EXPECT_EQ(
      Rows(ClientFor(server->URL(), *host), "SELECT name, seq FROM sqlite_sequence ORDER BY name"),
      (std::vector<Row>{{Value("a"), Value(3)}, {Value("b"), Value(99)}}));
}

}  // namespace
}  // namespace zarnu::dbcopy
