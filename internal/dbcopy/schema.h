// The records and SQL building blocks that the dump and the load share.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/hrana/hrana.h"

namespace zarnu::dbcopy {

// One schema object as sqlite_schema lists it.
struct object {
  std::string Type;  // "table", "index", "trigger" or "view"
  std::string Name;
  std::string Table;  // tbl_name
  std::string SQL;    // the CREATE statement, verbatim
};

// A table to copy.
struct table : object {
  std::vector<std::string> Columns;  // stored columns in declaration order (no hidden ones)
  std::vector<std::string> Keys;     // primary-key columns in key order (from the source only)
  bool WithoutRowid = false;         // SQLite keeps the table without a rowid
  // The name that reaches the rowid (rowidName); empty when the table has none or every such
  // name is a column of its own. A table with an empty Rowid is paged by Keys and its rows are
  // inserted without a rowid.
  std::string Rowid;
};

// True when the copy reaches the table's rows by its primary key rather than by its rowid.
inline bool byKey(const table& t) { return t.Rowid.empty(); }

// Every object with SQL except SQLite's own (sqlite_*) and libSQL's own (libsql_*), in the
// order of the schema table.
inline constexpr std::string_view kSchemaQuery =
    "SELECT type, name, tbl_name, sql FROM sqlite_schema WHERE sql IS NOT NULL AND name NOT LIKE "
    "'sqlite\\_%' ESCAPE '\\' AND name NOT LIKE 'libsql\\_%' ESCAPE '\\' ORDER BY rowid";

// The kind of every table of the main schema ("table", "virtual", "shadow", "view") and whether
// SQLite keeps it without a rowid, as SQLite itself knows it (no reading of the SQL text, where
// the words WITHOUT ROWID may stand in a CHECK or a DEFAULT).
inline constexpr std::string_view kTableKindsQuery =
    "SELECT name, type, wr FROM pragma_table_list WHERE schema = 'main'";

// What kTableKindsQuery says of the main schema's tables.
struct tableList {
  std::map<std::string, std::string> kinds;  // name → "table", "virtual", "shadow" or "view"
  std::set<std::string> withoutRowid;        // the tables kept without a rowid
};
// The rows of kTableKindsQuery read into a tableList.
tableList tableListFrom(const std::vector<hrana::Row>& rows);

// The local table that carries what SQLite cannot build but libSQL can (vector indexes), for
// the load to replay on the target. Its name keeps it out of both schema queries.
inline constexpr std::string_view kDeferredTable = "libsql_zarnu_deferred";

// "name" with every inner quote doubled.
std::string quote(std::string_view name);

// null → empty text; text and blob → their bytes; an integer or a double → its printed form.
std::string text(const hrana::Value& v);

// One object per row of the schema query.
std::vector<object> objectsFrom(const std::vector<hrana::Row>& rows);

// The name through which a table's rowid is read and written: "rowid", "_rowid_" or "oid",
// the first that none of its columns (hidden ones included) holds, compared without regard to
// case as SQLite does; empty when the table has all three as columns of its own.
std::string rowidName(const std::vector<std::string>& allColumns);

// +"a", +"b": the plus leaves each value in its storage class and its column without a type.
std::string selectList(const std::vector<std::string>& columns);
// The table's Rowid (unless byKey), then the quoted columns.
std::vector<std::string> insertColumns(const table& t);
// INSERT INTO "t" (rowid, "a", …) VALUES (?, ?, …)
std::string insertSQL(const table& t);
// The quoted key columns.
std::vector<std::string> keyList(const table& t);
// selectList of the columns, after the Rowid and ", " unless byKey.
std::string dataList(const table& t);
// The key (the Rowid, or the key columns when byKey) and the row's size in bytes, last.
std::string sizeList(const table& t);
// Which page of a table a scan reads: the first, or the one after a cursor of key values.
enum class Page { First, AfterCursor };
// One page of the table in the order of its Rowid (or of its key columns when byKey).
std::string scanSQL(std::string_view list, Page page, const table& t);

// Rows of one page, the largest that holds at most 8,000,000 bytes of values (its first row is
// always taken): sizes are the last value of each size row.
Result<size_t> pageLength(const std::vector<hrana::Row>& sizeRows);

// What a copy takes of a schema. Shadow tables of virtual tables (as pragma_table_list names
// them) and the tables behind libSQL vector indexes belong to their owner and are left out with
// everything on them; the owner builds them again. Vector indexes are deferred: SQLite cannot
// build them, so the dump carries their SQL and the load replays it.
struct selection {
  std::vector<object> objects;
  std::vector<object> deferred;
};
// kinds maps table names to their kind from kTableKindsQuery.
selection selectObjects(const std::vector<object>& objects,
                        const std::map<std::string, std::string>& kinds);

}  // namespace zarnu::dbcopy
