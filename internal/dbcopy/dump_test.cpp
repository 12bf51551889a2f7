#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "internal/dbcopy/dbcopy.h"
#include "internal/dbcopy/dbcopy_testing.h"
#include "internal/dbcopy/fake_libsql_testing.h"
#include "internal/testutil/sqld_fixture.h"

namespace zarnu::dbcopy {
namespace {

using hrana::Row;
using hrana::Value;
using testing::ClientFor;
using testing::Rows;
using testing::RunSQL;
using testutil::HTTPFixture;

Context bg() { return Context::Background(); }

// A database of every kind of object the app's databases hold, and of full-text and vector
// search.
const std::vector<std::string> kRichSchema = {
    "CREATE TABLE child (id INTEGER PRIMARY KEY, parent_id INTEGER REFERENCES parent(id))",
    "CREATE TABLE parent (id INTEGER PRIMARY KEY, name TEXT NOT NULL)",
    "CREATE TABLE notes (id INTEGER PRIMARY KEY AUTOINCREMENT, body TEXT, at DATETIME, data "
    "BLOB, n REAL, len INTEGER GENERATED ALWAYS AS (length(body)) VIRTUAL)",
    "CREATE TABLE kv (a TEXT, b INTEGER, v, PRIMARY KEY (b, a)) WITHOUT ROWID",
    "CREATE TABLE empty (x)",
    "CREATE TABLE \"odd \"\"name\"\"\" (\"x y\" TEXT)",
    "CREATE TABLE log (note_id INTEGER)",
    "CREATE INDEX notes_at ON notes (at)",
    "CREATE TRIGGER notes_log AFTER INSERT ON notes BEGIN INSERT INTO log VALUES (new.id); END",
    "CREATE VIEW long_notes AS SELECT id FROM notes WHERE len > 3",
    "CREATE VIRTUAL TABLE f USING fts5(title, body)",
    "CREATE TABLE v (id INTEGER PRIMARY KEY, emb F32_BLOB(3))",
    "CREATE INDEX v_idx ON v (libsql_vector_idx(emb))",
    "INSERT INTO parent VALUES (1, 'p')",
    "INSERT INTO child VALUES (1, 1), (2, NULL)",
    "INSERT INTO notes (body, at, data, n) VALUES ('one', '2024-01-02 03:04:05', x'00ff', 1.5), "
    "(NULL, '2024-02-03', NULL, NULL), ('three', 'x', x'', -0.25), ('four', NULL, NULL, 1e300)",
    "DELETE FROM notes WHERE id = 4",
    "INSERT INTO kv VALUES ('x', 2, 'b2x'), ('y', 1, 'b1y'), ('a', 2, 3.5), ('z', 1, NULL)",
    "INSERT INTO \"odd \"\"name\"\"\" VALUES ('q\"uote')",
    "INSERT INTO f (rowid, title, body) VALUES (3, 'hello', 'brave new world'), (9, 'bye', "
    "'old world')",
    "INSERT INTO v VALUES (1, vector('[1,2,3]')), (2, vector('[3,2,1]'))",
};

// "WITH RECURSIVE s(value) …": the numbers 1 to n as the rows of s, for an INSERT that follows.
std::string series(int n) {
  return "WITH RECURSIVE s(value) AS (SELECT 1 UNION ALL SELECT value + 1 FROM s WHERE value < " +
         std::to_string(n) + ") ";
}

// The schema as sqlite_schema lists it, in name order.
std::vector<Row> schemaOf(const hrana::Client& db) {
  auto rows = Rows(db,
                   "SELECT type, name, tbl_name, sql FROM sqlite_schema WHERE name NOT LIKE "
                   "'sqlite\\_%' ESCAPE '\\' ORDER BY name");
  return rows;
}

TEST(Dump, CopiesADatabaseThatLoadsBack) {
  ZARNU_SQLD_OR_SKIP(server);
  auto srcHost = server->NewDatabase();
  ASSERT_TRUE(srcHost) << srcHost.error().message();
  hrana::Client source = ClientFor(server->URL(), *srcHost);
  ASSERT_NO_FATAL_FAILURE(RunSQL(source, kRichSchema));

  testutil::TempDir dir;
  auto dumped = Dump(bg(), source, dir / "app.sqlite");
  ASSERT_TRUE(dumped) << dumped.error().message();
  // child, parent, notes, kv, empty, odd "name", log, f, v: not the shadow tables.
  EXPECT_EQ(dumped->Tables, 9);
  EXPECT_EQ(dumped->Rows, 2 + 1 + 3 + 4 + 0 + 1 + 4 + 2 + 2);

  const auto file = dir / "app.sqlite";
  using testing::LocalRows;
  EXPECT_EQ(LocalRows(file, "PRAGMA integrity_check"), (std::vector<Row>{{Value("ok")}}));
  EXPECT_EQ(LocalRows(file, "SELECT id, body, at, data, n, len FROM notes ORDER BY id"),
            (std::vector<Row>{
                {Value(1), Value("one"), Value("2024-01-02 03:04:05"),
                 Value::Bytes(std::string("\x00\xff", 2)), Value(1.5), Value(3)},
                {Value(2), Value(), Value("2024-02-03"), Value(), Value(), Value()},
                {Value(3), Value("three"), Value("x"), Value::Bytes(""), Value(-0.25), Value(5)},
            }));
  // The counter stays above the largest rowid, as on the source.
  EXPECT_EQ(LocalRows(file, "SELECT name, seq FROM sqlite_sequence"),
            (std::vector<Row>{{Value("notes"), Value(4)}}));
  // The log holds what the source's trigger wrote, not a second round from the copy.
  EXPECT_EQ(LocalRows(file, "SELECT count(*) FROM log"), (std::vector<Row>{{Value(4)}}));
  EXPECT_EQ(LocalRows(file, "SELECT a, b, v FROM kv"),
            (std::vector<Row>{{Value("y"), Value(1), Value("b1y")},
                              {Value("z"), Value(1), Value()},
                              {Value("a"), Value(2), Value(3.5)},
                              {Value("x"), Value(2), Value("b2x")}}));
  EXPECT_EQ(LocalRows(file, "SELECT rowid FROM f WHERE f MATCH 'world' ORDER BY rowid"),
            (std::vector<Row>{{Value(3)}, {Value(9)}}));
  EXPECT_EQ(LocalRows(file, "SELECT id FROM long_notes"), (std::vector<Row>{{Value(3)}}));
  // The vector index waits in the file for a server that can build it.
  EXPECT_EQ(LocalRows(file,
                      "SELECT count(*) FROM sqlite_schema WHERE name LIKE 'v\\_idx%' "
                      "ESCAPE '\\'"),
            (std::vector<Row>{{Value(0)}}));
  EXPECT_EQ(LocalRows(file, "SELECT type, name, tbl_name, sql FROM libsql_zarnu_deferred"),
            (std::vector<Row>{{Value("index"), Value("v_idx"), Value("v"),
                               Value("CREATE INDEX v_idx ON v (libsql_vector_idx(emb))")}}));

  auto dstHost = server->NewDatabase();
  ASSERT_TRUE(dstHost) << dstHost.error().message();
  hrana::Client target = ClientFor(server->URL(), *dstHost);
  auto loaded = Load(bg(), file, target);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->Tables, dumped->Tables);
  EXPECT_EQ(loaded->Rows, dumped->Rows);

  // The target ends with the source's schema, shadow tables of full-text and vector search
  // included, and its rows.
  EXPECT_EQ(schemaOf(target), schemaOf(source));
  for (std::string q :
       {"SELECT rowid, * FROM notes ORDER BY rowid", "SELECT * FROM kv ORDER BY b, a",
        "SELECT * FROM child ORDER BY id", "SELECT * FROM parent",
        "SELECT * FROM \"odd \"\"name\"\"\"", "SELECT * FROM log ORDER BY note_id",
        "SELECT name, seq FROM sqlite_sequence", "SELECT rowid, title, body FROM f ORDER BY rowid",
        "SELECT rowid FROM f WHERE f MATCH 'brave'",
        "SELECT id, vector_extract(emb) FROM v ORDER BY id",
        "SELECT id FROM vector_top_k('v_idx', vector('[3,2,1]'), 1)", "SELECT * FROM long_notes"}) {
    SCOPED_TRACE(q);
    auto want = Rows(source, q);
    EXPECT_FALSE(want.empty());
    EXPECT_EQ(Rows(target, q), want);
  }
  // The trigger exists on the target and works from now on.
  ASSERT_NO_FATAL_FAILURE(RunSQL(target, {"INSERT INTO notes (body) VALUES ('five')"}));
  EXPECT_EQ(Rows(target, "SELECT max(note_id) FROM log"), (std::vector<Row>{{Value(5)}}));
}

TEST(Dump, RefusesAnExistingPath) {
  HTTPFixture server;
  testutil::TempDir dir;
  testutil::WriteTestFile(dir / "app.sqlite", "keep me");
  auto r = Dump(bg(), ClientFor(server.URL()), dir / "app.sqlite");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), (dir / "app.sqlite").string() + " already exists");
  EXPECT_EQ(server.RequestCount(), 0u);
  EXPECT_EQ(testutil::ReadTestFile(dir / "app.sqlite"), "keep me");
}

// The size and data queries that the dump sent, page by page, one letter each: "s" for a size
// query, followed by the data query sent from the same cursor, if any ("d"), each with its
// limit. The dump measures the next page before the data of the one before has come, so the
// two kinds interleave on the wire in no fixed order; each page's pair is what it sent.
std::vector<std::string> pages(const testutil::HTTPFixture& fixture, const std::string& table) {
  struct query {
    nlohmann::json cursor;
    std::string limit;
  };
  std::vector<query> sizes, data;
  for (const auto& s : testing::SentRequests(fixture)) {
    if (s.type != "execute" || s.sql[0].find("FROM " + table) == std::string::npos ||
        s.sql[0].find("LIMIT ?") == std::string::npos) {
      continue;
    }
    nlohmann::json cursor = s.args[0];
    std::string limit = cursor.back()["value"].get<std::string>();
    cursor.erase(cursor.size() - 1);
    bool size = s.sql[0].find("coalesce(length(") != std::string::npos;
    (size ? sizes : data).push_back({std::move(cursor), std::move(limit)});
  }
  std::vector<std::string> out;
  for (const auto& s : sizes) {
    out.push_back("s" + s.limit);
    auto d = std::find_if(data.begin(), data.end(),
                          [&](const query& q) { return q.cursor == s.cursor; });
    if (d == data.end()) continue;
    out.push_back("d" + d->limit);
    data.erase(d);
  }
  for (const auto& d : data) out.push_back("d" + d.limit + " without a size query");
  return out;
}

TEST(Dump, PagesByKey) {
  ZARNU_SQLD_OR_SKIP(server);
  auto host = server->NewDatabase();
  ASSERT_TRUE(host) << host.error().message();
  hrana::Client direct = ClientFor(server->URL(), *host);
  ASSERT_NO_FATAL_FAILURE(RunSQL(
      direct,
      {"CREATE TABLE small (id INTEGER PRIMARY KEY, v TEXT)",
       series(2500) + "INSERT INTO small SELECT value, 'row ' || value FROM s",
       "CREATE TABLE thousand (v)", series(1000) + "INSERT INTO thousand SELECT value FROM s",
       "CREATE TABLE vacant (v)",
       "CREATE TABLE keyed (a INTEGER, b TEXT, v, PRIMARY KEY (b, a)) WITHOUT ROWID",
       series(1500) + "INSERT INTO keyed SELECT value % 7, 'k' || (value % 300), value FROM s",
       "CREATE TABLE big (id INTEGER PRIMARY KEY, v TEXT)",
       series(5) + "INSERT INTO big SELECT value, replace(hex(zeroblob(1500000)), '0', 'x') "
                   "FROM s"}));

  HTTPFixture proxy;
  testing::Forward(proxy, server->URL());
  testutil::TempDir dir;
  auto r = Dump(bg(), ClientFor(proxy.URL(), *host), dir / "copy.sqlite");
  ASSERT_TRUE(r) << r.error().message();

  EXPECT_EQ(pages(proxy, "\"small\""),
            (std::vector<std::string>{"s1000", "d1000", "s1000", "d1000", "s1000", "d500"}));
  EXPECT_EQ(pages(proxy, "\"thousand\""), (std::vector<std::string>{"s1000", "d1000", "s1000"}));
  EXPECT_EQ(pages(proxy, "\"vacant\""), (std::vector<std::string>{"s1000"}));
  EXPECT_EQ(pages(proxy, "\"big\""),
            (std::vector<std::string>{"s1000", "d2", "s1000", "d2", "s1000", "d1"}));

  // The WITHOUT ROWID table pages by its key in declared order, after the last row's key: a
  // page of 1000 and one of 500, each measured and then fetched.
  std::vector<testing::Sent> sizes, data;
  for (const auto& s : testing::SentRequests(proxy)) {
    if (s.type == "execute" && s.sql[0].find("FROM \"keyed\"") != std::string::npos &&
        s.sql[0].find("LIMIT ?") != std::string::npos) {
      (s.sql[0].find("coalesce(length(") != std::string::npos ? sizes : data).push_back(s);
    }
  }
  ASSERT_EQ(sizes.size(), 2u);
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(sizes[0].sql[0],
            R"(SELECT "b", "a", coalesce(length(CAST("a" AS BLOB)), 0) + )"
            R"(coalesce(length(CAST("b" AS BLOB)), 0) + coalesce(length(CAST("v" AS BLOB)), 0) )"
            R"(FROM "keyed" ORDER BY "b", "a" LIMIT ?)");
  EXPECT_EQ(data[0].sql[0], R"(SELECT +"a", +"b", +"v" FROM "keyed" ORDER BY "b", "a" LIMIT ?)");
  EXPECT_EQ(
      data[1].sql[0],
      R"(SELECT +"a", +"b", +"v" FROM "keyed" WHERE ("b", "a") > (?, ?) ORDER BY "b", "a" LIMIT ?)");
  auto lastOfFirstPage = Rows(direct, "SELECT b, a FROM keyed ORDER BY b, a LIMIT 1 OFFSET 999");
  ASSERT_EQ(lastOfFirstPage.size(), 1u);
  for (const auto* next : {&sizes[1], &data[1]}) {
    EXPECT_EQ(next->args[0][0]["value"], lastOfFirstPage[0][0].text());
    EXPECT_EQ(next->args[0][1]["value"], std::to_string(lastOfFirstPage[0][1].integer()));
  }

  const auto file = dir / "copy.sqlite";
  for (std::string q : {"SELECT count(*), sum(id), sum(length(v)) FROM small",
                        "SELECT count(*) FROM thousand", "SELECT count(*) FROM vacant",
                        "SELECT * FROM keyed ORDER BY b, a", "SELECT id, length(v) FROM big"}) {
    SCOPED_TRACE(q);
    EXPECT_EQ(testing::LocalRows(file, q), Rows(direct, q));
  }
}

// Rows written into pages already measured, and rows deleted, while the dump runs:
// every row copied once, none of the rows that stayed missed, the difference reported. The
// writes come once the page after the second has been measured too, on the rows as they were:
// the second page's data then ends elsewhere than its measure, and the third is measured again.
TEST(Dump, RowsWrittenDuringTheDumpAreCopiedOnce) {
  ZARNU_SQLD_OR_SKIP(server);
  auto host = server->NewDatabase();
  ASSERT_TRUE(host) << host.error().message();
  hrana::Client direct = ClientFor(server->URL(), *host);
  // 5,000 rows of 3 kB under even rowids: pages of 1000 rows.
  ASSERT_NO_FATAL_FAILURE(
      RunSQL(direct, {"CREATE TABLE t (id INTEGER PRIMARY KEY, v BLOB)",
                      series(5000) + "INSERT INTO t SELECT value * 2, randomblob(3000) FROM s"}));
  HTTPFixture proxy;
  int dataQueries = 0, sizeQueries = 0;
  bool thirdMeasuredFirst = false;
  std::mutex mu;
  std::condition_variable measured;
  testing::Forward(proxy, server->URL(), [&](const nlohmann::json& body) {
    const auto& first = body["requests"][0];
    const std::string sql = first.contains("stmt") ? first["stmt"].value("sql", "") : "";
    if (sql.find("FROM \"t\"") == std::string::npos || sql.find("LIMIT ?") == std::string::npos) {
      return std::optional<HTTPFixture::Response>();
    }
    std::unique_lock lock(mu);
    if (sql.find("coalesce(length(") != std::string::npos) {
      ++sizeQueries;
      measured.notify_all();
    } else if (++dataQueries == 2) {
      thirdMeasuredFirst =
          measured.wait_for(lock, std::chrono::seconds(10), [&] { return sizeQueries >= 3; });
      // Into the second page and the ones after it, once they were measured.
      RunSQL(direct, {"INSERT INTO t SELECT value * 2 + 1, x'01' FROM (" + series(3000) +
                          "SELECT value FROM s)",
                      "DELETE FROM t WHERE id BETWEEN 2000 AND 2100"});
    }
    return std::optional<HTTPFixture::Response>();
  });
  const std::string rows = "SELECT id, length(v), hex(substr(v, 1, 8)) FROM t ORDER BY id";
  const auto before = Rows(direct, rows);
  testutil::TempDir dir;
  auto r = Dump(bg(), ClientFor(proxy.URL(), *host), dir / "copy.sqlite", SourceState::Live);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(thirdMeasuredFirst);
  const auto file = dir / "copy.sqlite";
  // What stayed is there; nothing is there twice (the rowid is the key) or made up.
  EXPECT_EQ(testing::LocalRows(file,
                               "SELECT count(*) FROM t WHERE id % 2 = 0 AND id NOT BETWEEN "
                               "2000 AND 2100"),
            (std::vector<Row>{{Value(5000 - 51)}}));
  const auto after = Rows(direct, rows);
  for (const auto& row : testing::LocalRows(file, rows)) {
    EXPECT_TRUE(std::find(before.begin(), before.end(), row) != before.end() ||
                std::find(after.begin(), after.end(), row) != after.end())
        << row[0].integer();
  }
  EXPECT_EQ(r->Differences.size(), testing::LocalRows(file, "SELECT count(*) FROM t") ==
                                           Rows(direct, "SELECT count(*) FROM t")
                                       ? 0u
                                       : 1u);
}

// Tables whose rowid is easy to miss: a column named rowid (2,500 rows, so that paging by the
// column would stop after the first page, and rowids with gaps), CREATE statements that hold the
// words WITHOUT ROWID in a CHECK and a DEFAULT, a WITHOUT ROWID table, and tables whose columns
// take every name of the rowid, copied by their primary key.
const std::vector<std::string> kRowidSchema = {
    "CREATE TABLE tags (rowid TEXT, label TEXT)",
    series(2500) +
        "INSERT INTO tags (_rowid_, rowid, label) SELECT value * 3, 'r' || (5000 - "
        "value), 'label ' || value FROM s",
    "CREATE TABLE memo (a, b CHECK (b <> 'WITHOUT ROWID'))",
    "INSERT INTO memo (rowid, a, b) VALUES (7, 1, 'x'), (70, 2, 'y')",
    "CREATE TABLE notes (id TEXT PRIMARY KEY, body TEXT DEFAULT 'stored without  rowid')",
    "INSERT INTO notes (rowid, id) VALUES (10, 'a'), (20, 'b'), (30, 'c')",
    "CREATE TABLE kv (k TEXT PRIMARY KEY, v) WITHOUT ROWID",
    "INSERT INTO kv VALUES ('b', 2), ('a', 1)",
    "CREATE TABLE gaps (v)",
    "INSERT INTO gaps (rowid, v) VALUES (1, 'one'), (5, 'five'), (9000000000, 'far')",
    "CREATE TABLE every (rowid TEXT, _rowid_ TEXT, oid INTEGER PRIMARY KEY)",
    "INSERT INTO every VALUES ('x', 'y', 12), ('z', 'w', 40)",
    "CREATE TABLE keyed (rowid, _rowid_, OID, k TEXT PRIMARY KEY)",
    series(1500) + "INSERT INTO keyed SELECT value, value, value, printf('k%05d', value) FROM s",
};

// Each table of kRowidSchema with its rowid under a name that reaches it, in a fixed order.
const std::vector<std::string> kRowidQueries = {
    "SELECT _rowid_, * FROM tags ORDER BY _rowid_",
    "SELECT rowid, * FROM memo ORDER BY rowid",
    "SELECT rowid, * FROM notes ORDER BY rowid",
    "SELECT * FROM kv ORDER BY k",
    "SELECT rowid, * FROM gaps ORDER BY rowid",
    "SELECT * FROM every ORDER BY oid",
    "SELECT * FROM keyed ORDER BY k",
};

TEST(Dump, CopiesEveryRowWithItsRowid) {
  ZARNU_SQLD_OR_SKIP(server);
  auto host = server->NewDatabase();
  ASSERT_TRUE(host) << host.error().message();
  hrana::Client source = ClientFor(server->URL(), *host);
  ASSERT_NO_FATAL_FAILURE(RunSQL(source, kRowidSchema));

  HTTPFixture proxy;
  testing::Forward(proxy, server->URL());
  testutil::TempDir dir;
  const auto file = dir / "copy.sqlite";
  auto dumped = Dump(bg(), ClientFor(proxy.URL(), *host), file);
  ASSERT_TRUE(dumped) << dumped.error().message();
  EXPECT_EQ(dumped->Tables, 7);
  EXPECT_EQ(dumped->Rows, 2500 + 2 + 3 + 2 + 3 + 2 + 1500);
  EXPECT_TRUE(dumped->Differences.empty());
  // The column rowid is a column: the pages go by _rowid_, three of them.
  EXPECT_EQ(pages(proxy, "\"tags\""),
            (std::vector<std::string>{"s1000", "d1000", "s1000", "d1000", "s1000", "d500"}));
  EXPECT_EQ(pages(proxy, "\"keyed\""),
            (std::vector<std::string>{"s1000", "d1000", "s1000", "d500"}));

  auto dstHost = server->NewDatabase();
  ASSERT_TRUE(dstHost) << dstHost.error().message();
  hrana::Client target = ClientFor(server->URL(), *dstHost);
  auto loaded = Load(bg(), file, target);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->Rows, dumped->Rows);
  for (const auto& q : kRowidQueries) {
    SCOPED_TRACE(q);
    auto want = Rows(source, q);
    EXPECT_FALSE(want.empty());
    EXPECT_EQ(testing::LocalRows(file, q), want);
    EXPECT_EQ(Rows(target, q), want);
  }
}

TEST(Dump, RefusesATableWhoseRowsItCannotTellApart) {
  ZARNU_SQLD_OR_SKIP(server);
  auto host = server->NewDatabase();
  ASSERT_TRUE(host) << host.error().message();
  hrana::Client source = ClientFor(server->URL(), *host);
  ASSERT_NO_FATAL_FAILURE(
      RunSQL(source, {"CREATE TABLE ok (v)", "CREATE TABLE every (rowid, _rowid_, oid)",
                      "INSERT INTO every VALUES (1, 2, 3)"}));
  testutil::TempDir dir;
  auto r = Dump(bg(), source, dir / "copy.sqlite");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "every has columns named rowid, _rowid_ and oid and no primary key, so its rows cannot "
            "be told apart for copying; rename one of those columns");
}

// A row written while the table is read: the count after the copy differs from the rows copied.
TEST(Dump, ComparesEveryTableWithItsCount) {
  ZARNU_SQLD_OR_SKIP(server);
  auto host = server->NewDatabase();
  ASSERT_TRUE(host) << host.error().message();
  hrana::Client direct = ClientFor(server->URL(), *host);
  ASSERT_NO_FATAL_FAILURE(RunSQL(
      direct, {"CREATE TABLE a (v)", "CREATE TABLE t (v)", "INSERT INTO t VALUES (1), (2), (3)"}));
  HTTPFixture proxy;
  testing::Forward(proxy, server->URL(), [&](const nlohmann::json& body) {
    const auto& first = body["requests"][0];
    if (first.contains("stmt") && first["stmt"].value("sql", "") == R"(SELECT COUNT(*) FROM "t")") {
      RunSQL(direct, {"INSERT INTO t VALUES (4)"});
    }
    return std::optional<HTTPFixture::Response>();
  });
  testutil::TempDir dir;
  auto still = Dump(bg(), ClientFor(proxy.URL(), *host), dir / "still.sqlite");
  ASSERT_FALSE(still);
  EXPECT_EQ(still.error().message(), "copying t: 3 rows copied, but the table holds 4");

  ASSERT_NO_FATAL_FAILURE(RunSQL(direct, {"DELETE FROM t WHERE v = 4"}));
  auto live = Dump(bg(), ClientFor(proxy.URL(), *host), dir / "live.sqlite", SourceState::Live);
  ASSERT_TRUE(live) << live.error().message();
  ASSERT_EQ(live->Differences.size(), 1u);
  EXPECT_EQ(live->Differences[0].Table, "t");
  EXPECT_EQ(live->Differences[0].Copied, 3);
  EXPECT_EQ(live->Differences[0].Counted, 4);
  EXPECT_EQ(testing::LocalRows(dir / "live.sqlite", "SELECT count(*) FROM t"),
            (std::vector<Row>{{Value(3)}}));
}

// A server without the real one's limits on answers, for rows larger than it can send.
TEST(Dump, OversizedRowGoesInAPageOfItsOwn) {
  testutil::TempDir dir;
  ASSERT_NO_FATAL_FAILURE(testing::MakeFile(
      dir / "server.sqlite",
      {"CREATE TABLE big (id INTEGER PRIMARY KEY, v BLOB)",
       "INSERT INTO big VALUES (1, zeroblob(10000000)), (2, x'01'), (3, x'02')"}));
  FakeLibSQL fake(dir / "server.sqlite");
  HTTPFixture server;
  server.Handle("POST", "/v2/pipeline", fake.Handler());
  auto r = Dump(bg(), ClientFor(server.URL()), dir / "copy.sqlite");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Rows, 3);
  EXPECT_EQ(pages(server, "\"big\""), (std::vector<std::string>{"s1000", "d1", "s1000", "d2"}));
  EXPECT_EQ(
      testing::LocalRows(dir / "copy.sqlite", "SELECT id, length(v) FROM big"),
      (std::vector<Row>{{Value(1), Value(10000000)}, {Value(2), Value(1)}, {Value(3), Value(1)}}));
}

TEST(Dump, FailuresNameTheObject) {
  ZARNU_SQLD_OR_SKIP(server);
  auto host = server->NewDatabase();
  ASSERT_TRUE(host) << host.error().message();
  ASSERT_NO_FATAL_FAILURE(
      RunSQL(ClientFor(server->URL(), *host),
             {"CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)", "INSERT INTO t VALUES (1, 'a')"}));
  HTTPFixture proxy;
  testing::Forward(proxy, server->URL(), [](const nlohmann::json& body) {
    std::optional<HTTPFixture::Response> answer;
    std::string sql = body["requests"][0]["stmt"].value("sql", "");
    if (sql.rfind("SELECT rowid, +", 0) == 0) {
      answer = HTTPFixture::Response::JSON(
          200, R"({"results":[{"type":"error","error":{"message":"SQLite error: database is )"
               R"(locked"}},{"type":"ok","response":{"type":"close"}}]})");
    }
    return answer;
  });
  testutil::TempDir dir;
  auto r = Dump(bg(), ClientFor(proxy.URL(), *host), dir / "copy.sqlite");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            R"(copying t: SELECT rowid, +"id", +"v" FROM "t" ORDER BY rowid LIMIT ?: SQLite )"
            "error: database is locked");
}

TEST(Size, PagesTimesPageSize) {
  HTTPFixture server;
  server.Handle("POST", "/v2/pipeline", [](const HTTPFixture::Request& req) {
    auto body = nlohmann::json::parse(req.body);
    EXPECT_EQ(body["requests"][0]["stmt"]["sql"], "PRAGMA page_count");
    EXPECT_EQ(body["requests"][1]["stmt"]["sql"], "PRAGMA page_size");
    return HTTPFixture::Response::JSON(
        200,
        R"({"results":[{"type":"ok","response":{"type":"execute","result":{"cols":[{"name":)"
        R"("page_count"}],"rows":[[{"type":"integer","value":"10"}]]}}},{"type":"ok","response":)"
        R"({"type":"execute","result":{"cols":[{"name":"page_size"}],"rows":[[{"type":)"
        R"("integer","value":"4096"}]]}}},{"type":"ok","response":{"type":"close"}}]})");
  });
  auto n = Size(bg(), ClientFor(server.URL()));
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 40960);

  HTTPFixture silent;
  silent.Enqueue(HTTPFixture::Response::JSON(
      200, R"({"results":[{"type":"ok","response":{"type":"execute","result":{"cols":[],)"
           R"("rows":[]}}},{"type":"ok","response":{"type":"execute","result":{"cols":[{"name":)"
           R"("page_size"}],"rows":[[{"type":"integer","value":"4096"}]]}}},{"type":"ok"}]})"));
  auto none = Size(bg(), ClientFor(silent.URL()));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "the database did not report its size");
}

TEST(Size, OfARealDatabase) {
  ZARNU_SQLD_OR_SKIP(server);
  auto host = server->NewDatabase();
  ASSERT_TRUE(host) << host.error().message();
  hrana::Client db = ClientFor(server->URL(), *host);
  ASSERT_NO_FATAL_FAILURE(RunSQL(
      db, {"CREATE TABLE t (v)", series(100) + "INSERT INTO t SELECT randomblob(1000) FROM s"}));
  auto n = Size(bg(), db);
  ASSERT_TRUE(n) << n.error().message();
  auto pages = Rows(db, "PRAGMA page_count");
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(*n, pages[0][0].integer() * 4096);
  EXPECT_GT(*n, 100000);
}

}  // namespace
}  // namespace zarnu::dbcopy
