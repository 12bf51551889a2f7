/*
 * Compares the SQL text, page lengths, object selection and insert literals used for copying
 * tables with exact expected values. Two sample tables feed the SQL checks, one addressed by rowid
 * and one by its keys, and the rowid table returns in the literal checks. One test has SQLite
 * itself create a file in a temporary directory; the others work on values built in memory. No
 * test uses the results of another.
 */
#include "internal/dbcopy/schema.h"

#include <gtest/gtest.h>

#include "internal/dbcopy/dbcopy_testing.h"
#include "internal/dbcopy/load.h"
#include "internal/testutil/testutil.h"

namespace zarnu::dbcopy {
namespace {

using hrana::Value;

// The space and the quotes in the name make a missing quoting step show up in the generated
// statements. The rowid is not listed among the columns, so it has to appear as an extra first
// item.
table rowidTable() {
  table t;
  t.Type = "table";
  t.Name = "my \"t\"";
  t.Table = t.Name;
  t.Columns = {"id", "body"};
  t.Rowid = "rowid";
  return t;
}

// The keys run b, a while the columns run a, b, so a statement that mixes up the two orders fails
// its comparison.
table keyedTable() {
  table t;
  t.Type = "table";
  t.Name = "kv";
  t.Table = "kv";
  t.Columns = {"a", "b", "v"};
  t.Keys = {"b", "a"};
  t.WithoutRowid = true;
  return t;
}

TEST(Schema, BuildsSQL) {
  table r = rowidTable();
  EXPECT_EQ(quote("my \"t\""), R"("my ""t""")");
  // A unary plus leaves the value as it is in SQLite but makes the result an expression instead of
  // a bare column.
  EXPECT_EQ(selectList(r.Columns), R"(+"id", +"body")");
  EXPECT_EQ(insertSQL(r), R"(INSERT INTO "my ""t""" (rowid, "id", "body") VALUES (?, ?, ?))");
  EXPECT_EQ(dataList(r), R"(rowid, +"id", +"body")");
  // In SQLite, length of a text counts characters, so the cast to BLOB is what yields bytes.
  // Without coalesce a single null column would turn the whole sum into null.
  EXPECT_EQ(sizeList(r), R"(rowid, coalesce(length(CAST("id" AS BLOB)), 0) + )"
                         R"(coalesce(length(CAST("body" AS BLOB)), 0))");
  EXPECT_EQ(scanSQL("L", Page::First, r), R"(SELECT L FROM "my ""t""" ORDER BY rowid LIMIT ?)");
  // The comparison is strict, so the row the last page ended on is not read again.
  EXPECT_EQ(scanSQL("L", Page::AfterCursor, r),
            R"(SELECT L FROM "my ""t""" WHERE rowid > ? ORDER BY rowid LIMIT ?)");

  table k = keyedTable();
  EXPECT_EQ(insertSQL(k), R"(INSERT INTO "kv" ("a", "b", "v") VALUES (?, ?, ?))");
  EXPECT_EQ(dataList(k), R"(+"a", +"b", +"v")");
  // The keys lead in key order, matching the order of the two cursor placeholders in the scan
  // below. Key columns are counted in the size as well.
  EXPECT_EQ(sizeList(k),
            R"("b", "a", coalesce(length(CAST("a" AS BLOB)), 0) + )"
            R"(coalesce(length(CAST("b" AS BLOB)), 0) + coalesce(length(CAST("v" AS BLOB)), 0))");
  EXPECT_EQ(scanSQL("L", Page::First, k), R"(SELECT L FROM "kv" ORDER BY "b", "a" LIMIT ?)");
  // A row value compares item by item: after the cursor (2, 5) come (2, 6) and (3, 1), but not (2,
  // 5) itself.
  EXPECT_EQ(scanSQL("L", Page::AfterCursor, k),
            R"(SELECT L FROM "kv" WHERE ("b", "a") > (?, ?) ORDER BY "b", "a" LIMIT ?)");

  // A column named rowid: the rowid goes by another of its names, and the column is a column.
  table tags;
  tags.Name = "tags";
  tags.Columns = {"rowid", "label"};
  tags.Rowid = rowidName(tags.Columns);
  EXPECT_EQ(insertSQL(tags), R"(INSERT INTO "tags" (_rowid_, "rowid", "label") VALUES (?, ?, ?))");
  EXPECT_EQ(dataList(tags), R"(_rowid_, +"rowid", +"label")");
  EXPECT_EQ(sizeList(tags), R"(_rowid_, coalesce(length(CAST("rowid" AS BLOB)), 0) + )"
                            R"(coalesce(length(CAST("label" AS BLOB)), 0))");
  EXPECT_EQ(scanSQL("L", Page::AfterCursor, tags),
            R"(SELECT L FROM "tags" WHERE _rowid_ > ? ORDER BY _rowid_ LIMIT ?)");
}

// The names are tried in the order rowid, _rowid_, oid, ignoring case. With RowID taken the answer
// is _rowid_; with all three taken it is empty, because SQLite then has no name left that reaches
// the rowid.
TEST(Schema, RowidName) {
  struct Case {
    std::string name;
    std::vector<std::string> columns;
    std::string want;
  } cases[] = {
      {"no column takes a name", {"id", "body"}, "rowid"},
      {"a column rowid, in any case", {"RowID", "label"}, "_rowid_"},
      {"rowid and _rowid_ taken", {"rowid", "_ROWID_"}, "oid"},
      {"all three taken", {"oid", "rowid", "_rowid_"}, ""},
      {"names that only look alike", {"row_id", "oid2", "rowids"}, "rowid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rowidName(c.columns), c.want);
  }
}

// Whether a table has a rowid comes from SQLite, whatever words its CREATE statement holds.
TEST(Schema, WithoutRowidAsSQLiteKnowsIt) {
  testutil::TempDir dir;
  // A search of the text would go wrong both ways here: a check, a default and a table name
  // contain the words, while kv spells the clause in lower case across a newline and a tab.
  ASSERT_NO_FATAL_FAILURE(testing::MakeFile(
      dir / "f.sqlite",
      {"CREATE TABLE memo (a, b CHECK (b <> 'WITHOUT ROWID'))",
       "CREATE TABLE notes (id TEXT PRIMARY KEY, body TEXT DEFAULT 'stored without  rowid')",
       "CREATE TABLE \"without rowid\" (x)",
       "CREATE TABLE kv (k PRIMARY KEY, v) without\n\t  rowid",
       "CREATE TABLE strict_kv (k TEXT PRIMARY KEY, v ANY) WITHOUT ROWID, STRICT",
       "CREATE VIRTUAL TABLE f USING fts5(t)"}));
  tableList list =
      tableListFrom(testing::LocalRows(dir / "f.sqlite", std::string(kTableKindsQuery)));
  // fts5 keeps two of its shadow tables without a rowid itself.
  EXPECT_EQ(list.withoutRowid, (std::set<std::string>{"f_config", "f_idx", "kv", "strict_kv"}));
  EXPECT_EQ(list.kinds["memo"], "table");
  EXPECT_EQ(list.kinds["f"], "virtual");
  EXPECT_EQ(list.kinds["f_data"], "shadow");
}

// Shapes rows like the output of the size query: a cursor counting from 1, then the byte size.
// Sizes 5 and 7 give (1, 5) and (2, 7).
std::vector<hrana::Row> sizes(const std::vector<int64_t>& s) {
  std::vector<hrana::Row> rows;
  int64_t rowid = 0;
  for (int64_t n : s) rows.push_back({Value(++rowid), Value(n)});
  return rows;
}

// A page takes leading rows while their sum stays within 8,000,000 bytes. Two rows of 3,000,000
// fit and a third would make 9,000,000, so the answer is 2. A first row above the limit still
// counts as 1, or the copy could not move past it.
TEST(Schema, PageLength) {
  struct Case {
    std::string name;
    std::vector<int64_t> sizes;
    size_t want;
  } cases[] = {
      {"small rows all fit", std::vector<int64_t>(1000, 100), 1000},
      {"two rows of 3 MB to a page", {3'000'000, 3'000'000, 3'000'000, 3'000'000}, 2},
      {"a row of 10 MB alone", {10'000'000, 10}, 1},
      {"exactly 8,000,000 still fits", {4'000'000, 4'000'000, 1}, 2},
      {"a null row counts nothing", {8'000'000, 0, 0, 1}, 3},
      {"one row", {5}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto n = pageLength(sizes(c.sizes));
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, c.want);
  }
}

TEST(Schema, LeavesOutShadowTablesAndDefersVectorIndexes) {
  std::vector<object> objects = {
      {"table", "f", "f", "CREATE VIRTUAL TABLE f USING fts5(a, b)"},
      {"table", "f_data", "f_data", "CREATE TABLE 'f_data'(id INTEGER PRIMARY KEY, block BLOB)"},
      {"table", "f_config", "f_config", "CREATE TABLE 'f_config'(k PRIMARY KEY, v) WITHOUT ROWID"},
      {"table", "v", "v", "CREATE TABLE v (id INTEGER PRIMARY KEY, emb F32_BLOB(3))"},
      {"table", "v_idx_shadow", "v_idx_shadow",
       "CREATE TABLE v_idx_shadow (index_key INTEGER, data BLOB, PRIMARY KEY (index_key))"},
      {"index", "v_idx_shadow_idx", "v_idx_shadow",
       "CREATE INDEX v_idx_shadow_idx ON v_idx_shadow (index_key)"},
      {"index", "v_idx", "v", "CREATE INDEX v_idx ON v(LIBSQL_VECTOR_IDX(emb))"},
      {"index", "v_id", "v", "CREATE INDEX v_id ON v(id)"},
  };
  // The map calls v_idx_shadow an ordinary table, yet it and its index must be left out, so the
  // kinds alone cannot decide the selection.
  std::map<std::string, std::string> kinds = {
      {"f", "virtual"}, {"f_data", "shadow"},      {"f_config", "shadow"},
      {"v", "table"},   {"v_idx_shadow", "table"},
  };
  selection sel = selectObjects(objects, kinds);
  std::vector<std::string> kept, deferred;
  for (const auto& o : sel.objects) kept.push_back(o.Name);
  for (const auto& o : sel.deferred) deferred.push_back(o.Name);
  EXPECT_EQ(kept, (std::vector<std::string>{"f", "v", "v_id"}));
  EXPECT_EQ(deferred, (std::vector<std::string>{"v_idx"}));
}

TEST(Load, EstimatesAndLiterals) {
  // Bytes are counted at their base64 length, 4 for each 3, so 3000 become 4000. Text counts its
  // UTF-8 bytes, which makes the five letters below 6.
  EXPECT_EQ(argBytes(Value::Bytes(std::string(3000, 'x'))), 4000u);
  EXPECT_EQ(argBytes(Value()), 24u);
  EXPECT_EQ(argBytes(Value(7)), 24u);
  EXPECT_EQ(argBytes(Value(1.5)), 24u);
  EXPECT_EQ(argBytes(Value("héllo")), 6u);
  EXPECT_EQ(estimate(hrana::Stmt{"INSERT", {Value("ab"), Value()}}), 6u + 2 + 24);

  // 4,194,304 bytes still travel as an argument; one byte more turns text or bytes into a literal.
  EXPECT_FALSE(literal(Value(std::string(4'194'304, 'a'))));
  EXPECT_FALSE(literal(Value::Bytes(std::string(4'194'304, 'a'))));
  EXPECT_FALSE(literal(Value(1)));
  auto text = literal(Value(std::string(4'194'305, '\xab')));
  ASSERT_TRUE(text);
  // The opening CAST(x' takes 7 characters, each byte 2 hex digits and the closing part 10. The
  // cast keeps the value a text, since a bare hex literal would be a blob.
  EXPECT_EQ(text->size(), 7 + 2 * 4'194'305 + 10);
  EXPECT_EQ(text->substr(0, 11), "CAST(x'abab");
  EXPECT_EQ(text->substr(text->size() - 14), "abab' AS TEXT)");
  auto blob = literal(Value::Bytes(std::string(4'194'305, '\x0f')));
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->substr(0, 6), "x'0f0f");
  EXPECT_EQ(blob->back(), '\'');

  table t = rowidTable();
  const std::string insert = insertSQL(t);
  auto plain = insertStmt(insert, {Value(1), Value(2), Value("x")}, t);
  EXPECT_EQ(plain.SQL, insert);
  EXPECT_EQ(plain.Args.size(), 3u);
  // The long value takes the place of its own placeholder, so only the two remaining arguments are
  // bound, still in order.
  auto big = insertStmt(insert, {Value(1), Value(2), Value::Bytes(std::string(4'194'305, 'a'))}, t);
  EXPECT_EQ(big.SQL.substr(0, 57), R"(INSERT INTO "my ""t""" (rowid, "id", "body") VALUES (?, ?)");
  EXPECT_EQ(big.SQL.substr(57, 10), ", x'616161");
  EXPECT_EQ(big.SQL.substr(big.SQL.size() - 3), "1')");
  EXPECT_EQ(big.Args, (std::vector<Value>{Value(1), Value(2)}));
}

}  // namespace
}  // namespace zarnu::dbcopy
