// The records and SQL building blocks that the dump and the load share.
#pragma once

#include <cstdint>
#include <map>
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
  bool WithoutRowid = false;
};

// Every object with SQL except SQLite's own (sqlite_*) and libSQL's own (libsql_*), in the
// order of the schema table.
inline constexpr std::string_view kSchemaQuery =
    "SELECT type, name, tbl_name, sql FROM sqlite_schema WHERE sql IS NOT NULL AND name NOT LIKE "
    "'sqlite\\_%' ESCAPE '\\' AND name NOT LIKE 'libsql\\_%' ESCAPE '\\' ORDER BY rowid";

// The kind of every table of the main schema ("table", "virtual", "shadow", "view").
inline constexpr std::string_view kTableKindsQuery =
    "SELECT name, type FROM pragma_table_list WHERE schema = 'main'";

// The local table that carries what SQLite cannot build but libSQL can (vector indexes), for
// the load to replay on the target. Its name keeps it out of both schema queries.
inline constexpr std::string_view kDeferredTable = "libsql_zarnu_deferred";

// "name" with every inner quote doubled.
std::string quote(std::string_view name);

// null → empty text; text and blob → their bytes; an integer or a double → its printed form.
std::string text(const hrana::Value& v);

// One object per row of the schema query.
std::vector<object> objectsFrom(const std::vector<hrana::Row>& rows);

// True when the statement declares WITHOUT ROWID.
bool withoutRowid(std::string_view sql);

// +"a", +"b": the plus leaves each value in its storage class and its column without a type.
std::string selectList(const std::vector<std::string>& columns);
// "rowid" (unless WITHOUT ROWID), then the quoted columns.
std::vector<std::string> insertColumns(const table& t);
// INSERT INTO "t" ("rowid", …) VALUES (?, …)
std::string insertSQL(const table& t);
// The quoted key columns.
std::vector<std::string> keyList(const table& t);
// selectList of the columns, after "rowid, " unless the table is WITHOUT ROWID.
std::string dataList(const table& t);
// The key (rowid or key columns) and the row's size in bytes, last.
std::string sizeList(const table& t);
// Which page of a table a scan reads: the first, or the one after a cursor of key values.
enum class Page { First, AfterCursor };
// One page of the table in key order.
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
