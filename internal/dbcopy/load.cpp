/*
 * Copies a local SQLite file into an empty libSQL database and then compares the row counts of
 * both sides. Load creates the tables first, then sends rows, sequence counters, and last the
 * indexes, views and triggers. Statements pass through one batcher, which groups them by number
 * and estimated size; a flush between stages makes sure the earlier stage has run before the next
 * depends on it. Rows are stepped from the file one at a time, checked and turned into INSERT
 * statements, so a table is never held whole in memory.
 */
#include "internal/dbcopy/load.h"

#include <sys/stat.h>

#include <cerrno>
#include <map>

#include "internal/base/hex.h"
#include "internal/base/text.h"
#include "internal/dbcopy/dbcopy.h"
#include "internal/dbcopy/local.h"
#include "internal/dbcopy/schema.h"

namespace zarnu::dbcopy {

using hrana::Stmt;
using hrana::Value;

namespace {

// The local file's schema: what a copy takes of it, and its tables as SQLite lists them.
struct localSchema {
  tableList list;
  selection sel;
};

// localObjects: the schema of the local file, and what a copy takes of it.
Result<localSchema> localObjects(Local& local) {
  auto rows = local.Query(kSchemaQuery);
  if (!rows) return rows.error();
  auto kinds = local.Query(kTableKindsQuery);
  if (!kinds) return kinds.error();
  localSchema out{.list = tableListFrom(*kinds)};
  out.sel = selectObjects(objectsFrom(*rows), out.list.kinds);
  selection& sel = out.sel;

  // What the dump carried for the target to build.
  auto has = local.Query("SELECT COUNT(*) FROM sqlite_schema WHERE type = 'table' AND name = ?",
                         {Value(std::string(kDeferredTable))});
  // The table is looked up first because selecting from a missing table would be an error, while a
  // file without it is ordinary.
  if (!has) return has.error();
  if (!has->empty() && !has->front().empty() && has->front().front() != Value(0)) {
    auto deferred = local.Query(
        fmt::format("SELECT type, name, tbl_name, sql FROM {} ORDER BY rowid", kDeferredTable));
    if (!deferred) return deferred.error();
    for (const auto& o : objectsFrom(*deferred)) sel.deferred.push_back(o);
  }
  return out;
}

// localTable: the table's stored columns and the name of its rowid, read from the local file.
// A table whose columns take every rowid name is read and inserted without its rowid, which no
// statement can reach there anyway.
Result<table> localTable(Local& local, const object& o, bool withoutRowid) {
  table t;
  static_cast<object&>(t) = o;
  t.WithoutRowid = withoutRowid;
  auto rows =
      local.Query("SELECT name, hidden FROM pragma_table_xinfo(?) ORDER BY cid", {Value(o.Name)});
  if (!rows) return rows.error();
  std::vector<std::string> all;
  for (const auto& r : *rows) {
    if (r.size() < 2) continue;
    all.push_back(text(r[0]));
    // Generated and hidden columns have a nonzero hidden value and are not copied, as an INSERT
    // cannot set a generated one. Their names still go into all, since a column called rowid hides
    // the real rowid even when it is generated.
    if (r[1] == Value(0)) t.Columns.push_back(all.back());
  }
  if (!t.WithoutRowid) t.Rowid = rowidName(all);
  return t;
}

// The row as messages name it: by rowid, or by its place in the table.
std::string rowName(const table& t, const hrana::Row& row, int64_t index) {
  // Without a key the rowid is the row's first value. The index is counted from 1.
  if (!byKey(t) && !row.empty() && row[0].kind() == Value::Kind::Integer) {
    return fmt::format("the row with rowid {}", row[0].integer());
  }
  return fmt::format("row {}", index);
}

// Text that is not UTF-8 would reach the target altered; refuse it instead.
Result<void> checkText(const table& t, const hrana::Row& row, int64_t index) {
  // The leading rowid has no entry in Columns, so the column index is shifted: with a rowid,
  // row[3] belongs to Columns[2].
  size_t first = byKey(t) ? 0 : 1;
  for (size_t i = first; i < row.size(); ++i) {
    if (row[i].kind() != Value::Kind::Text || base::ValidUTF8(row[i].text())) continue;
    return Errorf(
        "{} holds text that is not valid UTF-8 in column {}; libSQL keeps only UTF-8 "
        "text",
        rowName(t, row, index), quote(t.Columns[i - first]));
  }
  return Ok();
}

// loadTable: every row of one local table, handed to the batcher.
Result<int64_t> loadTable(Local& local, batcher& b, const table& t) {
  std::string sql =
      byKey(t) ? fmt::format("SELECT {} FROM {}", selectList(t.Columns), quote(t.Name))
               : fmt::format("SELECT {} FROM {} ORDER BY {}", dataList(t), quote(t.Name), t.Rowid);
  auto rows = local.Prepare(sql);
  if (!rows) return rows.error();
  // Built once and shared by the rows whose values are all short enough to be bound.
  const std::string insert = insertSQL(t);
  int64_t count = 0;
  for (;;) {
    auto more = rows->Step();
    if (!more) return more.error();
    if (!*more) break;
    hrana::Row row = rows->Row();
    if (auto r = checkText(t, row, count + 1); !r) return r.error();
    if (auto r = b.add(insertStmt(insert, std::move(row), t)); !r) return r.error();
    ++count;
  }
  // Counts rows handed to the batcher; the last of them may still be pending until the caller
  // flushes.
  return count;
}

// loadSequence: the target ends with exactly the file's counters.
Result<void> loadSequence(Local& local, batcher& b) {
  auto has = local.Query(
      "SELECT COUNT(*) FROM sqlite_schema WHERE type = 'table' AND name = 'sqlite_sequence'");
  if (!has) return has.error();
  // SQLite makes sqlite_sequence only when an AUTOINCREMENT table is created, so its absence means
  // there is nothing to copy.
  if (has->empty() || has->front().empty() || has->front().front() == Value(0)) return Ok();
  auto seq = local.Query("SELECT name, seq FROM sqlite_sequence");
  if (!seq) return seq.error();
  if (auto r = b.flush(); !r) return r.error();
  // Inserting rows makes the target set counters of its own, so they are cleared after the rows
  // and not before. They can differ from the file's: if its highest row is 7 but its counter 10,
  // the target would hold 7 and give out 8 next instead of 11.
  if (auto r = b.add(Stmt{"DELETE FROM sqlite_sequence", {}}); !r) return r.error();
  for (auto& row : *seq) {
    if (auto r = b.add(Stmt{"INSERT INTO sqlite_sequence (name, seq) VALUES (?, ?)", row}); !r) {
      return r.error();
    }
  }
  return b.flush();
}

Result<void> checkExists(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return base::ErrnoError("stat", path, errno);
  return Ok();
}

}  // namespace

// Base64 turns 3 bytes into 4, so a blob of 300 bytes counts as 400. Numbers and nulls get a flat
// allowance.
size_t argBytes(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Text:
      return v.text().size();
    case Value::Kind::Blob:
      return v.blob().size() * 4 / 3;
    default:
      return 24;
  }
}

size_t estimate(const Stmt& s) {
  size_t n = s.SQL.size();
  for (const auto& a : s.Args) n += argBytes(a);
  return n;
}

// A value of exactly kLiteralBytes is still bound. The text "AB" would become CAST(x'4142' AS
// TEXT); without the cast it would be stored as a blob.
std::optional<std::string> literal(const Value& v) {
  if (v.kind() == Value::Kind::Blob && v.blob().size() > kLiteralBytes) {
    return "x'" + base::Hex(v.blob()) + "'";
  }
  if (v.kind() == Value::Kind::Text && v.text().size() > kLiteralBytes) {
    return "CAST(x'" + base::Hex(v.text()) + "' AS TEXT)";
  }
  return std::nullopt;
}

// Values must come in the order of insertColumns. If only the second of three is large, the list
// becomes (?, x'...', ?) with two arguments, the first and third values, so the marks and
// arguments stay in step.
Stmt insertStmt(const std::string& insert, hrana::Row values, const table& t) {
  std::vector<std::optional<std::string>> literals;
  bool any = false;
  for (const auto& v : values) {
    literals.push_back(literal(v));
    any = any || literals.back().has_value();
  }
  if (!any) return Stmt{insert, std::move(values)};
  std::vector<std::string> marks;
  std::vector<Value> args;
  for (size_t i = 0; i < values.size(); ++i) {
    if (literals[i]) {
      marks.push_back(std::move(*literals[i]));
    } else {
      marks.push_back("?");
      args.push_back(std::move(values[i]));
    }
  }
  return Stmt{fmt::format("INSERT INTO {} ({}) VALUES ({})", quote(t.Name),
                          base::Join(insertColumns(t), ", "), base::Join(marks, ", ")),
              std::move(args)};
}

// The request of a full batch: its estimate, with room for the encoding's own bytes.
constexpr size_t kRequestBytes = 2 * kBatchBytes;

// Tables are loaded in schema order, whatever their references; with foreign keys enforced, a row
// could be refused because its parent comes later.
batcher::batcher(const Context& ctx, const hrana::Client& target)
    : ctx_(ctx), target_(target), pending_({Stmt{"PRAGMA foreign_keys = OFF", {}}}) {
  pending_.Reserve(kRequestBytes);
}

// Flushes first when s would not fit: with 900 bytes pending and a limit of 1000, a statement of
// 200 starts a new batch. One larger than the limit is still accepted into an empty batch. An
// error can come from statements added earlier, even those of a previous table.
Result<void> batcher::add(Stmt s) {
  size_t size = estimate(s);
  if (!pending_.empty() && (pending_.size() >= kBatchStatements || bytes_ + size > kBatchBytes)) {
    if (auto r = flush(); !r) return r.error();
  }
  if (auto r = pending_.Add(s); !r) return r.error();
  bytes_ += size;
  return Ok();
}

// With nothing pending this does nothing, so it can be called at each stage boundary.
Result<void> batcher::flush() {
  if (pending_.empty()) return Ok();
  bytes_ = 0;
  return pending_.Run(ctx_, target_);
}

// The underscore is escaped because LIKE takes it for any character; unescaped, a user table named
// sqlites would pass as an internal one and be overlooked.
Result<void> Empty(const Context& ctx, const hrana::Client& target) {
  auto rows = target.Query(ctx,
                           "SELECT name FROM sqlite_schema WHERE type IN ('table', 'view', "
                           "'index', 'trigger') AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' AND "
                           "name NOT LIKE 'libsql\\_%' ESCAPE '\\' LIMIT 1");
  if (!rows) return rows.error();
  if (rows->Rows.empty()) return Ok();
  std::string name = rows->Rows[0].empty() ? std::string() : text(rows->Rows[0][0]);
  return Errorf("the target database is not empty: it has {}; load only into an empty database",
                name);
}

Result<Counts> Load(const Context& ctx, const std::filesystem::path& path,
                    const hrana::Client& target) {
  // A wrong path is reported before the target is contacted.
  if (auto r = checkExists(path); !r) return r.error();
  if (auto r = Empty(ctx, target); !r) return r.error();
  auto local = Local::Open(ctx, path, Local::Mode::Existing);
  if (!local) return local.error();
  Local& db = **local;
  auto schema = localObjects(db);
  if (!schema) return schema.error();
  const selection& sel = schema->sel;

  batcher b(ctx, target);
  std::vector<table> tables;
  for (const auto& o : sel.objects) {
    if (o.Type != "table") continue;
    if (auto r = b.add(Stmt{o.SQL, {}}); !r) return r.error();
    auto t = localTable(db, o, schema->list.withoutRowid.count(o.Name) > 0);
    if (!t) return t.error();
    tables.push_back(std::move(*t));
  }
  // The tables must exist before rows are sent. Nothing here removes them after a later failure,
  // so Empty then refuses another load into the same target.
  if (auto r = b.flush(); !r) return Errorf("creating the tables: {}", r.error());

  Counts counts;
  // rowsOf[i] is the count for tables[i]; the final check relies on the two staying parallel.
  std::vector<int64_t> rowsOf;
  for (const auto& t : tables) {
    auto n = loadTable(db, b, t);
    if (!n) return Errorf("loading {}: {}", t.Name, n.error());
    rowsOf.push_back(*n);
    counts.Tables++;
    counts.Rows += *n;
  }
  if (auto r = b.flush(); !r) return Errorf("loading rows: {}", r.error());

  if (auto r = loadSequence(db, b); !r) return r.error();

  // These wait for the rows: a trigger created earlier would fire on the inserts and could change
  // the copied data.
  for (const auto& o : sel.objects) {
    if (o.Type == "table") continue;
    if (auto r = b.add(Stmt{o.SQL, {}}); !r) return r.error();
  }
  // The deferred objects go last, in the order the file stored them.
  for (const auto& o : sel.deferred) {
    if (auto r = b.add(Stmt{o.SQL, {}}); !r) return r.error();
  }
  if (auto r = b.flush(); !r) return Errorf("creating indexes, triggers and views: {}", r.error());

  // Counts are compared, not contents; the first table that differs fails the load.
  for (size_t i = 0; i < tables.size(); ++i) {
    auto rows = target.Query(ctx, "SELECT COUNT(*) FROM " + quote(tables[i].Name));
    if (!rows) return rows.error();
    auto n = hrana::Int(rows->Rows.empty() || rows->Rows[0].empty() ? Value() : rows->Rows[0][0]);
    if (!n) return n.error();
    if (*n != rowsOf[i]) {
      return Errorf("{} has {} rows after loading, the export has {}", tables[i].Name, *n,
                    rowsOf[i]);
    }
  }

  // Closed explicitly so that an error in closing fails the load too.
  if (auto r = db.Close(); !r) return r.error();
  return counts;
}

}  // namespace zarnu::dbcopy
