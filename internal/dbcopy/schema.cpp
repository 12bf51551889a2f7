/*
 * Turns rows of the schema queries into records, chooses which objects a copy takes, and builds
 * the SQL that reads and writes tables page by page. A scan built with sizeList gives the row
 * sizes, pageLength decides how many of them fit, and dataList gives the columns of the values
 * themselves. All of these follow byKey, so the select lists, the insert columns and the cursor
 * agree on whether a row is reached by rowid or by primary key.
 */
#include "internal/dbcopy/schema.h"

#include <set>

#include "internal/base/text.h"

namespace zarnu::dbcopy {

namespace {

// A page holds at most this many bytes of values, unless its first row alone is larger.
constexpr int64_t kPageBytes = 8'000'000;

// The schema keeps the SQL as its author typed it, so the search ignores case.
bool isVectorIndex(const object& o) {
  return o.Type == "index" && base::Contains(base::ToLower(o.SQL), "libsql_vector_idx");
}

}  // namespace

std::string quote(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string text(const hrana::Value& v) {
  switch (v.kind()) {
    case hrana::Value::Kind::Null:
      return "";
    case hrana::Value::Kind::Integer:
      return std::to_string(v.integer());
    case hrana::Value::Kind::Float:
      return fmt::format("{}", v.real());
    case hrana::Value::Kind::Text:
      return v.text();
    case hrana::Value::Kind::Blob:
      return v.blob();
  }
  return "";
}

std::vector<object> objectsFrom(const std::vector<hrana::Row>& rows) {
  std::vector<object> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    // Positions follow the columns of kSchemaQuery: type, name, tbl_name, sql. A short row yields
    // empty text for what it lacks.
    auto at = [&](size_t i) { return i < r.size() ? text(r[i]) : std::string(); };
    out.push_back(object{at(0), at(1), at(2), at(3)});
  }
  return out;
}

tableList tableListFrom(const std::vector<hrana::Row>& rows) {
  tableList out;
  for (const auto& r : rows) {
    if (r.size() < 2) continue;
    const std::string name = text(r[0]);
    out.kinds[name] = text(r[1]);
    // Without a third value, or with one that is not an integer, the table counts as having a
    // rowid.
    if (r.size() >= 3 && r[2].kind() == hrana::Value::Kind::Integer && r[2].integer() != 0) {
      out.withoutRowid.insert(name);
    }
  }
  return out;
}

// With columns "RowID" and "oid" the answer is _rowid_. A name taken by a column would reach that
// column instead of the rowid.
std::string rowidName(const std::vector<std::string>& allColumns) {
  for (std::string_view name : {"rowid", "_rowid_", "oid"}) {
    bool taken = false;
    for (const auto& c : allColumns) taken = taken || base::EqualFold(c, name);
    if (!taken) return std::string(name);
  }
  return "";
}

std::string selectList(const std::vector<std::string>& columns) {
  std::string out;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) out += ", ";
    out += '+';
    out += quote(columns[i]);
  }
  return out;
}

std::vector<std::string> insertColumns(const table& t) {
  std::vector<std::string> out;
  // Rowid goes in bare and first, so the values of an insert must start with it. An INTEGER
  // PRIMARY KEY column is still listed after it, as in (rowid, "id", "v").
  if (!byKey(t)) out.push_back(t.Rowid);
  for (const auto& c : t.Columns) out.push_back(quote(c));
  return out;
}

std::string insertSQL(const table& t) {
  auto cols = insertColumns(t);
  std::vector<std::string> marks(cols.size(), "?");
  return fmt::format("INSERT INTO {} ({}) VALUES ({})", quote(t.Name), base::Join(cols, ", "),
                     base::Join(marks, ", "));
}

std::vector<std::string> keyList(const table& t) {
  std::vector<std::string> out;
  for (const auto& k : t.Keys) out.push_back(quote(k));
  return out;
}

std::string dataList(const table& t) {
  std::string list = selectList(t.Columns);
  if (byKey(t)) return list;
  // A table without columns to copy gives the Rowid alone, with no comma left hanging.
  return list.empty() ? t.Rowid : t.Rowid + ", " + list;
}

std::string sizeList(const table& t) {
  std::vector<std::string> sizes;
  for (const auto& c : t.Columns) {
    // The cast makes length count bytes, not characters: 'é' is 2. A NULL has no length and would
    // turn the whole sum into NULL, so it counts as 0.
    sizes.push_back(fmt::format("coalesce(length(CAST({} AS BLOB)), 0)", quote(c)));
  }
  std::string s = sizes.empty() ? "0" : base::Join(sizes, " + ");
  if (!byKey(t)) return t.Rowid + ", " + s;
  return base::Join(keyList(t), ", ") + ", " + s;
}

// Parameters are bound in the order of the text: the cursor's values, if any, then the limit. The
// comparison is strict, so the cursor row is not read twice. With two keys, a cursor of (1, 5)
// goes on to (1, 6) and then (2, 0), the same order as ORDER BY. Keys must not be empty when byKey
// holds.
std::string scanSQL(std::string_view list, Page page, const table& t) {
  const bool after = page == Page::AfterCursor;
  if (!byKey(t)) {
    // The rowid names are SQLite's own words, used bare: a quoted name that matched no column
    // would read as a string.
    return fmt::format("SELECT {} FROM {}{} ORDER BY {} LIMIT ?", list, quote(t.Name),
                       after ? fmt::format(" WHERE {} > ?", t.Rowid) : "", t.Rowid);
  }
  std::string keys = base::Join(keyList(t), ", ");
  std::string where;
  if (after) {
    std::vector<std::string> marks(t.Keys.size(), "?");
    where = fmt::format(" WHERE ({}) > ({})", keys, base::Join(marks, ", "));
  }
  return fmt::format("SELECT {} FROM {}{} ORDER BY {} LIMIT ?", list, quote(t.Name), where, keys);
}

Result<size_t> pageLength(const std::vector<hrana::Row>& sizeRows) {
  int64_t total = 0;
  for (size_t i = 0; i < sizeRows.size(); ++i) {
    const auto& row = sizeRows[i];
    auto size = hrana::Int(row.empty() ? hrana::Value() : row.back());
    if (!size) return size.error();
    total += *size;
    // Sizes of 5, 2 and 4 million add up to 5, 7 and 11, so the page is 2 rows. A first row of 9
    // million is passed over by i >= 1 and the next row ends the page at 1; otherwise paging would
    // stand still. No rows give 0.
    if (i >= 1 && total > kPageBytes) return i;
  }
  return sizeRows.size();
}

// The set of owned tables is completed before anything is chosen, because an index or trigger may
// be listed before the object that decides its table's fate. A vector index named v adds v_shadow.
selection selectObjects(const std::vector<object>& objects,
                        const std::map<std::string, std::string>& kinds) {
  std::set<std::string> owned;  // tables that belong to a virtual table or a vector index
  for (const auto& o : objects) {
    if (o.Type != "table") continue;
    auto k = kinds.find(o.Name);
    if (k != kinds.end() && k->second == "shadow") owned.insert(o.Name);
  }
  for (const auto& o : objects) {
    if (isVectorIndex(o)) owned.insert(o.Name + "_shadow");
  }
  selection out;
  for (const auto& o : objects) {
    // A table is looked up by its own name, anything else by the table it sits on, so an index on
    // v_shadow goes with it.
    if (owned.count(o.Type == "table" ? o.Name : o.Table) > 0) continue;
    if (isVectorIndex(o)) {
      out.deferred.push_back(o);
    } else {
      out.objects.push_back(o);
    }
  }
  return out;
}

}  // namespace zarnu::dbcopy
